// The commands that read the running sessions, sent through the control device as an agent
// sends them: the origin look-up, the texts, the lists, the count and the worker dump; which
// bytes of each record come back as sent, and every copy and allocation failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include <linux/kdev_t.h>
#include <machine/syscalls.h>
#include <sim/task.h>
#include <sim/user_memory.h>

#include "backupdriver/session_fixture.h"
#include "support/eventually.h"

namespace sessiontest {
namespace {

// Drives the session-reading commands from user space: a simulated agent process opens the control
// node, sends records and checks what comes back. Records are normally pre-filled with a marker
// byte, so a test can tell bytes the driver wrote from bytes it left or copied back unchanged. The
// fixture loads the module, creates the node and opens it before a test, then closes it before
// sessions are stopped and the module is unloaded. Tests start sessions with chosen partitions,
// ids and times, issue a command, then compare the result, the buffer and the driver log.
constexpr const char* kNode = "/dev/vskdriver";
// Has to differ from zero: the tests tell a field the driver zeroed from one it never touched by
// checking for 0 or for this value.
constexpr unsigned char kSent = 0xA5;

class SessionInfo : public SessionTest {
 public:
  SessionInfo() : SessionTest(/*load_module=*/true) {}
  void SetUp() override {
    SessionTest::SetUp();
    // The node can be opened only once the base SetUp has loaded the module that serves its major
    // number.
    ASSERT_EQ(sim::sys::mknod(kNode, S_IFCHR | 0600, MKDEV(VSK_CTL_MAJOR, 0)), 0);
    fd_ = sim::sys::open(kNode, O_RDWR);
    ASSERT_GE(fd_, 0);
    sim::log::clear();
  }
  // The descriptor goes first, while sessions may still be running; the base then stops them and
  // expects rmmod to return 0. A test that closes fd_ itself has to open it again, or the close
  // here fails.
  void TearDown() override {
    EXPECT_EQ(sim::sys::close(fd_), 0);
    sim::sys::unlink(kNode);
    SessionTest::TearDown();
  }

  // A started session on partition `partno` with id `id` and its names filled as creation fills
  // them.
  struct cow_session* running(int partno, int id, int mode = USER_SPACE_FILE) {
    struct cow_session* cs = make(partno, mode);
    std::snprintf(cs->other_info->device_path, DEVICE_PATH_LEN, "/dev/sda%d", partno);
    std::snprintf(cs->other_info->backing_file, DEVICE_PATH_LEN, "/snap/sda%d.cow_vsk%d", partno,
                  id);
    // Each field gets its own multiple of the id, so swapped fields show up: id 3 gives time 1003,
    // then 3 and 30 for the get pair, 6 and 60 for the froze pair.
    cs->snap_info->snap_time = 1000 + id;
    cs->snap_info->sec_get_freez = id;
    cs->snap_info->nsec_get_freez = 10 * id;
    cs->snap_info->sec_froze = 2 * id;
    cs->snap_info->nsec_froze = 20 * id;
    start(cs, id);
    // Drops whatever creation and start logged, so a test's log comparison covers just the
    // commands it sends afterwards.
    sim::log::clear();
    return cs;
  }

  int ioctl(unsigned int code, const sim::UserBuffer& buf) {
    return sim::sys::ioctl(fd_, code, buf.addr());
  }

  // With `writable` false the test can still fill the buffer through data(), while the driver's
  // copy back to the agent's address fails.
  sim::UserBuffer filled(std::size_t size, bool writable = true) {
    sim::UserBuffer b(agent_, size, writable);
    std::memset(b.data(), kSent, size);
    return b;
  }

  static bool all_sent(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != kSent) return false;
    return true;
  }

  static bool all_zero(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  }

  // A get_string request for `id`, every other byte kSent.
  sim::UserBuffer string_request(int id) {
    // The id takes the first four bytes and the text starts at offset 4, which is why the checks
    // below count from data() + 4.
    sim::UserBuffer b = filled(sizeof(struct get_string));
    std::memcpy(b.data(), &id, sizeof id);
    return b;
  }
  static const char* text(const sim::UserBuffer& b) {
    // The marker fill holds no terminator, so reading this as a C string relies on the driver
    // having written one.
    return reinterpret_cast<const char*>(b.data() + offsetof(struct get_string, string));
  }

