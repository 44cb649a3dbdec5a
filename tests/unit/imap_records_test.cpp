// Folder roles, the page's mailbox entry, capability texts, the keyword filter and the JSON
// forms of the records.

#include <gtest/gtest.h>

#include "imap_client.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;

// roles() is a fixed table of six rows. Each row's role maps to its special-use attribute in
// mailbox_json. With no mailboxes listed, it also maps to its default folder through role_target.
TEST(ImapRoles, RoleTable) {
    struct Row {
        const char* role;
        const char* default_folder;
        const char* special_use;
    };
    const Row expected[] = {{"inbox", "", "\\Inbox"},          {"sent", "Sent", "\\Sent"},
                            {"drafts", "Drafts", "\\Drafts"},  {"trash", "Papierkorb", "\\Trash"},
                            {"junk", "Junk", "\\Junk"},        {"archive", "Archiv", "\\Archive"}};
    ASSERT_EQ(roles().size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].role);
        EXPECT_EQ(roles()[i].role, expected[i].role);
        EXPECT_EQ(roles()[i].default_folder, expected[i].default_folder);
        EXPECT_EQ(roles()[i].special_use, expected[i].special_use);
        // Only the role field decides specialUse; the name "X" plays no part.
        MailboxInfo info{"X", expected[i].role, "/"};
        EXPECT_EQ(mailbox_json(info)["specialUse"], expected[i].special_use);
        // With an empty list, role_target falls back to the default folder. inbox has no default,
        // so it yields no target at all.
        auto target = role_target({}, expected[i].role);
        // An empty default_folder string is detected by its first character.
        if (*expected[i].default_folder) {
            EXPECT_EQ(target, expected[i].default_folder);
        } else {
            EXPECT_FALSE(target);
        }
    }
}

// A special-use attribute decides before the name: the first recognised attribute wins and
// attribute case is ignored. \Drafts on a folder named "Sent" still gives drafts. \Inbox, \All,
// \Flagged and \Noselect give no role here. Without attributes, the name alone decides, and
// "Deleted Messages" and several other spellings map to no role.
TEST(ImapRoles, RoleFromAttributesThenName) {
    struct Case {
        std::vector<std::string> attributes;
        const char* name;
        const char* role;
    };
    const Case cases[] = {
        {{"\\HasNoChildren", "\\Sent"}, "Whatever", "sent"},
        {{"\\Junk", "\\Archive"}, "X", "junk"},
        {{"\\Archive", "\\Junk"}, "X", "archive"},
        {{"\\TRASH"}, "X", "trash"},
        {{"\\Drafts"}, "Sent", "drafts"},
        {{"\\All", "\\Flagged"}, "Alles", ""},
        {{"\\Inbox"}, "Posteingang", ""},
        {{}, "INBOX", "inbox"},
        {{}, "Inbox", "inbox"},
        {{}, "Inbox.Archive", "archive"},
        {{}, "Gesendete Objekte", "sent"},
        {{}, "Presentations", "sent"},
        {{}, "Entw\xC3\xBCrfe", ""},
        {{}, "Entwurf", "drafts"},
        {{}, "Deleted Messages", ""},
        {{}, "Gel\xC3\xB6scht", "trash"},
        {{}, "GEL\xC3\x96SCHT", ""},
        {{}, "Gel&APY-scht", ""},
        {{}, "Papierkorb", "trash"},
        {{}, "Spam", "junk"},
        {{}, "Archiv/2026", "archive"},
        {{"\\Noselect"}, "Misc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mailbox_role(c.attributes, c.name), c.role);
    }
}

// Listing order decides: the first trash folder, "Bin", wins over "Trash". A role missing from the
// list falls back to its default ("Junk"), and an unknown role gives no target.
TEST(ImapRoles, TargetIsFirstFolderOfTheRole) {
    std::vector<MailboxInfo> list = {{"INBOX", "inbox", "/"}, {"Bin", "trash", "/"}, {"Trash", "trash", "/"}};
    EXPECT_EQ(role_target(list, "trash"), "Bin");
    EXPECT_EQ(role_target(list, "junk"), "Junk");
    EXPECT_EQ(role_target(list, "inbox"), "INBOX");
    EXPECT_FALSE(role_target(list, "other"));
}

// An empty role becomes JSON null and each known role its attribute. The expected strings show
// keys in alphabetical order, not in field order.
TEST(ImapRecords, JsonForms) {
    MailboxInfo nested{"Archiv/2026", "", "/"};
    EXPECT_EQ(json::dump(mailbox_json(nested)), R"({"name":"Archiv/2026","path":"Archiv/2026","specialUse":null})");
    EXPECT_EQ(json::dump(mailbox_json(MailboxInfo{"INBOX", "inbox", "/"})),
              R"({"name":"INBOX","path":"INBOX","specialUse":"\\Inbox"})");

    MsgHead head{7, "Anna", "anna@example.org", "Hi", "Tue, 15 Dec 2026", true, false, true, {"$Forwarded", "Work"}};
    EXPECT_EQ(json::dump(json::to_value(head)),
              R"({"answered":false,"date":"Tue, 15 Dec 2026","flagged":true,"from":"Anna",)"
              R"("from_email":"anna@example.org","keywords":["$Forwarded","Work"],"seen":true,"subject":"Hi","uid":7})");
    TestResult result{true, {"Imap4rev1", "Atom(\"IDLE\")"}};
    // The j delimiter is needed because the text contains )", which would end a plain raw string.
    EXPECT_EQ(json::dump(json::to_value(result)), R"j({"capabilities":["Imap4rev1","Atom(\"IDLE\")"],"ok":true})j");
}

// IMAP4rev1 gets its own form, and AUTH= in any letter case becomes Auth with the mechanism. Any
// other atom is quoted inside Atom, with characters such as + kept.
TEST(ImapRecords, CapabilityTexts) {
    EXPECT_EQ(capability_text("IMAP4rev1"), "Imap4rev1");
    EXPECT_EQ(capability_text("IDLE"), "Atom(\"IDLE\")");
    EXPECT_EQ(capability_text("AUTH=PLAIN"), "Auth(\"PLAIN\")");
    EXPECT_EQ(capability_text("auth=XOAUTH2"), "Auth(\"XOAUTH2\")");
    EXPECT_EQ(capability_text("LITERAL+"), "Atom(\"LITERAL+\")");
}

// Letters and number characters of any script survive, and so do '-' and '_'. Spaces, punctuation,
// '$', control characters, invalid UTF-8 bytes and symbols are dropped. An empty result, as for
// "!!", is what set_keyword refuses.
TEST(ImapRecords, KeywordFilter) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"Wichtig 2", "Wichtig2"},
        {"!!", ""},
        {"$label1", "label1"},
        {"a.b\\c(d)e[f]\"g\"", "abcdefg"},
        {"to-do_list", "to-do_list"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"\xD9\xA3\xE2\x85\xA0\xC2\xBD", "\xD9\xA3\xE2\x85\xA0\xC2\xBD"},  // Arabic-Indic 3, Roman I, one half
        {"x\r\ny\t\x01", "xy"},
        {"\xFF\xFEok", "ok"},
        {"\xE2\x9C\x93", ""},  // a check mark is a symbol
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(keyword_char_filter(c.input), c.output);
    }
}
