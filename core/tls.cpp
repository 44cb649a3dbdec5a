#include "tls.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "files.hpp"

namespace dravenor::tls {
namespace {

std::string os_text(int code) { return files::os_error_text(code); }

bool is_ip_literal(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// Milliseconds until `until` for poll(2), rounded up so a wait never ends just short of it.
int poll_ms(Clock::time_point now, Clock::time_point until) {
    if (until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// The newest error of OpenSSL's per-thread queue as text ("certificate verify failed"); the
// queue is emptied so a later call starts clean.
std::string openssl_error_text() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return "";
    const char* reason = ERR_reason_error_string(last);
    if (reason != nullptr) return reason;
    char buffer[256];
    ERR_error_string_n(last, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// The socket and what the time-outs need. The socket is non-blocking: every wait goes through
// wait_for, which bounds it by the read or write time-out, by the low-speed window and by the
// deadline of the exchange.
struct Connection::Impl {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    Options options;
    // The running exchange: its deadline (none for a transfer), the length of that deadline for
    // the error text, and the payload its answer has brought so far.
    Exchange exchange = Exchange::command;
    Clock::time_point deadline = Clock::time_point::max();
    std::chrono::milliseconds deadline_length{0};
    std::size_t exchange_received = 0;
    // The low-speed window: when it began and how much payload moved since. Only during the
    // handshake, which has no payload, are the socket's bytes counted.
    Clock::time_point window_start = Clock::now();
    std::size_t window_bytes = 0;
    bool handshaking = false;

    ~Impl() { shut(); }

    void shut() {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        context = nullptr;
        fd = -1;
    }

    void new_window() {
        window_start = Clock::now();
        window_bytes = 0;
    }

    std::chrono::milliseconds command_deadline() const {
        return options.exchange_timeout.count() > 0 ? options.exchange_timeout : 2 * options.read_timeout;
    }

    void begin_exchange(Exchange kind) {
        if (kind == Exchange::continued) {
            new_window();
            return;
        }
        exchange = kind;
        exchange_received = 0;
        auto now = Clock::now();
        deadline = Clock::time_point::max();
        if (kind == Exchange::command) deadline_length = command_deadline();
        if (kind == Exchange::goodbye) deadline_length = std::min(goodbye_timeout, options.read_timeout);
        if (kind != Exchange::transfer) deadline = now + deadline_length;
        new_window();
    }

    void count_sent(std::size_t n) { window_bytes += n; }

    void count_received(std::size_t n) {
        window_bytes += n;
        exchange_received += n;
        // A large answer is a transfer in all but name: only its speed counts from here on.
        if (exchange == Exchange::command && exchange_received > options.large_answer_bytes)
            deadline = Clock::time_point::max();
    }

    Status check_deadline() const {
        if (Clock::now() >= deadline) return fail(deadline_text(deadline_length));
        return Status::success();
    }

    enum class Waited { ready, timed_out, silent, too_slow, past_deadline };
    Waited wait_for(short events, std::chrono::milliseconds timeout);
    // wait_for with the time-out of the direction; a wait that runs out fails as a blocking
    // socket with SO_RCVTIMEO or SO_SNDTIMEO does (EAGAIN), the low-speed rule and the deadline
    // with their texts.
    Status wait_io(short events);
    Status failure(Waited waited) const;
    Status handshake(const std::string& host);

    // A connection on a connected socket, its first exchange (the greeting) begun.
    static Connection adopt(int fd, const Options& options) {
        Connection connection;
        connection.impl_->fd = fd;
        connection.impl_->options = options;
        connection.impl_->begin_exchange(Exchange::command);
        return connection;
    }
};

Connection::Impl::Waited Connection::Impl::wait_for(short events, std::chrono::milliseconds timeout) {
    auto wait_end = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return Waited::past_deadline;
        auto window_end = window_start + options.low_speed_time;
        if (now >= window_end) {
            // Nothing at all is silence, which the time-out text describes; a trickle is slowness.
            if (window_bytes == 0) return Waited::silent;
            if (window_bytes < options.low_speed_bytes) return Waited::too_slow;
            window_start = now;
            window_bytes = 0;
            window_end = now + options.low_speed_time;
        }
        if (now >= wait_end) return Waited::timed_out;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, poll_ms(now, std::min({wait_end, window_end, deadline})));
        // Errors and hang-ups count as ready: the next read or write reports them.
        if (rc > 0 || (rc < 0 && errno != EINTR)) return Waited::ready;
    }
}

Status Connection::Impl::failure(Waited waited) const {
    switch (waited) {
        case Waited::ready:
            return Status::success();
        case Waited::too_slow:
            return fail(too_slow_text(options));
        case Waited::past_deadline:
            return fail(deadline_text(deadline_length));
        case Waited::timed_out:
        case Waited::silent:
            break;
    }
    return fail(os_text(EAGAIN));
}

Status Connection::Impl::wait_io(short events) {
    return failure(wait_for(events, events == POLLIN ? options.read_timeout : options.write_timeout));
}

namespace {

// --- a socket BIO that writes with MSG_NOSIGNAL ---------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone
// and would kill the whole program. This one keeps errno intact for the error texts and, during
// the handshake only, counts the bytes for the low-speed rule.

Connection::Impl* bio_impl(BIO* bio) { return static_cast<Connection::Impl*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int length) {
    Connection::Impl* impl = bio_impl(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(impl->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) {
            if (impl->handshaking) impl->window_bytes += static_cast<std::size_t>(n);
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int length) {
    Connection::Impl* impl = bio_impl(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::recv(impl->fd, data, static_cast<std::size_t>(length), 0);
        if (n >= 0) {
            if (n == 0) errno = 0;
            if (impl->handshaking) impl->window_bytes += static_cast<std::size_t>(n);
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO*, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dravenor socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// --- trust stores ----------------------------------------------------------------------------

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

Result<StorePtr> store_from_pem(const std::string& pem) {
    StorePtr store(X509_STORE_new());
    if (!store) return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
    if (bio == nullptr) return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    // The loop ends on "no start line" at the end of the text: that is not an error.
    ERR_clear_error();
    if (added == 0) return fail("TLS-Konfiguration fehlgeschlagen: keine Stammzertifikate");
    return store;
}

// The built-in set is parsed once per process; an X509_STORE may be shared by many SSL_CTX.
Result<X509_STORE*> builtin_store() {
    static std::once_flag once;
    static X509_STORE* store = nullptr;
    static std::string error;
    std::call_once(once, [] {
        auto built = store_from_pem(builtin_roots().pem);
        if (built) {
            store = built.value().release();
        } else {
            error = built.error();
        }
    });
    if (store == nullptr) return fail(error);
    return store;
}

}  // namespace

std::string too_slow_text(const Options& options) {
    return "Server zu langsam: weniger als " + std::to_string(options.low_speed_bytes) + " Bytes in " +
           duration_text(options.low_speed_time);
}

std::string deadline_text(std::chrono::milliseconds deadline) {
    return "Server zu langsam: Antwort nach " + duration_text(deadline) + " nicht vollständig";
}

Status Connection::Impl::handshake(const std::string& host) {
    ERR_clear_error();
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
    if (options.anchors == nullptr) {
        auto store = builtin_store();
        if (!store) return store.take_error();
        SSL_CTX_set1_cert_store(context, store.value());
    } else {
        auto store = store_from_pem(options.anchors->pem);
        if (!store) return store.take_error();
        SSL_CTX_set_cert_store(context, store.value().release());
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A peer that drops the TCP connection without close_notify reads as the end of the stream;
    // the protocols above detect truncation themselves (POP3's final dot, IMAP's tagged reply).
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);

    ssl = SSL_new(context);
    if (ssl == nullptr) return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
    const BIO_METHOD* method = socket_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    // Partial writes let the low-speed rule see a large message leave record by record.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (is_ip_literal(host)) {
        // RFC 6066 section 3: literal IP addresses are not sent as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
            return fail("TLS-Konfiguration fehlgeschlagen: " + openssl_error_text());
        }
    }

    // The handshake and the greeting after it are one exchange, so a handshake that drags does
    // not get a bound of its own on top of the greeting's.
    begin_exchange(Exchange::command);
    handshaking = true;
    int rc = 0;
    int saved_errno = 0;
    int code = 0;
    for (;;) {
        errno = 0;
        rc = SSL_connect(ssl);
        if (rc == 1) {
            handshaking = false;
            // The certificates filled the window with bytes that are no answer: the greeting's
            // speed is measured from here.
            new_window();
            return Status::success();
        }
        saved_errno = errno;
        code = SSL_get_error(ssl, rc);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
        bool reading = code == SSL_ERROR_WANT_READ;
        // A handshake that runs out of time, whichever bound ends it, fails as a read that
        // would block.
        if (wait_for(reading ? POLLIN : POLLOUT, reading ? options.read_timeout : options.write_timeout) !=
            Waited::ready) {
            ERR_clear_error();
            handshaking = false;
            return fail("WouldBlock hit during handshake");
        }
    }
    handshaking = false;
    std::string text = openssl_error_text();
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        std::string reason = X509_verify_cert_error_string(verify);
        text = text.empty() ? reason : text + ": " + reason;
    }
    if (text.empty()) {
        text = saved_errno != 0 ? os_text(saved_errno) : "connection closed by the server during the handshake";
    }
    return fail("IO error: " + text);
}

namespace {

// One resolved address to connect to.
struct Target {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// RFC 8305 section 4: the families take turns, starting with the one the resolver put first,
// so that a family that does not work at all costs one attempt delay, not its whole list.
std::vector<Target> interleaved(std::vector<Target> targets) {
    if (targets.empty()) return targets;
    int first = targets.front().family;
    std::vector<Target> preferred;
    std::vector<Target> others;
    for (auto& target : targets) (target.family == first ? preferred : others).push_back(target);
    std::vector<Target> out;
    for (std::size_t i = 0; i < std::max(preferred.size(), others.size()); ++i) {
        if (i < preferred.size()) out.push_back(preferred[i]);
        if (i < others.size()) out.push_back(others[i]);
    }
    return out;
}

// How long an attempt runs alone before the next address starts beside it (RFC 8305 section 5
// recommends 250 ms).
constexpr std::chrono::milliseconds attempt_delay{250};

// Non-blocking connects to the targets in order, a new one every attempt_delay or as soon as
// the running ones have failed, all within one time-out. The first that connects is returned
// and the others are closed. Else -1 with error set to the errno of the last failure
// (ETIMEDOUT when the time ran out, as a blocking connect reports a lost SYN).
int connect_first(const std::vector<Target>& targets, std::chrono::milliseconds timeout, int& error) {
    auto deadline = Clock::now() + timeout;
    std::vector<int> pending;
    auto close_pending = [&] {
        for (int fd : pending) ::close(fd);
        pending.clear();
    };
    std::size_t next = 0;
    auto next_start = Clock::now();
    error = ECONNREFUSED;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) {
            close_pending();
            error = ETIMEDOUT;
            return -1;
        }
        if (next < targets.size() && (pending.empty() || now >= next_start)) {
            const Target& target = targets[next++];
            int fd = ::socket(target.family, target.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, target.protocol);
            if (fd < 0) {
                error = errno;
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0) {
                close_pending();
                return fd;
            }
            if (errno != EINPROGRESS && errno != EINTR) {
                error = errno;
                ::close(fd);
                continue;
            }
            pending.push_back(fd);
            next_start = now + attempt_delay;
            continue;
        }
        if (pending.empty()) return -1;
        auto until = next < targets.size() ? std::min(deadline, next_start) : deadline;
        std::vector<pollfd> polled;
        for (int fd : pending) polled.push_back(pollfd{fd, POLLOUT, 0});
        int rc = ::poll(polled.data(), polled.size(), poll_ms(now, until));
        if (rc < 0 && errno != EINTR) {
            error = errno;
            close_pending();
            return -1;
        }
        if (rc <= 0) continue;
        std::vector<int> still;
        for (const pollfd& p : polled) {
            if (p.revents == 0) {
                still.push_back(p.fd);
                continue;
            }
            int failed = 0;
            socklen_t length = sizeof failed;
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &failed, &length) != 0) failed = errno;
            if (failed == 0) {
                for (int fd : pending) {
                    if (fd != p.fd) ::close(fd);
                }
                return p.fd;
            }
            error = failed;
            ::close(p.fd);
            // A failed attempt makes room for the next address at once.
            next_start = now;
        }
        pending = std::move(still);
    }
}

Result<std::vector<Target>> resolve(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return fail(os_text(errno));
        return fail(std::string("failed to lookup address information: ") + gai_strerror(rc));
    }
    std::vector<Target> targets;
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Target target;
        target.family = at->ai_family;
        target.socktype = at->ai_socktype;
        target.protocol = at->ai_protocol;
        std::memcpy(&target.address, at->ai_addr, at->ai_addrlen);
        target.length = at->ai_addrlen;
        targets.push_back(target);
    }
    freeaddrinfo(found);
    return targets;
}

}  // namespace

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Result<Connection> Connection::connect_plain(const std::string& host, std::uint16_t port, const Options& options) {
    auto targets = resolve(host, port, 0);
    if (!targets) return targets.take_error();
    int error = 0;
    int fd = connect_first(interleaved(std::move(*targets)), options.connect_timeout, error);
    if (fd < 0) return fail(os_text(error));
    return Impl::adopt(fd, options);
}

Result<Connection> Connection::connect_addresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                                 const Options& options) {
    std::vector<Target> targets;
    for (const auto& address : addresses) {
        auto found = resolve(address, port, AI_NUMERICHOST);
        if (!found) return found.take_error();
        targets.insert(targets.end(), found->begin(), found->end());
    }
    int error = 0;
    int fd = connect_first(targets, options.connect_timeout, error);
    if (fd < 0) return fail(os_text(error));
    return Impl::adopt(fd, options);
}

