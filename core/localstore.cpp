#include "localstore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "files.hpp"

namespace dravenor::localstore {
namespace {

namespace fs = std::filesystem;

constexpr const char* not_found_text = "Lokale Nachricht nicht gefunden";
constexpr const char* numbers_exhausted_text = "Keine freie Nachrichtennummer im lokalen Speicher";

Error out_of_memory() { return fail(files::os_error_text(ENOMEM)); }

std::string index_path(const std::string& dir) { return (fs::path(dir) / "index.json").string(); }

std::string message_path(const std::string& dir, std::uint64_t num) {
    return (fs::path(dir) / (std::to_string(num) + ".msg")).string();
}

// An envelope read from disk, or why not: os_error is set only when the file exists (or may
// exist) but reading it failed; a file that is not an envelope leaves it 0.
struct EnvelopeRead {
    std::optional<vault::Sealed> envelope;
    int os_error = 0;
};

EnvelopeRead read_envelope(const std::string& path) {
    int os_error = 0;
    auto text = files::read_file(path, os_error);
    if (!text) return {std::nullopt, os_error};
    auto envelope = json::from_text<vault::Sealed>(*text);
    if (!envelope) return {};
    return {std::move(*envelope), 0};
}

// The plaintext of an index; none when the heads or next_num cannot be read. removed_uids is
// taken only when it is a list, and only its texts: the heads matter more than a hint.
std::optional<Index> parse_index(std::string_view plain) {
    auto node = json::parse(plain);
    if (!node) return std::nullopt;
    Index index;
    if (json::read_value(*node, index)) return std::nullopt;
    const json::Node* removed = json::find_member(*node, "removed_uids");
    if (removed != nullptr && removed->kind == json::Node::Kind::Array) {
        for (const auto& item : removed->items) {
            if (item.kind == json::Node::Kind::String) index.removed_uids.push_back(item.text);
        }
    }
    return index;
}

std::optional<Index> decode_index(const vault::Key& key, const vault::Sealed& envelope) {
    auto plain = vault::open(key, envelope);
    if (!plain) return std::nullopt;
    return parse_index(*plain);
}

// The index as a changing operation needs it. A missing, foreign-key or malformed file counts
// as empty (opened false), but a file that exists and cannot be read must not be replaced by an
// empty index: that would throw away every head on a passing I/O fault.
struct LoadedIndex {
    Index index;
    bool opened = false;  // the file exists and opened under the key
    bool exists = false;
};

Result<LoadedIndex> load_for_change_detail(const vault::Key& key, const std::string& dir) {
    auto read = read_envelope(index_path(dir));
    if (read.os_error != 0 && read.os_error != ENOENT) return fail(files::os_error_text(read.os_error));
    LoadedIndex loaded;
    loaded.exists = read.os_error != ENOENT;
    if (!read.envelope) return loaded;
    if (auto index = decode_index(key, *read.envelope)) {
        loaded.index = std::move(*index);
        loaded.opened = true;
    }
    return loaded;
}

Result<Index> load_for_change(const vault::Key& key, const std::string& dir) {
    auto loaded = load_for_change_detail(key, dir);
    if (!loaded) return loaded.take_error();
    return std::move(loaded->index);
}

std::string index_text(const Index& index) {
    auto value = json::write_value<nlohmann::ordered_json>(index);
    // Without local removals the file keeps exactly the two-key form older readers know.
    if (!index.removed_uids.empty()) value["removed_uids"] = index.removed_uids;
    return json::dump(value);
}

// The number of a file name that this store writes ("0.msg", "17.msg"); other names give none.
std::optional<std::uint64_t> message_number(const std::string& name) {
    constexpr std::string_view suffix = ".msg";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    std::string_view digits(name.data(), name.size() - suffix.size());
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What the process shares about one directory: an account directory, or the "pop3" directory
// above the account directories (only moving and moves are used there). The locks are taken in
// the order written in localstore.hpp: sync, store, then the moving lock of the parent.
struct DirState {
    std::mutex sync;                        // one sync at a time
    std::recursive_mutex store;             // every change of the directory's files
    std::shared_mutex moving;               // writes below share it; a move holds it alone
    std::uint64_t generation = 0;           // guarded by store: counts the index writes
    std::atomic<std::uint64_t> moves{0};    // counted up under store (account) or moving (parent)
    std::atomic<int> syncs_running{0};
};

// A directory's name as the registry knows it: absolute, lexically normal, no trailing slash.
std::string normal_name(const std::string& dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (ec) absolute = fs::path(dir);
    std::string name = absolute.lexically_normal().string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

DirState& registered_state(const std::string& name) {
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<DirState>> dirs;
        // Used only if the registry cannot grow: coarser, but still correct.
        DirState fallback;
    };
    // Never destroyed, so a request thread still running at exit finds it intact.
    static Registry* registry = new Registry;
    try {
        std::lock_guard guard(registry->mutex);
        auto& slot = registry->dirs[name];
        if (!slot) slot = std::make_unique<DirState>();
        return *slot;
    } catch (const std::exception&) {
        return registry->fallback;
    }
}

// The state of a directory (paths are compared after making them absolute and lexically normal).
DirState& dir_state(const std::string& dir) {
    try {
        return registered_state(normal_name(dir));
    } catch (const std::exception&) {
        return registered_state("");
    }
}

// The state of the directory that holds this account directory (base/"pop3").
DirState& parent_state(const std::string& dir) {
    try {
        return registered_state(fs::path(normal_name(dir)).parent_path().string());
    } catch (const std::exception&) {
        return registered_state("");
    }
}

// Held by every write into an account directory, after its store lock.
using WriteGuard = std::shared_lock<std::shared_mutex>;

Status save_index_locked(const vault::Key& key, const std::string& dir, const Index& index);

template <class Mark>
Status set_mark(const vault::Key& key, const std::string& dir, std::uint64_t num, Mark StoredHead::*mark, Mark value) {
    std::lock_guard lock(dir_state(dir).store);
    WriteGuard writing(parent_state(dir).moving);
    auto loaded = load_for_change_detail(key, dir);
    if (!loaded) return loaded.take_error();
    // No head to mark; a missing or foreign index is not replaced by one of this key.
    if (!loaded->opened) return Status::success();
    auto& heads = loaded->index.heads;
    auto head = std::find_if(heads.begin(), heads.end(), [&](const StoredHead& candidate) { return candidate.num == num; });
    if (head != heads.end()) (*head).*mark = value;
    return save_index_locked(key, dir, loaded->index);
}

// A name that write_file_atomic gives its temporaries of this store's files.
bool is_leftover_temporary(const std::string& name) {
    auto target = files::temporary_target(name);
    return target && (*target == "index.json" || message_number(std::string(*target)).has_value());
}

// Hands a file's content to the writer it is given, piece by piece.
using Content = std::function<Status(const std::function<Status(std::string_view)>& write)>;

// Creates a file that must not exist yet (mode 0600) and returns its descriptor; os_error is
// EEXIST when the path is taken.
Result<int> create_new_file(const std::string& path, int& os_error) {
    os_error = 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        os_error = errno;
        return fail(files::os_error_text(os_error));
    }
    return fd;
}

// Writes the content of a file just made by create_new_file and closes it, without waiting for
// the disk: a sync's commit syncs a whole batch of them at once. The content comes in pieces, so
// a large sealed message is never held whole a second time. A file whose content or write fails
// is removed; one cut short by a crash is never named by the index and goes at the next
// SyncRun::begin.
Status fill_unsynced_file(int fd, const std::string& path, const Content& content) {
    auto write_piece = [&](std::string_view piece) -> Status {
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(files::os_error_text(errno));
            done += static_cast<std::size_t>(n);
        }
        return Status::success();
    };
    if (Status written = content(write_piece); !written) {
        ::close(fd);
        ::unlink(path.c_str());
        return written;
    }
    // Starts the write-back now, while the sync waits for its next message; the commit's
    // fdatasync then mostly finds it done.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return fail(files::os_error_text(code));
    }
    return Status::success();
}

