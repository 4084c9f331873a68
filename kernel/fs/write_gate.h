#pragma once
// Admission of file-system writers, for freezing. A writer enters before it dirties anything and
// leaves when done; freeze first closes the gate to new writers, then waits for the ones inside
// to leave, so that afterwards nothing can dirty the file system until thaw opens the gate again.
#include <condition_variable>
#include <mutex>

namespace sim::fs {

class WriteGate {
 public:
  // May sleep: waits while the file system is frozen or freezing.
  void enter();
  void leave();
  // Closes the gate and waits until no writer is inside. Returns false when it was already
  // closed (frozen or freezing).
  bool close_and_drain();
  void open();
  bool closed() const;
  // Writers waiting at the closed gate.
  unsigned waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  unsigned inside_ = 0;
  unsigned waiting_ = 0;
  bool closed_ = false;
};

}  // namespace sim::fs
