/*
 * Checks the encrypted per-account mail store. Each message is sealed into its own numbered .msg
 * file. A sealed index.json holds the heads (uid, number, sender, subject, date, marks), the next
 * number and the uids of removed messages. Changes come from add_message, the mark and removal
 * calls, or a SyncRun that writes files at once but lists them only at its commit. An account lock
 * serialises these between threads, and a store generation lets a run notice that its store was
 * moved or retired. An index that cannot be read counts as empty, and new numbers stay above every
 * message file.
 */
#include "localstore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "json_record.hpp"
#include "vault.hpp"

namespace dravenor {
namespace {

namespace fs = std::filesystem;

// Distinct fill bytes give distinct keys, which is all these tests need. 7 is the working key; 9
// seals data that key cannot open.
vault::Key fixed_key(std::uint8_t fill) {
    vault::Key key;
    key.fill(fill);
    return key;
}

class LocalStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. Each test
        // gets a fresh directory.
        char pattern[] = "/tmp/localstore-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        // account_dir only works out the path base/pop3/acc_1. The first test shows that nothing
        // exists on disk until the first message.
        auto made = localstore::account_dir(base, "acc_1");
        ASSERT_TRUE(made.ok()) << made.error();
        dir = *made;
    }
    void TearDown() override {
        // With an error_code, a failed removal cannot throw out of TearDown.
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    void add(const std::string& uid, const std::string& raw = "Subject: x\r\n\r\nbody\r\n") {
        // from and subject are derived from the uid so that listings can tell heads apart. Every
        // head gets the same date.
        auto st = localstore::add_message(key, dir, uid, raw, "from " + uid, "subject " + uid, "2024-01-02T03:04:05Z");
        ASSERT_TRUE(st.ok()) << st.error();
    }

    // The decrypted text of index.json.
    std::string index_plaintext() {
        // Returns a marker text instead of failing, so a mismatch shows whether reading the
        // envelope or opening it went wrong.
        auto envelope = localstore::read_sealed(dir + "/index.json");
        if (!envelope) return "<no envelope>";
        auto plain = vault::open(key, *envelope);
        return plain ? *plain : "<" + plain.error() + ">";
    }

    void write_index_plaintext(const std::string& text, const vault::Key& with_key) {
        // Seals the text under whatever key is given. Tests use it to plant an index that is
        // malformed, or one the fixture's key cannot open.
        auto sealed = vault::seal(with_key, text);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(localstore::write_sealed(dir + "/index.json", *sealed).ok());
    }

    std::vector<std::string> listed_uids() {
        std::vector<std::string> out;
        for (const auto& head : localstore::list_heads(key, dir)) out.push_back(head.uid);
        return out;
    }

    bool message_file(std::uint64_t num) { return fs::exists(dir + "/" + std::to_string(num) + ".msg"); }

    std::string base;
    std::string dir;
    // The key that every fixture helper uses.
    vault::Key key = fixed_key(7);
};

TEST_F(LocalStoreTest, FirstMessageCreatesDirectoryFileAndIndex) {
    EXPECT_TRUE(localstore::list_heads(key, dir).empty());
    EXPECT_TRUE(localstore::seen_uids(key, dir).empty());
    EXPECT_FALSE(fs::exists(base + "/pop3"));

    // Raw bytes are kept exactly, NUL and non-UTF-8 bytes included.
    const std::string raw("From: a\r\n\r\n\xff\x00 body\r\n", 20);
    // The explicit length 20 in raw's constructor keeps the bytes after the NUL; a C-string
    // constructor would stop at it.
    ASSERT_TRUE(localstore::add_message(key, dir, "u1", raw, "Anna", "Hallo", "2024-05-06T07:08:09+02:00").ok());

    EXPECT_EQ(dir, base + "/pop3/acc_1");
    EXPECT_TRUE(message_file(0));
    // A fresh head has both marks false, and next_num is one past the number just given.
    EXPECT_EQ(index_plaintext(),
              R"({"heads":[{"uid":"u1","num":0,"from":"Anna","subject":"Hallo","date":"2024-05-06T07:08:09+02:00",)"
              R"("seen":false,"flagged":false}],"next_num":1})");
    auto read = localstore::read_raw(key, dir, 0);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, raw);

