#include "html_sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "text.hpp"

namespace dravenor::html_sanitize {
namespace {

// gumbo frees its tree recursively, so a deeply nested document (a few hundred kilobytes of
// "<div>") would overflow the stack on the way out. Every allocation is therefore kept on a list
// and the whole parse is released in one flat pass instead of through gumbo_destroy_output.
struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
};

// The parser's tree can grow far beyond its input: formatting elements left open when a
// paragraph ends are reopened in every following paragraph, so k open tags and n paragraphs
// build k * n elements (14 KB of such markup took 400 MB). The arena therefore has a budget;
// a parse that exceeds it is abandoned by a jump back to where it started (gumbo is C and holds
// nothing that needs unwinding, and every block it got is on the arena's list) and the
// document counts as unreadable, as an overly deep one does.
struct Arena {
    Block head{&head, &head, 0};
    std::size_t used = 0;
    std::size_t budget = 0;
    std::jmp_buf* escape = nullptr;
};

void* arena_allocate(void* userdata, size_t size) {
    auto* arena = static_cast<Arena*>(userdata);
    if (arena->used + size > arena->budget) std::longjmp(*arena->escape, 1);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) std::longjmp(*arena->escape, 1);
    block->prev = &arena->head;
    block->next = arena->head.next;
    block->size = size;
    arena->head.next->prev = block;
    arena->head.next = block;
    arena->used += size;
    return block + 1;
}

void arena_deallocate(void* userdata, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<Arena*>(userdata);
    Block* block = static_cast<Block*>(ptr) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    arena->used -= block->size;
    std::free(block);
}

// Ordinary mail needs about ten times its size; the budget leaves generous room above that.
constexpr std::size_t kBudgetFloor = 64u << 20;
constexpr std::size_t kBudgetPerInputByte = 40;

class ParsedHtml {
public:
    explicit ParsedHtml(std::string_view html) : source_(html) {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = arena_allocate;
        options.deallocator = arena_deallocate;
        options.userdata = &arena_;
        // Parse errors are of no use here and only cost memory.
        options.max_errors = 0;
        arena_.budget = std::max(kBudgetFloor, source_.size() * kBudgetPerInputByte);
        arena_.escape = &escape_;
        if (setjmp(escape_) == 0) output_ = gumbo_parse_with_options(&options, source_.data(), source_.size());
        else output_ = nullptr;
    }
    ~ParsedHtml() {
        Block* block = arena_.head.next;
        while (block != &arena_.head) {
            Block* next = block->next;
            std::free(block);
            block = next;
        }
    }
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;

    const GumboNode* document() const { return output_ ? output_->document : nullptr; }

private:
    std::string source_;  // gumbo's tree points into it
    Arena arena_;
    std::jmp_buf escape_;
    GumboOutput* output_ = nullptr;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// gumbo's tree building scans the stack of open elements for many start tags, so its time grows
// with the square of the nesting depth: 200 kB of "<div>" take seconds, a few MB take an hour.
// Mail never nests anywhere near this deep. The limit itself is measured on the tree the parser
// built; a scan before the parse keeps documents that would nest far deeper from reaching the
// parser at all. The scan follows the tokenizer's tag and attribute syntax and the tree
// builder's commonest closing rules (a cell closes what was opened in it, a paragraph or a list
// item ends the one before), and errs towards counting too deep everywhere else: nothing is
// skipped as text, other end tags only close an element near the top of the stack, and inside
// svg or math every start tag counts.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::size_t kMaxScannedDepth = 2 * kMaxDepth;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view known : names)
        if (name == known) return true;
    return false;
}

// Elements that never stay open around their following siblings.
bool never_nests(std::string_view name) {
    return is_one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
                            "source", "track", "wbr", "option", "optgroup", "rb", "rt", "rp", "rtc", "thead", "tbody",
                            "tfoot", "colgroup", "caption", "image", "frame"});
}

// The boundaries of the "has an element in scope" checks of the tree builder.
bool bounds_scope(std::string_view name) {
    return is_one_of(name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "svg", "math"});
}

