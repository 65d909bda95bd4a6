#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/speech.h"

namespace velomark {

// The soname the bridge loads; the runtime package is libspeechd2.
inline constexpr const char* kSpeechLibrary = "libspeechd.so.2";

// Opens the speech-dispatcher client library and resolves every function the
// bridge calls. Throws LibraryLoadError carrying dlerror()'s text when the
// library can't be opened or lacks one of them. The library stays loaded:
// it is never unloaded in the life of the process.
void check_speech_library(const std::string& library = kSpeechLibrary);

// Returns `text` with every byte sequence that is not well-formed UTF-8
// replaced by U+FFFD (one per maximal ill-formed subpart, as Unicode
// recommends and Python's "replace" does) and every NUL byte by a space: the
// server refuses such text and then rejects everything else on the connection,
// and a NUL would cut the C string short.
std::string sanitize_utf8(std::string_view text);

// Speech through speech-dispatcher, loaded at run time.
//
// All talk with the server happens on one speech thread of the bridge, fed by a
// queue, so speak() never waits for the server: not while it is autospawned
// (spd_open2 blocks about a second), not while it is frozen (spd_say then
// blocks with no timeout), not when it is missing.
//
// - Messages go out with SPD_MESSAGE priority, whole and in the order speak()
//   was called (SPD_TEXT would let each message cut off the one before).
// - One connection, named "velomark", for the life of the bridge: an
//   autospawned server quits a few seconds after its last client leaves.
// - When a send fails the connection is closed and opened again at once and the
//   message is sent once more; if that fails too the message is dropped. A
//   retried message may be spoken twice when the server had in fact taken it.
// - When no connection can be had the bridge is silent: the messages queued
//   before that attempt are dropped and the next attempt waits out a backoff
//   that doubles from `Options::first_backoff` to `Options::max_backoff`.
//   Messages queued meanwhile wait for that attempt.
// - The queue holds at most `Options::max_queued` messages; a new message
//   beyond that drops the oldest waiting one (while the server hangs, or
//   while waiting for a reconnect).
// - SIGPIPE is ignored process-wide when it still has its default action, as
//   libspeechd writes to the socket with plain write().
class SpeechdBridge : public SpeechBridge {
public:
    struct Options {
        std::string library = kSpeechLibrary;
        // Let spd_open2 start the server when none is running.
        bool autospawn = true;
        std::size_t max_queued = 64;
        std::chrono::milliseconds first_backoff{250};
        std::chrono::milliseconds max_backoff{5000};
    };

    SpeechdBridge();
    explicit SpeechdBridge(Options options);
    // Stops the speech thread. When that thread is still inside a call to the
    // server a second later (the server hangs), it is left to finish on its
    // own (it holds everything it uses) rather than blocking the destructor.
    ~SpeechdBridge() override;

    SpeechdBridge(const SpeechdBridge&) = delete;
    SpeechdBridge& operator=(const SpeechdBridge&) = delete;

    // Loads the library (throws LibraryLoadError) and starts the speech
    // thread, which connects at once. Later calls do nothing.
    void load() override;
    // Queues one message and returns at once; callable from any thread.
    // Empty messages are ignored.
    void speak(const std::string& text) override;

    // Waits until every queued message has been handed to the server (or
    // dropped as described above). Returns true at once when nothing can be
    // handed over: before load(), or while no server could be reached.
    // Returns false when `timeout` ran out first (e.g. the server hangs).
    bool wait_until_idle(std::chrono::milliseconds timeout);

    // Messages waiting in the queue (not counting one being sent).
    std::size_t queued() const;
    // The last connection error libspeechd reported; empty while connected.
    std::string last_error() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velomark
