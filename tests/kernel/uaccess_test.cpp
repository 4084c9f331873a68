// User memory: address spaces per process and the checked copies over them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <linux/sched.h>
#include <linux/uaccess.h>
#include <sim/bugs.h>
#include <host/context.h>
#include <sim/fault.h>
#include <sim/task.h>
#include <sim/user_memory.h>

namespace {

// Runs the user copy calls as a simulated process and checks both the count of bytes they report
// as not copied and the bytes that really changed. The fixture makes a fresh process current for
// each test, and buffers are mapped into that process, so a copy succeeds or fails by who is
// current and what is mapped. Tests look at the same memory directly through its host pointer,
// which works whether or not it is mapped. Some tests switch the current task, enter interrupt
// context or inject failures within a scope.
class UserCopy : public testing::Test {
 protected:
  task_struct* proc = sim::create_process("bkp-agent");
  // Declared after proc because members are initialised in declaration order and this one uses it.
  sim::CurrentScope as{proc};
};

// A buffer whose first `mapped` bytes are user memory; the rest is host memory of ours that is
// not mapped, so we can see whether a copy touched it.
struct PartlyMapped {
  PartlyMapped(task_struct* t, std::size_t mapped) : buf(t, 8192) {
    // Mapping everything and then removing the tail keeps the memory itself allocated, so the fill
    // below can reach the unmapped part too. With mapped at 0 nothing stays mapped; at 8192 the
    // removed length is 0.
    sim::unmap_user(t, buf.data() + mapped, buf.size() - mapped);
    std::memset(buf.data(), 0xEE, buf.size());
  }
  sim::UserBuffer buf;
};

TEST_F(UserCopy, CopiesExactlyTheMappedPrefix) {
  struct Case {
    std::size_t mapped, offset, n, not_copied;
  };
  // In the second case the copy starts at 4000 and the mapping ends at 4096, so 96 of 200 bytes
  // fit and 104 are reported as not copied.
  for (Case c : {Case{8192, 0, 8192, 0}, Case{4096, 4000, 200, 104}, Case{4096, 4096, 100, 100},
                 Case{100, 0, 300, 200}, Case{0, 0, 16, 16}}) {
    SCOPED_TRACE(testing::Message() << "mapped " << c.mapped << " at " << c.offset << "+" << c.n);
    PartlyMapped pm(proc, c.mapped);
    std::vector<unsigned char> src(c.n, 0x5A);
    EXPECT_EQ(copy_to_user(pm.buf.data() + c.offset, src.data(), c.n), c.not_copied);
    std::size_t copied = c.n - c.not_copied;
    // Scans the whole buffer, not just the target range, so a stray write before the offset or
    // past the mapping fails too.
    for (std::size_t i = 0; i < pm.buf.size(); ++i) {
      bool inside = i >= c.offset && i < c.offset + copied;
      ASSERT_EQ(pm.buf.data()[i], inside ? 0x5A : 0xEE) << "byte " << i;
    }
    // 0x11 differs from both the copied value and zero, so a tail left alone cannot pass for a
    // zero-filled one.
    std::vector<unsigned char> dst(c.n, 0x11);
    EXPECT_EQ(copy_from_user(dst.data(), pm.buf.data() + c.offset, c.n), c.not_copied);
    for (std::size_t i = 0; i < c.n; ++i)  // the uncopied tail is zero-filled
      ASSERT_EQ(dst[i], i < copied ? 0x5A : 0) << "byte " << i;
  }
}

TEST_F(UserCopy, AdjacentRegionsCountAsOneRangeAndHolesSplitThem) {
  std::vector<unsigned char> host(3 * 4096);
  ASSERT_EQ(sim::map_user(proc, host.data(), 4096), 0);
  ASSERT_EQ(sim::map_user(proc, host.data() + 4096, 2 * 4096), 0);
  // Overlaps the first region, so it is refused.
  EXPECT_EQ(sim::map_user(proc, host.data() + 100, 10), -EEXIST);
  std::vector<unsigned char> src(host.size(), 1);
  EXPECT_EQ(copy_to_user(host.data(), src.data(), host.size()), 0u);
  sim::unmap_user(proc, host.data() + 4096 + 10, 20);  // a hole inside the second region
  // The hole covers bytes 4106 to 4125, so the copy crosses the border at 4096 and stops at 4106,
  // leaving 12288 - 4106 = 8182.
  EXPECT_EQ(copy_to_user(host.data(), src.data(), host.size()), host.size() - 4106);
  // Starts right after the hole and asks for more than is left; the answer ends with the mapping,
  // at 12288 - 4126 = 8162 bytes.
  EXPECT_EQ(sim::user_mapped_prefix(proc, host.data() + 4126, host.size()), host.size() - 4126);
  sim::unmap_user(proc, host.data(), host.size());
  EXPECT_EQ(sim::user_mapped_prefix(proc, host.data(), host.size()), 0u);
}

TEST_F(UserCopy, MemoryBelongsToOneProcess) {
  sim::UserBuffer buf(proc, 64);
  // A thread of proc shares its address space; a separate process does not. Each writer below aims
  // at its own byte, so the final checks tell them apart.
  task_struct* sibling = sim::create_thread(proc, "bkp-io");
  task_struct* stranger = sim::create_process("other");
  char c = 'x';
  {
    sim::CurrentScope s(sibling);
    EXPECT_EQ(copy_to_user(buf.data(), &c, 1), 0u);
  }
  {
    sim::CurrentScope s(stranger);
    EXPECT_EQ(copy_to_user(buf.data() + 1, &c, 1), 1u);
  }
  {
    // A kernel thread has no user memory of its own and does not borrow that of the process that
    // was current before.
    sim::CurrentScope s(sim::create_kthread("kworker"));
    EXPECT_EQ(copy_to_user(buf.data() + 2, &c, 1), 1u);
  }
  EXPECT_EQ(buf.data()[0], 'x');
  EXPECT_EQ(buf.data()[1], 0);
  EXPECT_EQ(buf.data()[2], 0);
}

TEST_F(UserCopy, ReadOnlyMemoryRefusesWritesAndBadAddressesFail) {
  sim::UserBuffer ro(proc, 32, /*writable=*/false);
  char data[32] = "secret";
  EXPECT_EQ(copy_to_user(ro.data(), data, sizeof data), sizeof data);
  EXPECT_EQ(copy_from_user(data, ro.data(), sizeof data), 0u);
  // The refused write left the buffer zeroed, so reading it back replaces the 's' with 0.
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(copy_from_user(data, nullptr, 8), 8u);
  // Only four bytes remain from this address to the top of the address space, so a length of 8
  // runs past the end.
  EXPECT_EQ(copy_to_user(reinterpret_cast<void*>(~0UL - 3), data, 8), 8u);  // wraps
  EXPECT_FALSE(access_ok(reinterpret_cast<void*>(~0UL - 3), 8));
  // access_ok looks at the range, not at write permission: this buffer passes although the write
  // above was refused.
  EXPECT_TRUE(access_ok(ro.data(), ro.size()));
}

TEST_F(UserCopy, InjectedFailuresCopyNothing) {
  sim::fault::Scope faults;
  sim::UserBuffer buf(proc, 16);
  char in[16] = "abcdefghijklmno", out[16];
  // Only the next call fails; the one after it goes through.
  sim::fault::fail_nth("copy_to_user", 1);
  EXPECT_EQ(copy_to_user(buf.data(), in, 16), 16u);
  EXPECT_EQ(buf.data()[0], 0);
  EXPECT_EQ(copy_to_user(buf.data(), in, 16), 0u);
  sim::fault::fail_nth("copy_from_user", 1);
  // A nonzero fill shows that a failed copy_from_user still zeroes the destination.
  std::memset(out, 0x7F, sizeof out);
  EXPECT_EQ(copy_from_user(out, buf.data(), 16), 16u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(copy_from_user(out, buf.data(), 16), 0u);
  EXPECT_STREQ(out, in);
}

TEST_F(UserCopy, SingleValues) {
  sim::UserBuffer buf(proc, sizeof(int));
  int* user = reinterpret_cast<int*>(buf.data());
  EXPECT_EQ(put_user(42, user), 0);
  int v = -1;
  EXPECT_EQ(get_user(v, user), 0);
  EXPECT_EQ(v, 42);
  // One int past the buffer, so nothing is mapped there. The failed read also sets v to 0 rather
  // than leaving 42.
  EXPECT_EQ(get_user(v, user + 1), -EFAULT);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(put_user(7, user + 1), -EFAULT);
}

TEST_F(UserCopy, CopiesMaySleepAndSayWhereFrom) {
  sim::UserBuffer buf(proc, 8);
  char c = 0;
  {
    // Both copies succeed on mapped memory and are still reported, because a user copy may fault
    // and sleep whether or not this one does.
    sim::IrqScope irq;
    EXPECT_EQ(copy_from_user(&c, buf.data(), 1), 0u);
    EXPECT_EQ(copy_to_user(buf.data(), &c, 1), 0u);
  }
  auto bugs = sim::take_bug_reports();
  ASSERT_EQ(bugs.size(), 2u);
  for (auto& b : bugs) {
    EXPECT_EQ(b.kind, "sleep-in-atomic");
    EXPECT_NE(b.text.find("uaccess_test.cpp"), std::string::npos) << b.text;
  }
}

}  // namespace
