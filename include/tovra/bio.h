#pragma once
// Bios: allocation from bio sets and their vector pools, iteration, adding
// pages under a queue's limits, clones and splits, chained completion, and
// mapping user and kernel buffers.
#include <tovra/blk_types.h>
#include <tovra/bug.h>
#include <tovra/mempool.h>
#include <tovra/workqueue.h>
#include <tovra/spinlock_types.h>
#include <tovra/mm.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/biomerge.h>

struct request_queue;
struct kmem_cache;
struct sg_iovec;

#define BIO_MAX_PAGES       256
#define BIO_MAX_SIZE        (BIO_MAX_PAGES << PAGE_SHIFT)
#define BIO_MAX_SECTORS     (BIO_MAX_SIZE >> 9)
#define BIO_INLINE_VECS     4
#define BIOVEC_NR_POOLS     6
#define BIO_POOL_SIZE       2       // fs_bio_set's reserve
#define BIO_KMALLOC_MAX_VECS 1024  // largest bio of the general allocator

// A vector cache: entry idx of bvec_slabs holds vectors of nr_vecs entries.
struct biovec_slab {
    int nr_vecs;
    const char *name;
    struct kmem_cache *slab;
};

// A pool of bios with a reserve that guarantees forward progress, each bio
// front_pad bytes into its object (room for the owner's structure).
struct bio_set {
    struct kmem_cache *bio_slab;
    unsigned int front_pad;

    mempool_t *bio_pool;
    mempool_t *bio_integrity_pool;
    mempool_t *bvec_pool;
    mempool_t *bvec_integrity_pool;

    // Bios of this set that waited on a task's generic_make_request list
    // while that task could not allocate: the rescuer submits them.
    spinlock_t rescue_lock;             // guards rescue_list
    struct bio_list rescue_list;
    struct work_struct rescue_work;
    struct workqueue_struct *rescue_workqueue;
};

// A registry entry: bio caches are shared by bio sets of one object size.
struct bio_slab {
    struct kmem_cache *slab;
    unsigned int slab_ref;
    unsigned int slab_size;
    char name[8];
};

// Copy mappings: the caller's vectors, to copy back or free on completion.
struct bio_map_data {
    int nr_sgvecs;
    int is_our_pages;       // the pages were allocated here
    struct sg_iovec *sgvecs;
};

// Pages a caller provides for a copy mapping.
struct rq_map_data {
    struct page **pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};

extern "C" {
extern struct bio_set *fs_bio_set;
extern struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS];

struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);
mempool_t *biovec_create_pool(int pool_entries);

struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);

void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
// Null on failure; with a may-sleep mask and a bio set it does not fail.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
void bio_put(struct bio *bio);

// Bytes added (len) or 0.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
                    unsigned int len, unsigned int offset);
int bio_get_nr_vecs(struct block_device *bdev);
int bio_phys_segments(struct request_queue *q, struct bio *bio);

void bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, int offset, int size);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs);
void bio_chain(struct bio *bio, struct bio *parent);

void bio_endio(struct bio *bio, int error);
void bio_endio_nodec(struct bio *bio, int error);
void bio_chain_endio(struct bio *bio, int error);
int submit_bio_wait(int rw, struct bio *bio);

int bio_alloc_pages(struct bio *bio, gfp_t gfp);
void zero_fill_bio(struct bio *bio);
void bio_copy_data(struct bio *dst, struct bio *src);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);

int bio_associate_current(struct bio *bio);
void bio_disassociate_task(struct bio *bio);

// Mappings return the bio or an error pointer (-EINVAL, -ENOMEM, -EFAULT).
struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev,
                         unsigned long uaddr, unsigned int len, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev,
                             const struct sg_iovec *iov, int iov_count, int write_to_vm,
                             gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data,
                          unsigned long uaddr, unsigned int len, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data,
                              const struct sg_iovec *iov, int iov_count, int write_to_vm,
                              gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask,
                          int reading);

// Start-up: the registry, vector caches and fs_bio_set.
int init_bio(void);
}

// ---- Inline helpers ---------------------------------------------------------

static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, nr_iovecs, nullptr);
}
static inline struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
    return bio_clone_bioset(bio, gfp_mask, fs_bio_set);
}
static inline struct bio *bio_clone_kmalloc(struct bio *bio, gfp_t gfp_mask)
{
    return bio_clone_bioset(bio, gfp_mask, nullptr);
}
static inline void bio_get(struct bio *bio)
{
    __atomic_fetch_add(&bio->bi_cnt.counter, 1, __ATOMIC_RELAXED);
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit)
{
    __atomic_fetch_or(&bio->bi_flags, 1UL << bit, __ATOMIC_RELAXED);
}
static inline void bio_clear_flag(struct bio *bio, unsigned int bit)
{
    __atomic_fetch_and(&bio->bi_flags, ~(1UL << bit), __ATOMIC_RELAXED);
}

#define bio_data_dir(bio)   ((int)((bio)->bi_rw & 1))
#define bio_sectors(bio)    ((bio)->bi_iter.bi_size >> 9)
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors(bio))

