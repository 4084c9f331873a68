#pragma once
// Polls `pred` until it holds or `limit` of host time passed; for tests that wait on other threads
// without a hook to wait on. The limit is generous: it bounds a hang, it does not measure speed.
#include <chrono>
#include <thread>

namespace testutil {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Gives other threads a chance to do what they must not do (return early, overtake).
inline void let_others_run() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace testutil
