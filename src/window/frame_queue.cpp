#include "window/frame_queue.h"

#include <wx/thread.h>

#include "window/velomark_app.h"

namespace velomark {

void FrameQueue::post(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frame_) return;
    frame_->CallAfter([self = shared_from_this(), call = std::move(call)] { self->run(call); });
}

VelomarkApp* FrameQueue::open_frame() {
    VelomarkApp* frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = frame_;
    }
    // A closed frame lingers until the next idle time before it is deleted;
    // it counts as closed from the moment it was closed.
    if (!frame || frame->IsBeingDeleted() || wxPendingDelete.Member(frame)) return nullptr;
    return frame;
}

void FrameQueue::run(const Call& call) {
    if (VelomarkApp* frame = open_frame()) call(*frame);
}

WindowOps* FrameQueue::window_here() {
    if (!wxThread::IsMain()) return nullptr;
    return open_frame();
}

void FrameQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = nullptr;
}

}  // namespace velomark
