/*
 * Builds the application's fixed configuration, icon, package data and access rules into one
 * Context. generate_context passes the embedded assets to build_context, which runs on a separate
 * thread through run_context_thread. The caller waits for that thread, then takes the result out
 * of a job record that both share. A fixed value that fails to parse throws on the builder thread,
 * is printed there, and leaves the job without a result, which ends the process.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "http_client/url.hpp"

namespace korvane::app {
namespace {

// Fifteen characters, the longest thread name Linux accepts besides the terminating null; with a
// longer one pthread_setname_np fails and the name is not set.
constexpr const char* kThreadName = "gen-app-context";
constexpr const char* kDevUrl = "http://localhost:1420";
constexpr const char* kUpdaterEndpoint = "https://releases.quillmarsh.com/latest.json";
// A minisign public key file ("untrusted comment: ..." and the key line), base64-encoded.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVDMUE3RTkzRDA0QjJGNjgKUldSb0wwdlFrMzRhWE"
    "QrY0tuSFVqZ1cydzZrWERsOHRoTGFod0g2VDBsOUlvR3NlazhmVUFsK0sK";

constexpr std::uint32_t kIconSide = 32;

// A 32x32 RGBA mark: a dark square with a light diagonal, built at compile time.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      // The diagonal and its two neighbours make a band three pixels wide: row 5 lights columns 4,
      // 5 and 6, while the first and last rows light only two.
      const bool mark = x == y || x + 1 == y || x == y + 1;
      // Four bytes per pixel, row by row: x = 1, y = 2 gives (2 * 32 + 1) * 4 = 260.
      const std::size_t i = (y * kIconSide + x) * 4;
      px[i] = mark ? 0xF2 : 0x1E;
      px[i + 1] = mark ? 0xB1 : 0x24;
      px[i + 2] = mark ? 0x34 : 0x33;
      px[i + 3] = 0xFF;
    }
  }
  return px;
}
// Has static storage, so the Image in the context can point at these pixels without owning them.
constexpr auto kIconPixels = make_icon();

// Accepts digits only, and the whole text must be used up: "0" passes, while "01", "", "+1" and
// "1a" fail. A number too large for 64 bits fails through ec.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  SemVer v;
  if (!parse_number(text.substr(0, first), v.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), v.minor) ||
      !parse_number(text.substr(second + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::optional<Url> parse_url(std::string_view text) {
  auto parts = quorl::http_client::split_url(text);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
  // Only ASCII letters, digits, hyphens and dots pass, so a host with an underscore, a percent
  // escape or IPv6 brackets is refused.
  for (char c : parts->host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return Url{std::move(parts->scheme), std::move(parts->host), parts->port, std::move(parts->path)};
}

namespace detail {

Context build_context(EmbeddedAssets assets) {
  Context ctx;
  Config& config = ctx.config;
  config.product_name = "KorvaneOS";
  config.version = kVersion;
  config.identifier = "com.quillmarsh.korvane-native";

  // Fields not set here keep the defaults of WindowConfig; the sizes and title bar settings below
  // replace theirs.
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "KorvaneOS";
  window.width = 1920.0;
  window.height = 1080.0;
  window.min_width = 1270.0;
  window.min_height = 800.0;
  window.drag_drop_enabled = false;
  window.hidden_title = true;
  window.title_bar_style = TitleBarStyle::Overlay;
  config.windows.push_back(std::move(window));

  config.security.asset_protocol_scope =
      AssetProtocolScope{{"**"}, {}, /*require_literal_leading_dot=*/false};

  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) throw std::runtime_error(std::string("invalid development URL: ") + kDevUrl);
  config.build.dev_url = std::move(*dev_url);
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["active"] = true;
  // The explicit array call keeps this a JSON list even with a single endpoint.
  updater["endpoints"] = nlohmann::ordered_json::array({kUpdaterEndpoint});
  updater["pubkey"] = kUpdaterPubkey;
  config.plugins["updater"] = std::move(updater);

  ctx.assets = AssetProvider(std::move(assets));

  // kVersion is also stored as text in the configuration; parsing it here means a malformed
  // version stops the build of the context.
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error(std::string("invalid package version: ") + kVersion);
  ctx.package_info = PackageInfo{"KorvaneOS", *version, "you", "A Korvane App", "app"};

  ctx.access_control = AccessControl(build_manifests(), build_command_authority());
  ctx.default_window_icon = Image{std::span<const std::uint8_t>(kIconPixels), kIconSide, kIconSide};
  return ctx;
}

namespace {

// Lives in the stack frame of run_context_thread, so that function must join the thread before it
// returns. The join also makes result visible to the caller without a lock.
struct ThreadJob {
  std::function<Context()> build;
  std::optional<Context> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), kThreadName);
  // An exception that left a thread's start function would terminate the process, so each one is
  // reported here and shows up to the caller as an empty result.
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread '%s' panicked: %s\n", kThreadName, e.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' panicked\n", kThreadName);
  }
  return nullptr;
}

}  // namespace

Context run_context_thread(std::function<Context()> build, std::size_t stack_bytes) {
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Skipped when the stack size was refused, for instance one below the system minimum, so that rc
  // keeps the first error. These pthread calls return the error number instead of setting errno.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                 std::strerror(rc), rc);
    // _Exit ends the process without running exit handlers or static destructors.
    std::_Exit(kContextFailedExit);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::_Exit(kContextFailedExit);
  }
  return std::move(*job.result);
}

}  // namespace detail

Context generate_context() {
  EmbeddedAssets assets = embedded_assets();
  // The lambda is mutable so that it can move the captured assets out, which makes it good for a
  // single call.
  return detail::run_context_thread(
      [assets = std::move(assets)]() mutable { return detail::build_context(std::move(assets)); },
      kContextThreadStack);
}

}  // namespace korvane::app