    // Every file is one compact envelope and nothing else; no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir)) {
        int os_error = 0;
        auto text = files::read_file(entry.path().string(), os_error);
        ASSERT_TRUE(text.ok());
        // rfind at position 0 only tests whether the text starts with the envelope's first key.
        EXPECT_EQ(text->rfind("{\"iv\":\"", 0), 0u) << entry.path();
        EXPECT_TRUE(entry.path().filename() == "index.json" || entry.path().filename() == "0.msg") << entry.path();
    }
}

TEST_F(LocalStoreTest, NumbersRiseListingIsNewestFirstAndDuplicatesStoreNothing) {
    add("a");
    add("b");
    add("c");
    auto heads = localstore::list_heads(key, dir);
    ASSERT_EQ(heads.size(), 3u);
    // Numbers start at 0 and rise by one per message. The listing puts the highest number first.
    EXPECT_EQ(heads[0].uid, "c");
    EXPECT_EQ(heads[0].num, 2u);
    EXPECT_EQ(heads[1].uid, "b");
    EXPECT_EQ(heads[1].num, 1u);
    EXPECT_EQ(heads[2].uid, "a");
    EXPECT_EQ(heads[2].num, 0u);
    EXPECT_EQ(heads[2].from, "from a");
    EXPECT_EQ(heads[2].subject, "subject a");
    EXPECT_EQ(heads[2].date, "2024-01-02T03:04:05Z");

    // A uid that is already known stores nothing: no file 3 appears, next_num stays 3, and number
    // 1 keeps its first bytes.
    add("b", "other bytes");
    EXPECT_FALSE(message_file(3));
    EXPECT_EQ(localstore::load_index(key, dir).next_num, 3u);
    EXPECT_EQ(*localstore::read_raw(key, dir, 1), "Subject: x\r\n\r\nbody\r\n");

    // Uids compare exactly.
    add("A1");
    add("a1");
    // A1 and a1 are two separate uids, and a1, added last, is listed first.
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"a1", "A1", "c", "b", "a"}));
    EXPECT_EQ(localstore::seen_uids(key, dir), (std::set<std::string>{"a", "b", "c", "A1", "a1"}));
}

TEST_F(LocalStoreTest, MarksAndRemoval) {
    add("a");
    add("b");
    add("c");
    ASSERT_TRUE(localstore::set_seen(key, dir, 1, true).ok());
    ASSERT_TRUE(localstore::set_flagged(key, dir, 2, true).ok());
    auto heads = localstore::list_heads(key, dir);
    // heads[0] is c (number 2) and heads[1] is b (number 1), because the listing is newest first.
    EXPECT_FALSE(heads[0].seen);
    EXPECT_TRUE(heads[0].flagged);
    EXPECT_TRUE(heads[1].seen);
    EXPECT_FALSE(heads[1].flagged);
    ASSERT_TRUE(localstore::set_seen(key, dir, 1, false).ok());
    EXPECT_FALSE(localstore::list_heads(key, dir)[1].seen);

    ASSERT_TRUE(localstore::remove(key, dir, 1).ok());
    EXPECT_FALSE(message_file(1));
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"c", "a"}));
    // The removed uid stays known, so no sync brings the message back.
    EXPECT_EQ(localstore::seen_uids(key, dir), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(localstore::read_raw(key, dir, 1).error(), "Lokale Nachricht nicht gefunden");

    // A removed number is never given again.
    add("d");
    // d gets 3 although 1 is free again, because next_num was already 3.
    EXPECT_EQ(localstore::list_heads(key, dir)[0].num, 3u);

    // Unknown numbers change nothing and still succeed.
    std::string before = index_plaintext();
    // A number that names no head is not an error, and the index text stays the same byte for
    // byte.
    EXPECT_TRUE(localstore::remove(key, dir, 7).ok());
    EXPECT_TRUE(localstore::set_seen(key, dir, 7, true).ok());
    EXPECT_TRUE(localstore::set_flagged(key, dir, 7, true).ok());
    EXPECT_EQ(index_plaintext(), before);
}

TEST_F(LocalStoreTest, TwoHeadsWithOneNumber) {
    write_index_plaintext(R"({"heads":[{"uid":"x","num":5},{"uid":"y","num":5},{"uid":"z","num":6}],"next_num":7})",
                          key);
    // With two heads on number 5, the mark changes only the first of them.
    ASSERT_TRUE(localstore::set_seen(key, dir, 5, true).ok());
    auto heads = localstore::load_index(key, dir).heads;
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_TRUE(heads[0].seen);
    EXPECT_FALSE(heads[1].seen);

    // A removal drops every head that has the number.
    ASSERT_TRUE(localstore::remove(key, dir, 5).ok());
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"z"}));
}

