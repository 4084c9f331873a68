// In-memory files with chosen operations and scripted faults.
#include <host/sync.h>
#include <machine/mem_file.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <linux/errno.h>
#include <linux/uaccess.h>
#include <sim/fault.h>
#include <kernel/vfs.h>

namespace sim {

// Shared by a MemFile and the files opened from it, so they all see the same bytes, scripts and
// call log. The mutex guards these; the operations table is filled in by the constructor.
struct MemFile::State {
  std::string name;
  Options options;
  struct file_operations fops {};
  mutable host::Mutex m;
  std::vector<unsigned char> data;
  std::deque<int> errors[3];
  std::deque<std::size_t> limits[3];
  std::vector<Call> calls;

  // Scripted or injected failure of the next call of `op`; 0 when none. Caller holds m.
  int take_failure(Op op, const char* site) {
    auto& q = errors[static_cast<int>(op)];
    // Scripted errors come first, and the fault site is consulted only when none is queued. A
    // queued 0 uses up its turn and lets the call through: after 0, 0, EIO the third call fails.
    if (!q.empty()) {
      int err = q.front();
      q.pop_front();
      return err;
    }
    return fault::should_fail(site, name) ? EIO : 0;
  }
  // Uses up one queued limit per call, and a limit can only lower n: with 512 queued, a 4096-byte
  // call is cut to 512 and the next one is not cut. Caller holds m.
  std::size_t take_limit(Op op, std::size_t n) {
    auto& q = limits[static_cast<int>(op)];
    if (q.empty()) return n;
    std::size_t lim = q.front();
    q.pop_front();
    return std::min(lim, n);
  }
  // Returns the result it records, so a caller can log and return in one statement. Caller holds
  // m.
  long log(Op op, loff_t pos, std::size_t len, long result, int mode = 0) {
    calls.push_back({op, pos, len, result, mode});
    return result;
  }
};

namespace {

MemFile::State* state(struct file* f) {
  return static_cast<MemFile::State*>(f->private_data);
}

// Moves file bytes out through `sink` (returns bytes taken).
template <typename Sink>
ssize_t mem_read(MemFile::State* s, const char* site, loff_t pos, std::size_t len, Sink sink) {
  // Bytes are gathered here under the lock and handed to sink after it is released, so m is not
  // held across a user copy that may fault or sleep.
  std::vector<unsigned char> bounce;
  {
    host::LockGuard lock(s->m);
    if (int err = s->take_failure(MemFile::Op::read, site))
      return s->log(MemFile::Op::read, pos, len, -err);
    std::size_t n = s->take_limit(MemFile::Op::read, len);
    if (pos < 0) return s->log(MemFile::Op::read, pos, len, -EINVAL);
    std::size_t size = s->data.size();
    // Clips to the end of the file: at position 90 of 100 bytes, a 50-byte read gets 10. At or
    // past the end it gets 0, which callers see as end of file.
    n = static_cast<std::size_t>(pos) >= size ? 0 : std::min(n, size - pos);
    bounce.assign(s->data.begin() + pos, s->data.begin() + pos + n);
  }
  std::size_t moved = bounce.empty() ? 0 : sink(bounce.data(), bounce.size());
  // Only a copy that moved none of the available bytes is a fault; a partial copy returns its
  // count, and an empty read returns 0.
  long result = moved == 0 && !bounce.empty() ? -EFAULT : static_cast<long>(moved);
  host::LockGuard lock(s->m);
  return s->log(MemFile::Op::read, pos, len, result);
}

// Moves bytes in through `source` (returns bytes given) and stores them at `pos`.
template <typename Source>
ssize_t mem_write(MemFile::State* s, const char* site, loff_t pos, std::size_t len, Source source) {
  std::size_t n;
  {
    host::LockGuard lock(s->m);
    if (int err = s->take_failure(MemFile::Op::write, site))
      return s->log(MemFile::Op::write, pos, len, -err);
    if (pos < 0) return s->log(MemFile::Op::write, pos, len, -EINVAL);
    n = s->take_limit(MemFile::Op::write, len);
    loff_t limit = s->options.size_limit;
    // A negative limit means no limit. With a limit of 100, 50 bytes at position 90 are cut to 10,
    // while a write starting at 100 fails with ENOSPC.
    if (limit >= 0 && n > 0) {
      if (pos >= limit) return s->log(MemFile::Op::write, pos, len, -ENOSPC);
      n = std::min<std::size_t>(n, limit - pos);
    }
  }
  std::vector<unsigned char> bounce(n);
  std::size_t got = n ? source(bounce.data(), n) : 0;
  host::LockGuard lock(s->m);
  // Nothing arrived from the user, so the call fails before the file's contents or size change.
  if (got == 0 && n > 0) return s->log(MemFile::Op::write, pos, len, -EFAULT);
  // Grows by the bytes that arrived, not those asked for, and resize fills any gap with zeros: 10
  // bytes at position 100 of a 50-byte file make it 110 long, with zeros at 50 to 99.
  if (s->data.size() < pos + got) s->data.resize(pos + got);
  std::copy_n(bounce.begin(), got, s->data.begin() + pos);
  return s->log(MemFile::Op::write, pos, len, static_cast<long>(got));
}

ssize_t plain_read(struct file* f, char __user* buf, size_t len, loff_t* ppos) {
  // copy_to_user returns the number of bytes it could not copy, so the subtraction gives the count
  // taken that mem_read expects.
  ssize_t r = mem_read(state(f), "file_read", *ppos, len, [&](const unsigned char* p, size_t n) {
    return n - copy_to_user(buf, p, n);
  });
  if (r > 0) *ppos += r;
  return r;
}

ssize_t plain_write(struct file* f, const char __user* buf, size_t len, loff_t* ppos) {
  ssize_t r = mem_write(state(f), "file_write", *ppos, len,
                        [&](unsigned char* p, size_t n) { return n - copy_from_user(p, buf, n); });
  if (r > 0) *ppos += r;
  return r;
}

ssize_t iter_read(struct kiocb* iocb, struct iov_iter* to) {
  // copy_to_iter already returns the bytes copied and advances the iterator itself, so only ki_pos
  // is left to move.
  ssize_t r = mem_read(state(iocb->ki_filp), "file_read_iter", iocb->ki_pos, iov_iter_count(to),
                       [&](const unsigned char* p, size_t n) { return copy_to_iter(p, n, to); });
  if (r > 0) iocb->ki_pos += r;
  return r;
}

ssize_t iter_write(struct kiocb* iocb, struct iov_iter* from) {
  ssize_t r = mem_write(state(iocb->ki_filp), "file_write_iter", iocb->ki_pos, iov_iter_count(from),
                        [&](unsigned char* p, size_t n) { return copy_from_iter(p, n, from); });
  if (r > 0) iocb->ki_pos += r;
  return r;
}

long fallocate_supported(struct file* f, int mode, loff_t offset, loff_t len) {
  MemFile::State* s = state(f);
  host::LockGuard lock(s->m);
  auto log = [&](long r) { return s->log(MemFile::Op::fallocate, offset, len, r, mode); };
  if (int err = s->take_failure(MemFile::Op::fallocate, "file_fallocate")) return log(-err);
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return log(-EOPNOTSUPP);
  if (offset < 0 || len <= 0) return log(-EINVAL);
  std::size_t end = offset + len, size = s->data.size();
  // Punching a hole keeps the size even when FALLOC_FL_KEEP_SIZE is not given, so neither the size
  // limit nor the growth below applies to it.
  bool keep = mode & (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE);
  loff_t limit = s->options.size_limit;
  if (!keep && limit >= 0 && static_cast<loff_t>(end) > limit) return log(-ENOSPC);
  if (!keep && end > size) s->data.resize(end);
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    // Zeroing stops at the end of the file: punching 190 bytes at offset 10 of a 100-byte file
    // clears bytes 10 to 99 and leaves the size at 100.
    std::size_t stop = std::min(end, s->data.size());
    if (static_cast<std::size_t>(offset) < stop)
      std::fill(s->data.begin() + offset, s->data.begin() + stop, 0);
  }
  return log(0);
}

long fallocate_unsupported(struct file* f, int mode, loff_t offset, loff_t len) {
  MemFile::State* s = state(f);
  host::LockGuard lock(s->m);
  // The refused call is still logged, so a test can see that it was tried. Scripted errors stay
  // queued.
  return s->log(MemFile::Op::fallocate, offset, len, -EOPNOTSUPP, mode);
}

loff_t mem_llseek(struct file* f, loff_t offset, int whence) {
  // The -1 marks an unknown whence, which the check below rejects; for SEEK_END it is replaced by
  // the current size, read under the lock.
  loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->f_pos : -1;
  if (whence == SEEK_END) {
    host::LockGuard lock(state(f)->m);
    base = static_cast<loff_t>(state(f)->data.size());
  }
  if (base < 0 || base + offset < 0) return -EINVAL;
  return f->f_pos = base + offset;
}

}  // namespace

