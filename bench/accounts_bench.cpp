// Strict JSON record reading of the store's plaintext, and the store file's load and save.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "accounts.hpp"
#include "bench_util.hpp"
#include "json_record.hpp"

namespace accounts = dravenor::accounts;
namespace json = dravenor::json;

namespace {

// A store as a heavy user has it: every account with a key pair and a logo, a few contacts and
// subscriptions per account.
accounts::Payload payload(std::size_t account_count) {
    accounts::Payload p;
    for (std::size_t i = 0; i < account_count; ++i) {
        std::string n = std::to_string(i);
        accounts::Account a;
        a.id = "acc" + n;
        a.label = "Konto " + n;
        a.address = "user" + n + "@example.org";
        a.imap = {"imap.example.org", 993, true};
        a.smtp = {"smtp.example.org", 465, true};
        a.auth = {"user" + n, "geheim-" + n};
        a.pgp = accounts::Pgp{"-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + bench::filler(2000, i) + "\n-----END",
                              "-----BEGIN PGP PRIVATE KEY BLOCK-----\n" + bench::filler(4000, i + 1) + "\n-----END"};
        a.signature = "Viele Grüße\n" + a.label;
        a.logo = "data:image/png;base64," + bench::filler(8000, i + 2);
        p.accounts.push_back(std::move(a));
        for (int c = 0; c < 4; ++c) {
            std::string m = n + "-" + std::to_string(c);
            p.contacts.push_back({"con" + m, "Person " + m, "person" + m + "@example.org"});
        }
        p.calendars.push_back({"cal" + n, "Kalender " + n, "https://example.org/ical/" + n + ".ics", "#2f9e57"});
    }
    return p;
}

// Reading the decrypted store text into records (the step after opening the envelope).
void BM_payload_from_text(benchmark::State& state) {
    std::string text = json::to_text(payload(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto read = json::from_text<accounts::Payload>(text);
        if (!read) state.SkipWithError(read.error().c_str());
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024.0;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_payload_from_text)
    ->RangeMultiplier(8)
    ->Range(1, 4096)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

void BM_payload_to_text(benchmark::State& state) {
    auto p = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(p));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_payload_to_text)
    ->RangeMultiplier(8)
    ->Range(1, 4096)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// A new store of the benchmark's size with its key, for a file at path; none (and the benchmark
// skipped) when the unlock fails.
std::optional<accounts::UnlockedStore> sized_store(benchmark::State& state, const std::string& path) {
    auto unlocked = accounts::unlock_store(path, "pass");
    if (!unlocked) {
        state.SkipWithError(unlocked.error().c_str());
        return std::nullopt;
    }
    auto p = payload(static_cast<std::size_t>(state.range(0)));
    unlocked->store.accounts = std::move(p.accounts);
    unlocked->store.calendars = std::move(p.calendars);
    unlocked->store.contacts = std::move(p.contacts);
    return std::move(*unlocked);
}

// A whole save and load of "accounts.json": one key derivation each plus the JSON and the
// envelope; the store size should hardly matter next to the derivation.
void BM_save_store(benchmark::State& state) {
    bench::TempDir dir;
    std::string path = (dir.path / "accounts.json").string();
    auto sized = sized_store(state, path);
    if (!sized) return;
    for (auto _ : state) {
        auto saved = accounts::save_store(path, "pass", sized->store);
        if (!saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_save_store)->Arg(3)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(4);

// The save an open session makes: sealed under the session's key, no derivation.
void BM_save_store_under_key(benchmark::State& state) {
    bench::TempDir dir;
    std::string path = (dir.path / "accounts.json").string();
    auto sized = sized_store(state, path);
    if (!sized) return;
    for (auto _ : state) {
        auto saved = accounts::save_store_under_key(path, sized->key, sized->store);
        if (!saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_save_store_under_key)->Arg(3)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(0.2);

void BM_load_store(benchmark::State& state) {
    bench::TempDir dir;
    std::string path = (dir.path / "accounts.json").string();
    auto sized = sized_store(state, path);
    if (!sized) return;
    if (auto saved = accounts::save_store_under_key(path, sized->key, sized->store); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = accounts::load_store(path, "pass");
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib([&] { (void)accounts::load_store(path, "pass"); });
}
BENCHMARK(BM_load_store)->Arg(3)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
