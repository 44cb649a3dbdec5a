/*
 * Tests for html_sanitize: table rows compare sanitize and to_plain_text output with exact
 * expected strings. The violations helper parses sanitiser output again with gumbo, as the page
 * would, and lists every node, attribute, rel value or URL that the allow-lists do not permit.
 * expect_safe combines that check with a check of parked data-remote values and a second
 * sanitising pass, and it is fed known attack strings, every invisible filler character and seeded
 * random markup. The last tests check that over-deep or multiplying markup is refused with empty
 * output.
 */
#include "html_sanitize.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hs = dravenor::html_sanitize;
using namespace std::string_literals;

namespace {

// name labels the row in SCOPED_TRACE. expected is the exact output string, not a pattern.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// EXPECT rather than ASSERT, so every row runs and each failure carries its row's name.
void run_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hs::sanitize(c.input), c.expected);
    }
}

// ASCII only: bytes above 0x7F pass unchanged. That is enough here because every allowed scheme is
// plain ASCII.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What the webview will make of the sanitiser's output: parse it again, as a browser would, and
// report everything in it that the allow-list does not permit. An empty list means the output is
// safe whatever the input was.
std::vector<std::string> violations(const std::string& html) {
    // Names as gumbo_normalized_tagname spells them. html, head and body are allowed because gumbo
    // adds them around every fragment, even an empty one.
    static const std::set<std::string> kTags = {
        "a",      "abbr",   "acronym", "area",  "article", "aside", "b",    "bdi",    "bdo",    "blockquote", "br",
        "caption", "center", "cite",   "code",  "col",     "colgroup", "data", "dd",  "del",    "details",    "dfn",
        "div",    "dl",     "dt",      "em",    "figcaption", "figure", "footer", "h1", "h2",  "h3",         "h4",
        "h5",     "h6",     "header",  "hgroup", "hr",     "i",     "img",  "ins",    "kbd",    "li",         "map",
        "mark",   "nav",    "ol",      "p",     "pre",     "q",     "rp",   "rt",     "rtc",    "ruby",       "s",
        "samp",   "small",  "span",    "strike", "strong", "sub",   "summary", "sup", "table",  "tbody",      "td",
        "th",     "thead",  "time",    "tr",    "tt",      "u",     "ul",   "var",    "wbr",
        // Implied by a parser around any fragment.
        "html", "head", "body"};
    // One list shared by all elements. The only per-element rules are the ones for rel and
    // data-remote in the loop below.
    static const std::set<std::string> kAttributes = {
        "lang",  "title", "href", "hreflang", "dir",     "cite",    "align",   "char",  "charoff", "span",
        "datetime", "size", "width", "alt",   "height",  "src",     "start",   "summary", "colspan", "headers",
        "rowspan", "scope", "rel", "data-remote"};
    static const std::set<std::string> kSchemes = {
        "bitcoin", "ftp", "ftps", "geo", "http", "https", "im", "irc", "ircs", "magnet", "mailto", "mms", "mx",
        "news", "nntp", "openpgp4fpr", "sip", "sms", "smsto", "ssh", "tel", "url", "webcal", "wtai", "xmpp"};

    std::vector<std::string> found;
    // The parse tree is owned by gumbo and must be freed with gumbo_destroy_output before
    // returning.
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    // An explicit stack instead of recursion keeps deeply nested output from exhausting the call
    // stack. Visiting order does not matter because findings are only collected.
    std::vector<const GumboNode*> stack{output->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        // Comments, template nodes and CDATA sections are violations wherever they occur, whatever
        // they contain.
        if (node->type == GUMBO_NODE_COMMENT) found.push_back("comment");
        if (node->type == GUMBO_NODE_TEMPLATE) found.push_back("template");
        if (node->type == GUMBO_NODE_CDATA) found.push_back("cdata");
        const GumboVector* children = nullptr;
        // Only documents, elements and templates have children, so text nodes end the descent.
        if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& element = node->v.element;
            children = &element.children;
            // An unknown tag is reported as "unknown", which is not in kTags, so any such element
            // also counts as a disallowed element.
            std::string tag = element.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(element.tag);
            // An SVG or MathML element is reported even when its name is allowed, for example an
            // svg a.
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML) found.push_back("foreign element " + tag);
            if (!kTags.count(tag)) found.push_back("element " + tag);
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                std::string name = attribute->name;
                std::string value = attribute->value;
                if (!kAttributes.count(name)) found.push_back("attribute " + name);
                // rel is allowed only on a, and only with exactly "noopener noreferrer".
                if (name == "rel" && (tag != "a" || value != "noopener noreferrer")) found.push_back("rel " + value);
                // data-remote is the parked image source and may appear only on img.
                if (name == "data-remote" && tag != "img") found.push_back("data-remote on " + tag);
                // Only URL-bearing attributes go on to the scheme checks.
                if (name != "href" && name != "src" && name != "cite" && name != "data-remote") continue;
                // Judge the value the way a URL parser reads it.
                std::string url;
                // Tab, LF and CR are dropped anywhere, then leading bytes up to 0x20 are dropped,
                // so "ja\tva script:" style tricks are judged as the URL parser would see them.
                for (char c : value)
                    if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
                while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.erase(0, 1);
                std::size_t colon = url.find_first_of(":/?#");
                std::string scheme = colon != std::string::npos && url[colon] == ':' ? lower(url.substr(0, colon)) : "";
                if (!scheme.empty() && !kSchemes.count(scheme)) found.push_back(name + " scheme " + scheme);
                // ":alert(1)" has its colon at 0, so the scheme is empty but still present, and
                // that is reported separately.
                if (colon == 0 && url[0] == ':') found.push_back(name + " empty scheme");
                if (name == "src") {
                    // Either slash in either of the first two positions counts, so "//x", "\\x",
                    // "/\x" and "\/x" are all network paths.
                    bool network_path = url.size() >= 2 && (url[0] == '/' || url[0] == '\\') &&
                                        (url[1] == '/' || url[1] == '\\');
                    // Any src with a scheme, or a network path, would load remotely, so remote
                    // sources must have been moved into data-remote instead.
                    if (!scheme.empty() || network_path) found.push_back("remote src " + value);
                }
            }
        }
        if (children)
            for (unsigned i = 0; i < children->length; ++i)
                stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return found;
}

