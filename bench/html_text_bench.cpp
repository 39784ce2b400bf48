// Rendering pages to text for fetch: an ordinary large page, and the depth check on markup that
// would make the parser slow.
#include <benchmark/benchmark.h>

#include <string>

#include "modules/agents/tools/html_text.hpp"

namespace {

using korvane::agents::tools::nesting_may_exceed;
using korvane::agents::tools::render_html_text;

// About `kib` KiB of article markup: headings, paragraphs with links, lists, code.
std::string article(std::size_t kib) {
  std::string html = "<!DOCTYPE html><html><head><style>p{margin:0}</style></head><body>";
  for (int section = 0; html.size() < kib * 1024; ++section) {
    html += "<h2>Section " + std::to_string(section) + "</h2><div class=\"content\"><p>";
    for (int i = 0; i < 20; ++i) {
      html += "Some <b>text</b> with a <a href=\"https://example.org/page/" + std::to_string(i) +
              "\">link</a> and more words to wrap. ";
    }
    html +=
        "</p><ul><li>first item</li><li>second item</li></ul>"
        "<pre>int main() {\n  return 0;\n}</pre></div>";
  }
  return html + "</body></html>";
}

void BM_RenderArticle(benchmark::State& state) {
  const std::string html = article(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(render_html_text(html, 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_RenderArticle)->Arg(64)->Arg(1024)->Arg(5 * 1024)->Unit(benchmark::kMillisecond);

// Five MiB of unclosed <div>: refused by the depth check before any parsing.
void BM_RefuseDeepNesting(benchmark::State& state) {
  std::string html;
  while (html.size() < 5 * 1024 * 1024) html += "<div>";
  for (auto _ : state) benchmark::DoNotOptimize(render_html_text(html, 100));
}
BENCHMARK(BM_RefuseDeepNesting)->Unit(benchmark::kMillisecond);

// Five MiB of balanced markup: the whole text is scanned, then parsed.
void BM_NestingCheckBalanced(benchmark::State& state) {
  const std::string html = article(5 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(nesting_may_exceed(html, 2000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NestingCheckBalanced)->Unit(benchmark::kMillisecond);

}  // namespace
