// IMAP against a private Dovecot and scripted servers: listing the newest 40 of a folder must
// not depend on the folder's size, a storm of untagged answers must not grow memory, and storms
// of kept answers at many accounts at once stay within the process's budget.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "imap_client.hpp"
#include "peers/peers.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;
namespace peers = dravenor::test_peers;

namespace {

using clock_type = std::chrono::steady_clock;

std::string seeded_message(std::size_t n) {
    std::string number = std::to_string(n);
    return "From: Anna Beispiel <anna" + number + "@example.org>\r\nTo: alice@example.org\r\nSubject: Nachricht " +
           number + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + number +
           "@example.org>\r\n\r\nText " + number + "\r\n";
}

// A Dovecot of its own with the folders "Klein" (1,000 messages) and "Gross" (100,000), seeded
// straight into the maildir and indexed once; nullptr when that fails.
peers::Dovecot* folders_dovecot(std::string& error) {
    static std::unique_ptr<peers::Dovecot> dovecot;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto started = peers::Dovecot::start();
        if (!started) {
            failure = started.error();
        } else {
            dovecot = std::move(*started);
            for (auto [folder, count] : {std::pair{"Klein", 1000}, std::pair{"Gross", 100000}}) {
                auto seeded = dovecot->write_maildir("alice", folder, static_cast<std::size_t>(count), seeded_message,
                                                     [](std::size_t n) { return n % 3 != 0; });
                if (!seeded) failure = seeded.error();
            }
        }
    }
    error = failure;
    return failure.empty() ? dovecot.get() : nullptr;
}

// The newest 40 of each folder, alternately in every iteration so that both see the same load;
// ratio is the large folder's time over the small one's.
void BM_list_newest_40_by_folder_size(benchmark::State& state) {
    std::string error;
    peers::Dovecot* dovecot = folders_dovecot(error);
    auto ca = peers::test_ca();
    if (dovecot == nullptr || !ca) {
        state.SkipWithError((error.empty() ? ca.error() : error).c_str());
        return;
    }
    tls::Options options;
    options.anchors = &ca.value()->anchors;
    accounts::Account alice;
    alice.imap = accounts::HostPort{dovecot->host, dovecot->imaps_port, true};
    alice.auth = accounts::Auth{"alice", std::string(peers::alice_password)};
    // The first SELECT makes Dovecot index the folder; that is not what is measured.
    for (const char* folder : {"Klein", "Gross"}) {
        auto warm = list_messages(alice, folder, 40, options);
        if (!warm || warm->size() != 40) {
            state.SkipWithError(warm ? "weniger als 40 Zeilen" : warm.error().c_str());
            return;
        }
    }
    double small_ms = 0;
    double large_ms = 0;
    for (auto _ : state) {
        for (auto [folder, total] : {std::pair{"Klein", &small_ms}, std::pair{"Gross", &large_ms}}) {
            auto start = clock_type::now();
            auto rows = list_messages(alice, folder, 40, options);
            *total += std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
            if (!rows) state.SkipWithError(rows.error().c_str());
            benchmark::DoNotOptimize(rows);
        }
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["ms_1000"] = small_ms / n;
    state.counters["ms_100000"] = large_ms / n;
    state.counters["ratio"] = large_ms / small_ms;
}
BENCHMARK(BM_list_newest_40_by_folder_size)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// SELECT answered by state.range(0) MiB of untagged answers the command does not need (status
// lines, counts, another client's flag changes); extra_peak_MiB is how far the process's resident
// high-water mark rose while the client read them.
void BM_untagged_storm(benchmark::State& state) {
    auto ca = peers::test_ca();
    if (!ca) {
        state.SkipWithError(ca.error().c_str());
        return;
    }
    tls::Options options;
    options.anchors = &ca.value()->anchors;
    std::string storm;
    auto size = static_cast<std::size_t>(state.range(0)) << 20;
    while (storm.size() < size) storm += "* OK still here\r\n* 9 EXISTS\r\n* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n";
    double peak_mib = 0;
    for (auto _ : state) {
        namespace script = peers::script;
        peers::ScriptedServer server({script::line("* OK ready"), script::expect_any(), script::line("a1 OK in"),
                                      script::expect_any(), script::send(storm), script::line("a2 OK selected")});
        accounts::Account account;
        account.imap = accounts::HostPort{"127.0.0.1", server.port(), true};
        account.auth = accounts::Auth{"alice", "pw"};
        auto s = session(account, options);
        if (!s) {
            state.SkipWithError(s.error().c_str());
            break;
        }
        long kib = peers::peak_growth_kib([&] {
            auto reply = execute(*s, select_command("INBOX").value());
            if (!reply) state.SkipWithError(reply.error().c_str());
        });
        peak_mib = std::max(peak_mib, static_cast<double>(kib) / 1024.0);
        s->connection->close();
    }
    state.counters["extra_peak_MiB"] = peak_mib;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * storm.size()));
}
BENCHMARK(BM_untagged_storm)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

// state.range(0) accounts at once (as the unified inbox and the poll ask them), each at a server
// that answers UID SEARCH with an endless storm of "* SEARCH 1", under the process's own budget
// and caps. extra_peak_MiB is the resident high-water mark's rise; budget_MiB what the commands
// held at most together; failed how many ended with "Antwort zu groß".
void BM_kept_search_storm(benchmark::State& state) {
    auto ca = peers::test_ca();
    if (!ca) {
        state.SkipWithError(ca.error().c_str());
        return;
    }
    memory::limit_heap_retention();
    tls::Options options;
    options.anchors = &ca.value()->anchors;
    auto count = static_cast<std::size_t>(state.range(0));
    double peak_mib = 0;
    std::size_t failed = 0;
    for (auto _ : state) {
        namespace script = peers::script;
        std::vector<std::unique_ptr<peers::ScriptedServer>> servers;
        for (std::size_t i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<peers::ScriptedServer>(std::vector<peers::Step>{
                script::line("* OK ready"), script::expect_any(), script::line("a1 OK in"), script::expect_any(),
                script::line("a2 OK selected"), script::expect_any(), script::repeat("* SEARCH 1\r\n", 32u << 20)}));
        }
        std::vector<Result<std::uint32_t>> counts(count, fail("nicht gelaufen"));
        ::malloc_trim(0);
        long kib = peers::peak_growth_kib([&] {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < count; ++i) {
                threads.emplace_back([&, i] {
                    accounts::Account account;
                    account.imap = accounts::HostPort{"127.0.0.1", servers[i]->port(), true};
                    account.auth = accounts::Auth{"alice", "pw"};
                    counts[i] = unseen_count(account, "INBOX", options);
                });
            }
            for (auto& thread : threads) thread.join();
        });
        peak_mib = std::max(peak_mib, static_cast<double>(kib) / 1024.0);
        failed = 0;
        for (const auto& c : counts) {
            if (!c && c.error().rfind("Antwort zu groß", 0) == 0) ++failed;
        }
        for (auto& server : servers) (void)server->finish();
    }
    state.counters["extra_peak_MiB"] = peak_mib;
    state.counters["budget_MiB"] = static_cast<double>(memory::process_budget().peak()) / (1 << 20);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_kept_search_storm)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
