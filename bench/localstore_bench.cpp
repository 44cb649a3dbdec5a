// The local POP3 store: the inbox listing reads, opens and parses the whole index on every call,
// and every stored message rewrites it.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "localstore.hpp"

namespace localstore = dravenor::localstore;
namespace vault = dravenor::vault;

namespace {

vault::Key bench_key() {
    vault::Key key{};
    key.fill(3);
    return key;
}

localstore::Index index_of(std::size_t count) {
    localstore::Index index;
    for (std::size_t i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        index.heads.push_back({"UID" + n + "-0123456789abcdef", i, "Anna Beispiel <anna@example.org>",
                               "Betreff Nummer " + n + " mit etwas Text", "2026-12-07T10:00:00+01:00", i % 2 == 0,
                               i % 7 == 0});
    }
    index.next_num = count;
    return index;
}

void BM_list_heads(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    auto count = static_cast<std::size_t>(state.range(0));
    if (auto saved = localstore::save_index(key, dir.str(), index_of(count)); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto heads = localstore::list_heads(key, dir.str());
        if (heads.size() != count) state.SkipWithError("index not read");
        benchmark::DoNotOptimize(heads);
    }
    state.SetComplexityN(state.range(0));
    state.counters["extra_peak_MiB"] =
        bench::extra_peak_mib([&] { benchmark::DoNotOptimize(localstore::list_heads(key, dir.str())); });
}
BENCHMARK(BM_list_heads)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// One more message stored into an index of range(0) heads: file, fsync, index rewrite. A sync of
// n new messages pays this n times, so it is quadratic in the index size.
void BM_add_message(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    if (auto saved = localstore::save_index(key, dir.str(), index_of(static_cast<std::size_t>(state.range(0))));
        !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    std::string raw = "From: a@example.org\r\nSubject: x\r\n\r\n" + bench::filler(4000);
    std::size_t n = 0;
    for (auto _ : state) {
        auto added = localstore::add_message(key, dir.str(), "new-" + std::to_string(n++), raw, "a@example.org",
                                             "x", "");
        if (!added) state.SkipWithError(added.error().c_str());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_add_message)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

}  // namespace
