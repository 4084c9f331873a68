// Change records under contention: writers (some in completion context) on three tracked ranges,
// agent threads draining through the control device with requests of every size, and another
// agent thread unblocking, declaring tracking broken, clearing it as a start would, and signalling
// the readers. Every record is delivered once or dropped by a flush, oldest first per writer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "backupdriver/records_fixture.h"
#include "support/eventually.h"

namespace {

using namespace recordstest;

constexpr int kRanges = 3;  // partitions 0 (the disk's first sectors), 1 and 2
constexpr int kProducers = 6;
constexpr int kPerRound = 600;  // records per producer and round
constexpr int kConsumers = 3;
constexpr int kRounds = 3;  // the last one ends in an unload with deliveries blocked
constexpr int kFinalSize = 4096;

// Producer p writes into range p % kRanges with p / kRanges + 1 sectors, so a record names its
// producer; its start sector relative to the range is the producer's sequence number.
int producer_of(const Rec& r) {
  if (r[0] != 8 || r[1] >= (unsigned)kRanges || r[3] < 1 || r[3] > kProducers / kRanges) return -1;
  return (int)((r[3] - 1) * kRanges + r[1]);
}

// What the test can say about one record: each write is made inside one phase of the error
// cycle or across two.
enum Expect : char { kMust, kMaybe, kMustNot };

// The error cycle, epoch % 4: 0 tracking intact, 1 ErrorCTS running, 2 every range in error,
// 3 being cleared.
class RecordStress : public RecordsThroughTheDevice {
 protected:
  void SetUp() override {
    RecordsThroughTheDevice::SetUp();
    for (int i = 0; i < kRanges; ++i) ranges_[i] = track(i);
    expect_.assign(kProducers, std::vector<Expect>(kRounds * kPerRound, kMustNot));
    seen_.assign(kProducers, std::vector<int>(kRounds * kPerRound, 0));
    final_taken_.assign(kProducers, std::vector<char>(kRounds * kPerRound, 0));
  }

  // As a tracked start clears its range.
  void clear_errors() {
    down(&workLock);
    down(&session_list_lock);
    for (auto* cts : ranges_) cts_clear_error(cts);
    up(&session_list_lock);
    up(&workLock);
  }

  void produce(int p, int round) {
    WriteBio bio(disk_.disk(), 0, (p / kRanges + 1) * 512);
    struct ct_session* cts = ranges_[p % kRanges];
    const bool irq = p % 2 == 0;
    for (int i = 0; i < kPerRound; ++i) {
      int seq = round * kPerRound + i;
      bio.bio->bi_iter.bi_sector = cts->start_sect + seq;
      int before = epoch_.load();
      if (irq) {
        sim::IrqScope completion;
        record_change(cts, bio.bio, 0);
      } else {
        record_change(cts, bio.bio, 0);
      }
      int after = epoch_.load();
      // Readers stop before the writers do, so the round's last close finds records to drop.
      if (produced_.fetch_add(1) + 1 == kProducers * kPerRound * 3 / 4) stop_ = true;
      expect_[p][seq] = before != after   ? kMaybe
                        : before % 4 == 0 ? kMust
                        : before % 4 == 2 ? kMustNot
                                          : kMaybe;
    }
  }

  // Checks one delivery and counts what it brought; returns the number delivered.
  long check_delivery(Request& r, int size, int before, std::vector<int>& last_seq,
                      bool final = false) {
    long n = r.result();
    int after = epoch_.load();
    EXPECT_GE(n, 0);
    EXPECT_LE(n, size);
    if (n < 0 || n > size) return 0;
    EXPECT_TRUE(r.entries_are((int)n, size, 0));
    EXPECT_GE(r.inqueue(), 0);
    if (before == after && before % 4 == 0) {
      EXPECT_EQ(r.tracking(), 1) << "tracking intact";
    }
    if (before == after && before % 4 == 2) {
      EXPECT_EQ(r.tracking(), 0) << "every range in error";
    }
    for (const Rec& rec : r.entries((int)n)) {
      int p = producer_of(rec);
      EXPECT_GE(p, 0) << rec[0] << "," << rec[1] << " +" << rec[2] << " " << rec[3];
      if (p < 0 || rec[2] >= (unsigned)(kRounds * kPerRound)) continue;
      int seq = (int)rec[2];
      EXPECT_GT(seq, last_seq[p]) << "producer " << p << " out of order";
      last_seq[p] = seq;
      delivered_.fetch_add(1);
      std::lock_guard lock(seen_mutex_);
      seen_[p][seq]++;
      if (final) final_taken_[p][seq] = 1;
    }
    return n;
  }

