/*
 * Every call from the window's worker code reaches a ScriptedClient, which reads the engine's
 * Script live, logs the call in the engine and throws at the scripted Step. Probes store a
 * record's scripted latency through set_latency under the record's mutex, because worker threads
 * write it while other threads read it. ManualQueue holds posted calls until run_all replays them,
 * in posting order, onto a WindowOps such as RecordingWindow. RecordingWindow turns each replayed
 * call into one log line and clears the core's running flag on a reset. scripted_clock closes over
 * shared state, so copies of the clock advance together.
 */
#pragma once

// Test doubles for everything the window gets from outside: speech that
// records, a measurement engine that follows a script, a platform that names
// itself as told, and a call-after queue that runs when the test says so.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/measurement.h"
#include "core/platform.h"
#include "core/speech.h"
#include "window/window_core.h"
#include "window/window_ops.h"

namespace velomark::testing {

// Keeps every spoken text under a mutex, so the test thread can read it while worker threads
// speak.
class FakeSpeech : public SpeechBridge {
public:
    void load() override { ++loads; }
    void speak(const std::string& text) override {
        // The hook is copied under the lock and called outside it. A hook that blocks (as tests do
        // to hold a worker mid-announcement) or throws therefore leaves texts(), count() and
        // clear() usable from other threads.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
            hook = on_speak;
        }
        if (hook) hook(text);
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
    }
    // Runs on the speaking thread after the text is recorded; may throw.
    // Set before the speaking starts.
    std::function<void(const std::string&)> on_speak;
    // Atomic because the count may be read on a thread other than the one that loads; the GUI
    // tests expect exactly one load per window.
    std::atomic<int> loads{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A server record with fixed text fields and a latency that stays empty until a probe sets it,
// unless one is given at construction.
struct FakeRecord : ServerRecord {
    FakeRecord(std::string sponsor_, std::string name_, std::string country_, std::string id_,
               std::optional<double> d_, std::optional<double> latency_ = std::nullopt)
        : sponsor_text(std::move(sponsor_)), name_text(std::move(name_)),
          country_text(std::move(country_)), id_text(std::move(id_)), distance(d_), probed(latency_) {}
    std::string sponsor() const override { return sponsor_text; }
    std::string name() const override { return name_text; }
    std::string country() const override { return country_text; }
    std::string id() const override { return id_text; }
    std::optional<double> d() const override { return distance; }
    std::optional<double> latency() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return probed;
    }
    void set_latency(double value) {
        std::lock_guard<std::mutex> lock(mutex);
        probed = value;
    }
    std::string sponsor_text, name_text, country_text, id_text;
    std::optional<double> distance;
    // The latency a probe will find.
    double answers_with = 10.0;

private:
    mutable std::mutex mutex;
    // Empty until set_latency or the constructor's latency_ gives it a value.
    std::optional<double> probed;
};

// The last argument is what a later probe will store, not a latency already known. For example,
// record("A", "Aa", "X", "1", 1.0, 5.0) reports latency() as empty until it is probed, then 5.0.
inline std::shared_ptr<FakeRecord> record(std::string sponsor, std::string name, std::string country,
                                          std::string id, std::optional<double> d, double answers_with = 10.0) {
    auto made = std::make_shared<FakeRecord>(std::move(sponsor), std::move(name), std::move(country),
                                             std::move(id), d);
    made->answers_with = answers_with;
    return made;
}

// Where a scripted client fails, by the name of the call.
enum class Step { Create, GetServers, Probe, BestServer, Download, Upload, Results };

// Read through the engine on every client call, so a test may change it after the window is built,
// as the GUI tests do with servers and results.
struct Script {
    std::vector<std::vector<std::shared_ptr<FakeRecord>>> servers;
    std::shared_ptr<FakeRecord> best;  // what get_best_server() picks
    // Download 100 * 1024 * 1024, upload 50 * 1024 * 1024 and a third value of 15. These are
    // returned unchanged by download(), upload() and results().
    ResultMapping results{100.0 * 1024 * 1024, 50.0 * 1024 * 1024, 15.0};
    // The step that throws, and what it throws; with Probe, the probe number (1-based).
    std::optional<Step> fail_at;
    // Compared with each client's own probe counter, so the count restarts for every client that
    // create_client hands out.
    int fail_at_probe = 1;
    // Replaceable, so a test can choose the exception type and message, for example "connection
    // reset" or throw_no_connection.
    std::function<void()> thrower = [] { throw std::runtime_error("scripted failure"); };
    // Runs inside download() and upload(), e.g. to hold a test in mid-air.
    std::function<void()> during_transfer;
};

class ScriptedEngine : public MeasurementEngine {
public:
    explicit ScriptedEngine(Script script_ = {}) : script(std::move(script_)) {}

