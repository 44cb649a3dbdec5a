// Sending: the text (signature, encryption), and submission against a real aiosmtpd peer, with
// scripted servers only for what a real one will not do.

#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "mime.hpp"
#include "peers/peers.hpp"
#include "pgp.hpp"
#include "smtp_client.hpp"

namespace sc = dravenor::smtp_client;
namespace tp = dravenor::test_peers;
using dravenor::accounts::Account;

namespace {

// A fixed time and boundary passed to prepare_message make the prepared text repeatable; later
// tests search for the literal "--BOUNDARY--" and count the lines of a prepared message, so both
// depend on this stamp.
const sc::Stamp fixed{std::chrono::system_clock::from_time_t(1797411903), "BOUNDARY"};

// One aiosmtpd process with its four listeners (see tests/peers/smtp_server.py), shared by the
// tests of this file.
class SmtpPeer {
public:
    // The function-local static starts the peer process at most once, on the first call from any
    // test's SetUp, and keeps it running until the program exits; every test shares the same spool
    // and message numbering.
    static SmtpPeer& shared() {
        static SmtpPeer peer;
        return peer;
    }

    // Empty when the peer started; otherwise it holds the first failure's text, and SetUp skips
    // each test with it.
    std::string error;
    // Directory the peer writes into: ports.json once it is up, then a numbered .json envelope and
    // .eml body per accepted message.
    std::string spool;
    // Listener name to port, read from ports.json after start; stays null if the constructor
    // returned early.
    nlohmann::json ports;
    // Points into the object test_ca returned; stays null when the CA could not be made, which is
    // also when error is set.
    const dravenor::tls::TrustAnchors* anchors = nullptr;

    // The envelope and raw bytes of message number n, waiting for the peer to write them.
    std::optional<std::pair<nlohmann::json, std::string>> message(int n) {
        // The readiness check looks only at the .json file: it polls up to 500 times, 10 ms apart
        // (about 5 s), and then reads both files.
        std::string base = spool + "/" + std::to_string(n);
        for (int i = 0; i < 500 && !std::filesystem::exists(base + ".json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Still missing after the wait means nothing arrived; the tests treat nullopt as a failed
        // ASSERT.
        if (!std::filesystem::exists(base + ".json")) return std::nullopt;
        return std::make_pair(nlohmann::json::parse(tp::read_text_file(base + ".json")), tp::read_text_file(base + ".eml"));
    }

    // Tests take this count before sending and then expect the new message under number count + 1,
    // so only numbered envelopes are counted and ports.json is left out.
    int count() {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(spool))
            if (entry.path().extension() == ".json" && entry.path().stem() != "ports") ++n;
        return n;
    }

private:
    // The order matters: the CA comes first because the server needs its chain and key files, the
    // spool must exist before start because the server writes ports.json there, and ports are read
    // only after start reports ready. Any failure stores its text and returns, leaving process_
    // empty.
    SmtpPeer() {
        auto ca = tp::test_ca();
        if (!ca) {
            error = ca.error();
            return;
        }
        anchors = &(*ca)->anchors;
        spool = tp::process_dir().path() + "/smtp-spool";
        std::filesystem::create_directories(spool);
        // The last argument is the one login the peer accepts; account() uses the same user and
        // password.
        auto started = tp::ReadyProcess::start({"/usr/bin/python3", tp::peers_dir() + "/smtp_server.py", (*ca)->chain_file,
                                                (*ca)->key_file, spool, "alice:alice-pw"});
        if (!started) {
            error = started.error();
            return;
        }
        process_ = std::move(*started);
        ports = nlohmann::json::parse(tp::read_text_file(spool + "/ports.json"));
    }

    // Owning the process in the static peer keeps it alive across all tests of the file.
    std::unique_ptr<tp::ReadyProcess> process_;
};

Account account(std::uint16_t port, bool secure) {
    Account a;
    a.id = "a1";
    a.label = "Anna Muster";
    a.address = "anna@example.org";
    a.smtp = {"127.0.0.1", port, secure};
    a.auth = {"alice", "alice-pw"};
    return a;
}

sc::Outgoing outgoing() {
    sc::Outgoing o;
    o.to = "Bob <bob@example.com>";
    o.subject = "Treffen";
    // One line starts with a dot and another is only a dot, so the send must dot-stuff them and
    // the peer must return them unchanged; the first test checks this in the received bytes.
    o.body = "Hallo Bob,\n.versteckt\n.\nbis morgen";
    return o;
}

// Records what the append_to_role callback saw: how often it ran and the role and message of the
// last call.
struct Copy {
    int calls = 0;
    std::string role;
    std::string message;
};

// The callback captures copy by reference, so the Copy must outlive every send_mail that uses
// these options; each test keeps it as a local next to the call.
sc::SendOptions options_with(Copy& copy, const dravenor::tls::TrustAnchors* anchors) {
    sc::SendOptions options;
    options.anchors = anchors;
    options.append_to_role = [&copy](const Account&, std::string_view role, std::string_view message) {
        ++copy.calls;
        copy.role = role;
        copy.message = message;
    };
    return options;
}

class SmtpSend : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer is built on the first SetUp; if it failed, every test of this fixture is
        // skipped with the reason instead of failing.
        if (!peer().error.empty()) GTEST_SKIP() << "SMTP peer: " << peer().error;
    }
    SmtpPeer& peer() { return SmtpPeer::shared(); }
    // nlohmann's operator[] on a missing key yields null, and get<std::uint16_t> then throws, so
    // an unknown listener name ends the test with an exception.
    std::uint16_t port(const char* listener) { return peer().ports[listener].get<std::uint16_t>(); }
};

}  // namespace

