#pragma once
#include <tovra/types.h>

// Allocation-flag bits. The printed names carry no underscores; code may use
// either spelling.
#define __GFP_DMA            0x1u
#define __GFP_HIGHMEM        0x2u
#define __GFP_DMA32          0x4u
#define __GFP_MOVABLE        0x8u
#define __GFP_WAIT           0x10u
#define __GFP_HIGH           0x20u
#define __GFP_IO             0x40u
#define __GFP_FS             0x80u
#define __GFP_COLD           0x100u
#define __GFP_NOWARN         0x200u
#define __GFP_REPEAT         0x400u
#define __GFP_NOFAIL         0x800u
#define __GFP_NORETRY        0x1000u
#define __GFP_MEMALLOC       0x2000u
#define __GFP_COMP           0x4000u
#define __GFP_ZERO           0x8000u
#define __GFP_NOMEMALLOC     0x10000u
#define __GFP_HARDWALL       0x20000u
#define __GFP_THISNODE       0x40000u
#define __GFP_RECLAIMABLE    0x80000u
#define __GFP_KMEMCG         0x100000u
#define __GFP_NOTRACK        0x200000u
#define __GFP_NO_KSWAPD      0x400000u
#define __GFP_OTHER_NODE     0x800000u
#define __GFP_WRITE          0x1000000u
#define __GFP_BITS_SHIFT     25
#define __GFP_BITS_MASK      ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

#define GFP_DMA             __GFP_DMA
#define GFP_HIGHMEM         __GFP_HIGHMEM
#define GFP_DMA32           __GFP_DMA32
#define GFP_MOVABLE         __GFP_MOVABLE
#define GFP_WAIT            __GFP_WAIT
#define GFP_HIGH            __GFP_HIGH
#define GFP_IO              __GFP_IO
#define GFP_FS              __GFP_FS
#define GFP_COLD            __GFP_COLD
#define GFP_NOWARN          __GFP_NOWARN
#define GFP_REPEAT          __GFP_REPEAT
#define GFP_NOFAIL          __GFP_NOFAIL
#define GFP_NORETRY         __GFP_NORETRY
#define GFP_MEMALLOC        __GFP_MEMALLOC
#define GFP_COMP            __GFP_COMP
#define GFP_ZERO            __GFP_ZERO
#define GFP_NOMEMALLOC      __GFP_NOMEMALLOC
#define GFP_HARDWALL        __GFP_HARDWALL
#define GFP_THISNODE        __GFP_THISNODE
#define GFP_RECLAIMABLE     __GFP_RECLAIMABLE
#define GFP_KMEMCG          __GFP_KMEMCG
#define GFP_NOTRACK         __GFP_NOTRACK
#define GFP_NO_KSWAPD       __GFP_NO_KSWAPD
#define GFP_OTHER_NODE      __GFP_OTHER_NODE
#define GFP_WRITE           __GFP_WRITE

#define GFP_NOWAIT          0u
#define GFP_ATOMIC          (__GFP_HIGH)
#define GFP_NOIO            (__GFP_WAIT)
#define GFP_NOFS            (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL          (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY       (GFP_KERNEL | __GFP_RECLAIMABLE)
#define GFP_USER            (GFP_KERNEL | __GFP_HARDWALL)
#define GFP_HIGHUSER        (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE       (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | \
                             __GFP_NORETRY | __GFP_NOWARN | __GFP_NO_KSWAPD)
