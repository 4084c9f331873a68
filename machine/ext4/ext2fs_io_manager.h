#pragma once
// libext2fs side only. Our I/O manager: the channel it opens passes every read and write to a
// BlockIo. The library names a device by a string, so the BlockIo is handed over in a scope
// around the ext2fs_open2 call that opens it.
#include <ext2fs/ext2fs.h>

#include "ext4/block_io.h"

namespace sim::ext4 {

io_manager block_io_manager();

// While alive, the manager's open (in this thread) takes `io`.
class BlockIoOpenScope {
 public:
  explicit BlockIoOpenScope(BlockIo& io);
  BlockIoOpenScope(const BlockIoOpenScope&) = delete;
  BlockIoOpenScope& operator=(const BlockIoOpenScope&) = delete;
  ~BlockIoOpenScope();
};

}  // namespace sim::ext4
