#pragma once
// What the stand-in keeps around a struct file.
#include <host/sync.h>
#include <memory>
#include <string>

#include <linux/fs.h>

namespace sim::vfs {

struct FileRecord {
  struct file file {};
  std::shared_ptr<struct inode> inode;
  std::shared_ptr<void> backing;
  std::string name;
  host::Mutex pos_lock;  // serialises descriptor reads and writes at f_pos
};

inline FileRecord* record_of(const struct file* f) {
  return reinterpret_cast<FileRecord*>(
      const_cast<char*>(reinterpret_cast<const char*>(f) - offsetof(FileRecord, file)));
}

}  // namespace sim::vfs
