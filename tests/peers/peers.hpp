#pragma once
// Real and scripted peers for the protocol tests. Everything runs on loopback, in temp
// directories, as children of the test process, and is stopped by pid when the test ends.
//
//   test_ca()            a throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1
//   Dovecot::shared()    a private Dovecot (IMAP on implicit TLS, POP3S), users alice and bob
//   ScriptedServer       a TLS (or plain) server that follows a script of lines, in a thread
//   ReadyProcess         any peer script that prints "READY <port>" once it listens
//
// Scripts live beside this header (make-test-ca.sh, dovecot.sh); see their heads for details.

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"
#include "tls.hpp"

extern char** environ;

namespace dravenor::test_peers {

inline constexpr std::string_view alice_password = "alice-pw";
inline constexpr std::string_view bob_password = "bob-pw";

inline std::string peers_dir() { return std::string(DRAVENOR_SOURCE_DIR) + "/tests/peers"; }

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A directory under /tmp that the peers' unprivileged processes can enter; removed with its
// content when the object goes.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/dravenor-XXXXXX";
        if (char* made = ::mkdtemp(pattern)) {
            path_ = made;
            ::chmod(made, 0755);
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// The temp directory of this test process, made on first use.
inline const TempDir& process_dir() {
    static TempDir dir;
    return dir;
}

// Runs a program (no shell) with the given bytes on stdin and returns its stdout and stderr
// together, or an error text with its exit status and output.
inline Result<std::string> run_program(const std::vector<std::string>& argv, std::string_view input = {}) {
    static std::mutex mutex;
    static int counter = 0;
    std::string base;
    {
        std::lock_guard lock(mutex);
        base = process_dir().path() + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    std::string in_path = base + ".in";
    std::string out_path = base + ".out";
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string output = read_text_file(out_path);
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(argv[0] + " failed (status " + std::to_string(status) + "): " + output);
    }
    return output;
}

// A child process stopped by its pid (SIGTERM, then waited for) when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() { stop(); }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = other.pid_;
            other.pid_ = -1;
        }
        return *this;
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts a program (no shell) with stdout and stderr going to log_path.
inline Result<Child> spawn_program(const std::vector<std::string>& argv, const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
    return Child(pid);
}

// A loopback port that was free a moment ago (bound to port 0 and released).
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// True when some socket listens on the port (read from /proc/net/tcp*, never by connecting:
// a probe connection makes Dovecot's shutdown hang for seconds).
inline bool is_listening(std::uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            if (colon != std::string::npos && local.substr(colon + 1) == wanted && state == "0A") return true;
        }
    }
    return false;
}

// --- the test CA -----------------------------------------------------------------------------

struct TestCa {
    std::string dir;
    std::string ca_file;      // the CA certificate (PEM)
    std::string cert_file;    // the server certificate
    std::string key_file;     // the server key
    std::string chain_file;   // server certificate followed by the CA
    tls::TrustAnchors anchors;  // the CA, ready for tls::Options::anchors
};

// The test CA of this process, made on first use (about 0.1 s).
inline Result<const TestCa*> test_ca() {
    static std::once_flag once;
    static TestCa ca;
    static std::string error;
    std::call_once(once, [] {
        if (!process_dir().ok()) {
            error = "kein temporäres Verzeichnis";
            return;
        }
        ca.dir = process_dir().path() + "/ca";
        auto made = run_program({peers_dir() + "/make-test-ca.sh", ca.dir});
        if (!made) {
            error = made.error();
            return;
        }
        ca.ca_file = ca.dir + "/ca.pem";
        ca.cert_file = ca.dir + "/server.pem";
        ca.key_file = ca.dir + "/server.key";
        ca.chain_file = ca.dir + "/chain.pem";
        ca.anchors.pem = read_text_file(ca.ca_file);
    });
    if (!error.empty()) return fail(error);
    return &ca;
}

// --- Dovecot ---------------------------------------------------------------------------------

// A private Dovecot on 127.0.0.1 with IMAP on implicit TLS (imaps_port) and POP3S (pop3s_port).
// Users "alice" and "bob" (passwords alice_password, bob_password); folders INBOX, Drafts, Sent,
// Trash, Junk and Archive with their special-use attributes.
class Dovecot {
public:
    std::string host = "127.0.0.1";
    std::uint16_t imaps_port = 0;
    std::uint16_t pop3s_port = 0;
    std::string dir;
    std::string config_path;