// Start tags that close an open paragraph ("close a p element").
bool closes_paragraph(std::string_view name) {
    return is_one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                            "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav",
                            "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                            "listing", "form", "li", "dd", "dt", "hr", "xmp"});
}

// Elements a new list item looks past for the one it ends (not of the "special" category).
bool is_phrasing(std::string_view name) {
    return is_one_of(name, {"a", "abbr", "b", "bdi", "bdo", "big", "cite", "code", "data", "dfn", "em", "font", "i", "kbd",
                            "label", "mark", "nobr", "q", "ruby", "s", "samp", "small", "span", "strike", "strong", "sub",
                            "sup", "time", "tt", "u", "var", "address", "div", "p"});
}

class DepthScan {
public:
    bool too_deep() const { return open_.size() > kMaxScannedDepth; }

    void start_tag(std::string name, bool self_closing) {
        if (foreign_ > 0) {
            if (self_closing) return;
            if (name == "svg" || name == "math") ++foreign_;
            open_.push_back(std::move(name));
            return;
        }
        if (name == "td" || name == "th" || name == "tr") {
            std::optional<std::size_t> table = find_down(
                [](std::string_view n) { return n == "table"; }, [](std::string_view) { return false; });
            if (!table) return;  // the parser ignores cells and rows outside a table
            if (name == "tr") close_above(*table, {"tr"});
            else close_above(*table, {"td", "th"});
            open_.push_back(std::move(name));
            return;
        }
        if (name == "tbody" || name == "thead" || name == "tfoot") {
            if (std::optional<std::size_t> table = find_down([](std::string_view n) { return n == "table"; },
                                                             [](std::string_view) { return false; }))
                open_.resize(*table + 1);
            return;
        }
        if (name == "li" || name == "dd" || name == "dt") {
            bool list_item = name == "li";
            std::optional<std::size_t> item = find_down(
                [&](std::string_view n) { return list_item ? n == "li" : (n == "dd" || n == "dt"); },
                [](std::string_view n) { return !is_phrasing(n); });
            if (item) open_.resize(*item);
        }
        if (closes_paragraph(name)) close_paragraph();
        if (never_nests(name)) return;
        if (name == "svg" || name == "math") ++foreign_;
        open_.push_back(std::move(name));
    }

    void end_tag(const std::string& name) {
        if (foreign_ == 0) {
            std::optional<std::size_t> match;
            if (name == "td" || name == "th" || name == "tr" || name == "table") {
                match = find_down([&](std::string_view n) { return n == name; },
                                  [](std::string_view n) { return n == "table" || n == "template" || n == "html"; });
            } else if (name == "p") {
                match = find_down([](std::string_view n) { return n == "p"; },
                                  [](std::string_view n) { return bounds_scope(n) || n == "button"; });
            } else if (name == "li") {
                match = find_down([](std::string_view n) { return n == "li"; },
                                  [](std::string_view n) { return bounds_scope(n) || n == "ol" || n == "ul"; });
            } else if (closes_paragraph(name)) {
                match = find_down([&](std::string_view n) { return n == name; }, bounds_scope);
            } else {
                match = near_top(name);
            }
            if (match) open_.resize(*match);
            return;
        }
        if (std::optional<std::size_t> match = near_top(name)) {
            for (std::size_t i = *match; i < open_.size(); ++i)
                if (open_[i] == "svg" || open_[i] == "math") --foreign_;
            open_.resize(*match);
        }
    }

private:
    // The index of the topmost open element that `matches`, looking down from the top and
    // giving up at one that `stops` the search (unless it matches).
    template <class Match, class Stop>
    std::optional<std::size_t> find_down(Match matches, Stop stops) const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            if (matches(open_[i])) return i;
            if (stops(open_[i])) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::size_t> near_top(const std::string& name) const {
        for (std::size_t k = 0; k < open_.size() && k < 64; ++k)
            if (open_[open_.size() - 1 - k] == name) return open_.size() - 1 - k;
        return std::nullopt;
    }

