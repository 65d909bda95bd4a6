// The main window under a real toolkit (Xvfb): construction and layout, the
// test and fetch commands with real worker threads over a scripted engine,
// the error dialog, the shortcuts and the call-after queue at close.
#include <gtest/gtest.h>

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "window/answer_message.h"
#include "window/fakes.h"
#include "window/gui_support.h"
#include "window/velomark_app.h"
#include "window/workers.h"

namespace velomark::testing {
namespace {

using Texts = std::vector<std::string>;

// Spoken when a test is asked for while busy, whether by the button or by Ctrl+T. The fetch button
// has its own wording, as CommandsDuringATestAreRefused shows.
const std::string kRefusal = "it seems the test is already running, or we are fetching the server list, please wait.";
// The label every test expects after a reset, whether the run succeeded or failed.
const std::string kAgain = "Test your Speed again (Ctrl+T)";

// Builds the real window over fake speech, engine and platform. The frame is a raw pointer because
// the toolkit owns it; TearDown destroys it.
struct GuiFixture : ::testing::Test {
    std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    VelomarkApp* frame = nullptr;
    std::mutex threads_mutex;
    std::vector<std::thread> fetch_threads;
    // Replaceable before make_frame, so a test can make starting a worker throw or be counted; by
    // default it starts a real worker.
    std::function<void(std::function<void()>)> start_test_worker = &test_workers::start;

