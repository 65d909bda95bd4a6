#pragma once

// Runs tests/fakes/fake_ssip.py, a fake speech-dispatcher, as a child process
// on a socket of its own, and points libspeechd at it for this process.
//
//   velomark::testing::FakeSsip fake;             // listening when this returns
//   ... bridge.speak("Hello") ...
//   ASSERT_TRUE(fake.wait_for([](const auto& events) { ... }));
//   fake.spoken_texts();
//
// The constructor sets SPEECHD_ADDRESS=unix_socket:<socket> and
// SPEECHD_CMD=false (so an autospawn attempt fails at once instead of starting
// a real server); the destructor kills the fake and puts both variables back.
// Set the environment before anything in the process opens a connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velomark::testing {

// One record of the fake's log (see fake_ssip.py).
struct SsipEvent {
    std::string event;  // "client", "speak", "disconnect" or "hang"
    int connection = 0;
    std::string name;      // client: "user:client:connection"
    std::string priority;  // speak: "message", "text", ...
    std::string text;      // speak: UTF-8
    bool valid_utf8 = true;
};

namespace fake_ssip_detail {

inline void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Just enough JSON for the fake's flat, ASCII records.
class FlatJson {
public:
    explicit FlatJson(const std::string& line) : s_(line) {}

    // key -> value, strings unescaped, other values as written.
    std::vector<std::pair<std::string, std::string>> parse() {
        std::vector<std::pair<std::string, std::string>> fields;
        expect('{');
        skip_ws();
        if (peek() == '}') return fields;
        for (;;) {
            skip_ws();
            std::string key = string();
            skip_ws();
            expect(':');
            skip_ws();
            std::string value;
            if (peek() == '"') {
                value = string();
            } else {
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') value += s_[i_++];
                while (!value.empty() && value.back() == ' ') value.pop_back();
            }
            fields.emplace_back(std::move(key), std::move(value));
            skip_ws();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            return fields;
        }
    }

private:
    char peek() const {
        if (i_ >= s_.size()) throw std::runtime_error("truncated JSON: " + s_);
        return s_[i_];
    }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("expected '") + c + "' in JSON: " + s_);
        ++i_;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    unsigned long hex4() {
        if (i_ + 4 > s_.size()) throw std::runtime_error("bad \\u escape in JSON: " + s_);
        unsigned long v = std::stoul(s_.substr(i_, 4), nullptr, 16);
        i_ += 4;
        return v;
    }
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            char c = peek();
            ++i_;
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = peek();
            ++i_;
            switch (e) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned long cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
                        i_ += 2;
                        unsigned long low = hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: out += e; break;  // \" \\ \/
            }
        }
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

inline SsipEvent parse_event(const std::string& line) {
    SsipEvent event;
    for (auto& [key, value] : FlatJson(line).parse()) {
        if (key == "event") event.event = value;
        else if (key == "connection") event.connection = std::stoi(value);
        else if (key == "name") event.name = value;
        else if (key == "priority") event.priority = value;
        else if (key == "text") event.text = value;
        else if (key == "valid_utf8") event.valid_utf8 = value == "true";
    }
    return event;
}

class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedEnv() {
        if (value_) setenv(name_, value_->c_str(), 1);
        else unsetenv(name_);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

}  // namespace fake_ssip_detail

struct FakeSsipOptions {
    // Stop answering after this many messages (fake_ssip.py --hang-after);
    // negative: never.
    int hang_after = -1;
};

class FakeSsip {
public:
    using Options = FakeSsipOptions;

    static std::string script_path() {
#ifdef VELOMARK_SOURCE_DIR
        return VELOMARK_SOURCE_DIR "/tests/fakes/fake_ssip.py";
#else
        return "tests/fakes/fake_ssip.py";
#endif
    }

    FakeSsip() : FakeSsip(Options{}) {}
    explicit FakeSsip(Options options) {
        char dir[] = "/tmp/velomark-ssip-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        socket_ = dir_ + "/speechd.sock";
        log_ = dir_ + "/spoken.jsonl";
        setenv("SPEECHD_ADDRESS", ("unix_socket:" + socket_).c_str(), 1);
        setenv("SPEECHD_CMD", "false", 1);
        start(options);
    }

    ~FakeSsip() {
        kill();
        std::remove(log_.c_str());
        std::remove(socket_.c_str());
        rmdir(dir_.c_str());
    }

    FakeSsip(const FakeSsip&) = delete;
    FakeSsip& operator=(const FakeSsip&) = delete;

    const std::string& socket_path() const { return socket_; }
    const std::string& log_path() const { return log_; }
    bool running() const { return pid_ > 0; }

    // Starts the fake (when it isn't running) and returns once it listens.
    void start(Options options = {}) {
        if (pid_ > 0) return;
        pid_ = spawn(options);
    }

    // SIGKILL: the service dies with its connections, as in a crash. The
    // socket file stays behind, so connecting is refused.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A new fake takes over the socket path before the old one dies, as a
    // quickly restarted service: clients of the old one see their connection
    // drop and find the new one listening.
    void restart(Options options = {}) {
        pid_t old = pid_;
        pid_ = spawn(options);
        if (old > 0) {
            ::kill(old, SIGKILL);
            waitpid(old, nullptr, 0);
        }
    }

    // Every record so far, oldest first (of every fake run on this socket).
    std::vector<SsipEvent> events() const {
        std::vector<SsipEvent> events;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            // A record still being written has no newline yet.
            if (in.eof()) break;
            if (!line.empty()) events.push_back(fake_ssip_detail::parse_event(line));
        }
        return events;
    }

    std::vector<SsipEvent> spoken() const {
        std::vector<SsipEvent> speak;
        for (auto& event : events()) {
            if (event.event == "speak") speak.push_back(event);
        }
        return speak;
    }

    std::vector<std::string> spoken_texts() const {
        std::vector<std::string> texts;
        for (auto& event : spoken()) texts.push_back(event.text);
        return texts;
    }

    // Polls the log until `predicate` holds for it; false at the deadline.
    bool wait_for(const std::function<bool(const std::vector<SsipEvent>&)>& predicate,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (predicate(events())) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the text has been spoken `count` times in all.
    bool wait_for_text(const std::string& text, std::size_t count = 1,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        return wait_for(
            [&](const std::vector<SsipEvent>& events) {
                std::size_t seen = 0;
                for (auto& event : events) seen += event.event == "speak" && event.text == text;
                return seen >= count;
            },
            deadline);
    }

private:
    pid_t spawn(const Options& options) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args = {"/usr/bin/python3", script_path(), "--socket", socket_,
                                         "--log", log_};
        if (options.hang_after >= 0) {
            args.push_back("--hang-after");
            args.push_back(std::to_string(options.hang_after));
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("could not start " + script_path());
        }
        // The fake says READY once it listens; it writes nothing more.
        std::string said;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (said.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd fd{out[0], POLLIN, 0};
            char buffer[256];
            ssize_t n = -1;
            if (left.count() > 0 && poll(&fd, 1, static_cast<int>(left.count())) == 1) {
                n = read(out[0], buffer, sizeof buffer);
            }
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (said.rfind("READY", 0) != 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw std::runtime_error("fake_ssip.py did not start: " + said);
        }
        return pid;
    }

    fake_ssip_detail::SavedEnv saved_address_{"SPEECHD_ADDRESS"};
    fake_ssip_detail::SavedEnv saved_cmd_{"SPEECHD_CMD"};
    std::string dir_;
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace velomark::testing
