#pragma once
// A process's address space: the host ranges mapped into it as user memory.
#include <host/sync.h>
#include <cstddef>
#include <cstdint>
#include <map>

struct task_struct;

struct mm_struct {
  struct Region {
    std::uintptr_t end;
    bool writable;
  };
  task_struct* owner = nullptr;              // the thread-group leader
  host::SharedMutex lock;                    // shared for copies, exclusive for map and unmap
  std::map<std::uintptr_t, Region> regions;  // by start; never overlapping

  // Bytes mapped contiguously from `addr`, at most `len`. Caller holds `lock`.
  std::size_t mapped_prefix(std::uintptr_t addr, std::size_t len, bool for_write) const;
};
