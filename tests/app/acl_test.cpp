/*
 * Checks the access-control data of a generated Context against fixed expectations. The Manifests
 * tests cover the table of permissions and default sets per plug-in; the Authority tests cover the
 * commands that are finally allowed, with their windows and scopes, and derive the same set again
 * from the manifests. They all read one shared Context and do not change it, so their order does
 * not matter. The last test needs no Context and tries WildcardPattern on its own.
 */
#include "app/acl.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/context.hpp"

namespace korvane::app {
namespace {

const Context& built() {
  // Built on the first call and kept until the program ends, so all tests in a process share one
  // Context.
  static const Context ctx = generate_context();
  return ctx;
}

const ManifestTable& manifests() { return built().access_control.manifests(); }
const CommandAuthority& authority() { return built().access_control.authority(); }

// Command names a manifest's permissions mention, allowed or denied.
std::set<std::string> commands_of(const PermissionManifest& m) {
  // A set, so a command named by both its allow and its deny permission counts once. That is why
  // most plug-ins have twice as many permissions as commands.
  std::set<std::string> names;
  for (const auto& [id, p] : m.permissions) {
    names.insert(p.commands.allow.begin(), p.commands.allow.end());
    names.insert(p.commands.deny.begin(), p.commands.deny.end());
  }
  return names;
}

std::size_t allow_count(const PermissionManifest& m) {
  std::size_t n = 0;
  // Goes by the identifier alone, so a permission such as "allow-default-urls", which names no
  // command, would be counted as well.
  for (const auto& [id, p] : m.permissions) n += id.starts_with("allow-") ? 1 : 0;
  return n;
}

TEST(Manifests, HoldTheFourteenPlugInsInKeyOrderWithTheirCounts) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, defaults;
  };
  // Three rows break the two-permissions-per-command pattern. "core" has no permissions of its
  // own, only a default set. "dialog" has five allow/deny pairs for three commands, because ask
  // and confirm both name "message". "opener" has three pairs plus one permission that carries
  // only a scope.
  const std::vector<Row> rows = {
      {"core", 0, 0, 9},           {"core:app", 14, 28, 7},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 11, 22, 11},
      {"core:webview", 18, 36, 4}, {"core:window", 76, 152, 26},
      {"dialog", 3, 10, 3},        {"opener", 3, 7, 3},
      {"process", 2, 4, 2},        {"updater", 4, 8, 4},
  };
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests()) keys.push_back(key);
  std::vector<std::string> expected_keys;
  for (const Row& r : rows) expected_keys.push_back(r.key);
  // Comparing whole vectors catches a missing, an extra and a misplaced key at once, and makes
  // sure the lookups with at() below find their manifest.
  EXPECT_EQ(keys, expected_keys);

  std::size_t commands = 0, permissions = 0, sets = 0, members = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const PermissionManifest& m = manifests().at(r.key);
    EXPECT_EQ(commands_of(m).size(), r.commands);
    EXPECT_EQ(m.permissions.size(), r.permissions);
    // Has to be an ASSERT, since the lines below dereference default_set.
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions.size(), r.defaults);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    commands += commands_of(m).size();
    permissions += m.permissions.size();
    // The 1 stands for the default set, which is stored apart from permission_sets.
    sets += 1 + m.permission_sets.size();
    members += m.default_set->permissions.size();
  }
  // The totals are tied together: 171 commands with an allow and a deny each make 342 permissions,
  // the ask and confirm pairs of "dialog" add 4, and the scope-only permission of "opener" adds 1,
  // which gives 347.
  EXPECT_EQ(commands, 171u);
  EXPECT_EQ(permissions, 347u);
  EXPECT_EQ(sets, 14u);
  EXPECT_EQ(members, 109u);
}

TEST(Manifests, PermissionsFollowTheAllowDenyRule) {
  for (const auto& [key, m] : manifests()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.platforms || p.version);
      // The one permission that has a scope and no command, so the rules below cannot hold for it.
      // DialogAndOpenerExceptions checks its content.
      if (key == "opener" && id == "allow-default-urls") continue;
      EXPECT_FALSE(p.scope.allow || p.scope.deny);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      // Picks the list the identifier's prefix speaks of. It must hold exactly one command while
      // the opposite list stays empty, so no permission both allows and denies.
      const auto& named = allow ? p.commands.allow : p.commands.deny;
      const auto& other = allow ? p.commands.deny : p.commands.allow;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      std::string hyphens = named[0];
      for (char& c : hyphens) c = c == '_' ? '-' : c;
      // Cuts "allow-" (6 characters) or "deny-" (5). For "deny-set-title" the suffix is
      // "set-title", which equals the command "set_title" once its underscores have become
      // hyphens.
      const std::string suffix = id.substr(allow ? 6 : 5);
      if (key == "dialog" && (suffix == "ask" || suffix == "confirm")) {
        EXPECT_EQ(named[0], "message");
      } else {
        EXPECT_EQ(suffix, hyphens);
      }
    }
  }
  const auto& window = manifests().at("core:window").permissions;
  EXPECT_EQ(window.at("allow-set-title").commands.allow, std::vector<std::string>{"set_title"});
  EXPECT_EQ(window.at("deny-set-title").commands.deny, std::vector<std::string>{"set_title"});
  EXPECT_EQ(manifests().at("core:app").permissions.count("allow-shell-version"), 1u);
}

