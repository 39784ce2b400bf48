/*
 * Checks that opening files and making folders below a root descriptor never leaves that root and
 * never passes through a symbolic link. Every test runs once for each way of resolving a path, and
 * both ways must give the same errno values. The fixture lays out a root with links to inside and
 * outside and a folder next to it, and its descriptor is the base of each call. Fixed paths are
 * tried first, then a folder that is swapped for a link during the calls.
 */
#include "files/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "files/file_io.hpp"
#include "temp_dir.hpp"

namespace korvane::agents::tools {

// Tests are listed by the resolution's name, not by its bytes.
void PrintTo(files::BeneathResolve resolve, std::ostream* os) {
  *os << (resolve == files::BeneathResolve::kAuto ? "Openat2" : "Walk");
}

namespace {

namespace fs = std::filesystem;

class BeneathTest : public ::testing::TestWithParam<files::BeneathResolve> {
 protected:
  // link_in leads to a folder inside the root and link_out to one beside it, so the tests can show
  // that links are refused wherever they point.
  BeneathTest() {
    tmp_.write("root/d/f.txt", "inside");
    tmp_.write("root/file.txt", "file");
    tmp_.write("outside/f.txt", "outside");
    fs::create_symlink("d", root() / "link_in");
    fs::create_symlink(tmp_ / "outside", root() / "link_out");
    fs::create_symlink("file.txt", root() / "file_link");
    // An O_PATH descriptor cannot be read, but it serves as the base for calls relative to a
    // directory. It must be opened after the writes above have created root.
    root_fd_ = process::Fd(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  fs::path root() const { return tmp_ / "root"; }

  // The file's content, or the errno of opening it.
  tl::expected<std::string, int> read(const fs::path& relative) {
    // No mode is needed because nothing is created.
    auto fd = files::open_beneath(root_fd_.get(), relative, O_RDONLY, 0, GetParam());
    if (!fd) return tl::unexpected(fd.error());
    return files::read_fd(fd->get()).value_or("(unreadable)");
  }

  // Declared before root_fd_, so the descriptor is closed before the directory is removed.
  test::TempDir tmp_;
  process::Fd root_fd_;
};

TEST_P(BeneathTest, OpensOnlyWhatLiesBelowWithoutLinks) {
  struct Case {
    const char* path;
    int error;  // 0: opens
    const char* content;
  };
  // Links give ELOOP even when the target is inside. Absolute paths and any ".." give EXDEV,
  // including d/../file.txt, which would end up inside the root. A single dot and doubled slashes
  // are harmless.
  const Case cases[] = {
      {"d/f.txt", 0, "inside"},     {"./d//f.txt", 0, "inside"},   {"file.txt", 0, "file"},
      {"link_in/f.txt", ELOOP, ""}, {"link_out/f.txt", ELOOP, ""}, {"file_link", ELOOP, ""},
      {"file.txt/x", ENOTDIR, ""},  {"d/missing.txt", ENOENT, ""}, {"../outside/f.txt", EXDEV, ""},
      {"d/../file.txt", EXDEV, ""}, {"/etc/hostname", EXDEV, ""},
  };
  for (const auto& c : cases) {
    auto got = read(c.path);
    if (c.error == 0) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(*got, c.content) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << ": " << *got;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
  // An empty path and "." both mean the root itself, which must open as a directory.
  for (const char* self : {"", "."}) {
    auto fd = files::open_beneath(root_fd_.get(), self, O_RDONLY, 0, GetParam());
    ASSERT_TRUE(fd) << fd.error();
    struct stat info {};
    ASSERT_EQ(::fstat(fd->get(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  }
}

TEST_P(BeneathTest, MakesFoldersWithoutFollowingLinks) {
  auto made = files::make_folders_beneath(root_fd_.get(), "a/b/c", GetParam());
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(root() / "a/b/c"));
  // Making folders that already exist is a success, so callers need not check first.
  auto again = files::make_folders_beneath(root_fd_.get(), "a/b/c", GetParam());
  ASSERT_TRUE(again) << again.error();

  const std::pair<const char*, int> refused[] = {
      {"link_out/new", ELOOP},
      {"link_in/new", ELOOP},
      {"file.txt/new", ENOTDIR},
      {"../new", EXDEV},
  };
  for (const auto& [path, error] : refused) {
    auto result = files::make_folders_beneath(root_fd_.get(), path, GetParam());
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
  // Each refused path is checked where it would have landed: link_out/new in outside, link_in/new
  // in d, and ../new beside the root.
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new"));
  EXPECT_FALSE(fs::exists(root() / "d/new"));
  EXPECT_FALSE(fs::exists(tmp_ / "new"));
}

// A folder and a link to the outside swap places as fast as they can while files are opened and
// folders made below the first: nothing outside is ever reached.
TEST_P(BeneathTest, AFolderSwappedForALinkNeverLeadsOutside) {
  fs::create_symlink(tmp_ / "outside", root() / "swap");
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done.load()) {
      // RENAME_EXCHANGE swaps both names in one step, so "d" is never missing: it is either the
      // real folder or the link to outside.
      if (::renameat2(AT_FDCWD, (root() / "d").c_str(), AT_FDCWD, (root() / "swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  int opened = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Ends after 2000 rounds or two seconds, whichever comes first, so a slow machine does not
  // stretch the test.
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
    // A failure is fine here, since "d" may be the link at that moment. What may not happen is a
    // successful read of "outside".
    if (auto got = read("d/f.txt")) {
      EXPECT_EQ(*got, "inside");
      ++opened;
    }
    (void)files::make_folders_beneath(root_fd_.get(), "d/made-" + std::to_string(i), GetParam());
  }
  // The swapper loops until it sees this flag, so it has to be set before the join.
  done = true;
  swapper.join();
  // Without at least one swap and one successful open, the race was never tried and the checks
  // would pass for nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(opened, 0);
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(tmp_ / "outside")) {
    outside.push_back(entry.path().filename().string());
  }
  // Any made-N folder created through the link would be listed here next to f.txt.
  EXPECT_EQ(outside, std::vector<std::string>{"f.txt"});
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest,
                         ::testing::Values(files::BeneathResolve::kAuto,
                                           files::BeneathResolve::kWalk),
                         [](const auto& info) {
                           return info.param == files::BeneathResolve::kAuto ? "Openat2" : "Walk";
                         });

}  // namespace
}  // namespace korvane::agents::tools
