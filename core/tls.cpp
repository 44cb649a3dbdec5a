#include "tls.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
// wait_for, which bounds it by the read or write time-out and by the low-speed window.
struct Connection::Impl {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    Options options;
    // The low-speed window: when it began and how many bytes moved since, counted on the socket
    // (TLS records included) so that a record dripped byte by byte counts as what it is.
    Clock::time_point window_start = Clock::now();
    std::size_t window_bytes = 0;

    ~Impl() { shut(); }

    void shut() {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        context = nullptr;
        fd = -1;
    }

    void new_exchange() {
        window_start = Clock::now();
        window_bytes = 0;
    }

    enum class Waited { ready, timed_out, too_slow };
    Waited wait_for(short events, std::chrono::milliseconds timeout);
    // wait_for with the time-out of the direction; a wait that runs out fails as a blocking
    // socket with SO_RCVTIMEO or SO_SNDTIMEO does (EAGAIN), the low-speed rule with its text.
    Status wait_io(short events);
    Status handshake(const std::string& host);
};

Connection::Impl::Waited Connection::Impl::wait_for(short events, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        auto window_end = window_start + options.low_speed_time;
        if (now >= window_end) {
            if (window_bytes < options.low_speed_bytes) return Waited::too_slow;
            window_start = now;
            window_bytes = 0;
            window_end = now + options.low_speed_time;
        }
        if (now >= deadline) return Waited::timed_out;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, poll_ms(now, std::min(deadline, window_end)));
        // Errors and hang-ups count as ready: the next read or write reports them.
        if (rc > 0 || (rc < 0 && errno != EINTR)) return Waited::ready;
    }
}

Status Connection::Impl::wait_io(short events) {
    auto waited = wait_for(events, events == POLLIN ? options.read_timeout : options.write_timeout);
    if (waited == Waited::too_slow) return fail(too_slow_text(options));
    if (waited == Waited::timed_out) return fail(os_text(EAGAIN));
    return Status::success();
}

namespace {

// --- a socket BIO that writes with MSG_NOSIGNAL ---------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone
// and would kill the whole program. This one keeps errno intact for the error texts and counts
// the bytes for the low-speed rule.

Connection::Impl* bio_impl(BIO* bio) { return static_cast<Connection::Impl*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int length) {
    Connection::Impl* impl = bio_impl(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(impl->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) {
            impl->window_bytes += static_cast<std::size_t>(n);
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
            impl->window_bytes += static_cast<std::size_t>(n);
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

    new_exchange();
    int rc = 0;
    int saved_errno = 0;
    int code = 0;
    for (;;) {
        errno = 0;
        rc = SSL_connect(ssl);
        if (rc == 1) return Status::success();
        saved_errno = errno;
        code = SSL_get_error(ssl, rc);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
        bool reading = code == SSL_ERROR_WANT_READ;
        // A handshake that runs out of time, whichever bound ends it, fails as a read that
        // would block.
        if (wait_for(reading ? POLLIN : POLLOUT, reading ? options.read_timeout : options.write_timeout) !=
            Waited::ready) {
            ERR_clear_error();
            return fail("WouldBlock hit during handshake");
        }
    }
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

// A non-blocking connect bounded by the time-out: 0 once connected, else the errno of the
// failure (ETIMEDOUT when the time ran out, as a blocking connect reports a lost SYN).
int connect_within(int fd, const addrinfo* at, std::chrono::milliseconds timeout) {
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, poll_ms(now, deadline));
        if (rc < 0 && errno != EINTR) return errno;
        if (rc <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

}  // namespace

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Result<Connection> Connection::connect_plain(const std::string& host, std::uint16_t port, const Options& options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return fail(os_text(errno));
        return fail(std::string("failed to lookup address information: ") + gai_strerror(rc));
    }
    int last_error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int error = connect_within(fd, at, options.connect_timeout);
        if (error == 0) break;
        last_error = error;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) return fail(os_text(last_error));

    Connection connection;
    connection.impl_->fd = fd;
    connection.impl_->options = options;
    connection.impl_->new_exchange();
    return connection;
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
    if (impl.ssl == nullptr) {
        for (;;) {
            ssize_t n = ::recv(impl.fd, buffer, static_cast<std::size_t>(length), 0);
            if (n >= 0) {
                impl.window_bytes += static_cast<std::size_t>(n);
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
        if (n > 0) return static_cast<std::size_t>(n);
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

Status Connection::write_all(std::string_view bytes) {
    if (!impl_ || impl_->fd < 0) return fail(os_text(EBADF));
    Impl& impl = *impl_;
    impl.new_exchange();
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
            impl.window_bytes += static_cast<std::size_t>(n);
            done += static_cast<std::size_t>(n);
            continue;
        }
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(impl.ssl, bytes.data() + done, static_cast<int>(chunk));
        if (n > 0) {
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
    // The answer's time is measured from the moment the command is out.
    impl.new_exchange();
    return Status::success();
}

void Connection::set_read_timeout(std::chrono::milliseconds timeout) {
    if (impl_) impl_->options.read_timeout = timeout;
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
