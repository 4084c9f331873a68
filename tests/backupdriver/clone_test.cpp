// Snapshot devices: the replica table and its ids, the major's registration, the failures of
// creation, the disk and queue settings, I/O through the device node, the open policy, the
// device-users list and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <optional>

#include <backupdriver/clone.h>
#include <kernel/vfs.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <kernel/vfs.h>
#include <sim/syncpoint.h>
#include <kernel/vfs.h>

#include "backupdriver/clone_fixture.h"
#include "kernel/block_test_disk.h"
#include "support/eventually.h"

namespace {

using clonetest::CloneTest;
using clonetest::Images;
using clonetest::node;
using sessiontest::ERR;
using sessiontest::INFO;
using testing_support::driver_log;
using testing_support::LogLines;

// The name the clone major is registered under, or nullopt while it is not registered; the tests
// use it to see registration come and go.
std::optional<std::string> major_name() {
  return sim::block::blkdev_major_name(CLONE_MAJOR);
}

// Builds the line kprint_device_users is expected to log for one entry: minor, pid, task name,
// then how many opens the entry stands for. Two opens of vsk1 by the owner give "1,<pid>,agent :
// 2".
std::string user_line(const task_struct* t, int minor, int count) {
  return "vsk: INFO: DEVICE USER: " + std::to_string(minor) + "," + std::to_string(t->pid) + "," +
         t->comm + " : " + std::to_string(count) + "\n";
}

TEST_F(CloneTest, IdsAreTheLowestFreeAndTheMajorLivesWithTheFirstAndLastReplica) {
  EXPECT_EQ(next_replica(), 1);
  EXPECT_EQ(major_name(), std::nullopt);
  EXPECT_EQ(clone(), 1);
  EXPECT_EQ(major_name(), "clone");
  EXPECT_EQ(clone(session(2)), 2);
  EXPECT_EQ(atomic_read(&clone_count), 2);

  // Slot 1 is freed while replica 2 lives, so the count drops to 1 and the major stays registered.
  // The hole is filled first: the next id is 1 again, and after that 3.
  EXPECT_EQ(blkdev_unclone(1), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(major_name(), "clone");
  // next_replica only reports the lowest free id and reserves nothing; the clone that follows
  // still gets 1.
  EXPECT_EQ(next_replica(), 1);
  EXPECT_EQ(clone(), 1);
  EXPECT_EQ(next_replica(), 3);

  blkdev_unclone(1);
  blkdev_unclone(2);
  EXPECT_EQ(atomic_read(&clone_count), 0);
  EXPECT_EQ(major_name(), std::nullopt);
  // Registered afresh, the table cleared.
  EXPECT_EQ(clone(), 1);
  EXPECT_EQ(major_name(), "clone");
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(CloneTest, UncloneOfNoReplicaDoesNothing) {
  ASSERT_EQ(clone(), 1);
  // Covers ids outside the table (-1 and 256), the id 0 that is not handed out, and free slots (5
  // and 255). Each call returns 0 and leaves the count at 1.
  for (int id : {-1, 0, 5, 255, 256}) EXPECT_EQ(blkdev_unclone(id), 0);
  EXPECT_EQ(atomic_read(&clone_count), 1);
  EXPECT_NE(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(CloneTest, AllIdsTakenLeavesNoRoomForAnother) {
  for (int id = 1; id < MAX_CLONES; ++id) ASSERT_EQ(clone(), id);
  // With ids 1 to 255 taken, next_replica returns 256, which is MAX_CLONES and one past the last
  // usable id. Creation turns that into -12 (-ENOMEM) and leaves the count alone.
  EXPECT_EQ(next_replica(), 256);
  EXPECT_EQ(atomic_read(&clone_count), 255);
  EXPECT_EQ(clone(), -12);
  EXPECT_EQ(atomic_read(&clone_count), 255);
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: could not create new replica for device (8,1).\n"}}));
  // A hole in the middle of a full table is enough for the next creation, which takes exactly that
  // id.
  blkdev_unclone(200);
  EXPECT_EQ(clone(), 200);
}

// One way for creation to fail, and what it logs.
struct FailureRow {
  // Selects the fault set up in the loop below and labels the trace when a check fails.
  const char* what;
  bool needs_registration;  // only a first replica registers the major
  // -1 for failures before a new replica is being built, -12 (-ENOMEM) for those while building
  // it.
  int result;
  // Expected log lines in order, all at error level. A failure inside new_replica logs its own
  // line first and the caller's general one after it.
  std::vector<std::string> messages;
};

// Runs the rows first with no replica and then beside an existing one, 8 + 7 = 15 failed
// creations. After each it checks count, next id, major and disk name, then creates successfully
// to show that nothing stale is in the way. Each round ends with no replicas, which the next one
// relies on.
TEST_F(CloneTest, EveryFailureOfCreationLeavesEverythingAsBefore) {
  const std::string create = "vsk: ERROR: could not create new replica for device (8,1).\n";
  const FailureRow rows[] = {
      {"register_blkdev", true, -1, {"vsk: ERROR: could not init clone devices driver.\n"}},
      {"bdget", false, -1, {"vsk: ERROR: could not get block device for (8,1).\n"}},
      {"no disk", false, -1, {"vsk: ERROR: disk was NULL, device (8,32) not mounted.\n"}},
      {"no queue", false, -1, {"vsk: ERROR: could not get q for (8,1).\n"}},
      {"kmalloc", false, -12, {create}},
      {"second bdget", false, -12, {"vsk: ERROR: new_replica: bdget(dev) == NULL!\n", create}},
      {"alloc_disk", false, -12, {"vsk: ERROR: new_replica: clone->disk == NULL!\n", create}},
      {"blk_alloc_queue", false, -12, {"vsk: ERROR: new_replica: clone->q == NULL!\n", create}},
  };
  // The existing replica belongs to another session, on partition 2, so the failing creation for
  // partition 1 has nothing in common with it but the table and the major.
  struct cow_session* other = session(2);
  blocktest::TestDisk closed("sdc", 8, 32, 1, 2048);  // added, never opened
  closed.add();
  for (bool existing : {false, true}) {
    for (const auto& row : rows) {
      // With a replica present the major is already registered, so register_blkdev would not be
      // called and the creation would succeed.
      if (existing && row.needs_registration) continue;
      SCOPED_TRACE(std::string(row.what) + (existing ? ", one replica exists" : ", none exists"));
      if (existing) {
        ASSERT_EQ(clone(other), 1);
      }
      sim::log::clear();
      const std::string what = row.what;
      kernel_dev_t dev = cs_->dev;
      if (what == "register_blkdev") sim::fault::fail_nth("register_blkdev", 1, "clone");
      if (what == "bdget") sim::fault::fail_nth("bdget", 1);
      // The device number of the disk that was never opened, so its block device can be looked up
      // but has no disk attached. The session passed stays cs_.
      if (what == "no disk") dev = closed.devt();
      // Takes the queue off the shared test disk; it must be put back before any other creation
      // from this disk.
      if (what == "no queue") disk_->disk()->queue = nullptr;
      if (what == "kmalloc") sim::fault::fail_nth("kmalloc", 1);
      // The first bdget looks up the origin in blkdev_clone and must succeed here; the second is
      // the one new_replica makes.
      if (what == "second bdget") sim::fault::fail_nth("bdget", 2);
      if (what == "alloc_disk") sim::fault::fail_nth("alloc_disk", 1);
      if (what == "blk_alloc_queue") sim::fault::fail_nth("blk_alloc_queue", 1);
      int got;
      {
        sim::CurrentScope as(owner_->task());
        got = blkdev_clone(dev, cs_, &Images::request);
      }
      // Restores the queue from the partition's block device, which still points to it. For rows
      // that did not remove it this changes nothing.
      disk_->disk()->queue = disk_->part_bdev(1)->bd_queue;
      // Drops whatever fault is still set, so that the successful creation below cannot run into
      // it.
      sim::fault::clear();
      EXPECT_EQ(got, row.result);
      LogLines expected;
      for (auto& m : row.messages) expected.emplace_back(ERR, m);
      EXPECT_EQ(driver_log(), expected);
      EXPECT_EQ(atomic_read(&clone_count), existing ? 1 : 0);
      EXPECT_EQ(next_replica(), existing ? 2 : 1);
      EXPECT_EQ(major_name(), existing ? std::optional<std::string>("clone") : std::nullopt);
      // The disk that would have been created carries the id the failed attempt was going to use:
      // vsk2 beside an existing replica, vsk1 otherwise.
      EXPECT_EQ(sim::block::find_disk(existing ? "vsk2" : "vsk1"), nullptr);
      // The next creation works, registering the major afresh when none existed.
      int id = clone();
      EXPECT_EQ(id, existing ? 2 : 1);
      EXPECT_EQ(major_name(), "clone");
      // Without an existing replica id is 1, and the second call finds an empty slot and does
      // nothing. With one, id is 2 and the second call removes the existing replica. Either way
      // the last one goes, and the major with it.
      blkdev_unclone(id);
      blkdev_unclone(1);
      EXPECT_EQ(major_name(), std::nullopt);
    }
  }
}

TEST_F(CloneTest, InitOfAnEmptySlotFails) {
  // init_replica is called directly, so the test itself holds rw_mutex for writing around it.
  down_write(&rw_mutex);
  EXPECT_NE(init_replica(9, &Images::request), 0);
  up_write(&rw_mutex);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: init_replica: !replicas[clone_id]\n"}}));
}

TEST_F(CloneTest, ReplicaSevenHasItsDiskAndQueueSettings) {
  // Seven replicas of the same session may exist side by side. Looking at the seventh tells the id
  // apart from a count or minor that merely happens to be 1.
  for (int id = 1; id <= 7; ++id) ASSERT_EQ(clone(), id);
  struct blkdev_replica* r = get_blkdev_replica(7);
  ASSERT_NE(r, nullptr);
  // The owner is the pid of the task that called blkdev_clone; the fixture's clone() runs as
  // owner_.
  EXPECT_EQ(r->owner, owner_->task()->pid);
  EXPECT_EQ(r->cs, cs_);
  EXPECT_EQ(r->dev, cs_->dev);
  EXPECT_EQ(r->nr_sects, cs_->part.nr_sects);
  EXPECT_EQ(r->bdev, disk_->part_bdev(1));
  EXPECT_EQ(atomic_read(&r->users) + atomic_read(&r->users_bkp) + atomic_read(&r->sd), 0);

  struct gendisk* disk = r->disk;
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(sim::block::find_disk("vsk7"), disk);
  EXPECT_STREQ(disk->disk_name, "vsk7");
  EXPECT_EQ(disk->major, 121);
  EXPECT_EQ(disk->first_minor, 7);
  // One minor means no room for partitions, in line with the no-scan flag and the missing
  // partition 1 below.
  EXPECT_EQ(disk->minors, 1);
  // The capacity is the partition's 2048 sectors, 1 MiB, not that of the whole origin disk.
  EXPECT_EQ(get_capacity(disk), 2048u);
  EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART_SCAN);
  EXPECT_EQ(get_disk_ro(disk), 0);
  EXPECT_EQ(disk->fops, &clone_bd_op);
  EXPECT_EQ(disk->private_data, r);
  EXPECT_EQ(disk->queue, r->q);
  EXPECT_EQ(disk_get_part(disk, 1), nullptr);

  struct request_queue* q = r->q;
  EXPECT_EQ(q->queuedata, r);
  EXPECT_EQ(q->make_request_fn, &Images::request);
  // 8 sectors of 512 bytes are 4096 bytes, one page. With a single segment that may not cross a
  // page boundary, the limits describe requests of at most one page.
  EXPECT_EQ(q->limits.max_sectors, 8u);
  EXPECT_EQ(q->limits.max_hw_sectors, 8u);
  EXPECT_EQ(q->limits.max_dev_sectors, 8u);
  EXPECT_EQ(q->limits.max_integrity_segments, 0u);
  // The virtual boundary, set after it, lifts the segment size: one page per segment anyway.
  EXPECT_EQ(q->limits.max_segment_size, UINT_MAX);
  EXPECT_EQ(q->limits.virt_boundary_mask, 4095u);
  // This is a mask, not a size: 4095 asks for buffers aligned to 4096 bytes.
  EXPECT_EQ(q->dma_alignment, 4095u);
  EXPECT_EQ(q->limits.bounce_pfn, (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT));
  EXPECT_EQ(q->limits.seg_boundary_mask, 4095u);
  EXPECT_EQ(q->limits.max_segments, 1u);
  EXPECT_EQ(q->limits.logical_block_size, 512u);  // a default kept

  EXPECT_EQ(get_clone_queue(7), q);
  // Ids outside the table and free slots give a null pointer, so callers must check the result
  // before using it.
  for (int id : {-1, 8, 256}) EXPECT_EQ(get_clone_queue(id), nullptr);
  for (int id : {-1, 0, 8, 256}) EXPECT_EQ(get_blkdev_replica(id), nullptr);
  // Called with a null block device: clone_ioctl answers 0 to these commands without needing one.
  for (unsigned cmd : {0u, 0x1260u, ~0u}) EXPECT_EQ(clone_ioctl(nullptr, 0, cmd, 1), 0);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(CloneTest, UserTasksReadAndWriteThroughTheNode) {
  ASSERT_EQ(clone(), 1);
  auto tar = process("tar", owner_->task());
  int fd = tar->open(node(1));
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> data(64 * 1024);
  // Since 7 is odd, any 256 consecutive bytes are all different (3, 10, 17 and so on), so data
  // landing a few bytes off would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  // Images keeps one image per minor, so the write must show up in image[1] at the same byte
  // offset, 8192, which is sector 16.
  EXPECT_EQ(tar->pwrite(fd, data.data(), data.size(), 8192), (long)data.size());
  EXPECT_EQ(std::vector<unsigned char>(Images::image[1].begin() + 8192,
                                       Images::image[1].begin() + 8192 + data.size()),
            data);
  EXPECT_EQ(tar->pread(fd, data.size(), 8192), (long)data.size());
  EXPECT_EQ(tar->bytes(data.size()), data);
  // The device ends with the origin partition.
  EXPECT_EQ(tar->pread(fd, 4096, 2048 * 512 - 512), 512);
  EXPECT_EQ(tar->close(fd), 0);

  // A bio of sixteen pages, far above the limits, reaches the request function whole.
  struct bio* bio = bio_alloc(GFP_KERNEL, 16);
  struct page* pages[16];
  for (int i = 0; i < 16; ++i) {
    pages[i] = alloc_page(GFP_KERNEL);
    // Every page gets its own value, 0x40 for the first up to 0x4f for the sixteenth, which is the
    // byte looked for at offset 15 * 4096 below.
    memset(page_address(pages[i]), 0x40 + i, PAGE_SIZE);
    ASSERT_EQ(bio_add_page(bio, pages[i], PAGE_SIZE, 0), (int)PAGE_SIZE);
  }
  // Aimed straight at the disk, past the device node and its page cache, so nothing above the
  // queue divides the bio.
  bio->bi_disk = get_blkdev_replica(1)->disk;
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_sector = 0;
  blocktest::Completion done;
  done.attach(bio);
  // Forgets the bios from the reads and writes above, so that the list holds just this one.
  Images::bio_bytes.clear();
  submit_bio(bio);
  // No wait is needed: Images::request ends the bio before it returns, so the completion has run
  // by the time submit_bio is back.
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLK_STS_OK);
  EXPECT_EQ(Images::bio_bytes, std::vector<unsigned>{16 * 4096});
  EXPECT_EQ(Images::image[1][15 * 4096], 0x4f);
  // The bio refers to these pages until it completes, so they are freed only after the checks.
  for (auto* p : pages) __free_page(p);
}

TEST_F(CloneTest, OwnerAndItsDescendantsAreAdmittedOthersDenied) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  auto child = process("tar", owner_->task());
  auto grandchild = process("bkp-reader", child->task());
  auto stranger = process("cat", nullptr);

  int a = owner_->open(node(1));
  int b = child->open(node(1));
  int c = grandchild->open(node(1));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // An open is counted by the opener's task name: "agent" and "tar" go to users, "bkp-reader" to
  // users_bkp. Both kinds are admitted by ancestry alike, but only users can block a shutdown.
  EXPECT_EQ(atomic_read(&r->users), 2);
  EXPECT_EQ(atomic_read(&r->users_bkp), 1);
  EXPECT_EQ(atomic_read(&device_users_count), 3);

  sim::log::clear();
  EXPECT_EQ(stranger->open(node(1)), -EPERM);
  EXPECT_EQ(driver_log(),
            (LogLines{{INFO, "vsk: INFO: denying open on pid: " +
                                 std::to_string(stranger->task()->pid) + ", comm: cat\n"}}));
  EXPECT_EQ(atomic_read(&r->users), 2);
  EXPECT_EQ(atomic_read(&device_users_count), 3);

  // The ancestry follows the current parent, not the real one: a task traced by a stranger
  // loses its way to the owner, one traced by the owner finds it.
  auto traced = process("strace-me", child->task());
  // Only parent changes; real_parent still leads through the child to the owner.
  traced->task()->parent = stranger->task();
  int t = traced->open(node(1));
  EXPECT_EQ(t, -EPERM);
  // Should the open be admitted after all, it is closed here so that the counts checked at the end
  // are not thrown off as well.
  if (t >= 0) traced->close(t);
  stranger->task()->parent = owner_->task();
  int d = stranger->open(node(1));
  EXPECT_GE(d, 0);
  EXPECT_EQ(stranger->close(d), 0);
  // Undoes the redirection, so the stranger is again unrelated to the owner.
  stranger->task()->parent = stranger->task()->real_parent;

  EXPECT_EQ(owner_->close(a), 0);
  EXPECT_EQ(child->close(b), 0);
  EXPECT_EQ(grandchild->close(c), 0);
  EXPECT_EQ(atomic_read(&r->users) + atomic_read(&r->users_bkp), 0);
}

TEST_F(CloneTest, DeviceUsersHoldOneEntryPerDeviceAndTaskPrintedOldestFirst) {
  ASSERT_EQ(clone(), 1);
  ASSERT_EQ(clone(session(2)), 2);
  auto child = process("dd", owner_->task());

  int a1 = owner_->open(node(1));
  int a2 = owner_->open(node(1));
  int b = child->open(node(1));
  int c = owner_->open(node(2));  // another origin: an entry of its own
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // This counts opens, not entries: four opens are listed as three entries, because the owner's
  // two opens of vsk1 share one.
  EXPECT_EQ(atomic_read(&device_users_count), 4);
  sim::log::clear();
  kprint_device_users(0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, user_line(owner_->task(), 1, 2)},
                                    {INFO, user_line(child->task(), 1, 1)},
                                    {INFO, user_line(owner_->task(), 2, 1)}}));