// Shows the input, the output and the first finding, so a failure can be reproduced from the
// message alone.
void expect_safe(const std::string& input) {
    std::string out = hs::sanitize(input);
    std::vector<std::string> found = violations(out);
    EXPECT_TRUE(found.empty()) << "input: " << input << "\noutput: " << out << "\nfirst problem: "
                               << (found.empty() ? "" : found.front());
    // What the page does on "load images": the parked source becomes the src; nothing but
    // http(s), ftp(s) and network paths may be parked.
    for (std::size_t pos = out.find("data-remote=\""); pos != std::string::npos;
         pos = out.find("data-remote=\"", pos + 1)) {
        // 13 is the length of data-remote=" so the substring starts at the value. Eight characters
        // are enough for the longest prefix tested, and substr just shortens near the end of the
        // string.
        std::string value = lower(out.substr(pos + 13, 8));
        // The four slash pairs match the network-path forms accepted in violations.
        bool remote = value.starts_with("http:") || value.starts_with("https:") || value.starts_with("ftp:") ||
                      value.starts_with("ftps:") || value.starts_with("//") || value.starts_with("\\\\") ||
                      value.starts_with("/\\") || value.starts_with("\\/");
        EXPECT_TRUE(remote) << "parked value " << value << " from " << input;
    }
    // Nothing the sanitiser lets through may change when it is cleaned a second time.
    EXPECT_TRUE(violations(hs::sanitize(out)).empty()) << input;
}

}  // namespace

TEST(HtmlSanitize, LinksWithForbiddenSchemesLoseTheirTarget) {
    const std::string empty_link = "<a rel=\"noopener noreferrer\">x</a>";
    // Every entry must lose the href entirely. The list covers case changes, blanks, tabs and
    // breaks as raw bytes or character references, leading control bytes, non-ASCII blanks,
    // references that spell out the scheme, forbidden schemes, a bare leading colon, and empty or
    // blank values.
    const std::vector<std::string> hrefs = {
        "javascript:alert(1)",
        "JaVaScRiPt:alert(1)",
        " javascript:alert(1)",
        "java\tscript:alert(1)",
        "java&#x09;script:alert(1)",
        "jav&#x0A;ascript:alert(1)",
        "jav&#13;ascript:alert(1)",
        "&#14;javascript:alert(1)",
        "&#x01;&#x20;javascript:alert(1)",
        "javascript&colon;alert(1)",
        "&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)",
        "&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;alert(1)",
        "&#0000106avascript:alert(1)",
        "javascript\xC2\xA0:alert(1)",
        "\xE2\x80\x8Bjavascript:alert(1)",
        "vbscript:msgbox(1)",
        "livescript:alert(1)",
        "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
        "DATA:text/html,<script>alert(1)</script>",
        "cid:part@example.org",
        "file:///etc/passwd",
        "about:blank",
        "blob:https://example.org/1",
        "filesystem:https://example.org/x",
        ":alert(1)",
        "",
        "   ",
    };
    for (const std::string& href : hrefs) {
        SCOPED_TRACE(href);
        // Every forbidden href gives the same result: an anchor that keeps only the rel the
        // sanitiser always sets.
        EXPECT_EQ(hs::sanitize("<a href=\"" + href + "\">x</a>"), empty_link);
    }
    // Unquoted and single-quoted values are read alike. With a duplicate href the parser keeps the
    // first one, so the allowed second href never counts. cite on q and blockquote follows the
    // same rule as href.
    run_table({
        {"unquoted", "<a href=javascript:alert(1)>x</a>", empty_link},
        {"single quotes", "<a href='javascript:alert(1)'>x</a>", empty_link},
        {"first of two wins", "<a href=\"javascript:alert(1)\" href=\"https://ok.example\">x</a>", empty_link},
        {"on the cite of a quote", "<q cite=\"javascript:alert(1)\">x</q>", "<q>x</q>"},
        {"on a blockquote", "<blockquote cite=\"data:,x\">x</blockquote>", "<blockquote>x</blockquote>"},
    });
}

