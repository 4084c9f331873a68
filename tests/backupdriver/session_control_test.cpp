// Starting and stopping snapshot sessions through the control device, as an agent does: the
// admission checks, the replies, the worker commands, creation and start failures, and unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <backupdriver/clone.h>
#include <backupdriver/chunk.h>
#include <backupdriver/mrf.h>
#include <sim/clock.h>

#include "backupdriver/agent_fixture.h"
#include "machine/user_io.h"
#include "support/eventually.h"

namespace agenttest {
namespace {

class SessionControl : public AgentTest {
 public:
  // Registered sessions, counted without the control device.
  static int count_without_device() {
    int n = 0;
    struct cow_session* cs;
    list_for_each_entry(cs, &session_list_head, list) n++;
    return n;
  }
  std::vector<struct session_list> list() {
    sim::UserBuffer buf(agent_, VSK_LIST_ENTRIES * sizeof(struct session_list));
    EXPECT_EQ(ioctl(IOCTL_GET_VSK_LIST, buf.addr()), 0);
    int n = count();
    auto* sl = reinterpret_cast<struct session_list*>(buf.data());
    return std::vector<struct session_list>(sl, sl + n);
  }
  std::string backing_file_of(int id) {
    sim::UserBuffer gs(agent_, sizeof(struct get_string));
    std::memcpy(gs.data(), &id, sizeof id);
    if (ioctl(IOCTL_GET_BACKING_FILE, gs.addr())) return "(none)";
    return reinterpret_cast<const char*>(gs.data() + 4);
  }
};

TEST_F(SessionControl, StartReplyAndStop) {
  Request req(agent_);
  fill(req, "sda1", USER_SPACE_FILE | CHANGE_TRACKING | 64, "/snap/sda1");
  req.r().id = 99;
  ASSERT_EQ(ioctl(IOCTL_START_VSK2, req), 0);
  const int id = req.r().id;
  EXPECT_EQ(id, 1);
  EXPECT_EQ(req.r().mode, USER_SPACE_FILE | CHANGE_TRACKING | 64 | SNAPSHOT_TAKEN);
  EXPECT_EQ(req.r().active_sessions, 1);
  EXPECT_LT(req.r().nsec_get_freez, 1000000000u);
  EXPECT_LT(req.r().nsec_froze, 1000000000u);
  EXPECT_GE(req.r().sec_froze * 1000000000 + req.r().nsec_froze,
            req.r().sec_get_freez * 1000000000 + req.r().nsec_get_freez)
      << "frozen at least as long as the freeze took";
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: starting new session on device:(8,0).\n"},
                      {INFO, "vsk: INFO: Using parent block device for mapping.\n"},
                      {INFO, "vsk: INFO: Starting mapping.\n"},
                      {INFO, "vsk: INFO: session started for device:(8,0) with session id: vsk1\n"}}));
  EXPECT_EQ(origin_fn(), &cow_request);

  auto sessions = list();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, id);
  EXPECT_EQ(sessions[0].time, req.r().time);
  EXPECT_EQ(sessions[0].block_size, 4096u);
  EXPECT_EQ(sessions[0].mode, USER_SPACE_FILE | CHANGE_TRACKING | 64) << "kept as requested";
  EXPECT_EQ(sessions[0].sec_froze, req.r().sec_froze);
  EXPECT_EQ(sessions[0].nsec_froze, req.r().nsec_froze);
  EXPECT_EQ(backing_file_of(id), "/snap/sda1.cow_vsk1");

  // The session as creation built it.
  struct cow_session* cs = session(id);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->dev, machine().dev("sda1"));
  EXPECT_EQ(cs->part.start_sect, kPartSectors);
  EXPECT_EQ(cs->part.nr_sects, kPartSectors);
  EXPECT_EQ(cs->chunk_len, 32u);
  EXPECT_EQ(cs->bfree, 777u);
  EXPECT_STREQ(cs->other_info->device_name, "sda1");
  EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdz");
  ASSERT_NE(cs->cts, nullptr);
  EXPECT_EQ(atomic_read(&cs->cts->started), 1);

  sim::log::clear();
  std::string backing;
  int active = -1;
  EXPECT_EQ(stop(id, &backing, &active), 0);
  EXPECT_EQ(backing, "/snap/sda1.cow_vsk1");
  EXPECT_EQ(active, 0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: stopping vsk session vsk1.\n"},
                                    {INFO, "vsk: INFO: vsk session vsk1 stopped.\n"}}));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(get_blkdev_replica(id), nullptr) << "the snapshot device is gone";
  EXPECT_EQ(origin_fn(), &cow_request) << "change tracking keeps the origin intercepted";

  // A stop of an id with no session succeeds and leaves backing_file as sent.
  Request none(agent_);
  std::memset(&none.r(), 0, sizeof(struct snap_shot_request));
  none.r().id = id;
  std::strcpy(none.r().backing_file, "as sent");
  EXPECT_EQ(ioctl(IOCTL_STOP_VSK, none), 0);
  EXPECT_STREQ(none.r().backing_file, "as sent");
}

