#pragma once
// An ext4 file system opened with libext2fs, in plain C++: the file operations the machine's
// writers make, reads, and the look-ups a checker needs. Errors are -errno. Not thread-safe, as
// the library is not: callers serialise every call on one volume.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ext4/block_io.h"

namespace sim::ext4 {

class Ext2Volume {
 public:
  // Opens the file system on `io` (kept, not owned) through our I/O manager, for writing, with
  // its bitmaps loaded.
  static std::unique_ptr<Ext2Volume> open(BlockIo& io, int* err);
  // Opens an image in a host file, read-only.
  static std::unique_ptr<Ext2Volume> open_image(const std::string& path, int* err);
  Ext2Volume(const Ext2Volume&) = delete;
  Ext2Volume& operator=(const Ext2Volume&) = delete;
  // Closes; a writable volume is flushed first (close() reports that flush's error).
  ~Ext2Volume();
  int close();

  unsigned block_size() const;
  std::uint64_t blocks_count() const;
  // Writes the super block, group descriptors and bitmaps, then flushes the I/O manager.
  int flush();

  // Paths are absolute ("/w1/f3"). create: an empty regular file (-EEXIST when the name is
  // taken). write: extends the file as needed. truncate: shrinks or extends (with a hole).
  // rename: regular files only, replacing a file at `to`.
  int create(const std::string& path);
  int write(const std::string& path, std::uint64_t offset, const void* data, std::size_t len);
  int truncate(const std::string& path, std::uint64_t size);
  int unlink(const std::string& path);
  int rename(const std::string& from, const std::string& to);
  int mkdir(const std::string& path);
  int read(const std::string& path, std::vector<std::uint8_t>* out);
  // Every name below `dir`, as absolute paths, true for directories.
  int tree(const std::string& dir, std::map<std::string, bool>* out);

  // The block holding byte index * block_size() of a file (0 for a hole).
  int file_block(const std::string& path, std::uint64_t index, std::uint64_t* blk);
  int block_bitmap_block(unsigned group, std::uint64_t* blk);

  struct State;

 private:
  explicit Ext2Volume(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace sim::ext4
