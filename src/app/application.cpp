#include "app/application.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <wx/app.h>
#include <wx/init.h>

#include "app/startup.h"
#include "core/error_report.h"
#include "python/clipboard.h"
#include "python/interpreter.h"
#include "python/speedtest_engine.h"
#include "speech/speechd_bridge.h"
#include "window/velomark_app.h"
#include "window/workers.h"

namespace velomark::app {

void main(int argc, char** argv, const Services& services) {
    // The program reads no command-line options: the toolkit sees the name only.
    int toolkit_argc = argc > 0 ? 1 : 0;
    char* toolkit_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    auto* app = new wxApp;
    wxApp::SetInstance(app);
    if (!wxEntryStart(toolkit_argc, toolkit_argv)) throw std::runtime_error("the GUI toolkit could not be started");
    if (!app->CallOnInit()) throw std::runtime_error("the application object could not be initialised");
    auto* ex = new VelomarkApp(nullptr, kWindowTitle, services);
    ex->Show();
    app->OnRun();
    app->OnExit();
    wxEntryCleanup();
}

namespace {

// Ends the process without running static destructors or finalizing the
// interpreter: an abandoned fetch worker may still be inside either.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

void run_program(int argc, char** argv) {
    std::shared_ptr<SpeechdBridge> speech;
    try {
        // The GUI toolkit is linked into the program: if it is missing, the
        // program doesn't start at all.
        const std::vector<CheckedComponent> components = {
            {[] {
                 py::start_interpreter();
                 py::import_module("speedtest");
             },
             &kSpeedtestOffer},
            {[] { py::load_clipboard_library(); }, &kPyperclipOffer},
            // Threads are part of the C++ runtime; the speech bridge is loaded
            // at run time and checked here.
            {[] { check_speech_library(); }, &kSpeechOffer},
        };
        const int status = run_startup(
            components, [&] { return toolkit_offer_ui(argc, argv); },
            [&] {
                speech = std::make_shared<SpeechdBridge>();
                Services services;
                services.speech = speech;
                services.engine = make_speedtest_engine();
                services.platform = std::make_shared<py::SystemPlatform>();
                main(argc, argv, services);
            });
        // A test still running when the window closed goes on to its end, and
        // its last words are handed to the speech service before we leave.
        test_workers::join_all();
        if (speech) speech->wait_until_idle(std::chrono::seconds(5));
        end_process(status);
    } catch (...) {
        std::cerr << "velomark: " << error_summary(std::current_exception());
        end_process(1);
    }
}

}  // namespace velomark::app