    // Closes the topmost of `names` above the element at `floor`, with what was opened in it.
    void close_above(std::size_t floor, std::initializer_list<std::string_view> names) {
        for (std::size_t i = open_.size(); i-- > floor + 1;) {
            if (is_one_of(open_[i], names)) {
                open_.resize(i);
                return;
            }
        }
    }

    void close_paragraph() {
        if (std::optional<std::size_t> p = find_down([](std::string_view n) { return n == "p"; },
                                                     [](std::string_view n) { return bounds_scope(n) || n == "button"; }))
            open_.resize(*p);
    }

    std::vector<std::string> open_;
    int foreign_ = 0;  // svg and math elements among the open ones
};

bool nests_too_deep(std::string_view html) {
    DepthScan scan;
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n) return false;
        i = lt + 1;
        bool closing = html[i] == '/';
        if (closing) ++i;
        if (i >= n || !is_ascii_alpha(html[i])) continue;
        std::size_t name_start = i;
        while (i < n && !is_tag_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
        std::string name = ascii_lower(html.substr(name_start, i - name_start));
        // Attributes, with quoted values read whole so that a ">" inside one does not end the tag.
        while (i < n && html[i] != '>') {
            if (html[i] == '=') {
                ++i;
                while (i < n && is_tag_space(html[i])) ++i;
                if (i < n && (html[i] == '"' || html[i] == '\'')) {
                    std::size_t close = html.find(html[i], i + 1);
                    if (close == std::string_view::npos) return false;
                    i = close + 1;
                    continue;
                }
            }
            ++i;
        }
        if (closing) {
            scan.end_tag(name);
            continue;
        }
        scan.start_tag(std::move(name), i > 0 && i < n && html[i - 1] == '/');
        if (scan.too_deep()) return true;
    }
    return false;
}

const GumboVector* children_of(const GumboNode* node) {
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    default:
        return nullptr;
    }
}

bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// ---- the allow-list ----

struct TagRule {
    GumboTag tag;
    const char* name;
    std::array<const char*, 8> attributes;  // besides lang and title; unused slots are null
    bool is_void;
};