  // One of two opens goes, so the entry stays with its count down from 2 to 1; the entry is
  // removed when the last of them is closed.
  EXPECT_EQ(owner_->close(a1), 0);
  sim::log::clear();
  kprint_device_users(0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, user_line(owner_->task(), 1, 1)},
                                    {INFO, user_line(child->task(), 1, 1)},
                                    {INFO, user_line(owner_->task(), 2, 1)}}));
  EXPECT_EQ(owner_->close(a2), 0);
  EXPECT_EQ(owner_->close(c), 0);
  sim::log::clear();
  kprint_device_users(0);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, user_line(child->task(), 1, 1)}}));
  EXPECT_EQ(child->close(b), 0);
  EXPECT_EQ(device_users_head, nullptr);

  // Nothing to print, and no room to print in.
  sim::log::clear();
  kprint_device_users(0);
  int d = owner_->open(node(1));
  // Set after the open, whose own entry needs a kmalloc too; set earlier, the fault would hit that
  // one instead of the print buffer.
  sim::fault::fail_nth("kmalloc", 1);
  kprint_device_users(0);
  // The log was cleared before both prints, so a single line here also shows that printing the
  // empty list logged nothing.
  EXPECT_EQ(driver_log(),
            (LogLines{{ERR, "vsk: ERROR: Could not allocate buffer to print device users!\n"}}));
  EXPECT_EQ(owner_->close(d), 0);
}

