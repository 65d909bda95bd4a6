/*
 * Exercises SpeechdBridge, which accepts text through speak() from any thread, keeps it in a
 * bounded queue, and delivers it over SSIP. The tests also cover sanitize_utf8 and
 * check_speech_library. Most tests run the bridge against a FakeSsip, which records events such as
 * "client", "speak" and "hang" and the spoken messages with their connection. The fake can also be
 * killed, started, restarted or made to hang. Each bridge test follows the same order: construct
 * with Options, call load(), speak, then wait on the bridge and on the fake before reading what
 * arrived.
 */
#include "speech/speechd_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "fakes/fake_ssip.h"

namespace velomark {
namespace {

using namespace std::chrono_literals;
using testing::FakeSsip;
using testing::SsipEvent;

// Upper bound for waits that are expected to succeed. It only matters when delivery stalls.
constexpr auto kDeadline = 20s;

// Short backoffs keep a reconnect quick; everything else as in the program.
SpeechdBridge::Options quick_options() {
    // Program defaults, except that retries start after 10 ms and never wait longer than 100 ms.
    SpeechdBridge::Options options;
    options.first_backoff = 10ms;
    options.max_backoff = 100ms;
    return options;
}

// Counts the recorded events whose kind matches exactly.
std::size_t count_events(const std::vector<SsipEvent>& events, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const SsipEvent& e) { return e.event == kind; }));
}

// ---- sanitize_utf8 ---------------------------------------------------------

struct Utf8Case {
    // Label printed when a case fails.
    const char* name;
    std::string input;
    std::string expected;
};

TEST(SanitizeUtf8, ReplacesEachMaximalIllFormedSubpartAndKeepsValidText) {
    // UTF-8 bytes of the replacement character U+FFFD, which is what every ill-formed subpart
    // becomes.
    const std::string fffd = "\xEF\xBF\xBD";
    // Expected values are what Python's bytes.decode("utf-8", "replace") gives.
    const std::vector<Utf8Case> cases = {
        {"ascii", "Testing speed, please wait.", "Testing speed, please wait."},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "10 \xE2\x82\xAC", "10 \xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
        {"invalid bytes", "\xFE\xFF", fffd + fffd},
        {"truncated at end", "caf\xC3", "caf" + fffd},
        {"truncated three-byte", "\xE2\x82" "x", fffd + "x"},
        {"truncated four-byte", "\xF0\x9F\x98", fffd},
        {"truncated before valid", "\xF1\x80\x80\xC3\xA9", fffd + "\xC3\xA9"},
        {"overlong two-byte", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"lead beyond F4", "\xF5\x80", fffd + fffd},
        {"NUL", std::string("a\0b", 3), "a b"},
    };
    // Each case is labelled by name, so a failure says which one. The last case shows a NUL
    // becomes a space, not U+FFFD.
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.input), c.expected) << c.name;
    }
}

// ---- loading ---------------------------------------------------------------

TEST(SpeechLibrary, LoadsTheRealLibraryAndReportsWhatIsWrongOtherwise) {
    // With no argument, the program's own library must load.
    EXPECT_NO_THROW(check_speech_library());

    struct Case {
        std::string library;
        std::string reason;  // expected in the message
    };
    const std::vector<Case> cases = {
        {"libvelomark-no-such-speech.so.2", "libvelomark-no-such-speech.so.2"},
        // Opens, but is not libspeechd.
        {"libm.so.6", "spd_open2"},
    };
    // A missing file must be reported by its name. A library that opens but lacks spd_open2 must
    // be reported by that symbol. Any exception other than LibraryLoadError fails the test.
    for (const auto& c : cases) {
        try {
            check_speech_library(c.library);
            ADD_FAILURE() << c.library << " was accepted";
        } catch (const LibraryLoadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
                << c.library << ": " << error.what();
        }
    }
}

// After a failed load, the bridge stays usable but silent: speak queues nothing, so it is idle
// even with a zero wait.
TEST(SpeechdBridge, LoadFailureThrowsAndLeavesASilentBridge) {
    auto options = quick_options();
    options.library = "libvelomark-no-such-speech.so.2";
    SpeechdBridge bridge(options);
    EXPECT_THROW(bridge.load(), LibraryLoadError);
    bridge.speak("Nobody hears this.");
    EXPECT_TRUE(bridge.wait_until_idle(0ms));
}

// ---- with a service --------------------------------------------------------

