// One measurement through the program's own road, without a window: the test
// worker (WindowCore::RunSpeedTest) on a thread of its own, the real
// speedtest-cli in the embedded interpreter, and recorders in place of the
// speech bridge and the window's call-after queue.
//
// Prints one JSON object: the result line the window would show, the library's
// result mapping (bits per second, milliseconds), the time each phase took,
// what was spoken, and the process's CPU time and peak resident memory.
//
// The measurement service is whatever http_proxy in the environment points
// at (Python reads the environment when the interpreter starts).
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "window/fakes.h"
#include "python/interpreter.h"
#include "python/speedtest_engine.h"
#include "window/window_core.h"

namespace {

using namespace bench;
using velomark::GuiQueue;
using velomark::WindowOps;

class RecordingWindow final : public WindowOps {
public:
    void SetGauge(int value) override { gauge.push_back(value); }
    void UpdateResults(const std::string& result_str) override { result_line = result_str; }
    void ResetTestState() override { reset = true; }
    void SetServerChoices(const std::vector<std::string>&) override {}
    void ShowErrorThenReset(const std::string& title, const std::string& message) override {
        error = title + ": " + message;
        reset = true;
    }

    std::vector<int> gauge;
    std::string result_line;
    std::string error;
    bool reset = false;
};

}  // namespace

int main() {
    const double process_start = now_seconds();
    velomark::py::start_interpreter();
    std::shared_ptr<MeasurementEngine> real_engine = velomark::make_speedtest_engine();
    const double ready = now_seconds();

    Timeline timeline;
    PhaseTimes times;
    velomark::Services services;
    services.speech = std::make_shared<RecordingSpeech>(timeline);
    services.engine = std::make_shared<TimedEngine>(real_engine, times);
    services.platform = std::make_shared<velomark::testing::FakePlatform>();
    // Holds the posted calls until the worker is done: the headless stand-in
    // for the GUI thread.
    auto queue = std::make_shared<velomark::testing::ManualQueue>();
    auto core = std::make_shared<velomark::WindowCore>(services, queue);

    const double cpu_before = cpu_seconds();
    const double test_start = now_seconds();
    // The same shape as the window's test command: the busy flag, then the
    // worker body on a thread of its own.
    core->is_test_running.store(true);
    std::thread worker([core] { core->RunSpeedTest(std::nullopt); });
    worker.join();
    const double test_end = now_seconds();
    const double cpu_after = cpu_seconds();

    RecordingWindow window;
    queue->run_all(window);

    std::ostringstream out;
    out << "{";
    out << "\"result_line\": " << json_string(window.result_line);
    out << ", \"error\": " << (window.error.empty() ? "null" : json_string(window.error));
    if (times.mapping) {
        out << ", \"download\": " << json_number(times.mapping->download);
        out << ", \"upload\": " << json_number(times.mapping->upload);
        out << ", \"ping\": " << json_number(times.mapping->ping);
    }
    out << ", \"download_seconds\": " << json_number(times.download_end - times.download_start);
    out << ", \"upload_seconds\": " << json_number(times.upload_end - times.upload_start);
    out << ", \"test_seconds\": " << json_number(test_end - test_start);
    out << ", \"interpreter_start_seconds\": " << json_number(ready - process_start);
    out << ", \"test_cpu_seconds\": " << json_number(cpu_after - cpu_before);
    out << ", \"max_rss_kb\": " << max_rss_kb();
    out << ", \"gauge\": [";
    for (size_t i = 0; i < window.gauge.size(); ++i) out << (i ? ", " : "") << window.gauge[i];
    out << "], \"timeline\": [";
    for (size_t i = 0; i < timeline.events.size(); ++i) {
        out << (i ? ", " : "") << "[" << json_number(timeline.events[i].first - test_start) << ", "
            << json_string(timeline.events[i].second) << "]";
    }
    out << "]}\n";
    std::cout << out.str() << std::flush;
    // Never finalize the interpreter (speedtest holds fds 1 and 2).
    std::fflush(nullptr);
    std::_Exit(window.error.empty() && times.mapping ? 0 : 1);
}
