// Plan file names, the header block writer and reader, the lookup by id and the reported path.

#include "modules/agents/tools/plan/plan_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"

namespace korvane::agents::tools::plan {
namespace {

namespace fs = std::filesystem;

// One row: title goes into slugify and slug is the exact result expected. The name becomes the
// suffix of the generated test, so it must be unique and hold only characters allowed there.
struct SlugCase {
  std::string name;
  // gtest finds this through argument-dependent lookup and prints the row's name instead of
  // dumping the object's bytes.
  friend void PrintTo(const SlugCase& c, std::ostream* os) { *os << c.name; }
  std::string title;
  std::string slug;
};

class Slugify : public ::testing::TestWithParam<SlugCase> {};

// ASCII letters are lowered, runs of other characters except digits become one hyphen, and hyphens
// at the ends go; if nothing is left the slug is "plan". The limit may split a word:
// "refactor-the-authentication-middleware-a" is exactly 40 bytes. In CutOnAHyphen byte 40 is the
// hyphen after "procedure", so it is trimmed and 39 remain. The literal before "ber" is split
// because \x would otherwise take the b and e as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Slugify,
    ::testing::Values(SlugCase{"Punctuation", "Add OAuth2 login flow!", "add-oauth2-login-flow"},
                      SlugCase{"NonAsciiLetterIsASeparator",
                               "  \xC3\x9c"
                               "ber-cool_plan  ",
                               "ber-cool-plan"},
                      SlugCase{"RunsCollapse", "Fix: parser (version 2) -- edge cases",
                               "fix-parser-version-2-edge-cases"},
                      SlugCase{"OnlyNonAscii", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x9A\x80", "plan"},
                      SlugCase{"OnlyHyphens", "---", "plan"}, SlugCase{"Empty", "", "plan"},
                      SlugCase{"CutInsideAWord",
                               "Refactor the authentication middleware and session store",
                               "refactor-the-authentication-middleware-a"},
                      SlugCase{"CutOnAHyphen", "Update the database migration procedure and tests",
                               "update-the-database-migration-procedure"},
                      SlugCase{"NoPathPieces", "../../etc/passwd", "etc-passwd"}),
    [](const auto& info) { return info.param.name; });

TEST_P(Slugify, FortyByteLimit) {
  const std::string slug = slugify(GetParam().title, 40);
  EXPECT_EQ(slug, GetParam().slug);
  EXPECT_LE(slug.size(), 40u);
}

// A plan whose title needs no quoting and whose body does not begin with an empty line, so it
// survives a round trip unchanged. Tests alter single fields of their own copy.
Frontmatter sample() {
  return Frontmatter{"0c9e51a7-1111-4222-8333-444455556666",
                     "sess-1",
                     "Simple plan",
                     "draft",
                     "2025-03-14 09:26:53",
                     "2025-03-14 09:27:00",
                     "# Context\n\nSteps.\n"};
}

// The ninth line is the empty one after the closing delimiter. The reader drops it again, which is
// why the parsed body equals the original. An empty session id still gets its key, with the blank
// after the colon.
TEST(Frontmatter, RenderWritesTheNineLinesThenTheBody) {
  Frontmatter plan = sample();
  plan.session_id = "";
  EXPECT_EQ(plan.render(),
            "---\nid: 0c9e51a7-1111-4222-8333-444455556666\nsession_id: \ntitle: Simple plan\n"
            "status: draft\ncreated_at: 2025-03-14 09:26:53\nupdated_at: 2025-03-14 09:27:00\n"
            "---\n\n# Context\n\nSteps.\n");
  auto back = Frontmatter::parse(plan.render());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plan);
}

struct TitleCase {
  std::string name;
  friend void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }
  std::string title;
  std::string line;  // the written title line
};

class FrontmatterTitle : public ::testing::TestWithParam<TitleCase> {};

// Titles are quoted where the bare form would not read back. The reader trims blanks, so " lead"
// would lose its first character, and a title that already has quotes needs them escaped to be
// told from the writer's own. Line breaks become \n and \r inside the quotes, so the "---" in such
// a title stays within its line and cannot close the header. An empty title stays unquoted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontmatterTitle,
    ::testing::Values(TitleCase{"Bare", "Simple plan", "title: Simple plan"},
                      TitleCase{"Colon", "Plan: phase 1", "title: \"Plan: phase 1\""},
                      TitleCase{"LeadingBlank", " lead", "title: \" lead\""},
                      TitleCase{"TrailingBlank", "trail ", "title: \"trail \""},
                      TitleCase{"QuoteAndBackslash", R"(say "hi" \o/)",
                                R"(title: "say \"hi\" \\o/")"},
                      TitleCase{"LooksQuoted", "\"already\"", R"(title: "\"already\"")"},
                      TitleCase{"LineBreaksCannotAddHeaderLines", "a\n---\nid: other\r",
                                R"(title: "a\n---\nid: other\r")"},
                      TitleCase{"Empty", "", "title: "}),
    [](const auto& info) { return info.param.name; });

