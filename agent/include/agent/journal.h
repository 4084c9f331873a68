#pragma once
// The agent's change journal: for every tracked origin, the sector ranges that changed since the
// snapshot its last backup was taken from (the journal's anchor). Change records arrive in one
// queue for every origin, so each drain files every record under its own origin; a drain and the
// filing of what it took happen under one lock, so that no agent of this program can take a
// record that another's increment then misses.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <agent/control.h>
#include <agent/status.h>

struct task_struct;

namespace bkp {

struct SectorRange {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

// Merges overlapping and adjacent ranges, in order of start.
std::vector<SectorRange> merge_ranges(std::vector<SectorRange> ranges);

class Journal {
 public:
  // Files live in `dir`, one per origin ("changes-<major>-<minor>").
  Journal(task_struct* process, std::string dir);

  // Drains the queue and files every record. *tracking is false when the driver reported that
  // changes were lost. With `restart_anchor` set, the origin's journal is first emptied and
  // re-anchored there (the snapshot just taken), then this drain's records of it are filed.
  // With `taken` set, the origin's ranges as they stood (this drain included) come back in it,
  // under its old anchor in *old_anchor.
  struct Rebase {
    int major = 0, minor = 0;
    std::string new_anchor;
    std::vector<SectorRange>* taken = nullptr;
    std::string* old_anchor = nullptr;
  };
  Status drain(Control& control, RecordFormat format, bool* tracking,
               const Rebase* rebase = nullptr);

  // The lock every drain of this program is filed under, held across a snapshot's start and the
  // drains on either side of it: a record another agent took in between would be filed under
  // the old anchor only, and missed by the next increment.
  using Held = std::unique_lock<std::mutex>;
  Held hold();
  // drain, with the lock already held.
  Status drain(const Held& held, Control& control, RecordFormat format, bool* tracking,
               const Rebase* rebase = nullptr);

  // Records taken per GetChangedRecords call (the size of each request), 1 or more.
  void set_records_per_call(int n) { batch_ = n; }
  // Records the last drain took, of every origin.
  std::uint64_t last_drained() const { return last_drained_; }

  // The anchor of an origin's journal; empty when it has none.
  Status anchor_of(int major, int minor, std::string* anchor);

  // Called with every batch a drain takes, before it is filed, under the drain's lock: a program
  // that also shows the changes sees each record once without taking any from the journal.
  void observe(std::function<void(const ChangeBatch&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  std::string path_of(int major, int minor) const;
  Status load(int major, int minor, std::string* anchor, std::vector<SectorRange>* ranges);
  Status save(int major, int minor, const std::string& anchor,
              const std::vector<SectorRange>& ranges);

  task_struct* process_;
  std::string dir_;
  std::function<void(const ChangeBatch&)> observer_;
  int batch_ = 4096;
  std::uint64_t last_drained_ = 0;
};

}  // namespace bkp