TEST_F(LocalStoreTest, RemovalKeepsItsUid) {
    add("a");
    add("b");
    ASSERT_TRUE(localstore::remove(key, dir, 0).ok());
    EXPECT_FALSE(message_file(0));
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(localstore::seen_uids(key, dir), (std::set<std::string>{"a", "b"}));
    // removed_uids appears in the index text only once a uid has been removed.
    EXPECT_EQ(index_plaintext(),
              R"({"heads":[{"uid":"b","num":1,"from":"from b","subject":"subject b","date":"2024-01-02T03:04:05Z",)"
              R"("seen":false,"flagged":false}],"next_num":2,"removed_uids":["a"]})");

    // The next sync hands the uid in again: nothing is stored.
    add("a");
    // Adding the removed uid a again writes no file, so number 2 stays unused.
    EXPECT_FALSE(message_file(2));
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"b"}));

    // Other changes keep the remembered uid, and every removal remembers its uid: a deleting
    // sync that never reached QUIT leaves its messages on the server too.
    ASSERT_TRUE(localstore::set_seen(key, dir, 1, true).ok());
    ASSERT_TRUE(localstore::remove(key, dir, 1).ok());
    EXPECT_EQ(localstore::seen_uids(key, dir), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(localstore::load_index(key, dir).removed_uids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LocalStoreTest, UnreadableIndexCountsAsEmpty) {
    struct Case {
        const char* name;
        std::string plaintext;
        vault::Key key;
    };
    // Any fault in the index, from the wrong key down to one bad field, makes the whole index
    // count as empty, with next_num 0. A duplicate key inside a head is such a fault.
    const std::vector<Case> cases = {
        {"sealed under another key", R"({"heads":[{"uid":"a","num":0}],"next_num":1})", fixed_key(9)},
        {"head without uid", R"({"heads":[{"uid":"a","num":0},{"num":1}],"next_num":2})", key},
        {"duplicate key", R"({"heads":[{"uid":"a","uid":"b"}],"next_num":1})", key},
        {"wrong type", R"({"heads":[{"uid":"a","seen":"yes"}],"next_num":1})", key},
        {"null for a text", R"({"heads":[{"uid":null}]})", key},
        {"negative number", R"({"heads":[],"next_num":-1})", key},
        {"trailing characters", R"({"heads":[],"next_num":1} x)", key},
        {"not JSON", "garbage", key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_index_plaintext(c.plaintext, c.key);
        EXPECT_TRUE(localstore::list_heads(key, dir).empty());
        EXPECT_TRUE(localstore::seen_uids(key, dir).empty());
        EXPECT_EQ(localstore::load_index(key, dir).next_num, 0u);
    }

    // These are faults of the envelope itself: an empty file, text that is no envelope, and
    // characters after one.
    for (const char* text : {"", "not an envelope", R"({"iv":"AAAA","ct":"AAAA"} x)"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir + "/index.json", std::ios::trunc) << text;
        EXPECT_TRUE(localstore::list_heads(key, dir).empty());
    }
}

TEST_F(LocalStoreTest, ReaderSkipsUnknownKeysAndDefaultsMissingOnes) {
    // Unknown keys are skipped at both levels. Missing keys take defaults: num 0, empty strings,
    // false marks and next_num 0.
    write_index_plaintext(R"({"heads":[{"uid":"a","extra":[1,{}]}],"future":true})", key);
    auto index = localstore::load_index(key, dir);
    ASSERT_EQ(index.heads.size(), 1u);
    EXPECT_EQ(index.heads[0].num, 0u);
    EXPECT_EQ(index.heads[0].from, "");
    EXPECT_FALSE(index.heads[0].seen);
    EXPECT_EQ(index.next_num, 0u);
}

TEST_F(LocalStoreTest, MalformedRemovedUidsCostNoHeads) {
    const std::string heads = R"("heads":[{"uid":"a","num":0}],"next_num":1)";
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::string> removed;
    };
    // Unlike a fault in the heads, a malformed removed_uids costs only itself. A value that is no
    // array yields no uids, items that are not texts are dropped, and a second removed_uids
    // replaces the first. An unknown key given twice is tolerated, even though a duplicate key
    // inside a head makes the index unreadable.
    const std::vector<Case> cases = {
        {"a text", R"("removed_uids":"b")", {}},
        {"a number", R"("removed_uids":5)", {}},
        {"an object", R"("removed_uids":{"b":1})", {}},
        {"mixed items", R"("removed_uids":["b",1,null,["c"],"d"])", {"b", "d"}},
        {"given twice", R"("removed_uids":["b"],"removed_uids":["c"])", {"c"}},
        {"unknown key twice", R"("later":1,"later":{"x":[]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_index_plaintext("{" + heads + "," + c.extra + "}", key);
        auto index = localstore::load_index(key, dir);
        ASSERT_EQ(index.heads.size(), 1u);
        EXPECT_EQ(index.next_num, 1u);
        EXPECT_EQ(index.removed_uids, c.removed);
    }
}

TEST_F(LocalStoreTest, NextWriteClearsLeftoversOfAnInterruptedOne) {
    add("a");
    // Produces a sealed envelope written as JSON text, the form the store itself writes.
    auto sealed = [&](const vault::Key& with_key) { return json::to_text(*vault::seal(with_key, "Subject: y\r\n\r\n")); };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"index.json.tmp-0123456789abcdef", "half an index"},  // temporaries of this program
        {"0.msg.tmp-00000000000000ff", "half a message"},
        {"0.msg.tmp-4242-1", "not ours either"},
        {"3.msg", sealed(key)},                      // stored, but the index never named it
        {"4.msg", sealed(key).substr(0, 20)},        // cut short
        {"5.msg", sealed(fixed_key(9))},             // under another key: may still be opened
        {"notes.txt.tmp-1", "not ours"},
    };
    for (const auto& [name, content] : files) std::ofstream(dir + "/" + name) << content;
    add("b");
    // The temporaries that go are those whose suffix is sixteen hex digits; the other .tmp names
    // stay. 3.msg opens under the key but no head names it, and 4.msg is cut short, so both go.
    // 5.msg stays because it may belong to another key.
    for (const char* gone : {"index.json.tmp-0123456789abcdef", "0.msg.tmp-00000000000000ff", "3.msg", "4.msg"}) {
        EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(dir + "/5.msg"));
    EXPECT_TRUE(fs::exists(dir + "/notes.txt.tmp-1"));
    EXPECT_TRUE(fs::exists(dir + "/0.msg.tmp-4242-1"));
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"b", "a"}));
    // b gets 6, above the kept 5.msg, although next_num was 1.
    EXPECT_EQ(localstore::list_heads(key, dir)[0].num, 6u);

    // Files of an index that does not open under the key all stay.
    write_index_plaintext(R"({"heads":[],"next_num":0})", fixed_key(9));
    std::ofstream(dir + "/9.msg") << sealed(key);
    // With the index sealed under another key, the add cleans up nothing: every file stays, 9.msg
    // included.
    add("c");
    for (const char* kept : {"0.msg", "5.msg", "6.msg", "9.msg"}) EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
}