TEST_P(FrontmatterTitle, WrittenSoThatItReadsBackTheSame) {
  Frontmatter plan = sample();
  plan.title = GetParam().title;
  const std::string text = plan.render();
  // The line breaks on both sides make this match a whole line, not a part of one.
  EXPECT_NE(text.find("\n" + GetParam().line + "\n"), std::string::npos) << text;
  auto back = Frontmatter::parse(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing the whole plan also catches a title that spills into another field.
  EXPECT_EQ(*back, plan);
}

struct ParseCase {
  std::string name;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string error;    // empty: parses
  std::string title;    // expected when it parses
  std::string body;     // expected when it parses
  std::string created;  // expected when it parses
};

class FrontmatterParse : public ::testing::TestWithParam<ParseCase> {};

// Values are trimmed, a repeated key takes its last value, and unknown keys and lines without a
// colon are skipped. Only bare LF lines are dropped before the body, so the CR LF file keeps its
// leading "\r\n". An LF opening needs an LF closing line: in the mixed row "---\r\n" does not end
// the header, which runs on to the later "---\n". A closing line directly after the opening one
// does not count, and an empty id is reported like an absent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontmatterParse,
    ::testing::Values(
        ParseCase{
            "CrLfThroughout",
            "---\r\nid: x\r\ntitle: T\r\ncreated_at: 2025-03-14 09:26:53\r\n---\r\n\r\nA\r\nB\r\n",
            "", "T", "\r\nA\r\nB\r\n", "2025-03-14 09:26:53"},
        ParseCase{"LeadingEmptyLinesOfTheBodyGo", "---\nid: x\n---\n\n\n\nbody", "", "", "body",
                  ""},
        ParseCase{"SecondTitleWinsUnknownKeyIgnored",
                  "---\nid: x\ntitle: one\nowner: someone\nno colon here\ntitle:  two \n---\nb", "",
                  "two", "b", ""},
        ParseCase{"MixedLineEndsCloseAtTheFirstLfDelimiter",
                  "---\nid: x\ntitle: early\n---\r\nbody: text\n---\nrest", "", "early", "rest",
                  ""},
        ParseCase{"NoOpening", "id: x\n---\n", "missing opening frontmatter delimiter", "", "", ""},
        ParseCase{"TooShort", "---", "missing opening frontmatter delimiter", "", "", ""},
        ParseCase{"ClosingRightAfterOpening", "---\n---\n\nbody",
                  "missing closing frontmatter delimiter", "", "", ""},
        ParseCase{"NoClosing", "---\nid: x\ntitle: T\n", "missing closing frontmatter delimiter",
                  "", "", ""},
        ParseCase{"NoId", "---\ntitle: T\n---\n", "frontmatter missing `id`", "", "", ""},
        ParseCase{"EmptyId", "---\nid:\n---\n", "frontmatter missing `id`", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_P(FrontmatterParse, ReadsOrFailsWithItsMessage) {
  const ParseCase& c = GetParam();
  auto parsed = Frontmatter::parse(c.text);
  // A failing row has no parsed value, so its other expectations are left empty and are not
  // compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->title, c.title);
  EXPECT_EQ(parsed->body, c.body);
  EXPECT_EQ(parsed->created_at, c.created);
}

TEST(Frontmatter, MixedLineEndsReadTheLinesBeforeTheLaterDelimiterAsHeader) {
  // The CR LF closing line is passed over for the later LF-only one.
  auto parsed = Frontmatter::parse("---\nid: x\n---\r\nstatus: odd\n---\nrest");
  ASSERT_TRUE(parsed) << parsed.error();
  // The status line stands after the CR LF delimiter, so reading it shows that the header had not
  // ended there.
  EXPECT_EQ(parsed->status, "odd");
  EXPECT_EQ(parsed->body, "rest");
}

// The plan directory does not exist until a test puts a file in it, which the missing-directory
// test relies on.
class FindPlan : public ::testing::Test {
 protected:
  fs::path plan_dir() const { return project_.path() / ".korvaneos" / "plan"; }
  void put(const std::string& name, const std::string& text) const {
    project_.write(".korvaneos/plan/" + name, text);
  }
  test::TempDir project_;
};

TEST_F(FindPlan, MissingDirectoryIsAReadError) {
  auto found = find_plan_by_id(project_.path(), "x");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "read " + plan_dir().string() + ": No such file or directory (os error 2)");
}

// The files put first are decoys, and most carry the wanted id, so each must be passed over for
// its own reason: the extension is not exactly ".md", the header is absent, or the entry is not a
// regular file. The name ".md" counts as a stem without an extension.
TEST_F(FindPlan, OnlyReadableParseableMdFilesWithTheExactIdMatch) {
  Frontmatter plan = sample();
  put("a-upper.MD", plan.render());
  put("b-long.markdown", plan.render());
  put(".md", plan.render());
  put("c-no-header.md", "just text");
  Frontmatter other = plan;
  // The same id in upper case, which must not match because ids are compared exactly.
  other.id = "0C9E51A7-1111-4222-8333-444455556666";
  put("d-other.md", other.render());
  // The header is complete and has the right id; the bytes after it are not UTF-8, and that alone
  // rules the file out.
  put("e-bad-utf8.md", "---\nid: " + plan.id + "\n---\n\xff\xfe");
  fs::create_directories(plan_dir() / "f-dir.md");
  // The link has a matching name and leads to a valid plan, so it can be skipped only for being a
  // link.
  fs::create_symlink(plan_dir() / "a-upper.MD", plan_dir() / "g-link.md");
  auto missing = find_plan_by_id(project_.path(), plan.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "plan not found: " + plan.id);

  // Added beside the decoys, so the lookup has to go past unreadable entries instead of failing on
  // one.
  put("z-real.md", plan.render());
  auto found = find_plan_by_id(project_.path(), plan.id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, plan_dir() / "z-real.md");
  EXPECT_EQ(found->plan, plan);
}

TEST_F(FindPlan, PlanDirectoryReachedThroughALinkIsNotRead) {
  test::TempDir outside;
  outside.write("plan/p.md", sample().render());
  fs::create_symlink(outside.path(), project_.path() / ".korvaneos");
  auto found = find_plan_by_id(project_.path(), sample().id);
  ASSERT_FALSE(found);
  // The system's reason follows this prefix and is left open. A read error, not "plan not found",
  // shows that the directory was refused before its matching plan was considered.
  EXPECT_EQ(found.error().rfind("read " + plan_dir().string() + ": ", 0), 0u) << found.error();
}

TEST(RelativePlanPath, UnderTheRootRelativeOtherwiseWhole) {
  EXPECT_EQ(relative_plan_path("/p/root", "/p/root/.korvaneos/plan/a-1.md"),
            ".korvaneos/plan/a-1.md");
  EXPECT_EQ(relative_plan_path("/p/root/", "/p/root/.korvaneos/plan/a-1.md"),
            ".korvaneos/plan/a-1.md");
  // The root is matched by whole path components: "/p/rootless" begins with the same text but lies
  // outside "/p/root".
  EXPECT_EQ(relative_plan_path("/p/root", "/p/rootless/x.md"), "/p/rootless/x.md");
  // Under the root, backslashes become slashes and a byte that is not UTF-8 becomes U+FFFD. The
  // next case shows that a path outside the root keeps its backslash.
  EXPECT_EQ(relative_plan_path("/p/root", "/p/root/a\\b\xff.md"), "a/b\xEF\xBF\xBD.md");
  EXPECT_EQ(relative_plan_path("/p/root", "/elsewhere/a\\b.md"), "/elsewhere/a\\b.md");
}

TEST(SqliteNow, DatabaseTimeOrTheMissingState) {
  app::App app;
  auto missing = sqlite_now(app.handle());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "DbState unavailable");

  korvane::testing::TestDatabase database;
  app.handle().emplace<db::DbState>(database.connect());
  auto now = sqlite_now(app.handle());
  ASSERT_TRUE(now) << now.error();
  // The time itself changes from run to run, so its shape is checked: "2025-03-14 09:26:53" has 19
  // characters, with a hyphen at index 4, a blank at 10 and a colon at 13.
  EXPECT_EQ(now->size(), 19u);
  EXPECT_EQ((*now)[4], '-');
  EXPECT_EQ((*now)[10], ' ');
  EXPECT_EQ((*now)[13], ':');
}

}  // namespace
}  // namespace korvane::agents::tools::plan
