#pragma once
// The manifest written next to every backup image: what was backed up, from which snapshot, and a
// checksum of the image, so that an incremental backup can check the chain it builds on. A text
// file of "key=value" lines.
#include <cstdint>
#include <string>

#include <agent/status.h>

struct task_struct;

namespace bkp {

struct Manifest {
  std::string kind;  // "full" or "incremental"
  std::string origin;  // device name, e.g. "sda1"
  int major = 0;
  int minor = 0;
  std::uint64_t size = 0;  // bytes
  std::uint64_t block_size = 0;
  std::uint64_t snapshot_time = 0;  // wall-clock seconds of the freeze
  int session_id = 0;
  std::uint64_t sec_get_freez = 0, nsec_get_freez = 0;
  std::uint64_t sec_froze = 0, nsec_froze = 0;
  std::string image;   // path of the image
  std::string parent;  // manifest this increment applies to; empty for a full backup
  std::uint64_t sequence = 0;  // 0 for a full backup, one more per increment
  std::uint64_t changed_sectors = 0;  // sectors copied by an increment
  std::uint64_t checksum = 0;  // FNV-1a 64 of the image
  std::string anchor;  // names the snapshot; the change journal of the origin counts from it

  std::string to_text() const;
  // False when a key is missing or malformed.
  bool from_text(const std::string& text);
};

// "<image>.manifest"
std::string manifest_path_of(const std::string& image);
Status save_manifest(task_struct* process, const std::string& path, const Manifest& m);
Status load_manifest(task_struct* process, const std::string& path, Manifest* m);

}  // namespace bkp
