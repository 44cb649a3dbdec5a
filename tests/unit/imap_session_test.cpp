// Wire-exact sessions against a scripted TLS server, for what a real server cannot be made to
// show: the exact command bytes, silence, refusals at odd moments, unsolicited answers, answers
// over the caps.

#include <functional>
#include <malloc.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap_client.hpp"
#include "peers/peers.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;
namespace peers = dravenor::test_peers;
namespace script = dravenor::test_peers::script;
using Server = peers::ScriptedServer;
using Step = peers::Step;
using testing::ElementsAre;

namespace {

// The greeting's capability list names neither UIDPLUS nor MOVE. The delete scripts that log in
// with a plain OK still expect a separate CAPABILITY command before the expunge.
const char* greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready";

// Accepts connections on one port and relays the n-th of them to the n-th scripted server, for
// operations that open several connections in a row.
class Relay {
public:
    // A thread serves the targets in order: it accepts one client, connects it to the next target
    // and copies bytes both ways until one side stops. It then closes both and only after that
    // accepts the next client, so connections are relayed strictly one at a time.
    explicit Relay(std::vector<std::uint16_t> targets) : targets_(std::move(targets)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 4);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The zeroed address left the port at 0, so the kernel picked one, and getsockname read it
        // back.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (std::uint16_t target : targets_) {
                pollfd p{listen_fd_, POLLIN, 0};
                // If no client arrives within ten seconds, the thread ends and any later targets
                // are left unserved.
                if (::poll(&p, 1, 10000) <= 0) return;
                int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(target);
                // If the target cannot be reached, the client is closed at once and the loop moves
                // on to the next target.
                if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) pump(client, server);
                ::close(client);
                ::close(server);
            }
        });
    }
    // Blocks until the thread ends, either with every target served or after a ten-second wait
    // without a client.
    ~Relay() {
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Copies whatever is readable on either socket to the other. It returns after ten idle
    // seconds, on end of stream or error, or on a short send. POLLHUP and POLLERR count as
    // readable so that recv reports them, and MSG_NOSIGNAL turns a write to a closed socket into
    // an error instead of SIGPIPE.
    static void pump(int a, int b) {
        char buffer[16384];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                if (::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    std::vector<std::uint16_t> targets_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Each test builds a ScriptedServer from Steps and expects finish() to be "" once the client has
// followed the script exactly.
class ImapSession : public testing::Test {
protected:
    void SetUp() override {
        auto ca = peers::test_ca();
        ASSERT_TRUE(ca) << ca.error();
        // Trusts the test CA for the scripted TLS servers.
        options.anchors = &ca.value()->anchors;
        // Three-second reads and writes; the time-out tests work on shorter copies of these
        // options.
        options.read_timeout = std::chrono::milliseconds(3000);
        options.write_timeout = std::chrono::milliseconds(3000);
        // As the app does, so that resident sizes follow what the budget counts.
        memory::limit_heap_retention();
    }

    // Every scripted account logs in as alice with a password holding a double quote. login()
    // therefore expects it escaped as \".
    accounts::Account account(std::uint16_t port) const {
        accounts::Account a;
        a.imap = accounts::HostPort{"127.0.0.1", port, true};
        a.auth = accounts::Auth{"alice", "p\"w"};
        return a;
    }

    // Greeting and LOGIN as every session starts.
    static std::vector<Step> login(std::vector<Step> rest) {
        // The greeting, then LOGIN as a1 with both arguments quoted. The steps passed in continue
        // from tag a2.
        std::vector<Step> steps = {script::line(greeting), script::expect("a1 LOGIN \"alice\" \"p\\\"w\""),
                                   script::line("a1 OK logged in")};
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    }
    static std::vector<Step> logout_ok(const std::string& tag) {
        // LOGOUT answered first by BYE, then by the tagged OK.
        return {script::expect(tag + " LOGOUT"), script::line("* BYE bye"), script::line(tag + " OK done")};
    }
    static std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // The client closed without sending anything more (no LOGOUT after a failure).
    static std::string closed_at(int step) { return "step " + std::to_string(step) + ": client closed, expected \"\""; }

    tls::Options options;
};

}  // namespace

// With a limit of 2, the client takes the two highest UIDs from the union {3, 7, 9, 12} of both
// SEARCH lines. It asks for them highest first, as "12,9".
TEST_F(ImapSession, ListSendsExactCommandsAndKeepsUnsolicitedFetchesOut) {
    Server server(join(login({
                           script::expect("a2 SELECT \"INBOX\""),
                           script::line("* 4 EXISTS"),
                           script::line("a2 OK [READ-WRITE] selected"),
                           script::expect("a3 UID SEARCH ALL"),
                           // SEARCH over several lines; the order is the server's.
                           script::line("* SEARCH 9 3"),
                           script::line("* SEARCH 12 7"),
                           script::line("a3 OK searched"),
                           script::expect("a4 UID FETCH 12,9 (UID FLAGS ENVELOPE)"),
                           script::line("* 3 FETCH (FLAGS (\\Seen) UID 9 ENVELOPE (\"d9\" {5}\r\nnine! "
                                        "((\"Nine\" NIL \"n\" \"x.org\")) NIL NIL NIL NIL NIL NIL NIL))"),
                           // Another client's flag changes, one for a UID not asked for.
                           script::line("* 1 FETCH (UID 3 FLAGS (\\Seen))"),
                           script::line("* 3 FETCH (UID 9 FLAGS (\\Seen \\Flagged))"),
                           script::line("* 4 FETCH (UID 12 FLAGS () ENVELOPE (NIL \"twelve\" NIL NIL NIL NIL NIL "
                                        "NIL NIL NIL))"),
                           script::line("a4 OK fetched"),
                       }),
                       logout_ok("a5")));
    auto rows = list_messages(account(server.port()), "INBOX", 2, options);
    ASSERT_TRUE(rows) << rows.error();
    // An empty finish() means the script ran to its end without an unexpected byte from the
    // client.
    EXPECT_EQ(server.finish(), "");
    ASSERT_EQ(rows->size(), 2u);
    // UID 12's subject comes from a quoted string and UID 9's from a {5} literal inside the
    // ENVELOPE.
    EXPECT_EQ((*rows)[0].uid, 12u);
    EXPECT_EQ((*rows)[0].subject, "twelve");
    EXPECT_EQ((*rows)[1].uid, 9u);
    EXPECT_EQ((*rows)[1].subject, "nine!");
    EXPECT_EQ((*rows)[1].from, "Nine");
    // UID 9's flags come from its answer that carried the envelope. The later answer adding
    // \Flagged leaves the row unflagged, and the answer for UID 3 yields no row.
    EXPECT_TRUE((*rows)[1].seen);
    EXPECT_FALSE((*rows)[1].flagged);
}

// An empty SEARCH answer goes straight to LOGOUT as a4, with no UID FETCH for an empty set.
TEST_F(ImapSession, EmptyFolderSendsNoFetch) {
    Server server(join(login({script::expect("a2 SELECT \"Leer\""), script::line("a2 OK selected"),
                              script::expect("a3 UID SEARCH ALL"), script::line("* SEARCH"),
                              script::line("a3 OK searched")}),
                       logout_ok("a4")));
    auto rows = list_messages(account(server.port()), "Leer", 40, options);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapSession, SearchTextWithLineBreakGoesAsLiteralAfterContinuation) {
    Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK selected"),
                              script::expect("a3 UID SEARCH TEXT {6}"), script::line("+ go on"),
                              script::expect("a"), script::expect("b\\ "), script::line("* SEARCH"),
                              script::line("a3 OK searched")}),
                       logout_ok("a4")));
    auto rows = search(account(server.port()), "INBOX", "a\r\nb\\\"", 50, options);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(server.finish(), "");
}