// Geometry and block size come from the device and its mounted file system: 1024-byte blocks,
// and a whole disk with a file system of its own.
TEST_F(SessionControl, GeometryAndBlockSize) {
  ASSERT_NE(machine().add_disk(sim::DiskConfig::ram("sdb", 8).dev(8, 16)), nullptr);
  ASSERT_NE(machine().mount("sdb", 4096), nullptr);
  int small = start("sda2", USER_SPACE_FILE, "/snap/a");
  int whole = start("sdb", USER_SPACE_FILE, "/snap/b");
  ASSERT_GT(small, 0);
  ASSERT_GT(whole, 0);
  struct cow_session* a = session(small);
  EXPECT_EQ(a->blk_size, 1024u);
  EXPECT_EQ(a->chunk_len, 128u);
  EXPECT_EQ(a->part.start_sect, 2 * kPartSectors);
  struct cow_session* b = session(whole);
  EXPECT_EQ(b->part.start_sect, 0u);
  EXPECT_EQ(b->part.nr_sects, 8u);
  EXPECT_EQ(b->blk_size, 4096u);
  EXPECT_EQ(b->major, 8);
  EXPECT_EQ(b->first_minor, 16);
  // 8 sectors of 4096-byte blocks: one block and the extra bit.
  EXPECT_EQ(b->cowed->bits, 2u);
  EXPECT_EQ(a->cowed->bits, kPartSectors * 512 / 1024 + 1);
  EXPECT_EQ(stop(small), 0);
  EXPECT_EQ(stop(whole), 0);
}

// Refusals are logged, change nothing and still send the record back.
TEST_F(SessionControl, AdmissionRefusals) {
  std::vector<int> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(start("sda1", USER_SPACE_FILE, "/snap/s"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(backing_file_of(16), "/snap/s.cow_vsk16") << "same base path, another suffix";
  sim::log::clear();

  Request req(agent_);
  fill(req, "sda2", USER_SPACE_FILE, "/snap/t");
  req.r().id = 42;
  EXPECT_EQ(ioctl(IOCTL_START_VSK2, req), -1);
  EXPECT_EQ(req.r().active_sessions, 16);
  EXPECT_EQ(req.r().id, 42);
  EXPECT_EQ(req.r().mode, USER_SPACE_FILE) << "no SNAPSHOT_TAKEN on failure";
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: Reached max simultaneous snapshots. Can not create new "
                       "snapshots!\n"}}));
  EXPECT_EQ(stop(16), 0);
  sim::log::clear();

  fill(req, "sda2", USER_SPACE_FILE, "/snap/s.cow_vsk3");
  req.r().id = 42;
  EXPECT_EQ(ioctl(IOCTL_START_VSK2, req), -1);
  EXPECT_EQ(req.r().id, -2);
  EXPECT_EQ(req.r().active_sessions, 15);
  EXPECT_EQ(driver_log(), (LogLines{{ERR,
                                     "vsk: ERROR: Backing file `/snap/s.cow_vsk3' is already in "
                                     "use by another active session.\n"}}));
  sim::log::clear();

  for (int minor : {0, 1, 255}) {
    fill(req, "sda1", USER_SPACE_FILE, "/snap/u");
    req.r().major = VSK_SNAP_MAJOR;
    req.r().minor = minor;
    req.r().id = 42;
    EXPECT_EQ(ioctl(IOCTL_START_VSK2, req), -1);
    EXPECT_EQ(req.r().id, 42);
  }
  EXPECT_EQ(sim::log::count("vsk: ERROR: Can not take snapshot of Velsnap Device!\n"), 3u);
  EXPECT_EQ(count(), 15);
  for (int id = 1; id <= 15; ++id) EXPECT_EQ(stop(id), 0);
}