// Operations not chosen in the options stay null in the table, so a file can lack, say, read_iter
// altogether. This differs from fallocate set to unsupported, which is present and returns
// EOPNOTSUPP.
MemFile::MemFile(std::string name, Options options) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->options = options;
  struct file_operations& ops = state_->fops;
  ops.llseek = mem_llseek;
  if (options.plain_rw) {
    ops.read = plain_read;
    ops.write = plain_write;
  }
  if (options.iter_rw) {
    ops.read_iter = iter_read;
    ops.write_iter = iter_write;
  }
  if (options.fallocate == Fallocate::supported) ops.fallocate = fallocate_supported;
  if (options.fallocate == Fallocate::unsupported) ops.fallocate = fallocate_unsupported;
}

struct file* MemFile::open(int flags) const {
  struct file* f =
      vfs::alloc_file(&state_->fops, flags, vfs::new_inode(S_IFREG | 0600), state_->name, state_);
  // The raw pointer is what state() reads; state_ itself is passed to alloc_file as the backing,
  // since both the operations table and the data live in it.
  if (!IS_ERR(f)) f->private_data = state_.get();
  return f;
}

// Accepts the error with either sign and stores it positive, because the operations negate it on
// return. Repeated calls append, so failures come out in the order they were scripted.
void MemFile::fail_next(Op op, int error, unsigned times) {
  host::LockGuard lock(state_->m);
  for (unsigned i = 0; i < times; ++i)
    state_->errors[static_cast<int>(op)].push_back(error < 0 ? -error : error);
}