// The unsolicited answer for UID 4 is skipped. The body comes from UID 5's six-byte literal, which
// contains a CR LF and is returned unchanged.
TEST_F(ImapSession, FetchRawTakesTheAnswerOfItsUid) {
    Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK selected"),
                              script::expect("a3 UID FETCH 5 (BODY.PEEK[])"),
                              script::line("* 2 FETCH (UID 4 FLAGS (\\Seen))"),
                              script::send("* 3 FETCH (UID 5 BODY[] {6}\r\nab\r\ncd)\r\n"),
                              script::line("a3 OK fetched")}),
                       logout_ok("a4")));
    auto raw = fetch_raw(account(server.port()), "INBOX", 5, options);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, "ab\r\ncd");
    EXPECT_EQ(server.finish(), "");

    // BODY[] NIL counts as no body: the call fails with the client's own text and ends without
    // LOGOUT.
    Server no_body(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK selected"),
                          script::expect("a3 UID FETCH 5 (BODY.PEEK[])"), script::line("* 3 FETCH (UID 5 BODY[] NIL)"),
                          script::line("a3 OK fetched"), script::expect_any()}));
    auto missing = fetch_raw(account(no_body.port()), "INBOX", 5, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Kein Nachrichtentext");
    // Steps count from 1: greeting, LOGIN, OK, SELECT, OK, FETCH, the NIL answer and the tagged OK
    // take steps 1 to 8. Step 9 is the expect_any where the client closed.
    EXPECT_EQ(no_body.finish(), closed_at(9));
}

