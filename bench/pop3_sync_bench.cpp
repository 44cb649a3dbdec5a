// A first POP3 sync from a private Dovecot against the same retrievals alone: what storing the
// messages adds to fetching them. Both run in the same iteration on the same maildrop.

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "localstore.hpp"
#include "peers/peers.hpp"
#include "pop3_client.hpp"

namespace peers = dravenor::test_peers;
namespace pop3_client = dravenor::pop3_client;
namespace localstore = dravenor::localstore;

namespace {

// Writes count messages of about 4 KiB straight into alice's maildir.
bool seed(const peers::Dovecot& dovecot, int count) {
    std::string dir = dovecot.dir + "/mail/alice/Maildir/cur/";
    std::filesystem::create_directories(dir);
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return false;
    std::string body = bench::filler(4000);
    for (int i = 0; i < count; ++i) {
        std::string path = dir + "1700000000.M" + std::to_string(i) + "P1.bench:2,S";
        {
            std::ofstream out(path, std::ios::binary);
            out << "From: Anna Beispiel <anna@example.org>\nTo: alice@example.org\nSubject: Nachricht " << i
                << "\nDate: Tue, 15 Dec 2026 10:00:00 +0100\nMessage-ID: <" << i << "@bench.example>\n\n"
                << body << "\n";
        }
        if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
    }
    return true;
}

void BM_first_sync_vs_retrievals(benchmark::State& state) {
    auto dovecot = peers::Dovecot::shared();
    if (!dovecot) {
        state.SkipWithError(dovecot.error().c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    if (!(*dovecot)->clear("alice").ok() || !seed(**dovecot, count)) {
        state.SkipWithError("seeding failed");
        return;
    }
    auto ca = peers::test_ca();
    dravenor::tls::Options options{.anchors = &ca.value()->anchors};
    dravenor::accounts::Account account;
    account.id = "bench";
    account.protocol = "pop3";
    account.pop3 = dravenor::accounts::HostPort{"127.0.0.1", (*dovecot)->pop3s_port, true};
    account.auth = {"alice", std::string(peers::alice_password)};
    account.pop3LeaveOnServer = true;
    dravenor::vault::Key key{};
    key.fill(5);

    // The first login lets Dovecot index the new maildir; neither side should pay for that.
    if (!pop3_client::test_connection(account, options)) {
        state.SkipWithError("no POP3 login");
        return;
    }
    double sync_s = 0;
    double retr_s = 0;
    for (auto _ : state) {
        bench::TempDir base;
        auto start = std::chrono::steady_clock::now();
        auto synced = pop3_client::sync_to_store(account, key, base.str(), options);
        auto middle = std::chrono::steady_clock::now();
        auto fetched = pop3_client::fetch_new(account, {}, pop3_client::AfterFetch::keep, options);
        auto end = std::chrono::steady_clock::now();
        if (!synced || *synced != static_cast<std::uint64_t>(count)) {
            state.SkipWithError(synced ? "not every message stored" : synced.error().c_str());
            break;
        }
        if (!fetched || fetched->size() != static_cast<std::size_t>(count)) {
            state.SkipWithError(fetched ? "not every message fetched" : fetched.error().c_str());
            break;
        }
        sync_s += std::chrono::duration<double>(middle - start).count();
        retr_s += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["sync_s"] = sync_s / static_cast<double>(state.iterations());
    state.counters["retr_s"] = retr_s / static_cast<double>(state.iterations());
    state.counters["ratio"] = sync_s / retr_s;
}
BENCHMARK(BM_first_sync_vs_retrievals)->Arg(10'000)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
