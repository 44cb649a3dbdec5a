/*
 * Checks the TLS Connection layer against scripted local servers and a shared Dovecot peer, with a
 * helper that builds Options trusting a test CA. Each test connects in one of three ways (plain,
 * implicit TLS, or plain and then start_tls) and reads through a LineReader. It then asserts the
 * exact error text or an upper bound on elapsed time, covering certificate checks, handshakes,
 * connects and the speed rules. A ScriptedServer plays its list of steps; finish() returns "" when
 * the script ran as written, and server_name() reports the SNI it received. Timing checks compare
 * steady_clock durations against generous ceilings, never exact values.
 */
#include "tls.hpp"

#include <gtest/gtest.h>

#include "peers/peers.hpp"

namespace dravenor::tls {
namespace {

namespace peers = test_peers;
namespace script = test_peers::script;
using Server = test_peers::ScriptedServer;
using test_peers::Step;

const TrustAnchors& test_anchors() {
    // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe.
    // Every Options built by with_test_ca points at this one object, so the pointer stays valid
    // for the whole run. If the test CA cannot be loaded, default-constructed anchors are used
    // instead.
    static TrustAnchors anchors = [] {
        auto ca = peers::test_ca();
        return ca ? ca.value()->anchors : TrustAnchors{};
    }();
    return anchors;
}

Options with_test_ca(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // One value serves as both the read and the write time-out; connect_timeout, low_speed_time
    // and the other fields keep their Options defaults.
    Options options;
    options.anchors = &test_anchors();
    options.read_timeout = timeout;
    options.write_timeout = timeout;
    return options;
}

TEST(BuiltinRoots, HoldTheMozillaSet) {
    const std::string& pem = builtin_roots().pem;
    std::size_t count = 0;
    // Each search starts one past the last match, so every begin marker is counted exactly once;
    // the test checks only that the bundle is large, not its exact size.
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_GT(count, 100u);
}

TEST(Tls, DovecotAcceptedWithTheTestCaAsAnchor) {
    auto dovecot = peers::Dovecot::shared();
    ASSERT_TRUE(dovecot) << dovecot.error();
    // Both an IP literal and a DNS name must verify against the test certificate; SCOPED_TRACE
    // tags any failure with the host being tried.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto connection = Connection::connect_tls(host, dovecot.value()->imaps_port, with_test_ca());
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_TRUE(connection->is_tls());
        LineReader reader(*connection);
        auto greeting = reader.read_line(65536);
        ASSERT_TRUE(greeting) << greeting.error();
        EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
        // Ends the IMAP session so the shared server is not left holding an idle connection.
        ASSERT_TRUE(connection->write_all("a LOGOUT\r\n").ok());
    }
}

TEST(Tls, DovecotRefusedWithTheBuiltinRoots) {
    auto dovecot = peers::Dovecot::shared();
    ASSERT_TRUE(dovecot) << dovecot.error();
    Options options;  // the built-in roots
    // Neither the IMAPS port nor the POP3S port may pass verification, because the server chain
    // ends in the test CA, which is not among the built-in roots.
    for (std::uint16_t port : {dovecot.value()->imaps_port, dovecot.value()->pop3s_port}) {
        auto connection = Connection::connect_tls("127.0.0.1", port, options);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "IO error: certificate verify failed: self-signed certificate in certificate chain");
    }
}

TEST(Tls, CertificateMustMatchTheHost) {
    {
        // The certificate names 127.0.0.1 but not 127.0.0.2.
        Server server({script::line("hello")}, Server::Mode::implicit_tls, "127.0.0.2");
        auto connection = Connection::connect_tls("127.0.0.2", server.port(), with_test_ca());
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "IO error: certificate verify failed: IP address mismatch");
    }
    {
        // A DNS name the certificate does not carry.
        Server server({script::line("hello")});
        auto connection = Connection::connect_plain("127.0.0.1", server.port(), with_test_ca());
        ASSERT_TRUE(connection) << connection.error();
        Status started = connection->start_tls("mail.example.invalid");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "IO error: certificate verify failed: hostname mismatch");
        // A failed start_tls must leave the connection still marked as plain.
        EXPECT_FALSE(connection->is_tls());
    }
}

TEST(Tls, ServerNameIndicationOnlyForDnsNames) {
    // SNI carries only DNS names: for the IP literal, the server records an empty name.
    for (auto [host, expected] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", ""}}) {
        SCOPED_TRACE(host);
        Server server({script::line("hi")});
        auto connection = Connection::connect_tls(host, server.port(), with_test_ca());
        ASSERT_TRUE(connection) << connection.error();
        LineReader reader(*connection);
        auto line = reader.read_line(100);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, "hi\r\n");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.server_name(), expected);
    }
}