TEST_F(LocalStoreTest, SyncRunWritesInBatchesAndKeepsWhatTheRoutesChange) {
    add("a");
    add("gone");
    add("listed");
    // Removing gone and listed leaves both of their uids in removed_uids.
    ASSERT_TRUE(localstore::remove(key, dir, 1).ok());
    ASSERT_TRUE(localstore::remove(key, dir, 2).ok());
    {
        auto run = localstore::SyncRun::begin(key, dir);
        ASSERT_TRUE(run) << run.error();
        auto& sync = **run;
        // is_known covers removed uids as well as stored ones, so the run fetches neither again.
        EXPECT_TRUE(sync.is_known("a"));
        EXPECT_TRUE(sync.is_known("gone"));
        sync.listed("listed");
        sync.listed("b");
        // listed records each uid the server lists. Once listing_done is called, removed uids the
        // server no longer lists can be forgotten at the commit.
        sync.listing_done();
        ASSERT_TRUE(sync.store("b", "raw b", "B", "sb", "").ok());
        // The second store of b does nothing, so only one message is pending.
        ASSERT_TRUE(sync.store("b", "raw b", "B", "sb", "").ok());  // a uid stores once
        EXPECT_EQ(sync.pending(), 1u);
        // The file is written at store time under the next number, 3. Only the index waits for the
        // commit.
        EXPECT_TRUE(message_file(3));
        // Not listed before its commit; a route's change meanwhile is kept.
        EXPECT_EQ(listed_uids(), (std::vector<std::string>{"a"}));
        // The mark made on a during the run survives the commit. So the commit does not write back
        // an index read before the mark.
        ASSERT_TRUE(localstore::set_seen(key, dir, 0, true).ok());
        ASSERT_TRUE(sync.commit().ok());
        EXPECT_EQ(listed_uids(), (std::vector<std::string>{"b", "a"}));
        EXPECT_TRUE(localstore::list_heads(key, dir)[1].seen);
        // The server no longer lists "gone": forgotten. "listed" stays remembered.
        EXPECT_EQ(localstore::load_index(key, dir).removed_uids, (std::vector<std::string>{"listed"}));

        // A run that ends without its commit leaves no file behind.
        ASSERT_TRUE(sync.store("c", "raw c", "C", "sc", "").ok());
        EXPECT_TRUE(message_file(4));
    }
    // Leaving the scope ended the run, and its uncommitted file 4 was deleted.
    EXPECT_FALSE(message_file(4));
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(LocalStoreTest, SecondSyncRunWaitsForTheFirst) {
    std::atomic<bool> second_began{false};
    std::thread second;
    {
        auto first = localstore::SyncRun::begin(key, dir);
        ASSERT_TRUE(first) << first.error();
        second = std::thread([&] {
            auto run = localstore::SyncRun::begin(key, dir);
            second_began = true;
            // It sees what the first one stored.
            EXPECT_TRUE(run && (*run)->is_known("x"));
        });
        ASSERT_TRUE((*first)->store("x", "raw", "", "", "").ok());
        // The 50 ms pause gives the second thread time to reach begin. second_began still being
        // false shows that begin is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second_began);
        // The routes are not kept waiting by a sync.
        EXPECT_TRUE(localstore::set_seen(key, dir, 0, true).ok());
        // Once the first run has committed and ended, the second begin returns and sees x.
        ASSERT_TRUE((*first)->commit().ok());
    }
    second.join();
    EXPECT_TRUE(second_began);
}

TEST_F(LocalStoreTest, NewNumbersStayAboveEveryMessageFile) {
    // Three messages stored under a previous master key: the index no longer opens.
    const vault::Key old_key = fixed_key(9);
    for (const char* uid : {"a", "b", "c"}) {
        // Files 0, 1 and 2 are sealed under the old key, and the fixture's key cannot open their
        // index.
        ASSERT_TRUE(localstore::add_message(old_key, dir, uid, std::string("old ") + uid, "", "", "").ok());
    }
    add("new");
    auto heads = localstore::list_heads(key, dir);
    ASSERT_EQ(heads.size(), 1u);
    // new gets 3, above the existing files, although the index it could read was empty.
    EXPECT_EQ(heads[0].num, 3u);
    EXPECT_EQ(localstore::load_index(key, dir).next_num, 4u);
    // The old messages stay readable under the old key.
    for (std::uint64_t num : {0, 1, 2}) EXPECT_EQ(*localstore::read_raw(old_key, dir, num), "old " + std::string(1, "abc"[num]));
    EXPECT_EQ(localstore::read_raw(key, dir, 0).error(), vault::open_failed_text);

    // An index whose next_num lags behind its own files (here: the key is missing).
    write_index_plaintext(R"({"heads":[{"uid":"x","num":0},{"uid":"new","num":3}]})", key);
    add("y");
    EXPECT_EQ(localstore::list_heads(key, dir)[0].num, 4u);

    // Names this store never writes do not move the numbering.
    std::ofstream(dir + "/0100.msg") << "x";
    std::ofstream(dir + "/99.msg.tmp-1-2") << "x";
    add("z");
    // 0100.msg and 99.msg.tmp-1-2 are not names this store writes, so z gets 5 rather than a
    // number above them.
    EXPECT_EQ(localstore::list_heads(key, dir)[0].num, 5u);
}

TEST_F(LocalStoreTest, IndexWithIoErrorFailsChangesAndWritesNothing) {
    add("a");
    fs::remove(dir + "/index.json");
    fs::create_directory(dir + "/index.json");
    // An I/O error on the index, unlike an unreadable index, makes every change fail with the OS
    // error text. The reads still come back empty.
    const std::string expected = "Is a directory (os error 21)";

    EXPECT_TRUE(localstore::list_heads(key, dir).empty());
    EXPECT_TRUE(localstore::seen_uids(key, dir).empty());
    EXPECT_EQ(localstore::add_message(key, dir, "b", "raw", "", "", "").error(), expected);
    EXPECT_EQ(localstore::set_seen(key, dir, 0, true).error(), expected);
    EXPECT_EQ(localstore::set_flagged(key, dir, 0, true).error(), expected);
    EXPECT_EQ(localstore::remove(key, dir, 0).error(), expected);
    // No file for b was written, and 0.msg survives the failed removal.
    EXPECT_TRUE(message_file(0));
    EXPECT_FALSE(message_file(1));
    EXPECT_TRUE(fs::is_directory(dir + "/index.json"));

    // A path that runs through a file is an I/O error too, reported the same way.
    std::ofstream(base + "/plain") << "x";
    EXPECT_EQ(localstore::add_message(key, base + "/plain/acc", "b", "raw", "", "", "").error(),
              "Not a directory (os error 20)");
}

TEST_F(LocalStoreTest, ReadRawUsesTheFileNotTheIndex) {
    add("a");
    write_index_plaintext(R"({"heads":[],"next_num":1})", key);
    // read_raw goes by the file: number 0 still reads although the index lists nothing.
    EXPECT_EQ(*localstore::read_raw(key, dir, 0), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(localstore::read_raw(key, dir, 1).error(), "Lokale Nachricht nicht gefunden");
    std::ofstream(dir + "/2.msg") << "plain text";
    // A file that is not an envelope reads as not found, just like a missing one. A wrong key
    // gives the vault's open error instead.
    EXPECT_EQ(localstore::read_raw(key, dir, 2).error(), "Lokale Nachricht nicht gefunden");
    EXPECT_EQ(localstore::read_raw(fixed_key(1), dir, 0).error(), vault::open_failed_text);
}

TEST_F(LocalStoreTest, AccountIdsArePlainNames) {
    // Accepted: ASCII letters, digits, hyphen and underscore, up to 64 characters.
    for (const std::string& id : std::vector<std::string>{"a", "Z9", "abc-DEF_123", std::string(64, 'x')}) {
        SCOPED_TRACE(id);
        auto made = localstore::account_dir(base, id);
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(*made, base + "/pop3/" + id);
    }
    // Refused: empty, dot names, any slash, space or dot, non-ASCII bytes, an embedded NUL, and 65
    // characters.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../acc", "a/b", "/abs", "a b", "a.b", "\xc3\xa4", std::string("a\0b", 3),
                           std::string(65, 'x')}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(localstore::account_dir(base, id).error(), "Ungültige Konto-ID für den lokalen Speicher");
    }
    // The base is joined as given, without being normalised.
    EXPECT_EQ(*localstore::account_dir(".", "k1"), "./pop3/k1");
}