// The folder name holds double quotes, so SELECT shows them escaped, and MOVE doubles the
// backslash in its target. The keyword goes out filtered. Delete sends STORE \Deleted, then
// CAPABILITY, then UID EXPUNGE when UIDPLUS is offered and a plain EXPUNGE when it is not.
TEST_F(ImapSession, StoreMoveAndDeleteCommands) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::function<Status(const accounts::Account&)> call;
    };
    auto selected = [](std::vector<Step> rest) {
        std::vector<Step> steps = {script::expect("a2 SELECT \"Ordner \\\"A\\\"\""), script::line("a2 OK selected")};
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    };
    const std::string box = "Ordner \"A\"";
    std::vector<Case> cases;
    cases.push_back({"seen", selected({script::expect("a3 UID STORE 7 +FLAGS (\\Seen)"), script::line("a3 OK")}),
                     [&](const auto& a) { return flag_seen(a, box, 7, true, options); }});
    cases.push_back({"unflag", selected({script::expect("a3 UID STORE 7 -FLAGS (\\Flagged)"), script::line("a3 OK")}),
                     [&](const auto& a) { return flag_flagged(a, box, 7, false, options); }});
    cases.push_back({"keyword", selected({script::expect("a3 UID STORE 7 +FLAGS (Wichtig2)"), script::line("a3 OK")}),
                     [&](const auto& a) { return set_keyword(a, box, 7, "Wichtig 2", true, options); }});
    cases.push_back({"move", selected({script::expect("a3 UID MOVE 7 \"Archiv\\\\X\""), script::line("a3 OK moved")}),
                     [&](const auto& a) { return move_message(a, box, 7, "Archiv\\X", options); }});
    cases.push_back({"delete with UIDPLUS",
                     selected({script::expect("a3 UID STORE 7 +FLAGS (\\Deleted)"), script::line("a3 OK"),
                               script::expect("a4 CAPABILITY"), script::line("* CAPABILITY IMAP4rev1 UIDPLUS"),
                               script::line("a4 OK"), script::expect("a5 UID EXPUNGE 7"), script::line("* 3 EXPUNGE"),
                               script::line("a5 OK")}),
                     [&](const auto& a) { return delete_message(a, box, 7, options); }});
    cases.push_back({"delete without UIDPLUS",
                     selected({script::expect("a3 UID STORE 7 +FLAGS (\\Deleted)"), script::line("a3 OK"),
                               script::expect("a4 CAPABILITY"), script::line("* CAPABILITY IMAP4rev1"),
                               script::line("a4 OK"), script::expect("a5 EXPUNGE"), script::line("a5 OK")}),
                     [&](const auto& a) { return delete_message(a, box, 7, options); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps = login(c.steps);
        // The LOGOUT tag follows the last command. Login used a1 and each expect step in the case
        // used one more tag: "seen" (SELECT, STORE) logs out as a4, and "delete with UIDPLUS"
        // (four commands) as a6.
        int tag = 2;
        for (const auto& s : c.steps) {
            if (s.kind == Step::Kind::expect) ++tag;
        }
        Server server(join(steps, logout_ok("a" + std::to_string(tag))));
        Status done = c.call(account(server.port()));
        EXPECT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(server.finish(), "");
    }
}

// The tagged LOGIN answer carries a CAPABILITY code with UIDPLUS, so no CAPABILITY command is
// sent. UID EXPUNGE follows the STORE directly as a4, and a LOGOUT answered without BYE is
// accepted too.
TEST_F(ImapSession, CapabilitiesOfTheLoginAnswerDecideUidExpunge) {
    Server server({script::line(greeting), script::expect_any(),
                   script::line("a1 OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] Logged in"),
                   script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                   script::expect("a3 UID STORE 1 +FLAGS (\\Deleted)"), script::line("a3 OK"),
                   script::expect("a4 UID EXPUNGE 1"), script::line("a4 OK"), script::expect("a5 LOGOUT"),
                   script::line("a5 OK")});
    EXPECT_TRUE(delete_message(account(server.port()), "INBOX", 1, options).ok());
    EXPECT_EQ(server.finish(), "");
}

// unseen_count serves as the probe. Every case fails, and wherever the script ends in expect_any,
// finish() names that step as the point where the client closed without LOGOUT.
TEST_F(ImapSession, RefusalsAndLostConnections) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string error;
        std::string finish;
    };
    // Server refusals keep their text behind "No Response: ", "Bad Response: " or "Connection
    // Lost: ". "garbage" fails at byte 11, the end of "hello there". Lines are capped at 65536
    // bytes. A literal announced one byte over 268435456 is refused from its size alone, before
    // any of its bytes arrive.
    const Case cases[] = {
        {"login refused", {script::line(greeting), script::expect_any(),
                           script::line("a1 NO [AUTHENTICATIONFAILED] Authentication failed."), script::expect_any()},
         "No Response: Authentication failed.", closed_at(4)},
        {"login malformed", {script::line(greeting), script::expect_any(), script::line("a1 BAD Error in IMAP command"),
                             script::expect_any()},
         "Bad Response: Error in IMAP command", closed_at(4)},
        {"greeting BYE", {script::line("* BYE Too many connections"), script::expect_any()},
         "Connection Lost: Too many connections", closed_at(2)},
        {"closed before greeting", {script::close()}, "Connection Lost", ""},
        {"BYE in mid-session", login({script::expect("a2 SELECT \"INBOX\""), script::line("* BYE shutting down"),
                                      script::expect_any()}),
         "Connection Lost: shutting down", closed_at(6)},
        {"closed in mid-answer", login({script::expect("a2 SELECT \"INBOX\""), script::send("* 3 EXI"),
                                        script::close()}),
         "Connection Lost", ""},
        {"select refused", login({script::expect("a2 SELECT \"INBOX\""),
                                  script::line("a2 NO [NONEXISTENT] Mailbox doesn't exist: INBOX"), script::expect_any()}),
         "No Response: Mailbox doesn't exist: INBOX", closed_at(6)},
        {"garbage", login({script::expect("a2 SELECT \"INBOX\""), script::line("hello there"), script::expect_any()}),
         "Unlesbare Serverantwort: OK, NO oder BAD erwartet bei Byte 11", closed_at(6)},
        {"line over the cap", login({script::expect("a2 SELECT \"INBOX\""),
                                     script::line("* OK " + std::string(70000, 'x')), script::expect_any()}),
         "Zeile zu lang (über 65536 Bytes)", closed_at(6)},
        {"literal over the cap", login({script::expect("a2 SELECT \"INBOX\""),
                                        script::line("* 1 FETCH (BODY[] {268435457}"), script::expect_any()}),
         "Antwort zu groß (über 268435456 Bytes)", closed_at(6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.steps);
        auto count = unseen_count(account(server.port()), "INBOX", options);
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error(), c.error);
        EXPECT_EQ(server.finish(), c.finish);
    }
}

TEST_F(ImapSession, FailedStepsEndWithoutLogout) {
    {
        // No MOVE extension: no fallback to COPY and EXPUNGE.
        Server server(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                             script::expect("a3 UID MOVE 4 \"Junk\""), script::line("a3 BAD Error in IMAP command UID: Unknown command"),
                             script::expect_any()}));
        Status moved = move_message(account(server.port()), "INBOX", 4, "Junk", options);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), "Bad Response: Error in IMAP command UID: Unknown command");
        // Step 8 is the expect_any right after the BAD answer.
        EXPECT_EQ(server.finish(), closed_at(8));
    }
    {
        // The STORE went through, the EXPUNGE did not: the message stays marked.
        Server server(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                             script::expect("a3 UID STORE 4 +FLAGS (\\Deleted)"), script::line("a3 OK"),
                             script::expect("a4 CAPABILITY"), script::line("* CAPABILITY IMAP4rev1 UIDPLUS"),
                             script::line("a4 OK"), script::expect("a5 UID EXPUNGE 4"),
                             script::line("a5 NO [EXPUNGEISSUED] try later"), script::expect_any()}));
        Status deleted = delete_message(account(server.port()), "INBOX", 4, options);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), "No Response: try later");
        // Step 13 is the expect_any after the NO to UID EXPUNGE.
        EXPECT_EQ(server.finish(), closed_at(13));
    }
}