TEST_F(SessionControl, NoStartsAfterUnload) {
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), 0);
  sim::log::clear();
  EXPECT_EQ(start("sda1"), -1);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: Driver is currently not accepting new Velsnap sessions "
                       "request.\n"}}));
}

// Creation refuses devices without a mounted file system and devices that do not exist.
TEST_F(SessionControl, CreationRefusals) {
  struct {
    const char* name;
    int major, minor;
    LogLines log;
  } cases[] = {
      {"unmounted partition", 8, 3,
       {{ERR, "vsk: ERROR: please check that the device (8,3) is mounted!\n"},
        {ERR, "vsk: ERROR: could not create new session for device:(8,3).\n"}}},
      {"no such device", 8, 9,
       {{ERR, "vsk: ERROR: could not get block device info for (8,9).\n"},
        {ERR, "vsk: ERROR: please check that the device (8,9) is mounted!\n"},
        {ERR, "vsk: ERROR: could not create new session for device:(8,9).\n"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::log::clear();
    Request req(agent_);
    fill(req, "sda1", USER_SPACE_FILE | CHANGE_TRACKING, "/snap/x");
    req.r().major = c.major;
    req.r().minor = c.minor;
    EXPECT_EQ(ioctl(IOCTL_START_VSK2, req), -1);
    EXPECT_EQ(driver_log(), c.log);
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// Without USER_SPACE_FILE the origin is frozen and thawed, the session is gone, and the change
// tracking it started stays with its own mapping.
TEST_F(SessionControl, StartWithoutUserSpaceFile) {
  bool frozen_once = false;
  machine().fs("sda1")->set_frozen_hook([&] { frozen_once = true; });
  EXPECT_EQ(start("sda1", CHANGE_TRACKING), -1);
  machine().fs("sda1")->set_frozen_hook({});
  EXPECT_TRUE(frozen_once);
  EXPECT_FALSE(machine().fs("sda1")->frozen());
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: starting new session on device:(8,0).\n"},
                      {INFO, "vsk: INFO: Using parent block device for mapping.\n"},
                      {INFO, "vsk: INFO: Starting mapping.\n"},
                      {ERR, "vsk: ERROR: Error: USER_SPACE_FILE was not set!\n"},
                      {ERR, "vsk: ERROR: could not start new session for device:(8,0).\n"}}));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(session_count, 0);
  EXPECT_FALSE(list_empty(&ct_list_head));
  EXPECT_EQ(origin_fn(), &cow_request);
  EXPECT_EQ(atomic_read(&find_smrf(machine().disk("sda")->gendisk())->mapped), 1);
}

// A freeze the file system refuses (an error pointer) and a freeze with nothing mounted (null,
// though counted) both fail the start before any mapping: the running session on the disk keeps
// its interception and the device is left unfrozen.
int refuse_freeze(struct super_block*) {
  return -EBUSY;
}

TEST_F(SessionControl, FreezeFailures) {
  const int first = start("sda2", USER_SPACE_FILE, "/snap/first");
  ASSERT_EQ(first, 1);
  struct saved_mrf* smrf = find_smrf(machine().disk("sda")->gendisk());
  ASSERT_NE(smrf, nullptr);
  const int mapped = atomic_read(&smrf->mapped);
  struct block_device* bdev = machine().fs("sda1")->bdev();

  // Refused: the start logs its step and the command's failure.
  struct super_block* sb = machine().fs("sda1")->sb();
  const struct super_operations* saved = sb->s_op;
  struct super_operations refusing = *saved;
  refusing.freeze_fs = refuse_freeze;
  sb->s_op = &refusing;
  sim::log::clear();
  EXPECT_EQ(start("sda1", USER_SPACE_FILE, "/snap/second"), -1);
  sb->s_op = saved;
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: starting new session on device:(8,0).\n"},
                      {ERR, "vsk: ERROR: could not freeze block device (8,1).\n"},
                      {ERR, "vsk: ERROR: could not start new session for device:(8,0).\n"}}));
  EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
  EXPECT_EQ(atomic_read(&smrf->mapped), mapped);
  EXPECT_EQ(origin_fn(), &cow_request);

  // Nothing mounted by the time of the start.
  struct snap_shot_request* ssr = new snap_shot_request{};
  ssr->major = 8;
  ssr->minor = 1;
  ssr->mode = USER_SPACE_FILE;
  std::strcpy(ssr->backing_file, "/snap/third");
  down(&workLock);
  struct cow_session* cs = new_cow_session(ssr);
  ASSERT_NE(cs, nullptr);
  struct block_device* held = bdgrab(cs->bdev);
  EXPECT_EQ(machine().unmount("sda1"), 0);
  sim::log::clear();
  EXPECT_EQ(start_cow_session(cs), 1);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: could not freeze block device (8,1).\n"}}));
  EXPECT_EQ(held->bd_fsfreeze_count, 0) << "the counted freeze was undone";
  EXPECT_EQ(stop_cow_session(cs), 0);
  put_cow_session(cs);
  up(&workLock);
  bdput(held);
  delete ssr;

  EXPECT_EQ(atomic_read(&smrf->mapped), mapped);
  EXPECT_EQ(origin_fn(), &cow_request);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(stop(first), 0);
}

