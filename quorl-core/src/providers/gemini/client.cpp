/*
 * Assembles the request URL by plain appending, with the key as the last query entry.
 */
#include "providers/gemini/client.hpp"

#include "text/percent.hpp"

namespace quorl::providers::gemini {

std::string GeminiExt::build_uri(std::string_view base_url, std::string_view path,
                                 http_client::TransportKind transport) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base_url);
  url.push_back('/');
  url.append(path);
  // Only the path is searched: `a?b=1` goes on with "&", plain `a` starts the query with "?".
  url.push_back(path.find('?') == std::string_view::npos ? '?' : '&');
  if (transport == http_client::TransportKind::Streaming) url.append("alt=sse&");
  url.append("key=");
  url.append(quorl::text::percent_encode(api_key));
  return url;
}

}  // namespace quorl::providers::gemini