    std::unique_ptr<MeasurementClient> create_client() override;

    // Public, so tests edit the script and read the call log directly; the mutex guards only the
    // calls log.
    Script script;
    std::mutex mutex;
    std::vector<std::string> calls;  // "create", "probe:<id>", "best", "download", "upload", "results"
    // Returns a copy taken under the lock, so the test can scan it while a worker keeps appending.
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Step::Probe is not checked here; get_best_server(servers) checks it itself against the probe
    // number.
    void maybe_fail(Step step) {
        if (script.fail_at && *script.fail_at == step) script.thrower();
    }
};

class ScriptedClient : public MeasurementClient {
public:
    explicit ScriptedClient(ScriptedEngine& engine) : engine_(engine) {}
    // Each group is copied from FakeRecord pointers to ServerRecordPtr. The records stay shared,
    // so a later probe changes the latency the caller sees.
    std::vector<std::vector<ServerRecordPtr>> get_servers() override {
        engine_.note("servers");
        engine_.maybe_fail(Step::GetServers);
        std::vector<std::vector<ServerRecordPtr>> groups;
        for (const auto& group : engine_.script.servers)
            groups.emplace_back(group.begin(), group.end());
        return groups;
    }
    ServerRecordPtr get_best_server(const std::vector<ServerRecordPtr>& servers) override {
        // Counted before the failure check, so the first probe is number 1 and matches the default
        // fail_at_probe.
        ++probes_;
        auto* server = dynamic_cast<FakeRecord*>(servers.at(0).get());
        // Only the first entry is probed, logged and returned. With servers [2, 3] the log gets
        // "probe:2+more" and record 2 comes back; with [2] alone it gets "probe:2".
        engine_.note("probe:" + server->id_text + (servers.size() == 1 ? "" : "+more"));
        if (engine_.script.fail_at == Step::Probe && probes_ == engine_.script.fail_at_probe)
            engine_.script.thrower();
        // Set only after the failure check, so a failing probe leaves the record's latency empty.
        server->set_latency(server->answers_with);
        return servers[0];
    }
    ServerRecordPtr get_best_server() override {
        engine_.note("best");
        engine_.maybe_fail(Step::BestServer);
        return engine_.script.best;
    }
    double download() override {
        engine_.note("download");
        // Runs before the failure check, so a test can hold the worker inside the transfer even
        // when that step is scripted to fail.
        if (engine_.script.during_transfer) engine_.script.during_transfer();
        engine_.maybe_fail(Step::Download);
        return engine_.script.results.download;
    }
    double upload() override {
        engine_.note("upload");
        if (engine_.script.during_transfer) engine_.script.during_transfer();
        engine_.maybe_fail(Step::Upload);
        return engine_.script.results.upload;
    }
    ResultMapping results() override {
        engine_.note("results");
        engine_.maybe_fail(Step::Results);
        return engine_.script.results;
    }

private:
    // A reference, so the engine must outlive every client it creates; the GUI fixture keeps the
    // engine in a shared_ptr for the whole test.
    ScriptedEngine& engine_;
    int probes_ = 0;
};

// Defined after ScriptedClient because it needs the complete type; the "create" entry is logged
// even when the Create step then throws.
inline std::unique_ptr<MeasurementClient> ScriptedEngine::create_client() {
    note("create");
    maybe_fail(Step::Create);
    return std::make_unique<ScriptedClient>(*this);
}

// Throws a ConfigRetrievalError carrying one ErrorLink marked From::Start. It suits use as a
// Script::thrower.
inline void throw_no_connection() {
    throw ConfigRetrievalError({ErrorLink{ErrorLink::From::Start, "speedtest.ConfigRetrievalError",
                                          "<urlopen error [Errno 111] Connection refused>", ""}});
}

class FakePlatform : public Platform {
public:
    std::string os_name() override { return name; }
    // Either throws or appends, so copies holds only the copies that succeeded.
    void copy_to_clipboard(const std::string& text) override {
        if (copy_fails) throw std::runtime_error("clipboard is busy");
        copies.push_back(text);
    }
    std::string name = "Linux";
    bool copy_fails = false;
    std::vector<std::string> copies;
};

// A clock that returns the given times in turn, then keeps the last.
inline std::function<double()> scripted_clock(std::vector<double> times) {
    // The values and the next index share one heap object, so every copy of the returned function
    // advances the same sequence.
    auto state = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(times), 0);
    auto mutex = std::make_shared<std::mutex>();
    return [state, mutex] {
        std::lock_guard<std::mutex> lock(*mutex);
        auto& [values, next] = *state;
        // With times {1.0, 2.5}, the calls give 1.0, then 2.5, then 2.5 on every later call. With
        // an empty vector, size() - 1 wraps around and at() throws std::out_of_range.
        const double now = values.at(std::min(next, values.size() - 1));
        ++next;
        return now;
    };
}

