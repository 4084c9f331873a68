#pragma once
// Named sync points: places in the stand-in's I/O paths where a test can hold a thread, make it
// wait for another thread, or run code of its own, so that a race is forced instead of hoped for.
//
//   SIM_SYNC_POINT("name");            in stand-in code
//   SIM_SYNC_POINT_ARG("name", bio);   the same, handing `bio` to a callback
//
// Both compile to nothing unless VSK_SYNC_POINTS is set (on in the debug and sanitizer builds,
// off in release). With nothing armed a point costs one atomic load.
//
// A thread at a point first waits for the point's predecessors (load_dependency), then runs the
// point's callback, then stays held if the point was paused, and only then counts as having
// passed the point. Waiting here is test machinery, not kernel sleeping: it is allowed in atomic
// context (interrupt handlers, spin locks held). A callback runs in the point's context, so a
// sleeping call made by a callback in atomic context is still reported.
//
// No wait is unbounded: a dependency that never fires, a pause never resumed, or a wait_paused
// nobody reaches gives up after the wait limit (10 s of host time by default) with a
// "syncpoint" bug report.
//
// Points placed, with their argument:
//   "generic_make_request:enter"           struct bio*, before any check
//   "generic_make_request:dispatch"        struct bio*, queue entered, before its request
//                                          function is read and called
//   "generic_make_request:after_dispatch"  struct request_queue*, the request function returned
//                                          (the bio may be gone)
//   "blk_mq_freeze_queue:wait"             struct request_queue*, frozen, before waiting for
//                                          the running calls of its request function
//   "bio_endio:before_end_io"              struct bio*, chain walked, before bi_end_io runs
//   "ramdisk:request"                      struct bio*, the RAM disk's request function, before
//                                          the data moves
//   "filedisk:transfer"                    struct bio*, completion thread, before the data moves
//   "filedisk:complete"                    struct bio*, completion thread in interrupt context,
//                                          bi_status set, before bio_endio
//   "blkdev_get:part"                      struct block_device*, first open of a partition,
//                                          partition found, opener not yet counted
//   "blockfs:writeback"                    struct super_block*, dirty blocks gathered, before
//                                          their bios are submitted
//   "blockfs:before_frozen_hook"           struct super_block*, file system frozen
//   "blockfs:after_frozen_hook"            struct super_block*
//   "blkdev_node:read"                     std::uint64_t* byte offset, before the chunk's bios
//   "blkdev_node:write"                    std::uint64_t* byte offset, before the chunk's bios
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#if defined(VSK_SYNC_POINTS) && VSK_SYNC_POINTS
#define SIM_SYNC_POINT(name) ::sim::sync::process(name, nullptr)
#define SIM_SYNC_POINT_ARG(name, arg) ::sim::sync::process(name, static_cast<void*>(arg))
#else
#define SIM_SYNC_POINT(name) \
  do {                       \
  } while (0)
#define SIM_SYNC_POINT_ARG(name, arg) \
  do {                                \
    (void)sizeof(arg);                \
  } while (0)
#endif

namespace sim::sync {

// Whether points are compiled into this build; tests that need them skip when not.
#if defined(VSK_SYNC_POINTS) && VSK_SYNC_POINTS
inline constexpr bool compiled_in = true;
#else
inline constexpr bool compiled_in = false;
#endif

// A thread reaching `successor` waits until some thread passed `predecessor`.
struct Dependency {
  std::string predecessor;
  std::string successor;
};

// Replaces the dependencies; only passes from now on count.
void load_dependency(const std::vector<Dependency>& deps);
// Runs `fn(arg)` at every pass of the point until cleared; replaces an earlier callback.
void set_callback(const std::string& name, std::function<void(void*)> fn);
void clear_callback(const std::string& name);
// Holds the next thread that reaches the point until resume().
void pause(const std::string& name);
// Waits until a thread is held at the point. False, with a bug report, after the wait limit.
bool wait_paused(const std::string& name);
// Lets the thread held at the point go on; disarms the pause when nobody reached it yet.
void resume(const std::string& name);
// Host time any wait gives up after; clear() restores the default of 10 s.
void set_wait_limit(std::chrono::milliseconds limit);
// Drops every dependency, callback and pause, and lets every waiting or held thread go on.
void clear();

// Passes the point `name`; what the macros call. Tests call it for points of their own, e.g. a
// callback narrowing a shared point to some bios:
//   set_callback("generic_make_request:dispatch", [](void* bio) {
//     if (op_is_write(bio_op(static_cast<struct bio*>(bio))))
//       sim::sync::process("test:write_dispatch", bio);
//   });
void process(const char* name, void* arg);

// Loads the given dependencies, if any, and clears everything when it goes out of scope.
class Scope {
 public:
  Scope() = default;
  explicit Scope(const std::vector<Dependency>& deps) { load_dependency(deps); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { clear(); }
};

}  // namespace sim::sync
