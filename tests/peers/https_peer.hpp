#pragma once
// Starts tests/peers/https_server.py as a child on a free loopback port and stops it again.
// Header-only so that each test executable that needs the peer just includes it.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dravenor::test {

class HttpsPeer {
public:
    enum class Scheme { Https, Http };

    // files: the directory served under /files/ and /gzip/ (may be empty).
    explicit HttpsPeer(Scheme scheme = Scheme::Https, const std::string& files = "") {
        char pattern[] = "/tmp/dravenor-peer-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        std::string script = std::string(DRAVENOR_SOURCE_DIR) + "/tests/peers/https_server.py";
        std::vector<std::string> args{"/usr/bin/python3", script};
        if (scheme == Scheme::Https) {
            args.push_back("--tls");
            args.push_back(dir_);
        }
        if (!files.empty()) {
            args.push_back("--files");
            args.push_back(files);
        }
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[128] = {};
        if (stream && fgets(line, sizeof line, stream)) sscanf(line, "READY %d", &port_);
        if (stream) fclose(stream);
        if (scheme == Scheme::Https) {
            std::ifstream ca(dir_ + "/ca.pem");
            std::stringstream text;
            text << ca.rdbuf();
            ca_pem_ = text.str();
        }
    }

    ~HttpsPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    // The test CA that signed the server's certificate, as PEM text.
    const std::string& ca_pem() const { return ca_pem_; }
    const std::string& dir() const { return dir_; }

    // The base of every URL of this peer, for example "https://127.0.0.1:40123".
    std::string base(const std::string& host = "127.0.0.1") const {
        return std::string(ca_pem_.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string ca_pem_;
};

}  // namespace dravenor::test