// A call-after queue that holds the posts until the test runs them.
class ManualQueue : public GuiQueue {
public:
    // Queues the call under the lock instead of running it, so the test decides when, and on which
    // thread, it runs.
    void post(Call call) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        calls_.push_back(std::move(call));
    }
    WindowOps* window_here() override { return here_; }
    // Runs every waiting call against `window`, in the order of posting.
    void run_all(WindowOps& window) {
        // Pops one call at a time and runs it outside the lock. A call that posts again is queued
        // and then run in this same loop, so run_all returns only once the queue is empty.
        for (;;) {
            Call call;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (calls_.empty()) return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call(window);
        }
    }
    std::size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    // Pretend the caller is on the GUI thread with this window open.
    WindowOps* here_ = nullptr;

private:
    std::mutex mutex_;
    std::deque<Call> calls_;
    bool closed_ = false;
};

// Records what the posted calls asked the window to do, one line per call.
class RecordingWindow : public WindowOps {
public:
    // SetGauge(60) logs "gauge 60"; UpdateResults logs "results " followed by the text.
    void SetGauge(int value) override { log.push_back("gauge " + std::to_string(value)); }
    void UpdateResults(const std::string& result_str) override { log.push_back("results " + result_str); }
    // Clears the core's running flag when a core is attached, as the real reset does, so workers
    // waiting on that flag see the test end.
    void ResetTestState() override {
        if (core) core->is_test_running.store(false);
        log.push_back("reset");
    }
    // Labels {"a", "b"} log "choices | a | b"; an empty list logs just "choices".
    void SetServerChoices(const std::vector<std::string>& labels) override {
        std::string line = "choices";
        for (const auto& label : labels) line += " | " + label;
        log.push_back(line);
    }
    // Logs only the title, then resets, so one call adds two lines: "error <title>" and then
    // "reset".
    void ShowErrorThenReset(const std::string& error_title, const std::string&) override {
        log.push_back("error " + error_title);
        ResetTestState();
    }
    // Optional; while it is null, a reset only logs.
    WindowCore* core = nullptr;
    std::vector<std::string> log;
};

}  // namespace velomark::testing
