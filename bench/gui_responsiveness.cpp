// How late the GUI thread answers while the real main window runs a test.
//
// The real VelomarkApp with the real speedtest-cli engine (speech recorded,
// not spoken) starts one test through its own test command. Meanwhile three
// probes measure the GUI thread:
//   timer  - a one-shot 10 ms wxTimer, re-armed at each tick: how long after
//            its due time each tick is handled;
//   posted - a helper thread posts a call (CallAfter) every 10 ms: how long
//            each waits before it runs, as every call a worker posts does;
//   key    - every 50 ms a Shift key press: how long until the key event
//            reaches the application. Two ways to press it:
//            "xtest": from a helper thread on its own X connection (XTEST),
//              as a user's keyboard would, independent of the GUI thread;
//            "wx": wxUIActionSimulator on the GUI thread, press and release
//              on alternate 25 ms ticks. On X11 a simulator call made while
//              its previous event is still unprocessed blocks the GUI thread
//              for about 20 ms (a release straight after the press does), so
//              this mode runs on its own, and the delay is counted from the
//              press call's return; "key_call" is each call itself.
// Samples are sorted into the phase they fell in: idle (before the test),
// download and upload (from the engine's own calls).
//
// Usage: velomark_bench_gui [IDLE_SECONDS [xtest|wx]]   (under an X server)
// The measurement service is whatever http_proxy points at. Prints one JSON
// object with p50/p99/max and every sample per probe and phase, in
// milliseconds.
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "python/interpreter.h"
#include "python/speedtest_engine.h"
#include "support.h"
#include "window/fakes.h"
#include "window/velomark_app.h"
#include "xtest_keys.h"

namespace {

using namespace bench;

struct Sample {
    double at;     // when the probe was answered
    double delay;  // seconds
};

class Probes {
public:
    void add(const std::string& probe, double at, double delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_[probe].push_back({at, delay});
    }
    std::map<std::string, std::vector<Sample>> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Sample>> samples_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * values.size()));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

class BenchApp : public wxApp {
public:
    bool OnInit() override;
    int FilterEvent(wxEvent& event) override;

private:
    void arm_timer();
    void on_timer(wxTimerEvent&);
    void on_key_timer(wxTimerEvent&);
    void press_keys();
    void key_sent();
    void on_start_test(wxTimerEvent&);
    void on_watch(wxTimerEvent&);
    void finish();

    double idle_seconds_ = 3.0;
    PhaseTimes phases_;
    Probes probes_;
    velomark::VelomarkApp* frame_ = nullptr;

    wxTimer tick_{this, 1};
    wxTimer key_timer_{this, 2};
    wxTimer start_timer_{this, 3};
    wxTimer watch_timer_{this, 4};
    double armed_at_ = 0;
    bool wx_keys_ = false;
    bool wx_key_down_ = false;
    std::atomic<double> key_sent_at_{0};
    std::atomic<bool> key_pending_{false};
    std::atomic<int> keys_sent_{0};
    std::atomic<int> keys_lost_{0};
    std::thread key_presser_;
    bool in_simulator_ = false;
    int keys_inside_call_ = 0;
    double sampling_from_ = 0;
    double test_started_ = NAN;
    double test_finished_ = NAN;
    std::atomic<bool> stop_poster_{false};
    std::thread poster_;
    std::unique_ptr<wxUIActionSimulator> simulator_;
};

bool BenchApp::OnInit() {
    if (argc > 1) idle_seconds_ = std::atof(argv[1].utf8_str());
    if (argc > 2) wx_keys_ = argv[2] == "wx";
    velomark::py::start_interpreter();
    velomark::Services services;
    services.speech = std::make_shared<velomark::testing::FakeSpeech>();
    services.engine = std::make_shared<TimedEngine>(velomark::make_speedtest_engine(), phases_);
    services.platform = std::make_shared<velomark::testing::FakePlatform>();
    frame_ = new velomark::VelomarkApp(nullptr, "Velomark", services);
    frame_->Show();
    frame_->Raise();
    frame_->test_button->SetFocus();
    simulator_ = std::make_unique<wxUIActionSimulator>();
    // The pointer over the window: without a window manager the X server
    // sends keys to the window under the pointer.
    simulator_->MouseMove(frame_->GetScreenRect().GetLeftTop() + wxPoint(20, 20));

    Bind(wxEVT_TIMER, &BenchApp::on_timer, this, 1);
    Bind(wxEVT_TIMER, &BenchApp::on_key_timer, this, 2);
    Bind(wxEVT_TIMER, &BenchApp::on_start_test, this, 3);
    Bind(wxEVT_TIMER, &BenchApp::on_watch, this, 4);

    // One second for the window to settle before anything counts.
    sampling_from_ = now_seconds() + 1.0;
    arm_timer();
    if (wx_keys_) {
        key_timer_.Start(25);
    } else {
        key_presser_ = std::thread([this] { press_keys(); });
    }
    poster_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (!stop_poster_.load()) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            const double posted = now_seconds();
            CallAfter([this, posted] {
                const double now = now_seconds();
                if (now >= sampling_from_) probes_.add("posted", now, now - posted);
            });
        }
    });
    start_timer_.StartOnce(static_cast<int>((1.0 + idle_seconds_) * 1000));
    watch_timer_.Start(100);
    return true;
}

void BenchApp::arm_timer() {
    armed_at_ = now_seconds();
    tick_.StartOnce(10);
}