TEST(SpeechdBridge, SpeechFromSeveralThreadsArrivesWholeOnceAndInOrderOnOneConnection) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 30;
    FakeSsip fake;
    auto options = quick_options();
    // The burst is far faster than any service: room for all of it, so that
    // what is checked here is delivery, not the bound.
    options.max_queued = kThreads * kPerThread;
    SpeechdBridge bridge(options);
    bridge.load();

    // Deterministic, so the check below can regenerate each expected text. Case 0 adds 600 'x' to
    // make a long message.
    auto text_of = [](int thread, int i) {
        std::string text = "thread " + std::to_string(thread) + " message " + std::to_string(i);
        // Texts that SSIP has to escape, or that a line-based reader mangles,
        // still arrive as given.
        switch (i % 4) {
            case 1: return ". " + text;
            case 2: return text + "\r\n.\r\nand after the dot";
            case 3: return text + "\nsecond line\n";
            default: return text + std::string(600, 'x');
        }
    };
    std::vector<std::thread> speakers;
    for (int t = 0; t < kThreads; ++t) {
        speakers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) bridge.speak(text_of(t, i));
        });
    }
    for (auto& s : speakers) s.join();
    // The bridge being idle does not mean the fake has recorded everything, so the second wait
    // covers the fake's side.
    ASSERT_TRUE(bridge.wait_until_idle(kDeadline));
    ASSERT_TRUE(fake.wait_for([&](const auto& events) {
        return count_events(events, "speak") >= static_cast<std::size_t>(kThreads * kPerThread);
    }));

    const auto events = fake.events();
    const auto spoken = fake.spoken();
    EXPECT_EQ(spoken.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // seen catches duplicates. next holds, for each thread, the index of the next text expected
    // from it. Threads may interleave, but each message must be the next one of some thread.
    std::map<std::string, int> seen;
    std::vector<int> next(kThreads, 0);
    for (const auto& message : spoken) {
        ++seen[message.text];
        EXPECT_EQ(message.priority, "message") << message.text;
        EXPECT_TRUE(message.valid_utf8);
        EXPECT_EQ(message.connection, spoken.front().connection);
        // Per thread, each message is the next one that thread said.
        for (int t = 0; t < kThreads; ++t) {
            if (next[t] < kPerThread && message.text == text_of(t, next[t])) {
                ++next[t];
                break;
            }
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPerThread) << "thread " << t << " out of order or incomplete";
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[text_of(t, i)], 1) << text_of(t, i);
    }
    // A single "client" event means one connection served all 120 messages.
    ASSERT_EQ(count_events(events, "client"), 1u);
    const auto client = std::find_if(events.begin(), events.end(), [](auto& e) { return e.event == "client"; });
    EXPECT_NE(client->name.find(":velomark:"), std::string::npos) << client->name;
}

TEST(SpeechdBridge, InvalidUtf8IsSanitizedAndTheMessagesAfterItStillArrive) {
    FakeSsip fake;
    SpeechdBridge bridge(quick_options());
    bridge.load();
    bridge.speak("before");
    // Each invalid byte here becomes one replacement character, and the truncated lead byte in the
    // next message becomes one as well.
    bridge.speak("bad \xFF\xFE text");
    bridge.speak("caf\xC3");
    bridge.speak("after");
    ASSERT_TRUE(bridge.wait_until_idle(kDeadline));
    ASSERT_TRUE(fake.wait_for_text("after"));

    const auto spoken = fake.spoken();
    std::vector<std::string> texts;
    for (const auto& message : spoken) {
        texts.push_back(message.text);
        EXPECT_TRUE(message.valid_utf8) << message.text;
        // Sanitizing, not a reconnect, is what keeps the later messages.
        EXPECT_EQ(message.connection, spoken.front().connection);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "bad \xEF\xBF\xBD\xEF\xBF\xBD text",
                                               "caf\xEF\xBF\xBD", "after"}));
}

TEST(SpeechdBridge, ServiceKilledAndStartedAgainDoesNotKillUsAndSpeechResumes) {
    // A bridge that leaves SIGPIPE alone would let the write to the dead
    // service end this test binary.
    signal(SIGPIPE, SIG_DFL);
    FakeSsip fake;
    SpeechdBridge bridge(quick_options());
    bridge.load();
    bridge.speak("before");
    ASSERT_TRUE(fake.wait_for_text("before"));

    // With the service gone, the message is dropped rather than held, and the error is kept for
    // last_error.
    fake.kill();
    bridge.speak("while the service is gone");
    ASSERT_TRUE(bridge.wait_until_idle(kDeadline));
    EXPECT_FALSE(bridge.last_error().empty());

    // After the restart the bridge reconnects, and the first successful delivery clears
    // last_error.
    fake.start();
    const std::vector<std::string> after = {"after 1", "after 2", "after 3"};
    for (const auto& text : after) bridge.speak(text);
    ASSERT_TRUE(fake.wait_for_text("after 3"));

    std::vector<std::string> arrived;
    for (const auto& text : fake.spoken_texts()) {
        // Only texts starting with "after" count, since "before" was also spoken.
        if (text.rfind("after", 0) == 0) arrived.push_back(text);
    }
    EXPECT_EQ(arrived, after);
    EXPECT_TRUE(bridge.last_error().empty());
}

