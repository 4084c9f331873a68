/*
 * A bounded queue of numbered change records between the thread that adds batches and the readers
 * that poll or wait, all under one mutex. Readers pass the last number they saw, so the log keeps
 * no state per reader.
 */
#include "change_log.h"

#include <chrono>

namespace vskd {

void ChangeLog::add(const bkp::ChangeBatch& batch) {
  std::lock_guard g(lock_);
  auto push = [&](LoggedChange r) {
    records_.push_back(r);
    // Numbers are not reused after the oldest record goes, so a slow reader sees a gap.
    if (records_.size() > capacity_) records_.pop_front();
  };
  const bool newly_lost = tracking_ && !batch.tracking;
  tracking_ = batch.tracking;
  // The marker is numbered before the changes of its own batch.
  if (newly_lost) push({next_seq_++, true, {}});
  for (const bkp::Change& c : batch.changes) push({next_seq_++, false, c});
  if (!batch.changes.empty() || newly_lost) grew_.notify_all();
}

std::vector<LoggedChange> ChangeLog::since(std::uint64_t after, int wait_ms) {
  std::unique_lock g(lock_);
  // With next_seq_ at 7 the newest record is 6, so a reader at 5 returns at once and one at 6
  // waits.
  grew_.wait_for(g, std::chrono::milliseconds(wait_ms),
                 [&] { return closed_ || next_seq_ - 1 > after; });
  std::vector<LoggedChange> out;
  for (const LoggedChange& r : records_)
    if (r.seq > after) out.push_back(r);
  return out;
}

std::uint64_t ChangeLog::last_seq() {
  std::lock_guard g(lock_);
  return next_seq_ - 1;
}

void ChangeLog::close() {
  std::lock_guard g(lock_);
  closed_ = true;
  grew_.notify_all();
}

bool ChangeLog::closed() {
  std::lock_guard g(lock_);
  return closed_;
}

}  // namespace vskd