TEST(Tls, HandshakeFailures) {
    {
        // A server that accepts TCP and never answers the ClientHello.
        Server server({script::wait_close()}, Server::Mode::plain);
        // With 200 ms time-outs, the handshake read times out waiting for the server's answer, and
        // the error names WouldBlock rather than an OS text.
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca(std::chrono::milliseconds(200)));
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "WouldBlock hit during handshake");
    }
    {
        // A server that hangs up instead of answering.
        Server server({script::close()}, Server::Mode::plain);
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca());
        ASSERT_FALSE(connection);
        // Only the prefix is checked, because the OS text for a hang-up mid-handshake can vary.
        EXPECT_EQ(connection.error().rfind("IO error: ", 0), 0u) << connection.error();
    }
    {
        // Trust anchors without any certificate are a configuration error, not a handshake error.
        Server server({script::wait_close()}, Server::Mode::plain);
        // The anchor text holds no certificate, so connect_tls fails with the fixed configuration
        // message rather than any handshake error.
        TrustAnchors empty{"not a certificate"};
        Options options = with_test_ca();
        options.anchors = &empty;
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "TLS-Konfiguration fehlgeschlagen: keine Stammzertifikate");
    }
}

TEST(Tls, ConnectFailureGivesTheOsText) {
    auto connection = Connection::connect_plain("127.0.0.1", peers::free_port(), with_test_ca());
    ASSERT_FALSE(connection);
    // OS errors are reported as the system message plus the Linux errno: 111 is ECONNREFUSED, 110
    // is ETIMEDOUT and 11 is EAGAIN.
    EXPECT_EQ(connection.error(), "Connection refused (os error 111)");
}

using std::chrono::milliseconds;

milliseconds since(std::chrono::steady_clock::time_point start) {
    // The elapsed time is truncated to whole milliseconds, which is fine for the upper bounds used
    // below.
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Tls, ConnectToAPortThatNeverAcceptsEndsAtTheConnectTimeOut) {
    peers::NeverAccepting never;
    Options options = with_test_ca();
    // The 300 ms connect_timeout has to cut the attempt short; the 5000 ms ceiling leaves wide
    // margin for a slow machine.
    options.connect_timeout = milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto connection = Connection::connect_plain("127.0.0.1", never.port(), options);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "Connection timed out (os error 110)");
    // Not the minutes of the kernel's SYN retries.
    EXPECT_LT(since(start), milliseconds(5000));
}

TEST(Tls, LowSpeedRuleEndsADrippingServer) {
    for (auto mode : {Server::Mode::plain, Server::Mode::implicit_tls}) {
        SCOPED_TRACE(mode == Server::Mode::plain ? "plain" : "TLS");
        // One byte every 100 ms: every read is answered well within the read time-out.
        Server server({script::paced(std::string(200, 'x') + "\r\n", 1, milliseconds(100))}, mode);
        Options options = with_test_ca(milliseconds(1000));
        options.low_speed_time = milliseconds(500);
        auto connection = mode == Server::Mode::plain ? Connection::connect_plain("127.0.0.1", server.port(), options)
                                                      : Connection::connect_tls("127.0.0.1", server.port(), options);
        ASSERT_TRUE(connection) << connection.error();
        auto start = std::chrono::steady_clock::now();
        LineReader reader(*connection);
        auto line = reader.read_line(1000);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error(), "Server zu langsam: weniger als 1024 Bytes in 500 ms");
        EXPECT_LT(since(start), milliseconds(5000));
        connection->close();
        // An empty finish() shows the server's script ended cleanly after the client closed.
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(Tls, SlowButSteadyTransferCompletes) {
    // 256 KiB in 8 KiB pieces 40 ms apart: over a second in all, longer than the read time-out
    // and the low-speed window, yet never slow within a window.
    std::string message = std::string(256 * 1024 - 2, 'm') + "\r\n";
    // The 256 KiB arrive as 32 pieces 40 ms apart, about 1.28 s in all. Each 400 ms window holds
    // about 10 pieces (80 KiB), far above the 1024-byte floor.
    Server server({script::paced(message, 8 * 1024, milliseconds(40))});
    Options options = with_test_ca(milliseconds(400));
    options.low_speed_time = milliseconds(400);
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
    ASSERT_TRUE(connection) << connection.error();
    // A message, not the answer to a command, which would have to end within its deadline.
    connection->begin_exchange(Exchange::transfer);
    LineReader reader(*connection);
    auto line = reader.read_line(message.size());
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, message);
    EXPECT_EQ(server.finish(), "");
}

