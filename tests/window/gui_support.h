#pragma once

// Helpers for tests that need a real toolkit: run under Xvfb, with the tests
// themselves running inside the application's event loop.

#include <chrono>
#include <functional>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>

namespace velomark::testing {

// Lets the toolkit run (pending calls, idle time, input) until `done` holds or
// the deadline passes; returns whether it held. Waiting on a condition, never
// on a fixed time.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Gives the toolkit a moment to process everything already queued.
inline void settle() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A click on a button, delivered as the toolkit delivers one.
inline void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

}  // namespace velomark::testing