void BenchApp::on_timer(wxTimerEvent&) {
    const double now = now_seconds();
    if (now >= sampling_from_) probes_.add("timer", now, now - (armed_at_ + 0.010));
    arm_timer();
}

void BenchApp::key_sent() {
    if (key_pending_.exchange(true)) ++keys_lost_;
    key_sent_at_ = now_seconds();
    ++keys_sent_;
}

void BenchApp::on_key_timer(wxTimerEvent&) {
    // Down and up on alternate ticks: a release straight after the press
    // blocks about 20 ms waiting for the press's event, which the GUI thread
    // can't handle while it waits.
    const double call = now_seconds();
    in_simulator_ = true;
    if (!wx_key_down_) {
        simulator_->KeyDown(WXK_SHIFT);
    } else {
        simulator_->KeyUp(WXK_SHIFT);
    }
    in_simulator_ = false;
    wx_key_down_ = !wx_key_down_;
    // The event is with the X server now; from here on it waits for us.
    if (wx_key_down_) key_sent();
    const double now = now_seconds();
    if (now >= sampling_from_) probes_.add("key_call", now, now - call);
}

void BenchApp::press_keys() {
    xtest_keys* keys = xtest_keys_open();
    if (keys == nullptr) return;
    auto next = std::chrono::steady_clock::now();
    while (!stop_poster_.load()) {
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
        key_sent();
        xtest_keys_shift(keys, 1);
        xtest_keys_shift(keys, 0);
    }
    xtest_keys_close(keys);
}

int BenchApp::FilterEvent(wxEvent& event) {
    if (event.GetEventType() == wxEVT_KEY_DOWN && static_cast<wxKeyEvent&>(event).GetKeyCode() == WXK_SHIFT &&
        key_pending_.exchange(false)) {
        const double now = now_seconds();
        if (in_simulator_) ++keys_inside_call_;
        if (now >= sampling_from_) probes_.add("key", now, now - key_sent_at_);
    }
    return Event_Skip;
}

void BenchApp::on_start_test(wxTimerEvent&) {
    test_started_ = now_seconds();
    // The window's own test command, as the button and Ctrl+T run it.
    wxCommandEvent click(wxEVT_BUTTON, frame_->test_button->GetId());
    frame_->OnTestSpeed(click);
}

void BenchApp::on_watch(wxTimerEvent&) {
    if (std::isnan(test_started_) || !std::isnan(test_finished_)) return;
    if (frame_->is_test_running.load()) return;
    test_finished_ = now_seconds();
    // A little of the idle time after the test, then the figures.
    CallAfter([this] { wxTheApp->CallAfter([this] { finish(); }); });
}

void BenchApp::finish() {
    stop_poster_.store(true);
    poster_.join();
    if (key_presser_.joinable()) key_presser_.join();
    tick_.Stop();
    key_timer_.Stop();
    watch_timer_.Stop();
    auto samples = probes_.take();

    struct Window {
        const char* name;
        double from, to;
    };
    const Window windows[] = {
        {"idle", sampling_from_, test_started_},
        {"download", phases_.download_start, phases_.download_end},
        {"upload", phases_.upload_start, phases_.upload_end},
        {"transfer", phases_.download_start, phases_.upload_end},
    };
    std::ostringstream out;
    out << "{\"probes\": {";
    bool first_probe = true;
    for (const auto& [probe, list] : samples) {
        out << (first_probe ? "" : ", ") << json_string(probe) << ": {";
        first_probe = false;
        bool first_window = true;
        for (const Window& w : windows) {
            std::vector<double> delays;
            for (const Sample& s : list)
                if (s.at >= w.from && s.at < w.to) delays.push_back(s.delay * 1000.0);
            out << (first_window ? "" : ", ") << json_string(w.name) << ": {\"n\": " << delays.size()
                << ", \"p50\": " << json_number(percentile(delays, 50)) << ", \"p99\": "
                << json_number(percentile(delays, 99)) << ", \"max\": "
                << json_number(delays.empty() ? NAN : *std::max_element(delays.begin(), delays.end()))
                << ", \"ms\": [";
            for (size_t i = 0; i < delays.size(); ++i) out << (i ? ", " : "") << std::round(delays[i] * 1000) / 1000;
            out << "]}";
            first_window = false;
        }
        out << "}";
    }
    out << "}";
    if (phases_.mapping) {
        out << ", \"download\": " << json_number(phases_.mapping->download) << ", \"upload\": "
            << json_number(phases_.mapping->upload) << ", \"ping\": " << json_number(phases_.mapping->ping);
    }
    out << ", \"download_seconds\": " << json_number(phases_.download_end - phases_.download_start);
    out << ", \"upload_seconds\": " << json_number(phases_.upload_end - phases_.upload_start);
    out << ", \"key_mode\": " << (wx_keys_ ? "\"wx\"" : "\"xtest\"") << ", \"keys_sent\": " << keys_sent_ << ", \"keys_unanswered\": " << keys_lost_
        << ", \"keys_answered_inside_simulator\": " << keys_inside_call_;
    out << ", \"results_shown\": " << frame_->current_result_list->GetCount();
    out << ", \"max_rss_kb\": " << max_rss_kb();
    out << "}\n";
    std::cout << out.str() << std::flush;
    std::fflush(nullptr);
    // The interpreter is never finalized: leave without the toolkit's teardown.
    std::_Exit(phases_.mapping ? 0 : 1);
}

}  // namespace

wxIMPLEMENT_APP(BenchApp);
