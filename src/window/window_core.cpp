#include "window/window_core.h"

#include <utility>

#include "core/error_report.h"

namespace velomark {

WindowCore::WindowCore(Services services, std::shared_ptr<GuiQueue> gui)
    : services_(with_default_threads_and_clock(std::move(services))), gui_(std::move(gui)) {}

void WindowCore::post_gauge(int value) {
    post([value](WindowOps& window) { window.SetGauge(value); });
}

void WindowCore::handle_error(std::exception_ptr error) {
    // Both texts are complete before anything is shown or posted.
    ErrorReport report = make_error_report(error);
    if (WindowOps* window = gui_->window_here()) {
        window->ShowErrorThenReset(report.error_title, report.error_message);
        return;
    }
    // One call, not two: the reset must not run before the dialog has closed.
    post([report = std::move(report)](WindowOps& window) {
        window.ShowErrorThenReset(report.error_title, report.error_message);
    });
}

}  // namespace velomark
