/*
 * Wrappers and helpers shared by the benchmark drivers: a steady-clock time in seconds, JSON
 * string and number output, a locked log of spoken lines, and the engine and client wrappers that
 * record when each transfer ran. TimedEngine hands every client it creates the same PhaseTimes by
 * reference, so that struct must outlive the engine and all its clients. All timestamps come from
 * now_seconds, so phase bounds and probe samples can be compared directly.
 */
#pragma once

// Pieces shared by the benchmark drivers: JSON output, a timeline of what was
// spoken, and the real measurement engine with the time of each transfer
// phase and the library's result mapping kept aside.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/measurement.h"
#include "core/speech.h"

namespace bench {

using velomark::MeasurementClient;
using velomark::MeasurementEngine;
using velomark::ResultMapping;
using velomark::ServerRecordPtr;

// Seconds on the steady clock from an unspecified epoch: only differences and comparisons between
// these values mean anything.
inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline std::string json_string(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out << escaped;
                } else {
                    out << c;
                }
        }
    }
    out << '"';
    return out.str();
}

inline std::string json_number(double value) {
    // JSON has no NaN, so unset phase times and empty percentiles come out as null.
    if (!std::isfinite(value)) return "null";
    std::ostringstream out;
    // Seventeen significant digits let any double be read back exactly.
    out.precision(17);
    out << value;
    return out.str();
}

struct Timeline {
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> events;
    // The lock is needed because speak may run on a thread other than the one that later reads
    // events.
    void add(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(now_seconds(), std::move(what));
    }
};

class RecordingSpeech final : public velomark::SpeechBridge {
public:
    explicit RecordingSpeech(Timeline& timeline) : timeline_(timeline) {}
    void load() override {}
    void speak(const std::string& text) override { timeline_.add("speak: " + text); }

private:
    Timeline& timeline_;
};

struct PhaseTimes {
    // These stay NaN until a phase runs, so the durations the drivers print are null for a phase
    // that never happened.
    double download_start = NAN, download_end = NAN, upload_start = NAN, upload_end = NAN;
    std::optional<ResultMapping> mapping;
};

// The real client, with the wall time of each transfer and the result
// mapping that the worker read kept aside.
class TimedClient final : public MeasurementClient {
public:
    TimedClient(std::unique_ptr<MeasurementClient> inner, PhaseTimes& times)
        : inner_(std::move(inner)), times_(times) {}
    std::vector<std::vector<ServerRecordPtr>> get_servers() override { return inner_->get_servers(); }
    ServerRecordPtr get_best_server(const std::vector<ServerRecordPtr>& servers) override {
        return inner_->get_best_server(servers);
    }
    ServerRecordPtr get_best_server() override { return inner_->get_best_server(); }
    double download() override {
        times_.download_start = now_seconds();
        double value = inner_->download();
        times_.download_end = now_seconds();
        return value;
    }
    double upload() override {
        times_.upload_start = now_seconds();
        double value = inner_->upload();
        times_.upload_end = now_seconds();
        return value;
    }
    ResultMapping results() override {
        ResultMapping mapping = inner_->results();
        // A copy is kept here; the drivers treat its presence as a completed test when choosing
        // their exit code.
        times_.mapping = mapping;
        return mapping;
    }

private:
    std::unique_ptr<MeasurementClient> inner_;
    PhaseTimes& times_;
};

class TimedEngine final : public MeasurementEngine {
public:
    TimedEngine(std::shared_ptr<MeasurementEngine> inner, PhaseTimes& times) : inner_(std::move(inner)), times_(times) {}
    std::unique_ptr<MeasurementClient> create_client() override {
        return std::make_unique<TimedClient>(inner_->create_client(), times_);
    }

private:
    std::shared_ptr<MeasurementEngine> inner_;
    PhaseTimes& times_;
};

inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system CPU time for the whole process, with the microsecond fields scaled to
    // seconds.
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

inline long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is the process's peak resident size in kilobytes.
    return usage.ru_maxrss;
}

}  // namespace bench
