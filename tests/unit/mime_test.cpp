#include "mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dravenor;

TEST(Charsets, LabelsReadAsTheEncodingStandardMapsThem) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The common mislabels: windows-1252 bytes under a Latin-1 or ASCII label.
        {"ISO-8859-1", "\x93" "a\x94 \x80 \x96 \xFC", "\xE2\x80\x9C" "a\xE2\x80\x9D \xE2\x82\xAC \xE2\x80\x93 \xC3\xBC"},
        {" us-ascii ", "\x85", "\xE2\x80\xA6"},
        {"latin1", "\x81\x9F", "\xC2\x81\xC5\xB8"},
        // No label, or one the standard does not know: UTF-8 when valid, else windows-1252.
        {"", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"", "Gr\xFC\xDF" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"x-unbekannt", "\x80", "\xE2\x82\xAC"},
        // One the standard does not know but iconv does.
        {"cp850", "\x81", "\xC3\xBC"},
        {"UTF8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"iso-8859-9", "\xFD", "\xC4\xB1"},  // read as windows-1254
        {"gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
        {"ks_c_5601-1987", "\xB0\xA1", "\xEA\xB0\x80"},
        {"utf-16", std::string("a\0", 2), "a"},
        {"koi8-r", "\xC1\xC2", "\xD0\xB0\xD0\xB1"},
        // The web reads these as one U+FFFD; mail in them is real.
        {"iso-2022-kr", "\x1B$)C\x0E" "0!\x0F", "\xEA\xB0\x80"},
        {"replacement", "anything", "\xEF\xBF\xBD"},
        // A byte-order mark wins over the label and is removed.
        {"windows-1252", "\xEF\xBB\xBF" "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"utf-16le", std::string("\xFE\xFF\0a", 4), "a"},
        {"", std::string("\xFF\xFE" "a\0", 4), "a"},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        {"windows-1250", "\x8A\xFF", "\xC5\xA0\xCB\x99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mime::decode_text(c.bytes, c.label), c.text);
    }
    EXPECT_EQ(mime::encoding_for_label("  Latin1\t"), "windows-1252");
    EXPECT_EQ(mime::encoding_for_label("unicode-1-1-utf-8"), "utf-8");
    EXPECT_EQ(mime::encoding_for_label("utf-7"), "");
}

TEST(Charsets, MetaPrescanOfHtml) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<meta charset=\"windows-1252\">", "windows-1252"},
        {"<html><HEAD><META CHARSET=ISO-8859-15>", "iso-8859-15"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset='koi8-r'\">", "koi8-r"},
        {"<meta content=\"text/html; charset=big5\" http-equiv=content-type>", "big5"},
        // content without the pragma, a commented-out meta, an unknown label: nothing.
        {"<meta content=\"text/html; charset=big5\">", ""},
        {"<!-- <meta charset=big5> --><p>", ""},
        {"<meta charset=\"nonsense\">", ""},
        // A quoted ">" does not end the tag before it; a UTF-16 label means UTF-8 here.
        {"<div title=\">\"><meta charset=utf-16le>", "utf-8"},
        {std::string(1024, ' ') + "<meta charset=big5>", ""},
        {"", ""},
    };
    for (const auto& [html, label] : cases) {
        SCOPED_TRACE(html.substr(0, 60));
        EXPECT_EQ(mime::html_meta_charset(html), label);
    }
}
