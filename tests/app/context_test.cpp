/*
 * Pins the settings compiled into the application context, checks how strictly versions and URLs
 * are parsed, and checks that a failure while building the context ends the process. The first
 * test reads one generated Context throughout and finally hands it to an App, which must give the
 * same configuration back. Its literals mirror the compiled-in settings, so a change of version,
 * window, plugin or asset count has to be repeated here. The death tests drive the thread runner
 * directly, with a builder that throws and with a stack size that cannot be granted.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app.hpp"

namespace korvane::app {
namespace {

TEST(Context, HoldsTheCompiledInWindowPackageAndPluginSettings) {
  const Context ctx = generate_context();
  const Config& c = ctx.config;
  EXPECT_EQ(c.product_name, "KorvaneOS");
  EXPECT_EQ(c.version, "0.6.0");
  EXPECT_EQ(c.identifier, "com.quillmarsh.korvane-native");
  EXPECT_FALSE(c.main_binary_name.has_value());

  // An ASSERT, because the next line indexes the first window and must not run on an empty list.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "KorvaneOS");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1920.0);
  EXPECT_EQ(w.height, 1080.0);
  EXPECT_EQ(w.min_width, 1270.0);
  EXPECT_EQ(w.min_height, 800.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  // Every other key of the window keeps its default.
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  // A flag belongs in this list when its default is on and in the next one when it is off; a new
  // window flag goes unchecked until it is added to either.
  for (bool on : {w.create, w.resizable, w.maximizable, w.minimizable, w.closable, w.focus,
                  w.focusable, w.visible, w.decorations, w.shadow, w.allow_link_preview}) {
    EXPECT_TRUE(on);
  }
  for (bool off :
       {w.center, w.fullscreen, w.transparent, w.maximized, w.always_on_bottom, w.always_on_top,
        w.visible_on_all_workspaces, w.content_protected, w.skip_taskbar, w.accept_first_mouse,
        w.incognito, w.zoom_hotkeys_enabled, w.browser_extensions_enabled, w.use_https_scheme,
        w.javascript_disabled, w.disable_input_accessory_view}) {
    EXPECT_FALSE(off);
  }
  EXPECT_FALSE(w.user_agent || w.window_classname || w.theme || w.tabbing_identifier ||
               w.additional_browser_args || w.parent || w.proxy_url || w.background_color ||
               w.data_directory || w.data_store_identifier || w.prevent_overflow || w.devtools ||
               w.background_throttling || w.traffic_light_position || w.window_effects);

  // The protocol is off although its scope allows every path, so the two settings are checked
  // apart.
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_EQ(c.security.asset_protocol_scope.allow, std::vector<std::string>{"**"});
  EXPECT_TRUE(c.security.asset_protocol_scope.deny.empty());
  EXPECT_EQ(c.security.asset_protocol_scope.require_literal_leading_dot, false);
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_TRUE(c.build.dev_url.port.has_value());
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icons.size(), 5u);

  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& updater = c.plugins.at("updater");
  std::vector<std::string> keys;
  // Gathering the keys by iteration also catches an unexpected additional key, which lookups by
  // name would miss.
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey"}));
  EXPECT_EQ(updater["active"], true);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  // Only the scheme and the file name of the endpoint are pinned; the host between them may change
  // without touching this test.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  EXPECT_EQ(ctx.package_info.name, "KorvaneOS");
  // The same version as the text in the configuration above, here in parsed form; both have to
  // change together.
  EXPECT_EQ(ctx.package_info.version, (SemVer{0, 6, 0}));
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // 32 x 32 pixels at 4 bytes each give 4096, so the icon is held as decoded pixels and not as an
  // image file.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  EXPECT_FALSE(ctx.plugin_global_scripts.has_value());
  // The pattern is stored both on the context and in the security configuration, and the two must
  // agree.
  EXPECT_EQ(ctx.ipc_pattern, IpcPattern::Plain);
  EXPECT_EQ(c.security.pattern, IpcPattern::Plain);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.csp || c.security.dev_csp || c.security.headers);
  EXPECT_EQ(ctx.access_control.manifests().size(), 14u);
  EXPECT_EQ(ctx.access_control.authority().allowed_commands.size(), 98u);
  EXPECT_EQ(ctx.assets.iterate().size(), 66u);

  // ctx is const, so the App cannot take its contents away by moving.
  App app(ctx);
  EXPECT_EQ(app.context().config.identifier, "com.quillmarsh.korvane-native");
}

TEST(Context, VersionAndUrlParsingIsStrict) {
  struct VersionCase {
    const char* text;
    std::optional<SemVer> expected;
  };
  // Exactly three numbers are accepted. "0.06.0" fails for its leading zero, though a lone 0 is
  // fine, and a pre-release suffix is refused rather than dropped.
  const std::vector<VersionCase> versions = {
      {"0.6.0", SemVer{0, 6, 0}}, {"10.20.30", SemVer{10, 20, 30}}, {"0.6", std::nullopt},
      {"0.06.0", std::nullopt},   {"0.6.0-beta", std::nullopt},     {"a.b.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& v : versions) EXPECT_EQ(parse_semver(v.text), v.expected) << v.text;

  struct UrlCase {
    const char* text;
    bool ok;
  };
  // The refusals cover a scheme other than http or https, an empty host, a port above 65535 and a
  // text without "://".
  const std::vector<UrlCase> urls = {
      {"http://localhost:1420", true}, {"https://a.example/latest.json", true},
      {"ftp://host", false},           {"http://:80", false},
      {"http://host:99999", false},    {"localhost:1420", false},
  };
  for (const auto& u : urls) EXPECT_EQ(parse_url(u.text).has_value(), u.ok) << u.text;
  auto url = parse_url("http://localhost:1420");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 1420);
  // The text has no path, and the parser fills in "/" instead of leaving it empty.
  EXPECT_EQ(url->path, "/");
}

TEST(ContextDeathTest, AFaultWhileBuildingEndsTheProcessWith101) {
  // EXPECT_EXIT runs the call in a child process and wants a regular exit with code 101, not death
  // by a signal. The pattern also fixes the order on standard error: the exception's text first,
  // the creation failure after it. The lambda spells out its return type because a body that only
  // throws would be deduced as void.
  EXPECT_EXIT(
      detail::run_context_thread(
          []() -> Context { throw std::runtime_error("bad window pattern"); }, kContextThreadStack),
      testing::ExitedWithCode(101), "panicked: bad window pattern\n.*failed during creation");
}

// Here the thread itself fails to start, so the builder never runs. The message says 8MiB although
// 2^62 bytes are requested: its wording does not follow the size passed in.
TEST(ContextDeathTest, AThreadThatCannotBeCreatedEndsTheProcessWith101) {
  // No system grants a thread stack of this size.
  EXPECT_EXIT(detail::run_context_thread([] { return Context{}; }, std::size_t{1} << 62),
              testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
}

}  // namespace
}  // namespace korvane::app