// Two sessions on one disk share its saved function; stopping one keeps the disk intercepted
// for the other, and a tracked session started again on it joins the same record and finds its
// change tracking as it left it. Writes keep reaching the disk throughout.
TEST_F(SessionControl, TwoSessionsOnOneDiskOneStoppedAndRestarted) {
  const int tracked = USER_SPACE_FILE | CHANGE_TRACKING;
  std::vector<unsigned char> block(4096, 0x3e);
  auto write_through = [&] {
    EXPECT_EQ(machine().fs("sda1")->write_block(5, block.data()), 0);
    EXPECT_EQ(machine().fs("sda1")->sync(), 0);
  };
  const int a = start("sda1", tracked, "/snap/a");
  const int b = start("sda2", USER_SPACE_FILE, "/snap/b");
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  struct saved_mrf* smrf = find_smrf(machine().disk("sda")->gendisk());
  struct ct_session* cts = session(a)->cts;
  EXPECT_EQ(session(a)->smrf, smrf);
  EXPECT_EQ(session(b)->smrf, smrf);
  EXPECT_EQ(atomic_read(&smrf->mapped), 3) << "both sessions and the change tracking";
  write_through();

  EXPECT_EQ(stop(a), 0);
  EXPECT_EQ(origin_fn(), &cow_request);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  EXPECT_EQ(get_mrf_fn(machine().disk("sda")->gendisk()), disk_fn_);
  write_through();

  sim::log::clear();
  const int again = start("sda1", tracked, "/snap/a");
  EXPECT_EQ(again, 1) << "the lowest free id";
  EXPECT_EQ(sim::log::count("vsk: INFO: Found old chage tracking with stale smrf!\n"), 0u);
  EXPECT_EQ(session(again)->smrf, smrf);
  EXPECT_EQ(session(again)->cts, cts) << "the same change tracking";
  EXPECT_EQ(atomic_read(&smrf->mapped), 3);
  EXPECT_EQ(stop(b), 0);
  write_through();
  EXPECT_EQ(stop(again), 0);
  EXPECT_EQ(origin_fn(), &cow_request) << "the change tracking keeps the disk until unload";
  write_through();
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), 0);
  EXPECT_EQ(origin_fn(), disk_fn_);
}

// The reply cannot be delivered: no agent knows the session, so it is stopped, unregistered and
// released at once.
TEST_F(SessionControl, UndeliverableReplyWithdrawsTheSession) {
  sim::UserBuffer ro(agent_, sizeof(struct snap_shot_request), /*writable=*/false);
  Request rw(agent_);
  fill(rw, "sda1", USER_SPACE_FILE, "/snap/a");
  std::memcpy(ro.data(), &rw.r(), sizeof(struct snap_shot_request));
  EXPECT_EQ(ioctl(IOCTL_START_VSK2, ro.addr()), -1);
  EXPECT_EQ(sim::log::count("vsk: ERROR: Could not copy snapshot request to user space.\n"), 1u);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(origin_fn(), disk_fn_);
  EXPECT_EQ(start("sda1", USER_SPACE_FILE, "/snap/a"), 1) << "its id and name are free again";
  EXPECT_EQ(stop(1), 0);
}

