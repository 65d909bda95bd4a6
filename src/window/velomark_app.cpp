#include "window/velomark_app.h"

#include <utility>

#include "window/frame_queue.h"

namespace velomark {

VelomarkApp::VelomarkApp(wxWindow* parent, const wxString& title, Services services)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(800, 600)),
      queue_(std::make_shared<FrameQueue>(this)),
      core_(std::make_shared<WindowCore>(std::move(services), queue_)),
      is_test_running(core_->is_test_running),
      server_ids(core_->server_ids) {
    core_->services().speech->load();
    InitUI();
    is_test_running.store(false, std::memory_order_release);
    server_ids = ServerIds();
    Centre();
}

VelomarkApp::~VelomarkApp() {
    // Before the toolkit tears the frame down: from here on no posted call
    // reaches it, whether already waiting or posted later by a worker.
    queue_->close();
}

void VelomarkApp::ResetTestState() {
    is_test_running.store(false, std::memory_order_release);
    test_button->SetLabel("Test your Speed again (Ctrl+T)");
    relayout();
}

void VelomarkApp::SetGauge(int value) { progress_bar->SetValue(value); }

void VelomarkApp::relayout() {
    if (wxWindow* panel = test_button->GetParent()) panel->Layout();
}

}  // namespace velomark
