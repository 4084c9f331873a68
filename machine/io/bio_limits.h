#pragma once
// How large the bios that the machine's submitters build may be. As in Linux 5.4, bio_add_page
// ignores the queue's limits and a bio-based driver splits for itself, so submitters build bios
// of up to BIO_MAX_PAGES pages whatever max_sectors says. A disk may instead ask for bios cut to
// its max_sectors (DiskConfig::cut_to_limit), for tests that want the old small bios.
#include <cstddef>

struct block_device;
struct gendisk;

namespace sim {

inline constexpr std::size_t kMaxBioBytes = 256 * 4096;  // BIO_MAX_PAGES pages
// The default read_ahead_kb of a block device: the largest readahead bio.
inline constexpr std::size_t kReadaheadBytes = 128 * 1024;

void set_cut_to_max_sectors(struct gendisk* disk, bool cut);
// `wanted` bytes, or fewer when the device's disk asks for bios cut to max_sectors.
std::size_t bio_bytes_limit(struct block_device* bdev, std::size_t wanted);

}  // namespace sim