TEST(Tls, LowSpeedRuleCountsPayloadNotTlsRecords) {
    // One byte every 10 ms is 60 bytes in the 600 ms window, but 60 TLS records of about 23 bytes
    // each on the wire: well over the floor if the records counted.
    Server server({script::paced(std::string(400, 'x') + "\r\n", 1, milliseconds(10))});
    Options options = with_test_ca();
    options.low_speed_time = milliseconds(600);
    // The 60 s exchange time-out takes the exchange bound out of play, so only the low-speed rule
    // can end this read.
    options.exchange_timeout = milliseconds(60000);
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
    ASSERT_TRUE(connection) << connection.error();
    auto start = std::chrono::steady_clock::now();
    LineReader reader(*connection);
    auto line = reader.read_line(1000);
    ASSERT_FALSE(line) << "the whole line came through the drip";
    EXPECT_EQ(line.error(), "Server zu langsam: weniger als 1024 Bytes in 600 ms");
    // Failing in the first 600 ms window keeps the total well under 3 s; if the TLS record bytes
    // were counted, the drip would run on for the whole 4 s line.
    EXPECT_LT(since(start), milliseconds(3000));
    connection->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(Tls, GreetingSpeedIsMeasuredFromTheEndOfTheHandshake) {
    // The handshake's certificates are well over 1024 bytes: counted in the greeting's window,
    // they would let a dripped greeting through the first window and fail it only in the second.
    Server server({script::paced(std::string(100, 'g') + "\r\n", 1, milliseconds(100))});
    Options options = with_test_ca();
    options.low_speed_time = milliseconds(1000);
    options.exchange_timeout = milliseconds(60000);
    // The clock starts before connect, so the 1700 ms ceiling covers the handshake plus one 1 s
    // window. A dripped greeting that wrongly survived into a second window would exceed it.
    auto start = std::chrono::steady_clock::now();
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
    ASSERT_TRUE(connection) << connection.error();
    LineReader reader(*connection);
    auto line = reader.read_line(1000);
    ASSERT_FALSE(line);
    // A 1000 ms window is shown as "1 s", while shorter windows are shown in ms.
    EXPECT_EQ(line.error(), "Server zu langsam: weniger als 1024 Bytes in 1 s");
    EXPECT_LT(since(start), milliseconds(1700));
    connection->close();
    EXPECT_EQ(server.finish(), "");
}

TEST(Tls, SilenceGetsTheTimeOutTextNotTheLowSpeedText) {
    for (auto mode : {Server::Mode::plain, Server::Mode::implicit_tls}) {
        SCOPED_TRACE(mode == Server::Mode::plain ? "plain" : "TLS");
        // The window ends when the read time-out does: nothing at all came, which is silence.
        Server server({script::expect("go"), script::wait_close()}, mode);
        Options options = with_test_ca(milliseconds(300));
        options.low_speed_time = milliseconds(300);
        auto connection = mode == Server::Mode::plain ? Connection::connect_plain("127.0.0.1", server.port(), options)
                                                      : Connection::connect_tls("127.0.0.1", server.port(), options);
        ASSERT_TRUE(connection) << connection.error();
        ASSERT_TRUE(connection->write_all("go\r\n").ok());
        char buffer[16];
        // No byte at all arrives in 300 ms, so read_some reports the plain EAGAIN time-out rather
        // than the low-speed message.
        auto n = connection->read_some(buffer, sizeof buffer);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), "Resource temporarily unavailable (os error 11)");
        connection->close();
        EXPECT_EQ(server.finish(), "");
    }
}

// 1100 bytes of a line that never ends, every 300 ms: just over the floor of 1024 bytes in every
// 400 ms window, for as long as the server likes.
std::string just_over_the_floor(int pieces) {
    std::string out;
    // Each 1100-byte piece uses the next letter, cycling through 'a' to 'z'; for example, 6 pieces
    // give 6600 bytes plus CRLF.
    for (int i = 0; i < pieces; ++i) out += std::string(1100, 'a' + i % 26);
    return out + "\r\n";
}