TEST(Manifests, DefaultSetsNameTheirOwnAllowPermissions) {
  const auto& core = manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->permissions.front(), "core:path:default");
  EXPECT_EQ(core.default_set->permissions.back(), "core:tray:default");
  for (const std::string& member : core.default_set->permissions) {
    // Splits at the last colon, because the manifest key contains one itself: "core:path:default"
    // gives "core:path".
    const std::string manifest = member.substr(0, member.rfind(':'));
    EXPECT_TRUE(manifest.starts_with("core:") && manifests().count(manifest)) << member;
    EXPECT_TRUE(member.ends_with(":default")) << member;
  }
  for (const auto& [key, m] : manifests()) {
    // The members of "core" are the default sets of other manifests, not permissions, and were
    // checked above.
    if (key == "core") continue;
    for (const std::string& member : m.default_set->permissions) {
      EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
      EXPECT_EQ(m.permissions.count(member), 1u) << key << " " << member;
    }
  }
  // Sets the size of a default set against the number of allow permissions. Only webview, window
  // and app grant less than everything they have, for example 4 of 18 for webview; in the other
  // rows the two numbers are equal.
  struct Share {
    const char* key;
    std::size_t defaults, allows;
  };
  for (const Share& s : std::vector<Share>{{"core:webview", 4, 18},
                                           {"core:window", 26, 76},
                                           {"core:app", 7, 14},
                                           {"core:menu", 22, 22},
                                           {"core:tray", 11, 11},
                                           {"core:image", 5, 5},
                                           {"core:event", 4, 4},
                                           {"core:path", 8, 8},
                                           {"core:resources", 1, 1}}) {
    const auto& m = manifests().at(s.key);
    EXPECT_EQ(m.default_set->permissions.size(), s.defaults) << s.key;
    EXPECT_EQ(allow_count(m), s.allows) << s.key;
  }
  EXPECT_EQ(manifests().at("process").default_set->permissions,
            (std::vector<std::string>{"allow-exit", "allow-restart"}));
}

TEST(Manifests, DialogAndOpenerExceptions) {
  const auto& dialog = manifests().at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(dialog.permissions.at(id).commands.allow, std::vector<std::string>{"message"});
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(dialog.permissions.at(id).commands.deny, std::vector<std::string>{"message"});
  }
  // Five allow identifiers lead to only three commands, since "ask" and "confirm" add none of
  // their own.
  EXPECT_EQ(commands_of(dialog), (std::set<std::string>{"message", "open", "save"}));

  const auto& opener = manifests().at("opener");
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands.allow.empty() && urls.commands.deny.empty());
  ASSERT_TRUE(urls.scope.allow.has_value());
  EXPECT_FALSE(urls.scope.deny.has_value());
  std::vector<std::string> patterns;
  for (const ScopeValue& v : *urls.scope.allow) {
    // std::get throws if the value holds another type, so an entry that is not a map with a text
    // under "url" fails the test rather than being passed over.
    const auto& map = std::get<ScopeValue::Map>(v.value);
    ASSERT_EQ(map.size(), 1u);
    patterns.push_back(std::get<std::string>(map.at("url").value));
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  std::size_t denies = 0;
  for (const auto& [id, p] : opener.permissions) denies += id.starts_with("deny-") ? 1 : 0;
  // Three of the seven permissions deny, which leaves four that allow: "allow-default-urls" has no
  // deny counterpart.
  EXPECT_EQ(denies, 3u);
  EXPECT_EQ(opener.default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
}

TEST(Authority, AllowsTheNinetyEightCommandsOfTheMainWindow) {
  const auto& allowed = authority().allowed_commands;
  ASSERT_EQ(allowed.size(), 98u);
  // The map is sorted by key, so its first and last entries pin both ends of the list.
  EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");

  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [key, commands] : allowed) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(key.starts_with("plugin:"));
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(key.find('|', bar + 1), std::string::npos);
    // Takes the part between "plugin:" (7 characters) and the bar: in "plugin:window|title" the
    // bar is at 13, so 6 characters are taken, "window".
    ++per_plugin[key.substr(7, bar - 7)];
    ASSERT_EQ(commands.size(), 1u);
    const ResolvedCommand& c = commands[0];
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(c.context));
    ASSERT_EQ(c.windows.size(), 1u);
    EXPECT_EQ(c.windows[0].text(), "main");
    EXPECT_TRUE(c.webviews.empty());
    // Compares two truth values, so it demands a scope on open_url and equally forbids one on
    // every other command.
    EXPECT_EQ(c.scope_id.has_value(), key == "plugin:opener|open_url");
  }
  // The counts add up to the 98 above. "window" has 27 because start_dragging comes on top of its
  // 26 defaults; "opener" and "process" have 1 because a single permission is granted there
  // instead of the default set.
  EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{{"app", 7},
                                                            {"dialog", 3},
                                                            {"event", 4},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"opener", 1},
                                                            {"path", 8},
                                                            {"process", 1},
                                                            {"resources", 1},
                                                            {"tray", 11},
                                                            {"updater", 4},
                                                            {"webview", 4},
                                                            {"window", 27}}));
  EXPECT_EQ(allowed.count("plugin:window|start_dragging"), 1u);
  EXPECT_EQ(allowed.count("plugin:app|shell_version"), 1u);
  // Both commands are in the default sets of their plug-ins, so they would show up here if those
  // sets were granted whole.
  EXPECT_EQ(allowed.count("plugin:opener|reveal_item_in_dir"), 0u);
  EXPECT_EQ(allowed.count("plugin:process|exit"), 0u);

  // The id is the key into command_scopes, where the patterns for this command are looked up
  // below.
  EXPECT_EQ(allowed.at("plugin:opener|open_url")[0].scope_id, 1u);
  ASSERT_EQ(authority().command_scopes.size(), 1u);
  const ResolvedScope& scope = authority().command_scopes.at(1);
  // Narrower than the scope of "allow-default-urls" in the manifest, which also lists "mailto:*"
  // and "tel:*".
  const std::vector<ScopeValue> urls = {
      ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string("http://*")}}}},
      ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string("https://*")}}}}};
  EXPECT_EQ(scope.allow, urls);
  EXPECT_TRUE(scope.deny.empty());
  EXPECT_TRUE(authority().denied_commands.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  EXPECT_FALSE(authority().app_defined_permissions);
}