// Writes a whole file that must not exist yet, without waiting for the disk; os_error is EEXIST
// when the path is taken.
Status write_unsynced_file(const std::string& path, std::string_view content, int& os_error) {
    auto created = create_new_file(path, os_error);
    if (!created) return created.take_error();
    return fill_unsynced_file(*created, path, [&](const std::function<Status(std::string_view)>& write) {
        return write(content);
    });
}

// Brings a written file's data to the disk.
Status sync_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(files::os_error_text(errno));
    int rc = ::fdatasync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0) return fail(files::os_error_text(code));
    return Status::success();
}

// Brings the files' data to the disk, several at a time: each fdatasync mostly waits for the
// disk, which serves many at once (a batch of 256 syncs about ten times faster this way).
Status sync_files(const std::vector<std::string>& paths) {
    constexpr std::size_t most_threads = 16;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    Status first = Status::success();
    auto work = [&] {
        for (std::size_t i; (i = next++) < paths.size();) {
            Status synced = sync_file(paths[i]);
            std::lock_guard lock(mutex);
            if (!synced && first.ok()) first = synced;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < std::min(most_threads, paths.size()); ++t) helpers.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer helpers, or none: the calling thread does the rest.
    }
    work();
    for (auto& helper : helpers) helper.join();
    return first;
}

