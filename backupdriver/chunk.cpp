#include "chunk.h"

#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/slab.h>

#include "vsk_log.h"

int init_spbm(struct sp_bitmap** _spbm, u64 bits) {
  // One entry more than needed when bits is a multiple of the page size; kept for layout.
  // Counted in 64 bits: a table kmalloc cannot serve (which also keeps the count within
  // `pages`) is refused like a failed allocation, before the allocator warns about it.
  const u64 entries = (bits >> 15) + 1;
  if (entries > KMALLOC_MAX_SIZE / sizeof(struct page*)) return 1;
  const u32 pages = static_cast<u32>(entries);
  struct sp_bitmap* spbm = static_cast<struct sp_bitmap*>(kzalloc(sizeof(*spbm), GFP_KERNEL));
  if (!spbm) return 1;
  struct page** pt = static_cast<struct page**>(kcalloc(pages, sizeof(*pt), GFP_KERNEL));
  if (!pt) {
    kfree(spbm);
    return 1;
  }
  spin_lock_init(&spbm->lock);
  spbm->pt = pt;
  spbm->bits = bits;
  spbm->pages = pages;
  spbm->div = SPBM_BITS_PER_PAGE;
  spbm->cache = nullptr;
  *_spbm = spbm;
  return 0;
}

void free_spbm(struct sp_bitmap* spbm) {
  if (!spbm) return;
  if (spbm->pt) {
    for (u32 i = 0; i < spbm->pages; ++i)
      if (spbm->pt[i]) __free_pages(spbm->pt[i], 0);
    kfree(spbm->pt);
  }
  if (spbm->cache) __free_pages(spbm->cache, 0);
  kfree(spbm);
}

// Logs and answers false for a bit number at or above `bits`.
static bool spbm_in_range(const struct sp_bitmap* spbm, u64 bit) {
  if (bit < spbm->bits) return true;
  pr_err("%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", DRIVER_NAME,
         static_cast<unsigned long long>(bit), static_cast<unsigned long long>(spbm->bits));
  return false;
}

// Where a bit lives: one division for page and offset, then shift and mask.
struct spbm_pos {
  u32 page_nr;
  u32 byte;
  u8 mask;
};

static spbm_pos spbm_locate(const struct sp_bitmap* spbm, u64 bit) {
  u32 offset = static_cast<u32>(bit % spbm->div);
  return {static_cast<u32>(bit / spbm->div), offset >> 3, static_cast<u8>(1u << (offset & 7))};
}

int __spbm_set_bit(struct sp_bitmap* spbm, int set, u64 bit, struct page** _page) {
  if (!spbm_in_range(spbm, bit)) return -1;
  spbm_pos pos = spbm_locate(spbm, bit);

  struct page* page = spbm->pt[pos.page_nr];
  bool fresh = !page;
  if (fresh) {
    if (!set) return 1;  // nothing to clear
    page = *_page;
  }
  // Addressed before a fresh page enters the table: on failure it stays the caller's spare and
  // the table keeps only pages with set bits.
  u8* data = static_cast<u8*>(page_address(page));
  if (!data) {
    pr_err("%s: ERROR: page_address has failed us!\n", DRIVER_NAME);
    pr_err("%s: ERROR: SET BIT HAD ERROR!\n", DRIVER_NAME);
    return 0;
  }
  if (fresh) {
    *_page = nullptr;
    spbm->pt[pos.page_nr] = page;
    memset(data, 0, PAGE_SIZE);
    set_page_private(page, 0);
  }

  u8* byte = &data[pos.byte];
  bool was_set = (*byte & pos.mask) != 0;
  if (set) {
    *byte |= pos.mask;
    if (!was_set) set_page_private(page, page_private(page) + 1);
    return 1;
  }
  *byte &= static_cast<u8>(~pos.mask);
  if (was_set) set_page_private(page, page_private(page) - 1);
  if (page_private(page) == 0) {
    if (spbm->cache)
      *_page = page;
    else
      spbm->cache = page;
    spbm->pt[pos.page_nr] = nullptr;
  }
  return 1;
}

// Completion handlers set bits too; there the page allocation must not sleep.
static gfp_t spbm_page_gfp(void) {
  if (in_interrupt() || in_atomic() || irqs_disabled()) return GFP_ATOMIC | __GFP_NOWARN;
  return GFP_NOFS | __GFP_NOWARN;
}

int _spbm_set_bit(struct sp_bitmap* spbm, int set, u64 bit) {
  struct page* spare = nullptr;
  unsigned long flags;
  // The table entry's address needs no lock: start its load while the lock is taken.
  // div is always SPBM_BITS_PER_PAGE: the constant lets this be a shift, not a second division.
  if (bit < spbm->bits) __builtin_prefetch(&spbm->pt[bit / SPBM_BITS_PER_PAGE]);
  spin_lock_irqsave(&spbm->lock, flags);
  if (set) {
    if (spbm->cache) {
      spare = spbm->cache;
      spbm->cache = nullptr;
    } else {
      // Never allocate under the lock; the table is looked at afresh once it is retaken.
      spin_unlock_irqrestore(&spbm->lock, flags);
      spare = alloc_pages(spbm_page_gfp(), 0);
      if (!spare) {
        pr_err("%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", DRIVER_NAME);
        return 0;
      }
      spin_lock_irqsave(&spbm->lock, flags);
    }
  }
  int ret = __spbm_set_bit(spbm, set, bit, &spare);
  if (!spbm->cache) {
    spbm->cache = spare;
    spare = nullptr;
  }
  spin_unlock_irqrestore(&spbm->lock, flags);
  if (spare) __free_pages(spare, 0);
  return ret;
}

