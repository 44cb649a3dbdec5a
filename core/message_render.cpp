#include "message_render.hpp"

#include <gmime/gmime.h>

#include <memory>

#include "html_sanitize.hpp"
#include "mime.hpp"
#include "pgp.hpp"
#include "text.hpp"

namespace dravenor::imap_client {
namespace {

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

Ref<GMimeMessage> parse_message(std::string_view raw) {
    mime::init();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string copy_text(const char* s) { return s ? text::utf8_lossy(s) : std::string(); }

// ---- addresses ----

InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return nullptr;
    InternetAddress* first = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) return INTERNET_ADDRESS_MAILBOX(first);
    if (INTERNET_ADDRESS_IS_GROUP(first)) {
        InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(first));
        if (members == nullptr || internet_address_list_length(members) == 0) return nullptr;
        InternetAddress* member = internet_address_list_get_address(members, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(member)) return INTERNET_ADDRESS_MAILBOX(member);
    }
    return nullptr;
}

std::string display_address(InternetAddressList* list) {
    InternetAddressMailbox* mailbox = first_mailbox(list);
    if (mailbox == nullptr) return "";
    std::string name = copy_text(internet_address_get_name(INTERNET_ADDRESS(mailbox)));
    std::string address = copy_text(internet_address_mailbox_get_addr(mailbox));
    if (!name.empty()) return name + " <" + address + ">";
    return address;
}

void collect_addresses(InternetAddressList* list, std::string& out) {
    if (list == nullptr) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* entry = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(entry)) {
            // RFC 5322 section 3.4: groups do not nest, so one level is all there is.
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry));
            int member_count = members ? internet_address_list_length(members) : 0;
            for (int m = 0; m < member_count; ++m) {
                InternetAddress* member = internet_address_list_get_address(members, m);
                if (!INTERNET_ADDRESS_IS_MAILBOX(member)) continue;
                std::string address = copy_text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(member)));
                if (address.empty()) continue;
                if (!out.empty()) out += ", ";
                out += address;
            }
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
        std::string address = copy_text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry)));
        if (address.empty()) continue;
        if (!out.empty()) out += ", ";
        out += address;
    }
}

// ---- the part tree ----

// The message's bodies and attachments, found by one walk so that every caller numbers the
// attachments alike. GMime's own attachment test looks at Content-Disposition only and would miss
// an image part sent without one.
struct Parts {
    GMimeObject* text = nullptr;
    GMimeObject* html = nullptr;
    std::vector<GMimeObject*> attachments;
};

bool has_file_name(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (disposition != nullptr) {
        const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename");
        if (filename != nullptr && *filename != '\0') return true;
    }
    const char* name = g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "name");
    return name != nullptr && *name != '\0';
}

Parts find_parts(GMimeMessage* message) {
    Parts parts;
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (top == nullptr) return parts;
    // Depth first, in the order of the message; an explicit stack because a hostile message may
    // nest multiparts deeper than the call stack allows.
    std::vector<GMimeObject*> stack{top};
    while (!stack.empty()) {
        GMimeObject* object = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) stack.push_back(child);
            continue;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            parts.attachments.push_back(object);
            continue;
        }
        if (!GMIME_IS_PART(object)) continue;

        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        bool attached = disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
        GMimeContentType* type = g_mime_object_get_content_type(object);
        GMimeObject** slot = nullptr;
        if (g_mime_content_type_is_type(type, "text", "plain")) slot = &parts.text;
        else if (g_mime_content_type_is_type(type, "text", "html")) slot = &parts.html;
        if (slot == nullptr || attached) {
            parts.attachments.push_back(object);
            continue;
        }
        if (*slot == nullptr) {
            *slot = object;
            continue;
        }
        // A further inline text part is an attachment only when it is a named file.
        if (has_file_name(object)) parts.attachments.push_back(object);
    }
    return parts;
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (array == nullptr || array->len == 0) return "";
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// A part's contents after transfer decoding; an attached message as its bytes.
std::string decoded_bytes(GMimeObject* object) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
        return stream_bytes(stream.get());
    }
    if (!GMIME_IS_PART(object)) return "";
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return "";
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    return stream_bytes(stream.get());
}

bool is_valid_utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// A body part as UTF-8 text: its declared charset converted; undeclared or wrong 8-bit text is
// guessed the way GMime guesses header text, so old Latin-1 mail still reads.
std::string body_text(GMimeObject* object) {
    std::string out;
    if (GMIME_IS_TEXT_PART(object)) {
        char* converted = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
        if (converted != nullptr) {
            out = converted;
            g_free(converted);
        }
    } else {
        out = decoded_bytes(object);
    }
    if (is_valid_utf8(out)) return out;
    char* guessed = g_mime_utils_decode_8bit(nullptr, out.data(), out.size());
    if (guessed == nullptr) return text::utf8_lossy(out);
    std::string result = text::utf8_lossy(guessed);
    g_free(guessed);
    return result;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string text_to_html(std::string_view text) {
    std::string out = "<html><body>";
    out.reserve(text.size() + 32);
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "<br/>";
            break;
        case '\r':
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        default:
            out.push_back(c);
        }
    }
    out += "</body></html>";
    return out;
}