// SEARCH lists UID 4 twice and the count is 2, so duplicates count once. The NO to LOGOUT leaves
// the result standing.
TEST_F(ImapSession, LogoutAnsweredNoIsIgnored) {
    Server server(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                         script::expect("a3 UID SEARCH UNSEEN"), script::line("* SEARCH 4 2 4"), script::line("a3 OK"),
                         script::expect("a4 LOGOUT"), script::line("a4 NO not now")}));
    auto count = unseen_count(account(server.port()), "INBOX", options);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ImapSession, SilentServersTimeOut) {
    // With 200 ms reads, a plain-TCP server that never speaks stalls the TLS handshake itself. The
    // second server, in its TLS mode, fails at the read of the greeting instead, with a different
    // error.
    tls::Options quick = options;
    quick.read_timeout = std::chrono::milliseconds(200);
    {
        Server server({script::wait_close()}, Server::Mode::plain);
        auto result = test_connection(account(server.port()), quick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "WouldBlock hit during handshake");
    }
    {
        Server server({script::wait_close()});
        auto result = test_connection(account(server.port()), quick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Resource temporarily unavailable (os error 11)");
    }
}

TEST_F(ImapSession, DeadAndDrippingServersEndWithinTheirBounds) {
    tls::Options quick = options;
    // connect_timeout bounds a server that never accepts. low_speed_time bounds one that answers
    // too slowly even though each single read arrives within read_timeout.
    quick.connect_timeout = std::chrono::milliseconds(300);
    quick.read_timeout = std::chrono::milliseconds(1000);
    quick.low_speed_time = std::chrono::milliseconds(500);
    {
        peers::NeverAccepting never;
        auto start = std::chrono::steady_clock::now();
        auto result = test_connection(account(never.port()), quick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Connection timed out (os error 110)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    {
        // The greeting one byte every 100 ms, each read well within the read time-out.
        Server server({script::paced(std::string(greeting) + "\r\n", 1, std::chrono::milliseconds(100))});
        auto start = std::chrono::steady_clock::now();
        // One byte per 100 ms is about five bytes in each 500 ms window, far below the 1024-byte
        // floor.
        auto result = unseen_count(account(server.port()), "INBOX", quick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Server zu langsam: weniger als 1024 Bytes in 500 ms");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// 1100 bytes every 0.75 time-outs: just over the low-speed floor in every window, for as long
// as the server likes. By default untagged status lines, never the tagged answer.
Step just_over_the_floor(std::chrono::milliseconds time_out, bool one_line = false) {
    // Each piece is 1100 bytes: "* OK ", 1093 letters and CR LF. Sent every 0.75 time-outs, at
    // least one piece lands in each time-out window, so the 1024-byte floor never trips. With
    // one_line, the twelve runs form one 13207-byte line, so no line ever ends.
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += one_line ? std::string(1100, 'a' + i) : "* OK " + std::string(1093, 'a' + i) + "\r\n";
    if (one_line) lines = "* OK " + lines + "\r\n";
    return script::paced(lines, 1100, time_out * 3 / 4);
}

// An exchange without a message body must finish within two time-outs, 600 ms here, however
// steadily data flows. The greeting, LOGIN and SELECT cases fail on that deadline. A slow goodbye
// after the SEARCH answer costs nothing: both LOGOUT cases still return 2.
TEST_F(ImapSession, ExchangesWithoutAMessageEndAtTheirDeadline) {
    const std::chrono::milliseconds time_out(300);
    tls::Options quick = options;
    quick.read_timeout = quick.write_timeout = quick.low_speed_time = time_out;
    const std::string deadline = "Server zu langsam: Antwort nach 600 ms nicht vollständig";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string error;  // "" when the operation succeeds with 2 unseen
    };
    const std::vector<Step> select_and_search = {script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                                                 script::expect("a3 UID SEARCH UNSEEN"), script::line("* SEARCH 4 2"),
                                                 script::line("a3 OK"), script::expect("a4 LOGOUT")};
    std::vector<Case> cases;
    // The twelve pieces take 12 × 225 ms = 2.7 s, well past the 600 ms deadline.
    cases.push_back({"greeting", {just_over_the_floor(time_out, true)}, deadline});
    // expect_any accepts LOGIN whatever the password.
    cases.push_back({"LOGIN", {script::line(greeting), script::expect_any(), just_over_the_floor(time_out)}, deadline});
    cases.push_back({"SELECT", login({script::expect("a2 SELECT \"INBOX\""), just_over_the_floor(time_out)}), deadline});
    cases.push_back({"LOGOUT dribbled", login(join(select_and_search, {just_over_the_floor(time_out)})), ""});
    cases.push_back({"LOGOUT dripped", login(join(select_and_search, {script::paced("* BYE\r\n", 1, std::chrono::milliseconds(100))})), ""});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(std::move(c.steps));
        auto start = std::chrono::steady_clock::now();
        auto count = unseen_count(account(server.port()), "INBOX", quick);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            ASSERT_TRUE(count) << count.error();
            EXPECT_EQ(*count, 2u);
        } else {
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error(), c.error);
        }
        // The deadline of two time-outs, or the goodbye's one, and room for a busy machine.
        EXPECT_LT(took, time_out * 5);
        EXPECT_EQ(server.finish(), "");
    }
}

// The server reads LOGOUT and then waits for the client to close. The count is already known, and
// the test bounds the whole call below six seconds despite 20-second time-outs.
TEST_F(ImapSession, SilentLogoutHoldsTheAnswerAFewSecondsAtMost) {
    tls::Options patient = options;
    patient.read_timeout = patient.write_timeout = patient.low_speed_time = std::chrono::seconds(20);
    Server server(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                         script::expect("a3 UID SEARCH UNSEEN"), script::line("* SEARCH 4"), script::line("a3 OK"),
                         script::expect("a4 LOGOUT"), script::wait_close()}));
    auto start = std::chrono::steady_clock::now();
    auto count = unseen_count(account(server.port()), "INBOX", patient);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(server.finish(), "");
}

