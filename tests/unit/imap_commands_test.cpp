// The exact bytes of every command, and the one function that writes outside text into them.

#include <gtest/gtest.h>

#include "imap_client.hpp"

using namespace dravenor;
using namespace dravenor::imap_client;

// Each case builds its command up front and renders it with the tag a1. Literal sizes are byte
// counts: "a\r\nb UID STORE" is 1+2+1+1+3+1+5 = 14 bytes, and the append message is 10+2+2+2+2 =
// 18 bytes. The CRLF after a literal is what ends the command.
TEST(ImapCommands, WireBytes) {
    struct Case {
        const char* name;
        Result<Command> command;
        std::string wire;
    };
    const Case cases[] = {
        {"login quotes and escapes", login_command("al\"ice", "p\\w d"), "a1 LOGIN \"al\\\"ice\" \"p\\\\w d\"\r\n"},
        {"login empty", login_command("", ""), "a1 LOGIN \"\" \"\"\r\n"},
        {"list", list_command(), "a1 LIST \"\" *\r\n"},
        {"select", select_command("Gesendete Objekte"), "a1 SELECT \"Gesendete Objekte\"\r\n"},
        {"select utf-8 as is", select_command("Entw\xC3\xBCrfe"), "a1 SELECT \"Entw\xC3\xBCrfe\"\r\n"},
        {"create", create_command("Papierkorb"), "a1 CREATE \"Papierkorb\"\r\n"},
        {"search all", uid_search_command("ALL"), "a1 UID SEARCH ALL\r\n"},
        {"search unseen", uid_search_command("UNSEEN"), "a1 UID SEARCH UNSEEN\r\n"},
        // A double quote becomes a space; a backslash arrives as that one backslash.
        {"search quote and backslash", search_text_command("say \"hi\" C:\\x"),
         "a1 UID SEARCH TEXT \"say  hi  C:\\\\x\"\r\n"},
        {"search untrimmed", search_text_command(" a "), "a1 UID SEARCH TEXT \" a \"\r\n"},
        {"search empty", search_text_command(""), "a1 UID SEARCH TEXT \"\"\r\n"},
        // A line break cannot end the command early: the text goes as a literal.
        {"search line break", search_text_command("a\r\nb UID STORE"),
         "a1 UID SEARCH TEXT {14}\r\na\r\nb UID STORE\r\n"},
        {"fetch rows", uid_fetch_command({12, 9}, "(UID FLAGS ENVELOPE)"), "a1 UID FETCH 12,9 (UID FLAGS ENVELOPE)\r\n"},
        {"fetch body", uid_fetch_command({7}, "(UID FLAGS BODY[])"), "a1 UID FETCH 7 (UID FLAGS BODY[])\r\n"},
        {"fetch peek", uid_fetch_command({4294967295u}, "(BODY.PEEK[])"), "a1 UID FETCH 4294967295 (BODY.PEEK[])\r\n"},
        {"store", uid_store_command(3, "-FLAGS (\\Seen)"), "a1 UID STORE 3 -FLAGS (\\Seen)\r\n"},
        {"move", uid_move_command(5, "Archiv/2026"), "a1 UID MOVE 5 \"Archiv/2026\"\r\n"},
        {"expunge", expunge_command(), "a1 EXPUNGE\r\n"},
        {"uid expunge", uid_expunge_command(8), "a1 UID EXPUNGE 8\r\n"},
        {"append", append_command("Drafts", "Subject: x\r\n\r\nhi\r\n"),
         "a1 APPEND \"Drafts\" () {18}\r\nSubject: x\r\n\r\nhi\r\n\r\n"},
        {"append empty", append_command("Sent", ""), "a1 APPEND \"Sent\" () {0}\r\n\r\n"},
        {"capability", capability_command(), "a1 CAPABILITY\r\n"},
        {"logout", logout_command(), "a1 LOGOUT\r\n"},
    };
    // The assertion stops the loop at the first case whose command failed to build, printing that
    // build error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.command.ok()) << c.command.error();
        EXPECT_EQ(wire_text(*c.command, "a1"), c.wire);
    }
    // An append also carries the error text to report if the server refuses its literal.
    EXPECT_EQ(append_command("Sent", "x")->refused_literal_error, "Could not append mail to mailbox");
}

// CR, LF and NUL in names and credentials make the build fail with the character shown escaped,
// since a quoted string could not hold them safely. The select case shows why: the line break
// would start a second tagged command.
TEST(ImapCommands, LineBreaksInNamesAndCredentialsAreRefused) {
    struct Case {
        const char* name;
        Result<Command> command;
        const char* error;
    };
    const Case cases[] = {
        {"user CR", login_command("a\rb", "x"), "Invalid character in input: '\\r'"},
        {"password LF", login_command("a", "x\ny"), "Invalid character in input: '\\n'"},
        {"password NUL", login_command("a", std::string("x\0y", 3)), "Invalid character in input: '\\0'"},
        {"select", select_command("INBOX\r\na2 DELETE INBOX"), "Invalid character in input: '\\r'"},
        {"create", create_command("x\n"), "Invalid character in input: '\\n'"},
        {"move target", uid_move_command(1, "T\r"), "Invalid character in input: '\\r'"},
        {"append target", append_command("S\n", "m"), "Invalid character in input: '\\n'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.command.ok());
        EXPECT_EQ(c.command.error(), c.error);
    }
}