    VelomarkApp* make_frame() {
        // A best server is always scripted, so a test with no server selected still has one to
        // measure against.
        engine->script.best = record("Example Net", "Springfield", "Freedonia", "42", 12.5);
        Services services;
        services.speech = speech;
        services.engine = engine;
        services.platform = platform;
        services.start_test_worker = start_test_worker;
        // Joinable here, so a test never leaves a thread behind.
        services.start_fetch_worker = [this](std::function<void()> body) {
            std::lock_guard<std::mutex> lock(threads_mutex);
            fetch_threads.emplace_back(std::move(body));
        };
        frame = new VelomarkApp(nullptr, "Velomark test", services);
        return frame;
    }
    // The frame is destroyed and the toolkit settles before any thread is joined, so the delayed
    // destruction and any posted calls run first.
    void TearDown() override {
        if (frame) frame->Destroy();
        settle();
        test_workers::join_all();
        std::lock_guard<std::mutex> lock(threads_mutex);
        for (auto& thread : fetch_threads) thread.join();
    }
    // True once the window's running flag is clear, which the tests treat as the worker's run
    // having ended.
    bool idle() { return !frame->is_test_running.load(); }
    std::vector<std::string> items(wxListBox* list) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(list->GetString(i).utf8_string());
        return out;
    }
};

// Expects a hidden 800 x 600 frame, empty lists and selector, a zeroed gauge with range 100, and
// exactly one speech load with nothing spoken.
TEST_F(GuiFixture, RightAfterConstruction) {
    make_frame();
    EXPECT_FALSE(frame->is_test_running.load());
    EXPECT_TRUE(frame->server_ids.empty());
    EXPECT_EQ(frame->server_choice->GetCount(), 0u);
    EXPECT_EQ(frame->server_choice->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(frame->current_result_list->GetCount(), 0u);
    EXPECT_EQ(frame->history_result_list->GetCount(), 0u);
    EXPECT_EQ(frame->progress_bar->GetValue(), 0);
    EXPECT_EQ(frame->progress_bar->GetRange(), 100);
    EXPECT_EQ(frame->test_button->GetLabel(), "Test Speed (Ctrl+T)");
    EXPECT_EQ(frame->GetSize(), wxSize(800, 600));
    EXPECT_FALSE(frame->IsShown());
    EXPECT_EQ(speech->loads.load(), 1);
    EXPECT_TRUE(speech->texts().empty());

    // The frame's centre must lie within 2 pixels of the display's client-area centre, which
    // allows for integer halving of odd widths.
    const wxRect screen = wxDisplay(frame).GetClientArea();
    const wxRect rect = frame->GetRect();
    EXPECT_NEAR(rect.x + rect.width / 2, screen.x + screen.width / 2, 2);
    EXPECT_NEAR(rect.y + rect.height / 2, screen.y + screen.height / 2, 2);
}

// The frame holds one panel, and the panel holds the nine controls in a vertical box sizer with a
// 10-pixel border on each item.
TEST_F(GuiFixture, NineControlsInOneColumnInCreationOrder) {
    make_frame();
    wxWindow* panel = frame->test_button->GetParent();
    ASSERT_EQ(frame->GetChildren().GetCount(), 1u);
    EXPECT_EQ(frame->GetChildren().GetFirst()->GetData(), panel);

    const std::vector<wxWindow*> controls = {
        frame->test_button,          frame->progress_bar,        frame->current_result_label,
        frame->current_result_list,  frame->history_result_label, frame->history_result_list,
        frame->server_choice_label,  frame->server_choice,       frame->fetch_server_list_button};
    struct Item {
        int proportion;
        int flags;
    };
    // Captions and buttons are centred with a top border only; the gauge and both lists stretch
    // sideways with a border on every side.
    const int centered = wxALIGN_CENTER | wxTOP;
    const int expanded = wxEXPAND | wxALL;
    const std::vector<Item> expected = {{0, centered}, {0, expanded}, {0, centered}, {1, expanded}, {0, centered},
                                        {2, expanded}, {0, centered}, {0, centered}, {0, centered}};

    std::vector<wxWindow*> children;
    for (wxWindow* child : panel->GetChildren()) children.push_back(child);
    // Compares the panel's child order with the creation order, since the message says creation
    // order is both column and tab order.
    EXPECT_EQ(children, controls) << "creation order is column and tab order";

    wxSizer* vbox = panel->GetSizer();
    ASSERT_NE(vbox, nullptr);
    ASSERT_EQ(vbox->GetItemCount(), controls.size());
    EXPECT_EQ(static_cast<wxBoxSizer*>(vbox)->GetOrientation(), wxVERTICAL);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        wxSizerItem* item = vbox->GetItem(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(item->GetWindow(), controls[i]);
        EXPECT_EQ(item->GetProportion(), expected[i].proportion);
        EXPECT_EQ(item->GetFlag(), expected[i].flags);
        EXPECT_EQ(item->GetBorder(), 10);
    }
    EXPECT_EQ(frame->current_result_label->GetLabel(), "Current Test Result: (Ctrl+C)");
    EXPECT_EQ(frame->history_result_label->GetLabel(), "Previous Test Results: (Ctrl+H)");
    EXPECT_EQ(frame->server_choice_label->GetLabel(), "Select Server:");
    EXPECT_EQ(frame->fetch_server_list_button->GetLabel(), "Fetch Server List (not stable, and under the development)");
}

// Resizes the panel directly and lays it out again, so only the sizer's share of space is
// measured, not the frame's decorations.
TEST_F(GuiFixture, TallerGrowsOnlyTheListsOneToTwoAndWiderWidensGaugeAndLists) {
    make_frame();
    frame->Show();
    settle();
    wxWindow* panel = frame->test_button->GetParent();
    const std::vector<wxWindow*> fixed = {frame->test_button, frame->progress_bar, frame->current_result_label,
                                          frame->history_result_label, frame->server_choice_label,
                                          frame->server_choice, frame->fetch_server_list_button};
    auto heights = [&] {
        std::vector<int> out;
        for (wxWindow* w : fixed) out.push_back(w->GetSize().y);
        return out;
    };
    // From 700 x 500 to 900 x 800: 300 pixels more height and 200 more width.
    panel->SetSize(700, 500);
    panel->Layout();
    const auto before = heights();
    const int current_before = frame->current_result_list->GetSize().y;
    const int history_before = frame->history_result_list->GetSize().y;

    panel->SetSize(900, 800);
    panel->Layout();
    EXPECT_EQ(heights(), before);
    const int current_growth = frame->current_result_list->GetSize().y - current_before;
    const int history_growth = frame->history_result_list->GetSize().y - history_before;
    // The fixed-height controls keep their heights, so all 300 extra pixels must go to the two
    // lists, whose proportions are 1 and 2.
    EXPECT_EQ(current_growth + history_growth, 300);
    // Proportions 1 and 2 split the 300 pixels as 100 and 200; the 1-pixel tolerance allows for
    // rounding.
    EXPECT_NEAR(history_growth, 2 * current_growth, 1);

    for (wxWindow* w : {static_cast<wxWindow*>(frame->progress_bar), static_cast<wxWindow*>(frame->current_result_list),
                        static_cast<wxWindow*>(frame->history_result_list)}) {
        // With wxEXPAND | wxALL and a border of 10, each stretched control starts at x = 10 and is
        // 900 - 20 = 880 wide.
        EXPECT_EQ(w->GetPosition().x, 10);
        EXPECT_EQ(w->GetSize().x, 900 - 20);
    }
    const wxRect button = frame->test_button->GetRect();
    // 450 is the centre of the 900-pixel panel; the button sits 10 below the top because of its
    // wxTOP border.
    EXPECT_NEAR(button.x + button.width / 2, 450, 1) << "buttons stay centred";
    EXPECT_EQ(button.y, 10);
}

// Run with the flag both set and clear: a reset clears the flag and relabels the button, but
// leaves the gauge and the history alone. That is why the two "kept" lines remain.
TEST_F(GuiFixture, ResetTestStateWithTheFlagSetOrClear) {
    make_frame();
    for (bool held : {true, false}) {
        frame->is_test_running = held;
        frame->progress_bar->SetValue(60);
        frame->history_result_list->Append("kept");
        frame->ResetTestState();
        EXPECT_FALSE(frame->is_test_running.load());
        EXPECT_EQ(frame->test_button->GetLabel(), kAgain);
        EXPECT_EQ(frame->progress_bar->GetValue(), 60);
    }
    EXPECT_EQ(frame->history_result_list->GetCount(), 2u);
    EXPECT_TRUE(speech->texts().empty());
}

TEST_F(GuiFixture, ThreeTestsFillTheHistoryNewestFirst) {
    make_frame();
    // Two equal results check that the history keeps a duplicate line instead of merging it.
    const double rates[] = {8.0, 8.0, 16.0};  // the first two give equal lines
    for (double rate : rates) {
        // The scripted rate is rate * 1024 * 1024, which the test expects to appear as rate with
        // two decimals, for example 16.00.
        engine->script.results.download = rate * 1024 * 1024;
        click(frame->test_button);
        EXPECT_EQ(frame->test_button->GetLabel(), "Testing...");
        ASSERT_TRUE(wait_for([&] { return idle(); }));
    }
    settle();
    const auto history = items(frame->history_result_list);
    ASSERT_EQ(history.size(), 3u);
    // "Download: " is 10 characters. "16.00 " adds 6 for a prefix of 16, and "8.00 " adds 5 for
    // 15; the trailing space stops 8.00 from matching 8.001.
    EXPECT_EQ(history[0].substr(0, 16), "Download: 16.00 ");
    EXPECT_EQ(history[1].substr(0, 15), "Download: 8.00 ");
    EXPECT_EQ(history[2].substr(0, 15), "Download: 8.00 ");
    EXPECT_EQ(items(frame->current_result_list), Texts{history[0]});
    // After a successful run the gauge is expected back at 0; a plain reset keeps it, as the
    // previous test shows.
    EXPECT_EQ(frame->progress_bar->GetValue(), 0);
    EXPECT_EQ(frame->test_button->GetLabel(), kAgain);
    const auto texts = speech->texts();
    EXPECT_EQ(texts.front(), "Testing speed, please wait.");
    EXPECT_EQ(texts.back().rfind("Test completed: Download: 16.00 ", 0), 0u);
}

TEST_F(GuiFixture, CommandsDuringATestAreRefused) {
    std::atomic<bool> release{false};
    // Spins until release, holding the worker inside the transfer so that the clicks below arrive
    // while the test is running.
    engine->script.during_transfer = [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    make_frame();
    click(frame->test_button);
    ASSERT_TRUE(wait_for([&] { return engine->recorded().size() >= 3; }));  // in the download
    // Cleared so that only the refusals spoken from here on are compared.
    speech->clear();

    click(frame->test_button);
    wxCommandEvent menu(wxEVT_MENU, wxID_ANY);
    // A menu event with wxID_ANY reaches the same handler as the Ctrl+T accelerator, without going
    // through the X server.
    frame->ProcessWindowEvent(menu);  // Ctrl+T's road
    click(frame->fetch_server_list_button);
    EXPECT_EQ(speech->texts(),
              (Texts{kRefusal, kRefusal, "Test is running, Or we are trying to fetch the server list, please wait."}));
    EXPECT_EQ(frame->test_button->GetLabel(), "Testing...");
    EXPECT_TRUE(fetch_threads.empty());

    // Released before waiting, so that TearDown never has to join a worker that is still spinning.
    release = true;
    ASSERT_TRUE(wait_for([&] { return idle(); }));
}

TEST_F(GuiFixture, ATestAfterTheResultLandedButBeforeTheResetIsRefused) {
    make_frame();
    // Hold the worker inside its final announcement: the result is posted, the reset is not.
    std::atomic<bool> release{false};
    // Runs inside FakeSpeech::speak outside its lock, so blocking here still lets the GUI thread
    // call texts() and speak the refusal.
    speech->on_speak = [&](const std::string& text) {
        if (text.rfind("Test completed", 0) == 0)
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    click(frame->test_button);
    // A history line means the result was posted and handled, while the worker is still held
    // before its reset.
    ASSERT_TRUE(wait_for([&] { return frame->history_result_list->GetCount() == 1; }));
    click(frame->test_button);
    EXPECT_EQ(speech->texts().back(), kRefusal);
    EXPECT_EQ(frame->current_result_list->GetCount(), 1u) << "the refused command cleared nothing";
    release = true;
    ASSERT_TRUE(wait_for([&] { return idle(); }));
}

// Makes starting the worker throw inside the click handler, so the error dialog must appear before
// click returns; wxTEST_DIALOG catches it there.
TEST_F(GuiFixture, NoThreadCanBeStartedShowsTheDialogBeforeTheHandlerReturns) {
    start_test_worker = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Resource temporarily unavailable");
    };
    make_frame();
    frame->Show();  // the toolkit gives a modal dialog no parent that isn't shown
    frame->current_result_list->Append("old result");
    frame->progress_bar->SetValue(60);
    auto seen = std::make_shared<AnswerMessage::Seen>();
    bool flag_during_dialog = false;
    // AnswerMessage reads the flag while the dialog is up. The test expects it to stay set until
    // the dialog is answered with No and the reset follows.
    wxTEST_DIALOG(click(frame->test_button),
                  AnswerMessage(wxID_NO, seen, [&] { flag_during_dialog = frame->is_test_running.load(); }));

    EXPECT_EQ(seen->caption, "Velomark Runtime error");
    EXPECT_EQ(seen->style & (wxYES_NO | wxICON_ERROR), wxYES_NO | wxICON_ERROR);
    EXPECT_TRUE(seen->has_parent);
    // rfind(prefix, 0) == 0 tests whether the message starts with the prefix.
    EXPECT_EQ(seen->message.rfind("A runtime error occurred.\nDescription:\nstd::system_error: ", 0), 0u)
        << seen->message;
    EXPECT_TRUE(flag_during_dialog);
    EXPECT_FALSE(frame->is_test_running.load());
    EXPECT_EQ(frame->test_button->GetLabel(), kAgain);
    EXPECT_EQ(frame->current_result_list->GetCount(), 0u);
    EXPECT_EQ(frame->progress_bar->GetValue(), 0);
}

TEST_F(GuiFixture, WorkerErrorComesAfterItsEarlierPostsAndHoldsTheFlagUntilClosed) {
    // The download succeeds and the upload throws, so the progress posted before the failure has
    // to be handled before the error dialog shows.
    engine->script.fail_at = Step::Upload;
    engine->script.thrower = [] { throw std::runtime_error("connection reset"); };
    make_frame();
    auto seen = std::make_shared<AnswerMessage::Seen>();
    int gauge_during_dialog = -1;
    bool flag_during_dialog = false;
    std::vector<std::string> spoken_during_dialog;
    // wait_for inside the dialog expression keeps the event loop running, so the worker's posted
    // error can open the dialog that AnswerMessage answers.
    wxTEST_DIALOG(
        {
            click(frame->test_button);
            wait_for([&] { return idle(); });
        },
        AnswerMessage(wxID_YES, seen, [&] {
            gauge_during_dialog = frame->progress_bar->GetValue();
            flag_during_dialog = frame->is_test_running.load();
            // A click while the dialog is up must be refused, because the running flag is held
            // until the dialog closes.
            click(frame->test_button);  // asked for while the dialog is up
            spoken_during_dialog = speech->texts();
        }));
    EXPECT_EQ(seen->message, "A runtime error occurred.\nDescription:\nstd::runtime_error: connection reset\n"
                             "\nWould you like to copy the traceback to the clipboard?");
    // 60 is the gauge value the test expects to have been posted after the download and before the
    // failed upload.
    EXPECT_EQ(gauge_during_dialog, 60);
    EXPECT_TRUE(flag_during_dialog);
    EXPECT_EQ(spoken_during_dialog.back(), kRefusal);
    EXPECT_FALSE(frame->is_test_running.load());
    EXPECT_EQ(frame->current_result_list->GetCount(), 0u);
    // The platform still reports Linux, its default, so answering Yes copies nothing.
    EXPECT_TRUE(platform->copies.empty()) << "not Windows: nothing copied";
}

TEST_F(GuiFixture, CopyToTheClipboardOnlyOnWindowsAndOnlyOnYes) {
    struct Case {
        const char* os;
        int answer;
        bool copy_fails;
        bool copied;
    };
    // The last case has a copy that throws on Windows. Nothing is recorded, and the flag and label
    // must still be reset afterwards.
    const Case cases[] = {{"Windows", wxID_YES, false, true},
                          {"Windows", wxID_NO, false, false},
                          {"Linux", wxID_YES, false, false},
                          {"Windows", wxID_YES, true, false}};
    make_frame();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.os) + (c.answer == wxID_YES ? " yes" : " no") + (c.copy_fails ? " failing" : ""));
        platform->name = c.os;
        platform->copy_fails = c.copy_fails;
        platform->copies.clear();
        // Set before each case to check that handle_error clears it, whatever the answer and
        // whether or not the copy fails.
        frame->is_test_running = true;
        auto seen = std::make_shared<AnswerMessage::Seen>();
        wxTEST_DIALOG(frame->handle_error(std::make_exception_ptr(std::runtime_error("boom"))),
                      AnswerMessage(c.answer, seen));
        ASSERT_EQ(platform->copies.size(), c.copied ? 1u : 0u);
        if (c.copied) {
            // The copied text is expected to start with the message and a blank line.
            EXPECT_EQ(platform->copies[0].rfind("boom\n\n", 0), 0u);
            // 25 is the length of "std::runtime_error: boom\n": 18 + 2 + 4 + 1.
            EXPECT_EQ(platform->copies[0].substr(platform->copies[0].size() - 25), "std::runtime_error: boom\n");
        }
        EXPECT_FALSE(frame->is_test_running.load());
        EXPECT_EQ(frame->test_button->GetLabel(), kAgain);
    }
}

