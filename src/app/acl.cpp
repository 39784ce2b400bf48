/*
 * Turns fixed tables of plug-in commands and grants into the data an access check needs.
 * build_manifests expands every table entry into named allow and deny permissions. Separately, the
 * grants are resolved to single commands at compile time, sorted and checked for duplicates in
 * kAllowed; build_command_authority then only copies that array into a map keyed
 * "plugin:<name>|<command>". A grant that names an unknown manifest or permission therefore stops
 * the build instead of failing at run time. WildcardPattern supplies the window patterns attached
 * to each allowed command.
 */
#include "app/acl.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>

namespace korvane::app {
namespace {

// Every command `c` of a plug-in gives it "allow-<c>" and "deny-<c>" (underscores as hyphens);
// an alias gives the same pair under its own name for another command.
struct Alias {
  // For example, {"ask", "message"} yields "allow-ask" and "deny-ask", and both act on the command
  // "message".
  std::string_view name;
  std::string_view command;
};

// One row of the plug-in table. The views and spans own nothing; they point at the constant arrays
// below, which live as long as the program.
struct PluginData {
  // The full manifest name, with "core:" where it applies. Grants look it up in this form, while
  // command keys use the bare name.
  std::string_view key;
  std::span<const std::string_view> commands;
  // Permission identifiers in hyphenated form, not command names. Those of "core" name the default
  // sets of other manifests instead.
  std::span<const std::string_view> defaults;
  std::span<const Alias> aliases = {};
  // A permission that allows no command and carries URL patterns as its allowed scope.
  std::string_view url_permission = {};
  // Read only when url_permission is not empty.
  std::span<const std::string_view> urls = {};
};

// These entries refer to whole sets, so allowed_command cannot resolve them. kGrants lists the
// core manifests one by one and never grants "core" itself.
constexpr std::string_view kCoreDefaults[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// Commands are spelled with underscores, as they appear in the final keys; permission names are
// derived from them. A command added here gets its allow and deny permissions, but is granted only
// if a default set or a grant names it.
constexpr std::string_view kAppCommands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "shell_version",
                                             "version"};
// Half of the fourteen commands. Hiding, showing, the theme, dock visibility and the data stores
// are left out and would need grants of their own.
constexpr std::string_view kAppDefaults[] = {"allow-version",        "allow-name",
                                             "allow-shell-version",  "allow-identifier",
                                             "allow-bundle-type",    "allow-register-listener",
                                             "allow-remove-listener"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefaults[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                               "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefaults[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                               "allow-rgba", "allow-size"};

constexpr std::string_view kMenuCommands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
// Covers all 22 menu commands, so a new command has to be added in both lists to be granted by
// default. A misspelled entry stops the build, because kGrants grants this set.
constexpr std::string_view kMenuDefaults[] = {"allow-new",
                                              "allow-append",
                                              "allow-prepend",
                                              "allow-insert",
                                              "allow-remove",
                                              "allow-remove-at",
                                              "allow-items",
                                              "allow-get",
                                              "allow-popup",
                                              "allow-create-default",
                                              "allow-set-as-app-menu",
                                              "allow-set-as-window-menu",
                                              "allow-text",
                                              "allow-set-text",
                                              "allow-is-enabled",
                                              "allow-set-enabled",
                                              "allow-set-accelerator",
                                              "allow-set-as-windows-menu-for-nsapp",
                                              "allow-set-as-help-menu-for-nsapp",
                                              "allow-is-checked",
                                              "allow-set-checked",
                                              "allow-set-icon"};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefaults[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefaults[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
constexpr std::string_view kTrayDefaults[] = {"allow-new",
                                              "allow-get-by-id",
                                              "allow-remove-by-id",
                                              "allow-set-icon",
                                              "allow-set-menu",
                                              "allow-set-tooltip",
                                              "allow-set-title",
                                              "allow-set-visible",
                                              "allow-set-temp-dir-path",
                                              "allow-set-icon-as-template",
                                              "allow-set-show-menu-on-left-click"};

constexpr std::string_view kWebviewCommands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
// Creating, closing, moving and resizing webviews are not in the default set, so the main window
// is not granted them.
constexpr std::string_view kWebviewDefaults[] = {"allow-get-all-webviews", "allow-webview-position",
                                                 "allow-webview-size",
                                                 "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {"available_monitors",
                                                "center",
                                                "close",
                                                "create",
                                                "current_monitor",
                                                "cursor_position",
                                                "destroy",
                                                "get_all_windows",
                                                "hide",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "maximize",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "request_user_attention",
                                                "scale_factor",
                                                "set_always_on_bottom",
                                                "set_always_on_top",
                                                "set_background_color",
                                                "set_badge_count",
                                                "set_badge_label",
                                                "set_closable",
                                                "set_content_protected",
                                                "set_cursor_grab",
                                                "set_cursor_icon",
                                                "set_cursor_position",
                                                "set_cursor_visible",
                                                "set_decorations",
                                                "set_effects",
                                                "set_enabled",
                                                "set_focus",
                                                "set_focusable",
                                                "set_fullscreen",
                                                "set_icon",
                                                "set_ignore_cursor_events",
                                                "set_max_size",
                                                "set_maximizable",
                                                "set_min_size",
                                                "set_minimizable",
                                                "set_overlay_icon",
                                                "set_position",
                                                "set_progress_bar",
                                                "set_resizable",
                                                "set_shadow",
                                                "set_simple_fullscreen",
                                                "set_size",
                                                "set_size_constraints",
                                                "set_skip_taskbar",
                                                "set_theme",
                                                "set_title",
                                                "set_title_bar_style",
                                                "set_visible_on_all_workspaces",
                                                "show",
                                                "start_dragging",
                                                "start_resize_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize",
                                                "unmaximize",
                                                "unminimize"};
// "allow-start-dragging" is absent, which is why kGrants names it separately. Commands such as
// close, destroy and set_size are in neither place and stay ungranted.
constexpr std::string_view kWindowDefaults[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-internal-toggle-maximize"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
// The aliases are not needed here: both lead to "message", which the first entry already allows.
constexpr std::string_view kDialogDefaults[] = {"allow-message", "allow-save", "allow-open"};
// Asking and confirming are messages with buttons.
constexpr Alias kDialogAliases[] = {{"ask", "message"}, {"confirm", "message"}};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// The last entry is the URL permission and allows no command. Granting this default set in kGrants
// would therefore not compile, since allowed_command finds nothing for it.
constexpr std::string_view kOpenerDefaults[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                                "allow-default-urls"};
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};
// The main window does not receive this set; kGrants gives it only the restart command.
constexpr std::string_view kProcessDefaults[] = {"allow-exit", "allow-restart"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install",
                                                 "install"};
constexpr std::string_view kUpdaterDefaults[] = {"allow-check", "allow-download", "allow-install",
                                                 "allow-download-and-install"};

// Source for both the manifests and the grant lookup. Keys must be unique: plugin_data takes the
// first match, while build_manifests would let a later row replace an earlier one. Only "dialog"
// has aliases and only "opener" has a URL permission.
constexpr PluginData kPlugins[] = {
    {"core", {}, kCoreDefaults},
    {"core:app", kAppCommands, kAppDefaults},
    {"core:event", kEventCommands, kEventDefaults},
    {"core:image", kImageCommands, kImageDefaults},
    {"core:menu", kMenuCommands, kMenuDefaults},
    {"core:path", kPathCommands, kPathDefaults},
    {"core:resources", kResourcesCommands, kResourcesDefaults},
    {"core:tray", kTrayCommands, kTrayDefaults},
    {"core:webview", kWebviewCommands, kWebviewDefaults},
    {"core:window", kWindowCommands, kWindowDefaults},
    {"dialog", kDialogCommands, kDialogDefaults, kDialogAliases},
    {"opener", kOpenerCommands, kOpenerDefaults, {}, "allow-default-urls", kOpenerDefaultUrls},
    {"process", kProcessCommands, kProcessDefaults},
    {"updater", kUpdaterCommands, kUpdaterDefaults},
};

// What the application grants its main window: a manifest's default set or one permission,
// optionally with a command scope.
struct Grant {
  // Must equal a key in kPlugins exactly, including "core:".
  std::string_view manifest;
  std::string_view permission;  // "default": the manifest's default set
  // With a default set, the scope is attached to each command of that set.
  std::uint64_t scope = 0;      // 0: none
};

// The id links a grant to its entry in command_scopes. Any further nonzero id used in kGrants also
// needs an entry added in build_command_authority, or the resolved command would point at a scope
// that is not there.
constexpr std::uint64_t kOpenUrlScope = 1;
// Narrower than kOpenerDefaultUrls: mailto and tel addresses are in the manifest's URL permission
// but not in the scope of the main window's grant.
constexpr std::string_view kOpenUrlScopeUrls[] = {"http://*", "https://*"};
constexpr std::string_view kMainWindow = "main";

// No command may be reached twice, directly, through a default set or through an alias; the
// static_assert below enforces it. Adding {"dialog", "allow-ask"} would fail, for example, because
// it resolves to "message", which the dialog default already grants.
constexpr Grant kGrants[] = {
    {"core:app", "default"},      {"core:event", "default"},
    {"core:image", "default"},    {"core:menu", "default"},
    {"core:path", "default"},     {"core:resources", "default"},
    {"core:tray", "default"},     {"core:webview", "default"},
    {"core:window", "default"},   {"core:window", "allow-start-dragging"},
    {"dialog", "default"},        {"opener", "allow-open-url", kOpenUrlScope},
    {"process", "allow-restart"}, {"updater", "default"},
};

// Whether `id` is `prefix` followed by `command` with hyphens for underscores.
constexpr bool names_command(std::string_view id, std::string_view prefix,
                             std::string_view command) {
  // The equal length keeps the index below in range and rules out partial matches. For
  // "allow-open-url" and "open_url", the lengths are 14 = 6 + 8.
  if (id.size() != prefix.size() + command.size() || !id.starts_with(prefix)) return false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    // An underscore in the command matches only a hyphen in the identifier, so "allow-open_url" is
    // not accepted for "open_url".
    if (id[prefix.size() + i] != (command[i] == '_' ? '-' : command[i])) return false;
  }
  return true;
}

constexpr const PluginData& plugin_data(std::string_view key) {
  for (const PluginData& p : kPlugins) {
    if (p.key == key) return p;
  }
  // kAllowed is evaluated at compile time, where reaching a throw is an error. A mistyped manifest
  // name in kGrants is thus reported by the compiler.
  throw std::logic_error("grant names an unknown manifest");
}

// The command that the allow permission `id` of `p` allows.
constexpr std::string_view allowed_command(const PluginData& p, std::string_view id) {
  for (std::string_view c : p.commands) {
    if (names_command(id, "allow-", c)) return c;
  }
  // Tried after the real commands, so a command wins over an alias of the same name. The result is
  // the target: "allow-confirm" gives "message".
  for (const Alias& a : p.aliases) {
    if (names_command(id, "allow-", a.name)) return a.command;
  }
  // Reached by misspelled identifiers, by deny permissions and by permissions that carry only
  // URLs. As in plugin_data, this ends the build when it comes from kGrants.
  throw std::logic_error("grant names a permission that allows no single command");
}

// One resolved grant. Both views refer to the constant tables, so copying and sorting these is
// cheap and no lifetime needs care.
struct Granted {
  std::string_view plugin;  // bare name: "window", not "core:window"
  std::string_view command;
  std::uint64_t scope = 0;
};

// Drops the five characters of "core:". The key "core" has no colon and comes back unchanged.
constexpr std::string_view bare_name(std::string_view key) {
  return key.starts_with("core:") ? key.substr(5) : key;
}

// Resolves each grant to single commands and passes them to emit in table order. Counting and
// filling both go through this function, so the array size always agrees with the number of
// elements written.
template <class F>
constexpr void for_each_granted(F&& emit) {
  for (const Grant& g : kGrants) {
    const PluginData& p = plugin_data(g.manifest);
    if (g.permission == "default") {
      // A default set is expanded one level only: each member has to be a permission of the same
      // manifest that allows a command.
      for (std::string_view member : p.defaults) {
        emit(Granted{bare_name(p.key), allowed_command(p, member), g.scope});
      }
    } else {
      emit(Granted{bare_name(p.key), allowed_command(p, g.permission), g.scope});
    }
  }
}

// A separate pass is needed because the size of a std::array must be known before it can be
// filled.
constexpr std::size_t count_granted() {
  std::size_t n = 0;
  for_each_granted([&](const Granted&) { ++n; });
  return n;
}

// Byte order of "<plugin>|<command>" without building the text.
constexpr bool key_less(const Granted& a, const Granted& b) {
  // Gives byte i of the imagined text, or -1 past its end. For {"event", "emit"}, indexes 0 to 4
  // are the plug-in, 5 is the bar, 6 to 9 are the command, and 10 gives -1.
  auto at = [](const Granted& g, std::size_t i) -> int {
    // The unsigned cast makes the order match how std::string compares bytes, and keeps a real
    // byte from colliding with the -1 end mark.
    if (i < g.plugin.size()) return static_cast<unsigned char>(g.plugin[i]);
    // The bar takes part in the comparison, so this is not the same as comparing plug-in names
    // first. "webview|a" sorts before "web|x", because 'v' (118) is less than '|' (124).
    if (i == g.plugin.size()) return '|';
    i -= g.plugin.size() + 1;
    return i < g.command.size() ? static_cast<unsigned char>(g.command[i]) : -1;
  };
  for (std::size_t i = 0;; ++i) {
    const int x = at(a, i);
    const int y = at(b, i);
    // A text that ends first has -1 here and sorts first: "event|emit" comes before
    // "event|emit_to".
    if (x != y) return x < y;
    // Both texts ended together, so they are equal. This returns false, as a strict ordering for
    // std::sort requires, and it is also what ends the loop for equal keys.
    if (x == -1) return false;
  }
}

// The complete list of allowed commands, computed at compile time and ordered by key. Both the
// duplicate check and the map building below depend on that order.
constexpr auto kAllowed = [] {
  std::array<Granted, count_granted()> out{};
  std::size_t i = 0;
  for_each_granted([&](const Granted& g) { out[i++] = g; });
  // Sorting brings equal keys together, which lets the check below compare neighbours only.
  std::sort(out.begin(), out.end(), key_less);
  return out;
}();

static_assert(std::adjacent_find(kAllowed.begin(), kAllowed.end(),
                                 [](const Granted& a, const Granted& b) {
                                   // In sorted order a neighbour is never smaller, so "not less"
                                   // means equal. Without this check a duplicate would reach
                                   // insert_or_assign, where one entry silently replaces the other
                                   // and its scope could be lost.
                                   return !key_less(a, b);
                                 }) == kAllowed.end(),
              "a command is granted twice");

// The run-time counterpart of names_command: both must turn underscores into hyphens in the same
// way, or the manifests would offer identifiers that the grants cannot resolve.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Builds a permission for exactly one command, placed in either the allow or the deny list. The
// identifier is hyphenated, but the command keeps its underscores.
Permission rule_permission(std::string identifier, bool allow, std::string_view command) {
  Permission p;
  p.identifier = std::move(identifier);
  (allow ? p.commands.allow : p.commands.deny).emplace_back(command);
  return p;
}

void add(std::map<std::string, Permission>& permissions, Permission permission) {
  // Copied out first, because the permission that holds the identifier is moved in the next
  // statement. A second permission with the same identifier replaces the first.
  std::string key = permission.identifier;
  permissions.insert_or_assign(std::move(key), std::move(permission));
}

ScopeValue url_map(std::string_view url) {
  return ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string(url)}}}};
}

std::vector<ScopeValue> url_maps(std::span<const std::string_view> urls) {
  std::vector<ScopeValue> out;
  out.reserve(urls.size());
  for (std::string_view url : urls) out.push_back(url_map(url));
  return out;
}

}  // namespace

