// IMAP against a private Dovecot and scripted servers: listing the newest 40 of a folder must
// not depend on the folder's size, a storm of untagged answers must not grow memory, and storms
// of kept answers at many accounts at once stay within the process's budget.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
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

struct FolderPeers {
    peers::Dovecot* dovecot = nullptr;
    const peers::TestCa* ca = nullptr;
    tls::Options options;
    accounts::Account alice;
};

// Alice at the folders' Dovecot, with both folders listed once: the first SELECT makes Dovecot
// index a folder, which is not what is measured. False (the benchmark skipped) when any of it fails.
bool warmed_folders(benchmark::State& state, FolderPeers& peers_used) {
    std::string error;
    peers_used.dovecot = folders_dovecot(error);
    auto ca = peers::test_ca();
    if (peers_used.dovecot == nullptr || !ca) {
        state.SkipWithError((error.empty() ? ca.error() : error).c_str());
        return false;
    }
    peers_used.ca = ca.value();
    peers_used.options.anchors = &ca.value()->anchors;
    peers_used.alice.imap = accounts::HostPort{peers_used.dovecot->host, peers_used.dovecot->imaps_port, true};
    peers_used.alice.auth = accounts::Auth{"alice", std::string(peers::alice_password)};
    for (const char* folder : {"Klein", "Gross"}) {
        auto warm = list_messages(peers_used.alice, folder, 40, peers_used.options);
        if (!warm || warm->size() != 40) {
            state.SkipWithError(warm ? "weniger als 40 Zeilen" : warm.error().c_str());
            return false;
        }
    }
    return true;
}

// The newest 40 of each folder, alternately in every iteration so that both see the same load;
// ratio is the large folder's time over the small one's.
void BM_list_newest_40_by_folder_size(benchmark::State& state) {
    FolderPeers folders;
    if (!warmed_folders(state, folders)) return;
    const tls::Options& options = folders.options;
    const accounts::Account& alice = folders.alice;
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

// Dovecot's own time for UID SEARCH ALL in the selected folder, as the least a client can wait
// for it: the command written on a session kept open, the answer's bytes read off the TLS
// stream up to the tagged line, nothing parsed. Negative when the session fails.
double server_search_ms(imap_client::Session& s, std::uint32_t& tag) {
    std::string name = "s" + std::to_string(tag++);
    std::string done = "\r\n" + name + " OK";
    auto start = clock_type::now();
    if (!s.connection->write_all(name + " UID SEARCH ALL\r\n")) return -1;
    std::string tail;
    char buffer[65536];
    for (;;) {
        auto got = s.connection->read_some(buffer, sizeof buffer);
        if (!got || *got == 0) return -1;
        // Only the end can hold the tagged line; keep a little more than it.
        tail.append(buffer, *got);
        std::size_t found = tail.find(done);
        if (found != std::string::npos && tail.find("\r\n", found + 2) != std::string::npos) break;
        if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The same listing in Python's imaplib, a client that parses next to nothing: connect, LOGIN,
// SELECT, UID SEARCH ALL, UID FETCH of the newest 40 (UID FLAGS ENVELOPE), LOGOUT. A line on
// stdin runs it once and answers "<rows> <ms>".
constexpr const char* python_listing = R"PY(
import imaplib, ssl, sys, time
host, port, ca, user, password, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
context = ssl.create_default_context(cafile=ca)
imaplib._MAXLINE = 1 << 24  # the UID SEARCH ALL line of 100,000 messages
for line in sys.stdin:
    start = time.perf_counter()
    box = imaplib.IMAP4_SSL(host, port, ssl_context=context)
    box.login(user, password)
    box.select(folder)
    uids = box.uid("SEARCH", "ALL")[1][0].split()
    newest = b",".join(uids[-40:]).decode()
    rows = [item for item in box.uid("FETCH", newest, "(UID FLAGS ENVELOPE)")[1] if item]
    box.logout()
    print(len(rows), "%.3f" % ((time.perf_counter() - start) * 1000), flush=True)
)PY";

// The client's own share of a listing of the newest 40 in the 100,000-message folder: rounds
// that take turns between list_messages (connect, log in, SELECT, UID SEARCH ALL, UID FETCH,
// LOGOUT) and Dovecot's UID SEARCH ALL alone on a kept session (server_search_ms). Medians over
// the rounds: "route_ms", "search_ms", "client_ms" = route - search (each round's difference),
// "client_cpu_ms" the benchmark process's CPU time per listing (Dovecot is another process),
// "python_ms" the same exchange in Python's imaplib and "ms_1000" the listing in the
// 1,000-message folder.
void BM_list_newest_40_client_time(benchmark::State& state) {
    FolderPeers folders;
    if (!warmed_folders(state, folders)) return;
    const tls::Options& options = folders.options;
    const accounts::Account& alice = folders.alice;
    auto kept = session(alice, options);
    if (!kept || !execute(*kept, select_command("Gross").value())) {
        state.SkipWithError(kept ? "SELECT Gross failed" : kept.error().c_str());
        return;
    }
    std::uint32_t tag = 1;
    bench::PythonSide python(python_listing, {folders.dovecot->host, std::to_string(folders.dovecot->imaps_port), folders.ca->ca_file,
                                              "alice", std::string(peers::alice_password), "Gross"});
    (void)python.ask("run");
    auto cpu_ms = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    std::vector<double> route, search, client, client_cpu, small, python_ms;
    for (auto _ : state) {
        auto start = clock_type::now();
        double cpu_start = cpu_ms();
        auto rows = list_messages(alice, "Gross", 40, options);
        client_cpu.push_back(cpu_ms() - cpu_start);
        route.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        search.push_back(server_search_ms(*kept, tag));
        start = clock_type::now();
        auto small_rows = list_messages(alice, "Klein", 40, options);
        small.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        std::string answer = python.ask("run");
        char* at = answer.data();
        bool python_ok = std::strtol(at, &at, 10) == 40;
        python_ms.push_back(std::strtod(at, nullptr));
        if (!rows || !small_rows || search.back() < 0 || !python_ok) {
            state.SkipWithError(!rows         ? rows.error().c_str()
                                : !small_rows ? small_rows.error().c_str()
                                : !python_ok  ? "python3 side failed"
                                              : "search failed");
            break;
        }
        client.push_back(route.back() - search.back());
    }
    if (client.empty()) return;
    state.counters["route_ms"] = bench::median(route);
    state.counters["search_ms"] = bench::median(search);
    state.counters["client_ms"] = bench::median(client);
    state.counters["client_cpu_ms"] = bench::median(client_cpu);
    state.counters["ms_1000"] = bench::median(small);
    state.counters["python_ms"] = bench::median(python_ms);
}
BENCHMARK(BM_list_newest_40_client_time)->Unit(benchmark::kMillisecond)->Iterations(15);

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