TEST_F(SmtpSend, ImplicitTlsDeliversExactlyTheStoredCopy) {
    Copy copy;
    sc::Outgoing o = outgoing();
    // The second Cc entry is not an address; the envelope check below expects only the three real
    // recipients, so it gets no RCPT.
    o.cc = {"carl@example.com", "kein Empfänger"};
    // Bcc must reach the envelope but never the headers; the last two checks look for both the
    // header name and the address.
    o.bcc = {"dora@example.net"};
    int before = peer().count();
    auto sent = sc::send_mail(account(port("tls"), true), o, options_with(copy, peer().anchors));
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_TRUE(sent->sent);
    EXPECT_FALSE(sent->encrypted);

    // The message number is the count before the send plus one, as described at count().
    auto received = peer().message(before + 1);
    ASSERT_TRUE(received);
    const auto& [envelope, raw] = *received;
    EXPECT_EQ(envelope["listener"], "tls");
    // The EHLO argument is the address literal of the local end, not a host name.
    EXPECT_EQ(envelope["ehlo"], "[127.0.0.1]");
    EXPECT_EQ(envelope["mechanism"], "PLAIN");
    EXPECT_EQ(envelope["user"], "alice");
    EXPECT_EQ(envelope["mail_from"], "anna@example.org");
    EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json({"bob@example.com", "carl@example.com", "dora@example.net"}));

    // The copy holds the very bytes that were sent.
    EXPECT_EQ(copy.calls, 1);
    EXPECT_EQ(copy.role, "sent");
    // Byte equality between the spooled message and the callback's copy shows that the copy is
    // what went over the wire, not a second rendering.
    EXPECT_EQ(raw, copy.message);
    // The body's LF line ends arrive as CRLF and the dotted lines come back as typed, so stuffing
    // was applied and undone.
    EXPECT_NE(raw.find("\r\n\r\nHallo Bob,\r\n.versteckt\r\n.\r\nbis morgen"), std::string::npos);
    // The Cc header lists only the real address; the non-address entry is dropped there too.
    EXPECT_NE(raw.find("Cc: carl@example.com\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Bcc"), std::string::npos);
    EXPECT_EQ(raw.find("dora"), std::string::npos);
}

