#pragma once
// An in-memory file whose operations a test chooses and whose transfers it can fault: short
// transfers, error codes, a size limit past which writes answer -ENOSPC. Every call of an
// operation is logged. Plain read/write check fault sites "file_read"/"file_write", the vectored
// ones "file_read_iter"/"file_write_iter", fallocate "file_fallocate" (matched on the name; an
// injected failure answers -EIO).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <linux/fs.h>

namespace sim {

class MemFile {
 public:
  enum class Fallocate { absent, unsupported /* answers -EOPNOTSUPP */, supported };
  struct Options {
    bool plain_rw = false;  // offer read/write
    bool iter_rw = true;    // offer read_iter/write_iter
    Fallocate fallocate = Fallocate::supported;
    loff_t size_limit = -1;  // writes past it: short up to it, then -ENOSPC; -1 none
  };
  enum class Op { read, write, fallocate };
  struct Call {
    Op op;
    loff_t pos;
    std::size_t len;  // asked for; fallocate: the length
    long result;
    int mode;  // fallocate mode
  };

  explicit MemFile(std::string name = "memfile") : MemFile(std::move(name), Options{}) {}
  MemFile(std::string name, Options options);

  // A new file over this one's contents (one reference); install it with vfs::install_fd.
  struct file* open(int flags = O_RDWR) const;

  // The next `times` calls of `op` answer -error (error given either way: 28 or -28).
  void fail_next(Op op, int error, unsigned times = 1);
  // The next `times` read or write calls move at most `max_bytes`.
  void short_next(Op op, std::size_t max_bytes, unsigned times = 1);
  void set_size_limit(loff_t limit);

  std::vector<unsigned char> contents() const;
  void set_contents(std::vector<unsigned char> data);
  loff_t size() const;
  std::vector<Call> calls() const;
  void clear_calls();
  const struct file_operations* fops() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
