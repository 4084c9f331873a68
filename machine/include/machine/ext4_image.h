#pragma once
// ext4 images for the machine, and their checker. An image is made by mkfs.ext4 in a sparse host
// file and loaded into a disk; an image read back (a device through its node, or a backup image
// file) is judged as users judge a snapshot: `e2fsck -fn` must pass, and every file completed
// before the frozen moment must be there with its bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <machine/ext4.h>

namespace sim {

// Runs mkfs.ext4 on a new sparse host file of `bytes` bytes with blocks of `block_size` (1024 or
// 4096), inode tables and journal written out at once (no lazy init). 0, -ENOENT when mkfs.ext4
// is not installed, or -EIO when it failed (its output in *log).
int make_ext4_image(const std::string& path, std::uint64_t bytes, unsigned block_size,
                    std::string* log = nullptr);
// Writes the data ranges of a host image file to the start of block device `dev` as bios;
// holes are skipped, so the device must read as zeros there (a fresh disk). 0 or -errno.
int load_image(kernel_dev_t dev, const std::string& path);
// Reads `bytes` from a device node (0: all of it), through the system calls of a process of its
// own, into a new host file; all-zero blocks are left as holes. 0 or -errno.
int read_image(const std::string& node, const std::string& host_path, std::uint64_t bytes = 0);

struct FsckResult {
  int exit_code;  // e2fsck's: 0 clean, 4 errors left uncorrected, ...; -1: it did not run
  std::string output;
};
FsckResult run_e2fsck(const std::string& host_path);

// How an image file differs from `expected` below its roots: a missing, unexpected or
// different file or directory per line. Empty when they agree.
std::vector<std::string> compare_files(const std::string& host_path, const Ext4Files& expected);

struct ImageVerdict {
  FsckResult fsck;
  std::vector<std::string> mismatches;
  bool clean() const { return fsck.exit_code == 0 && mismatches.empty(); }
  // "e2fsck: clean, files: 12 identical" or what went wrong, for logs and demos.
  std::string summary() const;
};
ImageVerdict check_image(const std::string& host_path, const Ext4Files& expected);

// Look-ups in an image file, for tests that damage one on purpose: the device block holding
// block `index` of a file, and the block bitmap's block of a group.
std::optional<std::uint64_t> image_file_block(const std::string& host_path,
                                              const std::string& file, std::uint64_t index);
std::optional<std::uint64_t> image_block_bitmap(const std::string& host_path, unsigned group);
unsigned image_block_size(const std::string& host_path);

}  // namespace sim