// A body fetch is not held to the two-time-out deadline of other exchanges; only the low-speed
// floor applies. Both bodies therefore arrive, although each takes far longer than 400 ms.
TEST_F(ImapSession, MessageBodiesMoveUnderTheLowSpeedRuleAlone) {
    const std::chrono::milliseconds time_out(200);
    tls::Options quick = options;
    quick.read_timeout = quick.write_timeout = quick.low_speed_time = time_out;
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t piece;
        std::chrono::milliseconds interval;
    };
    const Case cases[] = {
        // 20 MiB in about a second, five time-outs.
        {"a large message, slow but steady", 20 * 1024 * 1024, 256 * 1024, std::chrono::milliseconds(12)},
        // 300 KiB in 0.75 s: under the large-answer mark, and far past the deadline of a command.
        {"a small message on a slow line", 300 * 1024, 4096, std::chrono::milliseconds(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.size, 'b');
        // CR LF replaces bytes 998 and 999 of every thousand, so the body consists of 1000-byte
        // lines.
        for (std::size_t at = 998; at < body.size(); at += 1000) body.replace(at, 2, "\r\n");
        // The literal size is taken from body.size(), so the replaced bytes leave the count as it
        // was.
        std::string answer = "* 3 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
        Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                                  script::expect("a3 UID FETCH 5 (BODY.PEEK[])"), script::paced(answer, c.piece, c.interval),
                                  script::line("a3 OK fetched")}),
                           logout_ok("a4")));
        auto raw = fetch_raw(account(server.port()), "INBOX", 5, quick);
        ASSERT_TRUE(raw) << raw.error();
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print up to 20 MiB of
        // body.
        EXPECT_TRUE(*raw == body);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(ImapSession, SearchOfAMillionUidsListsTheNewest) {
    // About 6.9 MB in one line, far beyond the line cap that holds for every other line.
    std::string uids = "* SEARCH";
    // The SEARCH answer lists UIDs 1 to 1000000 on one line.
    for (int uid = 1; uid <= 1000000; ++uid) uids += " " + std::to_string(uid);
    std::string fetch_set;
    std::vector<Step> fetches;
    // The expected FETCH set is the 40 highest UIDs, highest first, from 1000000 down to 999961,
    // joined by commas.
    for (int uid = 1000000; uid > 1000000 - 40; --uid) {
        fetch_set += (fetch_set.empty() ? "" : ",") + std::to_string(uid);
        fetches.push_back(script::line("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                                       " FLAGS () ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL))"));
    }
    fetches.push_back(script::line("a4 OK fetched"));
    Server server(join(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                                   script::expect("a3 UID SEARCH ALL"), script::line(uids), script::line("a3 OK"),
                                   script::expect("a4 UID FETCH " + fetch_set + " (UID FLAGS ENVELOPE)")}),
                             fetches),
                        logout_ok("a5")));
    auto rows = list_messages(account(server.port()), "INBOX", 40, options);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 40u);
    EXPECT_EQ(rows->front().uid, 1000000u);
    EXPECT_EQ(rows->back().uid, 999961u);
    EXPECT_EQ(server.finish(), "");

    Server counting(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                                script::expect("a3 UID SEARCH UNSEEN"), script::line(uids), script::line("a3 OK")}),
                         logout_ok("a4")));
    auto count = unseen_count(account(counting.port()), "INBOX", options);
    ASSERT_TRUE(count) << count.error();
    // The same one-line answer to UNSEEN is counted in full.
    EXPECT_EQ(*count, 1000000u);
    EXPECT_EQ(counting.finish(), "");
}

TEST_F(ImapSession, StormOfUntaggedAnswersDoesNotGrowMemory) {
    // 8 MiB of answers nobody asked for while the listing's FETCH runs: status lines, counts and
    // another client's flag changes. Kept, they would cost some 300 MB; dropped, nothing.
    std::string storm;
    while (storm.size() < 8 * 1024 * 1024) storm += "* OK still here\r\n* 9 EXISTS\r\n* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n";
    // The storm arrives between the UID FETCH and the one requested answer, so the client must
    // read through all of it to finish the listing. Only UID 5 gets a row; the flag updates for
    // UID 3 add none.
    Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                              script::expect("a3 UID SEARCH ALL"), script::line("* SEARCH 3 5"), script::line("a3 OK"),
                              script::expect("a4 UID FETCH 5,3 (UID FLAGS ENVELOPE)"), script::send(storm),
                              script::line("* 2 FETCH (UID 5 FLAGS () ENVELOPE (NIL \"five\" NIL NIL NIL NIL NIL NIL NIL NIL))"),
                              script::line("a4 OK fetched")}),
                       logout_ok("a5")));
    // Starts as a failure and is overwritten by the call inside the measured lambda.
    Result<std::vector<MsgHead>> rows = fail("nicht gelaufen");
    // peak_growth_kib runs the lambda and reports growth in KiB. The bound below is 32 × 1024 KiB.
    long growth = peers::peak_growth_kib([&] { rows = list_messages(account(server.port()), "INBOX", 40, options); });
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().subject, "five");
    EXPECT_EQ(server.finish(), "");
    // A negative growth means the resident size could not be read.
    ASSERT_GE(growth, 0) << "resident size unreadable";
    EXPECT_LT(growth, 32 * 1024) << "KiB";
}

