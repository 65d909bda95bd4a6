// The test worker and the fetch worker, driven without an event loop: the
// call-after queue holds their posts until the test runs them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/fakes.h"
#include "window/window_core.h"

namespace velomark::testing {
namespace {

using Texts = std::vector<std::string>;

// Fixture that drives WindowCore with no event loop. Posts go into a ManualQueue and reach
// RecordingWindow only when run_all replays them, so window.log records every post in order. Time
// comes from a scripted clock fed from times.
struct WorkerFixture : ::testing::Test {
    std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    // The six readings are taken in order: start, download start, download end, upload start,
    // upload end, end. That gives 3.50 s for download (1001 to 1004.5), 2.25 s for upload (1005 to
    // 1007.25) and 7.50 s in total.
    std::vector<double> times{1000.0, 1001.0, 1004.5, 1005.0, 1007.25, 1007.5};
    std::unique_ptr<WindowCore> core;
    RecordingWindow window;

    // The core is built from the current members. A test that swaps speech, engine or times must
    // reset core first and then call this, as the case loops do.
    WindowCore& make_core() {
        Services services;
        services.speech = speech;
        services.engine = engine;
        services.platform = platform;
        services.clock = scripted_clock(times);
        core = std::make_unique<WindowCore>(services, queue);
        // RecordingWindow reaches back to the core through this pointer, so it must be refreshed
        // each time a new core is built.
        window.core = core.get();
        return *core;
    }
    // A test as OnTestSpeed starts it: the flag is taken first.
    std::vector<std::string> run_test(std::optional<std::string> label = std::nullopt) {
        if (!core) make_core();
        // The flag is set before RunSpeedTest, and the tests expect it to be clear once the queued
        // posts have run.
        core->is_test_running = true;
        core->RunSpeedTest(label);
        // Posts made by RunSpeedTest wait in the queue until this call delivers them to window in
        // the order they were posted.
        queue->run_all(window);
        // Unlike run_fetch, this does not clear the log, so callers that run several tests clear
        // it themselves.
        return window.log;
    }
    std::vector<std::string> run_fetch() {
        if (!core) make_core();
        window.log.clear();
        core->fetch_and_list_servers();
        queue->run_all(window);
        return window.log;
    }
};

const std::string kSpringfield = "Example Net in Springfield, Freedonia";

// start 1000, download 1001 -> 1004.5, upload 1005 -> 1007.25, end 1007.5
const std::string kResultLine =
    "Download: 100.00 'megabits per second, Upload: 50.00 'megabits per second, Ping: 15.0 milliseconds. "
    "Download Test Duration: 3.50 seconds. Upload Test Duration: 2.25 seconds, And the total Test "
    "Duration took : 7.50 seconds. ";

TEST_F(WorkerFixture, NoEntrySelectedChoosesTheBestServerAndSpeaksEveryStep) {
    engine->script.best = record("Example Net", "Springfield", "Freedonia", "42", 12.3456);
    const auto log = run_test();

    // An automatic choice at 12.3456 km is spoken as 12.35, and its announcement ends with a full
    // stop, a space and another full stop.
    EXPECT_EQ(speech->texts(),
              (Texts{"Initializing Velomark.", "No server selected, choosing the best server automatically.",
                     "Selected server: " + kSpringfield + ", approximately around 12.35 kilometers away from you. .",
                     "Testing download speed.", "download Velomark completed... ", "Testing upload speed.",
                     "Test completed: " + kResultLine +
                         "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. "}));
    // The gauge steps through 0, 10, 20, 60 and 100. The result line follows, and the single reset
    // comes last.
    EXPECT_EQ(log, (Texts{"gauge 0", "gauge 10", "gauge 20", "gauge 60", "gauge 100", "results " + kResultLine,
                          "reset"}));
    EXPECT_EQ(engine->recorded(), (Texts{"create", "best", "download", "upload", "results"}));
    EXPECT_FALSE(core->is_test_running);
}

TEST_F(WorkerFixture, SelectedEntryIsProbedAloneAndAnnouncedWithItsOwnFullStops) {
    make_core();
    auto chosen = record("Example Net", "Springfield", "Freedonia", "42", 7.0);
    // The record stored under the label is the one the worker must use, so it skips the
    // best-server step.
    core->server_ids["label of 42"] = chosen;
    run_test("label of 42");

    const auto texts = speech->texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Initializing Velomark.");
    // A selected server at 7.0 km keeps one decimal and ends with two full stops and no space.
    EXPECT_EQ(texts[1], "Selected server: " + kSpringfield + ", approximately around 7.0 kilometers away from you..");
    EXPECT_EQ(texts[2], "Testing download speed.");
    // A selection leads to a probe of that one server ID instead of a best-server search.
    EXPECT_EQ(engine->recorded(), (Texts{"create", "probe:42", "download", "upload", "results"}));
    // The probe gives a latency of 10.0, written into the same record object that the core keeps
    // under the label.
    EXPECT_EQ(chosen->latency(), 10.0) << "the probe's latency lands in the record the window keeps";
}

TEST_F(WorkerFixture, ServerAnnouncementCases) {
    struct Case {
        const char* what;
        bool selected;
        std::optional<double> d;
        std::string announcement;
    };
    // Without a distance, a selection speaks "unavailable" in place of the number, while the
    // automatic path uses a different sentence. 2.675 prints as 2.67 because that double lies just
    // below 2.675, 7 keeps one decimal as 7.0, and 12.3456 rounds to 12.35.
    const std::vector<Case> cases = {
        {"selected without d", true, std::nullopt,
         "Selected server: " + kSpringfield + ", approximately around unavailable kilometers away from you.."},
        {"automatic without d", false, std::nullopt,
         "Selected server: " + kSpringfield + ", The distance is currently unavailable.."},
        {"selected 2.675 km", true, 2.675,
         "Selected server: " + kSpringfield + ", approximately around 2.67 kilometers away from you.."},
        {"automatic 7 km", false, 7.0,
         "Selected server: " + kSpringfield + ", approximately around 7.0 kilometers away from you. ."},
        {"automatic 12.3456 km", false, 12.3456,
         "Selected server: " + kSpringfield + ", approximately around 12.35 kilometers away from you. ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds fresh speech, engine and core so that no spoken text or engine record
        // carries over between cases.
        speech = std::make_shared<FakeSpeech>();
        engine = std::make_shared<ScriptedEngine>();
        core.reset();
        make_core();
        auto server = record("Example Net", "Springfield", "Freedonia", "42", c.d);
        std::optional<std::string> label;
        if (c.selected) {
            core->server_ids["the label"] = server;
            label = "the label";
        } else {
            engine->script.best = server;
        }
        run_test(label);
        const auto texts = speech->texts();
        ASSERT_GE(texts.size(), 3u);
        // A selected case has no "No server selected" line before its announcement, so the
        // announcement sits one index earlier.
        EXPECT_EQ(texts[c.selected ? 1 : 2], c.announcement);
    }
}

TEST_F(WorkerFixture, LabelMissingFromServerIdsFallsBackToTheAutomaticChoice) {
    engine->script.best = record("Example Net", "Springfield", "Freedonia", "42", 12.5);
    make_core();
    core->server_ids["Another - Place (X) [ID: 1, 3 km, Ping: 4.0 ms]"] = record("A", "B", "C", "1", 3.0);
    // The label lookup must match exactly, so the trailing space misses the stored key and the
    // automatic choice is used.
    run_test("Another - Place (X) [ID: 1, 3 km, Ping: 4.0 ms] ");  // one character off

    const auto texts = speech->texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Selected server not found, choosing the best server automatically.");
    EXPECT_EQ(texts[2], "Selected server: " + kSpringfield + ", approximately around 12.5 kilometers away from you. .");
    EXPECT_EQ(engine->recorded(), (Texts{"create", "best", "download", "upload", "results"}));
}

TEST_F(WorkerFixture, ResultLineNumberTexts) {
    struct Case {
        ResultMapping results;
        std::vector<double> times;
        std::string line;
    };
    // Speeds are bytes per second divided by 1024 × 1024: 100 × 1024² gives 100.00, 9.996 gives
    // 10.00, and 0.125 gives 0.12. The ping is printed as given, as 15.0 and 8.125. From the
    // second set of times, download is 110.496 − 100.5 = 9.996, shown as 10.00; upload is 111.125
    // − 111 = 0.125, shown as 0.12; and the total is 125 − 100 = 25.00.
    const std::vector<Case> cases = {
        {{1024.0 * 1024 * 100, 0.0, 15.0},
         {0, 1, 2, 3, 4, 5},
         "Download: 100.00 'megabits per second, Upload: 0.00 'megabits per second, Ping: 15.0 milliseconds. "
         "Download Test Duration: 1.00 seconds. Upload Test Duration: 1.00 seconds, And the total Test Duration "
         "took : 5.00 seconds. "},
        {{1024.0 * 1024 * 0.125, 1024.0 * 1024 * 9.996, 8.125},
         {100, 100.5, 110.496, 111, 111.125, 125},
         "Download: 0.12 'megabits per second, Upload: 10.00 'megabits per second, Ping: 8.125 milliseconds. "
         "Download Test Duration: 10.00 seconds. Upload Test Duration: 0.12 seconds, And the total Test Duration "
         "took : 25.00 seconds. "},
    };
    for (const auto& c : cases) {
        speech = std::make_shared<FakeSpeech>();
        engine = std::make_shared<ScriptedEngine>();
        engine->script.best = record("S", "N", "C", "1", 1.0);
        engine->script.results = c.results;
        // times is assigned before core.reset(), so the next make_core reads the new clock values.
        times = c.times;
        core.reset();
        window.log.clear();
        const auto log = run_test();
        // Seven posts: five gauge steps, the result and the reset.
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[5], "results " + c.line);
    }
}

TEST_F(WorkerFixture, NoConnectionAtCreationSpeaksNothingAndReportsTheError) {
    engine->script.fail_at = Step::Create;
    engine->script.thrower = throw_no_connection;
    const auto log = run_test();

    // A failure at creation happens before "Initializing Velomark." is spoken, so nothing is
    // spoken at all.
    EXPECT_TRUE(speech->texts().empty());
    // The error post holds the exception type, a colon, the message and a newline, followed by one
    // reset.
    EXPECT_EQ(log, (Texts{"error speedtest.ConfigRetrievalError: <urlopen error [Errno 111] Connection refused>\n",
                          "reset"}));
    EXPECT_FALSE(core->is_test_running);
}

TEST_F(WorkerFixture, ErrorDuringUploadLeavesTheGaugeAtSixtyAndShowsNoResult) {
    engine->script.best = record("S", "N", "C", "1", 1.0);
    engine->script.fail_at = Step::Upload;
    const auto log = run_test();

    EXPECT_EQ(speech->texts().back(), "Testing upload speed.");
    // The gauge stops at 60, and neither gauge 100 nor a result is posted.
    EXPECT_EQ(log, (Texts{"gauge 0", "gauge 10", "gauge 20", "gauge 60", "error std::runtime_error: scripted failure\n",
                          "reset"}));
}

TEST_F(WorkerFixture, ErrorWhileTheFinalAnnouncementIsSpokenComesAfterTheResultWithOneReset) {
    engine->script.best = record("S", "N", "C", "1", 1.0);
    // Speech throws only for the final announcement, so every earlier step succeeds.
    speech->on_speak = [](const std::string& text) {
        if (text.rfind("Test completed: ", 0) == 0) throw std::runtime_error("speech service gone");
    };
    const auto log = run_test();

    // The result is posted before the failing announcement, so the error follows it and there is
    // still only one reset.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[5].rfind("results Download: ", 0), 0u);
    EXPECT_EQ(log[6], "error std::runtime_error: speech service gone\n");
    EXPECT_EQ(log[7], "reset");
}

TEST_F(WorkerFixture, NoServerListMakesTheAutomaticChoiceFail) {
    engine->script.fail_at = Step::BestServer;
    const auto log = run_test();
    EXPECT_EQ(speech->texts(),
              (Texts{"Initializing Velomark.", "No server selected, choosing the best server automatically."}));
    // The failure comes right after gauge 10, so gauge 20 and every later post never happen.
    EXPECT_EQ(log, (Texts{"gauge 0", "gauge 10", "error std::runtime_error: scripted failure\n", "reset"}));
}

// ---- the fetch worker ----

TEST_F(WorkerFixture, ServerEntryLabels) {
    struct Case {
        double d;
        double latency;
        std::string label;
    };
    // Distances round to whole kilometres with halves going to the even number: 12.5 becomes 12,
    // 13.5 becomes 14, and 2.5 becomes 2. Latency keeps one decimal, so 23.45 becomes 23.4 and
    // 0.25 becomes 0.2, and 1800000 is printed in full.
    const std::vector<Case> cases = {
        {12.5, 23.45, "Example Net - Springfield (Freedonia) [ID: 42, 12 km, Ping: 23.4 ms]"},
        {13.5, 0.25, "Example Net - Springfield (Freedonia) [ID: 42, 14 km, Ping: 0.2 ms]"},
        {0.4, 23.0, "Example Net - Springfield (Freedonia) [ID: 42, 0 km, Ping: 23.0 ms]"},
        {2.5, 1800000.0, "Example Net - Springfield (Freedonia) [ID: 42, 2 km, Ping: 1800000.0 ms]"},
    };
    for (const auto& c : cases) {
        FakeRecord server("Example Net", "Springfield", "Freedonia", "42", c.d, c.latency);
        EXPECT_EQ(server_entry_label(server), c.label);
    }
}

TEST_F(WorkerFixture, FetchProbesEveryRecordAloneInMappingOrderAndPostsAllLabelsAtOnce) {
    auto a = record("A", "Aa", "X", "1", 1.2, 5.0);
    auto b = record("B", "Bb", "X", "2", 1.4, 6.25);
    auto c = record("C", "Cc", "Y", "3", 9.0, 1800000.0);
    // Records come in two groups. The fetch must probe them one by one in group order, 1, 2 and
    // then 3.
    engine->script.servers = {{a, b}, {c}};
    make_core();
    // The flag must be free before the success message, and after the post.
    bool flag_at_success = true;
    std::size_t posts_at_success = 0;
    // The hook takes a snapshot of the flag and the queue at the moment the success sentence is
    // spoken.
    speech->on_speak = [&](const std::string& text) {
        if (text.rfind("Server list fetched", 0) == 0) {
            flag_at_success = core->is_test_running.load();
            posts_at_success = queue->waiting();
        }
    };
    const auto log = run_fetch();

    EXPECT_EQ(speech->texts(), (Texts{"Fetching server list, please wait...",
                                      "Server list fetched successfully, please select a server to test with."}));
    EXPECT_EQ(engine->recorded(), (Texts{"create", "servers", "probe:1", "probe:2", "probe:3"}));
    // All labels arrive in one "choices" post, and 1.4 km rounds down to 1 km.
    EXPECT_EQ(log, (Texts{"choices | A - Aa (X) [ID: 1, 1 km, Ping: 5.0 ms] | B - Bb (X) [ID: 2, 1 km, Ping: 6.2 ms]"
                          " | C - Cc (Y) [ID: 3, 9 km, Ping: 1800000.0 ms]"}));
    EXPECT_FALSE(flag_at_success);
    // When success is spoken, the flag is already clear and exactly one post, the choices, is
    // waiting in the queue.
    EXPECT_EQ(posts_at_success, 1u);
    EXPECT_EQ(core->server_ids.size(), 3u);
    // The map holds the record object itself, not a copy.
    EXPECT_EQ(core->server_ids.at("C - Cc (Y) [ID: 3, 9 km, Ping: 1800000.0 ms]"), c);
}

TEST_F(WorkerFixture, SecondFetchShowsOnlyItsLabelsAndServerIdsKeepsBoth) {
    auto first = record("A", "Aa", "X", "1", 1.0, 5.0);
    auto same_label_first = record("S", "Same", "X", "7", 2.0, 3.0);
    engine->script.servers = {{first, same_label_first}};
    run_fetch();

    auto same_label_later = record("S", "Same", "X", "7", 2.0, 3.0);
    auto twin = record("S", "Same", "X", "7", 2.0, 3.0);
    engine->script.servers = {{same_label_later}, {twin}};
    // twin is probed to 3.0, so its label matches that of same_label_later.
    twin->answers_with = 3.0;
    const auto log = run_fetch();

    const std::string same = "S - Same (X) [ID: 7, 2 km, Ping: 3.0 ms]";
    // run_fetch clears the log, so only the second fetch's post appears, with both equal labels
    // listed.
    EXPECT_EQ(log, (Texts{"choices | " + same + " | " + same}));
    // server_ids is not cleared between fetches. The first fetch's A stays, and all three
    // same-label records share one key.
    EXPECT_EQ(core->server_ids.size(), 2u);
    EXPECT_EQ(core->server_ids.count("A - Aa (X) [ID: 1, 1 km, Ping: 5.0 ms]"), 1u);
    EXPECT_EQ(core->server_ids.at(same), twin) << "an equal label maps to the later record";
}

TEST_F(WorkerFixture, FetchRefusedWhileTheFlagIsHeld) {
    make_core();
    core->is_test_running = true;
    const auto log = run_fetch();
    EXPECT_EQ(speech->texts(), (Texts{"Test is running, please wait."}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(engine->recorded().empty());
    // A refused fetch neither takes the flag nor clears it.
    EXPECT_TRUE(core->is_test_running) << "the flag stays with its holder";
}

TEST_F(WorkerFixture, FetchWithoutConnectionSpeaksOnlyThatAndResets) {
    make_core();
    // This entry must survive a failed fetch.
    core->server_ids["old"] = record("O", "Old", "X", "9", 1.0);
    engine->script.fail_at = Step::Create;
    engine->script.thrower = throw_no_connection;
    const auto log = run_fetch();

    EXPECT_EQ(speech->texts(), (Texts{"It seems that you are not connected to the internet, please check your "
                                      "internet connection and try again."}));
    // Without a connection only the reset is posted; no error post is made for the dialog.
    EXPECT_EQ(log, (Texts{"reset"}));
    EXPECT_EQ(core->server_ids.size(), 1u);
    EXPECT_FALSE(core->is_test_running);
}

TEST_F(WorkerFixture, NoConnectionResetIsPostedEvenWhenItsSpeechFails) {
    engine->script.fail_at = Step::Create;
    engine->script.thrower = throw_no_connection;
    speech->on_speak = [](const std::string&) { throw std::runtime_error("speech service gone"); };
    // The reset still arrives when speaking the no-connection sentence throws.
    EXPECT_EQ(run_fetch(), (Texts{"reset"}));
}

TEST_F(WorkerFixture, ErrorAtTheFifthRecordKeepsTheFirstFour) {
    std::vector<std::shared_ptr<FakeRecord>> group;
    for (int i = 1; i <= 6; ++i) group.push_back(record("S", "N" + std::to_string(i), "X", std::to_string(i), 1.0));
    engine->script.servers = {group};
    engine->script.fail_at = Step::Probe;
    // The fifth probe throws, while records 1 to 4 have already been probed and stored.
    engine->script.fail_at_probe = 5;
    const auto log = run_fetch();

    EXPECT_EQ(log, (Texts{"error std::runtime_error: scripted failure\n", "reset"}));
    EXPECT_EQ(core->server_ids.size(), 4u);
    // The kept records carry the probe's 10.0 ms in their labels.
    EXPECT_EQ(core->server_ids.count("S - N4 (X) [ID: 4, 1 km, Ping: 10.0 ms]"), 1u);
    EXPECT_FALSE(core->is_test_running);
}

TEST_F(WorkerFixture, EmptyServerListEmptiesTheSelectorAndSucceeds) {
    const auto log = run_fetch();
    // With no servers scripted, a bare "choices" post empties the selector.
    EXPECT_EQ(log, (Texts{"choices"}));
    EXPECT_EQ(speech->texts().back(), "Server list fetched successfully, please select a server to test with.");
    EXPECT_FALSE(core->is_test_running);
}

TEST_F(WorkerFixture, ErrorFromTheSuccessMessageComesAfterTheNewEntries) {
    engine->script.servers = {{record("A", "Aa", "X", "1", 1.0)}};
    speech->on_speak = [](const std::string& text) {
        if (text.rfind("Server list fetched", 0) == 0) throw std::runtime_error("speech service gone");
    };
    const auto log = run_fetch();
    // The choices are posted before the success sentence is spoken, so its error and the reset
    // come after them.
    EXPECT_EQ(log, (Texts{"choices | A - Aa (X) [ID: 1, 1 km, Ping: 10.0 ms]",
                          "error std::runtime_error: speech service gone\n", "reset"}));
}

TEST_F(WorkerFixture, HandleErrorOnTheGuiThreadShowsAtOnce) {
    make_core();
    // With here_ set, the queue treats the caller as the GUI thread, so handle_error posts to
    // window directly.
    queue->here_ = &window;
    core->handle_error(std::make_exception_ptr(std::logic_error("")));
    // An exception with an empty message produces the type name and a newline with no colon, and
    // nothing is left waiting in the queue.
    EXPECT_EQ(window.log, (Texts{"error std::logic_error\n", "reset"}));
    EXPECT_EQ(queue->waiting(), 0u);
}

}  // namespace
}  // namespace velomark::testing
