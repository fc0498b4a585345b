#pragma once
// A pool of many small objects (64 bytes to a page, typically compressed
// pages) packed back to back in groups of up to four pages that may lie in
// high memory: callers hold handles and map an object to reach it.
#include <tovra/types.h>
#include <tovra/gfp.h>

// How a mapping is used: ZS_MM_RO writes nothing back at the unmap,
// ZS_MM_WO reads nothing at the map.
enum zs_mapmode {
    ZS_MM_RW,
    ZS_MM_RO,
    ZS_MM_WO,
};

struct zs_pool;

extern "C" {
struct zs_pool *zs_create_pool(gfp_t flags);
void zs_destroy_pool(struct zs_pool *pool);
// 0 when size is 0 or above a page, or no page could be had.
unsigned long zs_malloc(struct zs_pool *pool, size_t size);
void zs_free(struct zs_pool *pool, unsigned long obj);
// One object mapped per CPU at a time; the caller may not sleep until the
// unmap.
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);
u64 zs_get_total_size_bytes(struct zs_pool *pool);
}