// Storms of the answers a command keeps. Each runs against a budget of its own, small enough to
// fill quickly; the storm is far larger than the budget.
struct KeptStorm {
    const char* name;
    std::vector<Step> steps;
    // Runs the operation against the scripted account with the case's own options, which carry
    // that case's budget.
    std::function<Status(const accounts::Account&, const tls::Options&)> run;
};

// Each storm repeats an answer the running command would keep, far beyond the 16 MiB budget. For
// example, "* SEARCH 1" 8 Mi times is 12 × 8 MiB = 96 MiB. The command must fail with the
// over-budget error, release all it counted, and grow by about what the budget saw.
TEST_F(ImapSession, StormsOfKeptAnswersEndAtTheBudgetAndCostWhatItCounts) {
    constexpr std::size_t limit = 16 << 20;
    // Turns any Result into a Status, carrying its error over, so one case type fits operations
    // with different result types.
    auto to_status = [](const auto& result) { return result ? Status::success() : Status(result.take_error()); };
    std::string long_search = "* SEARCH";
    for (int uid = 1; uid <= 200; ++uid) long_search += " " + std::to_string(uid);
    long_search += "\r\n";
    std::vector<KeptStorm> cases = {
        {"* SEARCH 1 during UID SEARCH",
         login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"), script::expect("a3 UID SEARCH UNSEEN"),
                script::repeat("* SEARCH 1\r\n", 8 << 20)}),
         [&](const accounts::Account& a, const tls::Options& o) { return to_status(unseen_count(a, "INBOX", o)); }},
        {"long SEARCH lines during UID SEARCH",
         login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"), script::expect("a3 UID SEARCH ALL"),
                script::repeat(long_search, 1 << 20)}),
         [&](const accounts::Account& a, const tls::Options& o) {
             return to_status(list_messages(a, "INBOX", 40, o));
         }},
        {"* LIST during LIST",
         login({script::expect("a2 LIST \"\" *"), script::repeat("* LIST (\\HasNoChildren) \"/\" INBOX\r\n", 8 << 20)}),
         [&](const accounts::Account& a, const tls::Options& o) { return to_status(list_mailboxes(a, o)); }},
        {"* CAPABILITY during CAPABILITY",
         login({script::expect("a2 CAPABILITY"), script::repeat("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n", 8 << 20)}),
         [&](const accounts::Account& a, const tls::Options& o) { return to_status(test_connection(a, o)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh budget per case, so peak() reflects only this case.
        memory::Budget budget(limit);
        tls::Options own = options;
        own.budget = &budget;
        Server server(c.steps);
        Status result;
        // What the case before freed would be used again and hide the growth.
        ::malloc_trim(0);
        long growth = peers::peak_growth_kib([&] { result = c.run(account(server.port()), own); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Antwort zu groß (über 16777216 Bytes)");
        // After the failure, everything the command counted has been released.
        EXPECT_EQ(budget.in_use(), 0u);
        EXPECT_LE(budget.peak(), limit);
        // resident_sizes_tell gates only the resident-size checks; the budget checks above run in
        // every case.
        if (!peers::resident_sizes_tell) continue;
        ASSERT_GE(growth, 0) << "resident size unreadable";
        // What the command counted is what it held, within 1.2 times (plus the connection's own).
        EXPECT_LT(growth, static_cast<long>(budget.peak() * 12 / 10 / 1024) + 3 * 1024) << "KiB";
        (void)server.finish();
    }
}

TEST_F(ImapSession, StormsOfTheRequestedFetchAreNotHeld) {
    // The server repeats the answer for the UID asked for, without its body, 64 MiB of it, and
    // only then sends the body: only that one answer is kept.
    std::string update = "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n";
    // Each update answers UID 5 again with flags only. 64 MiB of them is far beyond the 1 MiB
    // budget, so success shows they were not held. The body literal {18} is "Subject: Hi", CR LF,
    // CR LF, "X" and CR LF.
    Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                              script::expect("a3 UID FETCH 5 (BODY.PEEK[])"),
                              script::repeat(update, (64 << 20) / update.size()),
                              script::send("* 1 FETCH (UID 5 BODY[] {18}\r\nSubject: Hi\r\n\r\nX\r\n)\r\n"),
                              script::repeat(update, 1000), script::line("a3 OK")}),
                       logout_ok("a4")));
    memory::Budget budget(1 << 20);
    tls::Options own = options;
    own.budget = &budget;
    Result<std::string> raw = fail("nicht gelaufen");
    long growth = peers::peak_growth_kib([&] { raw = fetch_raw(account(server.port()), "INBOX", 5, own); });
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, "Subject: Hi\r\n\r\nX\r\n");
    EXPECT_EQ(server.finish(), "");
    if (!peers::resident_sizes_tell) return;
    ASSERT_GE(growth, 0) << "resident size unreadable";
    // Under 8 MiB of growth while 64 MiB streamed past.
    EXPECT_LT(growth, 8 * 1024) << "KiB";
}

