#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace dravenor::files {
namespace {

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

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

}  // namespace

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<std::string> read_file(const std::string& path, int& os_error) {
    os_error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        os_error = errno;
        return fail(os_error_text(os_error));
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            os_error = errno;
            ::close(fd);
            return fail(os_error_text(os_error));
        }
        if (n == 0) break;
        try {
            out.append(buf, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            os_error = ENOMEM;
            return fail(os_error_text(os_error));
        }
    }
    ::close(fd);
    return out;
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

Status write_file_atomic(const std::string& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    std::string dir = parent_of(path);
    std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(os_error_text(code));
    };
    if (auto st = write_all(fd, content); !st) {
        ::close(fd);
        ::unlink(temp.c_str());
        return st;
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(code));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(code));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Status::success();
}

}  // namespace dravenor::files
