// Files: descriptor tables, iterators over user memory, host files and in-memory files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/uio.h>
#include <sim/fault.h>
#include <machine/mem_file.h>
#include <sim/memory.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>
#include <kernel/vfs.h>
#include <machine/host_file.h>

namespace {

using sim::MemFile;

// Fixture that makes a fresh process current, since fget looks descriptors up in the current task.
// Files a test leaves installed are closed at the end.
class Files : public testing::Test {
 protected:
  void TearDown() override {
    sim::vfs::close_all_fds(proc);
  }
  task_struct* proc = sim::create_process("bkp-agent");
  sim::CurrentScope as{proc};
  sim::fault::Scope faults;
};

// What a driver does to move a user buffer through a file's vectored operations.
ssize_t iter_transfer(struct file* f, int dir, void* buf, size_t len, loff_t* ppos) {
  struct iovec iov = {buf, len};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, dir, &iov, 1, len);
  ssize_t r = dir == READ ? f->f_op->read_iter(&kiocb, &iter) : f->f_op->write_iter(&kiocb, &iter);
  // The caller's position moves just when bytes were transferred, so an error or end of file
  // leaves it as it was.
  if (r > 0) *ppos = kiocb.ki_pos;
  return r;
}

// Shared by the whole program, so a test sets it to 0 before it counts.
int releases = 0;
int count_release(struct inode*, struct file*) {
  return ++releases, 0;
}
const struct file_operations counted_fops = {.release = count_release};

TEST_F(Files, DescriptorsBelongToTheirProcess) {
  struct file* f = sim::vfs::alloc_file(&counted_fops, O_RDWR, nullptr, "counted");
  // The table takes over the reference from alloc_file. The fget below adds a second, hence the
  // count of 2.
  int fd = sim::vfs::install_fd(proc, f);
  EXPECT_EQ(fd, 0);
  struct file* got = fget(fd);
  EXPECT_EQ(got, f);
  EXPECT_EQ(file_count(f), 2);
  EXPECT_EQ(fget(fd + 1), nullptr);
  // As unsigned, -1 is the largest possible number, so the lookup must check the range and not
  // just index the table.
  EXPECT_EQ(fget(static_cast<unsigned>(-1)), nullptr);
  {
    // A thread of the same process uses the same descriptor table, while the separate process
    // below has its own and finds nothing under that number.
    sim::CurrentScope sibling(sim::create_thread(proc, "bkp-io"));
    struct file* again = fget(fd);
    EXPECT_EQ(again, f);
    fput(again);
  }
  {
    sim::CurrentScope stranger(sim::create_process("other"));
    EXPECT_EQ(fget(fd), nullptr);
  }
  // The descriptor is still open here, so the null comes from the fault alone.
  sim::fault::fail_nth("fget", 1);
  EXPECT_EQ(fget(fd), nullptr);

  releases = 0;
  EXPECT_EQ(sim::vfs::close_fd(proc, fd), 0);
  EXPECT_EQ(fget(fd), nullptr);  // closed
  EXPECT_EQ(sim::vfs::close_fd(proc, fd), -EBADF);
  EXPECT_EQ(releases, 0);  // our reference keeps it open
  // This drops the last reference, and the release runs now instead of at the close.
  fput(got);
  EXPECT_EQ(releases, 1);
}

TEST_F(Files, LowestFreeDescriptorIsReused) {
  MemFile m;
  int a = sim::vfs::install_fd(proc, m.open());
  int b = sim::vfs::install_fd(proc, m.open());
  EXPECT_EQ(sim::vfs::close_fd(proc, a), 0);
  // The first descriptor was freed while the second stayed open, so the new file must fill the gap
  // and not go after it.
  EXPECT_EQ(sim::vfs::install_fd(proc, m.open()), a);
  // Three installs less one close.
  EXPECT_EQ(sim::vfs::open_fd_count(proc), 2u);
  EXPECT_NE(a, b);
}

