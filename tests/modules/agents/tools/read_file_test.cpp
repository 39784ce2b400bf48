/*
 * Drives the file-reading tool and the descriptor reader beneath it against real files, a FIFO,
 * devices and a pipe. The fixture's cases go through one tool instance tied to a temporary
 * directory and to "session-1"; each read also leaves a record in the app's FileReadCache, which
 * edit_check then queries with the file's modification time on disk. So the edit tests depend on
 * the order of reads and writes within them. The ReadFd cases skip the tool and check byte counts
 * and order alone.
 */
#include "modules/agents/tools/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "app/app.hpp"
#include "files/file_io.hpp"
#include "json/dump.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "temp_dir.hpp"

namespace korvane::agents::tools {
namespace {

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

class ReadFileTest : public ::testing::Test {
 protected:
  // edit_check looks the cache up through the app's state, so it has to be managed before the
  // first read. The members, tool_ included, are already built when this body runs.
  ReadFileTest() { app_.handle().manage(FileReadCache{}); }

  // An omitted offset or limit reaches the tool as an empty optional, which is not the same
  // request as 0.
  tl::expected<ReadFileOutput, ReadFileError> read(std::string path,
                                                   std::optional<std::uint64_t> offset = {},
                                                   std::optional<std::uint64_t> limit = {}) {
    return tool_.call(ReadFileArgs{std::move(path), offset, limit});
  }
  // The cache's verdict on editing `relative` as it is on disk now.
  tl::expected<void, std::string> edit_check(const std::string& relative) {
    // The cache is asked with the absolute path, although the tests read by relative name; the two
    // must lead to the same entry.
    auto full = dir_ / relative;
    struct stat info {};
    EXPECT_EQ(::stat(full.c_str(), &info), 0) << full;
    return app_.handle().state<FileReadCache>().check_edit_allowed("session-1", full.string(),
                                                                   files::modified_time(info));
  }

  // The order of these three matters: tool_ is initialised from app_ and dir_, so both must be
  // declared before it.
  test::TempDir dir_;
  app::App app_;
  ReadFile tool_{app_.handle(), dir_.path().string(), "session-1"};
};

TEST_F(ReadFileTest, ReturnsTheRequestedWindow) {
  dir_.write("ten.txt", numbered_lines(10));
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::uint64_t start, end;
    std::string content;
  };
  const Case cases[] = {
      {{}, {}, 1, 10, numbered_lines(10)},
      {5, {}, 5, 10, numbered_lines(10).substr(numbered_lines(4).size())},
      {0, 3, 1, 3, numbered_lines(3)},
      {10, {}, 10, 10, "line 10\n"},
      {2, 0, 2, 2, "line 2\n"},
      {3, std::numeric_limits<std::uint64_t>::max() - 1, 3, 10,
       numbered_lines(10).substr(numbered_lines(2).size())},
  };
  for (const auto& c : cases) {
    // 99 stands for an absent value in the trace; no case uses it as a real one.
    SCOPED_TRACE(::testing::Message() << c.offset.value_or(99) << "/" << c.limit.value_or(99));
    auto out = read("ten.txt", c.offset, c.limit);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->path, "ten.txt");
    EXPECT_EQ(out->total_lines, 10u);
    EXPECT_EQ(out->start_line, c.start);
    EXPECT_EQ(out->end_line, c.end);
    EXPECT_EQ(out->truncated, c.start > 1 || c.end < 10);
    EXPECT_EQ(out->remaining_lines, 10 - c.end);
    EXPECT_EQ(out->content, c.content);
  }
}

TEST_F(ReadFileTest, SerialisesWithTheKeysInOrder) {
  // The last line has no newline and still counts, which makes two lines, and the carriage return
  // has to survive into the content.
  dir_.write("two.txt", "a\r\nb");
  auto out = read("./two.txt");
  ASSERT_TRUE(out);
  // The path comes back as the caller wrote it, "./" included, not in its resolved form.
  EXPECT_EQ(quorl::json::dump(quorl::json::to_value(*out)),
            R"({"path":"./two.txt","total_lines":2,"start_line":1,"end_line":2,"truncated":false,)"
            R"("remaining_lines":0,"content":"a\r\nb"})");
}

