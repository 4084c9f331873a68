#pragma once
// The general allocator and object caches, accounted per kind (<sim/memory.h>).
#include <linux/gfp.h>
#include <linux/types.h>

// Largest kmalloc the kernel serves; bigger requests fail with a WARNING bug report unless the
// caller passed __GFP_NOWARN.
#define KMALLOC_MAX_SIZE (4UL << 20)

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_PANIC 0x00040000UL
typedef unsigned long slab_flags_t;

// A request of 0 bytes answers ZERO_SIZE_PTR: not null, freeable, but faults when dereferenced.
#define ZERO_SIZE_PTR ((void*)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
void* kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void* ptr);
size_t ksize(const void* ptr);

struct kmem_cache;
struct kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void*));
void* kmem_cache_alloc(struct kmem_cache* cache, gfp_t flags);
void* kmem_cache_zalloc(struct kmem_cache* cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache* cache, void* obj);
void kmem_cache_destroy(struct kmem_cache* cache);
const char* kmem_cache_name(const struct kmem_cache* cache);
unsigned int kmem_cache_size(const struct kmem_cache* cache);