Result<Connection> Connection::connect_tls(const std::string& host, std::uint16_t port, const Options& options) {
    auto connection = connect_plain(host, port, options);
    if (!connection) return connection;
    Status started = connection->start_tls(host);
    if (!started) return started.take_error();
    return connection;
}

Status Connection::start_tls(const std::string& host) {
    if (!impl_ || impl_->fd < 0) return fail("IO error: Verbindung ist geschlossen");
    if (impl_->ssl != nullptr) return fail("IO error: TLS ist bereits aktiv");
    Status status = impl_->handshake(host);
    if (!status) {
        impl_->shut();
        return status;
    }
    return Status::success();
}

bool Connection::is_tls() const { return impl_ && impl_->ssl != nullptr; }

Result<std::size_t> Connection::read_some(char* buffer, std::size_t size) {
    if (!impl_ || impl_->fd < 0) return fail(os_text(EBADF));
    if (size == 0) return std::size_t{0};
    int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    Impl& impl = *impl_;
    // A server that answers quickly but never finishes meets the deadline here, not in a wait.
    if (auto in_time = impl.check_deadline(); !in_time) return in_time.take_error();
    if (impl.ssl == nullptr) {
        for (;;) {
            ssize_t n = ::recv(impl.fd, buffer, static_cast<std::size_t>(length), 0);
            if (n >= 0) {
                impl.count_received(static_cast<std::size_t>(n));
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_text(errno));
            if (auto waited = impl.wait_io(POLLIN); !waited) return waited.take_error();
        }
    }
    int n = 0;
    int saved_errno = 0;
    int code = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        n = SSL_read(impl.ssl, buffer, length);
        if (n > 0) {
            impl.count_received(static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        saved_errno = errno;
        code = SSL_get_error(impl.ssl, n);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
        if (auto waited = impl.wait_io(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !waited) {
            ERR_clear_error();
            return waited.take_error();
        }
    }
    if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (code == SSL_ERROR_SYSCALL) {
        std::string text = openssl_error_text();
        if (saved_errno != 0) return fail(os_text(saved_errno));
        if (text.empty()) return std::size_t{0};
        return fail(text);
    }
    std::string text = openssl_error_text();
    return fail(text.empty() ? std::string("TLS error") : text);
}

Status Connection::write_all(std::string_view bytes, Exchange exchange) {
    if (!impl_ || impl_->fd < 0) return fail(os_text(EBADF));
    Impl& impl = *impl_;
    impl.begin_exchange(exchange);
    if (auto in_time = impl.check_deadline(); !in_time) return in_time;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = std::min<std::size_t>(bytes.size() - done, INT_MAX);
        if (impl.ssl == nullptr) {
            ssize_t n = ::send(impl.fd, bytes.data() + done, chunk, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_text(errno));
                if (auto waited = impl.wait_io(POLLOUT); !waited) return waited;
                continue;
            }
            impl.count_sent(static_cast<std::size_t>(n));
            done += static_cast<std::size_t>(n);
            continue;
        }
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(impl.ssl, bytes.data() + done, static_cast<int>(chunk));
        if (n > 0) {
            impl.count_sent(static_cast<std::size_t>(n));
            done += static_cast<std::size_t>(n);
            continue;
        }
        int saved_errno = errno;
        int code = SSL_get_error(impl.ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            if (auto waited = impl.wait_io(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !waited) return waited;
            continue;
        }
        std::string text = openssl_error_text();
        if (saved_errno != 0 && code == SSL_ERROR_SYSCALL) return fail(os_text(saved_errno));
        if (!text.empty()) return fail(text);
        return fail(os_text(saved_errno != 0 ? saved_errno : EPIPE));
    }
    // The answer's speed is measured from the moment the command is out.
    impl.new_window();
    return Status::success();
}

void Connection::begin_exchange(Exchange exchange) {
    if (impl_) impl_->begin_exchange(exchange);
}

namespace {

// Bytes written but not yet acknowledged by the peer, or -1 when the kernel cannot tell.
int send_queue(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

// How often the send queue is looked at while it drains.
constexpr std::chrono::milliseconds drain_step{10};

}  // namespace

Status Connection::wait_sent() {
    if (!impl_ || impl_->fd < 0) return fail(os_text(EBADF));
    Impl& impl = *impl_;
    int queued = send_queue(impl.fd);
    auto moved = Clock::now();
    while (queued > 0) {
        auto waited = impl.wait_for(POLLIN, drain_step);
        if (waited == Impl::Waited::ready) {
            // Something came back (an early answer, a hang-up): the reads that follow tell what.
            if (impl.ssl == nullptr) break;
            // Unless it was only TLS housekeeping, such as a session ticket, with no payload.
            char c;
            ERR_clear_error();
            int n = SSL_peek(impl.ssl, &c, 1);
            int code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(impl.ssl, n);
            ERR_clear_error();
            if (code != SSL_ERROR_WANT_READ) break;
            continue;
        }
        if (waited != Impl::Waited::timed_out) return impl.failure(waited);
        int now_queued = send_queue(impl.fd);
        if (now_queued < 0) break;
        auto now = Clock::now();
        if (now_queued < queued) {
            impl.count_sent(static_cast<std::size_t>(queued - now_queued));
            moved = now;
        } else if (now - moved >= impl.options.write_timeout) {
            return fail(os_text(EAGAIN));
        }
        queued = now_queued;
    }
    impl.new_window();
    return Status::success();
}

void Connection::close() {
    if (impl_) impl_->shut();
}

// --- LineReader ------------------------------------------------------------------------------

LineReader::LineReader(Connection& connection, std::size_t buffer_size)
    : connection_(connection), buffer_(std::max<std::size_t>(buffer_size, 1), '\0') {}

Result<bool> LineReader::fill() {
    start_ = 0;
    end_ = 0;
    auto n = connection_.read_some(buffer_.data(), buffer_.size());
    if (!n) return n.take_error();
    end_ = n.value();
    return end_ > 0;
}

Result<bool> LineReader::read_line_part(std::string& line, std::size_t max_length) {
    for (;;) {
        if (start_ == end_) {
            auto more = fill();
            if (!more) return more.take_error();
            if (!more.value()) return true;
        }
        if (line.size() >= max_length) return false;
        const char* begin = buffer_.data() + start_;
        std::size_t room = std::min(end_ - start_, max_length - line.size());
        const void* found = std::memchr(begin, '\n', room);
        std::size_t take =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) + 1 : room;
        line.append(begin, take);
        start_ += take;
        if (found != nullptr) return true;
    }
}

Result<std::string> LineReader::read_line(std::size_t max_length) {
    std::string line;
    auto complete = read_line_part(line, max_length);
    if (!complete) return complete.take_error();
    // A line of exactly max_length bytes is whole only when its last byte is the line end.
    if (!*complete) return fail("Zeile zu lang (über " + std::to_string(max_length) + " Bytes)");
    return line;
}

Result<std::string> LineReader::read_exact(std::size_t n) {
    std::string out;
    // One block of the final size: growing by doubling would briefly hold one and a half times
    // the bytes, and a block with room to spare for good. The caller has capped n.
    out.reserve(n);
    while (out.size() < n) {
        if (start_ == end_) {
            auto more = fill();
            if (!more) return more.take_error();
            if (!more.value()) return fail("Verbindung unerwartet geschlossen");
        }
        std::size_t take = std::min(n - out.size(), end_ - start_);
        out.append(buffer_.data() + start_, take);
        start_ += take;
    }
    return out;
}

}  // namespace dravenor::tls