TEST_F(GuiFixture, FetchFillsTheSelectorWithNoEntrySelectedAndATestUsesThePick) {
    make_frame();
    // Each server's last argument is the latency its probe will store, so the labels show 5.0 and
    // 6.0 only after the fetch has probed them.
    engine->script.servers = {{record("A", "Aa", "X", "1", 1.0, 5.0), record("B", "Bb", "X", "2", 2.0, 6.0)}};
    click(frame->fetch_server_list_button);
    ASSERT_TRUE(wait_for([&] { return frame->server_choice->GetCount() == 2 && idle(); }));
    EXPECT_EQ(frame->server_choice->GetSelection(), wxNOT_FOUND);
    // Expected shape: sponsor - name (country) [ID: id, distance km, Ping: latency ms]. The
    // distance 2.0 prints as "2" and the latency 6.0 as "6.0".
    EXPECT_EQ(frame->server_choice->GetString(1), "B - Bb (X) [ID: 2, 2 km, Ping: 6.0 ms]");
    EXPECT_EQ(frame->test_button->GetLabel(), "Test Speed (Ctrl+T)") << "a successful fetch leaves the label";

    frame->server_choice->SetSelection(1);
    click(frame->test_button);
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    const auto calls = engine->recorded();
    // "probe:2" without "+more" means record 2 was probed on its own, once during the fetch and
    // once for the chosen server in the test.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "probe:2"), 2) << "probed by the fetch, then by the test";
    // With a server selected, the automatic best-server pick is never asked for.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "best"), 0);
}

