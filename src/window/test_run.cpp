// The test command and the result display.
#include <optional>
#include <string>

#include "window/velomark_app.h"

namespace velomark {

// The exchange both tests and takes the flag, so of two clicks, or a click racing a fetch, only
// one gets past.
void VelomarkApp::OnTestSpeed(wxCommandEvent&) {
    if (is_test_running.exchange(true, std::memory_order_acquire)) {
        core_->speak("it seems the test is already running, or we are fetching the server list, please wait.");
        return;
    }
    core_->speak("Testing speed, please wait.");
    test_button->SetLabel("Testing...");
    relayout();
    try {
        current_result_list->Clear();
        progress_bar->SetValue(0);
        // Stays empty when nothing is selected; the worker then says so and picks the best server
        // itself.
        std::optional<std::string> choice_label;
        const int selected_index = server_choice->GetSelection();
        if (selected_index != wxNOT_FOUND)
            choice_label = server_choice->GetString(static_cast<unsigned>(selected_index)).utf8_string();
        // The worker holds the shared part of the window, never the frame.
        core_->services().start_test_worker(
            [core = core_, choice_label] { core->RunSpeedTest(choice_label); });
    } catch (...) {
        handle_error(std::current_exception());
    }
}

// The current list was cleared when the test began, so it holds this run only; the history gets
// the same line at index 0, newest first.
void VelomarkApp::UpdateResults(const std::string& result_str) {
    current_result_list->Append(wxString::FromUTF8(result_str));
    history_result_list->Insert(wxString::FromUTF8(result_str), 0);
    progress_bar->SetValue(0);
}

}  // namespace velomark
