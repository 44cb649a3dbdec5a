#include "message_render.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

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

// A header's value as it stands in the message, folded and with its encoded words; nullptr when
// the object has no such header.
const char* raw_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

// An address header as the parser reads it, but with the encoded words of display names read
// through the label table the bodies use. Only a header that has encoded words is read again.
Ref<InternetAddressList> address_header(GMimeMessage* message, const char* name, InternetAddressList* parsed) {
    const char* raw = raw_header(GMIME_OBJECT(message), name);
    if (parsed != nullptr) g_object_ref(parsed);
    if (raw == nullptr || std::strstr(raw, "=?") == nullptr) return Ref<InternetAddressList>(parsed);
    std::string relabelled = mime::relabel_encoded_words(raw);
    InternetAddressList* list = internet_address_list_parse(nullptr, relabelled.c_str());
    if (list == nullptr) return Ref<InternetAddressList>(parsed);
    if (parsed != nullptr) g_object_unref(parsed);
    return Ref<InternetAddressList>(list);
}

// "name <>": the empty address of RFC 5321 section 4.5.5 that bounces come from. The parser
// drops such a mailbox, and with it the name the sender gave.
std::string empty_address_sender(const char* raw) {
    if (raw == nullptr) return "";
    std::string value = text::trim(mime::decode_header_text(raw));
    if (!value.ends_with("<>")) return "";
    std::string name = text::trim(std::string_view(value).substr(0, value.size() - 2));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.find_first_of("<>") != std::string::npos) return "";
    return name.empty() ? "<>" : name + " <>";
}

std::string display_address(InternetAddressList* list, const char* raw) {
    InternetAddressMailbox* mailbox = first_mailbox(list);
    if (mailbox == nullptr) return empty_address_sender(raw);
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

// Where the content of a parsed object begins in the raw message: after the empty line that ends
// its header block. npos when the object has no header the parser placed.
std::size_t content_begin(GMimeObject* object, std::string_view raw) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    gint64 last = -1;
    int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) last = std::max(last, g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i)));
    if (last < 0 || static_cast<std::uint64_t>(last) >= raw.size()) return std::string_view::npos;
    // Header lines, folded ones too, are never empty; the first empty line ends the block.
    for (std::size_t pos = raw.find('\n', static_cast<std::size_t>(last)); pos != std::string_view::npos;
         pos = raw.find('\n', pos + 1)) {
        std::size_t next = pos + 1;
        if (next < raw.size() && raw[next] == '\n') return next + 1;
        if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n') return next + 2;
    }
    return raw.size();
}

// The boundaries of the multiparts around a part, innermost first: a chain of links into one list
// per message, so that a deep nesting costs one entry per level.
struct Boundaries {
    struct Link {
        std::string boundary;
        int outer;  // index of the next link outwards, -1 at the outermost
    };
    std::vector<Link> links;

    int add(std::string boundary, int outer) {
        links.push_back({std::move(boundary), outer});
        return static_cast<int>(links.size()) - 1;
    }
};

// True when the line at pos is a delimiter of one of the boundaries of the chain starting at
// `link`: "--", the boundary, an optional "--" and nothing but white space (RFC 2046 section
// 5.1.1).
bool is_delimiter(std::string_view raw, std::size_t pos, const Boundaries& boundaries, int link) {
    if (raw.compare(pos, 2, "--") != 0) return false;
    for (; link >= 0; link = boundaries.links[static_cast<std::size_t>(link)].outer) {
        const std::string& boundary = boundaries.links[static_cast<std::size_t>(link)].boundary;
        if (raw.compare(pos + 2, boundary.size(), boundary) != 0) continue;
        std::size_t rest = pos + 2 + boundary.size();
        if (raw.compare(rest, 2, "--") == 0) rest += 2;
        while (rest < raw.size() && (raw[rest] == ' ' || raw[rest] == '\t' || raw[rest] == '\r')) ++rest;
        if (rest >= raw.size() || raw[rest] == '\n') return true;
    }
    return false;
}

// Where content that begins at `begin` ends: before the line break ahead of the next delimiter of
// an enclosing multipart, which belongs to the delimiter, or at the end of the message.
std::size_t content_end(std::string_view raw, std::size_t begin, const Boundaries& boundaries, int link) {
    for (std::size_t line = begin; line < raw.size();) {
        if (is_delimiter(raw, line, boundaries, link)) {
            std::size_t end = line;
            if (end > begin && raw[end - 1] == '\n') --end;
            if (end > begin && raw[end - 1] == '\r') --end;
            return end;
        }
        std::size_t next = raw.find('\n', line);
        if (next == std::string_view::npos) break;
        line = next + 1;
    }
    return raw.size();
}