TEST_F(ImapSession, TenAccountsAtStormingServersShareOneBudget) {
    // The unified inbox and the poll ask every account at once; together they hold no more
    // than the one budget, and each storm ends at it.
    constexpr std::size_t limit = 16 << 20;
    // Ten threads, one per scripted server, all draw on the single budget passed in through own.
    constexpr int accounts_count = 10;
    memory::Budget budget(limit);
    tls::Options own = options;
    own.budget = &budget;
    // One storm unit is 222 bytes: a SEARCH line of a hundred 1s, then "* SEARCH 1". Repeated 1 Mi
    // times, that is about 222 MiB per server, each far over 16 MiB alone.
    std::string storm = "* SEARCH";
    for (int i = 0; i < 100; ++i) storm += " 1";
    storm += "\r\n* SEARCH 1\r\n";
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < accounts_count; ++i) {
        servers.push_back(std::make_unique<Server>(
            login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                   script::expect("a3 UID SEARCH UNSEEN"), script::repeat(storm, 1 << 20)})));
    }
    // One result slot per thread, pre-filled with a failure, so no two threads write the same
    // element.
    std::vector<Result<std::uint32_t>> counts(accounts_count, fail("nicht gelaufen"));
    long growth = peers::peak_growth_kib([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < accounts_count; ++i) {
            // i is captured by value so each thread keeps its own index; everything else is
            // captured by reference.
            threads.emplace_back([&, i] { counts[i] = unseen_count(account(servers[i]->port()), "INBOX", own); });
        }
        for (auto& thread : threads) thread.join();
    });
    for (int i = 0; i < accounts_count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(counts[i]);
        EXPECT_EQ(counts[i].error(), "Antwort zu groß (über 16777216 Bytes)");
        (void)servers[i]->finish();
    }
    EXPECT_EQ(budget.in_use(), 0u);
    // Across all ten accounts, the peak stayed within the one 16 MiB limit.
    EXPECT_LE(budget.peak(), limit);
    if (!peers::resident_sizes_tell) return;
    ASSERT_GE(growth, 0) << "resident size unreadable";
    // The same 1.2 factor as for a single command, with 8 MiB instead of 3 MiB of room for ten
    // connections.
    EXPECT_LT(growth, static_cast<long>(budget.peak() * 12 / 10 / 1024) + 8 * 1024) << "KiB";
}

TEST_F(ImapSession, CertificateForAnotherHostIsRefused) {
    Server server({script::line(greeting)}, Server::Mode::implicit_tls, "127.0.0.2");
    accounts::Account a = account(server.port());
    a.imap.host = "127.0.0.2";
    auto result = test_connection(a, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "IO error: certificate verify failed: IP address mismatch");
}