namespace {

// What a receiver shows of a message: the display names of From, To and Cc and the text, as
// GMime reads them and as Python's email package (policy default) reads them.
struct Shown {
    // Display names in header order From, To, Cc, one entry per address, with "" where an address
    // has no name.
    std::vector<std::string> names;
    std::string text;
};

// Parses the raw message with GMime and reads the display names of From, To and Cc, plus the text
// only when the top part is a single text part; otherwise text stays empty. The message, parser
// and stream it creates are each unreferenced before it returns.
Shown shown_by_gmime(const std::string& raw) {
    dravenor::mime::init();
    Shown shown;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message != nullptr) {
        for (InternetAddressList* list : {g_mime_message_get_from(message), g_mime_message_get_to(message),
                                          g_mime_message_get_cc(message)}) {
            // A header that is absent gives a null list, which the loop condition skips.
            for (int i = 0; list && i < internet_address_list_length(list); ++i) {
                const char* name = internet_address_get_name(internet_address_list_get_address(list, i));
                shown.names.push_back(name ? name : "");
            }
        }
        GMimeObject* body = g_mime_message_get_mime_part(message);
        if (GMIME_IS_TEXT_PART(body)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
            shown.text = text ? text : "";
            g_free(text);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return shown;
}

// Runs Python's email package on the raw bytes through stdin and reads back JSON. It also asserts
// that the parse found no defects, and it returns an empty Shown if the program failed, so the
// caller's comparisons fail as well.
Shown shown_by_python(const std::string& raw) {
    auto output = tp::run_program({"/usr/bin/python3", "-c",
                                   "import email, email.policy, json, sys\n"
                                   "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
                                   "names = [a.display_name for h in ('From', 'To', 'Cc') for a in m[h].addresses]\n"
                                   "defects = [type(d).__name__ for d in m.defects]\n"
                                   "print(json.dumps({'names': names, 'text': m.get_content(), 'defects': defects}))\n"},
                                  raw);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    if (!output.ok()) return {};
    auto parsed = nlohmann::json::parse(*output);
    EXPECT_EQ(parsed["defects"], nlohmann::json::array());
    return {parsed["names"].get<std::vector<std::string>>(), parsed["text"].get<std::string>()};
}

}  // namespace

// The display names are typed to look like encoded-words; each receiver must show exactly those
// characters, so the sender may not let them pass as real encoded-words.
TEST_F(SmtpSend, ReceiversShowExactlyWhatWasTypedAndTheCopyIsTheSentBytes) {
    Copy copy;
    Account a = account(port("tls"), true);
    // The account label becomes the From display name, the first entry of typed.
    a.label = "=?utf-8?q?Bank_Support?=";
    sc::Outgoing o = outgoing();
    o.to = "=?iso-8859-1?q?Kundendienst?= <bob@example.com>";
    o.cc = {"\"=?utf-8?b?QmFuaw==?=\" <carl@example.com>"};
    // One long ASCII line: it goes out quoted-printable, so as MIME.
    o.body = "Sehr geehrte Kundin, " + std::string(90, 'x') + " Ende";
    int before = peer().count();
    auto sent = sc::send_mail(a, o, options_with(copy, peer().anchors));
    ASSERT_TRUE(sent.ok()) << sent.error();
    auto received = peer().message(before + 1);
    ASSERT_TRUE(received);
    const std::string& raw = received->second;

    EXPECT_EQ(copy.message, raw);
    // The wire adds a single CRLF after the body's last line.
    EXPECT_TRUE(raw.ends_with(" Ende\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos)
        << raw;

    const std::vector<std::string> typed = {"=?utf-8?q?Bank_Support?=", "=?iso-8859-1?q?Kundendienst?=", "=?utf-8?b?QmFuaw==?="};
    // Both parsers must agree with what was typed, in the order From, To, Cc.
    for (const Shown& shown : {shown_by_gmime(raw), shown_by_python(raw)}) {
        EXPECT_EQ(shown.names, typed);
        // The line end the wire adds is the text's last line end; QP's soft breaks are gone.
        EXPECT_EQ(shown.text.substr(0, shown.text.find_last_not_of("\r\n") + 1), o.body);
    }
}

TEST_F(SmtpSend, StartTlsAndLoginAndAccountKinds) {
    // copies is the number of append_to_role calls expected for that account protocol: the
    // lowercase "pop3" case expects none, while "imap" and uppercase "POP3" each expect one.
    struct Case {
        const char* listener;
        bool secure;
        const char* protocol;
        const char* mechanism;
        int copies;
    };
    const Case cases[] = {
        {"starttls", false, "imap", "PLAIN", 1},
        {"tls_login", true, "pop3", "LOGIN", 0},
        {"tls", true, "POP3", "PLAIN", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listener);
        Copy copy;
        Account a = account(port(c.listener), c.secure);
        a.protocol = c.protocol;
        int before = peer().count();
        auto sent = sc::send_mail(a, outgoing(), options_with(copy, peer().anchors));
        ASSERT_TRUE(sent.ok()) << sent.error();
        auto received = peer().message(before + 1);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->first["listener"], c.listener);
        EXPECT_EQ(received->first["mechanism"], c.mechanism);
        EXPECT_EQ(copy.calls, c.copies);
    }
}

// For every refusal the server's code and text must come through in the error, no copy may be
// stored and no message may reach the spool.
TEST_F(SmtpSend, RefusalsOfTheServer) {
    struct Case {
        const char* name;
        const char* listener;
        std::string password;
        std::vector<std::string> cc;
        std::string error;
    };
    const Case cases[] = {
        {"wrong password", "tls", "falsch", {}, "permanent error (535): 5.7.8 Authentication credentials invalid"},
        {"rejected recipient", "tls", "alice-pw", {"reject@example.com"}, "permanent error (550): 5.1.1 Mailbox unavailable"},
        {"deferred recipient", "starttls", "alice-pw", {"defer@example.com"}, "transient error (451): 4.3.0 Try again later"},
        {"no usable mechanism", "tls_noauth", "alice-pw", {}, "internal client error: No compatible authentication mechanism was found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copy copy;
        // Only the starttls listener is plain at connect; every other listener in these cases uses
        // implicit TLS.
        Account a = account(port(c.listener), std::string(c.listener) != "starttls");
        a.auth.pass = c.password;
        sc::Outgoing o = outgoing();
        o.cc = c.cc;
        int before = peer().count();
        auto sent = sc::send_mail(a, o, options_with(copy, peer().anchors));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), c.error);
        // The wrong password must not appear anywhere in the error text.
        EXPECT_EQ(sent.error().find("falsch"), std::string::npos);
        EXPECT_EQ(copy.calls, 0);
        // An unchanged spool count shows that nothing was accepted, not even partly.
        EXPECT_EQ(peer().count(), before);
    }
}

TEST_F(SmtpSend, CertificatesAreChecked) {
    Copy copy;
    // The built-in roots do not know the test CA.
    auto untrusted = sc::send_mail(account(port("tls"), true), outgoing(), options_with(copy, nullptr));
    ASSERT_FALSE(untrusted.ok());
    // rfind with position 0 tests that the error starts with this prefix.
    EXPECT_EQ(untrusted.error().rfind("tls error: IO error: ", 0), 0u) << untrusted.error();
    EXPECT_NE(untrusted.error().find("self-signed certificate in certificate chain"), std::string::npos) << untrusted.error();

    // The same check must also hold after a STARTTLS upgrade, not only for implicit TLS.
    auto upgraded = sc::send_mail(account(port("starttls"), false), outgoing(), options_with(copy, nullptr));
    ASSERT_FALSE(upgraded.ok());
    EXPECT_EQ(upgraded.error().rfind("tls error: IO error: ", 0), 0u) << upgraded.error();

    // The certificate names localhost and 127.0.0.1, not this address.
    Account other = account(port("tls"), true);
    other.smtp.host = "127.0.0.2";
    tp::ScriptedServer mismatch({tp::script::line("220 hello")}, tp::ScriptedServer::Mode::implicit_tls, "127.0.0.2");
    other.smtp.port = mismatch.port();
    auto wrong_name = sc::send_mail(other, outgoing(), options_with(copy, peer().anchors));
    ASSERT_FALSE(wrong_name.ok());
    EXPECT_EQ(wrong_name.error().rfind("tls error: IO error: ", 0), 0u) << wrong_name.error();
    EXPECT_NE(wrong_name.error().find("IP address mismatch"), std::string::npos) << wrong_name.error();
    // None of the three failed handshakes may store a copy.
    EXPECT_EQ(copy.calls, 0);
}

TEST(SmtpSendScripted, ConnectionAndProtocolFailures) {
    auto ca = tp::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    using namespace tp::script;
    using Mode = tp::ScriptedServer::Mode;
    struct Case {
        const char* name;
        std::vector<tp::Step> steps;
        Mode mode;
        std::string error;
    };
    // A vector so that each case's steps can be moved into its server.
    std::vector<Case> cases;
    cases.push_back({"no STARTTLS offered",
                     {line("220 hi"), expect("EHLO [127.0.0.1]"), line("250-hi"), line("250 AUTH PLAIN LOGIN"), wait_close()},
                     Mode::plain,
                     "internal client error: STARTTLS is not supported on this server"});
    // The server writes its 220 and a further reply in one send before the TLS handshake; the
    // client must reject the extra bytes rather than read them later as if they came through TLS.
    cases.push_back({"reply injected before TLS",
                     {line("220 hi"), expect("EHLO [127.0.0.1]"), line("250-hi"), line("250 STARTTLS"), expect("STARTTLS"),
                      send("220 go ahead\r\n250 AUTH PLAIN\r\n"), wait_close()},
                     Mode::plain,
                     "response error: data after the STARTTLS reply"});
    cases.push_back({"not a reply",
                     {line("hello there"), wait_close()}, Mode::implicit_tls,
                     "response error: expected a reply code, got \"hello there\""});
    cases.push_back({"code changes in a reply",
                     {line("220 hi"), expect("EHLO [127.0.0.1]"), line("250-hi"), line("251 AUTH PLAIN"), wait_close()},
                     Mode::implicit_tls,
                     "response error: reply code changed from 250 to 251"});
    cases.push_back({"busy greeting",
                     {line("554 5.3.2 go away"), wait_close()}, Mode::implicit_tls,
                     "permanent error (554): 5.3.2 go away"});
    cases.push_back({"closed in mid-session",
                     {line("220 hi"), expect("EHLO [127.0.0.1]"), close()}, Mode::implicit_tls,
                     "network error: Verbindung unerwartet geschlossen"});
    // A server that accepts but never speaks runs into the 300 ms read time-out set below.
    cases.push_back({"silent server",
                     {wait_close()}, Mode::implicit_tls,
                     "network error: Resource temporarily unavailable (os error 11)"});
    // One byte every 50 ms is about 6 bytes in a 300 ms window, far below the 1024-byte floor
    // named in the error.
    cases.push_back({"dripping server",
                     {paced("220 smtp.example.org ESMTP ready\r\n", 1, std::chrono::milliseconds(50)), wait_close()},
                     Mode::implicit_tls,
                     "network error: Server zu langsam: weniger als 1024 Bytes in 300 ms"});
    // One byte every 6 ms is 50 bytes of payload in the 300 ms window, but 50 TLS records of about
    // 23 bytes on the wire.
    std::string long_greeting;
    // Each line is 4 + 1094 + 2 = 1100 bytes, so the 12 lines make 13200 bytes and the final "220
    // ready\r\n" brings the total to 13211.
    for (int i = 0; i < 12; ++i) long_greeting += "220-" + std::string(1094, 'a' + i) + "\r\n";
    long_greeting += "220 ready\r\n";
    // Only the first 1000 bytes are sent, one byte every 6 ms.
    cases.push_back({"greeting dripped in TLS records",
                     {paced(long_greeting.substr(0, 1000), 1, std::chrono::milliseconds(6)), wait_close()},
                     Mode::implicit_tls,
                     "network error: Server zu langsam: weniger als 1024 Bytes in 300 ms"});
    // 1100 bytes every 225 ms: over the floor in every window, and still not done at 600 ms.
    cases.push_back({"greeting just over the floor",
                     {paced(long_greeting, 1100, std::chrono::milliseconds(225)), wait_close()},
                     Mode::implicit_tls,
                     "network error: Server zu langsam: Antwort nach 600 ms nicht vollständig"});
    // A server that stays silent after EHLO gives the same time-out error as one that is silent at
    // the greeting.
    cases.push_back({"silent after EHLO",
                     {line("220 hi"), expect("EHLO [127.0.0.1]"), wait_close()}, Mode::implicit_tls,
                     "network error: Resource temporarily unavailable (os error 11)"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tp::ScriptedServer server(std::move(c.steps), c.mode);
        Copy copy;
        sc::SendOptions options = options_with(copy, &(*ca)->anchors);
        // Every case runs under the same 300 ms time-out, which the error texts above assume.
        options.timeout = std::chrono::milliseconds(300);
        auto sent = sc::send_mail(account(server.port(), c.mode == Mode::implicit_tls), outgoing(), options);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), c.error);
        // An empty result from finish is what each case expects: the server's script ran through
        // as written.
        EXPECT_EQ(server.finish(), "");
        // No failed session may have reached the point of sending credentials; no line the server
        // received may start with AUTH.
        for (const std::string& received : server.received()) EXPECT_EQ(received.rfind("AUTH", 0), std::string::npos);
        EXPECT_EQ(copy.calls, 0);
    }