TEST_F(Files, IteratorsMoveThroughUserMemoryWithItsChecks) {
  MemFile m;
  m.set_contents(std::vector<unsigned char>(8192, 0xAB));
  struct file* f = m.open();
  sim::UserBuffer buf(proc, 8192);
  // Ends the user mapping at 5000, while the host memory behind it remains and can be inspected
  // for stray writes.
  sim::unmap_user(proc, buf.data() + 5000, 8192 - 5000);
  loff_t pos = 100;
  EXPECT_EQ(iter_transfer(f, READ, buf.data(), 8000, &pos), 5000);  // stops at the hole
  EXPECT_EQ(pos, 5100);
  EXPECT_EQ(buf.data()[4999], 0xAB);
  EXPECT_EQ(buf.data()[5000], 0);  // host memory past the mapping was not written
  // Not one byte can be copied at the hole, so this is an error, where the call above gave a short
  // count.
  EXPECT_EQ(iter_transfer(f, READ, buf.data() + 5000, 10, &pos), -EFAULT);
  EXPECT_EQ(pos, 5100);  // a failed call leaves the position

  std::memset(buf.data(), 0x11, 5000);
  pos = 0;
  // From 4000 just 1000 bytes are mapped, so the file receives bytes 0 to 999 and byte 1000 keeps
  // its old value.
  EXPECT_EQ(iter_transfer(f, WRITE, buf.data() + 4000, 2000, &pos), 1000);
  EXPECT_EQ(m.contents()[999], 0x11);
  EXPECT_EQ(m.contents()[1000], 0xAB);

  // Two segments, one in kernel order after the other.
  struct iovec iov[2] = {{buf.data(), 3}, {buf.data() + 10, 2}};
  struct iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 5);
  const char src[] = "abcde";
  // The copy fills the 3 bytes of the first segment and goes on with 2 in the second, leaving the
  // gap between them alone.
  EXPECT_EQ(copy_to_iter(src, 5, &it), 5u);
  EXPECT_EQ(iov_iter_count(&it), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 3), "abc");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + 10, 2), "de");
  fput(f);
}

TEST_F(Files, HostFilesReadWriteAndZeroRanges) {
  char path[] = "/tmp/vsk-host-file-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  struct file* f = sim::open_host_file(path, O_RDWR);
  ASSERT_FALSE(IS_ERR(f));
  sim::UserBuffer buf(proc, 3 * 4096);
  std::memset(buf.data(), 'x', buf.size());
  // Starting at 4096 leaves a hole in front and makes the file 4096 + 8192 = 12288 bytes, exactly
  // the size of the buffer.
  loff_t pos = 4096;
  EXPECT_EQ(iter_transfer(f, WRITE, buf.data(), 8192, &pos), 8192);
  EXPECT_EQ(pos, 4096 + 8192);
  ASSERT_NE(f->f_op->fallocate, nullptr);
  // Zeroes offsets 8192 to 9215. The later read starts at offset 0, so buffer index equals file
  // offset and 9216 is the first byte that must still be 'x'.
  EXPECT_EQ(f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, 8192, 1024), 0);
  // Clears the 'x' bytes left from the write, so any found later came from the file.
  std::memset(buf.data(), 0, buf.size());
  pos = 0;
  EXPECT_EQ(iter_transfer(f, READ, buf.data(), buf.size(), &pos), 4096 + 8192);  // to EOF
  EXPECT_EQ(buf.data()[4095], 0);  // the hole before the write
  EXPECT_EQ(buf.data()[4096], 'x');
  EXPECT_EQ(buf.data()[8192], 0);  // zeroed range
  EXPECT_EQ(buf.data()[8192 + 1024], 'x');
  pos = 1 << 20;
  EXPECT_EQ(iter_transfer(f, READ, buf.data(), 16, &pos), 0);  // past EOF

  // The write fault is matched by the file's name, which is its path here. The other one names no
  // file.
  sim::fault::fail_nth("file_write_iter", 1, path);
  sim::fault::fail_nth("file_fallocate", 1);
  EXPECT_EQ(iter_transfer(f, WRITE, buf.data(), 16, &pos), -EIO);
  EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 16), -EIO);
  fput(f);
  ::unlink(path);

  // Linux fails writes to this device with ENOSPC, which shows a genuine host error reaching the
  // caller as a negative code.
  struct file* full = sim::open_host_file("/dev/full", O_WRONLY);
  ASSERT_FALSE(IS_ERR(full));
  pos = 0;
  EXPECT_EQ(iter_transfer(full, WRITE, buf.data(), 4096, &pos), -ENOSPC);
  fput(full);
  EXPECT_EQ(PTR_ERR(sim::open_host_file("/nonexistent/dir/file", O_RDONLY)), -ENOENT);
}

