#pragma once
// Files on the host's file system, as a backing file or any other file a program opens.
#include <sys/types.h>

struct file;

namespace sim {

// A host file opened with open(2) flags: read_iter/write_iter by pread/pwrite, fallocate,
// llseek. Host errors come back as -errno (a full host file system gives -ENOSPC).
// Fault sites "file_read_iter", "file_write_iter", "file_fallocate", matched on the path.
struct file* open_host_file(const char* path, int flags, mode_t mode = 0644);

}  // namespace sim