// Allowed URLs keep their original scheme case. The rel of the mail is replaced, target and name
// disappear, and inner blanks and breaks are removed from the value.
TEST(HtmlSanitize, AllowedAndRelativeUrlsAreKeptCleaned) {
    run_table({
        {"https", "<a href=\"https://example.org/a?b=1&amp;c=2#d\">x</a>",
         "<a href=\"https://example.org/a?b=1&amp;c=2#d\" rel=\"noopener noreferrer\">x</a>"},
        {"upper-case scheme", "<a href=\"HTTPS://example.org/\">x</a>",
         "<a href=\"HTTPS://example.org/\" rel=\"noopener noreferrer\">x</a>"},
        {"mailto", "<a href=\"mailto:max@example.net\">x</a>",
         "<a href=\"mailto:max@example.net\" rel=\"noopener noreferrer\">x</a>"},
        {"openpgp4fpr", "<a href=\"openpgp4fpr:ABCD\">x</a>",
         "<a href=\"openpgp4fpr:ABCD\" rel=\"noopener noreferrer\">x</a>"},
        {"relative path", "<a href=\"docs/a.html\">x</a>", "<a href=\"docs/a.html\" rel=\"noopener noreferrer\">x</a>"},
        {"colon after slash is relative", "<a href=\"a/b:c\">x</a>", "<a href=\"a/b:c\" rel=\"noopener noreferrer\">x</a>"},
        {"colon after query is relative", "<a href=\"?q=javascript:x\">x</a>",
         "<a href=\"?q=javascript:x\" rel=\"noopener noreferrer\">x</a>"},
        {"network path", "<a href=\"//example.org/\">x</a>", "<a href=\"//example.org/\" rel=\"noopener noreferrer\">x</a>"},
        {"fragment", "<a href=\"#top\">x</a>", "<a href=\"#top\" rel=\"noopener noreferrer\">x</a>"},
        {"blanks and breaks removed", "<a href=\"  https://exa\nmple.org/\t \">x</a>",
         "<a href=\"https://example.org/\" rel=\"noopener noreferrer\">x</a>"},
        {"rel of the mail replaced", "<a href=\"https://e.example\" rel=\"opener\" target=\"_top\">x</a>",
         "<a href=\"https://e.example\" rel=\"noopener noreferrer\">x</a>"},
        {"anchor without href", "<a name=\"x\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        {"hreflang and title", "<a href=\"/x\" hreflang=\"de\" title=\"T\">x</a>",
         "<a href=\"/x\" hreflang=\"de\" title=\"T\" rel=\"noopener noreferrer\">x</a>"},
    });
    // Leading and trailing blanks and controls, including DEL, are stripped.
    EXPECT_EQ(hs::clean_url(" \x01https://example.org/\x7F "), "https://example.org/");
    // Scheme matching ignores case, but the spelling is kept in the result.
    EXPECT_EQ(hs::clean_url("WebCal://example.org/k.ics"), "WebCal://example.org/k.ics");
    // A forbidden scheme gives an empty string rather than a shortened URL.
    EXPECT_EQ(hs::clean_url("javascript:x"), "");
}

TEST(HtmlSanitize, RemoteImagesAreParkedAndOthersDropped) {
    run_table({
        {"http", "<img src=\"http://t.example/p.gif\">", "<img data-remote=\"http://t.example/p.gif\">"},
        {"https", "<img src=\"https://t.example/p.gif\">", "<img data-remote=\"https://t.example/p.gif\">"},
        {"HTTPS upper case", "<img src=\"HTTPS://t.example/p.gif\">", "<img data-remote=\"HTTPS://t.example/p.gif\">"},
        {"mixed case", "<IMG SRC=\"hTtP://t.example/p.gif\">", "<img data-remote=\"hTtP://t.example/p.gif\">"},
        {"leading blanks", "<img src=\"   http://t.example/p.gif\">", "<img data-remote=\"http://t.example/p.gif\">"},
        {"leading control", "<img src=\"&#1;&#31;http://t.example/p.gif\">", "<img data-remote=\"http://t.example/p.gif\">"},
        {"tab inside scheme", "<img src=\"ht&#9;tp://t.example/p.gif\">", "<img data-remote=\"http://t.example/p.gif\">"},
        {"unquoted", "<img src=http://t.example/p.gif>", "<img data-remote=\"http://t.example/p.gif\">"},
        {"single-quoted", "<img src='http://t.example/p.gif'>", "<img data-remote=\"http://t.example/p.gif\">"},
        {"network path", "<img src=\"//t.example/p.gif\">", "<img data-remote=\"https://t.example/p.gif\">"},
        {"backslashes", "<img src=\"\\\\t.example\\p.gif\">", "<img data-remote=\"https://t.example\\p.gif\">"},
        {"slash backslash", "<img src=\"/\\t.example/p.gif\">", "<img data-remote=\"https://t.example/p.gif\">"},
        {"blank before network path", "<img src=\" //t.example/p.gif\">", "<img data-remote=\"https://t.example/p.gif\">"},
        {"ftp", "<img src=\"ftp://t.example/p.gif\">", "<img data-remote=\"ftp://t.example/p.gif\">"},
        {"cid", "<img src=\"cid:logo@example.org\">", "<img>"},
        {"data", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">", "<img>"},
        {"javascript", "<img src=\"javascript:alert(1)\">", "<img>"},
        {"allowed scheme that names no image", "<img src=\"mailto:a@example.org\">", "<img>"},
        {"relative stays", "<img src=\"bild.png\" alt=\"Bild\" width=\"10\" height=\"20\">",
         "<img src=\"bild.png\" alt=\"Bild\" width=\"10\" height=\"20\">"},
        {"srcset lowsrc dynsrc dropped", "<img srcset=\"http://t.example/a 1x\" lowsrc=\"http://t.example/b\" dynsrc=\"http://t.example/c\">",
         "<img>"},
        {"image element", "<image src=\"http://t.example/p.gif\">", "<img data-remote=\"http://t.example/p.gif\">"},
        {"svg image", "<svg><image href=\"http://t.example/p.gif\" xlink:href=\"http://t.example/q.gif\"/></svg>", ""},
        {"background attributes", "<table background=\"http://t.example/bg.gif\"><tr><td background=\"http://t.example/c.gif\">c</td></tr></table>",
         "<table><tbody><tr><td>c</td></tr></tbody></table>"},
        {"style url", "<div style=\"background:url(http://t.example/p.gif)\">d</div>", "<div>d</div>"},
        {"video poster", "<video poster=\"http://t.example/p.gif\"><source src=\"http://t.example/v.mp4\"></video>", ""},
        {"input image", "<input type=\"image\" src=\"http://t.example/p.gif\">", ""},
        {"link and meta", "<link rel=\"stylesheet\" href=\"http://t.example/s.css\"><meta http-equiv=\"refresh\" content=\"0;url=http://t.example/\">", ""},
    });
}

