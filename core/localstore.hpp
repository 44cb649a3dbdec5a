#pragma once
// The local store of POP3 mail: per account one directory with a sealed "index.json" (the short
// heads of the stored messages) and one sealed "<n>.msg" per message holding its raw bytes.
// Every file is a vault envelope under the master key and is replaced through a temporary file
// and a rename, so a reader never meets a half-written file.
//
// Every operation that changes an account directory holds that directory's lock (see
// lock_account) for its whole read-modify-write, so overlapping calls from the request threads
// lose nothing. Readers take no lock. A POP3 sync (SyncRun) keeps the index in memory for its
// whole run and takes the lock only around its own reads and writes, never across the network
// waits between them.
//
// Lock order. A thread that holds one of these locks takes only locks further down the list:
//   1. the application's session lock (app_lib::AppInner::session_mutex);
//   2. the sync lock of an account directory, held by a SyncRun from begin to its end;
//   3. the store lock of an account directory (lock_account), recursive;
//   4. the move lock of the "pop3" directory above it: shared by every write into an account
//      directory, exclusive for move_store, so a move waits for the writes under way;
//   5. the registry of directory states, and the leaf locks of a sync's storing thread.
// The one exception is add_message called by a holder of 3: it only tries 2 and never waits for
// it; when a sync holds it, the message is written under 3 alone and that sync's commit merges it.
//
// Moves. An operation that moves the store away (an identity login under another key), makes
// its key void (reset) or drops an account first stops every sync of what it touches: it counts
// up the generation of the directory under its lock, and a SyncRun that finds the generation it
// began with changed writes, commits and deletes nothing more (moved_text).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.hpp"
#include "result.hpp"
#include "vault.hpp"

namespace dravenor::localstore {

// One stored message as the inbox lists it.
struct StoredHead {
    std::string uid;  // the POP3 unique id (UIDL) as the server gave it
    std::uint64_t num = 0;  // the local message number; the file is "<num>.msg"
    std::string from;
    std::string subject;
    std::string date;  // RFC 3339, or ""
    bool seen = false;
    bool flagged = false;
};

// The plaintext of "index.json".
struct Index {
    std::vector<StoredHead> heads;  // in the order stored, oldest first
    std::uint64_t next_num = 0;     // the number the next stored message gets
    // Uids of messages deleted here that the server may still hold (mail left on the server, or
    // a deleting sync that never reached QUIT), so no sync fetches them again; each sync keeps
    // only those its server still lists. Written only when non-empty; older readers skip the
    // key. Read leniently: a malformed value counts as none and never costs the heads.
    std::vector<std::string> removed_uids;
};

// The error text for an account id that is not a plain directory name.
inline constexpr const char* bad_account_id_text = "Ungültige Konto-ID für den lokalen Speicher";

// base/"pop3"/<id>. Fails with bad_account_id_text unless the id is 1 to 64 ASCII letters,
// digits, "-" or "_", so an id can never leave the "pop3" directory. Creates nothing.
Result<std::string> account_dir(const std::string& base, std::string_view account_id);

// The error text of a sync whose store was moved, replaced or dropped while it ran.
inline constexpr const char* moved_text =
    "Abruf abgebrochen: Der lokale Speicher wurde währenddessen verschoben oder ersetzt; auf dem Server wurde "
    "nichts gelöscht";

// The process-wide lock of one account directory (paths are compared after making them
// absolute and lexically normal). It is recursive: the holder may call every function below but
// SyncRun::begin, which waits for a running sync (see the lock order above). Hold one account's
// lock at a time.
using AccountLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] AccountLock lock_account(const std::string& dir);

// True while a SyncRun of the directory holds its sync lock (from begin until it ends).
bool sync_running(const std::string& dir);

// A number that changes whenever the account directory or the store it lies in is moved,
// replaced or dropped (move_store, retire_store, retire_account). Read it together with the key
// that belongs to the store; SyncRun::begin with it refuses a store that changed since.
std::uint64_t store_generation(const std::string& dir);