TEST_F(LocalStoreTest, ConcurrentAddAndMarkLoseNothing) {
    constexpr int count = 40;
    // Numbers 0 to 39 go to the old messages, and the marker marks exactly those numbers.
    for (int i = 0; i < count; ++i) add("old" + std::to_string(i));

    std::vector<std::string> errors[2];
    std::thread adder([&] {
        for (int i = 0; i < count; ++i) {
            auto st = localstore::add_message(key, dir, "new" + std::to_string(i), "raw", "", "", "");
            if (!st) errors[0].push_back(st.error());
        }
    });
    std::thread marker([&] {
        for (int i = 0; i < count; ++i) {
            auto st = localstore::set_seen(key, dir, static_cast<std::uint64_t>(i), true);
            if (!st) errors[1].push_back(st.error());
        }
    });
    adder.join();
    marker.join();
    EXPECT_TRUE(errors[0].empty());
    EXPECT_TRUE(errors[1].empty());

    auto index = localstore::load_index(key, dir);
    ASSERT_EQ(index.heads.size(), 2u * count);
    std::set<std::uint64_t> numbers;
    for (const auto& head : index.heads) {
        numbers.insert(head.num);
        // A message is seen exactly when it is an old one. So no mark landed on a new message, and
        // no concurrent write undid one.
        EXPECT_EQ(head.seen, head.uid.rfind("old", 0) == 0) << head.uid;
        EXPECT_TRUE(fs::exists(dir + "/" + std::to_string(head.num) + ".msg")) << head.num;
    }
    // 80 distinct numbers and next_num 80 mean that no number was handed out twice.
    EXPECT_EQ(numbers.size(), 2u * count);
    EXPECT_EQ(index.next_num, 2u * count);
}