// A limit of 0 makes a read or write return 0 instead of an error. Only reads and writes take
// limits; fallocate ignores them.
void MemFile::short_next(Op op, std::size_t max_bytes, unsigned times) {
  host::LockGuard lock(state_->m);
  for (unsigned i = 0; i < times; ++i) state_->limits[static_cast<int>(op)].push_back(max_bytes);
}

void MemFile::set_size_limit(loff_t limit) {
  host::LockGuard lock(state_->m);
  state_->options.size_limit = limit;
}

std::vector<unsigned char> MemFile::contents() const {
  host::LockGuard lock(state_->m);
  return state_->data;
}

// Replaces the bytes directly: the size limit is not applied and nothing is logged.
void MemFile::set_contents(std::vector<unsigned char> data) {
  host::LockGuard lock(state_->m);
  state_->data = std::move(data);
}

loff_t MemFile::size() const {
  host::LockGuard lock(state_->m);
  return static_cast<loff_t>(state_->data.size());
}

std::vector<MemFile::Call> MemFile::calls() const {
  host::LockGuard lock(state_->m);
  return state_->calls;
}

void MemFile::clear_calls() {
  host::LockGuard lock(state_->m);
  state_->calls.clear();
}

// The table is part of the shared state, so the pointer is valid only as long as that state lives.
const struct file_operations* MemFile::fops() const {
  return &state_->fops;
}

}  // namespace sim
