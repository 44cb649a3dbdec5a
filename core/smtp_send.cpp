// The submission side of smtp_client: the signature and encryption of the text, and a small
// SMTP client (RFC 5321, RFC 6409) that speaks only TLS and never sends unauthenticated.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "base64.hpp"
#include "pgp.hpp"
#include "smtp_client.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace dravenor::smtp_client {
namespace {

// RFC 5321 section 4.5.3.1.5 allows 512 bytes per reply line; servers exceed it in practice.
constexpr std::size_t max_reply_line = 4096;
constexpr std::size_t max_reply_lines = 200;

// The client name of EHLO: the loopback address literal, which says nothing about the user's
// machine (RFC 5321 section 4.1.3).
constexpr std::string_view client_name = "[127.0.0.1]";

Error connection_error(std::string_view detail) { return fail("Connection error: " + std::string(detail)); }
Error network_error(std::string_view detail) { return fail("network error: " + std::string(detail)); }
Error tls_error(std::string_view detail) { return fail("tls error: " + std::string(detail)); }
Error response_error(std::string_view detail) { return fail("response error: " + std::string(detail)); }
Error client_error(std::string_view detail) { return fail("internal client error: " + std::string(detail)); }

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after "ddd-" / "ddd ", one entry per line

    std::string text() const {
        std::string out;
        for (const std::string& line : lines) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        return out;
    }
};

// One reply line "ddd-text" or "ddd text" (or a bare "ddd"): the code, whether more lines
// follow, and the text. RFC 5321 section 4.2.
struct ReplyLine {
    int code = 0;
    bool more = false;
    std::string text;
};

Result<ReplyLine> parse_reply_line(std::string_view line) {
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        line[0] < '2' || line[0] > '5')
        return response_error("expected a reply code, got \"" + text::utf8_lossy(line.substr(0, 40)) + "\"");
    ReplyLine out;
    out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (line.size() == 3) return out;
    if (line[3] != ' ' && line[3] != '-')
        return response_error("expected \" \" or \"-\" after the reply code, got \"" + text::utf8_lossy(line.substr(0, 40)) + "\"");
    out.more = line[3] == '-';
    out.text = text::utf8_lossy(line.substr(4));
    return out;
}

// Every error of a reply that is not the expected kind: 4xx and 5xx carry the server's code.
Error reply_error(const Reply& reply) {
    std::string code = std::to_string(reply.code);
    if (reply.code >= 400 && reply.code < 500) return fail("transient error (" + code + "): " + reply.text());
    if (reply.code >= 500) return fail("permanent error (" + code + "): " + reply.text());
    return response_error("unexpected reply " + code + " " + reply.text());
}

class Session {
public:
    explicit Session(tls::Connection connection)
        : connection_(std::move(connection)), reader_(std::make_unique<tls::LineReader>(connection_)) {}

    ~Session() { connection_.close(); }

    Result<Reply> read_reply() {
        Reply reply;
        while (true) {
            if (reply.lines.size() >= max_reply_lines) return response_error("reply longer than " + std::to_string(max_reply_lines) + " lines");
            Result<std::string> line = reader_->read_line(max_reply_line);
            if (!line) {
                if (line.error().rfind("Zeile zu lang", 0) == 0) return response_error(line.error());
                return network_error(line.error());
            }
            std::string& raw = *line;
            if (raw.empty() || raw.back() != '\n') return network_error("Verbindung unerwartet geschlossen");
            raw.pop_back();
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            Result<ReplyLine> parsed = parse_reply_line(raw);
            if (!parsed) return parsed.take_error();
            if (!reply.lines.empty() && parsed->code != reply.code)
                return response_error("reply code changed from " + std::to_string(reply.code) + " to " + std::to_string(parsed->code));
            reply.code = parsed->code;
            reply.lines.push_back(std::move(parsed->text));
            if (!parsed->more) return reply;
        }
    }

    Status write(std::string_view bytes, tls::Exchange exchange = tls::Exchange::command) {
        Status written = connection_.write_all(bytes, exchange);
        if (!written) return network_error(written.error());
        return Status::success();
    }