const TagRule kTagRules[] = {
    {GUMBO_TAG_A, "a", {"href", "hreflang"}, false},
    {GUMBO_TAG_ABBR, "abbr", {}, false},
    {GUMBO_TAG_ACRONYM, "acronym", {}, false},
    {GUMBO_TAG_AREA, "area", {}, true},
    {GUMBO_TAG_ARTICLE, "article", {}, false},
    {GUMBO_TAG_ASIDE, "aside", {}, false},
    {GUMBO_TAG_B, "b", {}, false},
    {GUMBO_TAG_BDI, "bdi", {}, false},
    {GUMBO_TAG_BDO, "bdo", {"dir"}, false},
    {GUMBO_TAG_BLOCKQUOTE, "blockquote", {"cite"}, false},
    {GUMBO_TAG_BR, "br", {}, true},
    {GUMBO_TAG_CAPTION, "caption", {}, false},
    {GUMBO_TAG_CENTER, "center", {}, false},
    {GUMBO_TAG_CITE, "cite", {}, false},
    {GUMBO_TAG_CODE, "code", {}, false},
    {GUMBO_TAG_COL, "col", {"align", "char", "charoff", "span"}, true},
    {GUMBO_TAG_COLGROUP, "colgroup", {"align", "char", "charoff", "span"}, false},
    {GUMBO_TAG_DATA, "data", {}, false},
    {GUMBO_TAG_DD, "dd", {}, false},
    {GUMBO_TAG_DEL, "del", {"cite", "datetime"}, false},
    {GUMBO_TAG_DETAILS, "details", {}, false},
    {GUMBO_TAG_DFN, "dfn", {}, false},
    {GUMBO_TAG_DIV, "div", {}, false},
    {GUMBO_TAG_DL, "dl", {}, false},
    {GUMBO_TAG_DT, "dt", {}, false},
    {GUMBO_TAG_EM, "em", {}, false},
    {GUMBO_TAG_FIGCAPTION, "figcaption", {}, false},
    {GUMBO_TAG_FIGURE, "figure", {}, false},
    {GUMBO_TAG_FOOTER, "footer", {}, false},
    {GUMBO_TAG_H1, "h1", {}, false},
    {GUMBO_TAG_H2, "h2", {}, false},
    {GUMBO_TAG_H3, "h3", {}, false},
    {GUMBO_TAG_H4, "h4", {}, false},
    {GUMBO_TAG_H5, "h5", {}, false},
    {GUMBO_TAG_H6, "h6", {}, false},
    {GUMBO_TAG_HEADER, "header", {}, false},
    {GUMBO_TAG_HGROUP, "hgroup", {}, false},
    {GUMBO_TAG_HR, "hr", {"align", "size", "width"}, true},
    {GUMBO_TAG_I, "i", {}, false},
    {GUMBO_TAG_IMG, "img", {"align", "alt", "height", "src", "width"}, true},
    {GUMBO_TAG_INS, "ins", {"cite", "datetime"}, false},
    {GUMBO_TAG_KBD, "kbd", {}, false},
    {GUMBO_TAG_LI, "li", {}, false},
    {GUMBO_TAG_MAP, "map", {}, false},
    {GUMBO_TAG_MARK, "mark", {}, false},
    {GUMBO_TAG_NAV, "nav", {}, false},
    {GUMBO_TAG_OL, "ol", {"start"}, false},
    {GUMBO_TAG_P, "p", {}, false},
    {GUMBO_TAG_PRE, "pre", {}, false},
    {GUMBO_TAG_Q, "q", {"cite"}, false},
    {GUMBO_TAG_RP, "rp", {}, false},
    {GUMBO_TAG_RT, "rt", {}, false},
    {GUMBO_TAG_RTC, "rtc", {}, false},
    {GUMBO_TAG_RUBY, "ruby", {}, false},
    {GUMBO_TAG_S, "s", {}, false},
    {GUMBO_TAG_SAMP, "samp", {}, false},
    {GUMBO_TAG_SMALL, "small", {}, false},
    {GUMBO_TAG_SPAN, "span", {}, false},
    {GUMBO_TAG_STRIKE, "strike", {}, false},
    {GUMBO_TAG_STRONG, "strong", {}, false},
    {GUMBO_TAG_SUB, "sub", {}, false},
    {GUMBO_TAG_SUMMARY, "summary", {}, false},
    {GUMBO_TAG_SUP, "sup", {}, false},
    {GUMBO_TAG_TABLE, "table", {"align", "char", "charoff", "summary"}, false},
    {GUMBO_TAG_TBODY, "tbody", {"align", "char", "charoff"}, false},
    {GUMBO_TAG_TD, "td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}, false},
    {GUMBO_TAG_TH, "th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}, false},
    {GUMBO_TAG_THEAD, "thead", {"align", "char", "charoff"}, false},
    {GUMBO_TAG_TIME, "time", {}, false},
    {GUMBO_TAG_TR, "tr", {"align", "char", "charoff"}, false},
    {GUMBO_TAG_TT, "tt", {}, false},
    {GUMBO_TAG_U, "u", {}, false},
    {GUMBO_TAG_UL, "ul", {}, false},
    {GUMBO_TAG_VAR, "var", {}, false},
    {GUMBO_TAG_WBR, "wbr", {}, true},
};

const TagRule* rule_for(GumboTag tag) {
    static const auto table = [] {
        std::array<const TagRule*, GUMBO_TAG_LAST + 1> by_tag{};
        for (const TagRule& rule : kTagRules) by_tag[rule.tag] = &rule;
        return by_tag;
    }();
    if (tag < 0 || tag > GUMBO_TAG_LAST) return nullptr;
    return table[tag];
}

const char* allowed_attribute(const TagRule& rule, const char* name) {
    for (const char* global : {"lang", "title"})
        if (std::strcmp(global, name) == 0) return global;
    for (const char* attribute : rule.attributes)
        if (attribute != nullptr && std::strcmp(attribute, name) == 0) return attribute;
    return nullptr;
}

bool is_url_attribute(std::string_view name) { return name == "href" || name == "src" || name == "cite"; }

constexpr std::array<std::string_view, 25> kSchemes = {
    "bitcoin", "ftp",  "ftps", "geo",         "http", "https", "im",  "irc",    "ircs", "magnet", "mailto", "mms",  "mx",
    "news",    "nntp", "openpgp4fpr", "sip",  "sms",   "smsto", "ssh", "tel", "url",    "webcal", "wtai", "xmpp"};

// ---- URLs ----

// Decodes one UTF-8 code point at s[i]; a byte that starts no valid sequence reads as itself.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    auto byte = static_cast<unsigned char>(s[i]);
    length = 1;
    std::size_t count = byte >= 0xF0 && byte < 0xF8 ? 3 : byte >= 0xE0 && byte < 0xF0 ? 2 : byte >= 0xC0 && byte < 0xE0 ? 1 : 0;
    if (count == 0 || s.size() - i <= count) return byte;
    char32_t c = byte & (0x3F >> count);
    for (std::size_t k = 1; k <= count; ++k) {
        auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return byte;
        c = (c << 6) | (next & 0x3F);
    }
    length = count + 1;
    return c;
}

// What a URL parser would skip at either end: space, controls, Unicode white space and the
// invisible format characters that look like nothing.
bool is_url_padding(char32_t c) {
    return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF || c == 0x200B || c == 0x200C || c == 0x200D ||
           c == 0x2060 || text::is_white_space(c);
}

// The scheme of a cleaned URL, lower-cased, or "" for a relative URL: a value counts as relative
// only when no ":" comes before its first "/", "?" or "#".
std::string scheme_of(std::string_view url) {
    std::size_t pos = url.find_first_of(":/?#");
    if (pos == std::string_view::npos || url[pos] != ':') return "";
    // A leading ":" gives an empty scheme, which no list holds; mark it so it cannot pass as relative.
    if (pos == 0) return ":";
    return ascii_lower(url.substr(0, pos));
}

std::string strip_url(std::string_view value) {
    // Tabs and line breaks inside a URL are removed by every URL parser (WHATWG URL, "remove all
    // ASCII tab or newline"), so "java\tscript:" must be judged as "javascript:".
    std::string s;
    s.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t length = 1;
        char32_t c = decode_at(s, begin, length);
        if (!is_url_padding(c)) break;
        begin += length;
    }
    std::size_t end = begin;
    std::size_t last_kept = begin;
    while (end < s.size()) {
        std::size_t length = 1;
        char32_t c = decode_at(s, end, length);
        end += length;
        if (!is_url_padding(c)) last_kept = end;
    }
    return s.substr(begin, last_kept - begin);
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

enum class ImageSource { Keep, Park, Drop };

ImageSource judge_image_source(const std::string& cleaned) {
    if (cleaned.empty()) return ImageSource::Drop;
    std::string scheme = scheme_of(cleaned);
    if (scheme.empty()) {
        // Browsers read "\\host" and "/\host" like "//host" for web URLs: all load from the network.
        if (cleaned.size() >= 2 && is_slash(cleaned[0]) && is_slash(cleaned[1])) return ImageSource::Park;
        return ImageSource::Keep;
    }
    if (scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps") return ImageSource::Park;
    // The other allowed schemes name no image; an img never needs them.
    return ImageSource::Drop;
}

// The parked form of a source that loads from the network. One without a scheme ("//host/x.png",
// "\\host\x.png") would, once the reader copies it back, resolve against the reader's own
// page and never reach the network; it is parked as the https URL a web page would load.
std::string parked_source(const std::string& cleaned) {
    if (!scheme_of(cleaned).empty()) return cleaned;
    std::size_t slashes = 0;
    while (slashes < cleaned.size() && is_slash(cleaned[slashes])) ++slashes;
    return "https://" + cleaned.substr(slashes);
}

// ---- the serialiser ----

void append_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // Escaped too, so that no text or value can ever read like src='http to a later rewrite.
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            out += "\xEF\xBF\xBD";
            break;
        default:
            out.push_back(c);
        }
    }
}

