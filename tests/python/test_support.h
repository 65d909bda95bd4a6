#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <unistd.h>

namespace velomark::testing {

// Runs fn on its own thread and waits for it. A deadlock cannot be recovered
// from (the stuck threads would hold the test binary forever), so instead of
// hanging until CTest's timeout the binary ends at once with a message. The
// limit is a hang detector, far above any normal run, not a timing check.
template <typename F>
void expect_finishes(const char* what, F fn, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not finish\n", what);
        std::fflush(stderr);
        _exit(3);
    }
    done.get();  // rethrows what fn threw
}

}  // namespace velomark::testing