std::string text_from_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
            continue;
        }
        if (c == '>') {
            in_tag = false;
            continue;
        }
        if (!in_tag) out.push_back(c);
    }
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    return text::trim(out);
}

std::string reader_html(std::string_view html) {
    std::string out = html_sanitize::sanitize(html);
    // The sanitiser already writes remote image sources as "data-remote" and escapes every quote
    // in text and values; these rewrites keep the page's contract for anything it let through.
    replace_all(out, "src=\"http", "data-remote=\"http");
    replace_all(out, "src='http", "data-remote='http");
    replace_all(out, "src=\"//", "data-remote=\"//");
    replace_all(out, "background=\"http", "data-remote-bg=\"http");
    return out;
}

Attachment attachment_meta(GMimeObject* part) {
    Attachment attachment;
    if (g_mime_object_get_header(part, "Content-Type") != nullptr) {
        GMimeContentType* type = g_mime_object_get_content_type(part);
        attachment.content_type = copy_text(g_mime_content_type_get_media_type(type)) + "/" +
                                  copy_text(g_mime_content_type_get_media_subtype(type));
    }
    std::string name;
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part))
        name = copy_text(g_mime_content_disposition_get_parameter(disposition, "filename"));
    if (name.empty()) name = copy_text(g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "name"));
    attachment.name = name.empty() ? "Anhang" : name;
    attachment.size = decoded_bytes(part).size();
    attachment.isImage = attachment.content_type.starts_with("image/");
    return attachment;
}

Result<MsgFull> build_msg_full(const accounts::Account& account, std::uint32_t uid, std::string_view raw) {
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return fail("Nachricht nicht lesbar");

    MsgFull full;
    full.uid = uid;
    full.from = display_address(g_mime_message_get_from(message.get()));
    full.to = display_address(g_mime_message_get_to(message.get()));
    collect_addresses(g_mime_message_get_to(message.get()), full.recipients);
    collect_addresses(g_mime_message_get_cc(message.get()), full.recipients);
    full.subject = copy_text(g_mime_message_get_subject(message.get()));
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date"))
        full.date = mime::rfc3339_from_header(date);

    Parts parts = find_parts(message.get());
    std::string text = parts.text ? body_text(parts.text) : "";
    std::string html = parts.html ? body_text(parts.html) : "";
    if (parts.text == nullptr && parts.html != nullptr) text = html_sanitize::to_plain_text(html);
    if (parts.html == nullptr && parts.text != nullptr) html = text_to_html(text);
    if (text.empty()) text = text_from_tags(html);

    bool decrypted = false;
    if (account.pgp && pgp::looks_encrypted(text)) {
        // A body that does not decrypt is shown as it came; the reader needs no error for it.
        Result<std::string> plain = pgp::decrypt(text, account.pgp->privateKeyArmored);
        if (plain) {
            full.body = std::move(*plain);
            full.encrypted = true;
            decrypted = true;
        }
    }
    if (!decrypted) {
        full.body = std::move(text);
        if (!html.empty()) full.html = reader_html(html);
    }

    for (GMimeObject* part : parts.attachments) full.attachments.push_back(attachment_meta(part));
    return full;
}

Result<AttachmentContent> attachment_from_raw(std::string_view raw, std::size_t index) {
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return fail("Nachricht nicht lesbar");
    Parts parts = find_parts(message.get());
    if (index >= parts.attachments.size()) return fail("Anhang nicht gefunden");
    GMimeObject* part = parts.attachments[index];
    Attachment meta = attachment_meta(part);
    return AttachmentContent{meta.name, meta.content_type, decoded_bytes(part)};
}

nlohmann::json to_value(const Attachment& attachment) {
    nlohmann::json out = nlohmann::json::object();
    out["name"] = attachment.name;
    out["content_type"] = attachment.content_type;
    out["size"] = attachment.size;
    out["isImage"] = attachment.isImage;
    return out;
}

nlohmann::json to_value(const MsgFull& message) {
    nlohmann::json out = nlohmann::json::object();
    out["uid"] = message.uid;
    out["from"] = message.from;
    out["to"] = message.to;
    out["recipients"] = message.recipients;
    out["subject"] = message.subject;
    out["date"] = message.date;
    out["body"] = message.body;
    out["html"] = message.html;
    out["encrypted"] = message.encrypted;
    nlohmann::json attachments = nlohmann::json::array();
    for (const Attachment& attachment : message.attachments) attachments.push_back(to_value(attachment));
    out["attachments"] = std::move(attachments);
    return out;
}

}  // namespace dravenor::imap_client