// May sleep to allocate a page, except in completion context.
int spbm_set_bit(struct sp_bitmap* spbm, u64 bit) {
  return _spbm_set_bit(spbm, 1, bit);
}

// Never allocates.
int spbm_unset_bit(struct sp_bitmap* spbm, u64 bit) {
  return _spbm_set_bit(spbm, 0, bit);
}

int spbm_check_bit(struct sp_bitmap* spbm, u64 bit) {
  // bits never changes after creation, so the range test needs no lock.
  if (!spbm_in_range(spbm, bit)) return -1;
  spbm_pos pos = spbm_locate(spbm, bit);

  int ret = 0;
  unsigned long flags;
  // The table entry's address needs no lock: start its load while the lock is taken.
  __builtin_prefetch(&spbm->pt[pos.page_nr]);
  spin_lock_irqsave(&spbm->lock, flags);
  struct page* page = spbm->pt[pos.page_nr];
  if (page) {
    const u8* data = static_cast<const u8*>(page_address(page));
    if (data)
      ret = (data[pos.byte] & pos.mask) != 0;
    else
      pr_err("%s: ERROR: FAILED TO GET PAGE PTR!\n", DRIVER_NAME);
  }
  spin_unlock_irqrestore(&spbm->lock, flags);
  return ret;
}

struct kmem_cache* extent_node_slab = nullptr;

int extent_init_slabs(void) {
  extent_node_slab = kmem_cache_create("qv_extent_node", sizeof(struct extent_node), 0,
                                       SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!extent_node_slab) {
    pr_err("%s: ERROR: Failed to create extent_node slab!\n", DRIVER_NAME);
    return 0;
  }
  return 1;
}

void extent_destory_slabs(void) {
  if (!extent_node_slab) return;
  kmem_cache_destroy(extent_node_slab);
  extent_node_slab = nullptr;
}

int init_extent_map(struct extent_map** _em) {
  struct extent_map* em = static_cast<struct extent_map*>(kmalloc(sizeof(*em), GFP_KERNEL));
  if (!em) return 0;
  spin_lock_init(&em->lock);
  em->root = RB_ROOT;
  *_em = em;
  return 1;
}

void free_extent_map(struct extent_map* em) {
  if (!em) return;
  struct rb_node* first;
  while ((first = rb_first(&em->root))) {
    rb_erase(first, &em->root);
    kmem_cache_free(extent_node_slab, rb_entry(first, struct extent_node, node));
  }
  kfree(em);
}

int _extent_insert(struct rb_root* root, struct extent_node* en) {
  struct rb_node** link = &root->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    u64 key = rb_entry(parent, struct extent_node, node)->key;
    if (en->key < key)
      link = &parent->rb_left;
    else if (en->key > key)
      link = &parent->rb_right;
    else
      return 0;
  }
  rb_link_node(&en->node, parent, link);
  rb_insert_color(&en->node, root);
  return 1;
}

struct extent_node* _extent_search(struct rb_root* root, u64 key) {
  struct rb_node* n = root->rb_node;
  while (n) {
    struct extent_node* en = rb_entry(n, struct extent_node, node);
    if (key == en->key) return en;
    n = en->key > key ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

int extent_insert(struct extent_map* em, struct extent_node* en) {
  unsigned long flags;
  spin_lock_irqsave(&em->lock, flags);
  int ret = _extent_insert(&em->root, en);
  spin_unlock_irqrestore(&em->lock, flags);
  return ret;
}

struct extent_node* extent_search(struct extent_map* em, u64 key) {
  unsigned long flags;
  spin_lock_irqsave(&em->lock, flags);
  struct extent_node* en = _extent_search(&em->root, key);
  spin_unlock_irqrestore(&em->lock, flags);
  return en;
}

// Thread context only.
struct extent_node* extent_add(struct extent_map* em, u64 key, u64 value) {
  struct extent_node* en =
      static_cast<struct extent_node*>(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
  if (!en) {
    pr_err("%s: ERROR: Failed to allocate extent size: %ld\n", DRIVER_NAME,
           static_cast<long>(sizeof(struct extent_node)));
    return nullptr;
  }
  en->key = key;
  en->value = value;
  // A search then an add is not atomic: when two callers add one key, the first node stands.
  if (!extent_insert(em, en)) {
    kmem_cache_free(extent_node_slab, en);
    return nullptr;
  }
  return en;
}