    // The instance of this test process, started on first use and stopped at exit.
    static Result<Dovecot*> shared() {
        // Made before the statics below, so they outlive the instance: at exit Dovecot stops
        // before its directory goes.
        (void)process_dir();
        (void)test_ca();
        static std::once_flag once;
        static std::unique_ptr<Dovecot> instance;
        static std::string error;
        std::call_once(once, [] {
            auto started = start();
            if (started) {
                instance = std::move(started.value());
            } else {
                error = started.error();
            }
        });
        if (!instance) return fail(error);
        return instance.get();
    }

    // A fresh instance of its own (for tests that need one to themselves).
    static Result<std::unique_ptr<Dovecot>> start() {
        auto ca = test_ca();
        if (!ca) return ca.take_error();
        static int serial = 0;
        std::string last_error;
        // A port found free can be taken by someone else before Dovecot binds it: try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto dovecot = std::unique_ptr<Dovecot>(new Dovecot());
            dovecot->dir = process_dir().path() + "/dc" + std::to_string(serial++);
            dovecot->config_path = dovecot->dir + "/dovecot.conf";
            dovecot->imaps_port = free_port();
            dovecot->pop3s_port = free_port();
            std::filesystem::create_directories(dovecot->dir);
            auto child = spawn_program({peers_dir() + "/dovecot.sh", dovecot->dir, std::to_string(dovecot->imaps_port),
                                        std::to_string(dovecot->pop3s_port), ca.value()->dir},
                                       dovecot->dir + "/stdout.log");
            if (!child) return child.take_error();
            dovecot->child_ = std::move(child.value());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            bool ready = false;
            while (std::chrono::steady_clock::now() < deadline && dovecot->child_.running()) {
                if (is_listening(dovecot->imaps_port) && is_listening(dovecot->pop3s_port)) {
                    ready = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (ready) return dovecot;
            last_error = "Dovecot startete nicht: " + read_text_file(dovecot->dir + "/stdout.log") +
                         read_text_file(dovecot->dir + "/dovecot.log");
        }
        return fail(last_error);
    }

    ~Dovecot() { child_.stop(); }

    // doveadm with this instance's configuration; returns its output.
    Result<std::string> doveadm(std::vector<std::string> args, std::string_view input = {}) const {
        std::vector<std::string> argv{"doveadm", "-c", config_path};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, input);
    }

    // Stores a raw message in a mailbox ("INBOX", "Sent", ...).
    Status save(const std::string& user, const std::string& mailbox, std::string_view raw) const {
        auto done = doveadm({"save", "-u", user, "-m", mailbox}, raw);
        if (!done) return done.take_error();
        return Status::success();
    }

    // Adds flags ("\\Seen", "$label1", space-separated) to the messages a search selects, for
    // example {"uid", "1"} or {"all"}.
    Status flags_add(const std::string& user, const std::string& mailbox, const std::string& flags,
                     std::vector<std::string> search = {"all"}) const {
        std::vector<std::string> args{"flags", "add", "-u", user, flags, "mailbox", mailbox};
        args.insert(args.end(), search.begin(), search.end());
        auto done = doveadm(args);
        if (!done) return done.take_error();
        return Status::success();
    }

    // Removes every message from every folder of the user.
    Status clear(const std::string& user) const {
        auto done = doveadm({"expunge", "-u", user, "mailbox", "*", "all"});
        if (!done) return done.take_error();
        return Status::success();
    }

    // Number of messages in a mailbox.
    Result<std::size_t> count(const std::string& user, const std::string& mailbox) const {
        auto out = doveadm({"-f", "flow", "mailbox", "status", "-u", user, "messages", mailbox});
        if (!out) return out.take_error();
        auto at = out->find("messages=");
        if (at == std::string::npos) return fail("unerwartete Ausgabe: " + out.value());
        return static_cast<std::size_t>(std::stoul(out->substr(at + 9)));
    }

    std::string log() const { return read_text_file(dir + "/dovecot.log"); }

