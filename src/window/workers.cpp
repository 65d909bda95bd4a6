#include "window/workers.h"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "window/window_core.h"

namespace velomark {
namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex& workers_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: used until the very end
    return *mutex;
}

std::list<Worker>& workers() {
    static auto* list = new std::list<Worker>;
    return *list;
}

// A worker must never let an error escape its thread: that would terminate
// the process. The bodies catch their own errors; this is the last fence.
void run_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

namespace test_workers {

void start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        run_guarded(body);
        done->store(true, std::memory_order_release);
    });
    std::lock_guard<std::mutex> lock(workers_mutex());
    // Reap the workers that have finished, so the list stays short.
    for (auto it = workers().begin(); it != workers().end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers().erase(it);
        } else {
            ++it;
        }
    }
    workers().push_back(Worker{std::move(thread), std::move(done)});
}

void join_all() {
    std::list<Worker> running;
    {
        std::lock_guard<std::mutex> lock(workers_mutex());
        running.swap(workers());
    }
    for (auto& worker : running) worker.thread.join();
}

}  // namespace test_workers

void start_fetch_worker(std::function<void()> body) {
    std::thread([body = std::move(body)] { run_guarded(body); }).detach();
}

Services with_default_threads_and_clock(Services services) {
    if (!services.clock) {
        services.clock = [] {
            using namespace std::chrono;
            return duration<double>(system_clock::now().time_since_epoch()).count();
        };
    }
    if (!services.start_test_worker) services.start_test_worker = &test_workers::start;
    if (!services.start_fetch_worker) services.start_fetch_worker = &start_fetch_worker;
    return services;
}

}  // namespace velomark
