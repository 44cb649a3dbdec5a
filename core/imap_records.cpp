// Pure translations between wire data and the client's records: folder roles, list rows,
// capability texts and the keyword filter.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "imap_client.hpp"
#include "text.hpp"

namespace dravenor::imap_client {

namespace {

// Folds only A–Z; every other byte, including each byte of a multi-byte UTF-8 letter, stays
// unchanged, so non-ASCII upper-case letters keep their case.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// These four attributes are matched without regard to case and are skipped before the role search.
bool is_standard_attribute(std::string_view attribute) {
    std::string lower = ascii_lower(attribute);
    return lower == "\\noinferiors" || lower == "\\noselect" || lower == "\\marked" || lower == "\\unmarked";
}

// RFC 6154 special-use attributes; the first one that names a role wins.
std::string role_from_attributes(const std::vector<std::string>& attributes) {
    // Substring tests in table order, so "\\SENT" and any attribute containing "\\sent" both give
    // "sent"; for attributes {"\\HasNoChildren", "\\Trash"} the first matches no test and the
    // second gives "trash".
    static const std::pair<const char*, const char*> tests[] = {
        {"\\sent", "sent"}, {"\\drafts", "drafts"}, {"\\trash", "trash"}, {"\\junk", "junk"}, {"\\archive", "archive"}};
    for (const auto& attribute : attributes) {
        if (is_standard_attribute(attribute)) continue;
        std::string lower = ascii_lower(attribute);
        for (const auto& [needle, role] : tests) {
            if (contains(lower, needle)) return role;
        }
    }
    return "";
}

// Servers without special-use attributes: the usual English and German folder names.
std::string role_from_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    // Only inbox needs an exact match; the rest are substring tests in this order. For example,
    // "Gesendete Objekte" gives "sent" and "Archive" gives "archive", and a name matching two
    // tests takes the earlier one.
    if (lower == "inbox") return "inbox";
    if (contains(lower, "sent") || contains(lower, "gesendet")) return "sent";
    if (contains(lower, "draft") || contains(lower, "entwurf")) return "drafts";
    if (contains(lower, "trash") || contains(lower, "papierkorb") || contains(lower, "gel\xC3\xB6scht")) return "trash";
    if (contains(lower, "junk") || contains(lower, "spam")) return "junk";
    if (contains(lower, "archiv")) return "archive";
    return "";
}

// An exact, case-sensitive comparison; every other flag, including one in different case, is
// reported by head_from_fetch as a keyword.
bool is_system_flag(std::string_view flag) {
    return flag == "\\Seen" || flag == "\\Answered" || flag == "\\Flagged" || flag == "\\Deleted" ||
           flag == "\\Draft" || flag == "\\Recent" || flag == "\\*";
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    for (const auto& f : flags) {
        if (f == flag) return true;
    }
    return false;
}

// An absent value gives an empty string, and a present one goes through utf8_lossy.
std::string text_of(const std::optional<std::string>& value) {
    return value ? text::utf8_lossy(*value) : std::string();
}

std::string quoted_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Each row holds the role, its default folder and its special-use attribute. The inbox default is
// empty, so role_target never falls back to a folder for it.
const std::vector<RoleInfo>& roles() {
    static const std::vector<RoleInfo> table = {
        {"inbox", "", "\\Inbox"},     {"sent", "Sent", "\\Sent"}, {"drafts", "Drafts", "\\Drafts"},
        {"trash", "Papierkorb", "\\Trash"}, {"junk", "Junk", "\\Junk"}, {"archive", "Archiv", "\\Archive"},
    };
    return table;
}

std::string mailbox_role(const std::vector<std::string>& attributes, std::string_view name) {
    std::string role = role_from_attributes(attributes);
    if (!role.empty()) return role;
    return role_from_name(name);
}

// The first listed mailbox with the role wins. If there is none, the table default is used, so
// "trash" falls back to "Papierkorb", while "inbox" or an unknown role gives nullopt.
std::optional<std::string> role_target(const std::vector<MailboxInfo>& mailboxes, std::string_view role) {
    for (const auto& mailbox : mailboxes) {
        if (mailbox.special == role) return mailbox.path;
    }
    for (const auto& info : roles()) {
        if (info.role == role && !info.default_folder.empty()) return std::string(info.default_folder);
    }
    return std::nullopt;
}

// specialUse stays null for a mailbox with an empty or unlisted role; "sent" maps to "\\Sent".
nlohmann::json mailbox_json(const MailboxInfo& mailbox) {
    nlohmann::json out = nlohmann::json::object();
    out["name"] = mailbox.path;
    out["path"] = mailbox.path;
    out["specialUse"] = nullptr;
    for (const auto& info : roles()) {
        if (info.role == mailbox.special) out["specialUse"] = std::string(info.special_use);
    }
    return out;
}

// Both tests ignore case: "AUTH=PLAIN" gives Auth("PLAIN"), "IDLE" gives Atom("IDLE") and
// "IMAP4REV1" gives Imap4rev1.
std::string capability_text(std::string_view capability) {
    if (ascii_lower(capability) == "imap4rev1") return "Imap4rev1";
    if (capability.size() >= 5 && ascii_lower(capability.substr(0, 5)) == "auth=")
        return "Auth(" + quoted_debug(capability.substr(5)) + ")";
    return "Atom(" + quoted_debug(capability) + ")";
}

std::string keyword_char_filter(std::string_view keyword) {
    auto* bytes = reinterpret_cast<const uint8_t*>(keyword.data());
    auto length = static_cast<int32_t>(keyword.size());
    std::string out;
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT advances i past one code point, or past a broken sequence, and sets c negative
        // for a broken one, so the loop always moves forward.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
        bool keep = c == '-' || c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
        if (keep) out.append(keyword.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

MsgHead head_from_fetch(const FetchData& fetch) {
    MsgHead head;
    // A fetch without a UID gives row uid 0, and without FLAGS all flag fields stay false with no
    // keywords.
    head.uid = fetch.uid.value_or(0);
    if (fetch.flags) {
        head.seen = has_flag(*fetch.flags, "\\Seen");
        head.answered = has_flag(*fetch.flags, "\\Answered");
        head.flagged = has_flag(*fetch.flags, "\\Flagged");
        for (const auto& flag : *fetch.flags) {
            if (!is_system_flag(flag)) head.keywords.push_back(flag);
        }
    }
    if (!fetch.envelope) return head;
    const Envelope& envelope = *fetch.envelope;
    head.subject = text_of(envelope.subject);
    head.date = text_of(envelope.date);
    if (envelope.from.empty()) return head;
    const Address& first = envelope.from.front();
    // The address is mailbox and "@" and host; without a mailbox it stays empty even if a host is
    // present, and only the first sender is used.
    if (first.mailbox) {
        head.from_email = text_of(first.mailbox);
        if (first.host) head.from_email += "@" + text_of(first.host);
    }
    std::string name = text_of(first.name);
    // An empty or absent display name falls back to the address, which itself may be empty.
    head.from = name.empty() ? head.from_email : name;
    return head;
}

}  // namespace dravenor::imap_client