// Waits until the condition holds; false after a generous bound, so a fault fails instead of hanging.
template <class Condition>
bool eventually(Condition condition) {
    // The 20 s bound makes a deadlock fail the test instead of hanging it. Yielding leaves the
    // processor to the thread being waited for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(LocalStoreTest, HeldLockKeepsOtherThreadsOut) {
    std::atomic<bool> other_done{false};
    std::thread other;
    {
        // With /./ and a trailing slash this path still names dir's account, so it takes the same
        // lock.
        auto lock = localstore::lock_account(base + "/pop3/./acc_1/");
        other = std::thread([&] {
            auto st = localstore::add_message(key, dir, "second", "raw", "", "", "");
            EXPECT_TRUE(st.ok()) << st.error();
            other_done = true;
        });
        // The other add is inside its sync run and waits for the store lock held here.
        ASSERT_TRUE(eventually([&] { return localstore::sync_running(dir); }));
        // This add runs on the holder's thread and goes ahead while the lock is held.
        add("first");
        // However long the holder takes, the other change cannot slip in meanwhile.
        EXPECT_FALSE(other_done);
        EXPECT_EQ(listed_uids(), (std::vector<std::string>{"first"}));
    }
    other.join();
    // Once the lock is released, the other add completes and its message is listed as newest.
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(LocalStoreTest, HolderOfTheLockAddsWhileAnotherThreadSyncs) {
    add("old");
    // sync_begun makes the holder lock only after the run has begun. holder_done holds the commit
    // back until the holder has released the lock.
    std::latch sync_begun(1);
    std::latch holder_done(1);
    std::thread syncing([&] {
        auto run = localstore::SyncRun::begin(key, dir);
        ASSERT_TRUE(run) << run.error();
        sync_begun.count_down();
        // Waits for the store lock that the holder has; the holder must not wait for this run.
        EXPECT_TRUE((*run)->store("from-sync", "raw", "", "", "").ok());
        EXPECT_TRUE((*run)->store("both", "raw", "", "", "").ok());
        holder_done.wait();
        EXPECT_TRUE((*run)->commit().ok());
    });
    sync_begun.wait();
    {
        auto lock = localstore::lock_account(dir);
        add("from-holder");
        add("both");
        // The holder's adds are listed at once. The sync's stores are not listed yet, because they
        // are uncommitted.
        EXPECT_EQ(listed_uids(), (std::vector<std::string>{"both", "from-holder", "old"}));
    }
    holder_done.count_down();
    syncing.join();
    // The sync's copy of "both" was dropped at its commit: one head per uid, one file per head.
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"from-sync", "both", "from-holder", "old"}));
    std::set<std::uint64_t> numbers;
    for (const auto& head : localstore::list_heads(key, dir)) {
        numbers.insert(head.num);
        EXPECT_TRUE(localstore::read_raw(key, dir, head.num).ok()) << head.num;
    }
    // Four numbers and four files: the file the sync stored for both is gone.
    EXPECT_EQ(numbers.size(), 4u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().extension() == ".msg";
    EXPECT_EQ(files, 4u);
}

