#pragma once
// Direct I/O between a caller's buffer (the segments of an iov_iter, user or kernel) and a block
// device, built as Linux 5.4's __blkdev_direct_IO and do_blockdev_direct_IO build it: the buffer's
// pages are put into bios as they lie, each vector at the buffer's own offset in its page (a
// vector spans pages where they are contiguous), up to BIO_MAX_PAGES vectors a bio, and a bio ends
// where the device range stops being contiguous. The calling task submits every bio and waits
// for all of them. Pages are bounce frames holding the buffer's bytes at the buffer's offsets,
// copied in and out with the iterator's checks. May sleep.
#include <cstddef>
#include <functional>

#include <linux/types.h>

struct block_device;
struct iov_iter;

namespace sim {

// Where byte `pos` of the target lies on the device, and how many bytes from there on are
// contiguous on it (at least 512).
using DioMap = std::function<void(loff_t pos, sector_t* sector, std::size_t* contiguous)>;

// Whether pos, the length and every segment's address and length are multiples of `align`.
bool dio_aligned(loff_t pos, const struct iov_iter* iter, unsigned align);

// Moves iov_iter_count(iter) bytes at `pos` (READ fills the iterator, WRITE drains it). Bytes
// moved, or -ENOMEM, -EFAULT (a segment not reachable), -EIO (a bio failed). Alignment is the
// caller's to check. `bios`, when given, receives the number of bios submitted.
ssize_t direct_io(struct block_device* bdev, int dir, loff_t pos, struct iov_iter* iter,
                  const DioMap& map, unsigned* bios = nullptr);

}  // namespace sim