    // Writes messages 1..count straight into a folder's maildir ("INBOX" or a folder name): cur/
    // with \Seen, new/ without. Far faster than one APPEND each; Dovecot indexes them on the next
    // SELECT and numbers them in the order of the file names, which is the order of n.
    Status write_maildir(const std::string& user, const std::string& folder, std::size_t count,
                         const std::function<std::string(std::size_t)>& message,
                         const std::function<bool(std::size_t)>& seen) const {
        std::string root = dir + "/mail/" + user + "/Maildir";
        std::string box = folder == "INBOX" ? root : root + "/." + folder;
        std::error_code error;
        for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(box + "/" + sub, error);
        if (error) return fail(error.message());
        for (std::size_t n = 1; n <= count; ++n) {
            bool is_seen = seen(n);
            std::string name = std::to_string(1000000000 + n) + ".M" + std::to_string(n) + "P1.seed";
            std::string path = box + (is_seen ? "/cur/" + name + ":2,S" : "/new/" + name);
            std::ofstream out(path, std::ios::binary);
            std::string raw = message(n);
            out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
            if (!out) return fail("kann " + path + " nicht schreiben");
        }
        auto owned = run_program({"chown", "-R", "nobody:nogroup", dir + "/mail/" + user});
        if (!owned) return owned.take_error();
        return Status::success();
    }

private:
    Dovecot() = default;
    Child child_;
};

// --- a peer script that reports its port ------------------------------------------------------

// Runs a peer program (for example /usr/bin/python3 with an aiosmtpd or http.server script) that
// binds port 0 and prints "READY <port>" on stdout; the rest of its output goes to log_path.
class ReadyProcess {
public:
    std::uint16_t port = 0;

    static Result<std::unique_ptr<ReadyProcess>> start(const std::vector<std::string>& argv,
                                                      std::chrono::seconds limit = std::chrono::seconds(15)) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
        auto process = std::unique_ptr<ReadyProcess>(new ReadyProcess());
        process->log_path = process_dir().path() + "/peer-" + std::to_string(::getpid()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(process.get())) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, process->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) {
            ::close(pipe_fds[0]);
            return fail(argv[0] + ": " + std::strerror(rc));
        }
        process->child = Child(pid);
        process->stdout_fd_ = pipe_fds[0];
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            ssize_t n = ::read(pipe_fds[0], &c, 1);
            if (n <= 0) break;
            if (c != '\n') {
                seen += c;
                continue;
            }
            if (seen.rfind("READY ", 0) == 0) {
                process->port = static_cast<std::uint16_t>(std::stoul(seen.substr(6)));
                return process;
            }
            seen.clear();
        }
        return fail("Peer meldete sich nicht: " + read_text_file(process->log_path));
    }

    ~ReadyProcess() {
        child.stop();
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
    }

    Child child;
    std::string log_path;

private:
    ReadyProcess() = default;
    int stdout_fd_ = -1;
};

// --- the scripted server ---------------------------------------------------------------------

// One step of a ScriptedServer's script.
struct Step {
    enum class Kind { send, expect, expect_any, start_tls, close, wait_close, paced, expect_slowly, call, repeat };
    Kind kind;
    std::string text;
    std::size_t chunk = 0;  // paced: bytes per write; expect_slowly: bytes per pause; repeat: how often
    std::chrono::milliseconds interval{0};  // paced: pause before each write; expect_slowly: each pause
    std::function<void()> action{};         // call: what the test does at this point
};

namespace script {
// Sends these bytes as they are.
inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
// Sends a line with CRLF appended.
inline Step line(std::string text) { return {Step::Kind::send, std::move(text) + "\r\n"}; }
// Reads one line from the client; it must equal text once its CRLF (or LF) is removed.
inline Step expect(std::string text) { return {Step::Kind::expect, std::move(text)}; }
// Reads one line from the client, whatever it holds.
inline Step expect_any() { return {Step::Kind::expect_any, {}}; }
// Runs the server side of a TLS handshake now (after a plain STARTTLS exchange).
inline Step start_tls() { return {Step::Kind::start_tls, {}}; }
// Drops the TCP connection at once, without TLS close_notify.
inline Step close() { return {Step::Kind::close, {}}; }
// Says nothing and waits until the client closes (a silent server).
inline Step wait_close() { return {Step::Kind::wait_close, {}}; }
// Sends these bytes `chunk` at a time with a pause before each: a server that drips (chunk 1)
// or one that is slow but steady.
inline Step paced(std::string bytes, std::size_t chunk, std::chrono::milliseconds interval) {
    return {Step::Kind::paced, std::move(bytes), chunk, interval};
}
// Reads lines from the client until one equals text, pausing `interval` after every `chunk`
// bytes: a server behind a slow line that takes an upload at its own pace.
inline Step expect_slowly(std::string text, std::size_t chunk, std::chrono::milliseconds interval) {
    return {Step::Kind::expect_slowly, std::move(text), chunk, interval};
}
// Runs the test's action in the server's thread before the next step (a latch to count down or
// to wait for): the server pauses there, so the test lands its own step between two of its
// answers, whatever the timing.
inline Step call(std::function<void()> action) {
    Step step{Step::Kind::call, {}};
    step.action = std::move(action);
    return step;
}
// Sends these bytes `times` times in a row, or until the client has gone: a storm of answers far
// larger than the test holds in memory.
inline Step repeat(std::string bytes, std::size_t times) {
    return {Step::Kind::repeat, std::move(bytes), times, std::chrono::milliseconds(0)};
}
}  // namespace script