// Builds the table anew on each call, with owned strings throughout. It describes what could be
// granted and does not look at kGrants.
ManifestTable build_manifests() {
  ManifestTable table;
  for (const PluginData& data : kPlugins) {
    PermissionManifest manifest;
    for (std::string_view c : data.commands) {
      // For "open_url" this and the next line add "allow-open-url" and "deny-open-url", both
      // naming the command "open_url".
      add(manifest.permissions, rule_permission("allow-" + hyphenated(c), true, c));
      add(manifest.permissions, rule_permission("deny-" + hyphenated(c), false, c));
    }
    // Aliases add permissions under their own names but no new commands: "deny-ask" denies
    // "message", and so affects every message dialog.
    for (const Alias& a : data.aliases) {
      add(manifest.permissions, rule_permission("allow-" + hyphenated(a.name), true, a.command));
      add(manifest.permissions, rule_permission("deny-" + hyphenated(a.name), false, a.command));
    }
    // This permission leaves its command lists empty and fills only the allowed scope, so it
    // enables no command by itself.
    if (!data.url_permission.empty()) {
      Permission p;
      p.identifier = std::string(data.url_permission);
      p.scope.allow = url_maps(data.urls);
      add(manifest.permissions, std::move(p));
    }
    // The member names are copied as written and are not checked against the permissions just
    // built. For "core" they point into other manifests, so they could not be found in this one.
    manifest.default_set = PermissionSet{
        "default", "", std::vector<std::string>(data.defaults.begin(), data.defaults.end())};
    table.insert_or_assign(std::string(data.key), std::move(manifest));
  }
  return table;
}

