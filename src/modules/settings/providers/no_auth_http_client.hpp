#pragma once

// The HTTP client under chat-completions clients of local servers that take no credentials
// (LM Studio, Ollama, keyless custom OpenAI-compatible servers): it removes every
// authorization header and sends the request otherwise unchanged. Any thread.

#include <memory>
#include <stop_token>

#include "http_client/http_client_ext.hpp"

namespace korvane::settings::providers {

class NoAuthHttpClient final : public quorl::http_client::HttpClientExt {
 public:
  // `http` null: a new platform client.
  explicit NoAuthHttpClient(
      std::shared_ptr<const quorl::http_client::HttpClientExt> http = nullptr);

  tl::expected<quorl::http_client::StreamingResponse, quorl::http_client::Error> send_streaming(
      quorl::http_client::Request request, std::stop_token stop) const override;

 private:
  std::shared_ptr<const quorl::http_client::HttpClientExt> http_;
};

}  // namespace korvane::settings::providers
