#pragma once

#include <functional>

namespace velomark {

// The test workers of the process. A test that is running when the window
// closes still measures and speaks to its end, so the process waits for these
// threads before it exits.
namespace test_workers {
// Starts one worker; throws std::system_error when no thread can be started.
void start(std::function<void()> body);
// Waits for every test worker started so far.
void join_all();
}  // namespace test_workers

// Starts a fetch worker, a thread the process does not wait for at exit.
void start_fetch_worker(std::function<void()> body);

}  // namespace velomark