TEST_F(LocalStoreTest, WithoutAnIndexNoMessageFileIsDeleted) {
    add("a");
    add("b");
    fs::remove(dir + "/index.json");

    // A mark or a removal without an index changes and deletes nothing.
    EXPECT_TRUE(localstore::set_seen(key, dir, 0, true).ok());
    EXPECT_TRUE(localstore::remove(key, dir, 1).ok());
    EXPECT_FALSE(fs::exists(dir + "/index.json"));
    // Without an index, the mark did not create one and the removal deleted no file.
    EXPECT_TRUE(message_file(0) && message_file(1));

    // The next add keeps both files and numbers above them; so do the adds and the sync after it.
    add("c");
    // c and d take numbers 2 and 3, above the files of a and b, and the sync's e takes the next
    // one.
    add("d");
    auto run = localstore::SyncRun::begin(key, dir);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE((*run)->store("e", "raw e", "", "", "").ok());
    ASSERT_TRUE((*run)->commit().ok());
    // Ends the run before the listing.
    run->reset();
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"e", "d", "c"}));
    EXPECT_EQ(localstore::list_heads(key, dir)[2].num, 2u);
    for (std::uint64_t num : {0, 1}) {
        SCOPED_TRACE(num);
        auto raw = localstore::read_raw(key, dir, num);
        EXPECT_TRUE(raw.ok()) << raw.error();
    }

    // An index under another key is not replaced by a mark or a removal either.
    write_index_plaintext(R"({"heads":[{"uid":"x","num":0}],"next_num":5})", fixed_key(9));
    // Marks and removals leave an index sealed under another key untouched and keep the file it
    // names.
    EXPECT_TRUE(localstore::set_flagged(key, dir, 0, true).ok());
    EXPECT_TRUE(localstore::remove(key, dir, 0).ok());
    EXPECT_EQ(localstore::load_index(fixed_key(9), dir).heads.size(), 1u);
    EXPECT_TRUE(message_file(0));
}