void append_attribute(std::string& out, const char* name, std::string_view value) {
    out.push_back(' ');
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out.push_back('"');
}

std::string_view text_of(const GumboNode* node) { return node->v.text.text ? node->v.text.text : ""; }

void write_start_tag(std::string& out, const TagRule& rule, const GumboElement& element) {
    out.push_back('<');
    out += rule.name;
    std::vector<const char*> written;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || attribute->name == nullptr) continue;
        const char* name = allowed_attribute(rule, attribute->name);
        if (name == nullptr) continue;
        bool repeated = false;
        for (const char* seen : written) repeated = repeated || seen == name;
        if (repeated) continue;
        written.push_back(name);

        std::string_view value = attribute->value ? attribute->value : "";
        if (!is_url_attribute(name)) {
            append_attribute(out, name, value);
            continue;
        }
        std::string cleaned = clean_url(value);
        if (rule.tag == GUMBO_TAG_IMG && std::strcmp(name, "src") == 0) {
            switch (judge_image_source(cleaned)) {
            case ImageSource::Keep:
                append_attribute(out, "src", cleaned);
                break;
            case ImageSource::Park:
                append_attribute(out, "data-remote", parked_source(cleaned));
                break;
            case ImageSource::Drop:
                break;
            }
            continue;
        }
        if (!cleaned.empty()) append_attribute(out, name, cleaned);
    }
    if (rule.tag == GUMBO_TAG_A) append_attribute(out, "rel", "noopener noreferrer");
    out.push_back('>');
}

