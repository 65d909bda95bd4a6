#include "app/install_offer.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "core/error_report.h"

namespace velomark::app {

const InstallOffer kSpeedtestOffer{
    "Speedtest module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install speedtest-cli",
    "Speedtest module installed successfully, please restart the program.",
    "Speedtest Installed",
};

const InstallOffer kPyperclipOffer{
    "pyperclip module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install pyperclip",
    "pyperclip module installed successfully, please restart the program.",
    "pyperclip Installed",
};

const InstallOffer kSpeechOffer{
    "cytolk module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install cytolk",
    "cytolk module installed successfully, please restart the program.",
    "cytolk Installed",
};

int make_install_offer(const InstallOffer& offer, std::exception_ptr failure, const OfferUi& ui) {
    const std::string error_title = error_summary(failure);
    const int answer = ui.ask(offer.prefix + error_title);
    if (answer == wxID_YES) {
        // Neither the command's status nor a failure to start it is looked at:
        // the box is shown all the same.
        ui.run_command(offer.command);
        ui.confirm(offer);
    }
    return 0;
}

namespace {

// The application object doesn't exist yet when an offer is made; the
// toolkit is brought up once for the offer's dialogs and taken down after.
class OfferToolkit {
public:
    OfferToolkit(int argc, char** argv) : argc_(argc > 0 ? 1 : 0), argv_{argc > 0 ? argv[0] : nullptr, nullptr} {}
    ~OfferToolkit() {
        if (started_) wxEntryCleanup();
    }
    void ensure_started() {
        if (started_) return;
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc_, argv_)) throw std::runtime_error("the GUI toolkit could not be started");
        started_ = true;
    }

private:
    int argc_;
    char* argv_[2];
    bool started_ = false;
};

}  // namespace

OfferUi toolkit_offer_ui(int argc, char** argv) {
    auto toolkit = std::make_shared<OfferToolkit>(argc, argv);
    OfferUi ui;
    ui.ask = [toolkit](const std::string& message) {
        toolkit->ensure_started();
        auto* dlg = new wxMessageDialog(nullptr, wxString::FromUTF8(message), "Velomark Runtime error",
                                        wxYES_NO | wxICON_ERROR);
        const int answer = dlg->ShowModal();
        dlg->Destroy();
        return answer;
    };
    ui.run_command = [](const std::string& command) {
        const int status = std::system(command.c_str());
        (void)status;
    };
    ui.confirm = [toolkit](const InstallOffer& offer) {
        toolkit->ensure_started();
        wxMessageBox(wxString::FromUTF8(offer.confirmation_text), wxString::FromUTF8(offer.confirmation_title),
                     wxICON_INFORMATION, nullptr);
    };
    return ui;
}

}  // namespace velomark::app