// A server on 127.0.0.1 that accepts one connection and follows a script, for what a real server
// cannot be made to do (malformed answers, a silent peer, a close in mid-message). It presents the
// test CA's server certificate. After the last step it closes the connection cleanly.
class ScriptedServer {
public:
    enum class Mode { implicit_tls, plain };

    // bind_address: any IPv4 loopback address ("127.0.0.2" serves the certificate mismatch);
    // port 0 picks a free one.
    explicit ScriptedServer(std::vector<Step> steps, Mode mode = Mode::implicit_tls,
                            const std::string& bind_address = "127.0.0.1", std::uint16_t port = 0)
        : steps_(std::move(steps)), mode_(mode) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            record("listen: " + std::string(std::strerror(errno)));
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedServer() { (void)finish(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for the session to end. "" when every step went as scripted, else the first
    // difference ("step 3: expected \"QUIT\", got \"RSET\"").
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        std::lock_guard lock(mutex_);
        return error_;
    }

    // The SNI name the client sent in its last handshake ("" for none).
    std::string server_name() {
        std::lock_guard lock(mutex_);
        return server_name_;
    }

    // Every line the client sent, without line ends, in order (complete after finish()).
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        if (error_.empty()) error_ = std::move(text);
    }

    void serve() {
        // Writes to a client that has gone must not kill the test with SIGPIPE; the signal is
        // blocked in this thread only, so the code under test gets no such help.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);

        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            record("no client connected");
            return;
        }
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) {
            record("accept: " + std::string(std::strerror(errno)));
            return;
        }
        // Script lines go out as separate small writes; Nagle would hold each one back until
        // the client's delayed ACK.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        bool ok = mode_ == Mode::plain || handshake();
        for (std::size_t i = 0; ok && i < steps_.size(); ++i) ok = run(i, steps_[i]);
        if (ok) {
            if (ssl_ != nullptr) SSL_shutdown(ssl_);
        }
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        ssl_ = nullptr;
        context_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool handshake() {
        auto ca = test_ca();
        if (!ca) {
            record(ca.error());
            return false;
        }
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(context_, ca.value()->chain_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, ca.value()->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            record("server TLS setup failed");
            return false;
        }
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            record("TLS handshake failed");
            return false;
        }
        const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex_);
        server_name_ = name != nullptr ? name : "";
        return true;
    }

    // One byte at a time keeps the next TLS handshake or line untouched by read-ahead.
    int read_byte(char& c) {
        if (ssl_ != nullptr) {
            int n = SSL_read(ssl_, &c, 1);
            if (n <= 0) ERR_clear_error();
            return n;
        }
        return static_cast<int>(::recv(fd_, &c, 1, 0));
    }

    std::optional<std::string> read_line() {
        std::string line;
        char c;
        while (read_byte(c) == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::lock_guard lock(mutex_);
                received_.push_back(line);
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

    bool write(const std::string& bytes) {
        if (ssl_ != nullptr) {
            bool ok = bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
            if (!ok) ERR_clear_error();
            return ok;
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool run(std::size_t index, const Step& step) {
        std::string where = "step " + std::to_string(index + 1) + ": ";
        switch (step.kind) {
            case Step::Kind::send:
                if (write(step.text)) return true;
                record(where + "client gone before the server could send");
                return false;
            case Step::Kind::expect:
            case Step::Kind::expect_any: {
                auto line = read_line();
                if (!line) {
                    record(where + "client closed, expected \"" + step.text + "\"");
                    return false;
                }
                if (step.kind == Step::Kind::expect && *line != step.text) {
                    record(where + "expected \"" + step.text + "\", got \"" + *line + "\"");
                    return false;
                }
                return true;
            }
            case Step::Kind::expect_slowly: {
                std::size_t since_pause = 0;
                for (;;) {
                    auto line = read_line();
                    if (!line) {
                        record(where + "client closed, expected \"" + step.text + "\"");
                        return false;
                    }
                    for (since_pause += line->size() + 2; since_pause >= step.chunk; since_pause -= step.chunk)
                        std::this_thread::sleep_for(step.interval);
                    if (*line == step.text) return true;
                }
            }
            case Step::Kind::start_tls:
                return handshake();
            case Step::Kind::paced:
                for (std::size_t at = 0; at < step.text.size(); at += step.chunk) {
                    std::this_thread::sleep_for(step.interval);
                    if (!write(step.text.substr(at, step.chunk))) return true;  // the client gave up
                }
                return true;
            case Step::Kind::call:
                if (step.action) step.action();
                return true;
            case Step::Kind::repeat: {
                // Copies go out some 64 KiB at a time, in few TLS records, as a real server's would.
                std::size_t per_write = std::max<std::size_t>(1, (64 * 1024) / std::max<std::size_t>(1, step.text.size()));
                std::string block;
                for (std::size_t i = 0; i < per_write; ++i) block += step.text;
                for (std::size_t sent = 0; sent < step.chunk; sent += per_write) {
                    std::size_t copies = std::min(per_write, step.chunk - sent);
                    bool written = copies == per_write ? write(block) : write(block.substr(0, copies * step.text.size()));
                    if (!written) return false;  // the client gave up
                }
                return true;
            }
            case Step::Kind::close:
                if (ssl_ != nullptr) {
                    SSL_free(ssl_);
                    ssl_ = nullptr;
                }
                ::close(fd_);
                fd_ = -1;
                return false;
            case Step::Kind::wait_close: {
                char c;
                // Reads raw bytes (also a TLS ClientHello when no handshake was run).
                while ((ssl_ != nullptr ? read_byte(c) : static_cast<int>(::recv(fd_, &c, 1, 0))) == 1) {
                }
                return true;
            }
        }
        return false;
    }

    std::vector<Step> steps_;
    Mode mode_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::string error_;
    std::vector<std::string> received_;
    std::string server_name_;
};

// --- servers that never answer ----------------------------------------------------------------

// A socket listening on a free port of 127.0.0.1 with this backlog; -1 when that fails.
inline int loopback_listener(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts every connection on 127.0.0.1 and never sends a byte; each connection stays open until
// the client closes it. For time-outs that must hold however often they are met.
class SilentServer {
public:
    SilentServer() {
        listen_fd_ = loopback_listener(64, port_);
        if (listen_fd_ < 0 || ::pipe(stop_) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        if (thread_.joinable()) {
            [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::uint16_t port() const { return port_; }
    // How many connections it has accepted so far.
    int accepted() const { return accepted_; }

private:
    void serve() {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) break;
            if (fds[1].revents & POLLIN) {
                int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    fds.push_back({client, POLLIN, 0});
                    ++accepted_;
                }
            }
            for (std::size_t i = 2; i < fds.size();) {
                char buffer[4096];
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(fds[i].fd, buffer, sizeof buffer, 0) <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                ++i;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 that never accepts: its socket listens with a backlog of 0, whose one slot
// is already taken, so the kernel drops every further SYN and a client's connect waits.
class NeverAccepting {
public:
    NeverAccepting() {
        listen_fd_ = loopback_listener(0, port_);
        if (listen_fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        // Fill the backlog; the fillers' own connects finish (or not) in the background.
        for (int& fd : fillers_) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~NeverAccepting() {
        for (int fd : fillers_) {
            if (fd >= 0) ::close(fd);
        }
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    NeverAccepting(const NeverAccepting&) = delete;
    NeverAccepting& operator=(const NeverAccepting&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    int fillers_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

// --- memory of this process ------------------------------------------------------------------

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// False in a build under AddressSanitizer or ThreadSanitizer, whose allocators and shadow memory
// make resident sizes say nothing about the code's own: tests of them then check the rest only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool resident_sizes_tell = false;
#else
inline constexpr bool resident_sizes_tell = true;
#endif

// How far the work raises this process's resident high-water mark above its resident size
// before, in KiB: the mark is reset first (/proc/self/clear_refs), so earlier peaks do not hide
// it. -1 when it cannot be measured.
inline long peak_growth_kib(const std::function<void()>& work) {
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        if (!clear) return -1;
    }
    long base = status_kib("VmRSS");
    work();
    long peak = status_kib("VmHWM");
    if (base < 0 || peak < 0) return -1;
    return peak - base;
}

}  // namespace dravenor::test_peers
