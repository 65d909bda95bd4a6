// The window driven from its buttons, measuring with the real speedtest-cli
// against the project's fake of the service on 127.0.0.1.
#include <gtest/gtest.h>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "python/clipboard.h"
#include "python/interpreter.h"
#include "python/speedtest_engine.h"
#include "window/answer_message.h"
#include "window/fakes.h"
#include "window/gui_support.h"
#include "window/velomark_app.h"
#include "window/workers.h"

namespace velomark::testing {
namespace {

using Texts = std::vector<std::string>;

// Fixture that builds a real VelomarkApp on the speedtest engine against the loopback service.
// start() must run before a test touches frame. TearDown destroys the frame, lets pending events
// run, and then joins both the test workers and every fetch thread recorded here.
struct RealEngineFixture : ::testing::Test {
    std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
    std::unique_ptr<FakeSpeedtestService> service;
    VelomarkApp* frame = nullptr;
    // Fetch workers start as plain threads kept in this vector rather than detached, so that
    // TearDown can join each one.
    std::vector<std::thread> fetch_threads;
    // A test may replace this before calling start(), as the clipboard test does, because start()
    // copies the pointer into Services.
    std::shared_ptr<Platform> platform = std::make_shared<FakePlatform>();

    void start(std::vector<std::string> flags = {}) {
        service = std::make_unique<FakeSpeedtestService>(std::move(flags));
        // The library reads the proxy from os.environ when a client is made.
        for (const auto& [name, value] : service->proxy_environment()) {
            // An empty value removes the variable instead of setting it to an empty string.
            if (value.empty())
                py::unset_environment_variable(name);
            else
                py::set_environment_variable(name, value);
        }
        Services services;
        services.speech = speech;
        services.engine = make_speedtest_engine();
        services.platform = platform;
        // The fetch body runs on a new thread owned by the fixture, and the lambda captures this,
        // so the fixture must outlive the thread; TearDown joins it for that reason.
        services.start_fetch_worker = [this](std::function<void()> body) { fetch_threads.emplace_back(std::move(body)); };
        // The frame has no parent, so the fixture must end it itself; TearDown calls Destroy, or
        // skips it when a test has already closed the window and nulled the pointer.
        frame = new VelomarkApp(nullptr, "Velomark test", services);
        frame->Show();
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        settle();
        test_workers::join_all();
        for (auto& thread : fetch_threads) thread.join();
    }
    // The run is over once the frame's running flag is clear. This must not be called before
    // start(), because frame is null until then.
    bool idle() { return !frame->is_test_running.load(); }
};

// The pattern requires two decimals for both speeds and every duration, and at least one for the
// ping. regex_match must cover the whole string, so the trailing space is required.
const char* kFigures =
    "Download: [0-9]+\\.[0-9]{2} 'megabits per second, Upload: [0-9]+\\.[0-9]{2} 'megabits per second, "
    "Ping: [0-9]+\\.[0-9]+ milliseconds\\. Download Test Duration: [0-9]+\\.[0-9]{2} seconds\\. Upload Test "
    "Duration: [0-9]+\\.[0-9]{2} seconds, And the total Test Duration took : [0-9]+\\.[0-9]{2} seconds\\. ";

TEST_F(RealEngineFixture, OneCompleteTestFromTheButtonWithNoEntrySelected) {
    start();
    click(frame->test_button);
    // Allows up to 120 s for a whole download and upload run on loopback before the test fails.
    ASSERT_TRUE(wait_for([&] { return idle(); }, std::chrono::seconds(120)));
    settle();

    const auto texts = speech->texts();
    ASSERT_EQ(texts.size(), 8u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Testing speed, please wait.");
    EXPECT_EQ(texts[1], "Initializing Velomark.");
    EXPECT_EQ(texts[2], "No server selected, choosing the best server automatically.");
    // The automatic choice ends with a full stop, a space and another full stop, while a selected
    // server ends with two full stops, as checked in the next test.
    EXPECT_TRUE(std::regex_match(
        texts[3], std::regex("Selected server: .+ in .+, .+, approximately around [0-9]+\\.[0-9]+ kilometers away "
                             "from you\\. \\.")))
        << texts[3];
    EXPECT_EQ(texts[4], "Testing download speed.");
    EXPECT_EQ(texts[5], "download Velomark completed... ");
    EXPECT_EQ(texts[6], "Testing upload speed.");
    EXPECT_TRUE(std::regex_match(texts[7], std::regex(std::string("Test completed: ") + kFigures +
                                                      "\\.\\.\\. Thank you for using Velomark by Orvandel\\. "
                                                      "Press Ctrl\\+T to test again\\. ")))
        << texts[7];

    ASSERT_EQ(frame->current_result_list->GetCount(), 1u);
    ASSERT_EQ(frame->history_result_list->GetCount(), 1u);
    const std::string line = frame->current_result_list->GetString(0).utf8_string();
    EXPECT_EQ(frame->history_result_list->GetString(0).utf8_string(), line);
    EXPECT_TRUE(std::regex_match(line, std::regex(kFigures))) << line;
    // The final announcement has to contain the displayed result line word for word, between the
    // fixed opening and closing text.
    EXPECT_EQ(texts[7], "Test completed: " + line +
                            "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. ");
    // Plausible figures: something was measured on loopback.
    std::smatch download;
    ASSERT_TRUE(std::regex_search(line, download, std::regex("Download: ([0-9.]+)")));
    EXPECT_GT(std::stod(download[1]), 0.0);
    // After a run the gauge is back at 0 and the button shows the retest label.
    EXPECT_EQ(frame->progress_bar->GetValue(), 0);
    EXPECT_EQ(frame->test_button->GetLabel(), "Test your Speed again (Ctrl+T)");
    // This checks on the service side that at least one server really received download traffic.
    EXPECT_FALSE(service->servers_with("download").empty());
}

TEST_F(RealEngineFixture, FetchPickAnEntryAndTheTestMeasuresAgainstIt) {
    start({"--servers", "30,10,10,20,45,60,75,90"});
    click(frame->fetch_server_list_button);
    // The wait needs both all eight entries and a clear flag, because the entries can appear
    // before the worker has finished.
    ASSERT_TRUE(wait_for([&] { return frame->server_choice->GetCount() == 8 && idle(); }, std::chrono::seconds(120)));
    EXPECT_EQ(speech->texts(), (Texts{"Fetching server list, please wait...",
                                      "Server list fetched successfully, please select a server to test with."}));
    EXPECT_EQ(frame->server_choice->GetSelection(), wxNOT_FOUND);

    // Server 6 is far from the nearest five, so the automatic choice would never take it.
    int picked = wxNOT_FOUND;
    // The label must contain both the ID and the 60 km distance, so an entry with ID 6 but another
    // distance is not picked.
    for (unsigned i = 0; i < frame->server_choice->GetCount(); ++i)
        if (frame->server_choice->GetString(i).Contains("[ID: 6, 60 km, Ping: ")) picked = static_cast<int>(i);
    ASSERT_NE(picked, wxNOT_FOUND);
    frame->server_choice->SetSelection(picked);
    const std::size_t downloads_before = service->servers_with("download").size();
    // The fetch alone made no download request to any server.
    EXPECT_EQ(downloads_before, 0u);
    speech->clear();

    click(frame->test_button);
    ASSERT_TRUE(wait_for([&] { return idle(); }, std::chrono::seconds(120)));
    const auto texts = speech->texts();
    ASSERT_GE(texts.size(), 3u);
    // Clearing the speech log made "Testing speed, please wait." index 0, so index 2 is the
    // announcement. With a selection there is no "No server selected" line before it.
    EXPECT_TRUE(std::regex_match(texts[2], std::regex("Selected server: .+, approximately around 60\\.0 kilometers "
                                                      "away from you\\.\\.")))
        << texts[2];
    // Both phases went to server 6 only, which shows that the selection was honoured.
    EXPECT_EQ(service->servers_with("download"), (std::vector<std::string>{"6"}));
    EXPECT_EQ(service->servers_with("upload"), (std::vector<std::string>{"6"}));
    EXPECT_EQ(frame->history_result_list->GetCount(), 1u);
}

TEST_F(RealEngineFixture, NoConnectionOnATestShowsTheLibrarysErrorAndOnAFetchSpeaksOnly) {
    start({"--no-config"});
    auto seen = std::make_shared<AnswerMessage::Seen>();
    // The dialog is expected inside the block; AnswerMessage answers No and stores the text it saw
    // into seen.
    wxTEST_DIALOG(
        {
            click(frame->test_button);
            wait_for([&] { return idle(); }, std::chrono::seconds(60));
        },
        AnswerMessage(wxID_NO, seen));
    const std::string& message = seen->message;
    // rfind with position 0 checks that the string starts with the prefix, so this expects the
    // error report header followed by the library's exception type.
    EXPECT_EQ(message.rfind("A runtime error occurred.\nDescription:\nspeedtest.ConfigRetrievalError: ", 0), 0u)
        << message;
    // After the opening line the failure goes only to the dialog, not to speech.
    EXPECT_EQ(speech->texts(), (Texts{"Testing speed, please wait."}));
    EXPECT_EQ(frame->current_result_list->GetCount(), 0u);

    speech->clear();
    click(frame->fetch_server_list_button);
    // For a fetch, the missing connection gives one spoken sentence and no dialog.
    ASSERT_TRUE(wait_for([&] { return speech->count() == 1 && idle(); }, std::chrono::seconds(60)));
    EXPECT_EQ(speech->texts(), (Texts{"It seems that you are not connected to the internet, please check your "
                                      "internet connection and try again."}));
    EXPECT_EQ(frame->test_button->GetLabel(), "Test your Speed again (Ctrl+T)");
}

TEST_F(RealEngineFixture, ClosingTheWindowDuringATestLetsTheWorkerSpeakToTheEnd) {
    start({"--test-length", "2"});
    click(frame->test_button);
    // Five texts means "Testing download speed." has been spoken, so the close lands during the
    // download.
    ASSERT_TRUE(wait_for([&] { return speech->count() >= 5; }, std::chrono::seconds(60)));  // in the download
    frame->Close(true);
    // The pointer is nulled so that TearDown does not destroy the closed frame a second time.
    frame = nullptr;
    settle();
    test_workers::join_all();
    const auto texts = speech->texts();
    // All eight texts arrive even though the window closed halfway through.
    ASSERT_EQ(texts.size(), 8u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[6], "Testing upload speed.");
    EXPECT_EQ(texts[7].rfind("Test completed: Download: ", 0), 0u);
}

// The real clipboard library, on a system that calls itself Windows.
class NamedWindows : public Platform {
public:
    // Reporting "Windows" makes the app take the path that copies the report when the answer is
    // Yes.
    std::string os_name() override { return "Windows"; }
    void copy_to_clipboard(const std::string& text) override { system.copy_to_clipboard(text); }
    py::SystemPlatform system;
};

// Returns the clipboard's text, or an empty string when the clipboard cannot be opened or holds no
// text.
std::string clipboard_text() {
    std::string text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) text = data.GetText().utf8_string();
        wxTheClipboard->Close();
    }
    return text;
}

TEST_F(RealEngineFixture, YesOnWindowsPutsExactlyTheFullReportOnTheClipboard) {
    // This is set before start() so that the frame is built with this platform.
    platform = std::make_shared<NamedWindows>();
    start({"--no-servers"});
    click(frame->fetch_server_list_button);  // fine: an empty list
    // Two texts, fetching and fetched, show that the empty list counted as a success.
    ASSERT_TRUE(wait_for([&] { return speech->count() == 2 && idle(); }, std::chrono::seconds(60)));

    // The library's own chain: no server list, then no best server.
    auto seen = std::make_shared<AnswerMessage::Seen>();
    wxTEST_DIALOG(
        {
            click(frame->test_button);
            wait_for([&] { return idle(); }, std::chrono::seconds(60));
        },
        AnswerMessage(wxID_YES, seen));
    EXPECT_NE(seen->message.find("IndexError"), std::string::npos) << seen->message;
    // The dialog shows the chained Python traceback: the IndexError, then the best-server failure
    // raised while handling it.
    EXPECT_NE(seen->message.find("\nDuring handling of the above exception, another exception occurred:\n\n"
                                 "speedtest.SpeedtestBestServerFailure: "),
              std::string::npos)
        << seen->message;
    const std::string copied = clipboard_text();
    // The message, a blank line, then the whole traceback, oldest error first.
    EXPECT_EQ(copied.rfind("Unable to connect to servers to test latency.\n\nTraceback (most recent call last):\n", 0),
              0u)
        << copied;
    EXPECT_NE(copied.find("speedtest.py"), std::string::npos);
    const std::string last_line = "speedtest.SpeedtestBestServerFailure: Unable to connect to servers to test latency.\n";
    // std::min keeps substr from throwing when the copy is shorter than the expected line; in that
    // case the whole copy is compared and fails cleanly.
    EXPECT_EQ(copied.substr(copied.size() - std::min(copied.size(), last_line.size())), last_line);
    EXPECT_FALSE(frame->is_test_running.load());
}

}  // namespace
}  // namespace velomark::testing
