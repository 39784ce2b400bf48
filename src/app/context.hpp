#pragma once

// The compiled-in application context from which the shell is built: the configuration record,
// the package information, the icons, the embedded front end and the access control. Everything
// here is fixed at build time; nothing is read from files, the environment or the network while
// it is made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/acl.hpp"
#include "app/assets.hpp"

namespace korvane::app {

// The application's version, as its context and `korvane-swe --version` tell it.
inline constexpr const char* kVersion = "0.6.0";
// The exit status when the application context cannot be built.
inline constexpr int kContextFailedExit = 101;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// Strict "MAJOR.MINOR.PATCH" (no pre-release or build part, no leading zeros); nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// An absolute http(s) URL with an optional port: scheme, host, port, path.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the text has none
};
std::optional<Url> parse_url(std::string_view text);

enum class TitleBarStyle { Visible, Transparent, Overlay };
// The platform's own scroll bars; the only style this application uses.
enum class ScrollBarStyle { Default };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;

  bool create = true, resizable = true, maximizable = true, minimizable = true, closable = true,
       focus = true, focusable = true, visible = true, decorations = true, shadow = true,
       allow_link_preview = true;
  bool center = false, fullscreen = false, transparent = false, maximized = false,
       always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false, accept_first_mouse = false,
       incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, javascript_disabled = false, disable_input_accessory_view = false;
  std::optional<std::string> user_agent, window_classname, theme, tabbing_identifier,
      additional_browser_args, parent, proxy_url, background_color, data_directory,
      data_store_identifier;
  std::optional<bool> prevent_overflow, devtools, background_throttling;
  std::optional<nlohmann::ordered_json> traffic_light_position, window_effects;
};

struct AssetProtocolScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // Present and false: a leading dot in a file name needs no literal dot in the pattern.
  std::optional<bool> require_literal_leading_dot;
};

// How pages talk to the shell: directly (plain), or through an isolation application.
enum class IpcPattern { Plain, Isolation };

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  AssetProtocolScope asset_protocol_scope;
  IpcPattern pattern = IpcPattern::Plain;
  std::vector<std::string> capabilities;
  std::optional<nlohmann::ordered_json> headers;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  std::vector<WindowConfig> windows;
  bool tray_icon = false;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plug-in name -> its settings; the order carries no meaning.
  std::map<std::string, nlohmann::ordered_json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  const char* authors = "";
  const char* description = "";
  const char* crate_name = "";
};

// RGBA pixels referred to in place.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Context {
  Config config;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  AccessControl access_control;
  AssetProvider assets;
  std::optional<std::vector<std::string_view>> plugin_global_scripts;
  IpcPattern ipc_pattern = IpcPattern::Plain;
};

// Builds the compiled-in context on a thread of its own with an 8 MiB stack and waits for it.
// Never returns an error: when the thread cannot be started, or the builder faults, it writes to
// standard error and ends the process with status 101.
Context generate_context();

namespace detail {
// The builder that `generate_context` runs; throws on a fault in its fixed values.
Context build_context(EmbeddedAssets assets);
// Runs `build` on a new thread with `stack_bytes` of stack, as `generate_context` does.
Context run_context_thread(std::function<Context()> build, std::size_t stack_bytes);
}  // namespace detail

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

}  // namespace korvane::app
