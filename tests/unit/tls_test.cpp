#include "tls.hpp"

#include <gtest/gtest.h>

#include "peers/peers.hpp"

namespace dravenor::tls {
namespace {

namespace peers = test_peers;
namespace script = test_peers::script;
using Server = test_peers::ScriptedServer;

const TrustAnchors& test_anchors() {
    static TrustAnchors anchors = [] {
        auto ca = peers::test_ca();
        return ca ? ca.value()->anchors : TrustAnchors{};
    }();
    return anchors;
}

Options with_test_ca(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    Options options;
    options.anchors = &test_anchors();
    options.read_timeout = timeout;
    options.write_timeout = timeout;
    return options;
}

TEST(BuiltinRoots, HoldTheMozillaSet) {
    const std::string& pem = builtin_roots().pem;
    std::size_t count = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_GT(count, 100u);
}

TEST(Tls, DovecotAcceptedWithTheTestCaAsAnchor) {
    auto dovecot = peers::Dovecot::shared();
    ASSERT_TRUE(dovecot) << dovecot.error();
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto connection = Connection::connect_tls(host, dovecot.value()->imaps_port, with_test_ca());
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_TRUE(connection->is_tls());
        LineReader reader(*connection);
        auto greeting = reader.read_line(65536);
        ASSERT_TRUE(greeting) << greeting.error();
        EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
        ASSERT_TRUE(connection->write_all("a LOGOUT\r\n").ok());
    }
}

TEST(Tls, DovecotRefusedWithTheBuiltinRoots) {
    auto dovecot = peers::Dovecot::shared();
    ASSERT_TRUE(dovecot) << dovecot.error();
    Options options;  // the built-in roots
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
        EXPECT_FALSE(connection->is_tls());
    }
}

TEST(Tls, ServerNameIndicationOnlyForDnsNames) {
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
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca(std::chrono::milliseconds(200)));
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error(), "WouldBlock hit during handshake");
    }
    {
        // A server that hangs up instead of answering.
        Server server({script::close()}, Server::Mode::plain);
        auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca());
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().rfind("IO error: ", 0), 0u) << connection.error();
    }
    {
        // Trust anchors without any certificate are a configuration error, not a handshake error.
        Server server({script::wait_close()}, Server::Mode::plain);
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
    EXPECT_EQ(connection.error(), "Connection refused (os error 111)");
}

using std::chrono::milliseconds;

milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Tls, ConnectToAPortThatNeverAcceptsEndsAtTheConnectTimeOut) {
    peers::NeverAccepting never;
    Options options = with_test_ca();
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
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(Tls, SlowButSteadyTransferCompletes) {
    // 256 KiB in 8 KiB pieces 40 ms apart: over a second in all, longer than the read time-out
    // and the low-speed window, yet never slow within a window.
    std::string message = std::string(256 * 1024 - 2, 'm') + "\r\n";
    Server server({script::paced(message, 8 * 1024, milliseconds(40))});
    Options options = with_test_ca(milliseconds(400));
    options.low_speed_time = milliseconds(400);
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), options);
    ASSERT_TRUE(connection) << connection.error();
    LineReader reader(*connection);
    auto line = reader.read_line(message.size());
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, message);
    EXPECT_EQ(server.finish(), "");
}

TEST(Tls, StartTlsUpgradesAPlainConnection) {
    Server server({script::line("220 ready"), script::expect("STARTTLS"), script::line("220 go ahead"),
                   script::start_tls(), script::expect("EHLO me"), script::line("250 fine")},
                  Server::Mode::plain);
    auto connection = Connection::connect_plain("localhost", server.port(), with_test_ca());
    ASSERT_TRUE(connection) << connection.error();
    {
        LineReader plain(*connection);
        EXPECT_EQ(plain.read_line(100).value(), "220 ready\r\n");
        ASSERT_TRUE(connection->write_all("STARTTLS\r\n").ok());
        EXPECT_EQ(plain.read_line(100).value(), "220 go ahead\r\n");
        EXPECT_EQ(plain.buffered(), 0u);
    }
    Status started = connection->start_tls("localhost");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(connection->is_tls());
    LineReader reader(*connection);
    ASSERT_TRUE(connection->write_all("EHLO me\r\n").ok());
    EXPECT_EQ(reader.read_line(100).value(), "250 fine\r\n");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.server_name(), "localhost");
}

TEST(Tls, ReadTimeOutAfterTheHandshake) {
    Server server({script::wait_close()});
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca(std::chrono::milliseconds(200)));
    ASSERT_TRUE(connection) << connection.error();
    char buffer[16];
    auto n = connection->read_some(buffer, sizeof buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Resource temporarily unavailable (os error 11)");
}

TEST(LineReader, LinesExactBytesAndTheEnd) {
    // A 4-byte buffer makes every line and literal cross buffer refills.
    Server server({script::send("a\r\nbb\n{5}\r\nhello world\r\nccc")});
    auto connection = Connection::connect_tls("127.0.0.1", server.port(), with_test_ca());
    ASSERT_TRUE(connection) << connection.error();
    LineReader reader(*connection, 4);
    EXPECT_EQ(reader.read_line(100).value(), "a\r\n");
    EXPECT_EQ(reader.read_line(100).value(), "bb\n");
    EXPECT_EQ(reader.read_line(100).value(), "{5}\r\n");
    EXPECT_EQ(reader.read_exact(5).value(), "hello");
    EXPECT_EQ(reader.read_exact(0).value(), "");
    EXPECT_EQ(reader.read_line(100).value(), " world\r\n");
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
    EXPECT_EQ(reader.read_line(9).value(), "12345678\n");  // the limit counts the line end
    auto too_long = reader.read_line(9);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Zeile zu lang (über 9 Bytes)");

    Server literal({script::send("{9}\r\nabc")});
    auto second = Connection::connect_tls("127.0.0.1", literal.port(), with_test_ca());
    ASSERT_TRUE(second) << second.error();
    LineReader literal_reader(*second, 4);
    EXPECT_EQ(literal_reader.read_line(100).value(), "{9}\r\n");
    auto short_literal = literal_reader.read_exact(9);
    ASSERT_FALSE(short_literal);
    EXPECT_EQ(short_literal.error(), "Verbindung unerwartet geschlossen");
}

}  // namespace
}  // namespace dravenor::tls