// The message's bodies and attachments, found by one walk so that every caller numbers the
// attachments alike. GMime's own attachment test looks at Content-Disposition only and would miss
// an image part sent without one.
struct Parts {
    GMimeObject* text = nullptr;
    GMimeObject* html = nullptr;
    std::vector<GMimeObject*> attachments;
    // The bytes as they stand in the raw message, for what the parser does not keep as bytes:
    // an attached message, and a multipart in which the parser found no part (its boundary
    // missing or wrong).
    std::map<GMimeObject*, std::string_view> raw_contents;
    // Parts read again from the raw bytes where the parser's reading was of no use, and the
    // one stream over the raw message they were read from.
    Ref<GMimeStream> raw_stream;
    std::vector<Ref<GMimeObject>> reread;
    std::size_t reread_bytes = 0;
};

// Where an attached message begins that has no header of its own (a part of a digest, RFC 2046
// section 5.1.5): at the first header of the message it holds. npos when it has none either.
std::size_t embedded_message_begin(GMimeObject* object, std::string_view raw) {
    GMimeHeaderList* own = g_mime_object_get_header_list(object);
    if (own != nullptr && g_mime_header_list_get_count(own) > 0) return std::string_view::npos;
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    GMimeHeaderList* headers = message ? g_mime_object_get_header_list(GMIME_OBJECT(message)) : nullptr;
    int count = headers ? g_mime_header_list_get_count(headers) : 0;
    gint64 first = -1;
    for (int i = 0; i < count; ++i) {
        gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, i));
        if (offset >= 0 && (first < 0 || offset < first)) first = offset;
    }
    if (first < 0 || static_cast<std::uint64_t>(first) >= raw.size()) return std::string_view::npos;
    return static_cast<std::size_t>(first);
}

// The boundary of a delimiter line that content opens with ("--" and 1 to 70 characters of RFC
// 2046 section 5.1.1, blank lines before it allowed), or "" when it opens with anything else.
std::string own_boundary(std::string_view content) {
    std::size_t pos = content.find_first_not_of("\r\n");
    if (pos == std::string_view::npos || content.compare(pos, 2, "--") != 0) return "";
    std::size_t end = content.find('\n', pos);
    std::string_view line = content.substr(pos + 2, end == std::string_view::npos ? end : end - pos - 2);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.ends_with("--")) line.remove_suffix(2);
    if (line.empty() || line.size() > 70) return "";
    constexpr std::string_view bchars = "'()+_,-./:=? ";
    for (char c : line)
        if (!g_ascii_isalnum(c) && bchars.find(c) == std::string_view::npos) return "";
    return std::string(line);
}

// Reads the bytes [begin, end) of the raw message as one MIME part, headers and all.
GMimeObject* reread_part(Parts& parts, std::string_view raw, std::size_t begin, std::size_t end) {
    // Each reading covers less than the one around it, but a hostile message could nest many;
    // all of them together read at most a few times the message, and past that it stays as the
    // parser read it.
    parts.reread_bytes += end - begin;
    if (parts.reread_bytes > 4 * raw.size()) return nullptr;
    if (!parts.raw_stream) parts.raw_stream.reset(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    // A substream keeps the offsets of the whole message, which the content lookups rely on.
    Ref<GMimeStream> slice(g_mime_stream_substream(parts.raw_stream.get(), static_cast<gint64>(begin), static_cast<gint64>(end)));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(slice.get()));
    GMimeObject* object = g_mime_parser_construct_part(parser.get(), nullptr);
    if (object == nullptr) return nullptr;
    parts.reread.emplace_back(object);
    return object;
}

std::string header_parameter(const char* raw, const char* name);

bool is_token_text(std::string_view s) {
    // RFC 2045 section 5.1: printable ASCII except space and tspecials.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
    });
}