    // The message's bytes, under the low-speed rule, until they have left this machine; then
    // the wait for the server's verdict begins, bounded like any command's answer. Started
    // earlier, it would run out while the kernel still sends on a slow uplink, and a resend
    // would duplicate a message the server accepted after all.
    Status upload(std::string_view bytes) {
        if (Status written = write(bytes, tls::Exchange::transfer); !written) return written;
        Status sent = connection_.wait_sent();
        if (!sent) return network_error(sent.error());
        connection_.begin_exchange(tls::Exchange::command);
        return Status::success();
    }

    // Sends one command and reads its reply, which must be of class first_digit (2 or 3).
    Result<Reply> command(std::string command, int first_digit) {
        command += "\r\n";
        Status written = write(command);
        vault::wipe(command);
        if (!written) return written.take_error();
        return expect(first_digit);
    }

    Result<Reply> expect(int first_digit) {
        Result<Reply> reply = read_reply();
        if (!reply) return reply;
        if (reply->code / 100 != first_digit) return reply_error(*reply);
        return reply;
    }

    Status start_tls(const std::string& host) {
        // RFC 3207 section 4.2: anything the server sent after its reply came unprotected and
        // must not be taken as coming over TLS.
        if (reader_->buffered() != 0) return response_error("data after the STARTTLS reply");
        reader_.reset();
        Status started = connection_.start_tls(host);
        reader_ = std::make_unique<tls::LineReader>(connection_);
        if (!started) return tls_error(started.error());
        return Status::success();
    }

    // The message has been accepted by now: the goodbye is a courtesy, and an unanswered or
    // dripped answer to QUIT must not hold the reported success.
    void quit() {
        if (write("QUIT\r\n", tls::Exchange::goodbye)) (void)read_reply();
    }

private:
    tls::Connection connection_;
    std::unique_ptr<tls::LineReader> reader_;
};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Capabilities {
    bool starttls = false;
    bool plain = false;
    bool login = false;
};

// The EHLO keywords of RFC 5321 section 4.1.1.1; "AUTH=" is the older form some servers send.
Capabilities read_capabilities(const Reply& ehlo) {
    Capabilities caps;
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string line = upper(ehlo.lines[i]);
        if (line == "STARTTLS" || line.rfind("STARTTLS ", 0) == 0) caps.starttls = true;
        if (line.rfind("AUTH ", 0) == 0 || line.rfind("AUTH=", 0) == 0) {
            std::string mechanisms = " " + line.substr(5) + " ";
            if (mechanisms.find(" PLAIN ") != std::string::npos) caps.plain = true;
            if (mechanisms.find(" LOGIN ") != std::string::npos) caps.login = true;
        }
    }
    return caps;
}

Result<Capabilities> ehlo(Session& session) {
    Result<Reply> reply = session.command("EHLO " + std::string(client_name), 2);
    if (!reply) return reply.take_error();
    return read_capabilities(*reply);
}

// RFC 4616 (PLAIN) or the LOGIN exchange; the credentials are wiped from every buffer we made.
Status authenticate(Session& session, const Capabilities& caps, const accounts::Auth& auth) {
    if (caps.plain) {
        std::string plain;
        plain += '\0';
        plain += auth.user;
        plain += '\0';
        plain += auth.pass;
        std::string encoded = base64::encode(plain);
        vault::wipe(plain);
        Result<Reply> reply = session.command("AUTH PLAIN " + encoded, 2);
        vault::wipe(encoded);
        if (!reply) return reply.take_error();
        return Status::success();
    }
    if (caps.login) {
        Result<Reply> started = session.command("AUTH LOGIN", 3);
        if (!started) return started.take_error();
        Result<Reply> user = session.command(base64::encode(auth.user), 3);
        if (!user) return user.take_error();
        std::string encoded = base64::encode(auth.pass);
        Result<Reply> pass = session.command(encoded, 2);
        vault::wipe(encoded);
        if (!pass) return pass.take_error();
        return Status::success();
    }
    return client_error("No compatible authentication mechanism was found");
}

