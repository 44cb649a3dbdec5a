#include "localstore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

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

Index decode_index(const vault::Key& key, const vault::Sealed& envelope) {
    auto plain = vault::open(key, envelope);
    if (!plain) return Index{};
    auto index = json::from_text<Index>(*plain);
    if (!index) return Index{};
    return std::move(*index);
}

// The index as a changing operation needs it. A missing, foreign-key or malformed file counts
// as empty, but a file that exists and cannot be read must not be replaced by an empty index:
// that would throw away every head on a passing I/O fault.
Result<Index> load_for_change(const vault::Key& key, const std::string& dir) {
    auto read = read_envelope(index_path(dir));
    if (read.envelope) return decode_index(key, *read.envelope);
    if (read.os_error != 0 && read.os_error != ENOENT) return fail(files::os_error_text(read.os_error));
    return Index{};
}

std::string index_text(const Index& index) {
    auto value = json::write_value<nlohmann::ordered_json>(index);
    // Without local removals the file keeps exactly the two-key form older readers know.
    if (index.removed_uids.empty()) value.erase("removed_uids");
    return json::dump(value);
}

bool is_known(const Index& index, const std::string& uid) {
    auto same = [&](const StoredHead& head) { return head.uid == uid; };
    if (std::any_of(index.heads.begin(), index.heads.end(), same)) return true;
    return std::find(index.removed_uids.begin(), index.removed_uids.end(), uid) != index.removed_uids.end();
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

// The highest number among the message files present; none for an empty or missing directory.
Result<std::optional<std::uint64_t>> highest_message_file(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::optional<std::uint64_t>{};
        return fail(files::os_error_text(ec.value()));
    }
    std::optional<std::uint64_t> highest;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        auto num = message_number(it->path().filename().string());
        if (num && (!highest || *num > *highest)) highest = num;
    }
    if (ec) return fail(files::os_error_text(ec.value()));
    return highest;
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

template <class Mark>
Status set_mark(const vault::Key& key, const std::string& dir, std::uint64_t num, Mark StoredHead::*mark, Mark value) {
    auto lock = lock_account(dir);
    auto index = load_for_change(key, dir);
    if (!index) return index.take_error();
    auto head = std::find_if(index->heads.begin(), index->heads.end(),
                             [&](const StoredHead& candidate) { return candidate.num == num; });
    if (head != index->heads.end()) (*head).*mark = value;
    return save_index(key, dir, *index);
}

bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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

AccountLock lock_account(const std::string& dir) {
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
        // Used only if the registry cannot grow: coarser, but still correct.
        std::recursive_mutex fallback;
    };
    // Never destroyed, so a request thread still running at exit finds it intact.
    static Registry* registry = new Registry;

    std::recursive_mutex* lock = &registry->fallback;
    try {
        std::error_code ec;
        fs::path absolute = fs::absolute(dir, ec);
        if (ec) absolute = fs::path(dir);
        std::string name = absolute.lexically_normal().string();
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        std::lock_guard guard(registry->mutex);
        auto& slot = registry->locks[name];
        if (!slot) slot = std::make_unique<std::recursive_mutex>();
        lock = slot.get();
    } catch (const std::exception&) {
    }
    return AccountLock(*lock);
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
        // Directories made here must reach the disk with the file, or a crash could lose the
        // whole account directory after the caller was told the message is stored.
        std::vector<fs::path> created;
        std::error_code ec;
        for (fs::path d = parent; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
            created.push_back(d);
            if (d == d.parent_path()) break;
        }
        if (!parent.empty()) files::create_directories(parent.string());
        if (auto st = files::write_file_atomic(path, json::to_text(envelope)); !st) return st;
        for (const auto& d : created) sync_directory(d.parent_path());
        return Status::success();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

Index load_index(const vault::Key& key, const std::string& dir) {
    try {
        auto read = read_envelope(index_path(dir));
        if (!read.envelope) return Index{};
        return decode_index(key, *read.envelope);
    } catch (const std::exception&) {
        return Index{};
    }
}

Status save_index(const vault::Key& key, const std::string& dir, const Index& index) {
    auto lock = lock_account(dir);
    try {
        auto sealed = vault::seal(key, index_text(index));
        if (!sealed) return sealed.take_error();
        return write_sealed(index_path(dir), *sealed);
    } catch (const std::exception&) {
        return out_of_memory();
    }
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
    auto lock = lock_account(dir);
    try {
        auto index = load_for_change(key, dir);
        if (!index) return index.take_error();
        if (is_known(*index, uid)) return Status::success();

        // Numbers continue above every message file present, so a file left by an index that
        // no longer reads (another master key, damage) or by a failed save is never replaced.
        auto highest = highest_message_file(dir);
        if (!highest) return highest.take_error();
        std::uint64_t num = index->next_num;
        if (*highest && **highest >= num) {
            if (**highest == std::numeric_limits<std::uint64_t>::max()) return fail(numbers_exhausted_text);
            num = **highest + 1;
        }
        if (num == std::numeric_limits<std::uint64_t>::max()) return fail(numbers_exhausted_text);

        auto sealed = vault::seal(key, raw);
        if (!sealed) return sealed.take_error();
        std::string path = message_path(dir, num);
        if (auto st = write_sealed(path, *sealed); !st) return st;

        index->next_num = num + 1;
        index->heads.push_back(StoredHead{uid, num, from, subject, date, false, false});
        if (auto st = save_index(key, dir, *index); !st) {
            // No head names the file, so it would only be an orphan.
            ::unlink(path.c_str());
            return st;
        }
        return Status::success();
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

Status remove(const vault::Key& key, const std::string& dir, std::uint64_t num, OnServer on_server) {
    auto lock = lock_account(dir);
    try {
        auto index = load_for_change(key, dir);
        if (!index) return index.take_error();
        auto& heads = index->heads;
        for (auto it = heads.begin(); it != heads.end();) {
            if (it->num != num) {
                ++it;
                continue;
            }
            auto& removed = index->removed_uids;
            if (on_server == OnServer::Left && std::find(removed.begin(), removed.end(), it->uid) == removed.end()) {
                removed.push_back(it->uid);
            }
            it = heads.erase(it);
        }
        if (auto st = save_index(key, dir, *index); !st) return st;
        ::unlink(message_path(dir, num).c_str());
        return Status::success();
    } catch (const std::exception&) {
        return out_of_memory();
    }
}

}  // namespace dravenor::localstore
