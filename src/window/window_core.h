#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/measurement.h"
#include "core/platform.h"
#include "core/speech.h"
#include "window/window_ops.h"

namespace velomark {

// The label-to-server map: server entry label -> the library's server record.
using ServerIds = std::map<std::string, ServerRecordPtr>;

// Everything the window needs from outside, injected so tests can record
// speech and script the measurement.
struct Services {
    std::shared_ptr<SpeechBridge> speech;
    std::shared_ptr<MeasurementEngine> engine;
    std::shared_ptr<Platform> platform;
    // Wall-clock time in seconds.
    std::function<double()> clock;
    // Starts a test worker; the process waits for it before it exits.
    std::function<void(std::function<void()>)> start_test_worker;
    // Starts a fetch worker; the process abandons it at exit.
    std::function<void(std::function<void()>)> start_fetch_worker;
};

// Fills the gaps of `services` with the process's defaults: the system wall
// clock and the two kinds of worker thread.
Services with_default_threads_and_clock(Services services);

// The part of the main window that the workers share. It outlives the frame
// for as long as a worker still runs, so a worker never touches freed memory;
// it reaches the controls only through the call-after queue.
class WindowCore {
public:
    WindowCore(Services services, std::shared_ptr<GuiQueue> gui);

    // The busy flag: taken with exchange(true, acquire), released with
    // store(false, release), so every entry a fetch wrote into server_ids is
    // seen by the test that takes the flag next.
    std::atomic<bool> is_test_running{false};
    // Written only by a fetch that holds the busy flag, read only by a test
    // that holds it; the GUI thread never touches it.
    ServerIds server_ids;

    const Services& services() const { return services_; }
    void speak(const std::string& text) { services_.speech->speak(text); }

    // The body of one test worker.
    void RunSpeedTest(std::optional<std::string> choice_label);
    // The body of one fetch worker.
    void fetch_and_list_servers();
    // Builds the error report on the calling thread; shows the dialog and
    // resets at once on the GUI thread, otherwise posts both as one call.
    void handle_error(std::exception_ptr error);

private:
    void post(GuiQueue::Call call) { gui_->post(std::move(call)); }
    void post_gauge(int value);

    Services services_;
    std::shared_ptr<GuiQueue> gui_;
};

// The text of one selector entry, and its key in server_ids.
std::string server_entry_label(const ServerRecord& server);

}  // namespace velomark
