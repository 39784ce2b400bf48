/*
 * Turns a JSON script into the responses a mock server plays, and recorded requests back into
 * JSON. Each response starts from the defaults of its type and is overwritten member by member.
 * The first mistake ends parsing with a message, to which the outer function adds the response's
 * position, so a caller gets the whole script or an error and not a partial list.
 */
#include "mock_provider_script.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvane::test_support {
namespace {

using Json = nlohmann::ordered_json;

// "ff0a" -> the bytes 0xFF 0x0A: pieces a JSON text cannot hold (bytes that are not UTF-8).
std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length cannot be split into pairs and is refused; an empty text is valid and gives no
  // bytes.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Every branch tests the name and the type together, so a known member with a wrong type falls
// through to the final error just as a misspelled name does.
tl::expected<MockResponse, std::string> parse_response(const Json& j) {
  if (!j.is_object()) return tl::unexpected(std::string("a response must be an object"));
  MockResponse r;
  for (const auto& [key, value] : j.items()) {
    // Only whole numbers pass: 200.0 is a floating-point value in JSON and is refused.
    if (key == "status" && value.is_number_integer()) {
      r.status = value.get<int>();
    } else if (key == "reason" && value.is_string()) {
      r.reason = value.get<std::string>();
    } else if (key == "headers" && value.is_array()) {
      // The array form can repeat a name, as several Set-Cookie headers would need.
      for (const auto& h : value) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
          return tl::unexpected(std::string("a header must be a [name, value] pair of texts"));
        }
        r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    } else if (key == "headers" && value.is_object()) {
      // The ordered JSON type keeps members in the order they were inserted, so this form
      // preserves header order too.
      for (const auto& [name, v] : value.items()) {
        if (!v.is_string()) return tl::unexpected("header `" + name + "` must be a text");
        r.headers.emplace_back(name, v.get<std::string>());
      }
    } else if (key == "framing" && value.is_string()) {
      auto f = value.get<std::string>();
      if (f == "chunked") {
        r.framing = BodyFraming::kChunked;
      } else if (f == "length") {
        r.framing = BodyFraming::kContentLength;
      } else if (f == "close") {
        r.framing = BodyFraming::kClose;
      } else {
        return tl::unexpected("unknown framing `" + f + "`");
      }
    } else if (key == "body" && value.is_string()) {
      r.body.push_back({value.get<std::string>(), {}});
    } else if (key == "body" && value.is_array()) {
      for (const auto& p : value) {
        if (p.is_string()) {
          r.body.push_back({p.get<std::string>(), {}});
        } else if (p.is_object() && ((p.contains("data") && p["data"].is_string()) ||
                                     (p.contains("data_hex") && p["data_hex"].is_string()))) {
          BodyPiece piece;
          // When both texts are given, `data_hex` wins and `data` is ignored.
          if (p.contains("data_hex")) {
            auto bytes = from_hex(p["data_hex"].get<std::string>());
            if (!bytes)
              return tl::unexpected(std::string("`data_hex` must be pairs of hex digits"));
            piece.data = std::move(*bytes);
          } else {
            piece.data = p["data"].get<std::string>();
          }
          if (p.contains("delay_ms")) {
            // The JSON parser stores a non-negative whole number as unsigned, so this refuses -5
            // and 1.5 as well as texts.
            if (!p["delay_ms"].is_number_unsigned()) {
              return tl::unexpected(std::string("`delay_ms` must be a non-negative integer"));
            }
            piece.delay = std::chrono::milliseconds(p["delay_ms"].get<std::int64_t>());
          }
          r.body.push_back(std::move(piece));
        } else {
          return tl::unexpected(std::string(
              "a body piece must be a text or an object with a text `data` or `data_hex`"));
        }
      }
    } else if (key == "delay_before_headers_ms" && value.is_number_unsigned()) {
      r.delay_before_headers = std::chrono::milliseconds(value.get<std::int64_t>());
    } else if (key == "close_before_headers" && value.is_boolean()) {
      r.close_before_headers = value.get<bool>();
    } else if (key == "cut" && value.is_boolean()) {
      r.cut = value.get<bool>();
    } else if (key == "reset" && value.is_boolean()) {
      r.reset = value.get<bool>();
    } else if (key == "hang" && value.is_boolean()) {
      r.hang = value.get<bool>();
    } else {
      // Unknown names are errors, not skipped, so a typing mistake in a script cannot silently
      // leave a default in force.
      return tl::unexpected("unknown member `" + key + "` or a value of the wrong type");
    }
  }
  return r;
}

}  // namespace

tl::expected<std::vector<MockResponse>, std::string> parse_mock_script(const Json& script) {
  // Points at the script itself or at its `responses` member, so both forms share the loop below
  // without copying the JSON.
  const Json* list = &script;
  if (script.is_object()) {
    auto it = script.find("responses");
    if (it == script.end()) return tl::unexpected(std::string("missing member `responses`"));
    list = &*it;
  }
  if (!list->is_array()) return tl::unexpected(std::string("the responses must be an array"));
  std::vector<MockResponse> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto r = parse_response((*list)[i]);
    // Positions count from 0, so a bad second response reads "response 1: unknown framing `x`".
    if (!r) return tl::unexpected("response " + std::to_string(i) + ": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The version, connection number and arrival time are left out. Bodies are stored byte for byte,
// so replacing bytes that are not UTF-8 is up to the code that serialises the result.
Json recorded_requests_json(const std::vector<RecordedRequest>& requests) {
  // Created as an array explicitly, so that no requests give [] and not null.
  Json out = Json::array();
  for (const auto& r : requests) {
    Json headers = Json::array();
    // Headers become pairs and not an object, which keeps repeated names as well as their order.
    for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
    // Each inner list is a pair starting with a text, which makes the JSON library build an object
    // from them.
    out.push_back(Json{{"method", r.method},
                       {"target", r.target},
                       {"headers", std::move(headers)},
                       {"body", r.body}});
  }
  return out;
}

}  // namespace korvane::test_support