  // A snap_shot_request naming origin (8, minor), every other byte kSent.
  sim::UserBuffer origin_request(int minor) {
    // The id at offset 0 keeps the marker, so a successful look-up is visible there and a failed
    // one leaves it alone. Major and minor follow at 4 and 8; everything from 12 on is expected
    // back unchanged.
    sim::UserBuffer b = filled(sizeof(struct snap_shot_request));
    int major = 8;
    std::memcpy(b.data() + offsetof(struct snap_shot_request, major), &major, sizeof major);
    std::memcpy(b.data() + offsetof(struct snap_shot_request, minor), &minor, sizeof minor);
    return b;
  }

  // Declared before as_agent_, which is initialised from it. Both exist before SetUp runs, so the
  // node is created and opened as this process, and the buffers belong to it too.
  task_struct* agent_ = sim::create_process("bkp-agent");
  sim::CurrentScope as_agent_{agent_};
  int fd_ = -1;
};

TEST_F(SessionInfo, WithoutSessions) {
  for (unsigned int code : {IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE}) {
    sim::UserBuffer gs = string_request(1);
    EXPECT_EQ(ioctl(code, gs), -1);
    EXPECT_TRUE(all_sent(gs.data() + 4, sizeof(struct get_string) - 4)) << "came back as sent";
  }

  sim::UserBuffer err = string_request(1);
  // Unlike the path and file commands, the error query succeeds for an id that no session has, and
  // answers with a fixed text.
  EXPECT_EQ(ioctl(IOCTL_GET_SESSION_ERROR, err), 0);
  EXPECT_STREQ(text(err), "NO ERROR");
  // "NO ERROR" is 8 characters, so the zeros checked from 4 + 8 include the terminator and run to
  // the end of the 4096-byte field.
  EXPECT_TRUE(all_zero(err.data() + 4 + 8, 4096 - 8)) << "zeros over the whole field";

  sim::UserBuffer ssr = origin_request(1);
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_DEV, ssr), -1);
  EXPECT_TRUE(all_sent(ssr.data() + 12, sizeof(struct snap_shot_request) - 12));
  EXPECT_TRUE(all_sent(ssr.data(), 4)) << "id untouched";

  sim::UserBuffer count = filled(sizeof(int));
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST_COUNT, count), 0);
  EXPECT_EQ(*reinterpret_cast<int*>(count.data()), 0);

  sim::UserBuffer list = filled(VSK_LIST_ENTRIES * sizeof(struct session_list));
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST, list), 0);
  EXPECT_TRUE(all_sent(list.data(), list.size()));

  EXPECT_EQ(sim::sys::ioctl(fd_, IOCTL_LIST_LOCKS, 0UL), 0);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(SessionInfo, TextsOfARunningSession) {
  // Ids are crossed with partitions (partition 1 has id 3, partition 2 has id 1), so a look-up by
  // partition instead of id would return the wrong text.
  running(1, 3);
  struct cow_session* second = running(2, 1);

  sim::UserBuffer path = string_request(1);
  EXPECT_EQ(ioctl(IOCTL_GET_DEV_PATH, path), 0);
  EXPECT_STREQ(text(path), "/dev/sda2");
  // "/dev/sda2" is 9 characters plus a terminator, so 10 bytes are written and the other 4086 keep
  // the marker.
  EXPECT_TRUE(all_sent(path.data() + 4 + 10, 4096 - 10)) << "bytes after the terminator";

  sim::UserBuffer file = string_request(3);
  EXPECT_EQ(ioctl(IOCTL_GET_BACKING_FILE, file), 0);
  EXPECT_STREQ(text(file), "/snap/sda1.cow_vsk3");

  sim::UserBuffer none = string_request(1);
  EXPECT_EQ(ioctl(IOCTL_GET_SESSION_ERROR, none), 0);
  EXPECT_TRUE(all_zero(none.data() + 4, SESSION_ERROR_MSG_LEN)) << "an empty text, zero-filled";
  // For a running session the copy covers SESSION_ERROR_MSG_LEN bytes, not the whole field as in
  // the answer given when no session matches.
  EXPECT_TRUE(all_sent(none.data() + 4 + SESSION_ERROR_MSG_LEN, 4096 - SESSION_ERROR_MSG_LEN));

  invalidate_session(second, "NO THREADS");
  sim::UserBuffer err = string_request(1);
  EXPECT_EQ(ioctl(IOCTL_GET_SESSION_ERROR, err), 0);
  EXPECT_STREQ(text(err), "NO THREADS");
  // "NO THREADS" takes 10 characters and a terminator, so zero padding is expected from byte 11 up
  // to SESSION_ERROR_MSG_LEN.
  EXPECT_TRUE(all_zero(err.data() + 4 + 11, SESSION_ERROR_MSG_LEN - 11));
  EXPECT_TRUE(all_sent(err.data() + 4 + SESSION_ERROR_MSG_LEN, 4096 - SESSION_ERROR_MSG_LEN));
  EXPECT_EQ(driver_log(), LogLines{});
}

