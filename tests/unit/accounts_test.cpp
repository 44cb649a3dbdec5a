/*
 * Exercises the accounts store through its public functions, each test running in a fixture that
 * gives it a fresh directory named after the process id and the test. Most tests first call
 * load_store or unlock_store to get a Store with a new salt, change it, and save it with
 * save_store or save_store_under_key. They then read the raw file back to check its JSON envelope,
 * its file modes and whatever else is left in the directory. Helpers build sealed files directly
 * with vault and base64, so that older, empty and foreign payloads can be loaded. The last tests
 * cover the in-memory helpers for account lists, ids and the public view.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "accounts.hpp"
#include "base64.hpp"
#include "files.hpp"

using namespace dravenor;
using accounts::Account;
using accounts::Store;

namespace {

namespace fs = std::filesystem;

class AccountStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests apart, and remove_all clears
        // anything a crashed earlier run left under the same name.
        dir_ = fs::temp_directory_path() / ("dravenor-accounts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only the path is set here; tests that need "no store yet" rely on this file not
        // existing.
        path_ = (dir_ / "accounts.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every connection field gets the same fixed values, so two accounts built here differ only in
    // id and label.
    static Account account(std::string id, std::string label) {
        Account a;
        a.id = std::move(id);
        a.label = std::move(label);
        a.address = "me@example.org";
        a.imap = {"imap.example.org", 993, true};
        a.smtp = {"smtp.example.org", 587, false};
        a.auth = {"me", "pw"};
        return a;
    }

    void write(const std::string& content) { write_at(path_, content); }
    static void write_at(const std::string& path, const std::string& content) {
        // The temporary stream is flushed and closed at the end of the statement. Binary mode
        // writes the bytes unchanged, including an empty string.
        std::ofstream(path, std::ios::binary) << content;
    }
    // Any read failure yields an empty string, so a missing file and an empty file look the same
    // to callers; the error code is discarded.
    std::string read() {
        int err = 0;
        auto r = files::read_file(path_, err);
        return r.ok() ? *r : "";
    }

    // A file sealed with the passphrase around an arbitrary plaintext.
    void write_sealed_plaintext(const std::string& plaintext) {
        auto salt = vault::new_salt();
        auto key = vault::derive_master_key(pass_, *salt);
        auto sealed = vault::seal(*key, plaintext);
        // Builds the same envelope save_store writes (app name, version 2, base64 salt), so
        // load_store gets past the envelope and reaches the payload parsing.
        accounts::StoreFile file{"dravenor-desktop", 2, base64::encode(*salt), *sealed};
        write(json::to_text(file));
    }

    fs::path dir_;
    std::string path_;
    // The passphrase contains a non-ASCII letter, so every key in these tests is derived from
    // input that is not plain ASCII.
    const std::string pass_ = "Tresor-Passphrase ü";
};

}  // namespace

// Two loads without a file must each produce a 16-byte salt, the two salts must differ, and
// neither load may create the file.
TEST_F(AccountStore, NoFileGivesEmptyStoreAndWritesNothing) {
    auto a = accounts::load_store(path_, pass_);
    auto b = accounts::load_store(path_, pass_);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->salt.size(), 16u);
    EXPECT_NE(a->salt, b->salt);
    EXPECT_TRUE(a->accounts.empty() && a->contacts.empty() && a->calendars.empty());
    EXPECT_FALSE(fs::exists(path_));

    // A directory, or a missing parent, also mean "no store yet".
    EXPECT_TRUE(accounts::load_store(dir_.string(), pass_).ok());
    EXPECT_TRUE(accounts::load_store((dir_ / "missing" / "accounts.json").string(), pass_).ok());
}

TEST_F(AccountStore, SaveThenLoadRoundTrip) {
    // The parent directories do not exist yet, so the save below must create them.
    auto store = accounts::load_store((dir_ / "new" / "sub" / "accounts.json").string(), pass_);
    ASSERT_TRUE(store.ok());
    path_ = (dir_ / "new" / "sub" / "accounts.json").string();
    store->accounts = {account("a", "Erstes"), account("b", "Zweites")};
    store->accounts[1].pgp = accounts::Pgp{"PUB", "SEC"};
    store->accounts[1].logo = "data:image/png;base64,AAAA";
    store->contacts = {{"c1", "Anna", "anna@example.org"}};
    store->calendars = {{"k1", "Feiertage", "https://example.org/f.ics", "#2f9e57"}};
    ASSERT_TRUE(accounts::save_store(path_, pass_, *store).ok());

    std::string first = read();
    // rfind with position 0 tests a prefix: the envelope keys must come in the order app, v, salt.
    // The missing newline means the JSON is written on a single line.
    EXPECT_EQ(first.rfind(R"({"app":"dravenor-desktop","v":2,"salt":")", 0), 0u) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos);

    auto loaded = accounts::load_store(path_, pass_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->salt, store->salt);
    // The lists are compared as JSON text rather than with ==.
    EXPECT_EQ(json::to_text(loaded->accounts), json::to_text(store->accounts));
    EXPECT_EQ(json::to_text(loaded->contacts), json::to_text(store->contacts));
    EXPECT_EQ(json::to_text(loaded->calendars), json::to_text(store->calendars));

    // Saving the loaded store again keeps the salt but must draw a new iv, so the ciphertext
    // changes even though the key and plaintext are the same.
    ASSERT_TRUE(accounts::save_store(path_, pass_, *loaded).ok());
    auto file1 = json::from_text<accounts::StoreFile>(first);
    auto file2 = json::from_text<accounts::StoreFile>(read());
    ASSERT_TRUE(file1.ok() && file2.ok());
    EXPECT_EQ(file1->salt, file2->salt);
    EXPECT_NE(file1->sealed.iv, file2->sealed.iv);
    EXPECT_NE(file1->sealed.ct, file2->sealed.ct);

    // A wrong passphrase must give the decryption message, not a parse or format error.
    auto wrong = accounts::load_store(path_, "falsch");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Entschlüsselung fehlgeschlagen (falsche Passphrase?)");
}

TEST_F(AccountStore, DamagedFiles) {
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // Each expected error is compared as the whole text, so the decoders' messages, including line
    // and column, reach the caller unchanged; rewording any of them fails its case.
    const Case cases[] = {
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"v as text", R"({"v":"2","salt":"AAAAAAAAAAAAAAAAAAAAAA==","sealed":{"iv":"","ct":""}})",
         "invalid type: string, expected u32 at line 1 column 8"},
        {"no sealed", R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})", "missing field `sealed` at line 1 column 35"},
        {"salt with bad symbol", R"({"salt":"!AAAAAAAAAAAAAAAAAAAAA==","sealed":{"iv":"","ct":""}})",
         "Invalid symbol 33, offset 0."},
        {"salt without padding", R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA","sealed":{"iv":"","ct":""}})", "Invalid padding"},
    };
    // SCOPED_TRACE tags each failure with the case name. Every case overwrites the same file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        auto r = accounts::load_store(path_, pass_);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(AccountStore, PlaintextForms) {
    // The older form: a bare list of accounts.
    write_sealed_plaintext("[" + json::to_text(account("old", "Alt")) + "]");
    auto legacy = accounts::load_store(path_, pass_);
    ASSERT_TRUE(legacy.ok()) << legacy.error();
    ASSERT_EQ(legacy->accounts.size(), 1u);
    EXPECT_EQ(legacy->accounts[0].id, "old");
    // The bare-list form is rewritten in the current form, and reloading that still gives the
    // single account.
    ASSERT_TRUE(accounts::save_store(path_, pass_, *legacy).ok());
    auto again = accounts::load_store(path_, pass_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->accounts.size(), 1u);

    // Both an empty object and an empty array must load as a store with no accounts.
    for (const char* empty : {"{}", "[]"}) {
        SCOPED_TRACE(empty);
        write_sealed_plaintext(empty);
        auto r = accounts::load_store(path_, pass_);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->accounts.empty());
    }

    // A payload with a faulty account reports the account-list attempt.
    write_sealed_plaintext(R"({"accounts":[{"id":"x"}]})");
    auto faulty = accounts::load_store(path_, pass_);
    ASSERT_FALSE(faulty.ok());
    // Column 25 is the payload's closing brace, where a list parse of the whole object gives up.
    EXPECT_EQ(faulty.error(), "invalid type: map, expected a sequence at line 1 column 25");

    // Unknown payload keys, other app and version load and vanish on the next save.
    auto salt = vault::new_salt();
    auto key = vault::derive_master_key(pass_, *salt);
    // The payload has an unknown key "later" and a contact with only id and email, so the other
    // contact fields must fall back to defaults.
    auto sealed = vault::seal(*key, R"({"later":[1,2],"contacts":[{"id":"c","email":"e"}]})");
    // The envelope is written by hand to carry a foreign app name and version 7.
    write(R"({"app":"other","v":7,"salt":")" + base64::encode(*salt) + R"(","sealed":)" + json::to_text(*sealed) + "}");
    auto other = accounts::load_store(path_, pass_);
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(other->contacts.size(), 1u);
    ASSERT_TRUE(accounts::save_store(path_, pass_, *other).ok());
    // After the resave, the envelope carries this app's name and version 2 again.
    EXPECT_EQ(read().rfind(R"({"app":"dravenor-desktop","v":2,)", 0), 0u);
}

TEST_F(AccountStore, FailedSaveKeepsOldFile) {
    auto store = accounts::load_store(path_, pass_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(accounts::save_store(path_, pass_, *store).ok());
    std::string before = read();

    // A directory where the file should be: the write fails with the OS text.
    std::string blocked = (dir_ / "blocked").string();
    // A directory with a child cannot be replaced by a file, so the save must fail with the OS
    // error text and leave the directory in place.
    fs::create_directories(fs::path(blocked) / "inner");
    auto st = accounts::save_store(blocked, pass_, *store);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_TRUE(fs::is_directory(blocked));

    // A salt the derivation refuses fails before anything is written.
    Store bad = *store;
    // A 4-byte salt is refused by key derivation, so the save must fail before touching the
    // existing file.
    bad.salt.resize(4);
    EXPECT_EQ(accounts::save_store(path_, pass_, bad).error(), "salt is too short");
    EXPECT_EQ(read(), before);
    // No leftover temporary may remain: no name in the directory may contain ".tmp".
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(AccountStore, PassingReadFaultIsAnErrorNotAnEmptyStore) {
    write("{}");
    // Leave no free descriptor, so opening the file fails with EMFILE.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free descriptor. With the soft limit set to that number, the next
    // open needs a descriptor at or above the limit. For example, if 5 is free, a limit of 5
    // allows only 0 to 4, and the open fails with EMFILE.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = accounts::load_store(path_, pass_);
    // The old limit is restored before any ASSERT, because a failing ASSERT returns early and
    // would leave the process limited.
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(r.ok());
    // The OS error text must come through, showing that a file which cannot be read is not treated
    // as an absent store.
    EXPECT_EQ(r.error(), "Too many open files (os error 24)");
}

TEST_F(AccountStore, FifoAtThePathIsRefused) {
    // With no writer present, a plain open of this FIFO would block.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Without a writer, opening the FIFO used to wait for ever; the alarm ends the test then.
    ::alarm(20);
    auto r = accounts::load_store(path_, pass_);
    ::alarm(0);
    ASSERT_FALSE(r.ok());
    // The message names only the file name, not the full path.
    EXPECT_EQ(r.error(), "\"accounts.json\" ist keine reguläre Datei");
}

TEST_F(AccountStore, LeftoverTemporariesNeitherBlockNorStay) {
    auto store = accounts::load_store(path_, pass_);
    ASSERT_TRUE(store.ok());
    // What a killed earlier process left: ours have exactly 16 hex digits after ".tmp-". Names of
    // other forms may be the user's own files and stay, but never block a write.
    const std::string older_form = path_ + ".tmp-" + std::to_string(::getpid()) + "-0";
    // The 256 files use the pid-and-counter form. The save must neither remove them nor be blocked
    // by them, since they do not match its own naming.
    for (int counter = 0; counter < 256; ++counter)
        write_at(path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter), "half");
    // This name has the 16-hex-digit form of a store temporary, so the save removes it.
    write_at(path_ + ".tmp-5e0c2b91d4a7f833", "half");
    write_at((dir_ / "other.tmp-1").string(), "not ours");

    ASSERT_TRUE(accounts::save_store(path_, pass_, *store).ok());
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names.count("accounts.json.tmp-5e0c2b91d4a7f833"), 0u);
    EXPECT_EQ(names.count("other.tmp-1"), 1u);
    EXPECT_EQ(names.count(fs::path(older_form).filename().string()), 1u);
    // 2 counts accounts.json and other.tmp-1; 256 counts the older-form files. So the hex-named
    // leftover is gone and the save leaves no temporary of its own.
    EXPECT_EQ(names.size(), 2u + 256u);
    EXPECT_TRUE(accounts::load_store(path_, pass_).ok());
}

TEST_F(AccountStore, StoreFileIsPrivateAndALinkIsWrittenThrough) {
    // A 022 umask would normally give 0644 files and 0755 directories. Expecting 0600 and 0700
    // shows the save sets these modes itself.
    mode_t old_umask = ::umask(022);
    auto store = accounts::load_store(path_, pass_);
    ASSERT_TRUE(store.ok());
    std::string nested = (dir_ / "data" / "app" / "accounts.json").string();
    ASSERT_TRUE(accounts::save_store(nested, pass_, *store).ok());
    ::umask(old_umask);
    EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir_ / "data").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ / "data" / "app").permissions(), fs::perms::owner_all);

    // accounts.json as a link into the nested directory: the save reaches the link's target.
    fs::create_symlink(nested, path_);
    store->contacts = {{"c1", "Anna", "anna@example.org"}};
    ASSERT_TRUE(accounts::save_store(path_, pass_, *store).ok());
    EXPECT_TRUE(fs::is_symlink(path_));
    auto through_target = accounts::load_store(nested, pass_);
    ASSERT_TRUE(through_target.ok()) << through_target.error();
    EXPECT_EQ(through_target->contacts.size(), 1u);
    EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AccountStore, UnlockGivesTheKeyOfTheFileAndSavesUnderIt) {
    // No file: a fresh salt and the key of that salt.
    auto fresh = accounts::unlock_store(path_, pass_);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(fresh->store.salt.size(), 16u);
    // The key returned must equal a fresh derivation from the returned salt.
    EXPECT_EQ(fresh->key, *vault::derive_master_key(pass_, fresh->store.salt));
    EXPECT_FALSE(fs::exists(path_));

    fresh->store.accounts = {account("a", "Erstes")};
    // Saving under the returned key does not derive a key again; the salt written is the store's
    // own.
    ASSERT_TRUE(accounts::save_store_under_key(path_, fresh->key, fresh->store).ok());
    auto unlocked = accounts::unlock_store(path_, pass_);
    ASSERT_TRUE(unlocked.ok()) << unlocked.error();
    EXPECT_EQ(unlocked->key, fresh->key);
    EXPECT_EQ(unlocked->store.salt, fresh->store.salt);
    EXPECT_EQ(json::to_text(unlocked->store.accounts), json::to_text(fresh->store.accounts));
    // The prefix pins the envelope: the exact base64 salt followed directly by the sealed object's
    // iv.
    EXPECT_EQ(read().rfind(R"({"app":"dravenor-desktop","v":2,"salt":")" + base64::encode(fresh->store.salt) +
                               R"(","sealed":{"iv":")",
                           0),
              0u);

    auto wrong = accounts::unlock_store(path_, "falsch");
    ASSERT_FALSE(wrong.ok());
    // Unlocking with a wrong passphrase reports the vault's own open-failure text.
    EXPECT_EQ(wrong.error(), vault::open_failed_text);
}

TEST_F(AccountStore, ReplacedStoreIsKeptAndNeverOverwritten) {
    // Two kept copies of the same path: the regex allows a timestamp name and an optional "-2"
    // suffix. Both files must exist with mode 0600 and hold the two contents, so the second never
    // replaced the first.
    ASSERT_TRUE(accounts::keep_replaced_store(path_, "first").ok());
    ASSERT_TRUE(accounts::keep_replaced_store(path_, "second").ok());
    std::map<std::string, std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        int err = 0;
        kept[entry.path().filename().string()] = *files::read_file(entry.path().string(), err);
    }
    ASSERT_EQ(kept.size(), 2u);
    std::set<std::string> contents;
    const std::regex name(R"(accounts\.json\.replaced-\d{8}T\d{6}Z(-2)?)");
    for (const auto& [file, content] : kept) {
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        EXPECT_EQ(fs::status(dir_ / file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        contents.insert(content);
    }
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

// Saves killed at random points: the file always opens and holds the last completed save or the
// one that was running, and what the kills leave behind never blocks the next save.
TEST_F(AccountStore, KilledSavesLeaveOldOrNewContent) {
    auto unlocked = accounts::unlock_store(path_, pass_);
    ASSERT_TRUE(unlocked.ok());
    const vault::Key key = unlocked->key;
    Store store = unlocked->store;
    store.accounts = {account("a", "Erstes")};
    // A logo makes each write long enough for kills to land inside it.
    store.accounts[0].logo = "data:image/png;base64," + std::string(512 * 1024, 'A');
    store.contacts = {{"c", "0", "n@example.org"}};
    ASSERT_TRUE(accounts::save_store_under_key(path_, key, store).ok());

    // Returns the counter stored as the single contact's name, or -1 if the file cannot be parsed,
    // opened or does not hold exactly one contact.
    auto saved_number = [&]() -> long {
        auto file = json::from_text<accounts::StoreFile>(read());
        if (!file) return -1;
        auto plain = vault::open(key, file->sealed);
        if (!plain) return -1;
        auto payload = json::from_text<accounts::Payload>(*plain);
        if (!payload || payload->contacts.size() != 1) return -1;
        return std::stol(payload->contacts[0].name);
    };

    // A fixed seed makes the sequence of sleep lengths the same on every run.
    std::mt19937 random(20261216);
    long number = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child saves counters number+1, number+2 and so on without end, reporting each
        // completed save through the pipe. _exit skips the test framework's exit handlers. Exiting
        // with 1 on failure makes the WIFSIGNALED check catch it.
        if (pid == 0) {
            ::close(fds[0]);
            for (long n = number + 1;; ++n) {
                store.contacts[0].name = std::to_string(n);
                if (!accounts::save_store_under_key(path_, key, store)) ::_exit(1);
                if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
            }
        }
        ::close(fds[1]);
        // The child is killed after 0 to just under 30 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed";
        long completed = number;
        // The last number read is the last save the child reported. If it reported 7 and was
        // killed between finishing save 8 and writing 8 to the pipe, the file may hold 8, which is
        // why completed + 1 is accepted.
        for (long n = 0; ::read(fds[0], &n, sizeof n) == sizeof n;) completed = n;
        ::close(fds[0]);

        long found = saved_number();
        EXPECT_TRUE(found == completed || found == completed + 1) << "found " << found << ", completed " << completed;
        ASSERT_GE(found, 0);
        // The next child continues from the number found, so the counters keep rising across
        // rounds.
        number = found;
    }
    ASSERT_TRUE(accounts::save_store_under_key(path_, key, store).ok());
    // After one uninterrupted save, only accounts.json may remain.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string(), "accounts.json") << "the next save removes what the kills left";
    EXPECT_TRUE(accounts::load_store(path_, pass_).ok());
}

TEST(Accounts, UpsertRemoveGet) {
    Store store;
    auto make = [](std::string id, std::string label) {
        Account a;
        a.id = std::move(id);
        a.label = std::move(label);
        return a;
    };
    // upsert replaces an account with a matching id in place, keeping its position, and appends an
    // account with a new id.
    accounts::upsert_account(store, make("a", "1"));
    accounts::upsert_account(store, make("b", "2"));
    accounts::upsert_account(store, make("a", "3"));
    ASSERT_EQ(store.accounts.size(), 2u);
    EXPECT_EQ(store.accounts[0].label, "3");
    EXPECT_EQ(store.accounts[1].id, "b");

    store.accounts.push_back(make("b", "4"));
    // get_account returns the first match, which is the earlier "b"; ids are compared
    // case-sensitively.
    EXPECT_EQ(accounts::get_account(store, "b")->label, "2");
    EXPECT_EQ(accounts::get_account(store, "B"), nullptr);
    accounts::remove_account(store, "zz");
    EXPECT_EQ(store.accounts.size(), 3u);
    // Removing an id drops every account with it: both "b" entries go, from 3 accounts to 1. An
    // unknown id changes nothing.
    accounts::remove_account(store, "b");
    ASSERT_EQ(store.accounts.size(), 1u);
    EXPECT_EQ(store.accounts[0].id, "a");
}

TEST(Accounts, NewIdsAreShortAlphanumericAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        auto id = accounts::new_account_id();
        ASSERT_TRUE(id.ok());
        // Each id is at most 12 letters or digits, and 500 calls give 500 distinct ids.
        EXPECT_LE(id->size(), 12u);
        EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(accounts::default_protocol(), "imap");
}

TEST(Accounts, PublicViewHidesSecrets) {
    Account a;
    a.id = "x";
    a.label = "L";
    a.address = "a@b";
    a.imap = {"i", 993, true};
    a.smtp = {"s", 465, true};
    a.auth = {"user", "very-secret"};
    a.pgp = accounts::Pgp{"PUBLIC", "PRIVATE"};
    a.logo = std::string(5000, 'z');
    a.protocol = "POP3";
    // Keys appear in alphabetical order. The password, the PGP keys and the logo are replaced by
    // hasPgp and hasLogo; the user name is kept, pop3 is null when unset, and protocol is copied
    // as given.
    EXPECT_EQ(json::dump(accounts::public_view(a)),
              R"({"address":"a@b","hasLogo":true,"hasPgp":true,"id":"x",)"
              R"("imap":{"host":"i","port":993,"secure":true},"label":"L","pop3":null,)"
              R"("pop3LeaveOnServer":false,"protocol":"POP3","signature":"",)"
              R"("smtp":{"host":"s","port":465,"secure":true},"user":"user"})");
    // is_pop3 compares case-sensitively: "POP3" is false and "pop3" is true.
    EXPECT_FALSE(accounts::is_pop3(a));
    a.protocol = "pop3";
    EXPECT_TRUE(accounts::is_pop3(a));
}
