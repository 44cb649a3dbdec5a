#pragma once
// Outgoing mail: drafts and sent messages built as RFC 5322 bytes with a fixed header order, and
// a small SMTP submission client (RFC 6409) that always speaks TLS and always authenticates.
//
// The builder lives in smtp_build.cpp and is pure; the submission lives in smtp_send.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.hpp"
#include "result.hpp"
#include "tls.hpp"

namespace dravenor::smtp_client {

// One file to attach.
struct OutAttachment {
    std::string name;
    std::string content_type;  // "type/subtype"; anything unreadable is sent as application/octet-stream
    std::string data;          // the file's bytes
};

// One message to send, as the composer gave it.
struct Outgoing {
    std::string to;
    std::string subject;
    std::string body;
    std::optional<std::string> recipientPublicKeyArmored;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<OutAttachment> attachments;
    bool encrypt = false;
};

struct SendResult {
    bool sent = false;
    bool encrypted = false;
};

// An address "user@domain" that passed the checks of parse_address.
struct Address {
    std::string user;
    std::string domain;
};

std::string to_string(const Address& address);

// A mailbox: an address with an optional display name.
struct Mailbox {
    std::optional<std::string> name;
    Address address;
};

// Reads a bare address (RFC 5321 dot-atom user, host name or address literal as domain). Fails
// with "Missing domain or user", "Invalid email user" or "Invalid email domain".
Result<Address> parse_address(std::string_view text);

// Reads a bare address or "Display Name <address>" (the name may be quoted). Fails with the
// texts of parse_address, "Unbalanced angle bracket" or "Invalid input".
Result<Mailbox> parse_mailbox(std::string_view text);

// What varies between two builds of the same message; fixed by tests for byte-exact output.
struct Stamp {
    std::chrono::system_clock::time_point now;
    std::string boundary;  // empty: a random one
};

// The Date header value of the moment in UTC: "Wed, 16 Dec 2026 09:05:03 +0000".
std::string format_date(std::chrono::system_clock::time_point moment);

// A plain draft from the composer's fields (From, Subject, To, Cc, Content-Transfer-Encoding,
// Date). To and Cc entries that are no mailbox are left out; fails with the address parser's
// text for the account's address, or "missing destination address, invalid envelope" when no
// recipient remains.
Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
                                const std::vector<std::string>& cc, std::string_view subject,
                                std::string_view body);
Result<std::string> build_draft(const accounts::Account& account, std::string_view to,
                                const std::vector<std::string>& cc, std::string_view subject,
                                std::string_view body, const Stamp& stamp);

// The SMTP envelope: the sender and every To, Cc and Bcc address.
struct Envelope {
    std::string from;
    std::vector<std::string> to;
};

struct Prepared {
    std::string message;  // formatted bytes, without a Bcc header
    Envelope envelope;
};

// The sent message with the final text (signature appended and encrypted as asked): headers
// From, To, Subject, Cc, then Content-Transfer-Encoding, or MIME-Version and a multipart/mixed
// body when there are attachments, then Date. Fails with the address parser's text for the
// account's address or "Ungültige Empfängeradresse: " + the `to` text.
Result<Prepared> build_message(const accounts::Account& account, const Outgoing& outgoing, std::string_view text,
                               const Stamp& stamp);

// Everything of a send before the server is reached: the signature appended, the text encrypted
// when asked, then build_message. Fails with the texts of build_message, the missing-key text or
// the encryption error.
Result<Prepared> prepare_message(const accounts::Account& account, const Outgoing& outgoing, const Stamp& stamp);

// Stores a copy of a message in the account's folder of the given role ("sent"). This is the seam
// where the router wires imap_client::append_to_role (which returns the folder's path or an error
// text); whatever it returns, a send that reached the server has succeeded, so nothing comes back.
using AppendToRole =
    std::function<void(const accounts::Account& account, std::string_view role, std::string_view message)>;

struct SendOptions {
    // nullptr: the built-in roots.
    const tls::TrustAnchors* anchors = nullptr;
    // For the connection attempt, for every read and write and for the low-speed window; an
    // exchange without a message body (the greeting, EHLO, AUTH, the reply after DATA) ends
    // within twice this, and the answer to QUIT within a few seconds.
    std::chrono::milliseconds timeout{60000};
    // Empty: no copy is stored.
    AppendToRole append_to_role;
};

// Builds the message, submits it over implicit TLS (smtp.secure) or a required STARTTLS with
// AUTH PLAIN or LOGIN, and then stores a copy in the sent folder of an account that is not
// "pop3". Fails with the texts of prepare_message, or with the client's text: a kind
// ("Connection error", "network error", "tls error", "response error", "internal client error",
// "transient error (4xx)", "permanent error (5xx)"), ": " and the detail. Nothing was sent then.
Result<SendResult> send_mail(const accounts::Account& account, Outgoing outgoing, const SendOptions& options);

}  // namespace dravenor::smtp_client
