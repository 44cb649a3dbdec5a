/*
 * Unit tests for the file helpers in files.hpp, each working in its own test_peers::TempDir so
 * that no test sees another's files. Each test builds directories, files, FIFOs or symbolic links,
 * calls one files:: function and then checks the result through three local helpers: the
 * permission bits, the content as read back by files::read_file, and the set of names left in a
 * directory. Umask fixes the process umask at 022 for the test that checks modes and restores it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "files.hpp"
#include "peers/peers.hpp"

using namespace dravenor;
namespace fs = std::filesystem;

namespace {

// lstat rather than stat, so a symbolic link reports its own mode instead of its target's. A
// failed call yields 0, which matches no expected mode, so a missing path fails the comparison.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so a directory compares as 0700 and not as 040700.
    return st.st_mode & 07777;
}

std::string content_of(const std::string& path) {
    int os_error = 0;
    auto read = files::read_file(path, os_error);
    // A failed read comes back as its error text in angle brackets, so the assertion message shows
    // why the read failed. The OS error code is thrown away.
    return read ? *read : "<" + read.error() + ">";
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    // Not recursive, and only bare names are kept. The set makes the comparison independent of the
    // order in which entries are listed.
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

// Runs with the usual umask, under which the old code's 0666 became 0644.
struct Umask {
    // umask returns the previous mask. The member initializer installs 022 on construction, and
    // the destructor puts the old mask back so later tests run unchanged.
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
};

}  // namespace

// Under umask 022 a requested 0777 or 0666 would show as 0755 or 0644, so reading 0700 and 0600
// shows that the helpers ask for private modes themselves.
TEST(Files, CreatedFilesAndDirectoriesArePrivate) {
    Umask umask;
    test_peers::TempDir dir;
    std::string nested = dir.path() + "/a/b/c";
    // The trailing slash must be accepted. Every missing level is created, and the loop below
    // checks each one, not just the deepest.
    files::create_directories(nested + "/");
    for (const auto& d : {dir.path() + "/a", dir.path() + "/a/b", nested}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(mode_of(d), 0700u);
    }
    ::chmod(dir.path().c_str(), 0755);
    files::create_directories(dir.path());
    EXPECT_EQ(mode_of(dir.path()), 0755u) << "a directory that exists keeps its mode";

    std::string file = nested + "/f";
    ASSERT_TRUE(files::write_file_atomic(file, "one").ok());
    EXPECT_EQ(mode_of(file), 0600u);
    // Replacing an existing file must keep it at 0600 and leave the new content in place.
    ASSERT_TRUE(files::write_file_atomic(file, "two").ok());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(content_of(file), "two");
}

TEST(Files, WritesGoThroughSymbolicLinks) {
    test_peers::TempDir dir;
    fs::create_directories(dir.path() + "/real");
    std::string target = dir.path() + "/real/store";
    std::ofstream(target) << "old";
    // A relative link to a relative link.
    fs::create_symlink("real/store", dir.path() + "/middle");
    fs::create_symlink("middle", dir.path() + "/link");

    // The write follows link to middle and middle to real/store. Each relative target is resolved
    // from the directory that holds the link.
    ASSERT_TRUE(files::write_file_atomic(dir.path() + "/link", "new").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/link"));
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/middle"));
    EXPECT_EQ(content_of(target), "new");
    // Only the store file remains beside the target, so no temporary from the write is left behind
    // in the real directory.
    EXPECT_EQ(names_in(dir.path() + "/real"), std::set<std::string>{"store"});
    // write_target returns the fully resolved final path that the write went to.
    EXPECT_EQ(*files::write_target(dir.path() + "/link"), dir.path() + "/real/store");

    // A dangling link is written through too: the file comes into being where it points.
    fs::create_symlink("real/later", dir.path() + "/dangling");
    ASSERT_TRUE(files::write_file_atomic(dir.path() + "/dangling", "x").ok());
    EXPECT_EQ(content_of(dir.path() + "/real/later"), "x");

    // A link that names itself can never be resolved, and the expected error is exactly the text
    // files::os_error_text gives for ELOOP.
    fs::create_symlink("loop", dir.path() + "/loop");
    EXPECT_EQ(files::write_file_atomic(dir.path() + "/loop", "x").error(), files::os_error_text(ELOOP));
}

TEST(Files, ReadRefusesWhatIsNotARegularFile) {
    test_peers::TempDir dir;
    std::string fifo = dir.path() + "/accounts.json";
    // The FIFO carries a data-file name to show that the name does not make read_file accept it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading used to wait for a writer for ever; the alarm ends the test then.
    ::alarm(20);
    int os_error = 0;
    auto read = files::read_file(fifo, os_error);
    // A character device is refused the same way. The quoted name in the message is only the last
    // path component.
    auto device = files::read_file("/dev/null", os_error);
    ::alarm(0);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "\"accounts.json\" ist keine reguläre Datei");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "\"null\" ist keine reguläre Datei");
    // os_error is shared by both calls, so this checks the code left by the last failed read, the
    // one for the device.
    EXPECT_EQ(os_error, EINVAL);

    auto directory = files::read_file(dir.path(), os_error);
    ASSERT_FALSE(directory.ok());
    // A directory fails with EISDIR rather than the EINVAL given for other non-regular files.
    EXPECT_EQ(os_error, EISDIR);
}

TEST(Files, NewFileNeverReplacesAnExistingOne) {
    test_peers::TempDir dir;
    std::string path = dir.path() + "/kept";
    ASSERT_TRUE(files::write_new_file(path, "first").ok());
    EXPECT_EQ(mode_of(path), 0600u);
    // A second write_new_file to the same path must fail with EEXIST text. The next two checks
    // show that the first content survives and that no temporary is left next to it.
    EXPECT_EQ(files::write_new_file(path, "second").error(), files::os_error_text(EEXIST));
    EXPECT_EQ(content_of(path), "first");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept"});
}

TEST(Files, LeftoverTemporariesAreRemovedByName) {
    test_peers::TempDir dir;
    const char* created[] = {"accounts.json", "accounts.json.tmp-0f3a9c00d4e5b617", "accounts.json.tmp-4242-0",
                             "accounts.json.replaced-20261216T140336Z.tmp-00000000000000ff",
                             "accounts.json.replaced-20261216T140336Z-2.tmp-0123456789abcdef",
                             "accounts.json.replaced-20261216T140336Z", "accounts.json.replaced-mine.tmp-0123456789abcdef",
                             "index.json", "index.json.tmp-fedcba9876543210", "7.msg.tmp-ab", "notes.tmp-", ".tmp-x",
                             ".tmp-0123456789abcdef"};
    // Each temporary ofstream writes "x" and closes at the end of the statement, so every name
    // exists as a small regular file.
    for (const char* name : created) std::ofstream(dir.path() + "/" + name) << "x";
    fs::create_directories(dir.path() + "/sub.tmp-0123456789abcdef");
    fs::create_symlink("index.json", dir.path() + "/link.tmp-0123456789abcdef");

    // With a name given, only temporaries of that name go. Here that is accounts.json.tmp-
    // followed by 16 hex digits, and the replaced-<stamp> or replaced-<stamp>-<n> forms ending in
    // .tmp- and 16 hex digits. The tmp-4242-0 file has the wrong shape, the bare replaced file has
    // no .tmp- suffix, and replaced-mine has no stamp, so all three stay.
    files::remove_leftover_temporaries(dir.path(), "accounts.json");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"accounts.json", "accounts.json.tmp-4242-0", "accounts.json.replaced-20261216T140336Z",
                                     "accounts.json.replaced-mine.tmp-0123456789abcdef", "index.json",
                                     "index.json.tmp-fedcba9876543210", "7.msg.tmp-ab", "notes.tmp-", ".tmp-x",
                                     ".tmp-0123456789abcdef", "sub.tmp-0123456789abcdef",
                                     "link.tmp-0123456789abcdef"}));
    // Without a name, any regular file named <non-empty name>.tmp-<16 hex digits> goes, so
    // index.json's temporary and the replaced-mine file go now. ".tmp-" with nothing before it,
    // the directory and the symbolic link still stay.
    files::remove_leftover_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"accounts.json", "accounts.json.tmp-4242-0", "accounts.json.replaced-20261216T140336Z",
                                     "index.json", "7.msg.tmp-ab", "notes.tmp-", ".tmp-x", ".tmp-0123456789abcdef",
                                     "sub.tmp-0123456789abcdef", "link.tmp-0123456789abcdef"}))
        << "only regular files named <name>.tmp-<16 hex digits> go";
}

// Beside a link target named "mail", the user's own files that merely look like temporaries stay.
TEST(Files, CleanupBesideALinkTargetKeepsTheUsersFiles) {
    // One row per file: its name and whether the cleanup for the link target "mail" must delete
    // it.
    struct Case {
        const char* name;
        bool removed;
    };
    // Kept rows break the shape in one way each: another prefix, 15 or 17 digits, upper-case or
    // non-hex digits, a further suffix, a replaced part not in the stamp form, or a hyphen with no
    // number after it. Only the last two rows have the exact shape.
    const Case cases[] = {
        {"mail.tmp-mine", false},
        {"mailbox-export.tmp-2019", false},
        {"mailbox.tmp-0123456789abcdef", false},
        {"mail.tmp-0123456789abcde", false},
        {"mail.tmp-0123456789abcdef0", false},
        {"mail.tmp-0123456789ABCDEF", false},
        {"mail.tmp-0123456789abcdeg", false},
        {"mail.tmp-0123456789abcdef.bak", false},
        {"mail.replaced-2019.tmp-0123456789abcdef", false},
        {"mail.replaced-20261216T140336Z-.tmp-0123456789abcdef", false},
        {"mail.tmp-0123456789abcdef", true},
        {"mail.replaced-20261216T140336Z-12.tmp-0123456789abcdef", true},
    };
    test_peers::TempDir dir;
    for (const auto& c : cases) std::ofstream(dir.path() + "/" + c.name) << "kept by the user";
    files::remove_leftover_temporaries(dir.path(), "mail");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // exists must be false exactly for the removed rows. SCOPED_TRACE names the row that
        // fails.
        EXPECT_EQ(fs::exists(dir.path() + "/" + c.name), !c.removed);
    }
}
