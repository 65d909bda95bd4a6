#pragma once

#include <string>

namespace velomark {

// The screen-reader speech bridge as the window sees it. Implementations must
// accept calls from any thread and must never block the caller for long: a
// screen reader that hangs may not freeze the window or a worker.
class SpeechBridge {
public:
    virtual ~SpeechBridge() = default;
    // Called once, while the main window is built; never undone.
    virtual void load() = 0;
    // Queues one message; messages are spoken whole, in the order given.
    virtual void speak(const std::string& text) = 0;
};

}  // namespace velomark
