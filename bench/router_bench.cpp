// GET "/api/status" through the blocking pool while other requests keep the router busy: its
// latency must stay small next to an unlock (whose derivation runs without the lock), and it
// must get its turn between store saves (which derive under the lock).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts.hpp"
#include "bench_util.hpp"
#include "pool.hpp"
#include "router.hpp"
#include "state.hpp"
#include "vault.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using nlohmann::json;

enum Load : int { Idle, Unlocks, Readers, Saves };

const char* load_name(int load) {
    switch (load) {
    case Unlocks:
        return "two unlock loops, 20 ms apart";
    case Readers:
        return "two GET /api/accounts loops, 20 ms apart";
    case Saves:
        return "one POST /api/contacts loop, 20 ms apart";
    default:
        return "idle";
    }
}

// A store with one account, unlocked; false (and the benchmark skipped) when that fails.
bool unlocked_app(benchmark::State& state, app_lib::AppInner& app, const bench::TempDir& dir) {
    app.accounts_path = (dir.path / "accounts.json").string();
    auto store = dravenor::accounts::load_store(app.accounts_path, "pass");
    if (!store) {
        state.SkipWithError(store.error().c_str());
        return false;
    }
    dravenor::accounts::Account account;
    account.id = "a1";
    account.label = "Arbeit";
    account.address = "a@example.org";
    store->accounts.push_back(account);
    if (auto saved = dravenor::accounts::save_store(app.accounts_path, "pass", *store); !saved) {
        state.SkipWithError(saved.error().c_str());
        return false;
    }
    if (auto unlocked = app_lib::route(app, "POST", "/api/unlock", json{{"passphrase", "pass"}}); !unlocked) {
        state.SkipWithError(unlocked.error().c_str());
        return false;
    }
    return true;
}