TEST_F(CloneTest, AnOpenWithoutRoomForItsEntryIsStillAdmittedAndCounted) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  int a = owner_->open(node(1));
  ASSERT_GE(a, 0);
  sim::log::clear();
  // Hits the allocation for the second open's entry. That open asks for memory even though the
  // same task already has an entry for this device.
  sim::fault::fail_nth("kmalloc", 1);
  int b = owner_->open(node(1));
  ASSERT_GE(b, 0);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Could not create device_user for user: 1," +
                                              std::to_string(owner_->task()->pid) + ",agent\n"}}));
  // The two counters part here: users counts both opens, as a shutdown must know of them, while
  // device_users_count has just the first.
  EXPECT_EQ(atomic_read(&r->users), 2);
  EXPECT_EQ(atomic_read(&device_users_count), 1);
  // Removes the single entry although the second descriptor is still open, so the next close finds
  // none but still lowers users.
  EXPECT_EQ(owner_->close(a), 0);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(owner_->close(b), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  // The uncounted open's close lowered the count past its entries.
  EXPECT_EQ(atomic_read(&device_users_count), -1);
  // TearDown expects this count to be zero.
  atomic_set(&device_users_count, 0);
}

TEST_F(CloneTest, ShutdownIsRefusedWhileOtherTasksHoldTheDevice) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  auto agent = process("bkp-agent", owner_->task());
  int a = owner_->open(node(1));
  int b = agent->open(node(1));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Each request is numbered by the replica's sd counter, refused ones included, so the log line
  // counts up from 1 to 3.
  for (int n = 1; n <= 3; ++n) {
    sim::log::clear();
    // The owner's open is what refuses it. The agent's shows up in the message as a bkp user but
    // does not block, as the shutdown further down shows.
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: Shutdown request " + std::to_string(n) +
                                                 " on vsk1 with 1 users and 1 bkp users.\n"},
                                      {INFO, user_line(owner_->task(), 1, 1)},
                                      {INFO, user_line(agent->task(), 1, 1)}}));
  }
  EXPECT_NE(r->disk, nullptr);
  EXPECT_EQ(owner_->close(a), 0);

  // Only the agent holds it now: the disk goes, the record stays.
  sim::log::clear();
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_EQ(r->disk, nullptr);
  EXPECT_EQ(r->q, nullptr);
  // The slot stays taken until blkdev_unclone, so r remains valid although its disk and queue
  // pointers are null.
  EXPECT_EQ(get_blkdev_replica(1), r);
  EXPECT_EQ(sim::block::find_disk("vsk1"), nullptr);
  EXPECT_EQ(owner_->open(node(1)), -ENOENT);  // the node went with the disk
  // The agent's descriptor is still open; its I/O fails, its close is counted.
  EXPECT_EQ(agent->pread(b, 4096, 0), -EIO);
  EXPECT_EQ(agent->close(b), 0);
  EXPECT_EQ(atomic_read(&r->users_bkp), 0);
  EXPECT_EQ(device_users_head, nullptr);
  // Again: nothing to do but count.
  EXPECT_EQ(blkdev_shutdown(1), 0);
  // Three refused requests, the one that removed the disk and this one make 5. The silent log
  // shows that the request line is written for refusals and not for these two.
  EXPECT_EQ(atomic_read(&r->sd), 5);
  EXPECT_EQ(driver_log(), LogLines{});
  // Destroying it now drops only the origin reference and the record.
  blkdev_unclone(1);
  EXPECT_EQ(major_name(), std::nullopt);
}