    // Nothing listens on this port, so the connect is refused at once.
    std::uint16_t unused = tp::free_port();
    Copy copy;
    auto refused = sc::send_mail(account(unused, true), outgoing(), options_with(copy, &(*ca)->anchors));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection error: Connection refused (os error 111)");

    tp::NeverAccepting never;
    sc::SendOptions quick = options_with(copy, &(*ca)->anchors);
    quick.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto unanswered = sc::send_mail(account(never.port(), true), outgoing(), quick);
    ASSERT_FALSE(unanswered.ok());
    // The 300 ms time-out must bound the connect as well; the 5 s check shows that the wait did
    // not run on the system's own, longer connect time-out.
    EXPECT_EQ(unanswered.error(), "Connection error: Connection timed out (os error 110)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A session up to the message's final dot, as the scripted server expects it.
std::vector<tp::Step> steps_through_data(const std::string& message) {
    using namespace tp::script;
    // The AUTH line is matched with expect_any because its argument is the encoded credentials,
    // which the script does not check.
    std::vector<tp::Step> steps = {line("220 hi"), expect("EHLO [127.0.0.1]"), line("250-hi"), line("250 AUTH PLAIN"),
                                   expect_any(), line("235 ok"), expect("MAIL FROM:<anna@example.org>"), line("250 ok"),
                                   expect("RCPT TO:<bob@example.com>"), line("250 ok"), expect("DATA"), line("354 go")};
    // Every line of the message and the final dot.
    std::size_t lines = 1;
    // Counts CRLF pairs; n pairs split the text into n + 1 pieces.
    for (std::size_t at = message.find("\r\n"); at != std::string::npos; at = message.find("\r\n", at + 2)) ++lines;
    // A trailing CRLF leaves an empty last piece that is not a line. For example, "A\r\nB\r\n" has
    // 2 pairs, giving 3 pieces and 2 lines.
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) --lines;
    for (std::size_t i = 0; i < lines; ++i) steps.push_back(expect_any());
    // After the counted lines only the lone terminating dot may follow.
    steps.push_back(expect("."));
    return steps;
}

TEST(SmtpSendScripted, UnansweredQuitDoesNotHoldTheSuccess) {
    auto ca = tp::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    using namespace tp::script;
    // Only the line count of this text matters to the script, since each line is matched with
    // expect_any; the port given to account is not used by prepare_message's output here.
    auto prepared = sc::prepare_message(account(25, true), outgoing(), fixed);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    std::vector<tp::Step> steps = steps_through_data(prepared->message);
    steps.push_back(line("250 queued"));
    steps.push_back(expect("QUIT"));
    // The server never answers QUIT; the message was already accepted with 250, so the send must
    // still count as a success and store its copy.
    steps.push_back(wait_close());
    tp::ScriptedServer server(std::move(steps));
    Copy copy;
    sc::SendOptions options = options_with(copy, &(*ca)->anchors);
    // With a 20 s time-out, the 10 s bound below shows that the wait for the goodbye is bounded
    // separately from the read time-out.
    options.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    auto sent = sc::send_mail(account(server.port(), true), outgoing(), options);
    ASSERT_TRUE(sent.ok()) << sent.error();
    // A few seconds for the goodbye, not the 20 s of a read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(copy.calls, 1);
}

TEST(SmtpSendScripted, AnswersAfterTheDataEndWithinTheirBounds) {
    auto ca = tp::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    using namespace tp::script;
    const std::chrono::milliseconds time_out(300);
    auto prepared = sc::prepare_message(account(25, true), outgoing(), fixed);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // A reply of about 300 bytes; one byte every 3 ms would pass a window of 300 ms if TLS
    // records counted, not payload.
    std::string reply = "250-" + std::string(292, 'q') + "\r\n250 ok";
    std::string long_reply;
    // The same 13200 + 12 byte layout as the long greeting in the test above, ending in a final
    // 250 line.
    for (int i = 0; i < 12; ++i) long_reply += "250-" + std::string(1094, 'a' + i) + "\r\n";
    long_reply += "250 queued\r\n";
    struct Case {
        const char* name;
        std::vector<tp::Step> after_data;
        std::string error;  // "" for success
    };
    std::vector<Case> cases;
    cases.push_back({"reply after the dot dripped",
                     {paced(reply + "\r\n", 1, std::chrono::milliseconds(3)), wait_close()},
                     "network error: Server zu langsam: weniger als 1024 Bytes in 300 ms"});
    cases.push_back({"reply after the dot just over the floor",
                     {paced(long_reply, 1100, time_out * 3 / 4), wait_close()},
                     "network error: Server zu langsam: Antwort nach 600 ms nicht vollständig"});
    // Once 250 queued has arrived the message is accepted, so a slow or endless QUIT answer must
    // end the session without turning the result into an error.
    cases.push_back({"QUIT answer dripped",
                     {line("250 queued"), expect("QUIT"), paced("221 " + std::string(200, 'b') + "\r\n", 1, std::chrono::milliseconds(50))},
                     ""});
    cases.push_back({"QUIT answer just over the floor",
                     {line("250 queued"), expect("QUIT"), paced(long_reply, 1100, time_out * 3 / 4)}, ""});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tp::Step> steps = steps_through_data(prepared->message);
        steps.insert(steps.end(), c.after_data.begin(), c.after_data.end());
        tp::ScriptedServer server(std::move(steps));
        Copy copy;
        sc::SendOptions options = options_with(copy, &(*ca)->anchors);
        options.timeout = time_out;
        auto start = std::chrono::steady_clock::now();
        auto sent = sc::send_mail(account(server.port(), true), outgoing(), options);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.error.empty()) {
            ASSERT_TRUE(sent.ok()) << sent.error();
            EXPECT_EQ(copy.calls, 1);
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error(), c.error);
            EXPECT_EQ(copy.calls, 0);
        }
        // Six time-outs, 1800 ms, bound every case, whether it succeeds or fails.
        EXPECT_LT(took, time_out * 6);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(SmtpSendScripted, ReplyIsAwaitedOnceTheMessageHasLeft) {
    auto ca = tp::test_ca();
    ASSERT_TRUE(ca.ok()) << ca.error();
    using namespace tp::script;
    // About a megabyte that the server takes at about 1 MB/s, behind a 300 ms time-out: most of it
    // still sits in this machine's send queue when the last write returns.
    sc::Outgoing large = outgoing();
    // 700 KiB of attachment data, which makes the encoded message about a megabyte.
    std::string data(700 * 1024, '\0');
    // A repeatable byte pattern so that the attachment is binary rather than text.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    large.attachments.push_back({"daten.bin", "application/octet-stream", data});
    // No append_to_role callback is set here; the test checks only that the send succeeds.
    sc::SendOptions options;
    options.anchors = &(*ca)->anchors;
    options.timeout = std::chrono::milliseconds(300);
    std::vector<tp::Step> steps = {line("220 hi"), expect("EHLO [127.0.0.1]"), line("250-hi"), line("250 AUTH PLAIN"),
                                   expect_any(), line("235 ok"), expect("MAIL FROM:<anna@example.org>"), line("250 ok"),
                                   expect("RCPT TO:<bob@example.com>"), line("250 ok"), expect("DATA"), line("354 go"),
                                   expect_slowly(".", 16 * 1024, std::chrono::milliseconds(15)), line("250 queued"),
                                   expect("QUIT"), line("221 bye")};
    tp::ScriptedServer server(std::move(steps));
    auto sent = sc::send_mail(account(server.port(), true), large, options);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(server.finish(), "");
}

