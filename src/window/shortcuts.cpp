// The four keyboard shortcuts, reachable from whichever control has the focus.
#include <wx/accel.h>

#include "window/velomark_app.h"

namespace velomark {

void VelomarkApp::CreateAcceleratorTable() {
    // Ctrl+T is meant to reach OnTestSpeed through the frame's catch-all
    // binding. wxGTK reads an accelerator whose id is wxID_ANY as "no command"
    // and drops the key, so Ctrl+T gets an id of its own, bound to nothing,
    // which the catch-all then takes.
    wxAcceleratorEntry accelerators[] = {
        wxAcceleratorEntry(wxACCEL_CTRL, 'T', wxWindow::NewControlId()),
        wxAcceleratorEntry(wxACCEL_CTRL, 'C', wxWindow::NewControlId()),
        wxAcceleratorEntry(wxACCEL_CTRL, 'H', wxWindow::NewControlId()),
        wxAcceleratorEntry(wxACCEL_CTRL, 'F', wxWindow::NewControlId()),
    };
    wxAcceleratorTable accelerator_table(WXSIZEOF(accelerators), accelerators);
    SetAcceleratorTable(accelerator_table);
    Bind(wxEVT_MENU, &VelomarkApp::OnFocusCurrentResultList, this, accelerators[1].GetCommand());
    Bind(wxEVT_MENU, &VelomarkApp::OnFocusHistoryResultList, this, accelerators[2].GetCommand());
    Bind(wxEVT_MENU, &VelomarkApp::OnFetchServerList, this, accelerators[3].GetCommand());
}

// The lists are read when the key is pressed: they don't exist yet when the
// shortcuts are installed.
void VelomarkApp::OnFocusCurrentResultList(wxCommandEvent&) { current_result_list->SetFocus(); }

void VelomarkApp::OnFocusHistoryResultList(wxCommandEvent&) { history_result_list->SetFocus(); }

}  // namespace velomark
