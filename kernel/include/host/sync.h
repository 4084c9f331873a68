#pragma once
// What the stand-in takes from the host to build its own locks, waits and threads. Everything
// below the kernel-named headers uses these names, so the host's primitives are chosen here.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace host {

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using SharedMutex = std::shared_mutex;
using CondVar = std::condition_variable;
using CondVarAny = std::condition_variable_any;
using Thread = std::thread;

template <typename M>
using LockGuard = std::lock_guard<M>;
template <typename M>
using UniqueLock = std::unique_lock<M>;
template <typename M>
using SharedLock = std::shared_lock<M>;
template <typename... M>
using ScopedLock = std::scoped_lock<M...>;

namespace this_thread = std::this_thread;

}  // namespace host
