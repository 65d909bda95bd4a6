#include "speech/speechd_bridge.h"

#include <dlfcn.h>
#include <pthread.h>
#include <libspeechd.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.h"

namespace velomark {

namespace {

// The libspeechd functions the bridge calls, resolved at run time so that the
// program starts (and can offer to install the library) when it is missing.
struct SpeechdApi {
    decltype(&spd_open2) open2 = nullptr;
    decltype(&spd_say) say = nullptr;
    decltype(&spd_close) close = nullptr;
    // spd_open2's error text comes from g_strdup_printf.
    void (*free_text)(void*) = nullptr;
};

std::string dl_error_text(const std::string& fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : fallback;
}

template <typename Fn>
void resolve(void* handle, const char* name, Fn& fn) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        throw LibraryLoadError(dl_error_text(std::string("undefined symbol: ") + name));
    }
    fn = reinterpret_cast<Fn>(symbol);
}

// The handle is never closed: the library stays for the life of the process
// (a detached speech thread may still be inside it), and dlopen counts
// references, so opening it again is cheap.
SpeechdApi open_speechd(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        throw LibraryLoadError(dl_error_text("cannot open " + library));
    }
    SpeechdApi api;
    resolve(handle, "spd_open2", api.open2);
    resolve(handle, "spd_say", api.say);
    resolve(handle, "spd_close", api.close);
    // Found among libspeechd's own dependencies (GLib).
    resolve(handle, "g_free", api.free_text);
    return api;
}

void ignore_sigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) {
        return;
    }
    // Someone else's handler stays; only the default action (terminate) is
    // what must not happen when the server goes away under a write.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

// libspeechd formats some commands in static buffers (spd_say's
// "SET SELF PRIORITY ..."), so calls on different connections must not overlap
// even though each connection has a mutex of its own. Only tests have more
// than one bridge; a bridge destroyed while sending leaves its thread to finish.
std::mutex& speechd_calls_mutex() {
    static std::mutex mutex;
    return mutex;
}

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

void check_speech_library(const std::string& library) { open_speechd(library); }

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += lead == 0 ? ' ' : static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must lie in;
        // the narrower ranges exclude overlong forms, surrogates and code
        // points beyond U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            append_replacement(out);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        for (; j < i + length && j < n; ++j) {
            const auto byte = static_cast<unsigned char>(text[j]);
            const bool fits = j == i + 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
            if (!fits) {
                break;
            }
        }
        if (j == i + length) {
            out.append(text.substr(i, length));
        } else {
            // The well-formed prefix read so far is one maximal subpart.
            append_replacement(out);
        }
        i = j;
    }
    return out;
}

struct SpeechdBridge::State {
    struct Message {
        std::uint64_t seq;
        std::string text;
    };

    explicit State(Options o) : options(std::move(o)), backoff(options.first_backoff) {
        options.max_queued = std::max<std::size_t>(options.max_queued, 1);
    }

    Options options;
    SpeechdApi api;

    std::mutex mutex;
    std::condition_variable wake;     // the speech thread: work, or stop
    std::condition_variable settled;  // wait_until_idle
    std::deque<Message> queue;
    std::uint64_t next_seq = 0;
    bool started = false;
    bool stopping = false;
    bool in_call = false;     // the speech thread is inside libspeechd
    bool connecting = false;  // ... in spd_open2
    bool sending = false;     // a message taken from the queue is not done yet
    bool offline = false;     // the last connection attempt failed
    std::chrono::steady_clock::time_point next_attempt{};
    std::chrono::milliseconds backoff;
    std::string last_error;
    std::thread thread;  // touched only by the owning SpeechdBridge

    bool idle() const {
        return !started || (queue.empty() && !sending) || (offline && !connecting);
    }

    // Runs `fn` (a call into libspeechd) without the lock, unless the bridge is
    // stopping. The destructor reads in_call to know whether joining could wait
    // on a server that hangs.
    template <typename Fn>
    bool call(std::unique_lock<std::mutex>& lock, Fn&& fn) {
        if (stopping) {
            return false;
        }
        in_call = true;
        lock.unlock();
        {
            std::lock_guard<std::mutex> calls(speechd_calls_mutex());
            fn();
        }
        lock.lock();
        in_call = false;
        settled.notify_all();
        return true;
    }

    void disconnect(std::unique_lock<std::mutex>& lock, SPDConnection*& connection) {
        if (!connection) {
            return;
        }
        SPDConnection* closing = std::exchange(connection, nullptr);
        // spd_close only closes the socket and frees the connection: it never
        // waits on the server, touches nothing shared, and runs even while
        // stopping.
        lock.unlock();
        api.close(closing);
        lock.lock();
    }

