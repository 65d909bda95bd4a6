#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velomark::app {

// The answer to one runtime component that can't be loaded at start.
struct InstallOffer {
    std::string component;  // how the offer names it, e.g. "Speedtest module"
    std::string prefix;     // the dialog's text before the failure's summary
    std::string command;
    std::string confirmation_text;
    std::string confirmation_title;
};

extern const InstallOffer kSpeedtestOffer;
extern const InstallOffer kPyperclipOffer;
extern const InstallOffer kSpeechOffer;

// How a shell command ended, as a shell reports it: the exit status, 128+N
// when signal N ended it, and kCommandNotStarted when no shell could be run.
inline constexpr int kCommandNotStarted = -1;

// The dialogs and the shell, injected so tests never run an installer.
struct OfferUi {
    // Shows the offer dialog with the message; returns the id of the answer.
    std::function<int(const std::string& message)> ask;
    // Runs one command line through the system shell, waits for its end and
    // returns how it ended.
    std::function<int(const std::string& command)> run_command;
    // The box that asks the user to restart.
    std::function<void(const InstallOffer& offer)> confirm;
    // The error box that says the component is still not installed, and why.
    std::function<void(const std::string& message)> report_failure;
};

// The dialog and, on Yes, the command. The confirmation is shown only when
// the command ended with 0 and `recheck` (the component's load, tried again
// in this process) now succeeds; otherwise the error box says why not.
// Returns the exit status the program ends with: 0, or 1 after a failed
// installation.
int make_install_offer(const InstallOffer& offer, std::exception_ptr failure, const std::function<void()>& recheck,
                       const OfferUi& ui);

// The real dialogs, on a toolkit made ready just for them, and the real shell.
OfferUi toolkit_offer_ui(int argc, char** argv);

}  // namespace velomark::app
