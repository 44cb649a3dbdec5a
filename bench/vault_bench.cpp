// The master key derivation (Argon2id, 64 MiB, three passes) and the sealed envelope.

#include <benchmark/benchmark.h>

#include <string>

#include "base64.hpp"
#include "bench_util.hpp"
#include "vault.hpp"

namespace vault = dravenor::vault;

namespace {

const vault::Bytes salt(16, 0x5a);

// One derivation's time; "extra_peak_MiB" is the peak memory of a child process that derives
// once, over an idle child: the memory the derivation holds while it runs.
void BM_derive_master_key(benchmark::State& state) {
    for (auto _ : state) {
        auto key = vault::derive_master_key("correct horse battery staple", salt);
        if (!key) state.SkipWithError(key.error().c_str());
        benchmark::DoNotOptimize(key);
    }
    state.counters["extra_peak_MiB"] =
        bench::extra_peak_mib([] { benchmark::DoNotOptimize(vault::derive_master_key("x", salt)); });
}
BENCHMARK(BM_derive_master_key)->Unit(benchmark::kMillisecond)->Iterations(5);

// Seal and open should both grow linearly with the plaintext.
void BM_seal(benchmark::State& state) {
    vault::Key key{};
    key.fill(7);
    std::string plain = bench::filler(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto sealed = vault::seal(key, plain);
        if (!sealed) state.SkipWithError(sealed.error().c_str());
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_seal)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN)->MinTime(0.2);

void BM_open(benchmark::State& state) {
    vault::Key key{};
    key.fill(7);
    auto sealed = vault::seal(key, bench::filler(static_cast<std::size_t>(state.range(0))));
    if (!sealed) {
        state.SkipWithError(sealed.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto plain = vault::open(key, *sealed);
        if (!plain) state.SkipWithError(plain.error().c_str());
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_open)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN)->MinTime(0.2);

// The strict Base64 decoder alone, which opening an envelope runs over the whole ciphertext.
void BM_base64_decode(benchmark::State& state) {
    std::string text = dravenor::base64::encode(bench::filler(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto bytes = dravenor::base64::decode(text);
        if (!bytes) state.SkipWithError(bytes.error().c_str());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_base64_decode)->RangeMultiplier(8)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN)->MinTime(0.2);

}  // namespace