TEST_F(CloneTest, ShutdownOfNothingReturnsZeroSilently) {
  ASSERT_EQ(clone(), 1);
  for (int id : {-1, 0, 2, 255, 256}) EXPECT_EQ(blkdev_shutdown(id), 0);
  // Ids without a replica must not touch the one that exists: its request counter and disk are as
  // before.
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->sd), 0);
  EXPECT_NE(get_blkdev_replica(1)->disk, nullptr);
  EXPECT_EQ(driver_log(), LogLines{});
}

TEST_F(CloneTest, OpensThatDoNotMatchAReplicaAreRefused) {
  ASSERT_EQ(clone(), 1);
  // In turn: no device, the origin itself, id 0, a free slot, two minors beyond the table, and a
  // valid minor under a different major.
  for (kernel_dev_t dev : {0u, MKDEV(8, 1), MKDEV(121, 0), MKDEV(121, 2), MKDEV(121, 256),
                           MKDEV(121, 300), MKDEV(122, 1)})
    EXPECT_EQ(find_clone(dev), nullptr) << dev;
  struct blkdev_replica* r = get_blkdev_replica(1);
  EXPECT_EQ(find_clone(MKDEV(121, 1)), r);

  sim::CurrentScope as(owner_->task());
  // A block device made by hand lets the open function be called directly with one mismatch at a
  // time, which an open through the node could not produce.
  struct block_device fake {};
  fake.bd_dev = MKDEV(121, 0);
  fake.bd_disk = r->disk;
  EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -ENODEV);
  fake.bd_dev = MKDEV(121, 1);
  fake.bd_disk = disk_->disk();
  // The number names replica 1 but the disk is another's. -ERESTARTSYS makes the kernel's block
  // layer look the device up again instead of failing the open at once.
  EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -ERESTARTSYS);
  fake.bd_disk = r->disk;
  r->disk->private_data = nullptr;
  EXPECT_EQ(clone_open_blkdev(&fake, FMODE_READ), -EPERM);
  // Put back before anything else uses the disk; the destruction at teardown works on this same
  // replica.
  r->disk->private_data = r;
  EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: Open without clone!\n"},
                                    {INFO, "vsk: INFO: Open where disk do not match!\n"},
                                    {ERR, "vsk: ERROR: Open where clone does not match!\n"}}));
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(CloneTest, AnOpenInterruptedWaitingForOpenMutexCountsNothing) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  // Held by the test, so the open below has to wait in its interruptible lock.
  mutex_lock(&r->open_mutex);
  std::atomic<bool> returned{false};
  int got = 0;
  {
    sim::TaskThread opener(owner_->task(), [&] {
      got = owner_->open(node(1));
      returned.store(true);
    });
    // Signalled once it waits.
    EXPECT_TRUE(testutil::eventually([&] {
      // The opener adds itself to the wait list concurrently, so the list is read under the
      // semaphore's own spinlock.
      spin_lock(&r->open_mutex.sem.lock);
      bool waiting = !list_empty(&r->open_mutex.sem.wait_list);
      spin_unlock(&r->open_mutex.sem.lock);
      return waiting;
    }));
    sim::send_signal(owner_->task(), SIGUSR1);
    // The signal ends the wait, not the mutex.
    EXPECT_TRUE(testutil::eventually([&] { return returned.load(); }));
    // Released after the open has returned, so the signal alone ended the wait. If that check
    // times out, the release still lets the opener finish and be joined at the end of the scope.
    mutex_unlock(&r->open_mutex);
  }
  if (got >= 0) owner_->close(got);
  EXPECT_EQ(got, -EINTR);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(CloneTest, CloseAfterTheReplicaWasDestroyedCountsNothing) {
  ASSERT_EQ(clone(), 1);
  auto agent = process("bkp-agent", owner_->task());
  int fd = agent->open(node(1));
  ASSERT_GE(fd, 0);
  // Succeeds with the descriptor open, because its holder is counted as a bkp user.
  ASSERT_EQ(blkdev_shutdown(1), 0);
  blkdev_unclone(1);
  sim::log::clear();
  // The close reports success to the task even though no replica is found; the driver just logs
  // it.
  EXPECT_EQ(agent->close(fd), 0);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: Close without clone!\n"}}));
  // Its entry went with the last replica, so nothing stays listed or allocated for it.
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(device_users_head, nullptr);

  sim::log::clear();
  // Called directly, since a close through a descriptor would have a block device to pass.
  clone_close_blkdev_void(nullptr, 0);
  EXPECT_EQ(driver_log(), (LogLines{{ERR, "vsk: ERROR: close without disk!\n"}}));
}