enum class Action { Keep, Unwrap, Drop };

Action action_for(const GumboNode* node, const TagRule*& rule) {
    const GumboElement& element = node->v.element;
    rule = nullptr;
    // Script and style go with their content in any namespace; svg and math carry both.
    if (element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE) return Action::Drop;
    // Only HTML elements are kept: an svg or math "a" or "img" is not the element it looks like.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return Action::Unwrap;
    rule = rule_for(element.tag);
    return rule ? Action::Keep : Action::Unwrap;
}

}  // namespace

std::string clean_url(std::string_view value) {
    std::string cleaned = strip_url(value);
    if (cleaned.empty()) return "";
    std::string scheme = scheme_of(cleaned);
    if (scheme.empty()) return cleaned;
    for (std::string_view allowed : kSchemes)
        if (scheme == allowed) return cleaned;
    return "";
}

namespace {

std::string serialise(const GumboNode* document, std::size_t size_hint) {
    std::string out;
    if (document == nullptr) return out;
    out.reserve(size_hint);

    // An explicit stack: mail HTML may nest deeper than the call stack allows.
    struct Frame {
        const GumboNode* node;
        unsigned next;
        const char* end_tag;
    };
    std::vector<Frame> stack{{document, 0, nullptr}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector* children = children_of(frame.node);
        if (children == nullptr || frame.next >= children->length) {
            if (frame.end_tag) {
                out += "</";
                out += frame.end_tag;
                out.push_back('>');
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next++]);
        if (is_text(child)) {
            append_escaped(out, text_of(child));
            continue;
        }
        if (!is_element(child)) continue;  // comments, and anything gumbo may add later

        const TagRule* rule = nullptr;
        switch (action_for(child, rule)) {
        case Action::Drop:
            break;
        case Action::Unwrap:
            stack.push_back({child, 0, nullptr});
            break;
        case Action::Keep:
            write_start_tag(out, *rule, child->v.element);
            if (rule->is_void) break;
            if (rule->tag == GUMBO_TAG_PRE) {
                // A parser drops one line feed right after <pre>; write one so a leading blank
                // line of the content survives being read again.
                const GumboVector& pre_children = child->v.element.children;
                if (pre_children.length > 0) {
                    const auto* first = static_cast<const GumboNode*>(pre_children.data[0]);
                    if (is_text(first) && text_of(first).starts_with('\n')) out.push_back('\n');
                }
            }
            stack.push_back({child, 0, rule->name});
            break;
        }
    }
    return out;
}

// Collects plain text with collapsed white space and requested line breaks.
class TextBuilder {
public:
    void text(std::string_view s, bool preformatted) {
        for (char c : s) {
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            if (preformatted) {
                flush();
                if (c == '\n') trim_line_end();
                out_.push_back(c);
                continue;
            }
            if (space) {
                pending_space_ = true;
                continue;
            }
            flush();
            out_.push_back(c);
        }
    }
    void hard_break() {
        trim_line_end();
        out_.push_back('\n');
        pending_space_ = false;
        pending_breaks_ = 0;
    }
    // Asks for at least n line breaks before the next text (1 = new line, 2 = blank line).
    void block_break(int n) {
        pending_space_ = false;
        if (n > pending_breaks_) pending_breaks_ = n;
    }
    void separator() { pending_space_ = true; }
    std::string finish() { return text::trim(out_); }

private:
    void flush() {
        if (pending_breaks_ > 0 && !out_.empty()) {
            trim_line_end();
            int present = 0;
            for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++present;
            for (int i = present; i < pending_breaks_; ++i) out_.push_back('\n');
            pending_space_ = false;
        }
        pending_breaks_ = 0;
        if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
        pending_space_ = false;
    }
    void trim_line_end() {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    }

