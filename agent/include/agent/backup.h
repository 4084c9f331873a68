#pragma once
// Full and incremental backups of an origin device while it stays in use.
//
// full: a snapshot session with change tracking, a worker lent for it, the whole snapshot device
// read into the image, the session stopped, a manifest written next to the image.
// incremental: from a previous manifest, the sectors changed since its snapshot (the origin's
// change journal, drained once before and once after the new snapshot is taken) are copied from
// the new snapshot into a copy of the previous image. When tracking was lost or the chain is
// broken it says why and takes a full backup instead.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <agent/control.h>
#include <agent/journal.h>
#include <agent/manifest.h>
#include <agent/snapshot_copy.h>
#include <agent/status.h>

namespace bkp {

inline constexpr int kMaxRecordsPerDrain = 1 << 20;

struct BackupOptions {
  std::string device;  // origin device name, e.g. "sda1"; its node is /dev/<device>
  int major = 0;
  int minor = 0;
  std::string image;  // the backup image to write; its manifest goes to <image>.manifest
  // The backing file: either a base path, opened as "<base>.cow_vsk<id>" (the name the driver
  // stores) once the session id is known, or a descriptor already open in the agent's process.
  std::string backing_path;
  int backing_fd = -1;
  bool backing_direct = false;  // open the backing file with O_DIRECT
  std::size_t buffer_size = 1 << 20;  // the worker's staging buffer
  CopyOptions copy;
  RecordFormat format = RecordFormat::v2;
  int records_per_drain = 4096;  // change records asked for per call
  // Called each time the driver refuses the stop (a snapshot device held open elsewhere); the
  // stop is retried until accepted.
  std::function<void(int session_id)> on_stop_refused;
  // Called once the snapshot is taken, before anything is read from it.
  std::function<void(const StartReply&)> on_snapshot;
};

struct BackupResult {
  Manifest manifest;
  std::string manifest_path;
  bool fell_back_to_full = false;
  std::string fallback_reason;
  std::vector<SectorRange> changed;  // what an increment copied, in sectors of the origin
  std::uint64_t records_drained = 0;  // change records taken, of every origin
  std::uint64_t bytes_read = 0;  // from the snapshot device
  double read_seconds = 0;
  std::string backing_file;  // the name the driver stored for the session
};

Status full_backup(Control& control, Journal& journal, const BackupOptions& options,
                   BackupResult* result);
Status incremental_backup(Control& control, Journal& journal, const std::string& previous,
                          const BackupOptions& options, BackupResult* result);

}  // namespace bkp