  void consume(int c, int fd) {
    std::mt19937 rng(1000 + c);
    std::vector<int> last_seq(kProducers, -1);
    while (!stop_.load()) {
      int size = (int)(rng() % 48);
      Request r(agent_, rng() % 2 ? IOCTL_GET_CHANGED_RECORDS : IOCTL_GET_CHANGED_RECORDS_V2, size);
      int before = epoch_.load();
      r.run(fd);
      check_delivery(r, size, before, last_seq);
    }
    left_loop_.fetch_add(1);
    if (!final_round_) return;
    while (!go_final_.load()) std::this_thread::yield();
    sim::deliver_signals(current);  // a signal sent while in user space is handled there
    Request last(agent_, IOCTL_GET_CHANGED_RECORDS_V2, kFinalSize);
    int before = epoch_.load();
    last.run(fd);
    check_delivery(last, kFinalSize, before, last_seq, true);
    finished_.fetch_add(1);
  }

  void control(int fd, const std::vector<task_struct*>& readers) {
    std::mt19937 rng(77);
    while (!producers_done_.load()) {
      switch (rng() % 16) {
        case 0:
          EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul), 0);
          break;
        case 1:
          sim::send_signal(readers[rng() % readers.size()], SIGUSR1);
          break;
        case 2:
          epoch_++;
          EXPECT_EQ(sim::sys::ioctl(fd, IOCTL_ERROR_CTS, 0ul), 0);
          epoch_++;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          epoch_++;
          clear_errors();
          epoch_++;
          break;
        default:
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }

  // The queue as it stands, with writers and readers quiet; checks it against its length and
  // that each producer's records in it are oldest first.
  std::vector<Rec> snapshot_queue() {
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    std::vector<Rec> q = queued();
    int length = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    EXPECT_EQ(length, (int)q.size());
    std::vector<int> last_seq(kProducers, -1);
    for (const Rec& rec : q) {
      int p = producer_of(rec);
      EXPECT_GE(p, 0);
      if (p < 0) continue;
      EXPECT_GT((int)rec[2], last_seq[p]) << "queue out of order for producer " << p;
      last_seq[p] = (int)rec[2];
    }
    return q;
  }

  // Counts the records of `q` that no final delivery took as dropped by a flush.
  void account_dropped(const std::vector<Rec>& q) {
    std::lock_guard lock(seen_mutex_);
    for (const Rec& rec : q) {
      int p = producer_of(rec);
      if (p < 0) continue;
      int seq = (int)rec[2];
      if (final_taken_[p][seq]) {
        final_taken_[p][seq] = 2;  // taken from the queue the unload emptied
        continue;
      }
      seen_[p][seq]++;
      dropped_ranges_[p % kRanges] = true;
      ++dropped_;
    }
    for (int p = 0; p < kProducers; ++p)
      for (int seq = 0; seq < kRounds * kPerRound; ++seq)
        EXPECT_NE(final_taken_[p][seq], 1)
            << "released reader took " << p << ":" << seq << ", which was not queued";
  }

  // Writers, readers and the controller for one round, on a descriptor of its own.
  void run_round(int round) {
    final_round_ = round == kRounds - 1;
    stop_ = false;
    producers_done_ = false;
    go_final_ = false;
    left_loop_ = 0;
    finished_ = 0;
    produced_ = 0;
    int fd = open_ctl();
    ASSERT_GE(fd, 0);
    std::vector<sim::TaskThread> readers;
    std::vector<task_struct*> reader_tasks;
    for (int c = 0; c < kConsumers; ++c) {
      task_struct* t = sim::create_thread(agent_, "bkp-reader");
      reader_tasks.push_back(t);
      readers.emplace_back(t, [this, c, fd] { consume(c, fd); });
    }
    sim::TaskThread controller(sim::create_thread(agent_, "bkp-control"),
                               [&] { control(fd, reader_tasks); });
    {
      std::vector<sim::TaskThread> writers;
      for (int p = 0; p < kProducers; ++p)
        writers.emplace_back(sim::create_process("writer"),
                             [this, p, round] { produce(p, round); });
    }
    producers_done_ = true;
    controller.join();
    EXPECT_EQ(epoch_.load() % 4, 0);

    // Readers blocked for more than is queued need releasing once they are told to stop.
    stop_ = true;
    sim::CurrentScope as(agent_);
    ASSERT_TRUE(testutil::eventually([&] {
      sim::sys::ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul);
      return left_loop_.load() == kConsumers;
    }));