// Compiles the text into tokens: "*" is any run, "?" is any one byte, and a backslash makes the
// next byte literal. Empty text and a trailing backslash give no pattern. Tokens are bytes, so a
// character that takes two bytes in UTF-8 needs two "?".
std::optional<WildcardPattern> WildcardPattern::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  WildcardPattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '*':
        pattern.tokens_.push_back({Token::AnyRun, 0});
        break;
      case '?':
        pattern.tokens_.push_back({Token::AnyOne, 0});
        break;
      case '\\':
        // Steps onto the escaped byte, so the loop does not read it again as a wildcard. The text
        // \* therefore matches just an asterisk.
        if (++i == text.size()) return std::nullopt;
        pattern.tokens_.push_back({Token::Literal, text[i]});
        break;
      default:
        pattern.tokens_.push_back({Token::Literal, text[i]});
    }
  }
  return pattern;
}

// The whole subject must match, not a part of it. For "a*bc" against "abbc", the star first takes
// nothing, "b" matches, and "c" fails on the second "b". The star then takes one byte, and "bc"
// matches the rest.
bool WildcardPattern::matches(std::string_view subject) const {
  // Greedy match that backtracks only to the last "*": linear in practice, never exponential.
  std::size_t t = 0, s = 0;
  // The token index of the latest "*" and the subject position where its run currently ends. Until
  // a star is seen, a mismatch is final.
  std::size_t star = std::string::npos, star_s = 0;
  while (s < subject.size()) {
    // Tested before the literal comparison, so a star token is never compared as a byte. The run
    // starts empty and grows only when something later fails.
    if (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) {
      star = t++;
      star_s = s;
    } else if (t < tokens_.size() &&
               (tokens_[t].kind == Token::AnyOne || tokens_[t].c == subject[s])) {
      ++t;
      ++s;
    } else if (star != std::string::npos) {
      // Lets the star take one more byte and retries the tokens after it. Since star_s only moves
      // forward, the loop must end. Earlier stars need no retry, because the latest one can take
      // up whatever they would have.
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) ++t;
  // Tokens left over here, once trailing stars are skipped, still need a byte that the subject
  // does not have. An empty subject therefore matches "*" but not "?".
  return t == tokens_.size();
}

// Gives each command in kAllowed one entry for local origins and the main window. It adds no
// denials, and a command that was not granted simply has no key in allowed_commands.
CommandAuthority build_command_authority() {
  CommandAuthority authority;
  for (const Granted& g : kAllowed) {
    std::string key;
    // Seven bytes for "plugin:" and one for the bar, so the appends below need no further
    // allocation.
    key.reserve(7 + g.plugin.size() + 1 + g.command.size());
    key.append("plugin:").append(g.plugin).append("|").append(g.command);
    // "main" contains no wildcard, so it matches that label and no other. Parsing happens inside
    // the loop because each command takes ownership of its own pattern.
    auto window = WildcardPattern::parse(kMainWindow);
    if (!window) throw std::runtime_error("invalid window pattern: main");
    ResolvedCommand command{LocalOrigin{}, {std::move(*window)}, {}, std::nullopt};
    // Only the open_url grant has a scope at present; for other commands scope_id stays empty
    // instead of holding 0.
    if (g.scope != 0) command.scope_id = g.scope;
    std::vector<ResolvedCommand> list;
    list.push_back(std::move(command));
    // The end position is a hint that suits keys arriving in ascending order, as kAllowed supplies
    // them; the shared "plugin:" prefix does not change that order. A wrong hint would cost time
    // but not correctness.
    authority.allowed_commands.insert_or_assign(authority.allowed_commands.end(), std::move(key),
                                                std::move(list));
  }
  // Defines the scope that the open_url entry refers to by id, with http and https as allowed
  // patterns and an empty second list.
  authority.command_scopes.emplace(kOpenUrlScope, ResolvedScope{url_maps(kOpenUrlScopeUrls), {}});
  return authority;
}

}  // namespace korvane::app