TEST(HtmlSanitize, DangerousElementsAndAttributesGo) {
    // script and style vanish together with their content, while unknown, form, frame and object
    // elements are unwrapped and keep their text. In "nested script" the inner script is removed
    // and the rest survives as escaped text. A td outside a table is discarded by the parser, so
    // only "c" remains. Template content is kept and cleaned like any other.
    run_table({
        {"script with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
        {"style with content", "<style>p{}</style><p>x</p>", "<p>x</p>"},
        {"nested script", "<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
        {"script in svg", "<svg><script>alert(1)</script></svg>", ""},
        {"style in math", "<math><style>x</style></math>", ""},
        {"event handlers", "<p onclick=\"alert(1)\" onmouseover=\"x\" ONLOAD=\"y\">p</p>", "<p>p</p>"},
        {"style class id", "<span style=\"color:red\" class=\"c\" id=\"i\">s</span>", "<span>s</span>"},
        {"lang and title kept", "<span lang=\"de\" title=\"Hallo\">s</span>", "<span lang=\"de\" title=\"Hallo\">s</span>"},
        {"per-tag attributes", "<td colspan=\"2\" rowspan=\"3\" align=\"left\" width=\"9\">c</td>", "c"},
        {"table cell attributes", "<table><tr><td colspan=\"2\" width=\"9\">c</td></tr></table>",
         "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
        {"bdo dir", "<bdo dir=\"rtl\" onclick=\"x\">b</bdo>", "<bdo dir=\"rtl\">b</bdo>"},
        {"ol start", "<ol start=\"3\" type=\"a\"><li>x</li></ol>", "<ol start=\"3\"><li>x</li></ol>"},
        {"unknown unwrapped", "<font color=\"red\"><blink>b</blink></font><custom-el x=\"1\">c</custom-el>", "bc"},
        {"form controls unwrapped", "<form action=\"http://t.example/\"><input value=\"v\"><button formaction=\"javascript:x\">b</button><select><option>o</option></select></form>",
         "bo"},
        {"frames and objects", "<iframe src=\"http://t.example/\">i</iframe><object data=\"x\"><param name=\"a\" value=\"b\">o</object><embed src=\"x\">",
         "io"},
        {"base", "<base href=\"http://t.example/\"><a href=\"x\">x</a>", "<a href=\"x\" rel=\"noopener noreferrer\">x</a>"},
        {"comments", "<p>a<!-- <img src=x onerror=alert(1)> -->b<!--[if mso]>c<![endif]--></p>", "<p>ab</p>"},
        {"conditional comment", "<!--[if gte mso 9]><xml><o:p>x</o:p></xml><![endif]--><p>y</p>", "<p>y</p>"},
        {"cdata outside foreign content", "<p><![CDATA[<img src=x onerror=alert(1)>]]></p>", "<p>]]&gt;</p>"},
        {"cdata in svg", "<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"svg link", "<svg><a xlink:href=\"javascript:alert(1)\" href=\"javascript:alert(2)\"><text>t</text></a></svg>", "t"},
        {"math link", "<math href=\"javascript:alert(1)\"><mi xlink:href=\"javascript:alert(1)\">m</mi></math>", "m"},
        {"html in foreign object", "<svg><foreignObject><p onclick=\"x\">p</p></foreignObject></svg>", "<p>p</p>"},
        {"template contents", "<template><img src=\"http://t.example/\" onerror=\"x\"></template>",
         "<img data-remote=\"http://t.example/\">"},
        {"document wrappers", "<!DOCTYPE html><html lang=\"de\"><head><title>T</title></head><body onload=\"x\"><p>b</p></body></html>",
         "T<p>b</p>"},
    });
}

TEST(HtmlSanitize, SerialiserEscapesAndNeverWritesRawText) {
    // The serialiser escapes both quote characters in text as well as in attributes. Raw-text
    // elements such as textarea, xmp, noembed and plaintext come out as escaped text, never as
    // markup. In the void-elements row, hr closes the open p, so the later </p> creates an empty
    // p.
    run_table({
        {"text", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\" 'a'</p>", "<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;q&quot; &#39;a&#39;</p>"},
        {"attribute", "<span title='a\"b&amp;c<d>e&#39;f'>s</span>", "<span title=\"a&quot;b&amp;c&lt;d&gt;e&#39;f\">s</span>"},
        {"entities decoded once", "<p>&amp;lt;script&amp;gt;</p>", "<p>&amp;lt;script&amp;gt;</p>"},
        {"textarea", "<textarea><img src=x onerror=alert(1)></textarea>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"title", "<title></title><img src=x onerror=alert(1)></title>", "<img src=\"x\">"},
        {"xmp", "<xmp><script>alert(1)</script></xmp>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"noembed", "<noembed><img src=\"x\"></noembed>", "&lt;img src=&quot;x&quot;&gt;"},
        {"plaintext", "<plaintext><a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
        {"noscript trick", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
         "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
        {"quote break-out in value", "<img alt=\"&quot; onerror=&quot;alert(1)\" src=\"a.png\">",
         "<img alt=\"&quot; onerror=&quot;alert(1)\" src=\"a.png\">"},
        {"backtick value", "<img alt=\"``onerror=alert(1)\">", "<img alt=\"``onerror=alert(1)\">"},
        {"void elements", "<p>a<br>b<hr size=\"2\"><wbr>c</p>", "<p>a<br>b</p><hr size=\"2\"><wbr>c<p></p>"},
        {"leading newline of pre", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"unclosed tags closed", "<p><b>x", "<p><b>x</b></p>"},
        {"stray end tags", "<span>a</span></div></p>x", "<span>a</span><p></p>x"},
    });
    // A text or a value can never read like an attribute to the page's later text rewrites.
    std::string out = hs::sanitize("<p title='src=\"http://x\"'>src='http://y' src=\"//z\" background=\"http://w\"</p>");
    EXPECT_EQ(out.find("src=\""), std::string::npos) << out;
    EXPECT_EQ(out.find("src='"), std::string::npos) << out;
    EXPECT_EQ(out.find("background=\""), std::string::npos) << out;
}

TEST(HtmlSanitize, KnownAttackVectorsLeaveNothingActive) {
    // No exact output is required here, only that expect_safe finds nothing. The row with the s
    // suffix is a std::string literal so that its embedded NUL survives, which a plain C string
    // would cut off.
    const std::vector<std::string> vectors = {
        "<script>alert(1)</script>",
        "<img src=x onerror=alert(1)>",
        "<img src=\"x\" onerror=\"alert(1)\"/>",
        "<svg onload=alert(1)>",
        "<svg/onload=alert(1)>",
        "<body onload=alert(1)>",
        "<iframe src=\"javascript:alert(1)\"></iframe>",
        "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
        "<object data=\"javascript:alert(1)\"></object>",
        "<embed src=\"data:text/html,<script>alert(1)</script>\">",
        "<a href=\"javascript:alert(1)\">x</a>",
        "<a href=\"&#x6A;avascript:alert(1)\">x</a>",
        "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
        "<a href=\"\x01javascript:alert(1)\">x</a>",
        "<a href=\"javas\0cript:alert(1)\">x</a>"s,
        "<form><button formaction=javascript:alert(1)>x</button></form>",
        "<math><maction actiontype=\"statusline#http://x\" xlink:href=\"javascript:alert(1)\">x</maction></math>",
        "<svg><a xlink:href=\"javascript:alert(1)\"><rect width=100 height=100 /></a></svg>",
        "<svg><animate attributeName=href to=javascript:alert(1) /></svg>",
        "<svg><set attributeName=\"onmouseover\" to=\"alert(1)\"/></svg>",
        "<svg><use href=\"data:image/svg+xml,<svg id='x' xmlns='http://www.w3.org/2000/svg'><image href='1' onerror='alert(1)' /></svg>#x\" /></svg>",
        "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
        "<math><mtext><table><mglyph><style><!--</style><img title=\"--&gt;&lt;img src=1 onerror=alert(1)&gt;\">",
        "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
        "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
        "<select><template><style><!--</style><a rel=\"--></style></template></select><img src onerror=alert(1)>\">",
        "<svg><style>&lt;img src=x onerror=alert(1)&gt;</style></svg>",
        "<table><td><svg><desc><table><td><svg><style><img src=x onerror=alert(1)>",
        "<a href=\"#\" style=\"behavior:url(x.htc)\">x</a>",
        "<div style=\"width: expression(alert(1))\">x</div>",
        "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
        "<base href=\"javascript:alert(1)//\"><a href=\"x\">x</a>",
        "<link rel=import href=\"data:text/html,<script>alert(1)</script>\">",
        "<isindex action=javascript:alert(1) type=image>",
        "<input onfocus=alert(1) autofocus>",
        "<details open ontoggle=alert(1)>",
        "<video><source onerror=\"alert(1)\"></video>",
        "<marquee onstart=alert(1)>x</marquee>",
        "<img src=\"x` `<script>alert(1)</script>\"` `>",
        "<img \"\"\"><script>alert(1)</script>\">",
        "<scr<script>ipt>alert(1)</scr</script>ipt>",
        "<<script>script>alert(1)//<</script>/script>",
        "<img src=`x` onerror=`alert(1)`>",
        "<a href=\"http://x\" onclick=\"alert(1)\"></a>",
        "<a/href=\"javascript:alert(1)\">x</a>",
        "<a href=java&#1113;script:alert(1)>x</a>",
        "<a href=\"java&NewLine;script:alert(1)\">x</a>",
        "<a href=\"java&Tab;script&colon;alert(1)\">x</a>",
        "<a href=\"&#0;javascript:alert(1)\">x</a>",
        "<a href=\"\xEF\xBB\xBFjavascript:alert(1)\">x</a>",
        "<a href=\" &#x20;javascript:alert(1)\">x</a>",
        "<img src=\"http://x\"><img src=\"HTTP://x\"><img src=\" HtTpS://x\"><img src=\"\\\\x\"><img src=\"//x\">",
        "<img src=\"&#104;&#116;&#116;&#112;://x\">",
        "<img src=\"h\nt\tt\rp://x\">",
        "<img src=\"/&#x5C;x\">",
        "<img src=\"&#x2F;&#x2F;x\">",
        "<img src=\"//\\x\"><img src=\"\\/x\">",
        "<picture><source srcset=\"http://x\"><img src=\"y\"></picture>",
        "<body background=\"http://x\"><table background=\"http://x\">",
        "<div style=\"background-image:url('http://x')\">",
        "<svg><image href=\"http://x\" /></svg>",
        "<svg><feImage xlink:href=\"http://x\"/></svg>",
        "<audio src=\"http://x\"></audio><video src=\"http://x\" poster=\"http://x\"></video><track src=\"http://x\">",
        "<input type=image src=\"http://x\">",
        "<img srcset=\"http://x 2x\">",
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>",
        "<![CDATA[><script>alert(1)</script>]]>",
        "<!--><script>alert(1)</script>-->",
        "<!---><img src=x onerror=alert(1)>-->",
        "<!-- --!><img src=x onerror=alert(1)>-->",
        "<title><img src=x onerror=alert(1)></title>",
        "<textarea></textarea><img src=x onerror=alert(1)></textarea>",
        "<plaintext><script>alert(1)</script>",
        "<xmp></xmp><img src=x onerror=alert(1)>",
        "<a href=\"x\"><svg><a href=\"javascript:alert(1)\">y</a></svg></a>",
        "<table><a href=\"javascript:alert(1)\">x</a><tr><td>y</td></tr></table>",
        "<p><table><tr><td><p>a</table>b",
        "<pre><textarea>\n</pre><img src=x onerror=alert(1)></textarea>",
        "\xC0\xBCscript\xC0\xBE" "alert(1)\xC0\xBC/script\xC0\xBE",
        "<img src=\"x\" alt=\"\xE2\x80\xA8\" onerror=alert(1)>",
        "<div id=\"x\" name=\"cookie\" form=\"f\">clobber</div>",
        "<form id=\"test\"></form><button form=\"test\" formaction=\"javascript:alert(1)\">X</button>",
        "<video poster=javascript:alert(1)//></video>",
        "<body oninput=alert(1)><input autofocus>",
        "<math href=\"javascript:javascript:alert(1)\">CLICKME</math>",
        "<frameset onload=alert(1)>",
        "<table background=\"javascript:alert(1)\"></table>",
        "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
        "<comment><img src=\"</comment><img src=x onerror=alert(1)//\">",
        "<![><img src=\"]><img src=x onerror=alert(1)//\">",
        "<svg><![CDATA[><image xlink:href=\"]]><img src=x onerror=alert(2)//\"></svg>",
        "<style><img src=\"</style><img src=x onerror=alert(1)//\">",
        "<li style=list-style:url() onerror=alert(1)></li>",
        "<head><base href=\"javascript://\"/></head><body><a href=\"/. /,alert(1)//#\">XXX</a></body>",
        "<x '=\"foo\"><x foo='><img src=x onerror=alert(1)//'>",
        "<div/onmouseover='alert(1)'> style=\"x:\">",
        "<svg><animate xlink:href=#xss attributeName=href values=javascript:alert(1) /><a id=xss><text x=20 y=20>XSS</text></a>",
        "<xss id=x tabindex=1 onfocus=alert(1)></xss>",
        "<svg><script href=data:,alert(1) />",
        "<svg><script xlink:href=data:,alert(1)></script>",
        "<iframe/src=\"data:text/html,<svg onload=alert(1)>\">",
        "<meta charset=\"x-imap4-modified-utf7\">&ADz&AGn&AG0&AEf&ACA&AHM&AHI&AGO&AD0&AGn&ACA&AG8Abg&AGUAcgByAG8AcgA9AGEAbABlAHIAdAAoADEAKQ&ACAAPABi",
        "<svg><discard onbegin=alert(1)>",
        "<a href=\"data:text/html;base64_,<svg/onload=\\u0061&#x6C;&#101%72t(1)>\">X</a>",
        "<a href=\"%6Aavascript:alert(1)\">x</a><a href=\"javascript\xEF\xBC\x9A" "alert(1)\">y</a>",
        "<img src=\"x\" style=\"x:expression(alert(1))\"><img src=\"jav\tascript:alert(1)\">",
        "<a href=\"javascript:alert(1)\"><a href=\"https://ok.example\">x</a></a>",
        "<select><option><img src=x onerror=alert(1)></option></select>",
        "<keygen autofocus onfocus=alert(1)>",
        "<svg><a><rect width=\"100%\" height=\"100%\" /><animate attributeName=\"href\" values=\"javascript:alert(1)\" /></a></svg>",
        "<math><mi//xlink:href=\"data:x,<script>alert(1)</script>\">",
        "<p><svg><style>*{}</style><p title=\"</style><img src=1 onerror=alert(1)>\"></svg>",
        "<div><template><div><template><img src=x onerror=alert(1)></template></div></template></div>",
    };
    // Each string gets the full expect_safe check.
    for (const std::string& vector : vectors) expect_safe(vector);
}

TEST(HtmlSanitize, NoInvisibleCharacterSmugglesAScheme) {
    // Every character a URL parser might skip or strip, at the start and inside the scheme.
    std::vector<std::string> fillers;
    // Every byte from 1 to 0x20 and DEL, followed by character references and several multi-byte
    // UTF-8 sequences.
    for (int c = 1; c <= 0x20; ++c) fillers.push_back(std::string(1, static_cast<char>(c)));
    fillers.push_back("\x7F");
    for (const char* named : {"&#0;", "&#9;", "&#10;", "&#13;", "&Tab;", "&NewLine;", "&nbsp;", "\xC2\xA0", "\xC2\x85",
                              "\xE2\x80\x8B", "\xE2\x80\xA8", "\xE3\x80\x80", "\xEF\xBB\xBF", "\xE2\x81\xA0"})
        fillers.push_back(named);
    for (const std::string& filler : fillers) {
        // Each filler is placed at the start, inside the scheme name, before the colon, and before
        // a data: URL. Every placement must remove the href and the src.
        for (const std::string& url : {filler + "javascript:alert(1)", "java" + filler + "script:alert(1)",
                                       "javascript" + filler + ":alert(1)", filler + "data:text/html,x"}) {
            // PrintToString shows control bytes in readable form in the failure trace.
            SCOPED_TRACE(testing::PrintToString(url));
            EXPECT_EQ(hs::sanitize("<a href=\"" + url + "\">x</a>"), "<a rel=\"noopener noreferrer\">x</a>");
            EXPECT_EQ(hs::sanitize("<img src=\"" + url + "\">"), "<img>");
        }
        SCOPED_TRACE(testing::PrintToString(filler));
        // A filler before a remote URL or inside a network path must give either a parked URL or
        // none at all, never an active src.
        expect_safe("<img src=\"" + filler + "http://t.example/p.gif\">");
        expect_safe("<img src=\"/" + filler + "/t.example/p.gif\">");
        expect_safe("<img src=\"" + filler + "//t.example/p.gif\">");
    }
}

TEST(HtmlSanitize, RandomMarkupNeverYieldsAnythingActive) {
    // Pieces that attacks are built from; random sequences of them explore the parser's corners.
    const std::vector<std::string> pieces = {
        "<", ">", "</", "/>", "\"", "'", "`", "=", " ", "\t", "\n", "\0"s, "&", "&#", "&#x", ";", "&lt;", "&quot;",
        "&colon;", "&Tab;", "<!--", "-->", "--!>", "<![CDATA[", "]]>", "<!DOCTYPE html>", "<?", "a", "img", "src",
        "href", "cite", "svg", "math", "mtext", "mglyph", "style", "script", "table", "td", "tr", "template", "select",
        "noscript", "textarea", "title", "xmp", "iframe", "form", "foreignObject", "desc", "p", "b", "onerror",
        "onload", "javascript:", "JaVaScRiPt:", "java\tscript:", "http://x/", "HTTPS://x", "//x", "\\\\x", "data:",
        "cid:", "alert(1)", "<img src=", "<a href=", "<svg><style>", "<math><mtext>", "</style>", "</svg>",
        "</math>", "<table><td>", "<p title=\"", "\xC3\xA4", "\xEF\xBF\xBD", "\xFF", "&#0;", "&#x6A;"};
    // A fixed seed makes every round's input the same on every run, so a failure can be replayed.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Each input joins between 1 and 40 pieces.
    std::uniform_int_distribution<int> length(1, 40);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        for (int i = length(random); i > 0; --i) input += pieces[pick(random)];
        expect_safe(input);
        // Stops at the first failing round so one fault does not produce thousands of repeated
        // messages.
        if (HasFailure()) break;
    }
}

TEST(HtmlSanitize, DeepNestingIsRefusedNotParsed) {
    std::string deep;
    // 300000 open divs must give empty output from both entry points rather than being parsed.
    for (int i = 0; i < 300000; ++i) deep += "<div>";
    EXPECT_EQ(hs::sanitize(deep + "x"), "");
    EXPECT_EQ(hs::to_plain_text(deep + "x"), "");

    // Hiding end tags inside values or behind unknown names does not make it look shallower.
    std::string hidden;
    // Each repeat puts a fake end tag in a value and adds an unknown end tag, and the test expects
    // 1200 real divs to be refused all the same.
    for (int i = 0; i < 1200; ++i) hidden += "<div title=\"></div>\"></nothing>";
    EXPECT_EQ(hs::sanitize(hidden), "");

    // Mail-like depth passes, including many unclosed paragraphs and list items.
    std::string fine;
    for (int i = 0; i < 900; ++i) fine += "<div>";
    // Unclosed p and li are closed by their next sibling, so 5000 of them add little depth and the
    // output is kept.
    for (int i = 0; i < 5000; ++i) fine += "<p>p<li>l";
    std::string out = hs::sanitize(fine);
    EXPECT_TRUE(out.starts_with("<div><div>")) << out.substr(0, 40);

    // The depth is the parsed tree's: a cell closes what was left open in it, however many.
    std::string cells = "<table>";
    // Each new td closes the font, span and b left open in the previous cell, so the tree stays
    // shallow even though 6000 cells have unclosed tags.
    for (int i = 0; i < 3000; ++i) cells += "<tr><td><font><span>" + std::to_string(i) + "</td><td><b>x</td></tr>";
    cells += "</table>";
    EXPECT_TRUE(hs::sanitize(cells).starts_with("<table><tbody><tr><td><span>0</span></td><td><b>x</b></td></tr>"));
    EXPECT_TRUE(hs::to_plain_text(cells).starts_with("0 x\n1 x\n2 x\n"));
    // Past the scan, the tree decides: 1001 elements deep is refused, 1000 is not.
    for (int depth : {1000, 1001}) {
        SCOPED_TRACE(depth);
        std::string nested;
        for (int i = 0; i < depth; ++i) nested += "<span>";
        EXPECT_EQ(hs::sanitize(nested + "x").empty(), depth > 1000);
    }
    // Inside svg every start tag nests, cells included.
    std::string foreign = "<table><tr><td><svg>";
    // In SVG a td does not close the previous one, so 300000 of them nest and are refused.
    for (int i = 0; i < 300000; ++i) foreign += "<td>";
    EXPECT_EQ(hs::sanitize(foreign), "");
}

TEST(HtmlSanitize, MarkupThatMultipliesInTheParserIsRefused) {
    // Open formatting elements are reopened in every following paragraph: 999 open tags and
    // 3000 paragraphs would make the parser build about three million elements.
    std::string html = "<p>";
    for (int i = 0; i < 999; ++i) html += "<b id=" + std::to_string(i) + ">";
    for (int i = 0; i < 3000; ++i) html += "<p>x";
    // Both entry points refuse the markup before the parser builds the copies.
    EXPECT_EQ(hs::sanitize(html), "");
    EXPECT_EQ(hs::to_plain_text(html), "");

    // A little of the same still renders.
    std::string small = "<p>";
    for (int i = 0; i < 5; ++i) small += "<b id=" + std::to_string(i) + ">";
    for (int i = 0; i < 5; ++i) small += "<p>x";
    // Five open b elements reopened in five paragraphs stay well under the limit, and at least one
    // b survives.
    EXPECT_NE(hs::sanitize(small).find("<b>"), std::string::npos);
}

TEST(HtmlSanitize, PlainTextRendering) {
    // Paragraphs are separated by a blank line and other blocks and rows by a newline, while cells
    // in a row are joined by a space. Runs of white space collapse outside pre. The pre row shows
    // that blanks at the start of the whole result go while those after a break stay. References
    // are decoded to UTF-8. Invisible content such as head, script and comments is dropped.
    const std::vector<Case> cases = {
        {"paragraphs and breaks", "<p>Erster</p><p>Zweiter<br>Zeile</p>", "Erster\n\nZweiter\nZeile"},
        {"invisible content", "<head><title>T</title><style>p{}</style></head><script>x()</script><!-- c --><p>Text</p>", "Text"},
        {"references decoded", "<p>a&nbsp;b &lt;c&gt; &amp; &#252; &uuml;</p>", "a\xC2\xA0" "b <c> & \xC3\xBC \xC3\xBC"},
        {"white space collapsed", "<div>  viel \n\n  Raum  </div>", "viel Raum"},
        {"pre kept", "<pre>  a\n  b</pre>", "a\n  b"},
        {"blocks", "<ul><li>eins</li><li>zwei</li></ul><div>drei</div>", "eins\nzwei\ndrei"},
        {"cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"inline", "Hallo <b>Welt</b>, <a href=\"x\">Link</a>!", "Hallo Welt, Link!"},
        {"empty", "<img src=\"x\"><br>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hs::to_plain_text(c.input), c.expected);
    }
}