    if (!final_round_) {
      readers.clear();
      for (int i = 0; i < kRanges; ++i) dropped_ranges_[i] = false;
      account_dropped(snapshot_queue());
      // The last close drops what is left and marks the ranges it belonged to.
      EXPECT_EQ(sim::sys::close(fd), 0);
      EXPECT_TRUE(list_empty(&record_list));
      EXPECT_EQ(atomic_read(&record_list_lenght), 0);
      EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
      bool any = false;
      for (int i = 0; i < kRanges; ++i) {
        EXPECT_EQ(atomic_read(&ranges_[i]->missed_write), dropped_ranges_[i] ? 1 : 0) << i;
        any = any || dropped_ranges_[i];
      }
      // The next delivery does not wait, and says whether anything was lost.
      int next = open_ctl();
      Request r(agent_, IOCTL_GET_CHANGED_RECORDS, 5);
      EXPECT_EQ(r.run(next), 0);
      EXPECT_EQ(r.tracking(), any ? 0 : 1);
      EXPECT_EQ(sim::sys::close(next), 0);
      clear_errors();
      return;
    }

    // The last round: every reader blocked asking for more than was ever written, the agent's
    // descriptor closed under them, then Unload through another one.
    // A size-0 request waits for nothing and takes back the release left over from above.
    Request reset(agent_, IOCTL_GET_CHANGED_RECORDS, 0);
    EXPECT_EQ(reset.run(fd), 0);
    go_final_ = true;
    ASSERT_TRUE(testutil::eventually(someone_waits));
    testutil::let_others_run();
    // What the released readers do not take, the unload drops.
    std::vector<Rec> left = snapshot_queue();
    EXPECT_EQ(sim::sys::close(fd), 0);
    EXPECT_EQ(finished_.load(), 0);
    int ctl = open_ctl();
    ASSERT_GE(ctl, 0);
    EXPECT_EQ(sim::sys::ioctl(ctl, IOCTL_UNLOAD, 0ul), 0);
    // One release may be taken by the first reader alone: repeat it until all are out.
    ASSERT_TRUE(testutil::eventually([&] {
      sim::sys::ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul);
      return finished_.load() == kConsumers;
    }));
    readers.clear();
    account_dropped(left);
    EXPECT_EQ(sim::sys::close(ctl), 0);
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(sim::memory::cache_live("bkp_record_cache"), 0);
  }

  struct ct_session* ranges_[kRanges] = {};
  std::atomic<int> epoch_{0};
  std::atomic<bool> stop_{false}, producers_done_{false}, go_final_{false};
  std::atomic<int> left_loop_{0}, finished_{0}, produced_{0};
  std::atomic<long> delivered_{0};
  long dropped_ = 0;
  bool final_round_ = false;
  bool dropped_ranges_[kRanges] = {};
  std::vector<std::vector<Expect>> expect_;
  std::mutex seen_mutex_;
  std::vector<std::vector<int>> seen_;          // deliveries plus drops of each record
  std::vector<std::vector<char>> final_taken_;  // 1: by a reader released at unload; 2: checked
};

TEST_F(RecordStress, EveryRecordOnceInOrderThroughFlushesAndUnload) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_round(round);
    if (HasFatalFailure()) return;
  }
  long must = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (int seq = 0; seq < kRounds * kPerRound; ++seq) {
      int n = seen_[p][seq];
      switch (expect_[p][seq]) {
        case kMust:
          ++must;
          EXPECT_EQ(n, 1) << "producer " << p << " record " << seq << " recorded while intact";
          break;
        case kMaybe:
          EXPECT_LE(n, 1) << "producer " << p << " record " << seq;
          break;
        case kMustNot:
          EXPECT_EQ(n, 0) << "producer " << p << " record " << seq << " recorded while in error";
          break;
      }
    }
  }
  // The run must have exercised both outcomes, or it proves little.
  EXPECT_GT(must, 0);
  EXPECT_GT(delivered_.load(), 0);
  RecordProperty("delivered", std::to_string(delivered_.load()));
  RecordProperty("dropped", std::to_string(dropped_));
  RecordProperty("error_cycles", std::to_string(epoch_.load() / 4));
}

}  // namespace