// Discard and write-same bios are not walked by vector: they count as one
// segment and advancing only shrinks them.
static inline bool bio_has_data(const struct bio *bio)
{
    return bio && bio->bi_iter.bi_size && !(bio->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(const struct bio *bio)
{
    if (!bio_has_data(bio))
        return false;
    if (bio->bi_rw & REQ_WRITE_SAME)
        return false;
    return true;
}
static inline bool bio_mergeable(const struct bio *bio)
{
    return !(bio->bi_rw & REQ_NOMERGE_FLAGS);
}

// ---- The vector iterator ----------------------------------------------------

#define __bvec_iter_bvec(bvec, iter)    (&(bvec)[(iter).bi_idx])
#define bvec_iter_page(bvec, iter)      (__bvec_iter_bvec((bvec), (iter))->bv_page)
#define bvec_iter_len(bvec, iter)                                                   \
    ((iter).bi_size < __bvec_iter_bvec((bvec), (iter))->bv_len - (iter).bi_bvec_done \
         ? (iter).bi_size                                                           \
         : __bvec_iter_bvec((bvec), (iter))->bv_len - (iter).bi_bvec_done)
#define bvec_iter_offset(bvec, iter)    (__bvec_iter_bvec((bvec), (iter))->bv_offset + (iter).bi_bvec_done)
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bv, struct bvec_iter iter)
{
    return { bvec_iter_page(bv, iter), bvec_iter_len(bv, iter), bvec_iter_offset(bv, iter) };
}

// Steps over bytes of the vector; the caller has checked bytes <= bi_size.
static inline void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter,
                                     unsigned int bytes)
{
    if (WARN_ONCE(bytes > iter->bi_size, "Attempted to advance past end of bvec iter\n")) {
        iter->bi_size = 0;
        return;
    }
    while (bytes) {
        unsigned int len = bvec_iter_len(bv, *iter);
        if (len > bytes)
            len = bytes;
        bytes -= len;
        iter->bi_size -= len;
        iter->bi_bvec_done += len;
        if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
            iter->bi_bvec_done = 0;
            iter->bi_idx++;
        }
    }
}

#define for_each_bvec(bvl, bio_vec, iter, start)                        \
    for (iter = (start); (iter).bi_size &&                              \
         ((bvl = bvec_iter_bvec((bio_vec), (iter))), 1);                \
         bvec_iter_advance((bio_vec), &(iter), (bvl).bv_len))

#define bio_iter_iovec(bio, iter)   bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter)    bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter)     bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter)  bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_page(bio)               bio_iter_page((bio), (bio)->bi_iter)
#define bio_offset(bio)             bio_iter_offset((bio), (bio)->bi_iter)
#define bio_iovec(bio)              bio_iter_iovec((bio), (bio)->bi_iter)

static inline void bio_advance_iter(struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
    iter->bi_sector += bytes >> 9;
    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
        iter->bi_size -= bytes;
    else
        bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

#define __bio_for_each_segment(bvl, bio, iter, start)                   \
    for (iter = (start);                                                \
         (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1);  \
         bio_advance_iter((bio), &(iter), (bvl).bv_len))

// Every remaining segment of a bio, as struct bio_vec values.
#define bio_for_each_segment(bvl, bio, iter)                            \
    __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// Every entry from 0 to bi_vcnt, regardless of the iterator (owners only).
#define bio_for_each_segment_all(bvl, bio, i)                           \
    for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

#define bio_iter_last(bvec, iter)   ((iter).bi_size == (bvec).bv_len)

static inline unsigned int bio_segments(struct bio *bio)
{
    unsigned int segs = 0;
    struct bio_vec bv;
    struct bvec_iter iter;
    // Discard and write-same bios have no walkable vector.
    if (bio->bi_rw & REQ_DISCARD)
        return 1;
    if (bio->bi_rw & REQ_WRITE_SAME)
        return 1;
    bio_for_each_segment(bv, bio, iter)
        segs++;
    return segs;
}
static inline bool bio_multiple_segments(struct bio *bio)
{
    return bio->bi_iter.bi_size != bio_iovec(bio).bv_len;
}

// Physical address of a segment; PAE: 64-bit.
static inline phys_addr_t bvec_to_phys(const struct bio_vec *bv)
{
    return page_to_phys(bv->bv_page) + bv->bv_offset;
}
// The second segment starts where the first ends.
#define __BIOVEC_PHYS_MERGEABLE(vec1, vec2)                             \
    ((bvec_to_phys((vec1)) + (vec1)->bv_len) == bvec_to_phys((vec2)))
// In a Xen guest, frames next to each other in guest memory need not be so
// in machine memory, which is what a device sees.
#define BIOVEC_PHYS_MERGEABLE(vec1, vec2)                               \
    (__BIOVEC_PHYS_MERGEABLE(vec1, vec2) &&                             \
     (!xen_domain() || xen_biovec_phys_mergeable((vec1), (vec2))))
#define __BIO_SEG_BOUNDARY(addr1, addr2, mask)                          \
    (((addr1) | (mask)) == ((addr2) | (mask)))
// The first's start and the second's last byte lie in one window of mask.
#define BIOVEC_SEG_BOUNDARY(q, b1, b2)                                  \
    __BIO_SEG_BOUNDARY(bvec_to_phys((b1)), bvec_to_phys((b2)) + (b2)->bv_len - 1, \
                       queue_segment_boundary((q)))

// ---- Bio lists ---------------------------------------------------------------

static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
#define BIO_EMPTY_LIST { nullptr, nullptr }
#define bio_list_for_each(bio, bl) \
    for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline unsigned int bio_list_size(const struct bio_list *bl)
{
    unsigned int sz = 0;
    for (struct bio *bio = bl->head; bio; bio = bio->bi_next)
        sz++;
    return sz;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = bl->head;
    bl->head = bio;
    if (!bl->tail)
        bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->head)
        bl2->tail->bi_next = bl->head;
    else
        bl->tail = bl2->tail;
    bl->head = bl2->head;
}
static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    if (bio) {
        bl->head = bl->head->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    bl->head = bl->tail = nullptr;
    return bio;
}
