// A first POP3 sync from a private Dovecot against the same retrievals alone: what storing the
// messages adds to fetching them. Both run in the same iteration on the same maildrop. And the
// memory of a sync of very large messages from a scripted server.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "localstore.hpp"
#include "memory.hpp"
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

// The same RETRs in Python (poplib over TLS, the messages kept in memory), a reference that is
// not this client: a line on stdin runs one session and answers "<messages> <ms>".
constexpr const char* python_retrievals = R"PY(
import poplib, ssl, sys, time
host, port, ca, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=ca)
poplib._MAXLINE = 1 << 20  # the messages' bodies are single lines of 4,000 bytes
for line in sys.stdin:
    start = time.perf_counter()
    box = poplib.POP3_SSL(host, port, context=context)
    box.user(user)
    box.pass_(password)
    messages = []
    for entry in box.uidl()[1]:
        number = entry.split()[0].decode()
        messages.append(b"\r\n".join(box.retr(number)[1]) + b"\r\n")
    box.quit()
    print(len(messages), "%.3f" % ((time.perf_counter() - start) * 1000), flush=True)
)PY";

// Rounds that take turns: the sync into a fresh store, then fetch_new of the same messages (the
// RETRs alone, kept in memory), then the same RETRs in Python. Figures are medians over the
// rounds: "ratio" = sync / RETRs, "ratio_python" = sync / Python's RETRs, "ratio_min" and
// "ratio_max" the spread of sync / RETRs; "sync_cpu_s" and "retr_cpu_s" are the process's CPU
// time for each.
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
    bench::PythonSide python(python_retrievals, {"127.0.0.1", std::to_string((*dovecot)->pop3s_port),
                                                 ca.value()->ca_file, "alice", std::string(peers::alice_password)});
    using clock_type = std::chrono::steady_clock;
    auto seconds_since = [](clock_type::time_point start) {
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    // CPU time of the whole process: the sync's storing and flushing threads count too.
    auto cpu_seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    std::vector<double> sync_s, retr_s, python_s, ratios, sync_cpu_s, retr_cpu_s;
    for (auto _ : state) {
        bench::TempDir base;
        auto start = clock_type::now();
        double cpu_start = cpu_seconds();
        auto synced = pop3_client::sync_to_store(account, key, base.str(), options);
        double sync_round = seconds_since(start);
        sync_cpu_s.push_back(cpu_seconds() - cpu_start);
        start = clock_type::now();
        cpu_start = cpu_seconds();
        auto fetched = pop3_client::fetch_new(account, {}, pop3_client::AfterFetch::keep, options);
        double retr_round = seconds_since(start);
        retr_cpu_s.push_back(cpu_seconds() - cpu_start);
        std::string answer = python.ask("run");
        if (!synced || *synced != static_cast<std::uint64_t>(count)) {
            state.SkipWithError(synced ? "not every message stored" : synced.error().c_str());
            break;
        }
        if (!fetched || fetched->size() != static_cast<std::size_t>(count)) {
            state.SkipWithError(fetched ? "not every message fetched" : fetched.error().c_str());
            break;
        }
        char* at = answer.data();
        if (std::strtol(at, &at, 10) != count) {
            state.SkipWithError("python3 side failed");
            break;
        }
        sync_s.push_back(sync_round);
        retr_s.push_back(retr_round);
        python_s.push_back(std::strtod(at, nullptr) / 1000);
        ratios.push_back(sync_round / retr_round);
    }
    if (ratios.empty()) return;
    state.counters["sync_s"] = bench::median(sync_s);
    state.counters["retr_s"] = bench::median(retr_s);
    state.counters["python_retr_s"] = bench::median(python_s);
    state.counters["sync_cpu_s"] = bench::median(sync_cpu_s);
    state.counters["retr_cpu_s"] = bench::median(retr_cpu_s);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["ratio_python"] = bench::median(sync_s) / bench::median(python_s);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_first_sync_vs_retrievals)->Arg(10'000)->Iterations(5)->Unit(benchmark::kSecond);

// A sync of state.range(1) messages of state.range(0) MB each from a scripted server (mail left
// on the server). peak_ratio is the resident high-water mark's rise over the size of one
// message; the target is at most 2 plus a constant.
void BM_large_message_sync(benchmark::State& state) {
    namespace script = peers::script;
    dravenor::memory::limit_heap_retention();
    auto ca = peers::test_ca();
    if (!ca) {
        state.SkipWithError(ca.error().c_str());
        return;
    }
    dravenor::tls::Options options;
    options.anchors = &ca.value()->anchors;
    auto line_count = static_cast<std::size_t>(state.range(0)) * 1'000'000 / 64;
    auto count = static_cast<int>(state.range(1));
    const std::string stuffed = ".." + std::string(61, 'x') + "\r\n";
    const std::size_t size = line_count * 64;
    double peak_mib = 0;
    for (auto _ : state) {
        std::vector<peers::Step> steps = {script::line("+OK ready"), script::expect_any(), script::line("+OK"),
                                          script::expect_any(), script::line("+OK in"), script::expect("UIDL"),
                                          script::line("+OK")};
        for (int i = 1; i <= count; ++i) steps.push_back(script::line(std::to_string(i) + " u" + std::to_string(i)));
        steps.push_back(script::line("."));
        for (int i = 1; i <= count; ++i) {
            steps.push_back(script::expect_any());
            steps.push_back(script::line("+OK " + std::to_string(size + line_count) + " octets"));
            steps.push_back(script::repeat(stuffed, line_count));
            steps.push_back(script::send(".\r\n"));
        }
        steps.push_back(script::expect("QUIT"));
        steps.push_back(script::line("+OK"));
        peers::ScriptedServer server(steps);
        peers::TempDir base;
        dravenor::accounts::Account account;
        account.id = "big";
        account.protocol = "pop3";
        account.pop3 = dravenor::accounts::HostPort{"127.0.0.1", server.port(), true};
        account.auth = {"alice", "pw"};
        account.pop3LeaveOnServer = true;
        dravenor::vault::Key key{};
        ::malloc_trim(0);
        long kib = peers::peak_growth_kib([&] {
            auto synced = pop3_client::sync_to_store(account, key, base.path(), options);
            if (!synced) state.SkipWithError(synced.error().c_str());
        });
        peak_mib = std::max(peak_mib, static_cast<double>(kib) / 1024.0);
        (void)server.finish();
    }
    state.counters["extra_peak_MiB"] = peak_mib;
    state.counters["peak_ratio"] = peak_mib * 1024 * 1024 / static_cast<double>(size);
}
BENCHMARK(BM_large_message_sync)->Args({200, 1})->Args({200, 3})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