// Counts and positions a real kernel refuses before any file operation sees them.
TEST_F(Files, ReadAndWriteRefuseRangesPastUserSpaceOrTheLargestOffset) {
  MemFile m;
  m.set_contents(std::vector<unsigned char>(100, 0xAB));
  int fd = sim::vfs::install_fd(proc, m.open());
  // The buffer is valid and large enough for the 16-byte calls, so those can be refused just for
  // their position.
  sim::UserBuffer buf(proc, 4096);
  unsigned char* b = buf.data();
  // A count of SIZE_MAX cannot fit in user space and gives EFAULT. A position of LLONG_MAX - 4
  // plus 16 bytes would overflow the signed offset and gives EINVAL.
  struct Case {
    const char* what;
    std::function<long()> call;
    int error;
  } cases[] = {
      {"read of SIZE_MAX", [&] { return sim::sys::read(fd, b, SIZE_MAX); }, EFAULT},
      {"write of SIZE_MAX", [&] { return sim::sys::write(fd, b, SIZE_MAX); }, EFAULT},
      {"pread ending past the largest offset",
       [&] { return sim::sys::pread(fd, b, 16, LLONG_MAX - 4); }, EINVAL},
      {"pwrite ending past the largest offset",
       [&] { return sim::sys::pwrite(fd, b, 16, LLONG_MAX - 4); }, EINVAL},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_TRUE(m.calls().empty());  // refused before the file saw them
  // All 100 bytes come back, so the refused calls did not move the position either.
  EXPECT_EQ(sim::sys::read(fd, buf.data(), 4096), 100);
}

TEST_F(Files, MemFileOffersTheChosenOperations) {
  // The three flags say which operation pointers must be set. Callers choose their path by testing
  // those pointers, so an operation that is not offered has to be null.
  struct Case {
    MemFile::Options opts;
    bool plain, iter, fallocate;
    long fallocate_result;
  };
  Case cases[] = {
      {{.plain_rw = true, .iter_rw = false}, true, false, true, 0},
      {{.fallocate = MemFile::Fallocate::absent}, false, true, false, -EOPNOTSUPP},
      {{.fallocate = MemFile::Fallocate::unsupported}, false, true, true, -EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    MemFile m("chosen", c.opts);
    struct file* f = m.open();
    EXPECT_EQ(f->f_op->read != nullptr, c.plain);
    EXPECT_EQ(f->f_op->write != nullptr, c.plain);
    EXPECT_EQ(f->f_op->read_iter != nullptr, c.iter);
    EXPECT_EQ(f->f_op->write_iter != nullptr, c.iter);
    EXPECT_EQ(f->f_op->fallocate != nullptr, c.fallocate);
    // An absent operation and one that is present but unsupported give the same -EOPNOTSUPP, so
    // just the pointer check above tells them apart.
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), c.fallocate_result);
    fput(f);
  }
}

TEST_F(Files, MemFileFaults) {
  MemFile m("backing", {.plain_rw = true, .size_limit = 10000});
  struct file* f = m.open();
  sim::UserBuffer buf(proc, 8192);
  loff_t pos = 0;
  // Applies to the next write alone, which takes 100 of the 4096 bytes and moves the position by
  // that much.
  m.short_next(MemFile::Op::write, 100);
  EXPECT_EQ(f->f_op->write(f, (const char*)buf.data(), 4096, &pos), 100);
  EXPECT_EQ(pos, 100);
  m.fail_next(MemFile::Op::write, 5);
  EXPECT_EQ(f->f_op->write(f, (const char*)buf.data(), 4096, &pos), -5);
  pos = 8192;  // the size limit cuts the write short, then refuses
  // 10000 - 8192 = 1808 bytes fit. The position is then at the limit, so the next write has no
  // room at all.
  EXPECT_EQ(f->f_op->write(f, (const char*)buf.data(), 4096, &pos), 10000 - 8192);
  EXPECT_EQ(iter_transfer(f, WRITE, buf.data(), 4096, &pos), -ENOSPC);
  // A range past the limit is refused whole, and the size stays at 10000.
  EXPECT_EQ(f->f_op->fallocate(f, 0, 0, 20000), -ENOSPC);
  EXPECT_EQ(m.size(), 10000);
  m.short_next(MemFile::Op::read, 2048);
  pos = 0;
  EXPECT_EQ(iter_transfer(f, READ, buf.data(), 4096, &pos), 2048);
  sim::fault::fail_nth("file_read", 1, "backing");
  EXPECT_EQ(f->f_op->read(f, (char*)buf.data(), 16, &pos), -EIO);
  // The name does not match this file, so the read below must succeed.
  sim::fault::fail_nth("file_read_iter", 1, "another file");  // not ours
  EXPECT_EQ(iter_transfer(f, READ, buf.data(), 16, &pos), 16);

  auto calls = m.calls();
  // Four writes, one fallocate and three reads. Failed calls are recorded too, including the read
  // that the injected fault stopped.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].op, MemFile::Op::write);
  EXPECT_EQ(calls[2].pos, 8192);
  // The record keeps the length asked for, and the shortened count is in result.
  EXPECT_EQ(calls[2].len, 4096u);
  EXPECT_EQ(calls[2].result, 10000 - 8192);
  EXPECT_EQ(calls[4].op, MemFile::Op::fallocate);
  fput(f);
}

}  // namespace