// The first session in registry order on the device answers; every other field comes back as
// sent.
TEST_F(SessionInfo, OriginLookUp) {
  // Start order separates the possible answers for partition 1: id 5 is first overall but on
  // partition 2, id 4 is the lowest, and id 9 is the first one started on the right device.
  running(2, 5);
  running(1, 9);
  running(1, 4);
  sim::UserBuffer ssr = origin_request(1);
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_DEV, ssr), 0);
  EXPECT_EQ(*reinterpret_cast<int*>(ssr.data()), 9);
  EXPECT_TRUE(all_sent(ssr.data() + 12, sizeof(struct snap_shot_request) - 12));

  sim::UserBuffer whole = origin_request(0);
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_DEV, whole), -1) << "the disk is not an origin";
}

TEST_F(SessionInfo, Lists) {
  running(1, 3, USER_SPACE_FILE | 64);
  struct cow_session* b = running(2, 1);
  running(1, 2);
  invalidate_session(b, "FILE ERROR");

  sim::UserBuffer list = filled(VSK_LIST_ENTRIES * sizeof(struct session_list));
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST, list), 0);
  auto* sl = reinterpret_cast<struct session_list*>(list.data());
  // Entries come in the order the sessions were started, not sorted by id.
  int ids[] = {3, 1, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sl[i].id, ids[i]);
    EXPECT_EQ(sl[i].time, 1000u + ids[i]);
    EXPECT_EQ(sl[i].block_size, 4096u);
    EXPECT_EQ(sl[i].sec_get_freez, (unsigned long)ids[i]);
    EXPECT_EQ(sl[i].nsec_get_freez, 10ul * ids[i]);
    EXPECT_EQ(sl[i].sec_froze, 2ul * ids[i]);
    EXPECT_EQ(sl[i].nsec_froze, 20ul * ids[i]);
    // This command fills in the agent's own records, so a field it doesn't set returns with the
    // marker. The sized variant further down returns 0 for the same field.
    EXPECT_TRUE(all_sent(reinterpret_cast<unsigned char*>(&sl[i].changed_blocks), 8));
    EXPECT_TRUE(all_sent(reinterpret_cast<unsigned char*>(&sl[i]) + 4, 4)) << "padding";
  }
  EXPECT_EQ(sl[0].mode, USER_SPACE_FILE | 64);
  EXPECT_EQ(sl[0].error, 0);
  EXPECT_EQ(sl[1].error, 1);
  // Three sessions fill the first 3 of the 16 entries; the remaining 13 come back as they were
  // sent.
  EXPECT_TRUE(all_sent(list.data() + 3 * sizeof(struct session_list),
                       13 * sizeof(struct session_list)));

  // With three sessions running, size 2 cuts the list short and still succeeds, while size 5 gives
  // 3 filled entries and 2 zeroed ones.
  struct {
    int size;
    int written;  // entries that come back filled
    int zeroed;   // entries after them that come back zero
  } cases[] = {{0, 0, 0}, {2, 2, 0}, {5, 3, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Six entries are one more than the largest size asked for, so a write past the requested
    // count would destroy a marker.
    sim::UserBuffer entries = filled(6 * sizeof(struct session_list));
    sim::UserBuffer req(agent_, sizeof(struct session_list_request));
    struct session_list_request slr = {c.size, reinterpret_cast<struct session_list*>(
                                                   entries.data())};
    std::memcpy(req.data(), &slr, sizeof slr);
    EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST2, req), 0);
    auto* out = reinterpret_cast<struct session_list*>(entries.data());
    for (int i = 0; i < c.written; ++i) EXPECT_EQ(out[i].id, ids[i]);
    for (int i = 0; i < c.written; ++i)
      EXPECT_EQ(out[i].changed_blocks, 0u) << "a zero-filled buffer, not the caller's";
    EXPECT_TRUE(all_zero(entries.data() + c.written * sizeof(struct session_list),
                         c.zeroed * sizeof(struct session_list)));
    int end = c.written + c.zeroed;
    EXPECT_TRUE(all_sent(entries.data() + end * sizeof(struct session_list),
                         (6 - end) * sizeof(struct session_list)));
  }

  sim::UserBuffer count = filled(sizeof(int));
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST_COUNT, count), 0);
  EXPECT_EQ(*reinterpret_cast<int*>(count.data()), 3);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(SessionInfo, ListLocksNamesSessionsWithAWorker) {
  running(1, 3);
  struct cow_session* served = running(2, 1);
  // No worker really runs here: the started flag and the queue count are set by hand. Session 3 is
  // left as it was and must not appear in the dump.
  atomic_set(&served->thread_info->io_threads_started, 1);
  atomic_set(&served->thread_info->io_threads[0]->bio_list_count, 2);
  // The argument is no buffer address, and the command still succeeds, as it does with 0 when
  // there are no sessions.
  EXPECT_EQ(sim::sys::ioctl(fd_, IOCTL_LIST_LOCKS, 12345UL), 0);
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: SESSION 1: tid: 0, bio_list_count: 2\n"}}));
  // The two counted bios were never queued, so the count returns to zero before teardown stops and
  // releases the session.
  atomic_set(&served->thread_info->io_threads[0]->bio_list_count, 0);
}

