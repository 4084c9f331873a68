#pragma once
// Host-side controls of the lock-order validator. It is on by default; the shared test main
// forgets the learned order at each test start so that tests do not see each other's locks.
namespace sim::lockdep {

void set_enabled(bool on);
bool enabled();
// Forgets every recorded dependency (the classes stay known).
void reset();
// True when `after` was taken while `before` was held, and the order was recorded. Classes are
// named by their init expression, e.g. "&workLock".
bool has_dependency(const char* before, const char* after);
// Locks the calling thread holds, as the validator sees them.
int held_count();

}  // namespace sim::lockdep
