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

namespace dravenor::tls {

// Root certificates in PEM form.
struct TrustAnchors {
    std::string pem;
};

// The public roots compiled into the program.
const TrustAnchors& builtin_roots();

struct Options {
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // nullptr: the built-in roots.
    const TrustAnchors* anchors = nullptr;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TCP to each resolved address in turn, then the socket time-outs. Fails with the OS text.
    static Result<Connection> connect_plain(const std::string& host, std::uint16_t port, const Options& options);

    // TCP as above and a TLS handshake with the host as server name (SNI for DNS names only;
    // the certificate must match the host name or IP address). Handshake failures give
    // "IO error: " + the TLS text, or "WouldBlock hit during handshake" when the read time-out
    // ran out during the handshake.
    static Result<Connection> connect_tls(const std::string& host, std::uint16_t port, const Options& options);

    // Upgrades a plain connection to TLS (STARTTLS), with the same checks and error forms. Bytes
    // that a LineReader buffered before the upgrade came unprotected: the caller must refuse to
    // go on when LineReader::buffered() is not 0 (RFC 3207 section 4.2).
    Status start_tls(const std::string& host);

    bool is_tls() const;

    // Reads what is available, at most size bytes; 0 means the peer closed the stream.
    // A time-out or a reset fails with the OS or TLS text.
    Result<std::size_t> read_some(char* buffer, std::size_t size);

    // Writes every byte or fails with the OS or TLS text.
    Status write_all(std::string_view bytes);

    // Closes without any protocol goodbye.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Buffered reading of lines and of exact byte counts (IMAP literals) from a Connection.
class LineReader {
public:
    explicit LineReader(Connection& connection, std::size_t buffer_size = 8192);

    // The next line including its "\n" (and "\r" before it, if any). At the end of the stream
    // with nothing read it returns ""; at the end in mid-line it returns the partial line without
    // "\n". A line longer than max_length fails with "Zeile zu lang (über <max_length> Bytes)".
    Result<std::string> read_line(std::size_t max_length);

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