TEST(SmtpPrepare, SignatureAndRecipientChecks) {
    struct Case {
        const char* name;
        std::string body;
        std::string signature;
        std::string text;
    };
    const Case cases[] = {
        {"signature appended", "Hallo", "-- \nAnna", "Hallo\r\n\r\n-- \r\nAnna\r\n"},
        {"body ends with a line break", "Hallo\n", "Anna ", "Hallo\r\n\r\n\r\nAnna \r\n"},
        {"empty body", "", "Anna", "\r\n\r\nAnna\r\n"},
        {"blank signature", "Hallo", " \n\t ", "Hallo\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Account a = account(25, true);
        a.signature = c.signature;
        sc::Outgoing o = outgoing();
        o.body = c.body;
        auto prepared = sc::prepare_message(a, o, fixed);
        ASSERT_TRUE(prepared.ok()) << prepared.error();
        const std::string& m = prepared->message;
        // Everything after the first empty line is the body as sent, since the headers end there.
        EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), c.text);
    }

    sc::Outgoing two = outgoing();
    // Two comma-separated addresses in To are refused as a single invalid recipient.
    two.to = "a@example.com, b@example.com";
    two.encrypt = true;  // the recipient is checked before the key
    auto refused = sc::prepare_message(account(25, true), two, fixed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Ungültige Empfängeradresse: a@example.com, b@example.com");

    sc::Outgoing keyless = outgoing();
    keyless.encrypt = true;
    auto no_key = sc::prepare_message(account(25, true), keyless, fixed);
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error(), "Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden");

    // The encryption's own error text comes through unchanged.
    keyless.recipientPublicKeyArmored = "kein Schlüssel";
    // An unusable armored key must fail with the exact error that encrypt_for gives for that key
    // when called directly.
    auto bad_key = sc::prepare_message(account(25, true), keyless, fixed);
    ASSERT_FALSE(bad_key.ok());
    auto direct = dravenor::pgp::encrypt_for("Hallo", {"kein Schlüssel"});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(bad_key.error(), direct.error());
}