// RFC 2045 section 5.2: a Content-Type that cannot be read is text/plain; charset=us-ascii, and
// so is "text" without a subtype. Another type without subtype ("image; name=a.png") keeps
// its type and stays an attachment.
bool is_plain_text_by_default(GMimeObject* part) {
    const char* header = g_mime_object_get_header(part, "Content-Type");
    if (header == nullptr) return false;
    std::string_view value(header);
    std::string main = text::trim(value.substr(0, value.find(';')));
    std::size_t slash = main.find('/');
    std::string type = text::trim(std::string_view(main).substr(0, slash));
    std::string subtype = slash == std::string::npos ? "" : text::trim(std::string_view(main).substr(slash + 1));
    if (is_token_text(type) && is_token_text(subtype)) return false;
    return !is_token_text(type) || g_ascii_strcasecmp(type.c_str(), "text") == 0;
}

// The charset a text body is labelled with; us-ascii for one whose type could not be read.
std::string charset_label(GMimeObject* part) {
    if (!is_plain_text_by_default(part)) return copy_text(g_mime_object_get_content_type_parameter(part, "charset"));
    std::string label = header_parameter(raw_header(part, "Content-Type"), "charset");
    return label.empty() ? "us-ascii" : label;
}

bool has_file_name(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (disposition != nullptr) {
        const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename");
        if (filename != nullptr && *filename != '\0') return true;
    }
    const char* name = g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "name");
    return name != nullptr && *name != '\0';
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (array == nullptr || array->len == 0) return "";
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// Bytes after the object's Content-Transfer-Encoding is undone.
std::string transfer_decoded(GMimeObject* object, std::string_view bytes) {
    const char* header = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    GMimeContentEncoding encoding = header ? g_mime_content_encoding_from_string(header) : GMIME_CONTENT_ENCODING_DEFAULT;
    if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
        encoding != GMIME_CONTENT_ENCODING_UUENCODE)
        return std::string(bytes);
    Ref<GMimeStream> in(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(in.get(), encoding));
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper.get(), out.get());
    return stream_bytes(out.get());
}

// A multipart without parts is read like a single part when its content is text, and offered
// as an attachment otherwise; a NUL byte is what tells binary content from text.
bool is_text_content(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos; }

Parts find_parts(GMimeMessage* message, std::string_view raw) {
    Parts parts;
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (top == nullptr) return parts;
    // Depth first, in the order of the message; an explicit stack because a hostile message may
    // nest multiparts deeper than the call stack allows. Each entry carries the boundaries of
    // the multiparts around it, which end its content.
    struct Entry {
        GMimeObject* object;
        int boundaries;
    };
    Boundaries boundaries;
    std::vector<Entry> stack{{top, -1}};
    auto raw_content = [&](GMimeObject* object, int link) -> std::optional<std::string_view> {
        std::size_t begin = content_begin(object, raw);
        if (begin == std::string_view::npos) return std::nullopt;
        return raw.substr(begin, content_end(raw, begin, boundaries, link) - begin);
    };
    while (!stack.empty()) {
        auto [object, link] = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            int inner = link;
            if (const char* boundary = g_mime_multipart_get_boundary(multipart)) inner = boundaries.add(boundary, link);
            if (count == 0) {
                // Its own closing delimiter, if it has one, ends what it holds too.
                std::optional<std::string_view> content = raw_content(object, inner);
                if (!content || content->empty()) continue;
                std::size_t content_start = static_cast<std::size_t>(content->data() - raw.data());
                // The declared boundary is wrong, but the content names its own: its parts
                // are delimited by that one.
                if (std::string found = own_boundary(*content); !found.empty()) {
                    int own = boundaries.add(found, inner);
                    int own_only = boundaries.add(found, -1);
                    std::size_t content_stop = content_start + content->size();
                    std::size_t line = content_start + content->find("--");
                    std::vector<GMimeObject*> found_parts;
                    while (line < content_stop && is_delimiter(raw, line, boundaries, own_only)) {
                        if (raw.compare(line + 2 + found.size(), 2, "--") == 0) break;
                        std::size_t line_end = raw.find('\n', line);
                        if (line_end == std::string_view::npos || line_end + 1 >= content_stop) break;
                        std::size_t begin = line_end + 1;
                        std::size_t end = std::min(content_end(raw, begin, boundaries, own), content_stop);
                        if (GMimeObject* part = reread_part(parts, raw, begin, end)) found_parts.push_back(part);
                        line = end;
                        if (line < raw.size() && raw[line] == '\r') ++line;
                        if (line < raw.size() && raw[line] == '\n') ++line;
                    }
                    for (auto part = found_parts.rbegin(); part != found_parts.rend(); ++part) stack.push_back({*part, own});
                    if (!found_parts.empty()) continue;
                }
                // No boundary at all, but the content is a part whose own headers name a
                // transfer encoding: that part, decoded, is what the multipart holds.
                if (GMimeObject* part = reread_part(parts, raw, content_start, content_start + content->size());
                    part != nullptr && GMIME_IS_PART(part) && g_mime_object_get_header(part, "Content-Transfer-Encoding")) {
                    stack.push_back({part, inner});
                    continue;
                }
                parts.raw_contents[object] = *content;
                if (parts.text == nullptr && is_text_content(transfer_decoded(object, *content))) parts.text = object;
                else parts.attachments.push_back(object);
                continue;
            }
            for (int i = count - 1; i >= 0; --i)
                if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) stack.push_back({child, inner});
            continue;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            if (std::optional<std::string_view> content = raw_content(object, link)) {
                parts.raw_contents[object] = *content;
            } else if (std::size_t begin = embedded_message_begin(object, raw); begin != std::string_view::npos) {
                parts.raw_contents[object] = raw.substr(begin, content_end(raw, begin, boundaries, link) - begin);
            }
            parts.attachments.push_back(object);
            continue;
        }
        if (!GMIME_IS_PART(object)) continue;

        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        bool attached = disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
        GMimeContentType* type = g_mime_object_get_content_type(object);
        GMimeObject** slot = nullptr;
        if (g_mime_content_type_is_type(type, "text", "plain") || is_plain_text_by_default(object)) slot = &parts.text;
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