    std::string out_;
    bool pending_space_ = false;
    int pending_breaks_ = 0;
};

int breaks_around(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
        return 2;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_HGROUP:
        return 1;
    default:
        return 0;
    }
}

bool is_invisible(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
        return true;
    default:
        return false;
    }
}

std::string plain_text(const GumboNode* document) {
    TextBuilder builder;
    if (document == nullptr) return "";

    struct Frame {
        const GumboNode* node;
        unsigned next;
        int breaks;
        bool preformatted;
    };
    std::vector<Frame> stack{{document, 0, 0, false}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector* children = children_of(frame.node);
        if (children == nullptr || frame.next >= children->length) {
            if (frame.breaks) builder.block_break(frame.breaks);
            stack.pop_back();
            continue;
        }
        bool preformatted = frame.preformatted;
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next++]);
        if (is_text(child)) {
            builder.text(text_of(child), preformatted);
            continue;
        }
        if (!is_element(child)) continue;
        GumboTag tag = child->v.element.tag;
        if (is_invisible(tag)) continue;
        if (tag == GUMBO_TAG_BR) {
            builder.hard_break();
            continue;
        }
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) builder.separator();
        int breaks = breaks_around(tag);
        if (breaks) builder.block_break(breaks);
        stack.push_back({child, 0, breaks, preformatted || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA ||
                                               tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP});
    }
    return builder.finish();
}

// True when some element of the parsed tree lies more than kMaxDepth elements deep inside the
// body (html and body, which the parser always adds, do not count).
bool tree_too_deep(const GumboNode* document) {
    if (document == nullptr) return false;
    struct Frame {
        const GumboNode* node;
        unsigned next;
    };
    std::vector<Frame> stack{{document, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector* children = children_of(frame.node);
        if (children == nullptr || frame.next >= children->length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next++]);
        if (!is_element(child)) continue;
        // The stack holds the document and the child's ancestors: its size is the child's depth.
        if (stack.size() > kMaxDepth + 2) return true;
        stack.push_back({child, 0});
    }
    return false;
}

// The parse of a document whose nesting stays within the limit; an empty one otherwise.
const GumboNode* readable_document(std::string_view html, std::optional<ParsedHtml>& parsed) {
    if (nests_too_deep(html)) return nullptr;
    parsed.emplace(html);
    const GumboNode* document = parsed->document();
    return tree_too_deep(document) ? nullptr : document;
}

}  // namespace

std::string sanitize(std::string_view html) {
    std::optional<ParsedHtml> parsed;
    return serialise(readable_document(html, parsed), html.size());
}

std::string to_plain_text(std::string_view html) {
    std::optional<ParsedHtml> parsed;
    return plain_text(readable_document(html, parsed));
}

SanitizedWithText sanitize_with_text(std::string_view html) {
    std::optional<ParsedHtml> parsed;
    const GumboNode* document = readable_document(html, parsed);
    if (document == nullptr) return {};
    return {serialise(document, html.size()), plain_text(document)};
}

}  // namespace dravenor::html_sanitize
