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
#include <vector>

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
    // How long the TCP connection may take, across every resolved address together.
    std::chrono::milliseconds connect_timeout{30000};
    // How long one read or one write may wait for the socket.
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // The low-speed rule: a server that moves fewer than low_speed_bytes of payload (what TLS
    // carries, not its records) within low_speed_time fails the exchange, however often a byte
    // trickles in. The window starts anew with every write and after the handshake, so it
    // measures one command and its answer; a slow but steady transfer passes. A window in which
    // nothing at all arrived is a silent server, which fails with the time-out text instead.
    std::size_t low_speed_bytes = 1024;
    std::chrono::milliseconds low_speed_time{30000};
    // The deadline of a whole Exchange::command, however its bytes trickle in; zero means twice
    // the read time-out.
    std::chrono::milliseconds exchange_timeout{0};
    // A command exchange whose answer has brought more payload than this (the listing of a huge
    // mailbox) is bounded by the low-speed rule alone from then on.
    std::size_t large_answer_bytes = 1024 * 1024;
    // nullptr: the built-in roots.
    const TrustAnchors* anchors = nullptr;
    // The budget that what the protocol keeps of the server's answers counts against; nullptr:
    // the process's one budget (memory::process_budget).
    memory::Budget* budget = nullptr;
};

// What an exchange (a command and its answer) carries, which decides what bounds it.
enum class Exchange {
    // No message body: the whole exchange ends within the exchange time-out, unless its answer
    // grows past large_answer_bytes.
    command,
    // A message body moves (a retrieval or an upload): the low-speed rule and the read and write
    // time-outs bound it, so a slow but steady transfer completes.
    transfer,
    // A goodbye (LOGOUT, QUIT) after the work is done: the whole exchange ends within
    // goodbye_timeout, or the read time-out if that is shorter.
    goodbye,
    // More bytes of the exchange that is running (the literal of a command): its bounds stand.
    continued,
};

// The bound of a goodbye exchange.
inline constexpr std::chrono::milliseconds goodbye_timeout{3000};

// The error text of the low-speed rule, for example
// "Server zu langsam: weniger als 1024 Bytes in 30 s".
std::string too_slow_text(const Options& options);

// The error text of an exchange that passed its deadline, for example
// "Server zu langsam: Antwort nach 60 s nicht vollständig".
std::string deadline_text(std::chrono::milliseconds deadline);

class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TCP to the resolved addresses, one bound (the connect time-out) for all of them together:
    // the addresses are tried in turn, and when one does not answer within 250 ms the next one
    // starts beside it (RFC 8305 section 5); the first to accept wins. The connection begins
    // with an Exchange::command (the greeting). Fails with the OS text of the last failed attempt,
    // or "Connection timed out (os error 110)" when the time-out ran out.
    static Result<Connection> connect_plain(const std::string& host, std::uint16_t port, const Options& options);

    // connect_plain for numeric addresses ("127.0.0.1", "::1"), tried in the order given.
    static Result<Connection> connect_addresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                                const Options& options);

    // TCP as above and a TLS handshake with the host as server name (SNI for DNS names only;
    // the certificate must match the host name or IP address). Handshake failures give
    // "IO error: " + the TLS text, or "WouldBlock hit during handshake" when the read time-out
    // ran out during the handshake.
    static Result<Connection> connect_tls(const std::string& host, std::uint16_t port, const Options& options);

    // Upgrades a plain connection to TLS (STARTTLS), with the same checks and error forms. Bytes
    // that a LineReader buffered before the upgrade came unprotected: the caller must refuse to
    // go on when LineReader::buffered() is not 0 (RFC 3207 section 4.2). A failed upgrade closes
    // the connection. The handshake begins an Exchange::command that the next answer (a
    // greeting) shares.
    Status start_tls(const std::string& host);

    bool is_tls() const;

    // Reads what is available, at most size bytes; 0 means the peer closed the stream.
    // A read time-out fails with "Resource temporarily unavailable (os error 11)", the low-speed
    // rule with too_slow_text, the exchange's deadline with deadline_text, a reset with the OS or
    // TLS text.
    Result<std::size_t> read_some(char* buffer, std::size_t size);

    // Writes every byte or fails with the OS or TLS text (time-outs as for read_some). Unless
    // the exchange is Exchange::continued, the write begins a new exchange of that kind, which
    // its answer shares.
    Status write_all(std::string_view bytes, Exchange exchange = Exchange::command);

    // Begins a new exchange without writing: the wait for an answer that follows an upload.
    void begin_exchange(Exchange exchange);

    // Waits until everything written has left this machine (the socket's send queue is empty,
    // SIOCOUTQ), so that the wait for an answer does not start while the kernel still sends.
    // The low-speed rule counts the bytes that leave the queue; a queue that does not move for
    // a whole window fails with the time-out text. An answer that arrives meanwhile ends the
    // wait: the reads that follow report it.
    Status wait_sent();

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
