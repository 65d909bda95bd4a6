#pragma once

#include <memory>
#include <mutex>

#include "window/window_ops.h"

namespace velomark {

class VelomarkApp;

// The call-after queue of the main window. Calls are posted to the frame
// itself, so the toolkit runs them on the GUI thread in the order of posting
// and deletes the ones still waiting along with the frame. The lock keeps a
// worker from posting into a frame while it is being destroyed.
class FrameQueue : public GuiQueue, public std::enable_shared_from_this<FrameQueue> {
public:
    explicit FrameQueue(VelomarkApp* frame) : frame_(frame) {}

    void post(Call call) override;
    WindowOps* window_here() override;
    // From the frame's destructor: every waiting and later call is dropped.
    void close();

private:
    void run(const Call& call);
    VelomarkApp* open_frame();

    std::mutex mutex_;
    VelomarkApp* frame_;
};

}  // namespace velomark
