// The fetch command and the server selector.
#include <wx/arrstr.h>

#include "window/velomark_app.h"

namespace velomark {

void VelomarkApp::OnFetchServerList(wxCommandEvent&) {
    // Only a look: the worker takes the flag itself and can still be refused.
    if (is_test_running.load(std::memory_order_acquire)) {
        core_->speak("Test is running, Or we are trying to fetch the server list, please wait.");
        return;
    }
    core_->services().start_fetch_worker([core = core_] { core->fetch_and_list_servers(); });
}

void VelomarkApp::SetServerChoices(const std::vector<std::string>& labels) {
    wxArrayString items;
    items.reserve(labels.size());
    for (const auto& label : labels) items.push_back(wxString::FromUTF8(label));
    server_choice->Set(items);
    relayout();
}

}  // namespace velomark
