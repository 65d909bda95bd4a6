#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velomark::app {

// The answer to one runtime component that can't be loaded at start.
struct InstallOffer {
    std::string prefix;  // the dialog's text before the failure's summary
    std::string command;
    std::string confirmation_text;
    std::string confirmation_title;
};

extern const InstallOffer kSpeedtestOffer;
extern const InstallOffer kPyperclipOffer;
extern const InstallOffer kSpeechOffer;

// The dialogs and the shell, injected so tests never run an installer.
struct OfferUi {
    // Shows the offer dialog with the message; returns the id of the answer.
    std::function<int(const std::string& message)> ask;
    // Runs one command line through the system shell and waits for its end.
    std::function<void(const std::string& command)> run_command;
    // The box that asks the user to restart.
    std::function<void(const InstallOffer& offer)> confirm;
};

// The dialog, the command on Yes and the confirmation. The program ends after
// it whatever the answer; returns the exit status, 0.
int make_install_offer(const InstallOffer& offer, std::exception_ptr failure, const OfferUi& ui);

// The real dialogs, on a toolkit made ready just for them, and the real shell.
OfferUi toolkit_offer_ui(int argc, char** argv);

}  // namespace velomark::app