// Renames base/"pop3" to `to` once every store write under way below it has ended; every
// SyncRun begun before writes nothing more and fails with moved_text. Gives false when there is
// no "pop3" directory; fails with the operating system's text (and then nothing moved, but the
// runs stop all the same).
Result<bool> move_store(const std::string& base, const std::string& to);

// Stops every SyncRun below base/"pop3" like move_store, without moving anything: for a store
// whose key goes away.
void retire_store(const std::string& base);

// Stops every SyncRun of the account directory like move_store, without moving anything.
void retire_account(const std::string& dir);

// The index of the directory; missing, unreadable, foreign-key or malformed files give the
// empty index. Never fails.
Index load_index(const vault::Key& key, const std::string& dir);

// Seals and writes the index whole; fails with the sealing or the operating system's text.
Status save_index(const vault::Key& key, const std::string& dir, const Index& index);

// The heads, newest first (reverse storing order, no sorting). Never fails.
std::vector<StoredHead> list_heads(const vault::Key& key, const std::string& dir);

// The uids of all stored heads and of the messages removed locally but left on the server.
// Never fails (an unreadable index gives the empty set).
std::set<std::string> seen_uids(const vault::Key& key, const std::string& dir);

// Stores a message under the next free number and appends its head; a uid already known
// (see seen_uids, exact comparison) stores nothing and succeeds. The message file is on disk
// before the index names it. Fails with the operating system's text, also when "index.json"
// exists but cannot be read; on failure nothing stored before is changed. Without a running sync
// it is one SyncRun with a single message and clears leftovers like SyncRun::begin; while a sync
// runs it writes under the store lock alone and leaves the leftovers to that sync.
Status add_message(const vault::Key& key, const std::string& dir, const std::string& uid, std::string_view raw,
                   const std::string& from, const std::string& subject, const std::string& date);

// The raw bytes of "<num>.msg", whether or not the index names it. Fails with
// "Lokale Nachricht nicht gefunden" when the file is missing or not an envelope, or with the
// vault's text when it does not open under the key.
Result<std::string> read_raw(const vault::Key& key, const std::string& dir, std::uint64_t num);

// Sets the read mark of the first head with this number, then rewrites the index (also when
// no head matched). Without an index that opens under the key nothing is written. Fails with the
// operating system's text.
Status set_seen(const vault::Key& key, const std::string& dir, std::uint64_t num, bool seen);

// Sets the flag mark like set_seen does the read mark.
Status set_flagged(const vault::Key& key, const std::string& dir, std::uint64_t num, bool flagged);

// Drops every head with this number and deletes "<num>.msg" (a missing file is fine). The
// dropped uids are remembered (removed_uids), so no later sync fetches them again, whether or
// not the server still holds them. The index is saved before the file goes, so a failure leaves
// no head without its file. Without an index that opens under the key nothing is written or
// deleted. Fails with the operating system's text.
Status remove(const vault::Key& key, const std::string& dir, std::uint64_t num);

// The envelope in a file; absent when the file cannot be read or is not exactly the JSON form
// of an envelope (white space around it allowed).
std::optional<vault::Sealed> read_sealed(const std::string& path);

// Writes the envelope's compact JSON as the whole file through a temporary file, fsync and
// rename, creating missing directories; fails with the operating system's text.
Status write_sealed(const std::string& path, const vault::Sealed& envelope);

// How many fetched messages a sync keeps before it writes them to the index, and for how long.
inline constexpr std::size_t sync_batch_messages = 256;
inline constexpr std::chrono::seconds sync_batch_time{2};

