#pragma once
// Helpers shared by the benchmarks: temporary directories, peak memory of a piece of work, and
// input generators that several benchmarks use.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <algorithm>
#include <vector>

namespace bench {

// A directory under the system's temporary directory, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dravenor-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string str() const { return path.string(); }
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when it cannot be read.
inline long status_kib(const char* field) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file) return -1;
    char line[256];
    long value = -1;
    std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return value;
}

// The memory (MiB) that the work holds at its peak beyond what the process held before it,
// measured in a forked child so that nothing the benchmark did before can hide it: the child
// returns freed heap to the system, resets its high-water mark and compares it after the work.
// Call it only while the process has a single thread. -1 when it cannot be measured.
inline double extra_peak_mib(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        long result = -1;
        if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            bool reset = std::fputs("5", clear) >= 0;
            if (std::fclose(clear) == 0 && reset) {
                long base = status_kib("VmRSS");
                work();
                long peak = status_kib("VmHWM");
                if (base >= 0 && peak >= 0) result = peak - base;
            }
        }
        [[maybe_unused]] auto written = ::write(fds[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(fds[1]);
    long result = -1;
    if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result < 0 ? -1 : static_cast<double>(result) / 1024.0;
}

// Deterministic filler text (letters, digits and spaces), so runs are comparable.
inline std::string filler(std::size_t size, std::uint32_t seed = 1) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ";
    std::string out(size, ' ');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = alphabet[x % (sizeof(alphabet) - 1)];
    }
    return out;
}

// Base64 of filler bytes wrapped at 76 columns, as a MIME body would carry it.
inline std::string base64_lines(std::size_t decoded_size) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t chars = (decoded_size + 2) / 3 * 4;
    out.reserve(chars + chars / 76 * 2 + 2);
    for (std::size_t i = 0; i < chars; ++i) {
        out += table[(i * 7 + i / 3) % 64];
        if ((i + 1) % 76 == 0) out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// The median of the figures (0 for none).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A Python reference that runs beside a benchmark in the same run: the script starts once
// (Debian's /usr/bin/python3, so that Debian's packages are found) and answers each line sent to
// it with one line, so both sides can take turns round by round without paying the
// interpreter's start-up. The script times its own work and prints the figure.
class PythonSide {
public:
    PythonSide(const std::string& script, const std::vector<std::string>& args) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0) return;
        if (::pipe(from_child) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        std::vector<std::string> argv_text{"/usr/bin/python3", "-c", script};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (pid_ < 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            return;
        }
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
    }
    PythonSide(const PythonSide&) = delete;
    PythonSide& operator=(const PythonSide&) = delete;
    ~PythonSide() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Sends one line and returns the script's answer without its line end; "" when the script
    // is gone.
    std::string ask(const std::string& line) {
        if (!in_ || !out_) return "";
        if (std::fputs((line + "\n").c_str(), in_) < 0 || std::fflush(in_) != 0) return "";
        std::string answer;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, out_)) {
            answer += buffer;
            if (!answer.empty() && answer.back() == '\n') {
                answer.pop_back();
                return answer;
            }
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

}  // namespace bench