// Records that cannot be read or written back, and no memory for the kernel copy.
TEST_F(SessionInfo, CopyAndAllocationFailures) {
  running(1, 3);
  // `readable` false sends a bad address in place of the buffer's, `writable` false makes the copy
  // back fail, and `no_memory` fails the kernel allocation. A null message means the log must stay
  // empty.
  struct Case {
    const char* name;
    unsigned int code;
    std::size_t size;
    bool readable;
    bool writable;
    bool no_memory;
    int result;
    const char* message;
  } cases[] = {
      {"path unreadable", IOCTL_GET_DEV_PATH, 4100, false, false, false, -1,
       "vsk: ERROR: Could not copy string request from user space.\n"},
      {"path read-only", IOCTL_GET_DEV_PATH, 4100, true, false, false, -1,
       "vsk: ERROR: Could not copy string erquest to user space.\n"},
      {"file no memory", IOCTL_GET_BACKING_FILE, 4100, true, true, true, -1,
       "vsk: ERROR: Could not allocate string.\n"},
      {"error read-only", IOCTL_GET_SESSION_ERROR, 4100, true, false, false, -1,
       "vsk: ERROR: Could not copy string erquest to user space.\n"},
      {"dev unreadable", IOCTL_GET_VSK_DEV, 12616, false, false, false, -1,
       "vsk: ERROR: Could not copy snapshot request from user space.\n"},
      {"dev read-only", IOCTL_GET_VSK_DEV, 12616, true, false, false, -1,
       "vsk: ERROR: Could not copy snapshot request to user space.\n"},
      {"dev no memory", IOCTL_GET_VSK_DEV, 12616, true, true, true, -1,
       "vsk: ERROR: Could not allocate kernel snapshot request.\n"},
      {"set file", IOCTL_SET_COW_FILE, 4104, true, true, false, 1, nullptr},
      {"set file unreadable", IOCTL_SET_COW_FILE, 4104, false, false, false, 1,
       "vsk: ERROR: Could not copy set file requset from user space.\n"},
      {"set file no memory", IOCTL_SET_COW_FILE, 4104, true, true, true, 1,
       "vsk: ERROR: Could not allocate set file request.\n"},
      {"list no memory", IOCTL_GET_VSK_LIST, 1152, true, true, true, -1,
       "vsk: ERROR: Could not allocate session list.\n"},
      {"list unreadable", IOCTL_GET_VSK_LIST, 1152, false, false, false, -1, nullptr},
      {"list read-only", IOCTL_GET_VSK_LIST, 1152, true, false, false, -1,
       "vsk: ERROR: Could not copy session list to user space.\n"},
      {"count read-only", IOCTL_GET_VSK_LIST_COUNT, 4, true, false, false, -1, nullptr},
      {"list2 unreadable", IOCTL_GET_VSK_LIST2, 16, false, false, false, -1,
       "vsk: ERROR: Could not copy session list requset from user space.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::log::clear();
    // An id and origin that match the running session.
    sim::UserBuffer rec(agent_, c.size, c.writable);
    std::memset(rec.data(), 0, c.size);
    int three = 3, eight = 8, one = 1;
    // The origin look-up matches on major 8 and minor 1 at offsets 4 and 8; the other records get
    // id 3 at offset 0. Since both match the running session, a failure comes from the injected
    // cause and not from a missing session.
    if (c.code == IOCTL_GET_VSK_DEV) {
      std::memcpy(rec.data() + 4, &eight, 4);
      std::memcpy(rec.data() + 8, &one, 4);
    } else {
      std::memcpy(rec.data(), &three, 4);
    }
    unsigned long addr = c.readable ? rec.addr() : 0x10UL;
    // Armed after the record is built, so the first kmalloc counted is one made while the command
    // runs. It is cleared right after the call to keep it out of later cases and teardown.
    if (c.no_memory) sim::fault::fail_nth("kmalloc", 1);
    EXPECT_EQ(sim::sys::ioctl(fd_, c.code, addr), c.result);
    sim::fault::clear();
    LogLines want;
    if (c.message) want.emplace_back(ERR, c.message);
    EXPECT_EQ(driver_log(), want);
  }
}

// Each unwritable list2 entry array fails the command without a message.
TEST_F(SessionInfo, List2CopyOutAndUnservableSizes) {
  running(1, 3);
  // The request record stays readable and only the array it points to is read-only, so the failure
  // comes at the copy of the entries.
  sim::UserBuffer entries(agent_, 2 * sizeof(struct session_list), /*writable=*/false);
  sim::UserBuffer req(agent_, sizeof(struct session_list_request));
  struct session_list_request slr = {2, reinterpret_cast<struct session_list*>(entries.data())};
  std::memcpy(req.data(), &slr, sizeof slr);
  EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST2, req), -1);
  EXPECT_EQ(driver_log(), LogLines{});

  // Both sizes must end in the allocation message: a negative count, and 1048576 entries of 72
  // bytes, which would be 72 MiB in one allocation.
  for (int size : {-1, 1 << 20}) {
    SCOPED_TRACE(size);
    sim::log::clear();
    slr.size = size;
    std::memcpy(req.data(), &slr, sizeof slr);
    EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST2, req), -1);
    EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Could not allocate session list.\n"}}));
  }
}

