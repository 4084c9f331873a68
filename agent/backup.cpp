/*
 * Backs up a device through one snapshot session and leaves an image with a manifest beside it.
 * Both entry points check the options, hold the journal lock while the snapshot starts and the
 * journal is re-anchored to it, lend the session a worker, then read the snapshot and end in
 * finish. An increment first tests the previous backup and collects the changed ranges; if the
 * chain is broken it takes the full path on the same session. The anchor string is stored in both
 * journal and manifest, and an increment continues only when the two match.
 */
#include <agent/backup.h>

#include <fcntl.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <agent/files.h>
#include <agent/running_session.h>
#include <machine/syscalls.h>

namespace bkp {
namespace {

// Session 3 at time 1700000000 gives "vsk3@1700000000#0." plus the clock ticks on the first call.
// The counter restarts at 0 with the program, so it cannot tell two runs apart by itself. Anchors
// are only compared for equality here, never parsed.
std::string make_anchor(const StartReply& r) {
  // Session ids are reused; the counter and the host clock tell two snapshots apart.
  static std::atomic<unsigned long> serial{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "vsk" + std::to_string(r.id) + "@" + std::to_string(r.time) + "#" +
         std::to_string(serial.fetch_add(1)) + "." + std::to_string(now);
}

// Kind, anchor, parent, sequence and checksum are left to the callers. This must run before
// finish, which checksums as many image bytes as the size set here.
void fill_manifest(const BackupOptions& o, const StartReply& r, std::uint64_t size,
                   std::uint64_t block_size, Manifest* m) {
  m->origin = o.device;
  m->major = o.major;
  m->minor = o.minor;
  m->size = size;
  m->block_size = block_size;
  m->snapshot_time = r.time;
  m->session_id = r.id;
  m->sec_get_freez = r.sec_get_freez;
  m->nsec_get_freez = r.nsec_get_freez;
  m->sec_froze = r.sec_froze;
  m->nsec_froze = r.nsec_froze;
  m->image = o.image;
}

// Reads `ranges` of the session's snapshot into the image; `whole` creates the image afresh.
Status read_snapshot(Control& control, RunningSession& session, const BackupOptions& o,
                     bool whole, const std::vector<SectorRange>& ranges, std::uint64_t* size,
                     BackupResult* result) {
  int src = -1;
  if (Status s = open_snapshot(session.reply().id, &src, size); !s.ok()) return s;
  Fd snap(src);
  // An increment opens without O_TRUNC because the image already holds a copy of the previous one,
  // and only the changed ranges are overwritten.
  Fd image(sim::sys::open(o.image.c_str(), O_WRONLY | O_CREAT | (whole ? O_TRUNC : 0), 0644));
  if (image.get() < 0) return Status::failure(errno, "cannot create image " + o.image);
  std::vector<SectorRange> todo = whole ? std::vector<SectorRange>{{0, *size / 512}} : ranges;
  for (SectorRange& r : todo) {  // records never reach past the origin; clip all the same
    // With 1000 sectors, {990, 20} becomes {990, 10} and {1000, 5} gets count 0. Testing the start
    // first keeps the unsigned subtraction from wrapping. An origin that shrank passes through
    // here before the caller compares sizes.
    const std::uint64_t sectors = *size / 512;
    if (r.start >= sectors) r.count = 0;
    else r.count = std::min(r.count, sectors - r.start);
  }
  const auto began = std::chrono::steady_clock::now();
  Status s = copy_ranges(control.process(), snap.get(), image.get(), todo, o.copy,
                         &result->bytes_read);
  result->read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!s.ok()) {
    // A read that failed because the driver gave up on the session says why.
    if (Status e = session.check_error(); !e.ok()) return e;
    return s;
  }
  // A copy that succeeded is still refused if the session reports an error, so the image never
  // gets a manifest.
  return session.check_error();
}

// The order matters: the manifest is saved last, so a refused stop or a failed checksum leaves no
// new manifest vouching for the image. The checksum is read back from the file because an
// increment writes only parts of it.
Status finish(Control& control, RunningSession& session, const BackupOptions& o,
              BackupResult* result) {
  if (Status s = session.stop(&result->backing_file); !s.ok()) return s;
  if (Status s = checksum_file(control.process(), o.image, result->manifest.size,
                               &result->manifest.checksum);
      !s.ok())
    return s;
  result->manifest_path = manifest_path_of(o.image);
  return save_manifest(control.process(), result->manifest_path, result->manifest);
}

// Reads the whole snapshot: a full backup, its journal anchored at `anchor`.
Status read_full(Control& control, RunningSession& session, const BackupOptions& o,
                 const std::string& anchor, BackupResult* result) {
  std::uint64_t size = 0, block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = read_snapshot(control, session, o, true, {}, &size, result); !s.ok()) return s;
  result->manifest.kind = "full";
  result->manifest.anchor = anchor;
  fill_manifest(o, session.reply(), size, block_size, &result->manifest);
  return finish(control, session, o, result);
}

// Why the chain from `prev` cannot be continued; empty when it can.
std::string chain_problem(Control& control, const std::string& previous, const BackupOptions& o,
                          Manifest* prev) {
  // A manifest that cannot be loaded is returned as a reason, not as a failure, so the caller
  // falls back to a full backup. The contents of prev count only when the returned text is empty.
  if (Status s = load_manifest(control.process(), previous, prev); !s.ok()) return s.message;
  if (prev->major != o.major || prev->minor != o.minor)
    return "the previous backup is of another device";
  std::uint64_t sum = 0;
  if (Status s = checksum_file(control.process(), prev->image, prev->size, &sum); !s.ok())
    return s.message;
  if (sum != prev->checksum) return "the previous image does not match its manifest";
  return {};
}

// What can be refused before anything is asked of the driver.
Status check_options(const BackupOptions& o) {
  if (o.device.empty()) return Status::failure(EINVAL, "no origin device given");
  if (o.image.empty()) return Status::failure(EINVAL, "no image path given");
  if (o.records_per_drain < 1 || o.records_per_drain > kMaxRecordsPerDrain)
    return Status::failure(EINVAL, "cannot take " + std::to_string(o.records_per_drain) +
                                       " change records per call (1 to " +
                                       std::to_string(kMaxRecordsPerDrain) + ")");
  // A read size of 4096 passes; 1000 is refused because it leaves 488 bytes over a whole sector.
  if (o.copy.io_size == 0 || o.copy.io_size % 512 || o.copy.in_flight < 1)
    return Status::failure(EINVAL, "reads of " + std::to_string(o.copy.io_size) + " bytes, " +
                                       std::to_string(o.copy.in_flight) +
                                       " at once, cannot be used (whole sectors, one at least)");
  return Status::success();
}

}  // namespace

