/*
 * Keeps one text file per origin device with the sector ranges changed since its anchor. A drain
 * takes the driver's records through Control, groups them by origin and folds each group into that
 * origin's file. With a Rebase, one origin's collected ranges are handed out and its file restarts
 * under a new anchor. One mutex for the whole process covers each drain from its first read to its
 * last save.
 */
#include <agent/journal.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <agent/files.h>

namespace bkp {
namespace {

// Every agent of this program files its drains under this lock (see the header).
std::mutex& journal_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<SectorRange> merge_ranges(std::vector<SectorRange> ranges) {
  // Sorted by start, a range can only touch the last one put out, so a single pass is enough.
  std::sort(ranges.begin(), ranges.end(),
            [](const SectorRange& a, const SectorRange& b) { return a.start < b.start; });
  std::vector<SectorRange> out;
  for (const SectorRange& r : ranges) {
    if (r.count == 0) continue;
    // The test joins ranges that merely meet: {0,8} and {8,8} become {0,16}. Taking the larger end
    // keeps a contained range from shrinking its container: {0,16} and {4,4} stay {0,16}.
    if (!out.empty() && r.start <= out.back().start + out.back().count) {
      std::uint64_t end = std::max(out.back().start + out.back().count, r.start + r.count);
      out.back().count = end - out.back().start;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Journal::Journal(task_struct* process, std::string dir) : process_(process), dir_(std::move(dir)) {}

std::string Journal::path_of(int major, int minor) const {
  return dir_ + "/changes-" + std::to_string(major) + "-" + std::to_string(minor);
}

Status Journal::load(int major, int minor, std::string* anchor,
                     std::vector<SectorRange>* ranges) {
  anchor->clear();
  ranges->clear();
  std::string text;
  // No file means nothing was recorded for this device yet: success, with an empty anchor and no
  // ranges.
  if (Status s = read_text(process_, path_of(major, minor), &text); !s.ok())
    return s.err == ENOENT ? Status::success() : s;
  std::istringstream in(text);
  std::string first;
  if (!std::getline(in, first) || first.rfind("anchor=", 0) != 0)
    return Status::failure(EINVAL, "malformed change journal " + path_of(major, minor));
  *anchor = first.substr(7);
  for (SectorRange r; in >> r.start >> r.count;) ranges->push_back(r);
  return Status::success();
}

Status Journal::save(int major, int minor, const std::string& anchor,
                     const std::vector<SectorRange>& ranges) {
  std::ostringstream out;
  out << "anchor=" << anchor << "\n";
  // Merging on every save keeps repeated writes to the same sectors from growing the file.
  for (const SectorRange& r : merge_ranges(ranges)) out << r.start << " " << r.count << "\n";
  return write_text(process_, path_of(major, minor), out.str());
}

Status Journal::anchor_of(int major, int minor, std::string* anchor) {
  std::lock_guard lock(journal_lock());
  std::vector<SectorRange> ranges;
  return load(major, minor, anchor, &ranges);
}

// The mutex is not recursive: while the result is held, use the drain() that takes it, since
// anchor_of() and the other drain() would lock again.
Journal::Held Journal::hold() { return Held(journal_lock()); }

Status Journal::drain(Control& control, RecordFormat format, bool* tracking,
                      const Rebase* rebase) {
  Held held = hold();
  return drain(held, control, format, tracking, rebase);
}

Status Journal::drain(const Held& held, Control& control, RecordFormat format, bool* tracking,
                      const Rebase* rebase) {
  if (!held.owns_lock() || held.mutex() != &journal_lock())
    return Status::failure(EDEADLK, "change journal drained without its lock");
  ChangeBatch batch;
  last_drained_ = 0;
  if (Status s = control.drain(format, batch_, &batch); !s.ok()) return s;
  *tracking = batch.tracking;
  // The observer gets the whole batch, including the snapshot-device records dropped below.
  if (observer_) observer_(batch);
  last_drained_ = batch.changes.size();

  std::map<std::pair<int, int>, std::vector<SectorRange>> by_origin;
  for (const Change& c : batch.changes)
    if (c.major != VSK_SNAP_MAJOR)  // writes to snapshot devices change no origin
      by_origin[{static_cast<int>(c.major), static_cast<int>(c.minor)}].push_back(
        {c.start_sector, c.num_sectors});
  // Indexing creates an empty entry, so the loop below visits this origin and changes its anchor.
  if (rebase) by_origin[{rebase->major, rebase->minor}];  // touched even without new records

  for (auto& [dev, fresh] : by_origin) {
    std::string anchor;
    std::vector<SectorRange> ranges;
    if (Status s = load(dev.first, dev.second, &anchor, &ranges); !s.ok()) return s;
    const bool rebased = rebase && dev == std::make_pair(rebase->major, rebase->minor);
    // With {0,8} on file and {8,8} just drained, `taken` receives {0,16} and the file restarts
    // with {8,8}.
    if (rebased) {
      ranges.insert(ranges.end(), fresh.begin(), fresh.end());
      if (rebase->taken) *rebase->taken = merge_ranges(ranges);
      if (rebase->old_anchor) *rebase->old_anchor = anchor;
      // What this drain took may postdate the new snapshot: it stays for the next increment.
      ranges = fresh;
      anchor = rebase->new_anchor;
    } else {
      ranges.insert(ranges.end(), fresh.begin(), fresh.end());
    }
    if (Status s = save(dev.first, dev.second, anchor, ranges); !s.ok()) return s;
  }
  return Status::success();
}

}  // namespace bkp
