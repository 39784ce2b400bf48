#pragma once

// The shell's access control as the context carries it: the permission manifests of the shell's
// plug-ins and the resolved authority of the main window, both fixed when the program is built.
// This program opens no window, so no front-end command is ever judged against them.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::app {

// The value of a permission's scope: a boolean, a number, a text, a list or a map.
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<bool, double, std::string, List, Map> value;

  bool operator==(const ScopeValue&) const = default;
};

enum class Platform : std::uint8_t { Linux, MacOS, Windows, Android, IOS };

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  struct Commands {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  } commands;
  struct Scope {
    std::optional<std::vector<ScopeValue>> allow;
    std::optional<std::vector<ScopeValue>> deny;
  } scope;
  std::optional<std::vector<Platform>> platforms;
};

// Members name a permission or set of the same manifest by identifier ("allow-version"), or one
// of another manifest as "<manifest key>:<identifier>" ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::ordered_json> global_scope_schema;
};

// Manifest key ("core", "core:window", "dialog", ...) -> its manifest.
using ManifestTable = std::map<std::string, PermissionManifest>;

// The permission manifests of the shell's plug-ins. Cannot fail.
ManifestTable build_manifests();

// A wildcard pattern over labels or URLs: "*" matches any run of characters, "?" one character,
// and "\" makes the next character literal. Anything else matches itself.
class WildcardPattern {
 public:
  // Nothing for an empty pattern or one ending in an unpaired "\".
  static std::optional<WildcardPattern> parse(std::string_view text);
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Literal, AnyRun, AnyOne } kind;
    char c;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where a page that invokes a command must come from.
struct LocalOrigin {};
struct RemoteOrigin {
  std::string url;
  std::shared_ptr<const WildcardPattern> matcher;
};
using ExecutionContext = std::variant<LocalOrigin, RemoteOrigin>;

struct ResolvedCommand {
  ExecutionContext context;
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// "plugin:<plug-in>|<command>" -> the ways it may be invoked.
struct CommandAuthority {
  std::map<std::string, std::vector<ResolvedCommand>> allowed_commands;
  std::map<std::string, std::vector<ResolvedCommand>> denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;
  // Whether the application defines permissions of its own; it defines none.
  bool app_defined_permissions = false;
};

// The commands the main window may invoke, worked out from the grants when the program is built.
// Throws when a window pattern does not parse (a fault of the context construction).
CommandAuthority build_command_authority();

// The access control the shell consults; it owns the manifests and the authority.
class AccessControl {
 public:
  AccessControl() = default;
  AccessControl(ManifestTable manifests, CommandAuthority authority)
      : manifests_(std::move(manifests)), authority_(std::move(authority)) {}

  const ManifestTable& manifests() const { return manifests_; }
  const CommandAuthority& authority() const { return authority_; }

 private:
  ManifestTable manifests_;
  CommandAuthority authority_;
};

}  // namespace korvane::app
