#pragma once

// Runs tests/fakes/fake_speedtest.py as a child process for the lifetime of a
// FakeSpeedtestService object: a stand-in for speedtest.net on 127.0.0.1 that
// the real speedtest-cli talks to once http_proxy points at proxy_url().
//
//   FakeSpeedtestService service({"--servers", "10,10,20", "--dead", "2"});
//   ... set http_proxy to service.proxy_url() (see python/interpreter.h) ...
//   for (const auto& entry : service.log()) ...
//
// Header-only, no dependency on the interpreter layer, so the end-to-end
// tests and benchmarks can use it too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velomark::testing {

class FakeSpeedtestService {
public:
    // One line of the request log.
    struct Request {
        std::string kind;    // config, servers, latency, download, upload, other
        std::string server;  // the server's id, "" for the proxied requests
        std::string path;
    };

    explicit FakeSpeedtestService(std::vector<std::string> flags = {}) {
        char dir_template[] = "/tmp/velomark-fake-speedtest-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) fail("mkdtemp");
        dir_ = dir_template;
        port_file_ = dir_ + "/port";
        log_file_ = dir_ + "/requests.jsonl";

        std::vector<std::string> args = {"/usr/bin/python3", script_path(), "--port-file", port_file_,
                                         "--log", log_file_, "--lifeline"};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        // The child's standard input is a pipe whose only writer is us: when
        // this process dies, however it dies, the fake sees end of file and
        // exits instead of lingering.
        int lifeline[2];
        if (pipe2(lifeline, O_CLOEXEC) != 0) fail("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(lifeline[0]);
        lifeline_ = lifeline[1];
        if (rc != 0) {
            errno = rc;
            pid_ = -1;
            cleanup();
            fail("posix_spawn fake_speedtest.py");
        }
        wait_for_port();
    }

    FakeSpeedtestService(const FakeSpeedtestService&) = delete;
    FakeSpeedtestService& operator=(const FakeSpeedtestService&) = delete;

    ~FakeSpeedtestService() { cleanup(); }

    int port() const { return port_; }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Points this process's C environment at the fake: http_proxy and
    // HTTP_PROXY set, and every variable that could send the service's hosts
    // around the proxy removed. For a program started afterwards (the
    // end-to-end tests) or before the embedded interpreter starts; once it
    // runs, Python's os.environ has to be changed instead
    // (velomark::py::set_environment_variable).
    void export_proxy_environment() const {
        for (const auto& [name, value] : proxy_environment()) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }

    // The same as name/value pairs; an empty value means "remove it".
    std::vector<std::pair<std::string, std::string>> proxy_environment() const {
        return {{"http_proxy", proxy_url()}, {"HTTP_PROXY", proxy_url()}, {"no_proxy", ""}, {"NO_PROXY", ""},
                {"https_proxy", ""},         {"HTTPS_PROXY", ""},         {"all_proxy", ""}, {"ALL_PROXY", ""}};
    }

    // Every request the fake has handled so far, in the order it logged them.
    std::vector<Request> log() const {
        std::vector<Request> requests;
        std::ifstream in(log_file_);
        std::string line;
        while (std::getline(in, line)) {
            auto fields = parse_flat_json(line);
            requests.push_back(Request{fields["kind"], fields["server"], fields["path"]});
        }
        return requests;
    }

    // The ids of the servers that received requests of the given kind, in
    // order of first request.
    std::vector<std::string> servers_with(const std::string& kind) const {
        std::vector<std::string> ids;
        for (const Request& request : log()) {
            if (request.kind != kind) continue;
            bool seen = false;
            for (const std::string& id : ids) seen = seen || id == request.server;
            if (!seen) ids.push_back(request.server);
        }
        return ids;
    }

    static std::string script_path() {
#ifdef VELOMARK_SOURCE_DIR
        return std::string(VELOMARK_SOURCE_DIR) + "/tests/fakes/fake_speedtest.py";
#else
        return "tests/fakes/fake_speedtest.py";
#endif
    }

private:
    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error("FakeSpeedtestService: " + what + ": " + std::strerror(errno));
    }

    void wait_for_port() {
        // Start-up takes a fraction of a second; the limit only keeps a broken
        // fake from hanging the test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file_);
            if (in >> port_ && port_ > 0) return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                cleanup();
                throw std::runtime_error("FakeSpeedtestService: fake_speedtest.py exited before listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cleanup();
        throw std::runtime_error("FakeSpeedtestService: fake_speedtest.py did not start");
    }

    void cleanup() noexcept {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (lifeline_ >= 0) {
            close(lifeline_);
            lifeline_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    // Enough JSON for the log's flat objects of string values.
    static std::map<std::string, std::string> parse_flat_json(const std::string& line) {
        std::map<std::string, std::string> fields;
        std::size_t i = 0;
        auto read_string = [&](std::string& out) {
            out.clear();
            if (i >= line.size() || line[i] != '"') return false;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                    switch (line[i]) {
                        case 'n': out += '\n'; break;
                        case 't': out += '\t'; break;
                        case 'u': out += '?'; i += 4; break;  // not in our logs
                        default: out += line[i];
                    }
                } else {
                    out += line[i];
                }
            }
            ++i;
            return true;
        };
        auto skip = [&](const char* chars) {
            while (i < line.size() && std::strchr(chars, line[i]) != nullptr) ++i;
        };
        skip("{ ");
        std::string key, value;
        while (read_string(key)) {
            skip(" :");
            if (!read_string(value)) break;
            fields[key] = value;
            skip(" ,");
        }
        return fields;
    }

    pid_t pid_ = -1;
    int lifeline_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string port_file_;
    std::string log_file_;
};

}  // namespace velomark::testing
