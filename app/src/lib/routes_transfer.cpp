// Attachments, POP3 sync, drafts and sending.

#include "routes_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base64.hpp"
#include "files.hpp"
#include "imap_client.hpp"
#include "localstore.hpp"
#include "message_render.hpp"
#include "pop3_client.hpp"
#include "routes.hpp"
#include "text.hpp"

namespace app_lib {

using dravenor::fail;
using dravenor::Result;
namespace accounts = dravenor::accounts;
namespace imap_client = dravenor::imap_client;
namespace smtp_client = dravenor::smtp_client;

namespace {

// The error texts returned to the page. Both attachment requests give missing_uid_text when
// read_uid finds no usable "uid".
constexpr const char* missing_uid_text = "uid fehlt";
constexpr const char* sync_pop3_only_text = "Synchronisieren gilt nur für POP3-Konten";
constexpr const char* drafts_imap_only_text = "Entwürfe gibt es nur bei IMAP-Konten";

// Points into body at the member named key, or is null when body is not an object or lacks the
// key. The pointer is valid only while body lives, and callers check the member's type themselves.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    if (found == body.end()) return nullptr;
    return &*found;
}

// A non-negative JSON integer (written without fraction or exponent); anything else is none.
std::optional<std::uint64_t> whole_number(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // nlohmann keeps parsed non-negative integers as unsigned and negative ones as signed, so both
    // kinds are checked. Floats fall through, so 3.0 gives none.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// A JSON integer from 0 to 4294967295; texts, negatives and fractions are no uid.
std::optional<std::uint32_t> read_uid(const nlohmann::json& body) {
    auto number = whole_number(member(body, "uid"));
    // Example: 4294967296 passes whole_number but is above the uint32 maximum, so it counts as
    // missing and the request fails with missing_uid_text.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// A non-negative JSON integer; everything else means the first attachment.
std::size_t read_index(const nlohmann::json& body) {
    auto number = whole_number(member(body, "index"));
    if (!number) return 0;
    // Where size_t is 32 bits, an index of 4294967296 would wrap to 0 and pick the first
    // attachment; clamping keeps it at the largest size_t instead.
    if (*number > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(*number);
}

// The raw bytes of the message an attachment request names: from the local store for a POP3
// account, from the server otherwise.
Result<std::string> raw_message(AppInner& app, const AccountAccess& access, const nlohmann::json& body,
                                std::uint32_t uid) {
    const accounts::Account& account = access.account;
    // POP3 mail exists only in the local store, decrypted with the access key from the account's
    // directory under access.base. A failing directory lookup ends the request before any read.
    if (accounts::is_pop3(account)) {
        auto dir = dravenor::localstore::account_dir(access.base, account.id);
        if (!dir) return dir.take_error();
        return dravenor::localstore::read_raw(access.key, *dir, uid);
    }
    std::string mailbox = sstr(body, "mailbox");
    // A missing or empty "mailbox" means the inbox.
    if (mailbox.empty()) mailbox = "INBOX";
    return imap_client::fetch_raw(account, mailbox, uid, mail_options(app));
}

// Steps shared by both attachment requests: the account, the uid, the message, the attachment.
Result<imap_client::AttachmentContent> requested_attachment(AppInner& app, const Request& request) {
    // The order fixes which error a request sees: an unknown account fails before the uid is
    // checked, and a bad uid fails before any store or server is touched. A missing or unusable
    // "index" quietly selects attachment 0.
    auto access = account_access(app, sstr(request.body, "id"));
    if (!access) return access.take_error();
    auto uid = read_uid(request.body);
    if (!uid) return fail(missing_uid_text);
    std::size_t index = read_index(request.body);
    auto raw = raw_message(app, **access, request.body, *uid);
    if (!raw) return raw.take_error();
    return imap_client::attachment_from_raw(*raw, index);
}

}  // namespace

std::optional<smtp_client::OutAttachment> attachment_entry(const nlohmann::json& entry) {
    const auto* name = member(entry, "name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    const auto* content_type = member(entry, "contentType");
    const auto* encoded = member(entry, "base64");
    if (encoded == nullptr || !encoded->is_string()) return std::nullopt;
    std::string_view payload = encoded->get_ref<const std::string&>();
    // A whole data URL carries its payload after the last ","; its media type is not used.
    if (auto comma = payload.rfind(','); comma != std::string_view::npos) payload.remove_prefix(comma + 1);
    auto data = dravenor::base64::decode(payload);
    // An undecodable payload drops the whole entry. Example: "data:image/png;base64,AAAA" decodes
    // only "AAAA".
    if (!data) return std::nullopt;
    smtp_client::OutAttachment attachment;
    attachment.name = name->get<std::string>();
    // A "contentType" that is present but not text does not drop the entry; it falls back like a
    // missing one.
    attachment.content_type = content_type != nullptr && content_type->is_string() ? content_type->get<std::string>()
                                                                                     : default_content_type;
    attachment.data.assign(data->begin(), data->end());
    return attachment;
}

std::vector<smtp_client::OutAttachment> decode_attachments(const nlohmann::json& body) {
    std::vector<smtp_client::OutAttachment> out;
    const auto* entries = member(body, "attachments");
    if (entries == nullptr || !entries->is_array()) return out;
    for (const auto& entry : *entries) {
        // Entries without a text name or a decodable payload are skipped, so the result can be
        // shorter than the array and later entries move up.
        if (auto attachment = attachment_entry(entry)) out.push_back(std::move(*attachment));
    }
    return out;
}

bool file_name_char(char32_t c) {
    if (c == '.' || c == '_' || c == '-' || c == ' ') return true;
    auto code_point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
    // Numbers are tested by general category: decimal digits, letter numbers and other numbers all
    // count. Punctuation, symbols, controls and separators other than the blank do not, so "/" and
    // "\" are replaced.
    switch (u_charType(code_point)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::string safe_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // ICU's macros take int32 offsets, so bytes beyond INT32_MAX are never read and are left out
    // of the result.
    auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t start = at;
        UChar32 c = 0;
        // U8_NEXT moves at past one code point, or past an ill-formed sequence with c set
        // negative. Each ill-formed sequence becomes one "_", for example "a/b.pdf" gives
        // "a_b.pdf".
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !file_name_char(static_cast<char32_t>(c))) {
            out += '_';
            continue;
        }
        // A kept character is copied as its original bytes, so the output stays valid UTF-8.
        out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    // "" and "   " both give the fallback, but "///" gives "___" and is kept. "." and ".." also
    // pass through here unchanged.
    if (out.find_first_not_of(' ') == std::string::npos) return fallback_file_name;
    return out;
}

std::string home_fallback(const char* home) {
    if (home == nullptr) return ".";
    std::string value = home;
    // A HOME that utf8_lossy would change is not used, so the path later reported through
    // utf8_lossy names the file actually written.
    if (dravenor::text::utf8_lossy(value) != value) return ".";
    return value;
}

std::string numbered_file_name(std::string_view file_name, std::uint64_t n) {
    std::string number = " (" + std::to_string(n) + ")";
    // "." and ".." have no base name to number, and unnumbered they name a directory rather than a
    // file.
    if (file_name == "." || file_name == "..") return fallback_file_name + number;
    auto dot = file_name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name) + number;
    // Only the last dot splits: "archiv.tar.gz" with n 2 gives "archiv.tar (2).gz".
    return std::string(file_name.substr(0, dot)) + number + std::string(file_name.substr(dot));
}

std::string no_free_name_text(std::string_view file_name) {
    return "Kein freier Dateiname für „" + std::string(file_name) + "“ (Nummern 1 bis " +
           std::to_string(max_file_number) + " vergeben)";
}

Result<std::string> save_to_free_name(const std::string& folder, const std::string& file_name, std::string_view bytes) {
    // n 0 tries the plain name, then 1 to max_file_number, so at most 10001 paths are tried before
    // the search gives up.
    for (std::uint64_t n = 0;; ++n) {
        if (n > max_file_number) return fail(no_free_name_text(file_name));
        std::string candidate =
            (std::filesystem::path(folder) / (n == 0 ? file_name : numbered_file_name(file_name, n))).string();
        // O_EXCL makes the existence test and the creation one step, and refuses to follow a link.
        int fd = -1;
        do {
            // The mode 0666 is reduced by the process umask.
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        // EEXIST comes from an existing file or link, and EISDIR from the folder itself, as with
        // "." or "..". Both move on to the next number. Any other error, such as a missing folder
        // or no permission, ends the search at once.
        if (fd < 0 && (errno == EEXIST || errno == EISDIR)) continue;
        if (fd < 0) return fail(dravenor::files::os_error_text(errno));
        std::size_t written = 0;
        int error = 0;
        while (written < bytes.size()) {
            ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (step < 0 && errno == EINTR) continue;
            if (step < 0) {
                error = errno;
                break;
            }
            written += static_cast<std::size_t>(step);
        }
        // A failing close counts only when every write succeeded, and an EINTR from close is not
        // taken as a failure.
        if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
        if (error != 0) {
            // A half-written attachment would look like a complete one in the Downloads folder.
            ::unlink(candidate.c_str());
            return fail(dravenor::files::os_error_text(error));
        }
        return candidate;
    }
}

Answer post_attachment_data(AppInner& app, Request& request) {
    auto attachment = requested_attachment(app, request);
    if (!attachment) return attachment.take_error();
    // The whole attachment is Base64-encoded into one data URL held in memory, which is about four
    // thirds the size of the attachment.
    std::string content_type = attachment->content_type.empty() ? default_content_type : attachment->content_type;
    return nlohmann::json{{"dataUri", "data:" + content_type + ";base64," + dravenor::base64::encode(attachment->bytes)}};
}

Answer post_attachment_save(AppInner& app, Request& request) {
    auto attachment = requested_attachment(app, request);
    if (!attachment) return attachment.take_error();
    std::string file_name = safe_file_name(attachment->name);
    // With HOME unusable this is "./Downloads", relative to the working directory.
    std::string folder = (std::filesystem::path(home_fallback(std::getenv("HOME"))) / "Downloads").string();
    // A folder that cannot be made shows as the error of the write below.
    dravenor::files::create_directories(folder);
    auto path = save_to_free_name(folder, file_name, attachment->bytes);
    if (!path) return path.take_error();
    // "name" is the sanitized name without any number that was added; "path" is the file actually
    // created.
    return nlohmann::json{{"name", file_name}, {"ok", true}, {"path", dravenor::text::utf8_lossy(*path)}};
}

Answer post_pop3_sync(AppInner& app, Request& request) {
    auto access = account_access(app, sstr(request.body, "id"));
    if (!access) return access.take_error();
    const accounts::Account& account = (*access)->account;
    // Refused before any network work, so IMAP accounts never reach sync_to_store.
    if (!accounts::is_pop3(account)) return fail(sync_pop3_only_text);
    auto added = dravenor::pop3_client::sync_to_store(account, (*access)->key, (*access)->base, mail_options(app),
                                                      (*access)->store_generation);
    if (!added) return added.take_error();
    return nlohmann::json{{"new", *added}, {"ok", true}};
}

Answer post_draft_save(AppInner& app, Request& request) {
    auto account = account_for(app, sstr(request.body, "id"));
    if (!account) return account.take_error();
    // Only "to", "cc", "subject" and "body" go into the draft. The answer names the folder that
    // append_to_role reports it used.
    if (accounts::is_pop3(*account)) return fail(drafts_imap_only_text);
    const auto& body = request.body;
    auto draft = smtp_client::build_draft(*account, sstr(body, "to"), str_list(member(body, "cc")),
                                          sstr(body, "subject"), sstr(body, "body"));
    if (!draft) return draft.take_error();
    auto folder = imap_client::append_to_role(*account, "drafts", *draft, mail_options(app));
    if (!folder) return folder.take_error();
    return nlohmann::json{{"folder", *folder}, {"ok", true}};
}

Answer post_send(AppInner& app, Request& request) {
    auto account = account_for(app, sstr(request.body, "id"));
    if (!account) return account.take_error();
    const auto& body = request.body;
    smtp_client::Outgoing outgoing;
    outgoing.to = sstr(body, "to");
    outgoing.subject = sstr(body, "subject");
    outgoing.body = sstr(body, "body");
    // An empty key leaves recipientPublicKeyArmored at its default, so empty text means no key.
    if (std::string key = sstr(body, "recipientPublicKeyArmored"); !key.empty())
        outgoing.recipientPublicKeyArmored = std::move(key);
    outgoing.cc = str_list(member(body, "cc"));
    outgoing.bcc = str_list(member(body, "bcc"));
    // Unusable attachment entries are dropped here without any error reaching the page.
    outgoing.attachments = decode_attachments(body);
    const auto* encrypt = member(body, "encrypt");
    // Only a JSON true turns encryption on; the text "true" or the number 1 do not.
    outgoing.encrypt = encrypt != nullptr && encrypt->is_boolean() && encrypt->get<bool>();

    smtp_client::SendOptions options;
    options.anchors = app.anchors;
    // A zero or negative app timeout leaves SendOptions' own timeout in place.
    if (app.mail_timeout.count() > 0) options.timeout = app.mail_timeout;
    dravenor::tls::Options imap_options = mail_options(app);
    // The copy in the sent folder is a courtesy: a message the server took counts as sent.
    options.append_to_role = [imap_options](const accounts::Account& sender, std::string_view role,
                                            std::string_view message) {
        (void)imap_client::append_to_role(sender, role, message, imap_options);
    };
    auto sent = smtp_client::send_mail(*account, std::move(outgoing), options);
    if (!sent) return sent.take_error();
    // "ok" is the sent flag from send_mail's result, not a fixed true; a failure before sending
    // comes back as the error instead.
    return nlohmann::json{{"encrypted", sent->encrypted}, {"ok", sent->sent}};
}

}  // namespace app_lib