TEST_F(ImapSession, TestConnectionCapabilityTexts) {
    Server server(join(login({script::expect("a2 CAPABILITY"), script::line("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN"),
                              script::line("a2 OK")}),
                       logout_ok("a3")));
    auto result = test_connection(account(server.port()), options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    // The raw atoms come back in their text forms; their order is not checked.
    EXPECT_THAT(result->capabilities,
                testing::UnorderedElementsAre("Imap4rev1", "Atom(\"IDLE\")", "Auth(\"PLAIN\")"));
    EXPECT_EQ(server.finish(), "");
}

// append_to_role uses two connections, relayed in turn: the first lists mailboxes, the second
// creates the folder and appends. The \Drafts attribute picks the target, and the NO with
// ALREADYEXISTS to CREATE is passed over. {14} is "Subject: x" plus two CR LFs, 10 + 2 + 2 bytes.
TEST_F(ImapSession, AppendRefusedBeforeContinuation) {
    Server listing(join(login({script::expect("a2 LIST \"\" *"),
                               script::line("* LIST (\\HasNoChildren) \"/\" INBOX"),
                               script::line("* LIST (\\Drafts) \"/\" \"Entw\xC3\xBCrfe\""), script::line("a2 OK")}),
                        logout_ok("a3")));
    Server storing(login({script::expect("a2 CREATE \"Entw\xC3\xBCrfe\""), script::line("a2 NO [ALREADYEXISTS] exists"),
                          script::expect("a3 APPEND \"Entw\xC3\xBCrfe\" () {14}"),
                          script::line("a3 NO [OVERQUOTA] Quota exceeded"), script::expect_any()}));
    Relay relay({listing.port(), storing.port()});
    auto target = append_to_role(account(relay.port()), "drafts", "Subject: x\r\n\r\n", options);
    ASSERT_FALSE(target);
    // The NO before the "+" continuation ends the call with the client's own text, and the
    // connection closes at step 8 without LOGOUT.
    EXPECT_EQ(target.error(), "Could not append mail to mailbox");
    EXPECT_EQ(listing.finish(), "");
    EXPECT_EQ(storing.finish(), closed_at(8));
}

// No mailbox carries \Sent, so the default "Sent" is created and used. After "+ OK", the literal
// shows up as "Subject: x" and an empty line, and the command's closing CR LF as a second empty
// line.
TEST_F(ImapSession, AppendSendsTheMessageAfterContinuation) {
    Server listing(join(login({script::expect("a2 LIST \"\" *"), script::line("* LIST () NIL INBOX"),
                               script::line("a2 OK")}),
                        logout_ok("a3")));
    Server storing(join(login({script::expect("a2 CREATE \"Sent\""), script::line("a2 OK created"),
                               script::expect("a3 APPEND \"Sent\" () {14}"), script::line("+ OK"),
                               script::expect("Subject: x"), script::expect(""), script::expect(""),
                               script::line("a3 OK [APPENDUID 1 1] appended")}),
                        logout_ok("a4")));
    Relay relay({listing.port(), storing.port()});
    auto target = append_to_role(account(relay.port()), "sent", "Subject: x\r\n\r\n", options);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Sent");
    EXPECT_EQ(listing.finish(), "");
    EXPECT_EQ(storing.finish(), "");
}

TEST_F(ImapSession, AppendAwaitsTheAnswerOnceTheMessageHasLeft) {
    // About a megabyte that the server takes at about 1 MB/s, behind a 300 ms time-out: most of it
    // still sits in this machine's send queue when the last write returns.
    tls::Options quick = options;
    quick.read_timeout = quick.write_timeout = quick.low_speed_time = std::chrono::milliseconds(300);
    // Lines of 76 'm' plus CR LF, 78 bytes each, until the message passes 1 MiB. "ENDE" then forms
    // the last bytes for the server to wait for.
    std::string message = "Subject: gross\r\n\r\n";
    while (message.size() < 1024 * 1024) message += std::string(76, 'm') + "\r\n";
    message += "ENDE";
    // One connection straight to the server: a relay between them would hold the queue itself.
    Server server(login({script::expect("a2 APPEND \"Sent\" () {" + std::to_string(message.size()) + "}"),
                         script::line("+ OK"), script::expect_slowly("ENDE", 16 * 1024, std::chrono::milliseconds(15)),
                         script::line("a2 OK [APPENDUID 1 1] appended")}));
    // Session and execute are used directly, without the per-operation helpers, so no SELECT or
    // LOGOUT is scripted.
    auto s = session(account(server.port()), quick);
    ASSERT_TRUE(s) << s.error();
    auto append = append_command("Sent", message);
    ASSERT_TRUE(append) << append.error();
    auto reply = execute(*s, *append);
    ASSERT_TRUE(reply) << reply.error();
    // The server reads 16 KiB every 15 ms, about 1 MiB/s, so the message takes roughly a second to
    // drain under 300 ms time-outs. The tagged answer still arrives, and its response code is
    // returned without brackets.
    EXPECT_EQ(reply->done.code, "APPENDUID 1 1");
    // No LOGOUT is scripted, so the connection is closed directly.
    s->connection->close();
    EXPECT_EQ(server.finish(), "");
}

// The listing has no trash folder, so the role's default "Papierkorb" is created on a second
// connection and the move runs on a third. All three connections are relayed in order.
TEST_F(ImapSession, MoveToMissingTrashCreatesPapierkorb) {
    Server listing(join(login({script::expect("a2 LIST \"\" *"), script::line("* LIST () \"/\" INBOX"),
                               script::line("* LIST (\\Sent) \"/\" Sent"), script::line("a2 OK")}),
                        logout_ok("a3")));
    Server creating(join(login({script::expect("a2 CREATE \"Papierkorb\""), script::line("a2 OK created")}),
                         logout_ok("a3")));
    Server moving(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                              script::expect("a3 UID MOVE 5 \"Papierkorb\""), script::line("a3 OK moved")}),
                       logout_ok("a4")));
    Relay relay({listing.port(), creating.port(), moving.port()});
    auto target = move_to_special(account(relay.port()), "INBOX", 5, "trash", options);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Papierkorb");
    EXPECT_EQ(listing.finish(), "");
    EXPECT_EQ(creating.finish(), "");
    EXPECT_EQ(moving.finish(), "");
}

// The response limit counts untagged lines too. Twenty "* 1 EXISTS" lines of about a dozen bytes
// each pass 100 bytes before the tagged OK arrives.
TEST_F(ImapSession, EndlessUntaggedAnswersHitTheCap) {
    std::vector<Step> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(script::line("* 1 EXISTS"));
    std::vector<Step> steps = login({script::expect("a2 SELECT \"INBOX\"")});
    steps.insert(steps.end(), flood.begin(), flood.end());
    steps.push_back(script::line("a2 OK"));
    Server server(steps);
    auto s = session(account(server.port()), options);
    ASSERT_TRUE(s) << s.error();
    // The limit is set after login, so the login answers were not held to it.
    s->limits.response = 100;
    auto reply = execute(*s, select_command("INBOX").value());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Antwort zu groß (über 100 Bytes)");
    // Closed directly, as the script has no LOGOUT.
    s->connection->close();
    (void)server.finish();
}

// fetch_message asks for BODY[] without PEEK, which sets \Seen on a real server, and for UID and
// FLAGS with it.
TEST_F(ImapSession, FetchMessageSendsBodyWithoutPeek) {
    Server server(join(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                              script::expect("a3 UID FETCH 5 (UID FLAGS BODY[])"),
                              script::send("* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[] {18}\r\nSubject: Hi\r\n\r\nX\r\n)\r\n"),
                              script::line("a3 OK")}),
                       logout_ok("a4")));
    auto opened = fetch_message(account(server.port()), "INBOX", 5, options);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->uid, 5u);
    EXPECT_EQ(opened->subject, "Hi");
    EXPECT_EQ(server.finish(), "");

    // Bytes the renderer cannot read fail the call, without LOGOUT.
    Server empty(login({script::expect("a2 SELECT \"INBOX\""), script::line("a2 OK"),
                        script::expect("a3 UID FETCH 5 (UID FLAGS BODY[])"),
                        script::send("* 1 FETCH (UID 5 BODY[] {0}\r\n)\r\n"), script::line("a3 OK"),
                        script::expect_any()}));
    // {0} gives an empty body. Step 9 is the expect_any where the client closes.
    auto unreadable = fetch_message(account(empty.port()), "INBOX", 5, options);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Nachricht nicht lesbar");
    EXPECT_EQ(empty.finish(), closed_at(9));
}