// The authority is worked out when the program is built; it must agree with what the granted
// permissions of the manifest table allow.
TEST(Authority, AgreesWithTheGrantedPermissionsOfTheManifests) {
  struct Grant {
    const char* manifest;
    const char* permission;
  };
  // The eleven default sets bring 95 commands and the three single permissions one each, which
  // makes the 98 of the previous test. A change to what is granted has to be repeated here.
  const std::vector<Grant> grants = {
      {"core:app", "default"},      {"core:event", "default"},
      {"core:image", "default"},    {"core:menu", "default"},
      {"core:path", "default"},     {"core:resources", "default"},
      {"core:tray", "default"},     {"core:webview", "default"},
      {"core:window", "default"},   {"dialog", "default"},
      {"updater", "default"},       {"core:window", "allow-start-dragging"},
      {"process", "allow-restart"}, {"opener", "allow-open-url"},
  };
  std::set<std::string> expected;
  for (const Grant& g : grants) {
    const auto& m = manifests().at(g.manifest);
    std::vector<std::string> ids = {g.permission};
    // "default" names a set, not a permission, so it is replaced by the set's members before the
    // lookup below.
    if (std::string(g.permission) == "default") ids = m.default_set->permissions;
    std::string plugin = g.manifest;
    // Command keys leave out the "core:" part: "core:window" with "set_title" becomes
    // "plugin:window|set_title", while "dialog" keeps its name.
    if (plugin.starts_with("core:")) plugin = plugin.substr(5);
    for (const std::string& id : ids) {
      for (const std::string& c : m.permissions.at(id).commands.allow) {
        expected.insert("plugin:" + plugin + "|" + c);
      }
    }
  }
  std::set<std::string> actual;
  for (const auto& [key, commands] : authority().allowed_commands) actual.insert(key);
  // Compares the command names only; windows, contexts and scopes are checked by the previous
  // test.
  EXPECT_EQ(actual, expected);
}

TEST(WildcardPattern, MatchesLabels) {
  const auto main = WildcardPattern::parse("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->matches("main"));
  // A pattern without wildcards must equal the whole label, case included: neither a shorter, a
  // longer nor an embedded "main" will do.
  for (const char* other : {"", "mai", "main2", "Main", "xmain", "settings"}) {
    EXPECT_FALSE(main->matches(other)) << other;
  }
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  // "*" may stand for nothing, "?" needs exactly one character, and a backslash makes the next
  // character literal. In "a-bxc-bc" the second "*" has to run past the first "c" to "xc-b", so
  // that the final "c" meets the end; "a-bxcd" has no "c" at its end and fails.
  for (const Case& c : std::vector<Case>{{"*", "", true},
                                         {"*", "anything", true},
                                         {"win-*", "win-3", true},
                                         {"win-*", "win", false},
                                         {"*-b*c", "a-bxc-bc", true},
                                         {"*-b*c", "a-bxcd", false},
                                         {"m?in", "main", true},
                                         {"m?in", "min", false},
                                         {"a\\*", "a*", true},
                                         {"a\\*", "ab", false}}) {
    const auto p = WildcardPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.subject), c.matches) << c.pattern << " " << c.subject;
  }
  // An empty pattern and one that ends in a lone backslash, with nothing left to escape, are
  // refused by parse() instead of giving a pattern that matches nothing.
  EXPECT_FALSE(WildcardPattern::parse("").has_value());
  EXPECT_FALSE(WildcardPattern::parse("main\\").has_value());
}

}  // namespace
}  // namespace korvane::app
