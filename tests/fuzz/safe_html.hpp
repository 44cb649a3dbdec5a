#pragma once
// The check that sanitised HTML is safe to show: the text is parsed again the way the reader's
// frame parses it (inside the body of a document of its own), and nothing in the tree may run
// script, load from the network, submit, embed or restyle. The sanitiser keeps its allow-list to
// itself, so this is a short independent list of what must never come out of it.

#include <gumbo.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace fuzz {

// What a URL parser makes of a value before it looks at the scheme: ASCII tab and line breaks
// removed, leading and trailing C0 controls and spaces trimmed, the scheme lower-cased.
inline std::string url_scheme(std::string_view value) {
    std::string url;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    std::size_t begin = 0;
    while (begin < url.size() && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
    url.erase(0, begin);
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || url.find_first_of("/?#") < colon) return "";
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme;
}

inline bool starts_like_network_path(std::string_view value) {
    std::size_t begin = 0;
    while (begin < value.size() && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
    value.remove_prefix(begin);
    return value.size() >= 2 && (value[0] == '/' || value[0] == '\\') && (value[1] == '/' || value[1] == '\\');
}

inline void check_element(const GumboElement& element, bool wrapper) {
    // Elements outside HTML (svg, math) are where an "a" or a style is not what it looks like.
    FUZZ_CHECK(element.tag_namespace == GUMBO_NAMESPACE_HTML);
    if (!wrapper) {
        static const GumboTag forbidden[] = {
            GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,    GUMBO_TAG_IFRAME,   GUMBO_TAG_FRAME,    GUMBO_TAG_FRAMESET,
            GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED,    GUMBO_TAG_APPLET,   GUMBO_TAG_BASE,     GUMBO_TAG_LINK,
            GUMBO_TAG_META,   GUMBO_TAG_FORM,     GUMBO_TAG_INPUT,    GUMBO_TAG_BUTTON,   GUMBO_TAG_TEXTAREA,
            GUMBO_TAG_SELECT, GUMBO_TAG_SVG,      GUMBO_TAG_MATH,     GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT,
            GUMBO_TAG_VIDEO,  GUMBO_TAG_AUDIO,    GUMBO_TAG_SOURCE,   GUMBO_TAG_TITLE,    GUMBO_TAG_HEAD,
            GUMBO_TAG_HTML,   GUMBO_TAG_BODY,     GUMBO_TAG_XMP,      GUMBO_TAG_PLAINTEXT, GUMBO_TAG_UNKNOWN};
        for (GumboTag tag : forbidden) FUZZ_CHECK(element.tag != tag);
    }
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        std::string_view name = attribute->name;
        std::string_view value = attribute->value;
        FUZZ_CHECK(!wrapper);
        FUZZ_CHECK(!name.starts_with("on"));
        for (std::string_view never : {"style", "srcset", "background", "action", "formaction", "poster", "xmlns",
                                       "xlink:href", "id", "class", "target", "ping", "http-equiv", "content"})
            FUZZ_CHECK(name != never);
        if (name == "href" || name == "src" || name == "cite" || name == "data-remote") {
            std::string scheme = url_scheme(value);
            for (std::string_view never : {"javascript", "vbscript", "data", "file", "blob", "about", "filesystem"})
                FUZZ_CHECK(scheme != never);
        }
        // Nothing loads before the user asks: a network image source is parked in data-remote.
        if (element.tag == GUMBO_TAG_IMG && name == "src") {
            std::string scheme = url_scheme(value);
            FUZZ_CHECK(scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "ftps");
            FUZZ_CHECK(!starts_like_network_path(value));
        }
    }
    if (element.tag == GUMBO_TAG_A) {
        const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
        FUZZ_CHECK(rel != nullptr && std::strcmp(rel->value, "noopener noreferrer") == 0);
    }
}

// Checks the sanitiser's output as the reader's frame will see it.
inline void check_safe_html(std::string_view sanitized) {
    std::string document = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
    document += sanitized;
    document += "</body></html>";
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, document.data(), document.size());
    // An explicit stack: the output may nest as deep as the sanitiser lets it.
    std::vector<const GumboNode*> stack{output->root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& element = node->v.element;
        bool wrapper = node == output->root || (node->parent == output->root &&
                                                (element.tag == GUMBO_TAG_HEAD || element.tag == GUMBO_TAG_BODY));
        bool charset = element.tag == GUMBO_TAG_META && node->parent && node->parent->parent == output->root &&
                       node->parent->v.element.tag == GUMBO_TAG_HEAD && node->index_within_parent == 0;
        if (!charset) check_element(element, wrapper);
        // The wrapper's head holds only the meta it was given.
        if (element.tag == GUMBO_TAG_HEAD && wrapper) FUZZ_CHECK(element.children.length == 1);
        for (unsigned i = 0; i < element.children.length; ++i)
            stack.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

}  // namespace fuzz