// The class an open was counted in is the class its close uncounts, however the closing task is
// named by then.
TEST_F(CloneTest, CloseUncountsTheClassItsOpenWasCountedIn) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica* r = get_blkdev_replica(1);
  auto child = process("tar", owner_->task());

  // Renamed between open and close, both ways.
  int a = child->open(node(1));
  ASSERT_GE(a, 0);
  // The same task now opens under an agent name, so its two descriptors fall into different
  // classes: a in users, b in users_bkp.
  set_task_comm(child->task(), "bkp-tar");
  int b = child->open(node(1));
  ASSERT_GE(b, 0);
  set_task_comm(child->task(), "tar");
  EXPECT_EQ(atomic_read(&r->users), 1);
  EXPECT_EQ(atomic_read(&r->users_bkp), 1);
  // At each close the task has the name of the other class. Going by the current name would lower
  // users_bkp for a and users for b.
  set_task_comm(child->task(), "bkp-tar");
  EXPECT_EQ(child->close(a), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&r->users_bkp), 1);
  set_task_comm(child->task(), "tar");
  EXPECT_EQ(child->close(b), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&r->users_bkp), 0);

  // Handed to an agent task, which closes it last.
  auto agent = process("bkp-agent", owner_->task());
  int c = child->open(node(1));
  ASSERT_GE(c, 0);
  struct file* f;
  {
    sim::CurrentScope as(child->task());
    // Takes a reference to the open file, so that the child's close below is not the last one and
    // does not reach the driver.
    f = fget(c);
  }
  ASSERT_NE(f, nullptr);
  int handed;
  {
    sim::CurrentScope as(agent->task());
    handed = sim::sys::install(f);
  }
  ASSERT_GE(handed, 0);
  EXPECT_EQ(child->close(c), 0);
  // Still counted: the file is open through the agent's descriptor.
  EXPECT_EQ(atomic_read(&r->users), 1);
  // The last reference goes here, under a bkp name, yet users is lowered because the open was
  // counted there.
  EXPECT_EQ(agent->close(handed), 0);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&r->users_bkp), 0);
  // The device-users entry was the child's; the agent's close found none of its own.
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  {
    sim::CurrentScope as(child->task());
    // Run as the child and with the origin's device number, which together identify the leftover
    // entry. It has to go, as TearDown expects an empty list.
    dec_device_users(MKDEV(8, 1));
  }
  // The agent's close had already brought the count to 0, so removing the entry lowered it once
  // more; TearDown expects zero.
  atomic_set(&device_users_count, 0);

  // With every opener gone, the session can be stopped.
  EXPECT_EQ(blkdev_shutdown(1), 0);
}

}  // namespace

