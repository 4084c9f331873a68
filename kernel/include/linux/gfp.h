#pragma once
// Allocation flags. An allocation that may reclaim directly (GFP_KERNEL, GFP_NOIO, GFP_NOFS)
// may sleep and checks might_sleep(); GFP_ATOMIC never sleeps. The stand-in never reclaims, so
// the "no I/O" and "no file system" restrictions hold trivially.
#include <linux/types.h>

#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_ZERO 0x100u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define ___GFP_HIGH 0x20u
#define ___GFP_ATOMIC 0x80000u
#define ___GFP_NOWARN 0x200u
#define ___GFP_NORETRY 0x1000u

#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
#define __GFP_RECLAIM ((gfp_t)(___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM))
#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_ATOMIC ((gfp_t)___GFP_ATOMIC)
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)

inline bool gfpflags_allow_blocking(gfp_t gfp) {
  return (gfp & __GFP_DIRECT_RECLAIM) != 0;
}

struct page;
struct page* alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages((gfp), 0)
void __free_pages(struct page* page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
