#include "app/install_offer.h"

#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "core/error_report.h"

namespace velomark::app {

const InstallOffer kSpeedtestOffer{
    "Speedtest module",
    "Speedtest module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install speedtest-cli",
    "Speedtest module installed successfully, please restart the program.",
    "Speedtest Installed",
};

const InstallOffer kPyperclipOffer{
    "pyperclip module",
    "pyperclip module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install pyperclip",
    "pyperclip module installed successfully, please restart the program.",
    "pyperclip Installed",
};

const InstallOffer kSpeechOffer{
    "cytolk module",
    "cytolk module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
    "pip install cytolk",
    "cytolk module installed successfully, please restart the program.",
    "cytolk Installed",
};

namespace {

const char* const kOfferCaption = "Velomark Runtime error";

std::string still_not_installed(const InstallOffer& offer, const std::string& what_the_command_did) {
    return offer.component + " is still not installed.\n\nThe command \"" + offer.command + "\" " +
           what_the_command_did;
}

std::string how_it_ended(int status) {
    if (status == kCommandNotStarted) return "could not be started.";
    std::string text = "ended with exit status " + std::to_string(status) + ".";
    if (status == 127) text += " The shell could not find it.";
    return text;
}

}  // namespace

int make_install_offer(const InstallOffer& offer, std::exception_ptr failure, const std::function<void()>& recheck,
                       const OfferUi& ui) {
    const std::string error_title = error_summary(failure);
    const int answer = ui.ask(offer.prefix + error_title);
    if (answer != wxID_YES) return 0;

    // "Installed successfully" only when it is true: an installer that is
    // missing, refused, or that installs where this program never looks, must
    // not send the user off to restart into the same offer.
    const int status = ui.run_command(offer.command);
    if (status != 0) {
        ui.report_failure(still_not_installed(offer, how_it_ended(status)));
        return 1;
    }
    try {
        recheck();
    } catch (...) {
        ui.report_failure(still_not_installed(
            offer, "ended without an error, but the component still cannot be loaded:\n" +
                       error_summary(std::current_exception())));
        return 1;
    }
    ui.confirm(offer);
    return 0;
}

namespace {

// std::system's wait status in the shell's terms (see kCommandNotStarted).
int shell_status(int wait_status) {
    if (wait_status == -1) return kCommandNotStarted;
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return kCommandNotStarted;
}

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
        auto* dlg = new wxMessageDialog(nullptr, wxString::FromUTF8(message), kOfferCaption,
                                        wxYES_NO | wxICON_ERROR);
        const int answer = dlg->ShowModal();
        dlg->Destroy();
        return answer;
    };
    ui.run_command = [](const std::string& command) { return shell_status(std::system(command.c_str())); };
    ui.confirm = [toolkit](const InstallOffer& offer) {
        toolkit->ensure_started();
        wxMessageBox(wxString::FromUTF8(offer.confirmation_text), wxString::FromUTF8(offer.confirmation_title),
                     wxICON_INFORMATION, nullptr);
    };
    ui.report_failure = [toolkit](const std::string& message) {
        toolkit->ensure_started();
        wxMessageBox(wxString::FromUTF8(message), kOfferCaption, wxOK | wxICON_ERROR, nullptr);
    };
    return ui;
}

}  // namespace velomark::app
