/*
 * Whole-file reads and crash-safe whole-file writes, built directly on POSIX calls. Both writers
 * first call durable_temporary, which creates "<target>.tmp-<16 hex digits>" exclusively beside
 * the target, writes the content and fsyncs it. write_file_atomic then renames that file over the
 * symlink-resolved target. write_new_file instead hard-links it to the path, so an existing entry
 * makes it fail, and drops the temporary name. temporary_target recognises exactly the name shape
 * that create_temporary builds, which lets remove_leftover_temporaries delete only the files that
 * a dead writer left behind.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace dravenor::files {
namespace {

// Linux follows at most 40 links in one lookup; a longer chain is a loop for us too.
constexpr int max_link_hops = 40;
// A random suffix collides only when someone else creates the same name; a few retries are
// plenty, and a bound keeps a broken random source from spinning.
constexpr int max_temporary_tries = 16;

// Examples: "a" gives ".", "/a" gives "/", "x/y/z" gives "x/y", and a trailing slash is cut off
// like a name, so "x/" gives "x".
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may accept fewer bytes than asked, so the loop resumes at the offset reached; EINTR
// retries without advancing.
Status write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::success();
}

// 16 hex digits from the kernel's random source. Unpredictable, so that a crashed process's
// leftover can never be the name the next process picks (pids repeat, counters restart).
Result<std::string> random_suffix() {
    unsigned char raw[8];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // Each byte becomes two digits, high nibble first, so the 8 bytes give exactly the 16
    // lowercase digits that suffix_digits and temporary_target expect.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Creates "<target>.tmp-<random>" exclusively; the name is returned through temp.
Result<int> create_temporary(const std::string& target, std::string& temp) {
    // Starting at EEXIST makes the loop run at least once. It repeats only while open fails
    // because the name exists; any other error stops it at once. After 16 collisions the EEXIST
    // text is returned.
    int code = EEXIST;
    for (int attempt = 0; attempt < max_temporary_tries && code == EEXIST; ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) return suffix.take_error();
        temp = target + ".tmp-" + *suffix;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        code = errno;
    }
    return fail(os_error_text(code));
}

// Writes the content to a new temporary beside the target and makes it durable; on failure the
// temporary is gone.
Result<std::string> durable_temporary(const std::string& target, std::string_view content) {
    std::string temp;
    auto fd = create_temporary(target, temp);
    if (!fd) return fd.take_error();
    // Every failure after the create goes through this, so no error path leaves the temporary
    // behind.
    auto abandon = [&](Error error) {
        ::unlink(temp.c_str());
        return error;
    };
    if (auto st = write_all(*fd, content); !st) {
        ::close(*fd);
        return abandon(st.take_error());
    }
    // The data is synced before close and before any rename can make it visible under the target's
    // name.
    if (::fsync(*fd) != 0) {
        // Saved before close, which may overwrite errno.
        int code = errno;
        ::close(*fd);
        return abandon(fail(os_error_text(code)));
    }
    if (::close(*fd) != 0) return abandon(fail(os_error_text(errno)));
    return temp;
}

// Makes the new directory entry left by rename or link durable. Errors are ignored because the
// file itself is already written.
void sync_directory(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

constexpr std::string_view temporary_mark = ".tmp-";
constexpr std::size_t suffix_digits = 16;  // as random_suffix writes them

bool is_digits(std::string_view text, std::size_t count) {
    return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<yyyymmdd>T<hhmmss>Z" with an optional "-<n>", the suffix of a kept copy.
bool is_replaced_stamp(std::string_view stamp) {
    // The fixed part is 16 characters: 8 digits, "T", 6 digits, "Z". An optional tail such as
    // "-12" must be a dash and at least one digit, so a lone "-" fails.
    if (stamp.size() < 16 || !is_digits(stamp.substr(0, 8), 8) || stamp[8] != 'T' ||
        !is_digits(stamp.substr(9, 6), 6) || stamp[15] != 'Z') {
        return false;
    }
    std::string_view rest = stamp.substr(16);
    if (rest.empty()) return true;
    return rest.size() >= 2 && rest[0] == '-' && is_digits(rest.substr(1), rest.size() - 1);
}

bool is_temporary_of(std::string_view entry, std::string_view target_name) {
    auto target = temporary_target(entry);
    if (!target) return false;
    if (*target == target_name) return true;
    constexpr std::string_view replaced = ".replaced-";
    // The size check leaves at least one character for the stamp, and the stamp must then parse as
    // a kept-copy suffix of this very target.
    return target->size() > target_name.size() + replaced.size() && target->starts_with(target_name) &&
           target->substr(target_name.size(), replaced.size()) == replaced &&
           is_replaced_stamp(target->substr(target_name.size() + replaced.size()));
}

bool is_any_temporary(std::string_view entry) { return temporary_target(entry).has_value(); }

template <class Match>
void remove_matching(const std::string& directory, Match matches) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!matches(name)) continue;
        struct stat st{};
        // With AT_SYMLINK_NOFOLLOW, a symbolic link, directory or FIFO that happens to match the
        // name is skipped; only regular files are unlinked, relative to the open directory.
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

std::optional<std::string_view> temporary_target(std::string_view name) {
    // Requires at least one character before the mark. For example, "a.tmp-0123456789abcdef" has
    // 22 characters, so mark = 22 - 16 - 5 = 1, the mark matches, and "a" is returned.
    if (name.size() <= temporary_mark.size() + suffix_digits) return std::nullopt;
    std::size_t mark = name.size() - suffix_digits - temporary_mark.size();
    if (name.substr(mark, temporary_mark.size()) != temporary_mark) return std::nullopt;
    std::string_view suffix = name.substr(mark + temporary_mark.size());
    // Only lowercase digits count, as random_suffix writes them; an uppercase suffix is not one of
    // ours.
    bool hex = std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) return std::nullopt;
    return name.substr(0, mark);
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string not_regular_file_text(const std::string& path) {
    return "\"" + name_of(path) + "\" ist keine reguläre Datei";
}

Result<std::string> read_file(const std::string& path, int& os_error) {
    os_error = 0;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        os_error = errno;
        return fail(os_error_text(os_error));
    }
    // fstat on the descriptor checks the object that was actually opened, not whatever the path
    // names afterwards.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        os_error = errno;
        ::close(fd);
        return fail(os_error_text(os_error));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        os_error = EISDIR;
        return fail(os_error_text(os_error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        os_error = EINVAL;
        return fail(not_regular_file_text(path));
    }
    std::string out;
    char buf[65536];
    try {
        // st_size is only a capacity hint; the loop reads until end of file, so a size of 0 or a
        // file that grows is still read whole.
        out.reserve(static_cast<std::size_t>(st.st_size));
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                os_error = errno;
                ::close(fd);
                return fail(os_error_text(os_error));
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::exception&) {
        ::close(fd);
        // Allocation failure from reserve or append is reported as ENOMEM instead of escaping as
        // an exception.
        os_error = ENOMEM;
        return fail(os_error_text(os_error));
    }
    ::close(fd);
    return out;
}

void create_directories(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::vector<std::string> missing;
    // Walks upward collecting paths that stat reports as missing, and stops at the first that
    // exists or fails for another reason. For "/a/b/c" with only /a present, missing is "/a/b/c",
    // "/a/b", and they are created in reverse order.
    while (!p.empty() && p != "/" && p != ".") {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
        auto slash = p.find_last_of('/');
        if (slash == std::string::npos) break;
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

Result<std::string> write_target(const std::string& path) {
    std::string current = path;
    // Up to 41 lstat checks. The first path that is not a link, or that cannot be examined (for
    // example because it does not exist yet), is the result.
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        // st_size of a link is its text length; 0 (reported by some file systems) falls back to
        // 255. One spare byte is added.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) return fail(os_error_text(errno));
        std::string link(buf.data(), static_cast<std::size_t>(n));
        // A relative link resolves against the link's own directory: "dir/l" pointing to "t" gives
        // "dir/t".
        current = link.starts_with('/') ? link : parent_of(current) + "/" + link;
    }
    return fail(os_error_text(ELOOP));
}

Status write_file_atomic(const std::string& path, std::string_view content) {
    // Renaming over a link would replace the link and leave its target with the old content.
    auto target = write_target(path);
    if (!target) return target.take_error();
    auto temp = durable_temporary(*target, content);
    if (!temp) return temp.take_error();
    // If rename fails, the target is untouched; only the temporary is removed.
    if (::rename(temp->c_str(), target->c_str()) != 0) {
        int code = errno;
        ::unlink(temp->c_str());
        return fail(os_error_text(code));
    }
    sync_directory(parent_of(*target));
    return Status::success();
}

Status write_new_file(const std::string& path, std::string_view content) {
    auto temp = durable_temporary(path, content);
    if (!temp) return temp.take_error();
    // link() never replaces an existing entry, unlike rename().
    int linked = ::link(temp->c_str(), path.c_str());
    // Saved right after link, before unlink can overwrite errno.
    int code = errno;
    ::unlink(temp->c_str());
    // The temporary is unlinked either way; on success the data stays reachable through the new
    // link at the path.
    if (linked != 0) return fail(os_error_text(code));
    sync_directory(parent_of(path));
    return Status::success();
}

void remove_leftover_temporaries(const std::string& directory, std::string_view target_name) {
    remove_matching(directory, [&](std::string_view entry) { return is_temporary_of(entry, target_name); });
}

void remove_leftover_temporaries(const std::string& directory) {
    remove_matching(directory, is_any_temporary);
}

}  // namespace dravenor::files
