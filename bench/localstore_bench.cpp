// The local POP3 store: the inbox listing reads, opens and parses the whole index on every call,
// and every stored message rewrites it.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// The floor for the listing: the same index read, opened and parsed with nothing but the
// libraries (nlohmann's parser, OpenSSL's Base64 and AES-256-GCM), without any record checks.
std::size_t plain_listing(const vault::Key& key, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto envelope = nlohmann::json::parse(text.str());
    auto decode = [](const std::string& b64) {
        std::string out(b64.size() / 4 * 3, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        std::size_t pad = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
        out.resize(static_cast<std::size_t>(n) - pad);
        return out;
    };
    std::string iv = decode(envelope["iv"].get<std::string>());
    std::string ct = decode(envelope["ct"].get<std::string>());
    std::size_t size = ct.size() - 16;
    std::string plain(size, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int produced = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &produced,
                      reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + size);
    int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + produced, &produced);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return 0;
    return nlohmann::json::parse(plain)["heads"].size();
}

// list_heads against the floor above, both on 10,000 heads in one run: "ratio" is list/plain.
void BM_list_heads_vs_plain(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    constexpr std::size_t count = 10'000;
    if (auto saved = localstore::save_index(key, dir.str(), index_of(count)); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    std::string path = dir.str() + "/index.json";
    double list_s = 0;
    double plain_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto heads = localstore::list_heads(key, dir.str());
        auto middle = std::chrono::steady_clock::now();
        auto plain = plain_listing(key, path);
        auto end = std::chrono::steady_clock::now();
        if (heads.size() != count || plain != count) state.SkipWithError("index not read");
        list_s += std::chrono::duration<double>(middle - start).count();
        plain_s += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["list_ms"] = list_s * 1000 / static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain_s * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = list_s / plain_s;
}
BENCHMARK(BM_list_heads_vs_plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same listing in Python, as a plain script would do it: the file read, its JSON parsed,
// the Base64 decoded, opened with python3-cryptography's AES-GCM, the plaintext parsed with json,
// the heads reversed. A line "<n>" on stdin runs it n times and answers "<heads> <ms> <ms> ...".
constexpr const char* python_listing = R"PY(
import base64, json, sys, time
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
path = sys.argv[2]
def listing():
    with open(path, "rb") as f:
        envelope = json.loads(f.read())
    iv = base64.b64decode(envelope["iv"], validate=True)
    ct = base64.b64decode(envelope["ct"], validate=True)
    heads = json.loads(AESGCM(key).decrypt(iv, ct, None))["heads"]
    heads.reverse()
    return heads
for line in sys.stdin:
    figures = []
    for _ in range(int(line)):
        start = time.perf_counter()
        heads = listing()
        figures.append("%.4f" % ((time.perf_counter() - start) * 1000))
    print(len(heads), " ".join(figures), flush=True)
)PY";

std::string hex_of(const vault::Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : key) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// list_heads of 10,000 heads against the Python script above and the C++ floor, taking turns:
// each round runs three listings on each side, back to back, so that both work warm and neither
// wakes from a wait into every listing it is timed on. Figures are medians over all listings of a
// side; "ratio" is list / Python, "ratio_floor" list / floor, "ratio_min" and "ratio_max" the
// spread of the rounds' list / Python (each round's medians).
void BM_list_heads_vs_python(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    constexpr std::size_t count = 10'000;
    constexpr int per_round = 3;
    if (auto saved = localstore::save_index(key, dir.str(), index_of(count)); !saved) {
        state.SkipWithError(saved.error().c_str());
        return;
    }
    std::string path = dir.str() + "/index.json";
    bench::PythonSide python(python_listing, {hex_of(key), path});
    auto timed = [](auto&& work) {
        auto start = std::chrono::steady_clock::now();
        bool ok = work();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return ok ? ms : -1.0;
    };
    auto list_once = [&] { return localstore::list_heads(key, dir.str()).size() == count; };
    auto plain_once = [&] { return plain_listing(key, path) == count; };
    // Python's figures of one round, or none when the script failed.
    auto python_round = [&] {
        std::vector<double> figures;
        std::string answer = python.ask(std::to_string(per_round));
        char* at = answer.data();
        if (std::strtoull(at, &at, 10) != count) return figures;
        for (int i = 0; i < per_round; ++i) figures.push_back(std::strtod(at, &at));
        return figures;
    };
    // A round of each side first, so that neither pays for its first-time costs.
    (void)list_once();
    (void)python_round();
    std::vector<double> list_ms, python_ms, plain_ms, ratios;
    for (auto _ : state) {
        std::vector<double> list_round, plain_round;
        for (int i = 0; i < per_round; ++i) list_round.push_back(timed(list_once));
        for (int i = 0; i < per_round; ++i) plain_round.push_back(timed(plain_once));
        std::vector<double> python_figures = python_round();
        bool failed = python_figures.empty();
        for (double ms : list_round) failed = failed || ms < 0;
        for (double ms : plain_round) failed = failed || ms < 0;
        if (failed) {
            state.SkipWithError(python_figures.empty() ? "python3 side failed" : "index not read");
            break;
        }
        list_ms.insert(list_ms.end(), list_round.begin(), list_round.end());
        plain_ms.insert(plain_ms.end(), plain_round.begin(), plain_round.end());
        python_ms.insert(python_ms.end(), python_figures.begin(), python_figures.end());
        ratios.push_back(bench::median(list_round) / bench::median(python_figures));
    }
    if (ratios.empty()) return;
    state.counters["list_ms"] = bench::median(list_ms);
    state.counters["python_ms"] = bench::median(python_ms);
    state.counters["floor_ms"] = bench::median(plain_ms);
    state.counters["ratio"] = bench::median(list_ms) / bench::median(python_ms);
    state.counters["ratio_floor"] = bench::median(list_ms) / bench::median(plain_ms);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_list_heads_vs_python)->Unit(benchmark::kMillisecond)->Iterations(9);

// An index of range(0) heads in dir; false (and the benchmark skipped) when it cannot be saved.
bool save_heads(benchmark::State& state, const vault::Key& key, const bench::TempDir& dir) {
    auto saved = localstore::save_index(key, dir.str(), index_of(static_cast<std::size_t>(state.range(0))));
    if (!saved) state.SkipWithError(saved.error().c_str());
    return saved.ok();
}

std::string stored_raw() { return "From: a@example.org\r\nSubject: x\r\n\r\n" + bench::filler(4000); }

// One message stored by a sync into an index of range(0) heads: the message file, plus a share
// of the batch's commit (file syncs and one index write per 256 messages). A whole first sync
// pays this once per message, so it stays linear as long as this does not grow with the index
// beyond the index write's share.
void BM_sync_store(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    if (!save_heads(state, key, dir)) return;
    std::string raw = stored_raw();
    auto run = localstore::SyncRun::begin(key, dir.str());
    if (!run) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto stored = (*run)->store("new-" + std::to_string(n++), raw, "a@example.org", "x", "");
        if (!stored) state.SkipWithError(stored.error().c_str());
        if ((*run)->pending() >= localstore::sync_batch_messages) {
            if (auto committed = (*run)->commit(); !committed) state.SkipWithError(committed.error().c_str());
        }
    }
    if (auto committed = (*run)->commit(); !committed) state.SkipWithError(committed.error().c_str());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_sync_store)
    ->RangeMultiplier(8)
    ->Range(8, 32768)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.5);

// One more message stored on its own into an index of range(0) heads: file, fsync, index
// rewrite. The sync does not pay this per message (see BM_sync_store).
void BM_add_message(benchmark::State& state) {
    bench::TempDir dir;
    auto key = bench_key();
    if (!save_heads(state, key, dir)) return;
    std::string raw = stored_raw();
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
