#include <agent/backup.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <agent/files.h>
#include <agent/running_session.h>
#include <machine/syscalls.h>

namespace bkp {
namespace {

std::string make_anchor(const StartReply& r) {
  // Session ids are reused; the counter and the host clock tell two snapshots apart.
  static std::atomic<unsigned long> serial{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "vsk" + std::to_string(r.id) + "@" + std::to_string(r.time) + "#" +
         std::to_string(serial.fetch_add(1)) + "." + std::to_string(now);
}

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
  Fd image(sim::sys::open(o.image.c_str(), O_WRONLY | O_CREAT | (whole ? O_TRUNC : 0), 0644));
  if (image.get() < 0) return Status::failure(errno, "cannot create image " + o.image);
  std::vector<SectorRange> todo = whole ? std::vector<SectorRange>{{0, *size / 512}} : ranges;
  for (SectorRange& r : todo) {  // records never reach past the origin; clip all the same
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
  return session.check_error();
}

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

Status take_full(Control& control, Journal& journal, RunningSession& session,
                 const BackupOptions& o, BackupResult* result) {
  bool tracking = true;
  Journal::Rebase rebase{o.major, o.minor, make_anchor(session.reply())};
  if (Status s = journal.drain(control, o.format, &tracking, &rebase); !s.ok()) return s;
  std::uint64_t size = 0, block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = read_snapshot(control, session, o, true, {}, &size, result); !s.ok()) return s;
  result->manifest.kind = "full";
  result->manifest.anchor = rebase.new_anchor;
  fill_manifest(o, session.reply(), size, block_size, &result->manifest);
  return finish(control, session, o, result);
}

// Why the chain from `prev` cannot be continued; empty when it can.
std::string chain_problem(Control& control, const std::string& previous, const BackupOptions& o,
                          Manifest* prev) {
  if (Status s = load_manifest(control.process(), previous, prev); !s.ok()) return s.message;
  if (prev->major != o.major || prev->minor != o.minor)
    return "the previous backup is of another device";
  std::uint64_t sum = 0;
  if (Status s = checksum_file(control.process(), prev->image, prev->size, &sum); !s.ok())
    return s.message;
  if (sum != prev->checksum) return "the previous image does not match its manifest";
  return {};
}

}  // namespace

Status full_backup(Control& control, Journal& journal, const BackupOptions& options,
                   BackupResult* result) {
  RunningSession session(control);
  if (Status s = session.start(options); !s.ok()) return s;
  return take_full(control, journal, session, options, result);
}

Status incremental_backup(Control& control, Journal& journal, const std::string& previous,
                          const BackupOptions& o, BackupResult* result) {
  Manifest prev;
  std::string problem = chain_problem(control, previous, o, &prev);
  bool tracking = true;
  if (problem.empty()) {
    if (Status s = journal.drain(control, o.format, &tracking); !s.ok()) return s;
    if (!tracking) problem = "change tracking was lost since the previous backup";
  }

  RunningSession session(control);
  if (Status s = session.start(o); !s.ok()) return s;
  auto fall_back = [&](std::string why) {
    result->fell_back_to_full = true;
    result->fallback_reason = std::move(why);
    return take_full(control, journal, session, o, result);
  };
  if (!problem.empty()) return fall_back(problem);

  std::vector<SectorRange> changed;
  std::string old_anchor;
  Journal::Rebase rebase{o.major, o.minor, make_anchor(session.reply()), &changed, &old_anchor};
  if (Status s = journal.drain(control, o.format, &tracking, &rebase); !s.ok()) return s;
  if (!tracking) return fall_back("change tracking was lost since the previous backup");
  if (old_anchor != prev.anchor) return fall_back("the change journal does not continue the chain");

  std::uint64_t block_size = 0;
  if (Status s = session.block_size(&block_size); !s.ok()) return s;
  if (Status s = copy_file(control.process(), prev.image, o.image, prev.size); !s.ok()) return s;
  std::uint64_t size = 0;
  if (Status s = read_snapshot(control, session, o, false, changed, &size, result); !s.ok())
    return s;
  if (size != prev.size) return fall_back("the origin changed size");

  Manifest& m = result->manifest;
  m.kind = "incremental";
  m.anchor = rebase.new_anchor;
  m.parent = previous;
  m.sequence = prev.sequence + 1;
  for (const SectorRange& r : changed) m.changed_sectors += r.count;
  fill_manifest(o, session.reply(), size, block_size, &m);
  return finish(control, session, o, result);
}

}  // namespace bkp