TEST(Tls, EachExchangeHasItsBound) {
    const milliseconds time_out(400);
    struct Case {
        const char* name;
        Exchange exchange;
        Step answer;
        std::size_t large_answer_bytes;
        std::string error;  // "" when the answer must arrive whole
    };
    // 12 * 8192 - 2 bytes plus CRLF is exactly 12 pieces of 8192 bytes.
    const std::string large(12 * 8192 - 2, 'L');
    // Command: 6 pieces at 300 ms take about 1.5 s, which exceeds the 800 ms command bound.
    // Transfer: 4 pieces take about 0.9 s, and every 400 ms window holds at least 1100 bytes, so
    // the line arrives. Large answer: the 96 KiB exceed large_answer_bytes (16 KiB), so the
    // command is judged by speed alone. Goodbye: 13 bytes at 50 ms need about 650 ms, which
    // exceeds the 400 ms bound.
    const Case cases[] = {
        {"a command ends at twice the time-out", Exchange::command,
         script::paced(just_over_the_floor(6), 1100, milliseconds(300)), 1024 * 1024,
         "Server zu langsam: Antwort nach 800 ms nicht vollständig"},
        {"a transfer goes on while it is fast enough", Exchange::transfer,
         script::paced(just_over_the_floor(4), 1100, milliseconds(300)), 1024 * 1024, ""},
        {"a large answer falls under the low-speed rule", Exchange::command,
         script::paced(large + "\r\n", 8192, milliseconds(100)), 16 * 1024, ""},
        {"a goodbye ends within the read time-out", Exchange::goodbye,
         script::paced("+OK bye bye\r\n", 1, milliseconds(50)), 1024 * 1024,
         "Server zu langsam: Antwort nach 400 ms nicht vollständig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server({script::expect("go"), c.answer});
        Options options = with_test_ca(time_out);
        options.low_speed_time = time_out;
        options.large_answer_bytes = c.large_answer_bytes;
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
        ASSERT_TRUE(connection) << connection.error();
        // The exchange kind passed with the write selects which bound governs the reads that
        // follow.
        ASSERT_TRUE(connection->write_all("go\r\n", c.exchange).ok());
        auto start = std::chrono::steady_clock::now();
        LineReader reader(*connection);
        auto line = reader.read_line(1024 * 1024);
        if (c.error.empty()) {
            ASSERT_TRUE(line) << line.error();
            // A size equal to the script text, CRLF included, shows the whole answer arrived as
            // one line.
            EXPECT_EQ(line->size(), c.answer.text.size());
        } else {
            ASSERT_FALSE(line) << "the answer came whole";
            EXPECT_EQ(line.error(), c.error);
            // Three time-outs (1200 ms) bound every failing case, including the 800 ms command
            // bound.
            EXPECT_LT(since(start), 3 * time_out);
        }
        connection->close();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(Tls, ConnectHasOneBoundAcrossAllAddresses) {
    peers::NeverAccepting never;
    Options options = with_test_ca();
    options.connect_timeout = milliseconds(1000);
    {
        // Two addresses that never answer cost one time-out, not one each.
        auto start = std::chrono::steady_clock::now();
        // A single 1000 ms connect_timeout covers both attempts, so finishing under 1600 ms rules
        // out waiting 1000 ms per address.
        auto connection = Connection::connect_addresses({"127.0.0.1", "127.0.0.1"}, never.port(), options);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "Connection timed out (os error 110)");
        EXPECT_LT(since(start), milliseconds(1600));
    }
    {
        // An address that never answers does not keep the next one from being tried.
        Server server({script::line("hi")}, Server::Mode::plain, "127.0.0.2", never.port());
        // Both addresses must use the same port, so only the address decides which attempt
        // succeeds.
        ASSERT_EQ(server.port(), never.port());
        options.connect_timeout = milliseconds(5000);
        auto start = std::chrono::steady_clock::now();
        auto connection = Connection::connect_addresses({"127.0.0.1", "127.0.0.2"}, never.port(), options);
        ASSERT_TRUE(connection) << connection.error();
        // Success well inside the 5000 ms connect_timeout shows the second address was tried while
        // the first was still pending.
        EXPECT_LT(since(start), milliseconds(2500));
        LineReader reader(*connection);
        EXPECT_EQ(reader.read_line(100).value(), "hi\r\n");
        EXPECT_EQ(server.finish(), "");
    }
    {
        // A refusal is no reason to wait for the attempt delay.
        auto refused = Connection::connect_addresses({"127.0.0.1", "127.0.0.1"}, peers::free_port(), options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
    }
}

TEST(Tls, StartTlsUpgradesAPlainConnection) {
    Server server({script::line("220 ready"), script::expect("STARTTLS"), script::line("220 go ahead"),
                   script::start_tls(), script::expect("EHLO me"), script::line("250 fine")},
                  Server::Mode::plain);
    auto connection = Connection::connect_plain("localhost", server.port(), with_test_ca());
    ASSERT_TRUE(connection) << connection.error();
    {
        // The plain reader lives in its own scope, so it is gone before the upgrade, and a new
        // reader is used afterwards.
        LineReader plain(*connection);
        EXPECT_EQ(plain.read_line(100).value(), "220 ready\r\n");
        ASSERT_TRUE(connection->write_all("STARTTLS\r\n").ok());
        EXPECT_EQ(plain.read_line(100).value(), "220 go ahead\r\n");
        // A byte buffered past "220 go ahead" would belong to the TLS handshake and would be lost
        // to start_tls, so the plain buffer must be empty here.
        EXPECT_EQ(plain.buffered(), 0u);
    }
    Status started = connection->start_tls("localhost");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(connection->is_tls());
    LineReader reader(*connection);
    ASSERT_TRUE(connection->write_all("EHLO me\r\n").ok());
    EXPECT_EQ(reader.read_line(100).value(), "250 fine\r\n");
    EXPECT_EQ(server.finish(), "");
    // SNI is taken from the name passed to start_tls.
    EXPECT_EQ(server.server_name(), "localhost");
}

TEST(Tls, ReadTimeOutAfterTheHandshake) {
    Server server({script::wait_close()});
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca(std::chrono::milliseconds(200)));
    ASSERT_TRUE(connection) << connection.error();
    char buffer[16];
    // After a successful handshake, a silent server makes read_some fail with EAGAIN once the 200
    // ms read time-out has passed.
    auto n = connection->read_some(buffer, sizeof buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Resource temporarily unavailable (os error 11)");
}

TEST(LineReader, LinesExactBytesAndTheEnd) {
    // A 4-byte buffer makes every line and literal cross buffer refills.
    Server server({script::send("a\r\nbb\n{5}\r\nhello world\r\nccc")});
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca());
    ASSERT_TRUE(connection) << connection.error();
    // The 4-byte buffer forces refills inside almost every line and literal. Lines end at LF
    // whether or not a CR precedes it.
    LineReader reader(*connection, 4);
    EXPECT_EQ(reader.read_line(100).value(), "a\r\n");
    EXPECT_EQ(reader.read_line(100).value(), "bb\n");
    EXPECT_EQ(reader.read_line(100).value(), "{5}\r\n");
    // read_exact takes raw bytes with no line handling; its count of 0 returns empty without
    // reading.
    EXPECT_EQ(reader.read_exact(5).value(), "hello");
    EXPECT_EQ(reader.read_exact(0).value(), "");
    EXPECT_EQ(reader.read_line(100).value(), " world\r\n");
    // At end of stream, read_line returns the unterminated rest and then "". read_exact, in
    // contrast, treats a short stream as an error.
    EXPECT_EQ(reader.read_line(100).value(), "ccc");  // cut off by the end of the stream
    EXPECT_EQ(reader.read_line(100).value(), "");
    auto beyond = reader.read_exact(1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "Verbindung unerwartet geschlossen");
}

TEST(LineReader, LongLinesAndShortLiterals) {
    Server server({script::send("12345678\n123456789\n{9}\r\nabc")});
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca());
    ASSERT_TRUE(connection) << connection.error();
    LineReader reader(*connection, 4);
    // The limit counts every byte, including LF: "12345678\n" is 9 bytes and passes, while
    // "123456789\n" is 10 and fails.
    EXPECT_EQ(reader.read_line(9).value(), "12345678\n");  // the limit counts the line end
    auto too_long = reader.read_line(9);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Zeile zu lang (über 9 Bytes)");

    Server literal({script::send("{9}\r\nabc")});
    auto second = Connection::connect_tls("127.0.0.1", literal.port(), with_test_ca());
    ASSERT_TRUE(second) << second.error();
    LineReader literal_reader(*second, 4);
    EXPECT_EQ(literal_reader.read_line(100).value(), "{9}\r\n");
    // The literal announces 9 bytes but only 3 follow before the stream ends, so read_exact fails
    // instead of returning the 3.
    auto short_literal = literal_reader.read_exact(9);
    ASSERT_FALSE(short_literal);
    EXPECT_EQ(short_literal.error(), "Verbindung unerwartet geschlossen");
}

}  // namespace
}  // namespace dravenor::tls
