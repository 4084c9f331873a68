// Staging buffers in the agent's memory over the backing file: the held window, flushes and
// refills, and the messages of failed copies and file transfers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <backupdriver/kfc.h>
#include <kernel/vfs.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <machine/mem_file.h>
#include <sim/fault.h>
#include <sim/log.h>
#include <machine/mem_file.h>
#include <sim/memory.h>
#include <sim/task.h>
#include <sim/user_memory.h>
#include <kernel/vfs.h>

#include "backupdriver/worker_fixture.h"
#include "support/driver_log.h"

namespace {

using testing_support::driver_log;
using testing_support::LogLines;
using workertest::Bytes;
using workertest::fmt;
using workertest::pattern;
using workertest::slice;
using Op = sim::MemFile::Op;
using sessiontest::ERR;

// The fixture keeps two memory areas apart: a kernel page that serves as the bio segment, and a
// user buffer in the agent process that holds the staged window. Tests push bytes between them
// through bvec_to_file_f_op, then look at the window fields, the calls the memory file recorded
// and the driver's log.
class StagingBuffer : public testing::Test {
 protected:
  void SetUp() override {
    page_ = alloc_page(GFP_KERNEL);
    data_ = static_cast<unsigned char*>(lowmem_page_address(page_));
    sim::log::clear();
  }
  void TearDown() override {
    // Closing takes null, which is what file_ holds when a test opened nothing or has already
    // closed its file. The file, page and user buffer must all be gone before the leak comparison
    // below, or they would be counted as leaks.
    kernel_close_file(file_);
    __free_page(page_);
    ubuf_.reset();
    EXPECT_EQ(sim::memory::leaks_since(before_), "");
  }
  // A buffer of `capacity` bytes over a memory file.
  void open(int capacity, sim::MemFile::Options o = {}) {
    // Replacing mem_ destroys the previous memory file, so a test that opens twice closes file_
    // itself first; TearDown closes just the last one.
    mem_ = std::make_unique<sim::MemFile>("staged", o);
    file_ = mem_->open();
    ubuf_ = std::make_unique<sim::UserBuffer>(proc_, capacity);
    // Address and capacity are set and the rest is zero, so the window starts empty and clean,
    // whatever an earlier round of a loop left in ub_.
    ub_ = {ubuf_->addr(), capacity, 0, 0, 0, 0};
  }
  // A segment of the test page: `len` bytes from `off`, filled with `fill` for writes.
  struct bio_vec seg(unsigned len, unsigned off = 0) {
    return {page_, len, off};
  }
  ssize_t write(loff_t pos, unsigned len, unsigned seed) {
    Bytes b = pattern(len, seed);
    // With zero length the pattern may have no storage, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (len) std::memcpy(data_, b.data(), len);
    struct bio_vec bv = seg(len);
    // The first argument picks the direction: 1 stages the segment as a write, 0 fills the segment
    // as a read.
    return bvec_to_file_f_op(1, file_, &ub_, &bv, pos);
  }
  ssize_t read(loff_t pos, unsigned len) {
    // Clearing the page first means that bytes matched after a read came from that read and not
    // from an earlier write() through the same page.
    std::memset(data_, 0, PAGE_SIZE);
    struct bio_vec bv = seg(len);
    return bvec_to_file_f_op(0, file_, &ub_, &bv, pos);
  }
  Bytes page(unsigned len) const { return Bytes(data_, data_ + len); }
  std::vector<sim::MemFile::Call> calls(Op op) const {
    std::vector<sim::MemFile::Call> out;
    for (auto& c : mem_->calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  // file_pos is the file offset of the window's end, not its start. The start is file_pos - pos:
  // after 4096 bytes written at X, pos is 4096 and file_pos is X + 4096.
  void expect_window(int pos, loff_t file_pos, int dirty) {
    EXPECT_EQ(ub_.pos, pos);
    EXPECT_EQ(ub_.file_pos, file_pos);
    EXPECT_EQ(ub_.dirty, dirty);
  }

  // Members are initialised in declaration order, so the snapshot is taken before the process
  // exists and before SetUp allocates the page. proc_ must likewise stay ahead of as_, which uses
  // it.
  sim::memory::Snapshot before_ = sim::memory::snapshot();
  task_struct* proc_ = sim::create_process("bkp-agent");
  sim::CurrentScope as_{proc_};
  sim::fault::Scope faults_;
  struct page* page_ = nullptr;
  unsigned char* data_ = nullptr;
  std::unique_ptr<sim::MemFile> mem_;
  struct file* file_ = nullptr;
  std::unique_ptr<sim::UserBuffer> ubuf_;
  struct user_buffer ub_ {};
};

constexpr loff_t X = 1 << 20;

TEST_F(StagingBuffer, ConsecutiveWritesGrowOneWindowWithoutFileIo) {
  open(4 * 4096);
  EXPECT_EQ(write(X, 4096, 1), 4096);
  expect_window(4096, X + 4096, 1);
  EXPECT_EQ(ub_.used, 1);
  EXPECT_EQ(write(X + 4096, 4096, 2), 4096);  // at the window's end
  expect_window(8192, X + 8192, 1);
  EXPECT_EQ(write(X + 512, 512, 3), 512);  // inside: bytes change, the window does not
  expect_window(8192, X + 8192, 1);
  // The window holds 8192 of 16384 bytes, so nothing has forced a flush yet.
  EXPECT_TRUE(mem_->calls().empty());
  Bytes expect = pattern(4096, 1);
  auto two = pattern(4096, 2);
  expect.insert(expect.end(), two.begin(), two.end());
  auto three = pattern(512, 3);
  std::copy(three.begin(), three.end(), expect.begin() + 512);
  EXPECT_EQ(Bytes(ubuf_->data(), ubuf_->data() + 8192), expect);
  // The flush returns the bytes written, and with 1 as its last argument it also leaves the window
  // empty. The data lands at file_pos - pos, here X + 8192 - 8192 = X.
  EXPECT_EQ(flush_ub(file_, &ub_, 1), 8192);
  expect_window(0, 0, 0);
  EXPECT_EQ(ub_.used, 0);
  EXPECT_EQ(slice(mem_->contents(), X, 8192), expect);
}

// A write that does not fit the window (past the capacity, or below its start) writes the dirty
// window out as one write and starts a new window at its own offset.
TEST_F(StagingBuffer, WriteOutsideTheWindowFlushesIt) {
  // The first offset is 12800 bytes into the window, so a page there would end at 16896, beyond
  // the capacity of 16384. The second starts one page below the window, which grows only upwards.
  for (loff_t offset : {X + 3 * 4096 + 512, X - 4096}) {
    SCOPED_TRACE(offset);
    open(4 * 4096);
    ASSERT_EQ(write(X, 4096, 1), 4096);
    ASSERT_EQ(write(X + 4096, 4096, 2), 4096);
    ASSERT_EQ(write(offset, 4096, 3), 4096);
    auto w = calls(Op::write);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].pos, X);
    EXPECT_EQ(w[0].len, 8192u);
    expect_window(4096, offset + 4096, 1);
    // The new window reuses the buffer from its first byte, so the old bytes had to reach the file
    // before this copy.
    EXPECT_EQ(Bytes(ubuf_->data(), ubuf_->data() + 4096), pattern(4096, 3));
    kernel_close_file(file_);
    // TearDown closes file_ again, so the pointer is cleared to keep the last file from being
    // closed twice.
    file_ = nullptr;
  }
}

// A window that reaches the capacity goes out at once and stays held, clean; a read inside it
// is served from the buffer.
TEST_F(StagingBuffer, FullWindowIsWrittenAndKeptClean) {
  open(2 * 4096);
  ASSERT_EQ(write(X, 4096, 1), 4096);
  // This brings pos to 8192, equal to the capacity, and so triggers the write without an explicit
  // flush.
  ASSERT_EQ(write(X + 4096, 4096, 2), 4096);
  ASSERT_EQ(calls(Op::write).size(), 1u);
  expect_window(8192, X + 8192, 0);
  // The offset lies 5120 bytes into the window, which is byte 1024 of the second page written.
  EXPECT_EQ(read(X + 4096 + 1024, 512), 512);
  EXPECT_EQ(page(512), slice(pattern(4096, 2), 1024, 512));
  EXPECT_TRUE(calls(Op::read).empty());
  EXPECT_EQ(flush_ub(file_, &ub_, 0), 0);  // clean: nothing to write
}

TEST_F(StagingBuffer, ReadsRefillUpToTheCapacity) {
  open(4 * 4096);
  Bytes file = pattern(X + 8192, 7);
  mem_->set_contents(file);
  // The refill asks for the full 16384 bytes, but the file has 12288 left from X - 4096. That
  // covers the 4096 needed, so the shorter window is kept.
  EXPECT_EQ(read(X - 4096, 4096), 4096);
  EXPECT_EQ(page(4096), slice(file, X - 4096, 4096));
  expect_window(3 * 4096, X + 8192, 0);   // short of the capacity at the end of the file
  EXPECT_EQ(read(X + 4096, 4096), 4096);  // held: no second read
  EXPECT_EQ(page(4096), slice(file, X + 4096, 4096));
  auto r = calls(Op::read);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pos, X - 4096);
  EXPECT_EQ(r[0].len, 4u * 4096);

