// The error dialog, and the copy of the full report to the clipboard.
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include "window/velomark_app.h"

namespace velomark {

void VelomarkApp::handle_error(std::exception_ptr error) { core_->handle_error(error); }

void VelomarkApp::ShowErrorThenReset(const std::string& error_title, const std::string& error_message) {
    // The modal dialog runs its own event loop; guard against the frame going
    // away underneath it.
    wxWeakRef<VelomarkApp> self(this);
    showErrorDialog(error_title, error_message);
    if (self) ResetTestState();
}

void VelomarkApp::showErrorDialog(const std::string& error_title, const std::string& error_message) {
    const std::string message = "A runtime error occurred.\nDescription:\n" + error_title +
                                "\nWould you like to copy the traceback to the clipboard?";
    auto* dlg = new wxMessageDialog(this, wxString::FromUTF8(message), "Velomark Runtime error",
                                    wxYES_NO | wxICON_ERROR);
    const int result = dlg->ShowModal();
    dlg->Destroy();
    Platform& platform = *core_->services().platform;
    if (platform.os_name() == "Windows" && result == wxID_YES) {
        try {
            platform.copy_to_clipboard(error_message);
        } catch (...) {
            // The report stays off the clipboard; the run still ends normally.
        }
    }
}

}  // namespace velomark