// The store side of one POP3 sync of an account directory. It holds the directory's sync lock
// from begin until it is destroyed, so a second sync of the same account waits for this one and
// then sees what it stored (nothing is fetched twice). The index stays in memory for the whole
// run; store() writes each message's file, commit() makes a batch durable (files, then the
// index), and only then may the caller delete the batch on the server. A crash loses at most the
// messages after the last commit, which no DELE has reached. The directory's store lock is held
// only inside these calls, so the routes' reads and changes go on while the caller waits for
// its server; commit merges what they changed meanwhile.
class SyncRun {
public:
    // Waits for a running sync of the directory, reads the index and removes what an interrupted
    // write left behind: temporaries, and message files at or above the index's next number that
    // no head names (their uid is unknown, so they are fetched again; they were never deleted on
    // the server, since DELE follows the index write). Without an index that opens under this
    // key no message file is deleted, and new numbers start above every file present (a store
    // without an index gets one before its first message file, so only a lost index leaves
    // files without one). Fails with
    // moved_text when a generation is given and store_generation(dir) is another, else only when
    // memory runs out; when the index cannot be read, store() fails with the operating system's
    // text.
    static Result<std::unique_ptr<SyncRun>> begin(const vault::Key& key, const std::string& dir,
                                                  std::optional<std::uint64_t> generation = std::nullopt);

    ~SyncRun();
    SyncRun(const SyncRun&) = delete;
    SyncRun& operator=(const SyncRun&) = delete;

    // True for a uid that is stored, pending in this run, or removed locally: not to fetch.
    bool is_known(const std::string& uid) const;

    // Notes a uid of the server's complete listing; once the listing has ended (listing_done),
    // the next commit forgets every removed uid that was not listed, since its message is gone
    // from the server and cannot come back.
    void listed(const std::string& uid);
    void listing_done();

    // Writes the message's file under the next free number and keeps its head for the next
    // commit; a known uid stores nothing and succeeds. Fails with the sealing or the operating
    // system's text (or the text of an index that could not be read).
    Status store(const std::string& uid, std::string_view raw, const std::string& from, const std::string& subject,
                 const std::string& date);

    // Messages stored since the last commit.
    std::size_t pending() const;

    // True when the batch is full or its oldest message waits longer than sync_batch_time.
    bool commit_due() const;

    // Makes the pending messages durable: their files are synced to disk, then the index, with
    // their heads appended to what the store holds now, is written. Without pending messages it
    // writes only when removed uids are to be forgotten. A message whose uid reached the index
    // meanwhile (add_message) is dropped from the batch. On failure the pending files are
    // deleted and the error returned; the messages committed before stay stored. Once the store
    // was moved or dropped (moved_text) nothing is written or deleted any more.
    Status commit();

    // Fails with moved_text once the store was moved, replaced or dropped since begin: then no
    // DELE may follow, since what this run committed may now lie under another key's name.
    Status still_in_place() const;

private:
    struct State;
    explicit SyncRun(std::unique_ptr<State> state);
    static void begin_state(State& state);
    static Result<std::unique_ptr<SyncRun>> begin_locked(const vault::Key& key, const std::string& dir,
                                                         std::unique_lock<std::mutex> sync_lock,
                                                         std::optional<std::uint64_t> generation);
    friend Status add_message(const vault::Key& key, const std::string& dir, const std::string& uid,
                              std::string_view raw, const std::string& from, const std::string& subject,
                              const std::string& date);
    std::unique_ptr<State> state_;
};

}  // namespace dravenor::localstore

template <>
struct dravenor::json::Record<dravenor::localstore::StoredHead> {
    static constexpr const char* name = "StoredHead";
    static auto fields() {
        using H = dravenor::localstore::StoredHead;
        return std::make_tuple(required("uid", &H::uid), optional("num", &H::num), optional("from", &H::from),
                               optional("subject", &H::subject), optional("date", &H::date),
                               optional("seen", &H::seen), optional("flagged", &H::flagged));
    }
};

template <>
struct dravenor::json::Record<dravenor::localstore::Index> {
    static constexpr const char* name = "Index";
    static auto fields() {
        using I = dravenor::localstore::Index;
        // removed_uids is read on its own, so that a malformed value cannot cost the heads.
        return std::make_tuple(optional("heads", &I::heads), optional("next_num", &I::next_num));
    }
};