// RFC 5321 section 4.5.2: a leading dot is doubled; the data ends with CRLF "." CRLF.
std::string dot_stuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (line_start && c == '.') out += '.';
        if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
        if (c == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n')) {
            out += "\r\n";
            line_start = true;
            continue;
        }
        out += c;
        line_start = c == '\n';
    }
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
}

Status submit(const accounts::Account& account, const Prepared& prepared, const SendOptions& options) {
    tls::Options connection_options;
    connection_options.connect_timeout = options.timeout;
    connection_options.read_timeout = options.timeout;
    connection_options.write_timeout = options.timeout;
    // A reply may come as late as the read time-out allows, so the low-speed window is as long.
    connection_options.low_speed_time = options.timeout;
    connection_options.exchange_timeout = 2 * options.timeout;
    connection_options.anchors = options.anchors;

    const accounts::HostPort& server = account.smtp;
    Result<tls::Connection> connected = tls::Connection::connect_plain(server.host, server.port, connection_options);
    if (!connected) return connection_error(connected.error());
    if (server.secure) {
        Status started = connected->start_tls(server.host);
        if (!started) return tls_error(started.error());
    }
    Session session(std::move(*connected));

    Result<Reply> greeting = session.expect(2);
    if (!greeting) return greeting.take_error();
    if (greeting->code != 220) return reply_error(*greeting);
    Result<Capabilities> caps = ehlo(session);
    if (!caps) return caps.take_error();

    if (!server.secure) {
        if (!caps->starttls) return client_error("STARTTLS is not supported on this server");
        Result<Reply> ready = session.command("STARTTLS", 2);
        if (!ready) return ready.take_error();
        Status upgraded = session.start_tls(server.host);
        if (!upgraded) return upgraded;
        // RFC 3207 section 4.2: what the server said before TLS is forgotten.
        caps = ehlo(session);
        if (!caps) return caps.take_error();
    }

    Status authenticated = authenticate(session, *caps, account.auth);
    if (!authenticated) return authenticated;

    Result<Reply> from = session.command("MAIL FROM:<" + prepared.envelope.from + ">", 2);
    if (!from) return from.take_error();
    for (const std::string& recipient : prepared.envelope.to) {
        Result<Reply> accepted = session.command("RCPT TO:<" + recipient + ">", 2);
        if (!accepted) return accepted.take_error();
    }
    Result<Reply> data = session.command("DATA", 3);
    if (!data) return data.take_error();
    Status written = session.upload(dot_stuffed(prepared.message));
    if (!written) return written;
    Result<Reply> queued = session.expect(2);
    if (!queued) return queued.take_error();
    session.quit();
    return Status::success();
}

}  // namespace

Result<Prepared> prepare_message(const accounts::Account& account, const Outgoing& outgoing, const Stamp& stamp) {
    // The sender and the recipient are checked before anything is encrypted.
    Result<Address> sender = parse_address(account.address);
    if (!sender) return sender.take_error();
    if (!parse_mailbox(text::trim(outgoing.to))) return fail("Ungültige Empfängeradresse: " + outgoing.to);

    std::string body = outgoing.body;
    if (!text::trim(account.signature).empty()) body += "\n\n" + account.signature;
    if (outgoing.encrypt) {
        if (!outgoing.recipientPublicKeyArmored)
            return fail("Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden");
        Result<std::string> armored = pgp::encrypt_for(body, {*outgoing.recipientPublicKeyArmored});
        if (!armored) return armored.take_error();
        body = std::move(*armored);
    }
    return build_message(account, outgoing, body, stamp);
}

Result<SendResult> send_mail(const accounts::Account& account, Outgoing outgoing, const SendOptions& options) {
    Result<Prepared> prepared = prepare_message(account, outgoing, Stamp{std::chrono::system_clock::now(), ""});
    if (!prepared) return prepared.take_error();
    Status submitted = submit(account, *prepared, options);
    if (!submitted) return submitted.take_error();
    // The copy is a convenience: the message has left, so its failure changes nothing.
    if (account.protocol != "pop3" && options.append_to_role)
        options.append_to_role(account, "sent", prepared->message);
    return SendResult{true, outgoing.encrypt};
}

}  // namespace dravenor::smtp_client
