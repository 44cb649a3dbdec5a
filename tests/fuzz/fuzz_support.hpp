#pragma once
// What the fuzz targets share: a property check that stops the run with a readable message, a
// UTF-8 test, and a loopback peer that serves bytes over a real TCP connection so that the
// protocol readers run on the program's own tls::Connection and tls::LineReader.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "text.hpp"
#include "tls.hpp"

// A failed property is a finding: libFuzzer keeps the input that caused the abort.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace fuzz {

// Every invalid sequence would have been replaced, so valid text comes back unchanged.
inline bool is_utf8(std::string_view bytes) { return dravenor::text::utf8_lossy(bytes) == bytes; }

// The environment failed (no loopback, no ports): no input is to blame, so no crash is recorded.
[[noreturn]] inline void environment_failure(const char* what) {
    std::fprintf(stderr, "fuzz environment: %s\n", what);
    std::_Exit(2);
}

// One connection whose far end sends the given bytes and then closes. Closing the near end first
// is fine: a sender still at work then fails with EPIPE and stops.
class Served {
public:
    Served(dravenor::tls::Connection connection, std::thread sender)
        : connection(std::move(connection)), sender_(std::move(sender)) {}
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        connection.close();
        if (sender_.joinable()) sender_.join();
    }

    dravenor::tls::Connection connection;

private:
    std::thread sender_;
};

// A listening socket on 127.0.0.1 that serves each connection one script of bytes.
class LoopbackPeer {
public:
    LoopbackPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) environment_failure("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            environment_failure("listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    ~LoopbackPeer() { ::close(listener_); }

    // A plain connection to the peer, which sends the bytes and closes its end.
    Served serve(std::string bytes) {
        dravenor::tls::Options options;
        // A reader that waits for more than the peer sends would hang; a time-out shows it.
        options.read_timeout = std::chrono::seconds(5);
        auto connection = dravenor::tls::Connection::connect_plain("127.0.0.1", port_, options);
        if (!connection) environment_failure(connection.error().c_str());
        int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) environment_failure("accept");
        // Fuzz inputs are small: they fit the socket buffers, and a thread per input would cost
        // more than the whole read. Only what does not fit is sent from a thread.
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::thread sender;
        if (sent == bytes.size()) {
            ::close(peer);
        } else {
            sender = std::thread([peer, sent, bytes = std::move(bytes)]() mutable {
                while (sent < bytes.size()) {
                    ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                ::close(peer);
            });
        }
        return Served(std::move(connection.value()), std::move(sender));
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace fuzz