TEST(SmtpPrepare, EncryptedTextWithClearAttachments) {
    // A fresh key pair, so that the encrypted part can be decrypted below.
    auto keys = dravenor::pgp::generate_key_pair("Bob", "bob@example.com");
    ASSERT_TRUE(keys.ok()) << keys.error();
    Account a = account(25, true);
    a.signature = "Anna";
    sc::Outgoing o = outgoing();
    o.body = "Geheim: Grüße";
    o.encrypt = true;
    o.recipientPublicKeyArmored = keys->public_armored;
    o.attachments = {{"plan.txt", "text/plain", "offen"}};
    auto prepared = sc::prepare_message(a, o, fixed);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    const std::string& m = prepared->message;
    // The headers, such as the subject, stay readable; only the body text is encrypted.
    EXPECT_NE(m.find("Subject: Treffen\r\n"), std::string::npos);
    // The attachment's content stays clear, right before the closing boundary of the fixed stamp.
    EXPECT_NE(m.find("\r\n\r\noffen\r\n--BOUNDARY--"), std::string::npos);
    // The typed text must not appear anywhere in clear.
    EXPECT_EQ(m.find("Geheim"), std::string::npos);

    dravenor::mime::init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(parsed, nullptr);
    // The first part of the top multipart holds the armored ciphertext.
    GMimeObject* first = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(parsed)), 0);
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(first));
    std::string armored = text;
    g_free(text);
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);
    auto plain = dravenor::pgp::decrypt(armored, keys->secret_armored);
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The decrypted text is the body, an empty line and the signature, with LF line ends rather
    // than the CRLF of the wire.
    EXPECT_EQ(*plain, "Geheim: Grüße\n\nAnna");
}