  // Near the end of the file a refill that covers the segment is accepted.
  ub_drop_window(&ub_);
  // Without the drop above, the held window would serve this read. The refill now gets the file's
  // last 512 bytes, exactly as many as the segment needs.
  EXPECT_EQ(read(X + 8192 - 512, 512), 512);
  expect_window(512, X + 8192, 0);
  EXPECT_EQ(page(512), slice(file, X + 8192 - 512, 512));
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(StagingBuffer, ShortRefillIsRefused) {
  open(4096);
  mem_->set_contents(Bytes(X + 2048, 1));
  // The file ends at X + 2048, so the refill gets 2048 of the 4096 bytes needed. The message gives
  // the offset after the partial read, X + 2048, and the window stays empty.
  EXPECT_EQ(read(X, 4096), 0);
  EXPECT_EQ(
      driver_log(),
      (LogLines{{ERR, fmt("vsk: ERROR: An error occurred while reading from file: offset %lld, "
                          "length 4096, got 2048, needed 4096\n",
                          (long long)X + 2048)},
                {ERR, "vsk: ERROR: An error occurred while reading from backing buffer!\n"}}));
  expect_window(0, 0, 0);
}

// A refill of a dirty buffer writes it out first.
TEST_F(StagingBuffer, RefillFlushesADirtyWindowFirst) {
  open(2 * 4096);
  ASSERT_EQ(write(X, 4096, 1), 4096);
  // The refill covers the same range that is held dirty. Reading first would overwrite the staged
  // bytes with whatever the file had there, and the write would be lost.
  EXPECT_EQ(populate_ub(file_, &ub_, X, 4096), 4096);
  expect_window(4096, X + 4096, 0);
  EXPECT_EQ(slice(mem_->contents(), X, 4096), pattern(4096, 1));
}

// A failed flush clears dirty all the same, so the data is not retried: the next flush returns 0,
// just as it does for a clean window.
TEST_F(StagingBuffer, FailedFlushesDropTheData) {
  struct Case {
    const char* name;
    std::function<void(sim::MemFile&)> fault;
    std::function<std::string(unsigned long addr)> message;
  };
  const Case cases[] = {
      {"full file system", [](sim::MemFile& m) { m.fail_next(Op::write, 28); },
       [](unsigned long) {
         return fmt("vsk: ERROR: Out of space on file: offset %lld, length 8192\n", (long long)X);
       }},
      {"short write", [](sim::MemFile& m) { m.short_next(Op::write, 100); },
       [](unsigned long addr) {
         return fmt(
             "vsk: ERROR: An error occurred while writing to file: offset %lld, length 8192, got "
             "100 @ %p\n",
             (long long)X + 100, (void*)addr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::log::clear();
    kernel_close_file(file_);
    open(4 * 4096);
    // The 8192 bytes fill half of the capacity and stay dirty, so the fault set next hits the
    // explicit flush and not this write.
    ASSERT_EQ(write(X, 8192, 1), 8192);
    c.fault(*mem_);
    EXPECT_EQ(flush_ub(file_, &ub_, 0), -1);
    EXPECT_EQ(driver_log(), (LogLines{{ERR, c.message(ub_.addr)}}));
    EXPECT_EQ(ub_.dirty, 0);
    EXPECT_EQ(flush_ub(file_, &ub_, 0), 0);  // nothing left to write
  }
}

// The segment transfer reports any failure as 0, after its own message.
TEST_F(StagingBuffer, FailedSegmentTransfers) {
  open(2 * 4096);
  // Zero doubles as the failure result, so an empty segment is logged as an error although no copy
  // failed.
  EXPECT_EQ(write(X, 0, 1), 0);  // zero length
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: An error occurred while writing to backing buffer!\n"}}));

  sim::log::clear();
  // Staging a write copies towards user space because the buffer belongs to the agent; reading
  // from the window uses copy_from_user. The fault names follow that direction, not the direction
  // of the file transfer.
  sim::fault::fail_nth("copy_to_user", 1);
  EXPECT_EQ(write(X, 4096, 1), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, fmt("vsk: ERROR: Error copying 4096 bytes to user space at address %p! "
                                "PAGE_SIZE(4096)\n",
                                (void*)ub_.addr)},
                      {ERR, "vsk: ERROR: An error occurred while writing to backing buffer!\n"}}));

  sim::log::clear();
  ASSERT_EQ(write(X, 4096, 1), 4096);
  sim::fault::fail_nth("copy_from_user", 1);
  // The window from X is held, so no refill is needed and the copy starts 512 bytes into the
  // buffer, the address the message shows.
  EXPECT_EQ(read(X + 512, 512), 0);
  EXPECT_EQ(
      driver_log(),
      (LogLines{{ERR, fmt("vsk: ERROR: Error copying 512 bytes from user space at address %p!\n",
                          (void*)(ub_.addr + 512))},
                {ERR, "vsk: ERROR: An error occurred while reading from backing buffer!\n"}}));

  // An unmapped buffer fails the copy the same way.
  sim::log::clear();
  ub_.addr = 0x1000;
  // With pos at 0 no bytes count as held, so the write begins at the start of the unmapped buffer.
  ub_.pos = 0;
  EXPECT_EQ(write(0, 512, 1), 0);
  EXPECT_EQ(driver_log().size(), 2u);
}

// Claims one byte more than was asked for and moves the position to match, without touching the
// buffer.
ssize_t greedy_read(struct file*, char __user*, size_t len, loff_t* pos) {
  *pos += len + 1;
  return len + 1;
}
ssize_t greedy_write(struct file*, const char __user*, size_t len, loff_t* pos) {
  *pos += len + 1;
  return len + 1;
}
const struct file_operations greedy_fops = {.read = greedy_read, .write = greedy_write};

TEST_F(StagingBuffer, FileTransferMessages) {
  open(4096);
  void __user* buf = reinterpret_cast<void __user*>(ubuf_->addr());
  // The last two arguments are the length to ask for and the least that is acceptable; the result
  // is 0 on failure.
  EXPECT_EQ(buf_to_file_f_op(1, nullptr, buf, 0, 512, 512), 0);
  EXPECT_EQ(driver_log().back().second,
            "vsk: ERROR: An IO error occurred: file no longer exists.\n");

  // More than asked for counts as an error too.
  struct file* greedy = sim::vfs::alloc_file(&greedy_fops, O_RDWR, nullptr, "greedy");
  sim::log::clear();
  // The call reports 513 bytes from offset 10, so the logged offset is the advanced position, 10 +
  // 513 = 523.
  EXPECT_EQ(buf_to_file_f_op(0, greedy, buf, 10, 512, 512), 0);
  EXPECT_EQ(buf_to_file_f_op(1, greedy, buf, 10, 512, 512), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: An IO error occurred while reading from file: offset 523, "
                       "length 512\n, needed 512, got 513\n"},
                      {ERR,
                       "vsk: ERROR: An IO error occurred while writing to file: offset 523, "
                       "length 512\n"}}));
  fput(greedy);

  // A file without usable operations.
  sim::MemFile::Options none;
  none.iter_rw = false;
  sim::MemFile bare("bare", none);
  struct file* f = bare.open();
  sim::log::clear();
  // Having no operation to call is turned into the result -5, so two messages appear: one about
  // the file and one about the failed transfer.
  EXPECT_EQ(buf_to_file_f_op(0, f, buf, 0, 512, 512), 0);
  EXPECT_EQ(buf_to_file_f_op(1, f, buf, 0, 512, 512), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: I don't know how to read with this file!\n"},
                      {ERR,
                       "vsk: ERROR: An error occurred while reading from file: offset 0, length "
                       "512, got -5, needed 512\n"},
                      {ERR, "vsk: ERROR: I don't know how to write with this file!\n"},
                      {ERR, fmt("vsk: ERROR: An error occurred while writing to file: offset 0, "
                                "length 512, got -5 @ %p\n",
                                buf)}}));
  fput(f);

  // A short read that still covers what is needed is accepted as it is.
  mem_->set_contents(Bytes(300, 9));
  sim::log::clear();
  // All 300 bytes are returned, not just the 200 needed. Refills near the end of a file depend on
  // this gap between length and need.
  EXPECT_EQ(buf_to_file_f_op(0, file_, buf, 0, 4096, 200), 300);
  EXPECT_EQ(driver_log(), LogLines{});
}