TEST_F(SessionControl, ThreadWaitTimeoutWithoutAWorker) {
  sim::clock::ScaleScope fast(1000);
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  sim::log::clear();
  EXPECT_EQ(id_request(IOCTL_THREAD_WAIT_TIMEOUT, 7), -1);
  EXPECT_EQ(driver_log(), LogLines{}) << "an unknown id fails at once, silently";
  EXPECT_EQ(id_request(IOCTL_THREAD_WAIT_TIMEOUT, id), -1);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: Backing thread for session 1 did not start after 30000 "
                       "msecs!\n"}}));
  EXPECT_EQ(get_users(session(id)), 0u) << "the wait's user was dropped";
  EXPECT_EQ(stop(id), 0);
}

// A stop while a ThreadWaitTimeout waits drains the wait's user first.
TEST_F(SessionControl, StopWaitsForAThreadWait) {
  sim::clock::ScaleScope fast(1000);
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  int wait_result = 0;
  sim::TaskThread waiter(sim::create_thread(agent_, "bkp-wait"),
                         [&] { wait_result = id_request(IOCTL_THREAD_WAIT_TIMEOUT, id); });
  struct cow_session* cs = session(id);
  ASSERT_TRUE(testutil::eventually([&] { return get_users(cs) == 1; }));
  EXPECT_EQ(stop(id), 0);
  waiter.join();
  EXPECT_EQ(wait_result, -1);
  EXPECT_EQ(sim::log::count("vsk: ERROR: Backing thread for session 1 did not start after 30000 "
                            "msecs!\n"),
            1u);
}

TEST_F(SessionControl, NoThreadShutdown) {
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  sim::log::clear();
  EXPECT_EQ(id_request(IOCTL_NO_THREAD_SHUTDOWN, 9), 0) << "unknown id";
  EXPECT_EQ(driver_log(), LogLines{});

  // The session is invalidated ("NO THREADS") and stopped; it is released with its text.
  EXPECT_EQ(id_request(IOCTL_NO_THREAD_SHUTDOWN, id), -1);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR,
                       "vsk: ERROR: velsnap session vsk1 had no threads running, shutting "
                       "down!\n"},
                      {INFO, "vsk: INFO: stopping vsk session vsk1.\n"},
                      {INFO, "vsk: INFO: vsk session vsk1 stopped.\n"}}));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(session_count, 0);
}

// A process other than the agent's, even the agent's own child, holding the snapshot device
// open keeps it from being stopped, by StopVSK and by Unload, for five attempts a second apart.
TEST_F(SessionControl, OpenSnapshotDeviceRefusesStopAndUnload) {
  sim::clock::ScaleScope fast(1000);
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  testutil::UserProcess child("dd", 4096, agent_);
  const int vfd = child.open("/dev/vsk1", O_RDONLY);
  ASSERT_GE(vfd, 0);
  sim::log::clear();

  std::string backing = "as sent";
  EXPECT_EQ(stop(id, &backing), -1);
  EXPECT_EQ(backing, "");
  EXPECT_EQ(sim::log::count("vsk: ERROR: Can not stop mounted vsk session vsk1, please unmount "
                            "and try again.\n"),
            1u);
  EXPECT_EQ(count(), 1) << "keeps running";

  sim::log::clear();
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), -1);
  EXPECT_EQ(sim::log::count("vsk: ERROR: could not stop all vsk sessions!\n"), 1u);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(start("sda2"), -1) << "no starts after a failed unload either";

  EXPECT_EQ(child.close(vfd), 0);
  EXPECT_EQ(stop(id), 0);
  EXPECT_EQ(count(), 0);
}

