// Message rendering for the reader: a large multipart/mixed message with an alternative text and
// HTML body and attachments, parsed whole on every call; and an HTML-only newsletter next to one
// bare gumbo parse of its HTML, the floor of what rendering it can cost.

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <chrono>
#include <string>

#include "accounts.hpp"
#include "bench_util.hpp"
#include "message_render.hpp"

using namespace dravenor;

namespace {

// multipart/mixed { multipart/alternative { text/plain, text/html }, attachments... }, with the
// attachments taking roughly the given total size.
std::string multipart_message(std::size_t attachment_bytes, std::size_t attachment_count) {
    std::string text = bench::filler(20'000);
    std::string html = "<html><body>";
    for (int i = 0; i < 200; ++i)
        html += "<p style=\"color:#333\">" + bench::filler(100, i) + " <a href=\"https://example.org/" +
                std::to_string(i) + "\">mehr</a><img src=\"https://example.org/t.png\"></p>";
    html += "</body></html>";
    std::string out =
        "From: =?UTF-8?Q?J=C3=BCrg_Beispiel?= <juerg@example.org>\r\n"
        "To: Bob <bob@example.org>, carla@example.org\r\nCc: dora@example.org\r\n"
        "Subject: =?UTF-8?Q?Gro=C3=9Fe_Nachricht?=\r\nDate: Mon, 07 Dec 2026 10:00:00 +0100\r\n"
        "Message-ID: <big@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
        "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (std::size_t i = 0; i < text.size(); i += 72) out += text.substr(i, 72) + "\r\n";
    out += "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--inner--\r\n";
    std::size_t each = attachment_count ? attachment_bytes / attachment_count : 0;
    for (std::size_t i = 0; i < attachment_count; ++i) {
        std::string type = i % 2 ? "image/png" : "application/pdf";
        out += "--outer\r\nContent-Type: " + type + "; name=\"anhang" + std::to_string(i) +
               "\"\r\nContent-Disposition: attachment; filename=\"anhang" + std::to_string(i) +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + bench::base64_lines(each);
    }
    return out + "--outer--\r\n";
}

// One message of about range(0) bytes of attachments in eight parts.
void BM_build_msg_full(benchmark::State& state) {
    std::string raw = multipart_message(static_cast<std::size_t>(state.range(0)), 8);
    accounts::Account account;
    for (auto _ : state) {
        auto full = imap_client::build_msg_full(account, 1, raw);
        if (!full || full->attachments.size() != 8) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(full);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
    state.SetComplexityN(static_cast<std::int64_t>(raw.size()));
    state.counters["raw_MiB"] = static_cast<double>(raw.size()) / (1 << 20);
    state.counters["extra_peak_MiB"] = bench::extra_peak_mib(
        [&] { benchmark::DoNotOptimize(imap_client::build_msg_full(account, 1, raw)); });
}
BENCHMARK(BM_build_msg_full)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 32 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// Many small attachments: the per-part cost.
void BM_build_msg_full_many_parts(benchmark::State& state) {
    auto count = static_cast<std::size_t>(state.range(0));
    std::string raw = multipart_message(count * 2048, count);
    accounts::Account account;
    for (auto _ : state) {
        auto full = imap_client::build_msg_full(account, 1, raw);
        if (!full || full->attachments.size() != count) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(full);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_build_msg_full_many_parts)
    ->RangeMultiplier(8)
    ->Range(8, 4096)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// The attachment request parses the whole message again, once per attachment.
void BM_attachment_from_raw(benchmark::State& state) {
    std::string raw = multipart_message(static_cast<std::size_t>(state.range(0)), 8);
    for (auto _ : state) {
        auto part = imap_client::attachment_from_raw(raw, 7);
        if (!part) state.SkipWithError(part.error().c_str());
        benchmark::DoNotOptimize(part);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
    state.SetComplexityN(static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_attachment_from_raw)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 32 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->MinTime(0.2);

// A newsletter's HTML of about `size` bytes: tables, styled paragraphs, links, remote images.
std::string newsletter_html(std::size_t size) {
    std::string html = "<html><head><meta charset=\"utf-8\"><style>td{padding:4px}</style></head><body><table>";
    for (std::size_t i = 0; html.size() < size; ++i) {
        std::string n = std::to_string(i);
        html += "<tr><td style=\"color:#333\"><p>" + bench::filler(200, static_cast<std::uint32_t>(i)) +
                " &amp; mehr</p><a href=\"https://example.org/" + n + "\">Artikel " + n +
                "</a><img src=\"https://bilder.example.org/" + n + ".png\" width=\"80\"></td></tr>\n";
    }
    return html + "</table></body></html>\n";
}

// The newsletter as it arrives: its HTML as the one text/html part, quoted-printable as mailers
// write it ("=" escaped, soft breaks before 76 characters).
std::string html_only_message(const std::string& html) {
    std::string out =
        "From: Newsletter <news@example.org>\r\nTo: bob@example.org\r\nSubject: Ausgabe 12\r\n"
        "Date: Mon, 07 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    std::size_t width = 0;
    for (char c : html) {
        if (c == '\n') {
            out += "\r\n";
            width = 0;
            continue;
        }
        std::string piece = c == '=' ? "=3D" : std::string(1, c);
        if (width + piece.size() > 75) {
            out += "=\r\n";
            width = 0;
        }
        out += piece;
        width += piece.size();
    }
    return out;
}

constexpr std::size_t newsletter_size = 2 << 20;

// The reader's HTML (and the text beside it) of a 2 MiB HTML-only mail, everything GET
// "/api/message" computes, next to one parse of that mail's HTML by gumbo with its default options
// (the tree freed again). Each iteration runs both, one after the other, so that the load of a
// shared machine weighs on both sides alike; `ratio` is reader time over gumbo time.
void BM_reader_html_vs_one_gumbo_parse(benchmark::State& state) {
    std::string html = newsletter_html(newsletter_size);
    std::string raw = html_only_message(html);
    accounts::Account account;
    using Clock = std::chrono::steady_clock;
    Clock::duration reader{}, gumbo{};
    for (auto _ : state) {
        auto start = Clock::now();
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
        auto parsed = Clock::now();
        auto full = imap_client::build_msg_full(account, 1, raw);
        if (!full || full->html.empty() || full->body.empty()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(full);
        auto rendered = Clock::now();
        gumbo += parsed - start;
        reader += rendered - parsed;
    }
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["raw_MiB"] = static_cast<double>(raw.size()) / (1 << 20);
    state.counters["gumbo_ms"] = ms(gumbo);
    state.counters["reader_ms"] = ms(reader);
    state.counters["ratio"] = ms(reader) / ms(gumbo);
}
BENCHMARK(BM_reader_html_vs_one_gumbo_parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