// A part's contents after transfer decoding; an attached message as its raw bytes.
std::string decoded_bytes(const Parts& parts, GMimeObject* object) {
    auto raw = parts.raw_contents.find(object);
    if (GMIME_IS_MESSAGE_PART(object)) {
        if (raw != parts.raw_contents.end()) return std::string(raw->second);
        // No header of its own was found in the raw bytes: the parser's reading is all there is.
        Ref<GMimeStream> stream(g_mime_stream_mem_new());
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
        return stream_bytes(stream.get());
    }
    if (raw != parts.raw_contents.end()) return transfer_decoded(object, raw->second);
    if (!GMIME_IS_PART(object)) return "";
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return "";
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    return stream_bytes(stream.get());
}

enum class BodyKind { Text, Html };

// A body as UTF-8 text, in the charset its Content-Type names as the WHATWG Encoding Standard
// reads the label; an HTML body without one in the charset of its meta element. NUL bytes become
// U+FFFD so that nothing after them is lost on the way to the page.
std::string body_text(const Parts& parts, GMimeObject* object, BodyKind kind) {
    std::string bytes = decoded_bytes(parts, object);
    std::string label = charset_label(object);
    if (label.empty() && kind == BodyKind::Html) label = mime::html_meta_charset(bytes);
    std::string text = mime::decode_text(bytes, label);
    if (text.find('\0') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\0') out += "\xEF\xBF\xBD";
        else out.push_back(c);
    }
    return out;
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

namespace {

// The page's contract: every remote image is found as "data-remote", no remote background
// survives. The sanitiser already writes remote image sources that way and escapes every quote in
// text and values; these rewrites keep the contract for anything it let through.
std::string park_remote_images(std::string out) {
    replace_all(out, "src=\"http", "data-remote=\"http");
    replace_all(out, "src='http", "data-remote='http");
    replace_all(out, "src=\"//", "data-remote=\"//");
    replace_all(out, "background=\"http", "data-remote-bg=\"http");
    return out;
}

// "type/subtype" as written; a Content-Type without subtype ("image; name=a.png", which the
// parser reads as application/octet-stream) gives its type and "/".
std::string content_type_text(GMimeObject* part, const char* header) {
    std::string_view value(header);
    std::string main = text::trim(value.substr(0, value.find(';')));
    std::size_t slash = main.find('/');
    if (slash != std::string::npos && !text::trim(std::string_view(main).substr(slash + 1)).empty()) {
        GMimeContentType* type = g_mime_object_get_content_type(part);
        return copy_text(g_mime_content_type_get_media_type(type)) + "/" +
               copy_text(g_mime_content_type_get_media_subtype(type));
    }
    return text::trim(std::string_view(main).substr(0, slash)) + "/";
}

// A parameter of a header as it stands in the message. An RFC 2231 value is read here, in its
// charset through the label table and with a NUL shown, not cut; any other value through the
// parser, with the encoded words it may hold relabelled alike.
std::string header_parameter(const char* raw, const char* name) {
    if (raw == nullptr) return "";
    const char* parameters = std::strchr(raw, ';');
    if (parameters == nullptr) return "";
    if (std::optional<std::string> extended = mime::extended_parameter(parameters + 1, name)) return *extended;
    std::string relabelled = mime::relabel_encoded_words(parameters + 1);
    GMimeParamList* list = g_mime_param_list_parse(nullptr, relabelled.c_str());
    if (list == nullptr) return "";
    std::string value;
    if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) value = copy_text(g_mime_param_get_value(param));
    g_object_unref(list);
    return value;
}

// The reader's description of one attachment whose decoded contents are `bytes`.
Attachment attachment_meta(GMimeObject* part, std::string_view bytes) {
    Attachment attachment;
    const char* header = g_mime_object_get_header(part, "Content-Type");
    if (is_plain_text_by_default(part)) attachment.content_type = "text/plain";
    else if (header != nullptr) attachment.content_type = content_type_text(part, header);
    // RFC 2046 section 5.1.5: a part of a digest without headers is a message.
    else if (GMIME_IS_MESSAGE_PART(part)) attachment.content_type = "message/rfc822";
    std::string name = header_parameter(raw_header(part, "Content-Disposition"), "filename");
    if (name.empty()) name = header_parameter(raw_header(part, "Content-Type"), "name");
    attachment.name = name.empty() ? "Anhang" : name;
    attachment.size = bytes.size();
    attachment.isImage = attachment.content_type.starts_with("image/");
    return attachment;
}

}  // namespace