TEST(SpeechdBridge, HungServiceNeverBlocksSpeakAndTheQueueStaysBounded) {
    FakeSsip fake(FakeSsip::Options{1});
    auto options = quick_options();
    // The bridge may queue at most 8 messages.
    options.max_queued = 8;
    SpeechdBridge bridge(options);
    bridge.load();
    bridge.speak("answered");
    ASSERT_TRUE(fake.wait_for([](const auto& events) { return count_events(events, "hang") == 1; }));

    // The speech thread is now stuck in spd_say; none of these may wait for it.
    constexpr int kMessages = 100;
    // All 100 calls return while the speech thread is stuck. The queue stays within 8, so older
    // messages are dropped, and the bridge does not become idle.
    for (int i = 0; i < kMessages; ++i) bridge.speak("queued " + std::to_string(i));
    EXPECT_LE(bridge.queued(), options.max_queued);
    EXPECT_FALSE(bridge.wait_until_idle(50ms));

    // A restarted service frees the stuck call; what is left is the newest.
    fake.restart();
    const std::string last = "queued " + std::to_string(kMessages - 1);
    ASSERT_TRUE(fake.wait_for_text(last));
    ASSERT_TRUE(bridge.wait_until_idle(kDeadline));

    std::vector<int> arrived;
    for (const auto& text : fake.spoken_texts()) {
        // substr(7) skips the 7 characters of "queued ".
        if (text.rfind("queued ", 0) == 0) arrived.push_back(std::stoi(text.substr(7)));
    }
    // Sorted with no equal neighbours means strictly increasing: order kept, nothing sent twice.
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_EQ(std::adjacent_find(arrived.begin(), arrived.end()), arrived.end()) << "a message came twice";
    // The one in flight when the service hung, plus at most a full queue.
    EXPECT_LE(arrived.size(), options.max_queued + 1);
    // With 100 messages and 8 slots, the newest eight, 92 to 99, must all arrive.
    for (int i = kMessages - static_cast<int>(options.max_queued); i < kMessages; ++i) {
        EXPECT_NE(std::find(arrived.begin(), arrived.end(), i), arrived.end()) << "lost queued " << i;
    }
}

TEST(SpeechdBridge, ServiceThatHangsWhileConnectingNeitherBlocksSpeakNorDestruction) {
    FakeSsip fake(FakeSsip::Options{0});
    {
        // The bridge is destroyed at the end of this scope while its connection attempt is still
        // hung.
        SpeechdBridge bridge(quick_options());
        bridge.load();
        ASSERT_TRUE(fake.wait_for([](const auto& events) { return count_events(events, "hang") == 1; }));
        for (int i = 0; i < 100; ++i) bridge.speak("message " + std::to_string(i));
        EXPECT_FALSE(bridge.wait_until_idle(50ms));
    }
    // Reaching here means the destructor did not wait for the hung service.
    SUCCEED();
}

TEST(SpeechdBridge, WithoutAnyServiceSpeechIsSilentAndIdleComesAtOnce) {
    FakeSsip fake;
    fake.kill();  // nothing listens on the socket any more
    // As in the program: autospawn on (SPEECHD_CMD=false makes it fail).
    auto options = SpeechdBridge::Options{};
    options.max_queued = 16;
    SpeechdBridge bridge(options);
    bridge.load();
    // 1000 calls against no service: the queue stays within 16, failed attempts drain it so the
    // bridge becomes idle, and the failure stays readable in last_error.
    for (int i = 0; i < 1000; ++i) bridge.speak("into the void " + std::to_string(i));
    EXPECT_LE(bridge.queued(), options.max_queued);
    EXPECT_TRUE(bridge.wait_until_idle(kDeadline));
    EXPECT_FALSE(bridge.last_error().empty());
}

TEST(SpeechdBridge, DestroyedBeforeAndAfterLoadWithSpeechPending) {
    FakeSsip fake;
    { SpeechdBridge never_loaded; never_loaded.speak("unheard"); }
    {
        // Destroyed with up to 20 messages pending; the test passes once destruction returns.
        SpeechdBridge bridge(quick_options());
        bridge.load();
        for (int i = 0; i < 20; ++i) bridge.speak("pending " + std::to_string(i));
    }
    SUCCEED();
}

}  // namespace
}  // namespace velomark
