#pragma once
// The one TLS client connection of the mail protocols (IMAP, POP3, SMTP), and the buffered
// line-and-literal reader they all read through.
//
// Certificates are checked against trust anchors that the caller passes; the default is the set
// of public roots built into the program. The operating system's certificate store is never read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace dravenor::memory {
class Budget;
}

namespace dravenor::tls {

// Root certificates in PEM form.
struct TrustAnchors {
    std::string pem;
};

// The public roots compiled into the program.
const TrustAnchors& builtin_roots();

struct Options {
    // How long one resolved address may take to accept the TCP connection.
    std::chrono::milliseconds connect_timeout{30000};
    // How long one read or one write may wait for the socket.
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // The low-speed rule: a server that moves fewer than low_speed_bytes within low_speed_time
    // fails the exchange, however often a byte trickles in. The window starts anew with every
    // write, so it measures one command and its answer; a slow but steady transfer passes.
    std::size_t low_speed_bytes = 1024;
    std::chrono::milliseconds low_speed_time{30000};
    // nullptr: the built-in roots.
    const TrustAnchors* anchors = nullptr;
    // The budget that what the protocol keeps of the server's answers counts against; nullptr:
    // the process's one budget (memory::process_budget).
    memory::Budget* budget = nullptr;
};

// The error text of the low-speed rule, for example
// "Server zu langsam: weniger als 1024 Bytes in 30 s".
std::string too_slow_text(const Options& options);

class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TCP to each resolved address in turn, each attempt bounded by the connect time-out. Fails
    // with the OS text of the last attempt ("Connection timed out (os error 110)" when the
    // time-out ran out).
    static Result<Connection> connect_plain(const std::string& host, std::uint16_t port, const Options& options);

    // TCP as above and a TLS handshake with the host as server name (SNI for DNS names only;
    // the certificate must match the host name or IP address). Handshake failures give
    // "IO error: " + the TLS text, or "WouldBlock hit during handshake" when the read time-out
    // ran out during the handshake.
    static Result<Connection> connect_tls(const std::string& host, std::uint16_t port, const Options& options);

    // Upgrades a plain connection to TLS (STARTTLS), with the same checks and error forms. Bytes
    // that a LineReader buffered before the upgrade came unprotected: the caller must refuse to
    // go on when LineReader::buffered() is not 0 (RFC 3207 section 4.2). A failed upgrade closes
    // the connection.
    Status start_tls(const std::string& host);

    bool is_tls() const;

    // Reads what is available, at most size bytes; 0 means the peer closed the stream.
    // A read time-out fails with "Resource temporarily unavailable (os error 11)", the low-speed
    // rule with too_slow_text, a reset with the OS or TLS text.
    Result<std::size_t> read_some(char* buffer, std::size_t size);

    // Writes every byte or fails with the OS or TLS text (time-outs as for read_some). A write
    // starts a new exchange for the low-speed rule.
    Status write_all(std::string_view bytes);

    // Shortens (or lengthens) the wait of every later read, for an answer that is only a courtesy.
    void set_read_timeout(std::chrono::milliseconds timeout);

    // Closes without any protocol goodbye.
    void close();

    // The socket and its TLS state; known only inside tls.cpp.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Buffered reading of lines and of exact byte counts (IMAP literals) from a Connection.
class LineReader {
public:
    explicit LineReader(Connection& connection, std::size_t buffer_size = 8192);

    // The next line including its "\n" (and "\r" before it, if any). At the end of the stream
    // with nothing read it returns ""; at the end in mid-line it returns the partial line without
    // "\n". A line longer than max_length bytes, its line end counted, fails with
    // "Zeile zu lang (über <max_length> Bytes)".
    Result<std::string> read_line(std::size_t max_length);

    // Appends the next bytes of the current line to `line` until it ends with "\n", the stream
    // ends, or `line` holds max_length bytes. True when the line is complete (or the stream
    // ended), false when max_length stopped it: the caller decides whether it may grow further.
    Result<bool> read_line_part(std::string& line, std::size_t max_length);

    // Exactly n bytes; fails with "Verbindung unerwartet geschlossen" if the stream ends first.
    Result<std::string> read_exact(std::size_t n);

    Connection& connection() { return connection_; }

    // Bytes read from the connection but not yet handed out.
    std::size_t buffered() const { return end_ - start_; }

private:
    Result<bool> fill();

    Connection& connection_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace dravenor::tls