// The plain operations are preferred when a file offers both kinds.
TEST_F(StagingBuffer, PlainOperationsComeFirst) {
  sim::MemFile::Options both;
  both.plain_rw = true;
  open(4096, both);
  void __user* buf = reinterpret_cast<void __user*>(ubuf_->addr());
  sim::fault::fail_every("file_write");
  // The failure shows that the plain write was chosen, and that there is no second attempt through
  // the vectored one.
  EXPECT_EQ(buf_to_file_f_op(1, file_, buf, 0, 512, 512), 0);
  // The first fault is lifted so that the second alone decides the next result: 512 bytes arrive
  // although the vectored write would fail.
  sim::fault::clear();
  sim::fault::fail_every("file_write_iter");
  EXPECT_EQ(buf_to_file_f_op(1, file_, buf, 0, 512, 512), 512);
}

TEST_F(StagingBuffer, VectoredCallsAdvanceOnlyOnSuccess) {
  open(4096);
  std::memset(ubuf_->data(), 0x5A, 4096);
  loff_t pos = 100;
  EXPECT_EQ(write_iter(file_, reinterpret_cast<const char __user*>(ubuf_->data()), 1000, &pos),
            1000);
  EXPECT_EQ(pos, 1100);
  mem_->fail_next(Op::read, EIO);
  // Unlike the transfer helpers above, this call hands back the negative error itself, and the
  // position stays at 1100.
  EXPECT_EQ(read_iter(file_, reinterpret_cast<char __user*>(ubuf_->data()), 10, &pos), -EIO);
  EXPECT_EQ(pos, 1100);
  pos = 1000;
  // The file is 1100 bytes long, since 1000 were written at 100, so a read from 1000 gets 100 and
  // the next one, at the end, returns 0.
  EXPECT_EQ(read_iter(file_, reinterpret_cast<char __user*>(ubuf_->data()), 4096, &pos), 100);
  EXPECT_EQ(pos, 1100);
  EXPECT_EQ(read_iter(file_, reinterpret_cast<char __user*>(ubuf_->data()), 4096, &pos), 0);
  EXPECT_EQ(pos, 1100);

  kernel_close_file(nullptr);
  struct file* extra = get_file(file_);
  // Closing gives up one reference. get_file had raised the count to 2, so file_ stays usable with
  // a count of 1.
  kernel_close_file(extra);
  EXPECT_EQ(file_count(file_), 1);
}

}  // namespace
