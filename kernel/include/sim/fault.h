#pragma once
// Fault injection. Stand-in services ask should_fail(site, name) before doing their work; a rule
// makes the Nth matching call from now fail, or every matching call. `name` is what a rule's
// match compares with: the cache name for kmem_cache_* sites, the device name for registrations.
//
// Sites: "kmalloc", "kmem_cache_create", "kmem_cache_alloc", "alloc_pages", "page_address",
// "copy_from_user", "copy_to_user", "fget", "file_read", "file_write", "file_read_iter",
// "file_write_iter", "file_fallocate", "register_chrdev", "register_blkdev", "bdget",
// "blk_alloc_queue", "alloc_disk",
// "bio_alloc", "bio_split", and "*" for any of them.
#include <string>
#include <string_view>

namespace sim::fault {

// The nth matching call from now fails (n = 1: the very next one), once.
void fail_nth(std::string site, unsigned n, std::string match = {});
// Every matching call fails until clear().
void fail_every(std::string site, std::string match = {});
void clear();
bool should_fail(std::string_view site, std::string_view name = {});
// Calls seen per site since the last reset_counts(), whether they failed or not; "*" adds up
// every site. Counting costs time on every allocation, so it starts only at the first
// reset_counts().
unsigned long calls(std::string_view site);
// How many injected failures fired since the last reset_counts(), and the site of the latest.
unsigned long injected();
std::string last_injected_site();
void reset_counts();

// Clears every rule when it goes out of scope.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { clear(); }
};

}  // namespace sim::fault