std::string reader_html(std::string_view html) { return park_remote_images(html_sanitize::sanitize(html)); }

Result<MsgFull> build_msg_full(const accounts::Account& account, std::uint32_t uid, std::string_view raw) {
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return fail("Nachricht nicht lesbar");

    MsgFull full;
    full.uid = uid;
    GMimeObject* head = GMIME_OBJECT(message.get());
    Ref<InternetAddressList> from = address_header(message.get(), "From", g_mime_message_get_from(message.get()));
    Ref<InternetAddressList> to = address_header(message.get(), "To", g_mime_message_get_to(message.get()));
    Ref<InternetAddressList> cc = address_header(message.get(), "Cc", g_mime_message_get_cc(message.get()));
    full.from = display_address(from.get(), raw_header(head, "From"));
    full.to = display_address(to.get(), raw_header(head, "To"));
    collect_addresses(to.get(), full.recipients);
    collect_addresses(cc.get(), full.recipients);
    const char* subject = raw_header(head, "Subject");
    if (subject != nullptr && std::strstr(subject, "=?") != nullptr) full.subject = mime::decode_header_text(subject);
    else full.subject = copy_text(g_mime_message_get_subject(message.get()));
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date"))
        full.date = mime::rfc3339_from_header(date);

    Parts parts = find_parts(message.get(), raw);
    std::string text = parts.text ? body_text(parts, parts.text, BodyKind::Text) : "";
    std::string html = parts.html ? body_text(parts, parts.html, BodyKind::Html) : "";
    // An HTML-only body gives the reader's HTML and the plain text from one parse.
    std::optional<std::string> sanitized;
    if (parts.text == nullptr && parts.html != nullptr) {
        html_sanitize::SanitizedWithText both = html_sanitize::sanitize_with_text(html);
        text = std::move(both.text);
        sanitized = std::move(both.html);
    }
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
        if (sanitized) full.html = park_remote_images(std::move(*sanitized));
        else if (!html.empty()) full.html = reader_html(html);
    }

    for (GMimeObject* part : parts.attachments) full.attachments.push_back(attachment_meta(part, decoded_bytes(parts, part)));
    return full;
}

Result<AttachmentContent> attachment_from_raw(std::string_view raw, std::size_t index) {
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return fail("Nachricht nicht lesbar");
    Parts parts = find_parts(message.get(), raw);
    if (index >= parts.attachments.size()) return fail("Anhang nicht gefunden");
    GMimeObject* part = parts.attachments[index];
    std::string bytes = decoded_bytes(parts, part);
    Attachment meta = attachment_meta(part, bytes);
    return AttachmentContent{meta.name, meta.content_type, std::move(bytes)};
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
