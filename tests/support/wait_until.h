#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls cond until it holds or the timeout passes; asynchronous checks wait on
// this instead of sleeping a fixed time.
template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
