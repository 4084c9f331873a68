#pragma once
// What the worker's tests share: an agent process with a staging buffer in its memory, backing
// files of each kind (in memory and on the host), and block requests with data pages whose
// completion records the outcome and frees the pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <backupdriver/chunk.h>
#include <backupdriver/cow.h>
#include <backupdriver/kfc.h>
#include <backupdriver/session.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <machine/host_file.h>
#include <machine/mem_file.h>
#include <sim/task.h>
#include <sim/user_memory.h>
#include <kernel/vfs.h>

#include "backupdriver/session_fixture.h"

namespace workertest {

using Bytes = std::vector<unsigned char>;

// `n` bytes that differ from block to block and from `seed` to `seed`, never zero.
inline Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(1 + (i * 7 + seed * 31 + i / 512) % 251);
  return b;
}

// printf into a string, for expected messages that hold addresses.
inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

inline Bytes slice(const Bytes& b, std::size_t off, std::size_t len) {
  Bytes out(len, 0);
  for (std::size_t i = 0; i < len && off + i < b.size(); ++i) out[i] = b[off + i];
  return out;
}

// What a request's completion saw.
struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  Bytes data;      // the request's bytes at completion, in request order
  int order = -1;  // place among the completions of its Requests
  void* owner = nullptr;
};

// Block requests whose pages the completion frees, as copy and snapshot-device completions do.
class Requests {
 public:
  // A request of `op` at `sector` carrying `data` (a read: `len` bytes), its bytes starting
  // `first_offset` into the first page.
  struct bio* write(sector_t sector, const Bytes& data, unsigned first_offset = 0) {
    return build(REQ_OP_WRITE, sector, data, first_offset);
  }
  struct bio* read(sector_t sector, std::size_t len, unsigned first_offset = 0) {
    return build(REQ_OP_READ, sector, Bytes(len, 0xCD), first_offset);
  }
  Outcome& operator[](std::size_t i) { return outcomes_.at(i); }
  std::size_t size() const { return outcomes_.size(); }
  int completed() const { return completed_.load(); }

 private:
  static void end_io(struct bio* bio) {
    auto* o = static_cast<Outcome*>(bio->bi_private);
    auto* self = static_cast<Requests*>(o->owner);
    struct bio_vec* bv;
    struct bvec_iter_all it;
    bio_for_each_segment_all(bv, bio, it) {
      auto* p = static_cast<unsigned char*>(lowmem_page_address(bv->bv_page)) + bv->bv_offset;
      o->data.insert(o->data.end(), p, p + bv->bv_len);
      __free_page(bv->bv_page);
    }
    o->order = self->next_order_.fetch_add(1);
    o->status.store(bio->bi_status);
    o->calls.fetch_add(1);
    bio_put(bio);
    self->completed_.fetch_add(1);
  }

  struct bio* build(unsigned op, sector_t sector, const Bytes& data, unsigned first_offset) {
    std::size_t pages = (first_offset + data.size() + PAGE_SIZE - 1) / PAGE_SIZE;
    struct bio* bio = bio_alloc(GFP_KERNEL, static_cast<unsigned>(pages));
    EXPECT_NE(bio, nullptr);
    bio->bi_opf = op;
    bio->bi_iter.bi_sector = sector;
    std::size_t done = 0;
    unsigned off = first_offset;
    while (done < data.size()) {
      struct page* pg = alloc_page(GFP_KERNEL);
      unsigned len =
          static_cast<unsigned>(std::min<std::size_t>(PAGE_SIZE - off, data.size() - done));
      std::memcpy(static_cast<char*>(lowmem_page_address(pg)) + off, data.data() + done, len);
      EXPECT_EQ(bio_add_page(bio, pg, len, off), static_cast<int>(len));
      done += len;
      off = 0;
    }
    outcomes_.emplace_back();
    outcomes_.back().owner = this;
    bio->bi_private = &outcomes_.back();
    bio->bi_end_io = &Requests::end_io;
    return bio;
  }

  std::deque<Outcome> outcomes_;
  std::atomic<int> next_order_{0};
  std::atomic<int> completed_{0};  // raised last: the outcome is whole once it counts
};

// A backing file of one kind; `open` gives a new reference each time.
class BackingFile {
 public:
  virtual ~BackingFile() = default;
  virtual struct file* open() = 0;
  virtual Bytes contents() = 0;
  virtual void set_contents(const Bytes& b) = 0;
};

class MemBacking : public BackingFile {
 public:
  explicit MemBacking(sim::MemFile::Options o = {}) : file_("backing", o) {}
  struct file* open() override {
    return file_.open();
  }
  Bytes contents() override { return file_.contents(); }
  void set_contents(const Bytes& b) override { file_.set_contents(b); }
  sim::MemFile& mem() { return file_; }

 private:
  sim::MemFile file_;
};

class HostBacking : public BackingFile {
 public:
  HostBacking() {
    char path[] = "/tmp/vsk-backing-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = path;
  }
  ~HostBacking() override { ::unlink(path_.c_str()); }
  struct file* open() override {
    struct file* f = sim::open_host_file(path_.c_str(), O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    return f;
  }
  Bytes contents() override {
    Bytes b;
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
  }
  void set_contents(const Bytes& b) override {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

enum class Kind { memory, host };
inline std::unique_ptr<BackingFile> make_backing(Kind k) {
  if (k == Kind::host) return std::make_unique<HostBacking>();
  return std::make_unique<MemBacking>();
}
inline std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::host ? "HostFile" : "MemFile";
}

// The layout: where block `blk` of a chunk given slot `slot` lies, for 4096-byte blocks.
constexpr loff_t kSlot = 131072;
inline loff_t at(u64 slot, u64 blk_in_chunk, unsigned blk_size = 4096) {
  return static_cast<loff_t>(slot) * kSlot + static_cast<loff_t>(blk_in_chunk) * blk_size;
}

}  // namespace workertest
