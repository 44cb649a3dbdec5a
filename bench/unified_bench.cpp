// GET "/api/unified" with one live IMAP account and three whose servers accept and then stay
// silent, with every time-out at 1 s: the silent ones together should cost about one time-out,
// not one each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "accounts.hpp"
#include "bench_util.hpp"
#include "peers/peers.hpp"
#include "router.hpp"
#include "state.hpp"

namespace {

namespace peers = dravenor::test_peers;
namespace accounts = dravenor::accounts;
using clock_type = std::chrono::steady_clock;

// Each iteration times the unified listing twice, first with the live account alone and then with
// the live account plus three silent ones, so the difference between the two totals is what the
// silent accounts add.
void BM_unified_with_silent_accounts(benchmark::State& state) {
    auto dovecot = peers::Dovecot::start();
    auto ca = peers::test_ca();
    if (!dovecot || !ca) {
        // When both peers fail, the mail peer's error is the one reported.
        state.SkipWithError((!dovecot ? dovecot.error() : ca.error()).c_str());
        return;
    }
    // Seeds 200 messages into the test user's INBOX; the second callback answers false for every
    // index.
    auto seeded = (*dovecot)->write_maildir(
        "alice", "INBOX", 200,
        [](std::size_t n) {
            return "From: s@example.org\r\nSubject: Nachricht " + std::to_string(n) +
                   "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\nText\r\n";
        },
        [](std::size_t) { return false; });
    if (!seeded) {
        state.SkipWithError(seeded.error().c_str());
        return;
    }
    bench::TempDir dir;
    app_lib::AppInner app;
    app.accounts_path = dir.str() + "/accounts.json";
    app.anchors = &ca.value()->anchors;
    app.mail_timeout = std::chrono::milliseconds(1000);
    // The accounts are written straight into the session's store below, so this unlock has to
    // succeed first.
    if (auto unlocked = app_lib::route(app, "POST", "/api/unlock", nlohmann::json{{"passphrase", "pass"}}); !unlocked) {
        state.SkipWithError(unlocked.error().c_str());
        return;
    }
    accounts::Account live;
    live.id = "live";
    live.imap = accounts::HostPort{(*dovecot)->host, (*dovecot)->imaps_port, true};
    live.auth = accounts::Auth{"alice", std::string(peers::alice_password)};
    peers::SilentServer silent;
    std::vector<accounts::Account> all{live};
    // The three copies keep the live host, credentials and TLS flag, and all point at the one
    // silent server's port; only their ids differ.
    for (int i = 1; i <= 3; ++i) {
        accounts::Account dead = live;
        dead.id = "silent" + std::to_string(i);
        dead.imap.port = silent.port();
        all.push_back(dead);
    }
    // Swaps the session's account list under the session mutex, then times only the route call. An
    // answer without exactly 15 messages marks the run as failed, but its time is still added.
    auto run = [&](const std::vector<accounts::Account>& list, double& total_ms) {
        {
            std::lock_guard lock(app.session_mutex);
            app.session->store.accounts = list;
        }
        auto start = clock_type::now();
        auto answer = app_lib::route(app, "GET", "/api/unified", nullptr);
        total_ms += std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        if (!answer || answer->at("messages").size() != 15) state.SkipWithError("unified: falsche Antwort");
    };
    double warm = 0;
    // A warm-up whose time is thrown away.
    run({live}, warm);
    double live_ms = 0;
    double all_ms = 0;
    for (auto _ : state) {
        run({live}, live_ms);
        run(all, all_ms);
    }
    // Counters are per-iteration means. With Iterations(5), n is 5, so extra_ms is a fifth of the
    // summed difference.
    auto n = static_cast<double>(state.iterations());
    state.counters["ms_live_alone"] = live_ms / n;
    state.counters["ms_live_and_3_silent"] = all_ms / n;
    state.counters["extra_ms"] = (all_ms - live_ms) / n;
}
BENCHMARK(BM_unified_with_silent_accounts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