TEST_F(GuiFixture, EachResultListIsLabelledByItsCaptionForTheScreenReader) {
    make_frame();
    const std::pair<wxStaticText*, wxListBox*> pairs[] = {{frame->current_result_label, frame->current_result_list},
                                                          {frame->history_result_label, frame->history_result_list}};
    for (const auto& [caption, list] : pairs) {
        // On GTK the list's accessible object belongs to the inner tree view widget, so the
        // relation is looked up there and not on the outer handle.
        AtkObject* table = gtk_widget_get_accessible(GTK_WIDGET(list->m_treeview));
        AtkObject* label = gtk_widget_get_accessible(caption->GetHandle());
        AtkRelationSet* relations = atk_object_ref_relation_set(table);
        AtkRelation* labelled_by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
        ASSERT_NE(labelled_by, nullptr);
        GPtrArray* targets = atk_relation_get_target(labelled_by);
        bool found = false;
        // The label's accessible object only has to be one of the relation's targets.
        for (guint i = 0; i < targets->len; ++i) found = found || g_ptr_array_index(targets, i) == label;
        EXPECT_TRUE(found);
        // The relation and its target array belong to the set, so both are read before this single
        // unref.
        g_object_unref(relations);
        EXPECT_STREQ(atk_object_get_name(label), caption->GetLabel().utf8_str().data());
    }
}

