// The I/O manager libext2fs reads and writes through: block numbers in the channel's block size
// (which the library changes, e.g. to 1024 for the superblock), or byte counts when the count is
// negative, become byte ranges of a BlockIo. There is no write_byte: the library then writes
// the whole 1024-byte superblock.
#include "ext4/ext2fs_io_manager.h"

#include <cerrno>
#include <memory>
#include <string>

namespace sim::ext4 {
namespace {

// The device for the next bio_open in this thread; null outside a BlockIoOpenScope, which makes
// the open fail.
thread_local BlockIo* opening = nullptr;

// One open channel. The library holds a pointer to `ch`, and ch.private_data leads back to the
// whole object. `name` is kept here because ch.name points into it.
struct Channel {
  struct struct_io_channel ch {};
  struct struct_io_stats stats {};
  BlockIo* io = nullptr;
  std::string name;
};

Channel* channel_of(io_channel ch) {
  return static_cast<Channel*>(ch->private_data);
}

// Size of a transfer in bytes: count 2 with 4096-byte blocks is 8192, count -1024 is 1024.
// Widening before the negation keeps INT_MIN from overflowing.
std::size_t bytes_of(io_channel ch, int count) {
  return count < 0 ? static_cast<std::size_t>(-static_cast<long long>(count))
                   : static_cast<std::size_t>(count) * static_cast<std::size_t>(ch->block_size);
}

// Turns -errno into the positive errno the library passes along, so -5 becomes 5. to_errno in the
// volume code turns it back into -5.
errcode_t to_errcode(int err) {
  return err ? static_cast<errcode_t>(-err) : 0;
}

errcode_t bio_open(const char* name, int /*flags*/, io_channel* out) {
  if (!opening) return EXT2_ET_BAD_DEVICE_NAME;
  auto c = std::make_unique<Channel>();
  c->io = opening;
  c->name = name ? name : "";
  // Two fields are kept up to date here: bytes_read and bytes_written.
  c->stats.num_fields = 2;
  c->ch.magic = EXT2_ET_MAGIC_IO_CHANNEL;
  c->ch.manager = block_io_manager();
  c->ch.name = c->name.data();
  c->ch.block_size = 1024;
  c->ch.refcount = 1;
  // From here on the channel owns itself through private_data; bio_close takes it back when the
  // last reference goes.
  c->ch.private_data = c.get();
  *out = &c.release()->ch;
  return 0;
}

errcode_t bio_close(io_channel ch) {
  // A channel can be shared, so only the close that drops the last reference deletes it.
  if (--ch->refcount > 0) return 0;
  std::unique_ptr<Channel> owned(channel_of(ch));
  return 0;
}

errcode_t bio_set_blksize(io_channel ch, int blksize) {
  // Multiples of 512 keep every block-numbered transfer aligned as BlockIo requires.
  if (blksize <= 0 || blksize % 512) return EXT2_ET_INVALID_ARGUMENT;
  ch->block_size = blksize;
  return 0;
}

errcode_t bio_read_blk64(io_channel ch, unsigned long long block, int count, void* data) {
  Channel* c = channel_of(ch);
  const std::size_t len = bytes_of(ch, count);
  const std::uint64_t offset = block * static_cast<std::uint64_t>(ch->block_size);
  errcode_t err = to_errcode(c->io->read(offset, data, len));
  // A handler set on the channel has the last word: its result replaces the error, even with 0.
  // Such a transfer is not added to the byte count.
  if (err && ch->read_error)
    return ch->read_error(ch, static_cast<unsigned long>(block), count, data, len, 0, err);
  if (!err) c->stats.bytes_read += len;
  return err;
}

errcode_t bio_write_blk64(io_channel ch, unsigned long long block, int count, const void* data) {
  Channel* c = channel_of(ch);
  const std::size_t len = bytes_of(ch, count);
  const std::uint64_t offset = block * static_cast<std::uint64_t>(ch->block_size);
  errcode_t err = to_errcode(c->io->write(offset, data, len));
  if (err && ch->write_error)
    return ch->write_error(ch, static_cast<unsigned long>(block), count, data, len, 0, err);
  if (!err) c->stats.bytes_written += len;
  return err;
}

errcode_t bio_read_blk(io_channel ch, unsigned long block, int count, void* data) {
  return bio_read_blk64(ch, block, count, data);
}

errcode_t bio_write_blk(io_channel ch, unsigned long block, int count, const void* data) {
  return bio_write_blk64(ch, block, count, data);
}

errcode_t bio_flush(io_channel ch) {
  return to_errcode(channel_of(ch)->io->flush());
}

errcode_t bio_set_option(io_channel, const char*, const char*) {
  return EXT2_ET_INVALID_ARGUMENT;
}

errcode_t bio_get_stats(io_channel ch, io_stats* stats) {
  if (stats) *stats = &channel_of(ch)->stats;
  return 0;
}

struct struct_io_manager manager = [] {
  // Zeroed first, so operations not set below are null, which the library takes as not supported.
  struct struct_io_manager m {};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "vsk block I/O manager";
  m.open = bio_open;
  m.close = bio_close;
  m.set_blksize = bio_set_blksize;
  m.read_blk = bio_read_blk;
  m.write_blk = bio_write_blk;
  m.flush = bio_flush;
  m.set_option = bio_set_option;
  m.get_stats = bio_get_stats;
  m.read_blk64 = bio_read_blk64;
  m.write_blk64 = bio_write_blk64;
  return m;
}();

}  // namespace

io_manager block_io_manager() {
  return &manager;
}

BlockIoOpenScope::BlockIoOpenScope(BlockIo& io) {
  opening = &io;
}

BlockIoOpenScope::~BlockIoOpenScope() {
  // Clears the pointer rather than restoring an earlier one, so scopes in one thread must not be
  // nested.
  opening = nullptr;
}

}  // namespace sim::ext4
