// Framing and parsing of IMAP responses: one FETCH answer carrying a large message, and the
// envelope list a folder listing reads (one FETCH response per message, at most 500).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "imap_client.hpp"
#include "result.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;

namespace {

// The reading contract of tls::LineReader over a fixed text, as the tests use it.
struct TextLines {
    const std::string& data;
    std::size_t pos = 0;

    Result<bool> read_line_part(std::string& line, std::size_t max_length) {
        std::size_t end = data.find('\n', pos);
        std::size_t stop = end == std::string::npos ? data.size() : end + 1;
        std::size_t take = std::min(stop - pos, max_length - std::min(max_length, line.size()));
        line.append(data, pos, take);
        pos += take;
        return pos == stop;
    }
    Result<std::string> read_exact(std::size_t n) {
        if (data.size() - pos < n) return fail("Verbindung unerwartet geschlossen");
        std::string out = data.substr(pos, n);
        pos += n;
        return out;
    }
};

// A message of about the given size: headers, then CRLF lines of text.
std::string raw_message(std::size_t size) {
    std::string out = "From: Anna <anna@example.org>\r\nTo: bob@example.org\r\nSubject: Gross\r\n\r\n";
    std::string text = bench::filler(size);
    for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
}

std::string fetch_body_response(const std::string& message) {
    return "* 7 FETCH (UID 4711 FLAGS (\\Seen) BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
           ")\r\n";
}

// read_response then parse_response of "* n FETCH (UID FLAGS BODY[] {size} ...)".
void BM_fetch_body(benchmark::State& state) {
    std::string wire = fetch_body_response(raw_message(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        TextLines lines{wire};
        auto bytes = read_response(lines);
        if (!bytes) {
            state.SkipWithError(bytes.error().c_str());
            break;
        }
        auto parsed = parse_response(*bytes);
        if (!parsed || !parsed->fetch.body) state.SkipWithError("no body");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.SetComplexityN(state.range(0));
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib([&] {
        TextLines lines{wire};
        auto bytes = read_response(lines);
        if (bytes) benchmark::DoNotOptimize(parse_response(*bytes));
    });
}
BENCHMARK(BM_fetch_body)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

std::string envelope_response(std::size_t i) {
    std::string n = std::to_string(i);
    return "* " + n + " FETCH (UID " + n + " FLAGS (\\Seen $Label1 Wichtig) ENVELOPE (\"Mon, 7 Dec 2026 10:00:00 +0100\" "
           "\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_Z=C3=BCrich?= Nummer " + n + "\" ((\"Anna Beispiel\" NIL \"anna\" \"example.org\")) "
           "((\"Anna Beispiel\" NIL \"anna\" \"example.org\")) ((NIL NIL \"anna\" \"example.org\")) "
           "((\"Bob\" NIL \"bob\" \"example.org\")(\"Carla\" NIL \"carla\" \"example.org\")) NIL NIL NIL "
           "\"<" + n + "@example.org>\"))\r\n";
}

// The untagged answers of one listing's UID FETCH (UID FLAGS ENVELOPE), framed, parsed and
// turned into list rows.
void BM_fetch_envelopes(benchmark::State& state) {
    std::string wire;
    for (std::int64_t i = 1; i <= state.range(0); ++i) wire += envelope_response(static_cast<std::size_t>(i));
    for (auto _ : state) {
        TextLines lines{wire};
        std::size_t rows = 0;
        while (lines.pos < wire.size()) {
            auto bytes = read_response(lines);
            if (!bytes) {
                state.SkipWithError(bytes.error().c_str());
                break;
            }
            auto parsed = parse_response(*bytes);
            if (!parsed) {
                state.SkipWithError(parsed.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(head_from_fetch(parsed->fetch));
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_fetch_envelopes)
    ->RangeMultiplier(4)
    ->Range(8, 2048)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

}  // namespace
