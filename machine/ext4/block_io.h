#pragma once
// What the libext2fs side of the ext4 file system sees of a device: byte ranges to read and
// write, and a flush. Plain C++, so the library's sources need no kernel-named header.
#include <cstddef>
#include <cstdint>

namespace sim::ext4 {

class BlockIo {
 public:
  virtual ~BlockIo() = default;
  // Offsets and lengths are multiples of 512. 0 or -errno.
  virtual int read(std::uint64_t offset, void* buf, std::size_t len) = 0;
  virtual int write(std::uint64_t offset, const void* buf, std::size_t len) = 0;
  // Makes everything written so far reach the device. 0 or -errno.
  virtual int flush() = 0;
};

}  // namespace sim::ext4
