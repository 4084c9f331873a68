#pragma once
// Core containers shared by every session: the sparse paged bitmap (one bit per origin block,
// memory only for ranges holding set bits) and the extent map (chunk number to backing-file
// slot, add-only).
#include <linux/mm_types.h>
#include <linux/rbtree.h>
#include <linux/spinlock.h>
#include <linux/types.h>

// Bits held by one bitmap page: 4096 bytes of 8 bits.
#define SPBM_BITS_PER_PAGE (PAGE_SIZE * 8)

struct sp_bitmap {
  spinlock_t lock;     // taken with interrupts saved; guards pt's entries, cache and the pages
  struct page** pt;    // entries under lock: i covers bits i * div .. i * div + div - 1
  struct page* cache;  // under lock: spare page with a set-bit count of 0, or null
  u32 pages;           // set at creation, never changed: entries of pt
  u32 div;             // set at creation, never changed: bits per page
  u64 bits;            // set at creation, never changed: valid bits are 0 .. bits - 1
};

// 0: created and stored in *_spbm; 1: out of memory, *_spbm untouched. May sleep.
int init_spbm(struct sp_bitmap** _spbm, u64 bits);
// Caller guarantees nobody else uses the bitmap any more.
void free_spbm(struct sp_bitmap* spbm);

// Set and unset: 1 when the bit has the requested value, -1 when out of range, 0 when a page
// could not be had (callers treat 0 as failure).
int spbm_set_bit(struct sp_bitmap* spbm, u64 bit);
int spbm_unset_bit(struct sp_bitmap* spbm, u64 bit);
// 1: set; 0: clear (or its page cannot be addressed); -1: out of range.
int spbm_check_bit(struct sp_bitmap* spbm, u64 bit);

int _spbm_set_bit(struct sp_bitmap* spbm, int set, u64 bit);
// Caller holds spbm->lock. *_page holds the spare for a set; a page that empties while the
// bitmap already has a spare comes back in it, for the caller to free after unlocking.
int __spbm_set_bit(struct sp_bitmap* spbm, int set, u64 bit, struct page** _page);

struct extent_map {
  spinlock_t lock;      // taken with interrupts saved, for one insert or one search
  struct rb_root root;  // under lock: extent_node records ordered by key
};

struct extent_node {
  struct rb_node node;  // under its map's lock
  u64 key;              // set before insertion, never changed: unique within a map
  u64 value;            // set before insertion, never changed
};

// Cache "qv_extent_node" of every map's nodes; null while it does not exist.
extern struct kmem_cache* extent_node_slab;

// 1: the cache exists; 0: it could not be created. Called at load.
int extent_init_slabs(void);
// Safe to call again: the second call finds no cache.
void extent_destory_slabs(void);

// 1: created and stored in *_em; 0: out of memory. May sleep.
int init_extent_map(struct extent_map** _em);
// Returns every node to the cache. Caller guarantees nobody else can reach the map.
void free_extent_map(struct extent_map* em);

// The new node, or null when it cannot be allocated or the key is present. May sleep.
struct extent_node* extent_add(struct extent_map* em, u64 key, u64 value);
// The node with exactly this key, or null.
struct extent_node* extent_search(struct extent_map* em, u64 key);
int extent_insert(struct extent_map* em, struct extent_node* en);
// Unlocked tree operations. Insert: 1 linked, 0 key present (en not linked).
int _extent_insert(struct rb_root* root, struct extent_node* en);
struct extent_node* _extent_search(struct rb_root* root, u64 key);
