#pragma once
// Where a simulated disk keeps its bytes. Both stores are sparse: a disk of any size costs nothing
// until it is written, and unwritten ranges read as zeros. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class BackingStore {
 public:
  virtual ~BackingStore() = default;
  virtual std::uint64_t size() const = 0;
  // Both return 0, or -EIO when the range leaves the store or the host refuses.
  virtual int read(std::uint64_t offset, void* buf, std::size_t len) = 0;
  virtual int write(std::uint64_t offset, const void* buf, std::size_t len) = 0;
  // Bytes of host memory or host file actually in use.
  virtual std::uint64_t bytes_allocated() const = 0;
};

// Host memory in fixed-size extents, allocated on first write of nonzero data. Extents are
// accounted as "disk_extent".
inline constexpr std::size_t kMemoryStoreExtent = 64 * 1024;
std::unique_ptr<BackingStore> make_memory_store(std::uint64_t size);

// A sparse host file, created in `dir` (default: $TMPDIR or /tmp) and unlinked at once, so it
// vanishes with the store. Null when the host cannot create it.
std::unique_ptr<BackingStore> make_sparse_file_store(std::uint64_t size,
                                                     const std::string& dir = {});

}  // namespace sim