Status full_backup(Control& control, Journal& journal, const BackupOptions& options,
                   BackupResult* result) {
  if (Status s = check_options(options); !s.ok()) return s;
  RunningSession session(control);
  session.on_stop_refused(options.on_stop_refused);
  journal.set_records_per_call(options.records_per_drain);
  std::string anchor;
  {
    // The journal starts afresh at this snapshot: what is drained after it stays.
    Journal::Held held = journal.hold();
    if (Status s = session.start_snapshot(options); !s.ok()) return s;
    anchor = make_anchor(session.reply());
    // No place is given for the old ranges: a full image needs none of them.
    Journal::Rebase rebase{options.major, options.minor, anchor};
    bool tracking = true;
    if (Status s = journal.drain(held, control, options.format, &tracking, &rebase); !s.ok())
      return s;
    result->records_drained += journal.last_drained();
  }
  // The lock is already released here, so other users of the journal can drain during the long
  // read.
  if (Status s = session.lend_worker(options); !s.ok()) return s;
  return read_full(control, session, options, anchor, result);
}

Status incremental_backup(Control& control, Journal& journal, const std::string& previous,
                          const BackupOptions& o, BackupResult* result) {
  if (Status s = check_options(o); !s.ok()) return s;
  Manifest prev;
  std::string problem = chain_problem(control, previous, o, &prev);
  RunningSession session(control);
  session.on_stop_refused(o.on_stop_refused);
  journal.set_records_per_call(o.records_per_drain);

  // The changed set: every record drained since the previous snapshot, up to a drain made after
  // this one was taken, with no other drain of this program in between.
  std::vector<SectorRange> changed;
  std::string anchor, old_anchor;
  {
    Journal::Held held = journal.hold();
    bool tracking = true;
    // With the chain already broken this drain is skipped, but the snapshot and the re-anchoring
    // below still happen, since the full backup needs both. The first reason found is the one
    // reported.
    if (problem.empty()) {
      if (Status s = journal.drain(held, control, o.format, &tracking); !s.ok()) return s;
      result->records_drained += journal.last_drained();
      if (!tracking) problem = "change tracking was lost since the previous backup";
    }
    if (Status s = session.start_snapshot(o); !s.ok()) return s;
    anchor = make_anchor(session.reply());
    // This moves the journal to the new anchor before any data is copied. If the backup fails
    // later, no manifest carries that anchor, so the next increment sees a mismatch and goes full
    // instead of missing changes.
    Journal::Rebase rebase{o.major, o.minor, anchor, &changed, &old_anchor};
    if (Status s = journal.drain(held, control, o.format, &tracking, &rebase); !s.ok()) return s;
    result->records_drained += journal.last_drained();
    if (problem.empty() && !tracking) problem = "change tracking was lost since the previous backup";
    if (problem.empty() && old_anchor != prev.anchor)
      problem = "the change journal does not continue the chain";
  }
  if (Status s = session.lend_worker(o); !s.ok()) return s;
  // The fallback reuses the running session and its anchor, so the journal needs no second rebase.
  // Reading the whole snapshot truncates the image, which discards anything an increment had
  // already written.
  auto fall_back = [&](std::string why) {
    result->fell_back_to_full = true;
    result->fallback_reason = std::move(why);
    result->changed.clear();
    return read_full(control, session, o, anchor, result);
  };
  if (!problem.empty()) return fall_back(problem);

  std::uint64_t block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = copy_file(control.process(), prev.image, o.image, prev.size); !s.ok()) return s;
  std::uint64_t size = 0;
  if (Status s = read_snapshot(control, session, o, false, changed, &size, result); !s.ok())
    return s;
  // The size is known only once the snapshot has been opened, hence the late test. The copied base
  // has the previous size and cannot stand for a device of another length.
  if (size != prev.size) return fall_back("the origin changed size");

  Manifest& m = result->manifest;
  m.kind = "incremental";
  m.anchor = anchor;
  m.parent = previous;
  m.sequence = prev.sequence + 1;
  // Ranges {8, 8} and {64, 16} add 24 sectors. These are the journal's counts, as read_snapshot
  // clips its own copy.
  for (const SectorRange& r : changed) m.changed_sectors += r.count;
  result->changed = changed;
  fill_manifest(o, session.reply(), size, block_size, &m);
  return finish(control, session, o, result);
}

}  // namespace bkp