void BM_status_under_load(benchmark::State& state) {
    bench::TempDir dir;
    app_lib::AppInner app;
    if (!unlocked_app(state, app, dir)) return;

    const int load = static_cast<int>(state.range(0));
    state.SetLabel(load_name(load));
    std::atomic<bool> stop{false};
    std::atomic<long> background_done{0};
    std::vector<std::thread> background;
    // Each background client pauses between its requests as the page does between user actions;
    // BM_status_during_back_to_back_saves covers a client that never pauses.
    auto loop = [&](std::string method, std::string path, json body) {
        while (!stop.load()) {
            (void)app_lib::route(app, method, path, body);
            ++background_done;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (load == Unlocks) {
        for (int i = 0; i < 2; ++i) background.emplace_back(loop, "POST", "/api/unlock", json{{"passphrase", "pass"}});
    } else if (load == Readers) {
        for (int i = 0; i < 2; ++i) background.emplace_back(loop, "GET", "/api/accounts", nullptr);
    } else if (load == Saves) {
        background.emplace_back(loop, "POST", "/api/contacts", json{{"id", "none"}, {"email", "x@example.org"}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    app_lib::BlockingPool pool;
    double worst_ms = 0;
    for (auto _ : state) {
        std::promise<bool> answered;
        auto done = answered.get_future();
        auto start = clock_type::now();
        pool.submit([&] {
            auto answer = app_lib::route(app, "GET", "/api/status", nullptr);
            answered.set_value(answer.ok());
        });
        bool ok = done.get();
        double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
        worst_ms = std::max(worst_ms, seconds * 1000);
        if (!ok) state.SkipWithError("status failed");
        // The page does not poll status in a tight loop; leave the others room to run.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& t : background) t.join();
    state.counters["worst_ms"] = worst_ms;
    state.counters["background_requests"] = static_cast<double>(background_done.load());
}
BENCHMARK(BM_status_under_load)
    ->Arg(Idle)
    ->Arg(Unlocks)
    ->Arg(Readers)
    ->Arg(Saves)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

// One client saving back to back (every save derives a key under the session lock) while a
// status request waits for the lock. The wait is cut off after a deadline by stopping the saving
// client; "starved" counts the status requests that were still waiting then.
void BM_status_during_back_to_back_saves(benchmark::State& state) {
    bench::TempDir dir;
    app_lib::AppInner app;
    if (!unlocked_app(state, app, dir)) return;
    const auto deadline = std::chrono::milliseconds(state.range(0));
    app_lib::BlockingPool pool;
    int starved = 0;
    long saves = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread saver([&] {
            while (!stop.load()) {
                (void)app_lib::route(app, "POST", "/api/contacts", json{{"id", "none"}, {"email", "x@example.org"}});
                ++saves;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::promise<void> answered;
        auto done = answered.get_future();
        auto start = clock_type::now();
        pool.submit([&] {
            (void)app_lib::route(app, "GET", "/api/status", nullptr);
            answered.set_value();
        });
        if (done.wait_for(deadline) == std::future_status::timeout) ++starved;
        stop = true;
        done.wait();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        saver.join();
    }
    state.counters["starved"] = starved;
    state.counters["saves"] = static_cast<double>(saves);
}
BENCHMARK(BM_status_during_back_to_back_saves)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The salt of the open session's store, which the unlock derives from.
dravenor::vault::Bytes session_salt(app_lib::AppInner& app) {
    std::lock_guard lock(app.session_mutex);
    return app.session ? app.session->store.salt : dravenor::vault::Bytes{};
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The unlock route against one Argon2id derivation with the same passphrase and salt, both
// measured in every iteration: "ratio" is the unlock's time over the derivation's.
void BM_unlock_vs_one_derivation(benchmark::State& state) {
    bench::TempDir dir;
    app_lib::AppInner app;
    if (!unlocked_app(state, app, dir)) return;
    auto salt = session_salt(app);
    double unlock_total = 0, derive_total = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        auto answer = app_lib::route(app, "POST", "/api/unlock", json{{"passphrase", "pass"}});
        double unlock = seconds_since(start);
        if (!answer) state.SkipWithError(answer.error().c_str());
        start = clock_type::now();
        auto key = dravenor::vault::derive_master_key("pass", salt);
        double derive = seconds_since(start);
        if (!key) state.SkipWithError(key.error().c_str());
        state.SetIterationTime(unlock);
        unlock_total += unlock;
        derive_total += derive;
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["unlock_ms"] = unlock_total / n * 1000;
    state.counters["derivation_ms"] = derive_total / n * 1000;
    state.counters["ratio"] = unlock_total / derive_total;
}
BENCHMARK(BM_unlock_vs_one_derivation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// POST "/api/contacts" under an open session against one derivation with the session's
// passphrase and salt: "ratio" is a save's time over a derivation's. The derivations run after
// the saves, in the same run.
void BM_contact_save_vs_one_derivation(benchmark::State& state) {
    bench::TempDir dir;
    app_lib::AppInner app;
    if (!unlocked_app(state, app, dir)) return;
    auto salt = session_salt(app);
    double save_total = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        auto answer = app_lib::route(app, "POST", "/api/contacts", json{{"name", "Anna"}, {"email", "anna@example.org"}});
        double save = seconds_since(start);
        if (!answer) state.SkipWithError(answer.error().c_str());
        state.SetIterationTime(save);
        save_total += save;
    }
    constexpr int derivations = 4;
    double derive_total = 0;
    for (int i = 0; i < derivations; ++i) {
        auto start = clock_type::now();
        auto key = dravenor::vault::derive_master_key("pass", salt);
        derive_total += seconds_since(start);
        if (!key) state.SkipWithError(key.error().c_str());
    }
    double save_mean = save_total / static_cast<double>(state.iterations());
    double derive_mean = derive_total / derivations;
    state.counters["save_ms"] = save_mean * 1000;
    state.counters["derivation_ms"] = derive_mean * 1000;
    state.counters["ratio"] = save_mean / derive_mean;
}
BENCHMARK(BM_contact_save_vs_one_derivation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