TEST_F(ReadFileTest, EmptyFileHasNoLines) {
  dir_.write("empty.txt", "");
  auto out = read("empty.txt");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->total_lines, 0u);
  // With no line to show, the end lies one below the start: 1 and 0. Code that computes a length
  // as end - start + 1 gets 0.
  EXPECT_EQ(out->start_line, 1u);
  EXPECT_EQ(out->end_line, 0u);
  EXPECT_FALSE(out->truncated);
  EXPECT_EQ(out->content, "");
  // Without an offset an empty file reads well; an explicit offset of 2 is an error.
  EXPECT_EQ(read("empty.txt", 2).error().to_string(),
            "read_file error: offset 2 past end of file (0 lines)");
}

TEST_F(ReadFileTest, RefusesWhatItCannotShow) {
  using namespace std::string_literals;
  dir_.write("ten.txt", numbered_lines(10));
  // 2097152 bytes is 2 MiB. big.txt is one byte above the limit and limit.txt exactly on it, so
  // the limit itself is still readable.
  dir_.write("big.txt", std::string(2097153, 'x'));
  dir_.write("limit.txt", std::string(2097152, 'x'));
  std::string nul_inside(9000, 'x');
  // Index 8191 is the last of the first 8192 bytes, and index 8192 below is the first one after
  // them. The two files pin the probe's length from both sides.
  nul_inside[8191] = '\0';
  dir_.write("nul.txt", nul_inside);
  std::string nul_late(9000, 'x');
  nul_late[8192] = '\0';
  dir_.write("nul_late.txt", nul_late);
  // In UTF-8 the byte E9 opens a three-byte sequence, and a newline cannot continue it.
  dir_.write("latin1.txt", "caf\xE9\n");
  std::filesystem::create_directory(dir_ / "sub");

  EXPECT_TRUE(read("limit.txt"));
  EXPECT_TRUE(read("nul_late.txt"));  // past the probe: only the UTF-8 test applies
  // The path with a NUL is built with the s suffix, because a std::string made from a plain
  // literal would stop at the NUL and ask for ten.txt alone.
  const std::pair<std::string, std::string> cases[] = {
      {"big.txt", "file too large (2097153 bytes; limit 2097152 bytes)"},
      {"nul.txt", "binary file not supported"},
      {"latin1.txt", "file is not valid UTF-8"},
      {"sub", "path is a directory"},
      {"nothere.txt", "stat failed: No such file or directory (os error 2)"},
      {"ten.txt\0/../../../etc/hostname"s,
       "Path contains a NUL byte: ten.txt\\0/../../../etc/hostname"},
      {"../escape.txt",
       "Path escapes sandbox root: " + dir_.path().parent_path().string() + "/escape.txt"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(read(path).error().to_string(), "read_file error: " + message) << path;
  }
  EXPECT_EQ(read("ten.txt", 11).error().to_string(),
            "read_file error: offset 11 past end of file (10 lines)");
}

TEST_F(ReadFileTest, RefusesWhatIsNotARegularFile) {
  // A FIFO nobody writes to: opening it to read would wait for a writer for ever.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on a thread of its own so that a blocking open shows up as a timeout here and
  // not as a hung test.
  auto pending = std::async(std::launch::async, [&] { return read("fifo"); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // ADD_FAILURE lets the test go on, where a fatal assertion would return at once. The future of
    // std::async waits for its thread when destroyed, so returning with the open still blocked
    // would hang.
    ADD_FAILURE() << "read_file is waiting on the FIFO";
    // Let the blocked open through: a writer that comes and goes gives it end of file.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  auto from_fifo = pending.get();
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().to_string(), "read_file error: path is not a regular file");

  // A character device gives bytes without end.
  ReadFile in_dev(app_.handle(), "/dev", "session-1");
  // The tool is rooted at /dev to bring the device inside its sandbox; the refusal then comes from
  // the file's type and not from its place.
  auto zero = in_dev.call(ReadFileArgs{"zero"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "read_file error: path is not a regular file");
}

// Sizes around the read step, with and without limits, from a file and from a pipe that
// gives no size to go by: every byte comes back, in order.
TEST(ReadFd, ReturnsEveryByteWhateverTheSizeAndSource) {
  test::TempDir dir;
  // The i * 7 term alone repeats every 26 bytes, so a lost or doubled block could go unnoticed.
  // The i / 251 term shifts the sequence: byte 251 is 'q' (1757 + 1 = 1758, which leaves 16),
  // where it would otherwise be 'p'.
  auto pattern = [](std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
  };
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
    const std::string content = pattern(size);
    const auto path = dir.write("f" + std::to_string(size), content);
    for (std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
          std::optional<std::uint64_t>(65536), std::optional<std::uint64_t>(size)}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      auto bytes = files::read_fd(fd, limit);
      ::close(fd);
      ASSERT_TRUE(bytes) << bytes.error();
      // A limited read may return one byte more than the limit, which tells the caller that the
      // source goes on. Size 65537 with limit 65536 gives all 65537 bytes, limit 0 gives one byte,
      // and a limit equal to the size gives just the size.
      const std::size_t expected =
          limit ? std::min<std::size_t>(size, static_cast<std::size_t>(*limit) + 1) : size;
      EXPECT_EQ(*bytes, content.substr(0, expected)) << size << " limit " << limit.value_or(-1);
    }
  }

  const std::string piped = pattern(300000);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // 300000 bytes are more than a Linux pipe holds by default, so writing and reading on one thread
  // would block.
  std::thread writer([&] {
    std::string_view rest = piped;
    while (!rest.empty()) {
      // Small pieces make it likely that reads come back short. A write may also take less than it
      // was offered, so the view moves on by n.
      ssize_t n = ::write(ends[1], rest.data(), std::min<std::size_t>(rest.size(), 10000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(ends[1]);
  });
  // A pipe has no size, so only end of file stops this read, and that comes when the writer has
  // closed its end.
  auto bytes = files::read_fd(ends[0], std::nullopt);
  // Joined before the assertion below, since returning from the test with a joinable thread would
  // terminate the process.
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, piped);
}

TEST(ReadFd, StopsOneBytePastTheLimit) {
  test::TempDir dir;
  dir.write("hundred.txt", std::string(100, 'h'));
  struct Case {
    const char* path;
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  // /dev/zero never ends, so there the limit alone stops the read. A file of exactly 100 bytes
  // under limit 100 has no extra byte to give.
  const Case cases[] = {
      {"hundred.txt", 10, 11}, {"hundred.txt", 100, 100},     {"hundred.txt", std::nullopt, 100},
      {"/dev/zero", 10, 11},   {"/dev/zero", 200000, 200001},
  };
  for (const auto& c : cases) {
    std::filesystem::path path = c.path[0] == '/' ? std::filesystem::path(c.path) : dir / c.path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    auto bytes = files::read_fd(fd, c.limit);
    ::close(fd);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), c.expected) << c.path << " " << c.limit.value_or(0);
  }
}

TEST_F(ReadFileTest, RecordsFullAndPartialReadsForTheEditRule) {
  // 500 lines are more than the default window of 200, which leaves 300 unread; ten.txt fits in it
  // whole.
  dir_.write("long.txt", numbered_lines(500));
  dir_.write("ten.txt", numbered_lines(10));
  EXPECT_EQ(edit_check("ten.txt").error(),
            "File has not been read yet. Read it first before editing it.");
  ASSERT_TRUE(read("ten.txt"));
  EXPECT_TRUE(edit_check("ten.txt"));

  auto window = read("long.txt");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->end_line, 200u);
  EXPECT_EQ(window->remaining_lines, 300u);
  const std::string partial =
      "File was partially read (offset/limit specified). Read the full file before editing it.";
  EXPECT_EQ(edit_check("long.txt").error(), partial);
  // An explicit limit that reaches the last line makes this a full read, although an argument was
  // given.
  ASSERT_TRUE(read("long.txt", {}, 500));
  EXPECT_TRUE(edit_check("long.txt"));
  ASSERT_TRUE(read("long.txt", 2));  // a later partial read forbids edits again
  EXPECT_EQ(edit_check("long.txt").error(), partial);

  // Another session's read does not count.
  EXPECT_EQ(app_.handle()
                .state<FileReadCache>()
                .check_edit_allowed("session-2", (dir_ / "ten.txt").string(), {})
                .error(),
            "File has not been read yet. Read it first before editing it.");
}

TEST_F(ReadFileTest, AChangeOnDiskAfterTheReadForbidsTheEdit) {
  auto path = dir_.write("ten.txt", numbered_lines(10));
  ASSERT_TRUE(read("ten.txt"));
  // Two seconds are added because the rewrite could otherwise get the same timestamp as the first
  // write, and the change would not show.
  auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(2);
  dir_.write("ten.txt", numbered_lines(11));
  std::filesystem::last_write_time(path, later);
  EXPECT_EQ(edit_check("ten.txt").error(),
            "File has been modified since it was last read. Read it again before editing.");
  // A new full read replaces the recorded time, so the edit is allowed again.
  ASSERT_TRUE(read("ten.txt", {}, 11));
  EXPECT_TRUE(edit_check("ten.txt"));
}

}  // namespace
}  // namespace korvane::agents::tools