namespace {

// A session stopping while an open or a close of its device is halfway: the destruction of the
// record waits for it.
class CloneRaceTest : public CloneTest {
 protected:
  // Runs the destruction of replica 1 beside the task held at `point`, checks it waits, and lets
  // the task go on.
  void destroy_beside(const char* point) {
    // The caller must have paused this point and started the task that reaches it. Destroying
    // before the task is there would not test the wait.
    ASSERT_TRUE(sim::sync::wait_paused(point));
    std::atomic<bool> destroyed{false};
    {
      // The destruction blocks, so it runs in a thread of its own while this one observes it and
      // resumes the held task.
      sim::TaskThread stopper(sim::create_process("stop"), [&] {
        blkdev_unclone(1);
        destroyed.store(true);
      });
      testutil::let_others_run();
      EXPECT_FALSE(destroyed.load());
      // Must happen inside this scope: its end waits for the stopper, which in turn waits for the
      // held task.
      sim::sync::resume(point);
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
  }
  sim::sync::Scope sync_;
};

TEST_F(CloneRaceTest, DestructionWaitsForAnOpenInProgress) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  ASSERT_EQ(clone(), 1);
  auto child = process("tar", owner_->task());
  // Set before the opener starts, or the open could run past the point unseen.
  sim::sync::pause("clone_open_blkdev:found");
  int got = 0;
  {
    sim::TaskThread opener(child->task(), [&] { got = child->open(node(1)); });
    ASSERT_TRUE(sim::sync::wait_paused("clone_open_blkdev:found"));
    // Nobody counted yet: the shutdown goes through, then the session's stop destroys it.
    EXPECT_EQ(blkdev_shutdown(1), 0);
    destroy_beside("clone_open_blkdev:found");
  }
  // The open found the disk gone; its retry finds no disk at all.
  EXPECT_EQ(got, -ENXIO);
  EXPECT_EQ(driver_log(), (LogLines{{INFO, "vsk: INFO: Open where disk do not match!\n"}}));
}

TEST_F(CloneRaceTest, DestructionWaitsForACloseInProgress) {
  if (!sim::sync::compiled_in) GTEST_SKIP() << "needs sync points";
  ASSERT_EQ(clone(), 1);
  auto agent = process("bkp-agent", owner_->task());
  int fd = agent->open(node(1));
  ASSERT_GE(fd, 0);
  // The disk goes first, while the agent still holds its descriptor; what is left for the
  // destruction is the record that the close is using.
  ASSERT_EQ(blkdev_shutdown(1), 0);  // only the agent holds it
  sim::sync::pause("clone_close_blkdev:found");
  {
    sim::TaskThread closer(agent->task(), [&] { EXPECT_EQ(agent->close(fd), 0); });
    destroy_beside("clone_close_blkdev:found");
  }
  EXPECT_EQ(device_users_head, nullptr);
  // No "Close without clone!" here, unlike a close after the destruction: this one had found its
  // replica before the stop began.
  EXPECT_EQ(driver_log(), LogLines{});
}

}  // namespace