// Module exit cannot refuse, but it cannot run while a snapshot device is open: every open holds
// the module. Once the device is closed, exit's unload stops the session that the Unload command
// could not, gives the origin its function back and takes the device away.
TEST_F(SessionControl, ExitAfterAFailedUnloadStopsWhatWasLeft) {
  sim::clock::ScaleScope fast(1000);
  ASSERT_EQ(start("sda1"), 1);
  testutil::UserProcess child("dd", 4096, agent_);
  const int vfd = child.open("/dev/vsk1", O_RDONLY);
  ASSERT_GE(vfd, 0);
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), -1);
  EXPECT_EQ(sim::sys::close(fd_), 0);
  fd_ = -1;
  EXPECT_EQ(sim::rmmod("vskdriver"), -EBUSY) << "the open snapshot device holds the module";
  EXPECT_EQ(count_without_device(), 1);
  EXPECT_EQ(child.close(vfd), 0);
  sim::log::clear();
  EXPECT_EQ(sim::rmmod("vskdriver"), 0);
  EXPECT_EQ(sim::log::count("vsk: INFO: vsk session vsk1 stopped.\n"), 1u);
  EXPECT_EQ(sim::log::count("vsk: INFO: driver unloaded.\n"), 1u);
  EXPECT_EQ(origin_fn(), disk_fn_);
  EXPECT_EQ(machine().dev("vsk1"), 0u) << "no snapshot device left";
  ASSERT_EQ(sim::insmod("vskdriver"), 0) << "for the fixture's own unload";
}

// A tracked disk that cannot be reached to give its function back (bdget failing through every
// attempt) keeps its change tracking and the table, so its queue calls a function that still
// works, and the unload fails; once the disk can be reached again, unload completes.
TEST_F(SessionControl, UnloadKeepsADiskItCannotGiveItsFunctionBack) {
  sim::clock::ScaleScope fast(1000);
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  ASSERT_EQ(stop(id), 0);
  sim::log::clear();
  sim::fault::fail_every("bdget");
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), -1);
  sim::fault::clear();
  EXPECT_EQ(sim::log::count("vsk: INFO: Could not find (8,0) for unmapping!\n"), 5u);
  EXPECT_EQ(sim::log::count("vsk: ERROR: could not give (8,0) its request function back, change "
                            "tracking kept.\n"),
            1u);
  EXPECT_EQ(sim::log::count("vsk: ERROR: could not stop all change tracking sessions!\n"), 1u);
  EXPECT_EQ(origin_fn(), &cow_request);
  EXPECT_FALSE(list_empty(&ct_list_head));
  ASSERT_NE(mrf_hash, nullptr);
  std::vector<unsigned char> block(4096, 0x5c);
  EXPECT_EQ(machine().fs("sda1")->write_block(3, block.data()), 0);
  EXPECT_EQ(machine().fs("sda1")->sync(), 0) << "the disk is still served";

  sim::log::clear();
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), 0);
  EXPECT_EQ(origin_fn(), disk_fn_);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// Opens by the agent's own processes do not keep a session running. The close that follows the
// device's removal finds no replica; its device-users entry went with the last replica.
TEST_F(SessionControl, AgentOpensDoNotBlockTheStop) {
  const int id = start("sda1");
  ASSERT_EQ(id, 1);
  testutil::UserProcess reader("bkp-reader", 4096, agent_);
  const int vfd = reader.open("/dev/vsk1", O_RDONLY);
  ASSERT_GE(vfd, 0);
  EXPECT_EQ(stop(id), 0);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(reader.close(vfd), 0);
}

// Unload stops the sessions in registry order, then the change tracking.
TEST_F(SessionControl, UnloadStopsEverySession) {
  ASSERT_EQ(start("sda1", USER_SPACE_FILE | CHANGE_TRACKING, "/snap/a"), 1);
  ASSERT_EQ(start("sda2", USER_SPACE_FILE, "/snap/b"), 2);
  sim::log::clear();
  EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0UL), 0);
  LogLines want = {{INFO, "vsk: INFO: stopping vsk session vsk1.\n"},
                   {INFO, "vsk: INFO: vsk session vsk1 stopped.\n"},
                   {INFO, "vsk: INFO: stopping vsk session vsk2.\n"},
                   {INFO, "vsk: INFO: vsk session vsk2 stopped.\n"}};
  LogLines got = driver_log();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(LogLines(got.begin(), got.begin() + 4), want);
  EXPECT_EQ(got.back(), (std::pair<int, std::string>{INFO, "vsk: INFO: vsk driver has been shutdown.\n"}));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(origin_fn(), disk_fn_);
}

}  // namespace
}  // namespace agenttest