    bool connect(std::unique_lock<std::mutex>& lock, SPDConnection*& connection) {
        const std::uint64_t queued_before = next_seq;
        connecting = true;
        char* error = nullptr;  // spd_open2 crashes on failure without one
        SPDConnection* opened = nullptr;
        call(lock, [&] {
            opened = api.open2("velomark", "main", nullptr, SPD_MODE_SINGLE, nullptr,
                               options.autospawn ? 1 : 0, &error);
        });
        connecting = false;
        std::string error_text = error ? error : "";
        if (error) {
            api.free_text(error);
        }
        if (opened) {
            connection = opened;
            offline = false;
            backoff = options.first_backoff;
            last_error.clear();
            settled.notify_all();
            return true;
        }
        if (stopping) {
            return false;
        }
        last_error = error_text.empty() ? "spd_open2 failed" : error_text;
        offline = true;
        // Nobody is listening: what was said before this attempt is dropped
        // rather than spoken late when a server turns up.
        while (!queue.empty() && queue.front().seq < queued_before) {
            queue.pop_front();
        }
        next_attempt = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, options.max_backoff);
        settled.notify_all();
        return false;
    }

    bool say(std::unique_lock<std::mutex>& lock, SPDConnection* connection, const std::string& text) {
        int id = -1;
        call(lock, [&] { id = api.say(connection, SPD_MESSAGE, text.c_str()); });
        return id >= 0;
    }

    void run() {
        pthread_setname_np(pthread_self(), "speech");
        std::unique_lock<std::mutex> lock(mutex);
        SPDConnection* connection = nullptr;
        // Connect at once: an autospawned server takes about a second to
        // start, better spent before the first message than after it.
        connect(lock, connection);
        for (;;) {
            if (stopping) {
                break;
            }
            if (queue.empty()) {
                wake.wait(lock);
                continue;
            }
            if (!connection) {
                if (std::chrono::steady_clock::now() < next_attempt) {
                    wake.wait_until(lock, next_attempt);
                    continue;
                }
                if (!connect(lock, connection)) {
                    continue;
                }
            }
            Message message = std::move(queue.front());
            queue.pop_front();
            sending = true;
            if (!say(lock, connection, message.text) && !stopping) {
                // The connection is broken (the server died or restarted, or
                // it refused): libspeechd can't go on with it. A new one at
                // once, and the message once more.
                disconnect(lock, connection);
                if (connect(lock, connection) && !say(lock, connection, message.text)) {
                    disconnect(lock, connection);
                    last_error = "spd_say failed";
                    offline = true;
                    next_attempt = std::chrono::steady_clock::now() + backoff;
                    backoff = std::min(backoff * 2, options.max_backoff);
                }
            }
            sending = false;
            settled.notify_all();
        }
        disconnect(lock, connection);
        sending = false;
        settled.notify_all();
    }
};

SpeechdBridge::SpeechdBridge() : SpeechdBridge(Options{}) {}

SpeechdBridge::SpeechdBridge(Options options) : state_(std::make_shared<State>(std::move(options))) {}

SpeechdBridge::~SpeechdBridge() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // A call to a healthy server ends within moments; one to a server that
    // hangs may never end. Once stopping is set no new call starts.
    const bool call_ended = state_->settled.wait_for(lock, std::chrono::seconds(1),
                                                     [this] { return !state_->in_call; });
    std::thread thread = std::move(state_->thread);
    lock.unlock();
    if (!thread.joinable()) {
        return;
    }
    if (call_ended) {
        thread.join();
    } else {
        // It holds its own reference to the state and ends after the call.
        thread.detach();
    }
}

void SpeechdBridge::load() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started) {
            return;
        }
    }
    SpeechdApi api = open_speechd(state_->options.library);
    ignore_sigpipe();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) {
        return;
    }
    state_->api = api;
    // The thread waits for this lock before it looks at anything.
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->started = true;
}

void SpeechdBridge::speak(const std::string& text) {
    if (text.empty()) {
        return;
    }
    std::string clean = sanitize_utf8(text);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back({state_->next_seq++, std::move(clean)});
    while (state_->queue.size() > state_->options.max_queued) {
        state_->queue.pop_front();
    }
    state_->wake.notify_one();
}

bool SpeechdBridge::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->settled.wait_for(lock, timeout, [this] { return state_->idle(); });
}

std::size_t SpeechdBridge::queued() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
}

std::string SpeechdBridge::last_error() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->last_error;
}

}  // namespace velomark
