/*
 * Keeps a count of writers and a closed flag under one mutex; a single condition variable serves
 * both waits, so each waiter rechecks its own condition.
 */
#include "write_gate.h"

namespace sim::fs {

void WriteGate::enter() {
  std::unique_lock lock(m_);
  if (closed_) {
    ++waiting_;
    cv_.notify_all();  // lets tests watching waiting() see the change
    cv_.wait(lock, [this] { return !closed_; });
    --waiting_;
  }
  ++inside_;
}

void WriteGate::leave() {
  std::lock_guard lock(m_);
  if (--inside_ == 0) cv_.notify_all();
}

bool WriteGate::close_and_drain() {
  std::unique_lock lock(m_);
  if (closed_) return false;
  // Set before the wait, so writers arriving meanwhile queue in enter instead of keeping inside_
  // above zero.
  closed_ = true;
  cv_.wait(lock, [this] { return inside_ == 0; });
  return true;
}

void WriteGate::open() {
  std::lock_guard lock(m_);
  closed_ = false;
  cv_.notify_all();
}

bool WriteGate::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

unsigned WriteGate::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

}  // namespace sim::fs
