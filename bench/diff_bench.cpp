// The unified diff of large texts beside GNU `diff -u` run on the same texts (written to files
// once) in the same run: a 2 MiB file with every line changed, the same file with its lines
// shuffled, and a 1,000,000-line file with few and with many scattered edits. The counter
// `changed` is the number of "+" and "-" lines each prints (the least possible number for ours).
//
//   bench_diff_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diff/unified.hpp"
#include "process/run.hpp"

namespace {

namespace fs = std::filesystem;

// Joins the lines without separators, since each generated line already ends in its own newline.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// Lines of 5 to 40 random letters and blanks after a number, to 2 MiB.
std::vector<std::string> two_mebibytes(std::mt19937& random) {
  // The letter range is inclusive, so 0 to 10 covers the eleven characters of the string below:
  // ten letters and one blank.
  std::uniform_int_distribution<int> length(5, 40), letter(0, 10);
  std::vector<std::string> lines;
  std::size_t size = 0;
  // The size is tested before a line is added, so the list ends with the first whole line that
  // reaches or passes 2 MiB.
  while (size < (std::size_t{2} << 20)) {
    // The running number makes each line unique, so that after the shuffle a line has exactly one
    // counterpart in the other text.
    std::string line = "line " + std::to_string(lines.size()) + ": ";
    for (int i = length(random); i > 0; --i) line += "abcdefghij "[letter(random)];
    line += '\n';
    size += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

// 1,000,000 numbered lines; every `step`th line is replaced, removed, or gets a new line before
// it.
std::pair<std::string, std::string> million(std::mt19937& random, int step) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::string old_text, new_text;
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    old_text += line;
    const int what = i > 0 && i % step == 0 ? kind(random) : -1;
    if (what < 0) {
      new_text += line;
    } else if (what < 4) {
      new_text += "changed " + std::to_string(i) + "\n";
    } else if (what >= 7) {
      new_text += "new " + std::to_string(i) + "\n" + line;
    }
  }
  return {std::move(old_text), std::move(new_text)};
}

// One pair of texts held twice: in memory for our diff, and as files for GNU diff, which takes
// paths.
struct Case {
  std::string name;
  std::string old_text, new_text;
  fs::path old_file, new_file;
};

struct Inputs {
  fs::path dir;
  std::vector<Case> cases;

  Inputs() {
    std::string templ = (fs::temp_directory_path() / "korvane-diff-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    // The fixed seed repeats the same texts from run to run. All cases draw from this one
    // generator, so reordering the steps below changes the inputs.
    std::mt19937 random(20261214);
    const auto lines = two_mebibytes(random);
    std::vector<std::string> changed = lines, shuffled = lines;
    // Turning the leading "line" into "LINE" keeps every length and leaves no line in common with
    // the old text.
    for (auto& line : changed) line.replace(0, 4, "LINE");
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    add("all_changed_2MiB", join(lines), join(changed));
    add("shuffled_2MiB", join(lines), join(shuffled));
    auto [few_old, few_new] = million(random, 50'000);
    add("1M_lines_few_edits", std::move(few_old), std::move(few_new));
    auto [many_old, many_new] = million(random, 10);
    add("1M_lines_many_edits", std::move(many_old), std::move(many_new));
  }
  ~Inputs() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void add(std::string name, std::string old_text, std::string new_text) {
    Case c{name, std::move(old_text), std::move(new_text), dir / (name + ".old"),
           dir / (name + ".new")};
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // benchmark reads them. Binary mode keeps them byte for byte equal to the texts in memory.
    std::ofstream(c.old_file, std::ios::binary) << c.old_text;
    std::ofstream(c.new_file, std::ios::binary) << c.new_text;
    cases.push_back(std::move(c));
  }
};

const Inputs& inputs() {
  static const Inputs all;
  return all;
}

// Counts the edit lines of a unified diff by their first character, leaving out the two file
// headers. This holds for these inputs because none of their lines begins with "++ " or "-- ",
// which would look like a header once marked.
std::size_t changed_lines(std::string_view diff) {
  std::size_t count = 0, at = 0;
  while (at < diff.size()) {
    const auto end = diff.find('\n', at);
    const std::string_view line = diff.substr(at, end - at);
    if ((line.starts_with('+') && !line.starts_with("+++ ")) ||
        (line.starts_with('-') && !line.starts_with("--- "))) {
      ++count;
    }
    // A last line without a newline has been counted by now; going on would wrap npos + 1 to 0 and
    // start over.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count;
}

void ours(benchmark::State& state, std::size_t index) {
  const Case& c = inputs().cases[index];
  std::size_t changed = 0;
  for (auto _ : state) {
    auto diff = korvane::diff::unified_diff(c.old_text, c.new_text, "a/f", "b/f");
    changed = diff.additions + diff.deletions;
    benchmark::DoNotOptimize(diff.text.data());
  }
  state.counters["changed"] = static_cast<double>(changed);
}

void gnu(benchmark::State& state, std::size_t index) {
  const Case& c = inputs().cases[index];
  std::size_t changed = 0;
  for (auto _ : state) {
    // The time includes starting the process, reading both files and capturing the output, while
    // our diff starts from texts in memory.
    auto ran = korvane::process::run(korvane::process::Command{
        "diff",
        {"-u", "--label", "a/f", "--label", "b/f", c.old_file.string(), c.new_file.string()}});
    // GNU diff exits with 1 when the texts differ, 0 when they are equal and 2 on trouble. Each
    // case here differs, so only 1 is a good run.
    if (!ran || ran->status.code != 1) {
      state.SkipWithError("GNU diff did not run");
      return;
    }
    changed = changed_lines(ran->out.bytes);
  }
  state.counters["changed"] = static_cast<double>(changed);
}

// Initialising this constant registers the benchmarks before main runs. It also builds all the
// inputs, even when a filter later leaves these benchmarks out.
const bool registered = [] {
  for (std::size_t i = 0; i < inputs().cases.size(); ++i) {
    const std::string& name = inputs().cases[i].name;
    benchmark::RegisterBenchmark(("diff/ours/" + name).c_str(), ours, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("diff/gnu/" + name).c_str(), gnu, i)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
