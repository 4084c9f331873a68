#pragma once
// Core containers shared by every session: the sparse paged bitmap (one bit per origin block,
// memory only for ranges holding set bits).
#include <linux/mm_types.h>
#include <linux/spinlock.h>
#include <linux/types.h>

// Bits held by one bitmap page: 4096 bytes of 8 bits.
#define SPBM_BITS_PER_PAGE (PAGE_SIZE * 8)

struct sp_bitmap {
  spinlock_t lock;     // taken with interrupts saved; guards every field and all page contents
  struct page** pt;    // entry i covers bits i * div .. i * div + div - 1; null: none set
  struct page* cache;  // spare page with a set-bit count of 0, or null
  u32 pages;           // entries of pt
  u32 div;             // bits per page
  u64 bits;            // valid bit numbers are 0 .. bits - 1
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