TEST_F(LocalStoreTest, FirstBatchKilledBeforeItsCommitLeavesNothingBehind) {
    // A process killed after storing its first messages in a new store, before any commit.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stores two messages and leaves through _exit, which skips destructors. So its run
    // neither commits nor deletes its files.
    if (child == 0) {
        auto run = localstore::SyncRun::begin(key, dir);
        bool stored = run && (*run)->store("x", "raw x", "", "", "").ok() && (*run)->store("y", "raw y", "", "", "").ok();
        ::_exit(stored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(message_file(0) && message_file(1));

    // Their uids are unknown, so the next sync fetches them again: the files go.
    add("z");
    // z's add finds 0.msg and 1.msg readable under the key but named by no head, and deletes them.
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"z"}));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    auto z = localstore::list_heads(key, dir)[0].num;
    // Only the index and z's file remain.
    EXPECT_EQ(names, (std::set<std::string>{"index.json", std::to_string(z) + ".msg"}));
}

TEST_F(LocalStoreTest, MovedStoreStopsTheRunsBegunBefore) {
    add("a");
    const std::string aside = base + "/pop3.replaced-x";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string dir_after;  // where the run's committed mail is afterwards
    };
    // Each case changes the store under a run in progress. The first moves it aside; the others
    // retire it in place.
    const std::vector<Case> cases = {
        {"moved", [&] { EXPECT_EQ(localstore::move_store(base, aside).value(), true); }, aside + "/acc_1"},
        {"store retired", [&] { localstore::retire_store(base); }, dir},
        {"account retired", [&] { localstore::retire_account(dir); }, dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The generation is read before the run begins and handed to it.
        auto generation = localstore::store_generation(dir);
        auto run = localstore::SyncRun::begin(key, dir, generation);
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE((*run)->store(std::string("kept-") + c.name, "raw", "", "", "").ok());
        ASSERT_TRUE((*run)->commit().ok());
        ASSERT_TRUE((*run)->store(std::string("pending-") + c.name, "raw", "", "", "").ok());
        EXPECT_TRUE((*run)->still_in_place().ok());

        c.change();
        // After the change the run refuses every step with moved_text: the check, a store and the
        // commit.
        EXPECT_EQ((*run)->still_in_place().error(), localstore::moved_text);
        EXPECT_EQ((*run)->store(std::string("late-") + c.name, "raw", "", "", "").error(), localstore::moved_text);
        EXPECT_EQ((*run)->commit().error(), localstore::moved_text);
        run->reset();
        // The key read before the change does not start a run any more.
        EXPECT_EQ(localstore::SyncRun::begin(key, dir, generation).error(), localstore::moved_text);
        // The commit made before the change is found where the mail now lies. The store still
        // pending at the change is not there.
        auto kept = localstore::list_heads(key, c.dir_after);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept[0].uid, std::string("kept-") + c.name);
        if (c.dir_after == aside + "/acc_1") {
            // Nothing grew back where the store was.
            EXPECT_FALSE(fs::exists(base + "/pop3"));
            // Moves the store back so that the next case starts from the same layout.
            fs::rename(aside, base + "/pop3");
        }
    }
    // A generation read afresh starts a run again.
    EXPECT_TRUE(localstore::SyncRun::begin(key, dir, localstore::store_generation(dir)).ok());
    // move_store returns false, not an error, when there is no store to move.
    EXPECT_EQ(localstore::move_store(base + "/none", aside).value(), false);
}

TEST_F(LocalStoreTest, HeldLockAllowsTheHoldersOwnCalls) {
    // The holder of the lock may call the store's operations meanwhile.
    auto lock = localstore::lock_account(dir + "/");
    // A second lock on the same thread, with another spelling of the path, does not wait for the
    // first.
    auto again = localstore::lock_account(dir);
    EXPECT_TRUE(localstore::seen_uids(key, dir).empty());
    add("a");
    EXPECT_TRUE(localstore::set_seen(key, dir, 0, true).ok());
    EXPECT_EQ(listed_uids(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace dravenor
