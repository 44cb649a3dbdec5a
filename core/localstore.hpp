#pragma once
// The local store of POP3 mail: per account one directory with a sealed "index.json" (the short
// heads of the stored messages) and one sealed "<n>.msg" per message holding its raw bytes.
// Every file is a vault envelope under the master key and is replaced through a temporary file
// and a rename, so a reader never meets a half-written file.
//
// Every operation that changes an account directory holds that directory's lock (see
// lock_account) for its whole read-modify-write, so overlapping calls from the request threads
// lose nothing. Readers take no lock.

#include <cstdint>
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
    // Uids of messages deleted here while their account leaves mail on the server, so the next
    // sync does not fetch them again. Written only when non-empty; older readers skip the key.
    std::vector<std::string> removed_uids;
};

// Whether the server still holds a message that is removed locally.
enum class OnServer { Left, Deleted };

// The error text for an account id that is not a plain directory name.
inline constexpr const char* bad_account_id_text = "Ungültige Konto-ID für den lokalen Speicher";

// base/"pop3"/<id>. Fails with bad_account_id_text unless the id is 1 to 64 ASCII letters,
// digits, "-" or "_", so an id can never leave the "pop3" directory. Creates nothing.
Result<std::string> account_dir(const std::string& base, std::string_view account_id);

// The process-wide lock of one account directory (paths are compared after making them
// absolute and lexically normal). It is recursive: the holder may call every function below.
// sync runs hold it for their whole run. Take it without holding any other lock that a store
// operation on another thread could be waiting for, and hold one account's lock at a time.
using AccountLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] AccountLock lock_account(const std::string& dir);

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
// exists but cannot be read; on failure nothing stored before is changed.
Status add_message(const vault::Key& key, const std::string& dir, const std::string& uid, std::string_view raw,
                   const std::string& from, const std::string& subject, const std::string& date);

// The raw bytes of "<num>.msg", whether or not the index names it. Fails with
// "Lokale Nachricht nicht gefunden" when the file is missing or not an envelope, or with the
// vault's text when it does not open under the key.
Result<std::string> read_raw(const vault::Key& key, const std::string& dir, std::uint64_t num);

// Sets the read mark of the first head with this number, then rewrites the index (also when
// no head matched). Fails with the operating system's text.
Status set_seen(const vault::Key& key, const std::string& dir, std::uint64_t num, bool seen);

// Sets the flag mark like set_seen does the read mark.
Status set_flagged(const vault::Key& key, const std::string& dir, std::uint64_t num, bool flagged);

// Drops every head with this number and deletes "<num>.msg" (a missing file is fine). With
// OnServer::Left the dropped uids are remembered so they are not fetched again. The index is
// saved before the file goes, so a failure leaves no head without its file. Fails with the
// operating system's text.
Status remove(const vault::Key& key, const std::string& dir, std::uint64_t num, OnServer on_server);

// The envelope in a file; absent when the file cannot be read or is not exactly the JSON form
// of an envelope (white space around it allowed).
std::optional<vault::Sealed> read_sealed(const std::string& path);

// Writes the envelope's compact JSON as the whole file through a temporary file, fsync and
// rename, creating missing directories; fails with the operating system's text.
Status write_sealed(const std::string& path, const vault::Sealed& envelope);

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
        return std::make_tuple(optional("heads", &I::heads), optional("next_num", &I::next_num),
                               optional("removed_uids", &I::removed_uids));
    }
};
