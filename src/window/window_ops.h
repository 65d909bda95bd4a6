#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velomark {

// What a worker may have the main window do. Every call runs on the GUI
// thread, reached through the call-after queue below.
class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual void SetGauge(int value) = 0;
    virtual void UpdateResults(const std::string& result_str) = 0;
    virtual void ResetTestState() = 0;
    virtual void SetServerChoices(const std::vector<std::string>& labels) = 0;
    // The error dialog, then ResetTestState once it has closed.
    virtual void ShowErrorThenReset(const std::string& error_title, const std::string& error_message) = 0;
};

// The call-after queue onto the GUI thread. Calls run in the order of
// posting; once the window has been closed every waiting or later call is
// dropped. post() may be called from any thread, also while the window is
// being destroyed.
class GuiQueue {
public:
    using Call = std::function<void(WindowOps&)>;
    virtual ~GuiQueue() = default;
    virtual void post(Call call) = 0;
    // The window, when the caller is on the GUI thread and the window is open;
    // nullptr otherwise.
    virtual WindowOps* window_here() = 0;
};

}  // namespace velomark
