#pragma once
// Turns the raw bytes of one RFC 5322 message into what the reader shows, and gives the bytes of
// one of its attachments. Pure functions of their inputs: no network, no files, no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "result.hpp"

namespace dravenor::imap_client {

// One attachment as the reader lists it.
struct Attachment {
    std::string name;          // Content-Disposition filename, else Content-Type name, else "Anhang"
    std::string content_type;  // type "/" subtype, "" when the part has no Content-Type
    std::uint64_t size = 0;    // bytes after transfer decoding
    bool isImage = false;      // content_type begins with "image/"
};

// One opened message as the reader shows it.
struct MsgFull {
    std::uint32_t uid = 0;
    std::string from;        // "name <address>", or the address alone
    std::string to;          // first To recipient, same form
    std::string recipients;  // addresses of all To and Cc recipients, joined with ", "
    std::string subject;
    std::string date;  // RFC 3339 with the sender's own offset, "Z" for zero; "" when unreadable
    std::string body;  // plain text, or the decrypted text
    std::string html;  // sanitised, remote images parked in "data-remote"; "" when none
    bool encrypted = false;  // true only when the body was decrypted
    std::vector<Attachment> attachments;
};

// One attachment's name, type and contents (after transfer decoding, no charset conversion; an
// attached message as its raw bytes).
struct AttachmentContent {
    std::string name;
    std::string content_type;
    std::string bytes;
};

// Renders a raw message for the reader. Only the account's key pair is used: an inline OpenPGP
// body is decrypted with it, and a failed decryption leaves the message as received. Fails with
// "Nachricht nicht lesbar" when the bytes are not a message.
Result<MsgFull> build_msg_full(const accounts::Account& account, std::uint32_t uid, std::string_view raw);

// The attachment at the given index of the same list that build_msg_full reports. Fails with
// "Nachricht nicht lesbar" for bytes that are not a message and "Anhang nicht gefunden" when the
// index lies beyond the list.
Result<AttachmentContent> attachment_from_raw(std::string_view raw, std::size_t index);

// Plain text as HTML: wrapped in "<html><body>" and "</body></html>", "&" and "<" escaped, every
// LF written as "<br/>", every CR dropped.
std::string text_to_html(std::string_view text);

// The last-resort text of an HTML body: everything between "<" and ">" (and any ">") dropped,
// "&nbsp;", "&amp;", "&lt;" and "&gt;" replaced in that order, Unicode white space trimmed.
std::string text_from_tags(std::string_view html);

// The reader's HTML: sanitised, then every remote image source and background parked.
std::string reader_html(std::string_view html);

// The JSON forms the router answers with (keys sorted).
nlohmann::json to_value(const Attachment& attachment);
nlohmann::json to_value(const MsgFull& message);

}  // namespace dravenor::imap_client