// Counts the dialogs that would be shown, and answers each at once.
class CountingDialogHook : public wxModalDialogHook {
public:
    // Answers No at once without showing anything, so each reported error runs straight through to
    // its reset.
    int Enter(wxDialog*) override {
        ++shown;
        return wxID_NO;
    }
    void Exit(wxDialog*) override {}
    int shown = 0;
};

TEST_F(GuiFixture, PostsAfterTheWindowClosedAreDroppedWhileAWorkerKeepsPosting) {
    make_frame();
    std::shared_ptr<WindowCore> core = frame->core();
    CountingDialogHook dialogs;
    // Until Unregister, the hook is called for every modal dialog in the application, which
    // includes every dialog the window would open.
    dialogs.Register();
    // Before the close the worker posts a bounded number of reports (each one
    // shown runs a dialog and a reset, which a slow machine can't keep up
    // with in a flood); from the close on it posts until the frame is gone.
    constexpr int kBeforeClose = 20;
    // kOpen posts up to kBeforeClose reports, kClosing posts without limit, and kStop ends the
    // worker loop.
    enum Phase { kOpen, kClosing, kStop };
    std::atomic<int> phase{kOpen};
    std::atomic<int> posted{0};
    // Posts through the WindowCore held by the test, not through the frame, so it keeps posting
    // after the frame is destroyed.
    std::thread worker([&] {
        while (phase != kStop) {
            // Once kBeforeClose reports are posted in the open phase, the worker idles until the
            // close begins instead of flooding the window.
            if (phase == kOpen && posted >= kBeforeClose) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            core->handle_error(std::make_exception_ptr(std::runtime_error("late")));
            ++posted;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Waits until every report posted before the close has shown its dialog, so later dialogs can
    // only come from posts made after the close.
    ASSERT_TRUE(wait_for([&] { return dialogs.shown == kBeforeClose; }));

    // Becomes null once the toolkit deletes the frame, which the raw pointer cannot show.
    wxWeakRef<VelomarkApp> alive(frame);
    phase = kClosing;
    frame->Close(true);
    // Cleared so that TearDown does not destroy a frame that is already gone.
    frame = nullptr;
    // The worker goes on posting while the frame is closed and destroyed.
    EXPECT_TRUE(wait_for([&] { return !alive; }));
    const int posted_at_destruction = posted;
    // Twenty more posts after destruction show the worker kept reaching the surviving core while
    // the window no longer existed.
    EXPECT_TRUE(wait_for([&] { return posted > posted_at_destruction + 20; }));
    phase = kStop;
    worker.join();
    settle();
    dialogs.Unregister();
    EXPECT_GT(posted.load(), kBeforeClose);
    // Exactly kBeforeClose dialogs means no post made from the close onwards reached the closed
    // window.
    EXPECT_EQ(dialogs.shown, kBeforeClose) << "no report reached the closed window";
}

}  // namespace
}  // namespace velomark::testing

namespace velomark::testing {
namespace {

// Keys as the user types them, through the X server.
struct KeyboardFixture : GuiFixture {
    // Counts only the workers started, so a refused or ignored shortcut leaves it unchanged.
    int tests_started = 0;

    // Counts each start and then starts a real worker. The frame is shown and raised so that keys
    // sent through the X server reach it.
    void SetUp() override {
        start_test_worker = [this](std::function<void()> body) {
            ++tests_started;
            test_workers::start(std::move(body));
        };
        make_frame();
        engine->script.servers = {{record("A", "Aa", "X", "1", 1.0, 5.0)}};
        frame->Show();
        frame->Raise();
        settle();
    }
    // Sends the key with Ctrl held through the X server, then lets the toolkit handle the
    // resulting events.
    void press_ctrl(int key) {
        wxUIActionSimulator keys;
        keys.Char(key, wxMOD_CONTROL);
        settle();
    }
    // Where GTK has the keyboard focus: a combo box keeps it on a widget of its
    // own inside, which wx doesn't map back to the wxChoice.
    bool keyboard_focus_in(wxWindow* control) {
        // Asks GTK for the toplevel's focus widget and accepts the control itself or anything
        // inside it.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(frame->GetHandle()));
        GtkWidget* widget = control->GetHandle();
        return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
    }
    // Moves focus with wx and waits up to 5 seconds for wx to report it there.
    bool focus_on(wxWindow* control) {
        control->SetFocus();
        return wait_for([&] { return wxWindow::FindFocus() == control; }, std::chrono::seconds(5));
    }
};

TEST_F(KeyboardFixture, FocusShortcutsMoveOnlyTheFocusFromAnywhere) {
    const std::vector<wxWindow*> starts = {frame->test_button, frame->current_result_list, frame->history_result_list,
                                           frame->server_choice, frame->fetch_server_list_button};
    frame->server_choice->Append("an entry");  // an empty choice takes no focus on GTK
    for (wxWindow* start : starts) {
        SCOPED_TRACE(start->GetClassInfo()->GetClassName());
        ASSERT_TRUE(focus_on(start));
        // Ctrl+C and Ctrl+H are tried from each starting control, moving focus to the current list
        // and then to the history list.
        press_ctrl('C');
        EXPECT_TRUE(wait_for([&] { return wxWindow::FindFocus() == frame->current_result_list; },
                             std::chrono::seconds(5)));
        press_ctrl('H');
        EXPECT_TRUE(wait_for([&] { return wxWindow::FindFocus() == frame->history_result_list; },
                             std::chrono::seconds(5)));
    }
    EXPECT_EQ(tests_started, 0) << "Ctrl+C and Ctrl+H never start a test";
    EXPECT_TRUE(speech->texts().empty());
    EXPECT_TRUE(fetch_threads.empty());
}

TEST_F(KeyboardFixture, CtrlTStartsATestFromEachControl) {
    frame->server_choice->Append("an entry");
    const std::vector<wxWindow*> starts = {frame->test_button, frame->current_result_list, frame->history_result_list,
                                           frame->server_choice, frame->fetch_server_list_button};
    int expected = 0;
    for (wxWindow* start : starts) {
        SCOPED_TRACE(start->GetClassInfo()->GetClassName());
        ASSERT_TRUE(focus_on(start));
        press_ctrl('T');
        ++expected;
        // Waits for the start count, then for the run to end, so the next Ctrl+T is not refused as
        // arriving during a test.
        EXPECT_TRUE(wait_for([&] { return tests_started == expected; }, std::chrono::seconds(5)));
        ASSERT_TRUE(wait_for([&] { return idle(); }));
    }
    // Five runs from five controls, and each run adds one history line.
    EXPECT_EQ(frame->history_result_list->GetCount(), starts.size());
    EXPECT_TRUE(fetch_threads.empty());
}

TEST_F(KeyboardFixture, CtrlFFetchesFromAListWithoutStartingATestOrASearch) {
    // Started from a list, where F could otherwise reach the tree view's own search.
    ASSERT_TRUE(focus_on(frame->history_result_list));
    press_ctrl('F');
    ASSERT_TRUE(wait_for([&] { return frame->server_choice->GetCount() == 1 && idle(); }));
    EXPECT_EQ(tests_started, 0);
    EXPECT_EQ(wxWindow::FindFocus(), frame->history_result_list) << "the tree view's own search took the key";
    EXPECT_EQ(speech->texts().front(), "Fetching server list, please wait...");
}

TEST_F(KeyboardFixture, TabVisitsTheFocusableControlsInColumnOrder) {
    frame->server_choice->Append("an entry");
    ASSERT_TRUE(focus_on(frame->test_button));
    // The gauge and captions take no focus, so Tab goes from the test button through the four
    // other focusable controls and wraps back to it.
    const std::vector<wxWindow*> order = {frame->current_result_list, frame->history_result_list, frame->server_choice,
                                          frame->fetch_server_list_button, frame->test_button};
    for (wxWindow* next : order) {
        wxUIActionSimulator keys;
        keys.Char(WXK_TAB);
        // Checked through keyboard_focus_in, because the selector keeps GTK focus on an inner
        // widget that wx does not map back to it.
        EXPECT_TRUE(wait_for([&] { return keyboard_focus_in(next); }, std::chrono::seconds(5)))
            << "expected " << next->GetClassInfo()->GetClassName();
    }
}

}  // namespace
}  // namespace velomark::testing