// Creates the directory and its missing parents, each made durable in its own parent, so a
// crash cannot lose the account directory after the caller was told a message is stored.
void make_directories(const fs::path& dir) {
    std::vector<fs::path> created;
    std::error_code ec;
    for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
        created.push_back(d);
        if (d == d.parent_path()) break;
    }
    if (created.empty()) return;
    files::create_directories(dir.string());
    for (const auto& d : created) sync_directory(d.parent_path());
}

// The highest number of a message file in the directory, if any; a missing directory has none.
// Fails with the operating system's text when the directory cannot be listed.
Result<std::optional<std::uint64_t>> highest_message_file(const std::string& dir) {
    std::optional<std::uint64_t> highest;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return highest;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto num = message_number(it->path().filename().string());
        if (num && (!highest || *num > *highest)) highest = num;
    }
    if (ec) return fail(files::os_error_text(ec.value()));
    return highest;
}

// Numbers continue above every message file present, so no file is ever replaced.
std::uint64_t number_above(std::uint64_t next, std::optional<std::uint64_t> highest) {
    if (!highest) return next;
    if (*highest == std::numeric_limits<std::uint64_t>::max()) return *highest;
    return std::max(next, *highest + 1);
}

// The caller holds the directory's store lock and its WriteGuard.
Status save_index_locked(const vault::Key& key, const std::string& dir, const Index& index) {
    DirState& state = dir_state(dir);
    try {
        auto sealed = vault::seal(key, index_text(index));
        if (!sealed) return sealed.take_error();
        // Counted also when the write fails: the file may have changed all the same.
        ++state.generation;
        return write_sealed(index_path(dir), *sealed);
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

// add_message while a sync of the directory runs: the whole change under the store lock, without
// the sync lock. The running sync's files are never touched (O_EXCL), and its commit merges
// this head and drops a message of the same uid from its batch.
Status add_beside_sync(const vault::Key& key, const std::string& dir, const std::string& uid, std::string_view raw,
                       const std::string& from, const std::string& subject, const std::string& date) {
    std::lock_guard lock(dir_state(dir).store);
    WriteGuard writing(parent_state(dir).moving);
    auto loaded = load_for_change_detail(key, dir);
    if (!loaded) return loaded.take_error();
    Index& index = loaded->index;
    if (std::any_of(index.heads.begin(), index.heads.end(), [&](const StoredHead& head) { return head.uid == uid; }) ||
        std::find(index.removed_uids.begin(), index.removed_uids.end(), uid) != index.removed_uids.end()) {
        return Status::success();
    }
    auto sealed = vault::seal(key, raw);
    if (!sealed) return sealed.take_error();
    std::string text = json::to_text(*sealed);
    auto highest = highest_message_file(dir);
    if (!highest) return highest.take_error();
    std::uint64_t num = number_above(index.next_num, *highest);
    for (const auto& head : index.heads) num = number_above(num, head.num);
    make_directories(fs::path(dir));
    if (!loaded->exists) {
        // As in SyncRun::store: the index comes before the first message file.
        Index first = index;
        first.next_num = std::max(first.next_num, num);
        if (auto st = save_index_locked(key, dir, first); !st) return st;
    }
    for (;;) {
        if (num == std::numeric_limits<std::uint64_t>::max()) return fail(numbers_exhausted_text);
        int os_error = 0;
        Status written = write_unsynced_file(message_path(dir, num), text, os_error);
        if (!written && os_error == EEXIST) {
            ++num;
            continue;
        }
        if (!written) return written;
        break;
    }
    std::string path = message_path(dir, num);
    if (auto st = sync_file(path); !st) {
        ::unlink(path.c_str());
        return st;
    }
    sync_directory(fs::path(dir));
    index.heads.push_back(StoredHead{uid, num, from, subject, date, false, false});
    index.next_num = std::max(index.next_num, num + 1);
    if (auto st = save_index_locked(key, dir, index); !st) {
        ::unlink(path.c_str());
        return st;
    }
    return Status::success();
}

}  // namespace

Result<std::string> account_dir(const std::string& base, std::string_view account_id) {
    if (account_id.empty() || account_id.size() > 64 ||
        !std::all_of(account_id.begin(), account_id.end(), is_plain_name_char)) {
        return fail(bad_account_id_text);
    }
    try {
        return (fs::path(base) / "pop3" / fs::path(std::string(account_id))).string();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

AccountLock lock_account(const std::string& dir) { return AccountLock(dir_state(dir).store); }

bool sync_running(const std::string& dir) { return dir_state(dir).syncs_running.load() > 0; }

std::uint64_t store_generation(const std::string& dir) {
    return dir_state(dir).moves.load() + parent_state(dir).moves.load();
}

Result<bool> move_store(const std::string& base, const std::string& to) {
    try {
        std::string from = (fs::path(base) / "pop3").string();
        DirState& state = dir_state(from);
        std::unique_lock moving(state.moving);
        ++state.moves;
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec == std::errc::no_such_file_or_directory) return false;
        if (ec) return fail(files::os_error_text(ec.value()));
        return true;
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

void retire_store(const std::string& base) {
    try {
        DirState& state = dir_state((fs::path(base) / "pop3").string());
        std::unique_lock moving(state.moving);
        ++state.moves;
    } catch (const std::exception&) {
        // Only the path could not be built; then no sync can have begun below it either.
    }
}

void retire_account(const std::string& dir) {
    DirState& state = dir_state(dir);
    std::lock_guard lock(state.store);
    ++state.moves;
}

std::optional<vault::Sealed> read_sealed(const std::string& path) {
    try {
        return read_envelope(path).envelope;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Status write_sealed(const std::string& path, const vault::Sealed& envelope) {
    try {
        fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) make_directories(parent);
        return files::write_file_atomic(path, vault::envelope_text(envelope));
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Index load_index(const vault::Key& key, const std::string& dir) {
    try {
        auto read = read_envelope(index_path(dir));
        if (!read.envelope) return Index{};
        return decode_index(key, *read.envelope).value_or(Index{});
    } catch (const std::exception&) {
        return Index{};
    }
}

Status save_index(const vault::Key& key, const std::string& dir, const Index& index) {
    std::lock_guard lock(dir_state(dir).store);
    WriteGuard writing(parent_state(dir).moving);
    return save_index_locked(key, dir, index);
}

std::vector<StoredHead> list_heads(const vault::Key& key, const std::string& dir) {
    Index index = load_index(key, dir);
    std::reverse(index.heads.begin(), index.heads.end());
    return std::move(index.heads);
}

std::set<std::string> seen_uids(const vault::Key& key, const std::string& dir) {
    try {
        Index index = load_index(key, dir);
        std::set<std::string> uids(index.removed_uids.begin(), index.removed_uids.end());
        for (const auto& head : index.heads) uids.insert(head.uid);
        return uids;
    } catch (const std::exception&) {
        return {};
    }
}

Status add_message(const vault::Key& key, const std::string& dir, const std::string& uid, std::string_view raw,
                   const std::string& from, const std::string& subject, const std::string& date) {
    try {
        // Only tried: the caller may hold the store lock, which a running sync waits for.
        std::unique_lock sync_lock(dir_state(dir).sync, std::try_to_lock);
        if (!sync_lock.owns_lock()) return add_beside_sync(key, dir, uid, raw, from, subject, date);
        auto run = SyncRun::begin_locked(key, dir, std::move(sync_lock), std::nullopt);
        if (!run) return run.take_error();
        if (auto st = (*run)->store(uid, raw, from, subject, date); !st) return st;
        return (*run)->commit();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Result<std::string> read_raw(const vault::Key& key, const std::string& dir, std::uint64_t num) {
    try {
        auto envelope = read_sealed(message_path(dir, num));
        if (!envelope) return fail(not_found_text);
        return vault::open(key, *envelope);
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Status set_seen(const vault::Key& key, const std::string& dir, std::uint64_t num, bool seen) {
    try {
        return set_mark(key, dir, num, &StoredHead::seen, seen);
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Status set_flagged(const vault::Key& key, const std::string& dir, std::uint64_t num, bool flagged) {
    try {
        return set_mark(key, dir, num, &StoredHead::flagged, flagged);
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Status remove(const vault::Key& key, const std::string& dir, std::uint64_t num) {
    std::lock_guard lock(dir_state(dir).store);
    WriteGuard writing(parent_state(dir).moving);
    try {
        auto loaded = load_for_change_detail(key, dir);
        if (!loaded) return loaded.take_error();
        // Without an index of this key nothing tells which file is which: nothing is deleted.
        if (!loaded->opened) return Status::success();
        Index& index = loaded->index;
        auto& heads = index.heads;
        for (auto it = heads.begin(); it != heads.end();) {
            if (it->num != num) {
                ++it;
                continue;
            }
            // The server may still hold it (mail left there, or a deleting sync that never
            // reached QUIT); the next sync keeps the uid only while the server lists it.
            auto& removed = index.removed_uids;
            if (std::find(removed.begin(), removed.end(), it->uid) == removed.end()) removed.push_back(it->uid);
            it = heads.erase(it);
        }
        if (auto st = save_index_locked(key, dir, index); !st) return st;
        ::unlink(message_path(dir, num).c_str());
        return Status::success();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

struct SyncRun::State {
    vault::Key key{};
    std::string dir;
    DirState* shared = nullptr;
    DirState* parent = nullptr;
    std::unique_lock<std::mutex> sync_lock;
    std::optional<std::string> broken;  // why the index could not be read
    bool index_missing = false;         // no "index.json" at begin, none written since

    Index index;                  // as last read or written by this run
    std::uint64_t generation = 0;  // shared->generation when index was read or written
    std::uint64_t moves = 0;        // shared->moves at begin
    std::uint64_t parent_moves = 0;  // parent->moves at begin
    std::uint64_t next_num = 0;
    std::unordered_set<std::string> known;
    std::unordered_set<std::string> removed_at_start;
    std::unordered_set<std::string> removed_listed;
    std::unordered_set<std::string> to_forget;

    std::vector<StoredHead> pending;
    std::chrono::steady_clock::time_point batch_started;

    ~State() {
        if (sync_lock.owns_lock()) --shared->syncs_running;
        vault::wipe(key.data(), key.size());
    }

    // Whether the directory is still the one this run began in. The caller holds the store lock
    // and the WriteGuard, under which the counts change.
    bool in_place() const { return shared->moves.load() == moves && parent->moves.load() == parent_moves; }

    // Deletes the files of a batch that will not be committed: no head names them. Once the
    // directory moved they went with it, and the paths may name another store's files.
    void discard_pending() {
        if (in_place()) {
            for (const auto& head : pending) ::unlink(message_path(dir, head.num).c_str());
        }
        pending.clear();
    }
};

SyncRun::SyncRun(std::unique_ptr<State> state) : state_(std::move(state)) {}

SyncRun::~SyncRun() {
    if (!state_) return;
    std::lock_guard lock(state_->shared->store);
    WriteGuard writing(state_->parent->moving);
    state_->discard_pending();
}

Result<std::unique_ptr<SyncRun>> SyncRun::begin(const vault::Key& key, const std::string& dir,
                                                std::optional<std::uint64_t> generation) {
    try {
        std::unique_lock sync_lock(dir_state(dir).sync);
        return begin_locked(key, dir, std::move(sync_lock), generation);
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Result<std::unique_ptr<SyncRun>> SyncRun::begin_locked(const vault::Key& key, const std::string& dir,
                                                       std::unique_lock<std::mutex> sync_lock,
                                                       std::optional<std::uint64_t> generation) {
    try {
        auto state = std::make_unique<State>();
        state->key = key;
        state->dir = dir;
        state->shared = &dir_state(dir);
        state->parent = &parent_state(dir);
        state->sync_lock = std::move(sync_lock);
        ++state->shared->syncs_running;
        std::lock_guard lock(state->shared->store);
        WriteGuard writing(state->parent->moving);
        state->moves = state->shared->moves.load();
        state->parent_moves = state->parent->moves.load();
        // The key was read for a store that has moved away since: this directory is not its own.
        if (generation && *generation != state->moves + state->parent_moves) return fail(moved_text);
        begin_state(*state);
        return std::unique_ptr<SyncRun>(new SyncRun(std::move(state)));
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

void SyncRun::begin_state(State& s) {
    auto loaded = load_for_change_detail(s.key, s.dir);
    if (!loaded) {
        s.broken = loaded.error();
        return;
    }
    s.index = std::move(loaded->index);
    s.generation = s.shared->generation;
    s.index_missing = !loaded->exists;

    std::unordered_set<std::uint64_t> named;
    // Every number below this one was given out by a commit; a file there that no head names
    // may be the only copy of a message (its index was lost), so it stays.
    std::uint64_t given_out = s.index.next_num;
    for (const auto& head : s.index.heads) {
        named.insert(head.num);
        s.known.insert(head.uid);
        given_out = number_above(given_out, head.num);
    }
    for (const auto& uid : s.index.removed_uids) {
        s.known.insert(uid);
        s.removed_at_start.insert(uid);
    }

    // Only an index that opened tells which files are orphans. Without one, every file may be
    // the only copy of its message; the files of an index under another key must stay too, they
    // may still be opened with that key.
    bool orphans_known = loaded->opened;
    std::optional<std::uint64_t> highest;
    std::error_code ec;
    fs::directory_iterator it(s.dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        s.broken = files::os_error_text(ec.value());
    } else if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::string path = it->path().string();
            if (is_leftover_temporary(name)) {
                ::unlink(path.c_str());
                continue;
            }
            auto num = message_number(name);
            if (!num) continue;
            if (orphans_known && *num >= given_out && named.count(*num) == 0) {
                // A file cut short by a crash, or one of ours that never reached the index.
                auto envelope = read_sealed(path);
                if (!envelope || vault::open(s.key, *envelope)) {
                    ::unlink(path.c_str());
                    continue;
                }
            }
            if (!highest || *num > *highest) highest = num;
        }
        if (ec) s.broken = files::os_error_text(ec.value());
    }
    s.next_num = number_above(s.index.next_num, highest);
}

bool SyncRun::is_known(const std::string& uid) const { return state_->known.count(uid) != 0; }

void SyncRun::listed(const std::string& uid) {
    if (state_->removed_at_start.count(uid) != 0) state_->removed_listed.insert(uid);
}

void SyncRun::listing_done() {
    for (const auto& uid : state_->removed_at_start) {
        if (state_->removed_listed.count(uid) == 0) state_->to_forget.insert(uid);
    }
    state_->removed_listed.clear();
}

Status SyncRun::store(const std::string& uid, std::string_view raw, const std::string& from,
                      const std::string& subject, const std::string& date) {
    State& s = *state_;
    if (s.broken) return fail(*s.broken);
    try {
        if (s.known.count(uid) != 0) return Status::success();
        std::uint64_t num = 0;
        std::string path;
        int fd = -1;
        // Writes into the directory share its move lock, so a move waits for this file; the store
        // lock is needed only to take the number. The sealing and writing, the long part, runs
        // without it, since no other operation touches a file the index does not name.
        std::unique_lock lock(s.shared->store);
        WriteGuard writing(s.parent->moving);
        // Checked before the directory is made: a moved store must not grow back under this key.
        if (!s.in_place()) return fail(moved_text);
        make_directories(fs::path(s.dir));
        if (s.index_missing) {
            // An index comes before the first message file, so that files without an index are
            // always those of a lost one (kept), never the leftovers of a first batch (cleared).
            Index first = s.index;
            first.next_num = std::max(first.next_num, s.next_num);
            if (auto st = save_index_locked(s.key, s.dir, first); !st) return st;
            s.index = std::move(first);
            s.generation = s.shared->generation;
            s.index_missing = false;
        }
        for (;;) {
            if (s.next_num == std::numeric_limits<std::uint64_t>::max()) return fail(numbers_exhausted_text);
            num = s.next_num;
            path = message_path(s.dir, num);
            int os_error = 0;
            auto created = create_new_file(path, os_error);
            // A file of that number appeared meanwhile (not through this run): never replace it.
            if (!created && os_error == EEXIST) {
                ++s.next_num;
                continue;
            }
            if (!created) return created.take_error();
            fd = *created;
            s.next_num = num + 1;
            break;
        }
        lock.unlock();
        // Sealed straight into the file: the envelope of a large message is never held whole.
        auto sealed_text = [&](const std::function<Status(std::string_view)>& write) {
            return vault::seal_text(s.key, raw, write);
        };
        if (Status written = fill_unsynced_file(fd, path, sealed_text); !written) return written;
        writing.unlock();
        lock.lock();
        if (s.pending.empty()) s.batch_started = std::chrono::steady_clock::now();
        s.pending.push_back(StoredHead{uid, num, from, subject, date, false, false});
        s.known.insert(uid);
        return Status::success();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

std::size_t SyncRun::pending() const { return state_->pending.size(); }

bool SyncRun::commit_due() const {
    const State& s = *state_;
    if (s.pending.empty()) return false;
    return s.pending.size() >= sync_batch_messages || std::chrono::steady_clock::now() - s.batch_started >= sync_batch_time;
}

Status SyncRun::still_in_place() const {
    const State& s = *state_;
    std::lock_guard lock(s.shared->store);
    WriteGuard writing(s.parent->moving);
    if (!s.in_place()) return fail(moved_text);
    return Status::success();
}

Status SyncRun::commit() {
    State& s = *state_;
    if (s.pending.empty() && s.to_forget.empty()) return Status::success();
    std::lock_guard lock(s.shared->store);
    WriteGuard writing(s.parent->moving);
    try {
        auto failed = [&](Status status) {
            s.discard_pending();
            return status;
        };
        if (!s.in_place()) {
            s.to_forget.clear();
            return failed(fail(moved_text));
        }
        if (s.broken) return failed(fail(*s.broken));
        std::vector<std::string> paths;
        for (const auto& head : s.pending) paths.push_back(message_path(s.dir, head.num));
        if (auto st = sync_files(paths); !st) return failed(st);
        if (!s.pending.empty()) sync_directory(fs::path(s.dir));

        // The routes may have marked, removed or added messages since this run last saw the index.
        Index next;
        if (s.generation == s.shared->generation) {
            next = s.index;
        } else {
            auto reloaded = load_for_change(s.key, s.dir);
            if (!reloaded) return failed(reloaded.take_error());
            next = std::move(*reloaded);
            std::unordered_set<std::string> present(next.removed_uids.begin(), next.removed_uids.end());
            for (const auto& head : next.heads) present.insert(head.uid);
            std::erase_if(s.pending, [&](const StoredHead& head) {
                if (present.count(head.uid) == 0) return false;
                ::unlink(message_path(s.dir, head.num).c_str());
                return true;
            });
        }
        next.heads.insert(next.heads.end(), s.pending.begin(), s.pending.end());
        next.next_num = std::max(next.next_num, s.next_num);
        if (!s.to_forget.empty()) {
            auto& removed = next.removed_uids;
            removed.erase(std::remove_if(removed.begin(), removed.end(),
                                         [&](const std::string& uid) { return s.to_forget.count(uid) != 0; }),
                          removed.end());
        }
        if (auto st = save_index_locked(s.key, s.dir, next); !st) return failed(st);
        s.index = std::move(next);
        s.generation = s.shared->generation;
        s.pending.clear();
        s.to_forget.clear();
        return Status::success();
    } catch (const std::exception&) {
        s.discard_pending();
        return out_of_memory();
    }
}

}  // namespace dravenor::localstore