// The last close marks every running session's range as having missed writes, walking the
// registry under the lock a start or stop from another open changes it under.
TEST_F(SessionInfo, LastCloseWalksTheRegistryUnderItsLock) {
  // CHANGE_TRACKING attaches the tracking structure whose missed_write counter is read below;
  // without it cs->cts can't be relied on, hence the assertion.
  struct cow_session* cs = running(1, 3, USER_SPACE_FILE | CHANGE_TRACKING);
  ASSERT_NE(cs->cts, nullptr);
  ASSERT_EQ(atomic_read(&cs->cts->missed_write), 0);

  // Taking the lock first forces the close to block at the walk. The close needs its own thread,
  // because this one has to stay free to observe the wait and release the lock.
  down(&session_list_lock);
  sim::TaskThread closer(sim::create_thread(agent_, "bkp-closer"), [this] {
    EXPECT_EQ(sim::sys::close(fd_), 0);
    fd_ = -1;
  });
  // Waiting until the closer sleeps on the semaphore shows that it reached the walk, so the zero
  // checked next isn't just the result of looking too early.
  EXPECT_TRUE(testutil::eventually([] { return has_waiter(&session_list_lock); }));
  EXPECT_EQ(atomic_read(&cs->cts->missed_write), 0) << "nothing walked while the lock is held";
  up(&session_list_lock);
  // The counter is read after the join, when the close has returned and its walk is complete; fd_
  // is also written by that thread.
  closer.join();
  EXPECT_EQ(atomic_read(&cs->cts->missed_write), 1);
  // Gives TearDown an open descriptor to close again.
  fd_ = sim::sys::open(kNode, O_RDWR);
}

}  // namespace
}  // namespace sessiontest
