// The reader's HTML sanitiser and plain-text rendering, on large mail HTML and on nesting up to
// and past the depth limit (past it the input is refused by a scan, before gumbo sees it).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "html_sanitize.hpp"

namespace hs = dravenor::html_sanitize;

namespace {

// Newsletter-like HTML: tables, styled paragraphs, links, remote and inline images, a script.
std::string large_html(std::size_t size) {
    std::string out = "<html><head><style>p{color:red}</style><script>alert(1)</script></head><body><table>";
    for (std::size_t i = 0; out.size() < size; ++i) {
        std::string n = std::to_string(i);
        out += "<tr><td style=\"padding:4px\"><p class=\"x\" onclick=\"evil()\">" + bench::filler(200, i) +
               " &amp; &uuml;ber</p><a href=\"https://example.org/" + n + "\">Link " + n +
               "</a><img src=\"https://tracker.example.org/" + n + ".png\" width=\"1\"><!-- c --></td></tr>";
    }
    return out + "</table></body></html>";
}

std::string nested_html(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "<div>";
    out += "tief";
    for (std::size_t i = 0; i < depth; ++i) out += "</div>";
    return out;
}

void BM_sanitize_large(benchmark::State& state) {
    std::string html = large_html(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hs::sanitize(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
    state.SetComplexityN(state.range(0));
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib([&] { benchmark::DoNotOptimize(hs::sanitize(html)); });
}
BENCHMARK(BM_sanitize_large)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

void BM_plain_text_large(benchmark::State& state) {
    std::string html = large_html(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hs::to_plain_text(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_plain_text_large)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// Depths up to the limit of a thousand are parsed; the cost grows with the square of the depth
// inside gumbo, which is why the limit exists.
void BM_sanitize_nested(benchmark::State& state) {
    std::string html = nested_html(static_cast<std::size_t>(state.range(0)));
    std::size_t out_size = 0;
    for (auto _ : state) {
        auto out = hs::sanitize(html);
        out_size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_sanitize_nested)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(1001)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);

// Nested elements that never nest in the tree (p, li, ...) are not counted towards the depth.
void BM_sanitize_many_unclosed_p(benchmark::State& state) {
    std::string html;
    for (std::int64_t i = 0; i < state.range(0); ++i) html += "<p>absatz";
    for (auto _ : state) benchmark::DoNotOptimize(hs::sanitize(html));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_sanitize_many_unclosed_p)
    ->RangeMultiplier(8)
    ->Range(64, 32768)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oAuto)
    ->MinTime(0.2);

// Formatting elements left open when their paragraph ends are reopened by the parser inside
// every following paragraph (the HTML tree-building rules), so k distinct open formatting
// elements followed by n paragraphs build about k * n elements from an input of k + n tags. The
// depth scan does not bound this: no element is ever nested more than k deep.
void BM_sanitize_reopened_formatting(benchmark::State& state) {
    auto k = state.range(0);
    auto n = state.range(1);
    std::string html = "<p>";
    for (std::int64_t i = 0; i < k; ++i) html += "<b id=" + std::to_string(i) + ">";
    for (std::int64_t i = 0; i < n; ++i) html += "<p>x";
    std::size_t out_size = 0;
    for (auto _ : state) {
        auto out = hs::sanitize(html);
        out_size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["in_KiB"] = static_cast<double>(html.size()) / 1024.0;
    state.counters["out_MiB"] = static_cast<double>(out_size) / (1 << 20);
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib([&] { benchmark::DoNotOptimize(hs::sanitize(html)); });
}
BENCHMARK(BM_sanitize_reopened_formatting)
    ->Args({100, 100})
    ->Args({100, 1000})
    ->Args({999, 250})
    ->Args({999, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
