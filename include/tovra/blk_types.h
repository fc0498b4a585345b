#pragma once
// The types every block-I/O path shares: the bio with its segment vector and
// iterator, lists of bios, and the request flag bits that a bio's bi_rw and a
// request's cmd_flags have in common.
#include <tovra/types.h>

struct bio;
struct bio_set;
struct block_device;
struct io_context;
struct cgroup_subsys_state;
struct bio_integrity_payload;
struct page;

typedef void (bio_end_io_t)(struct bio *bio, int error);

// One piece of a page.
struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;        // bytes
    unsigned int bv_offset;     // bytes into the page
};
static_assert(sizeof(struct bio_vec) == 12);

// A position in a bio's vector. Stepping yields pieces of at most
// bv_len - bi_bvec_done bytes of entry bi_idx, and never more than bi_size.
struct bvec_iter {
    sector_t bi_sector;         // 512-byte units
    unsigned int bi_size;       // bytes left
    unsigned int bi_idx;        // current entry of bi_io_vec
    unsigned int bi_bvec_done;  // bytes of that entry already consumed
};
static_assert(sizeof(struct bvec_iter) == 20);

// Fields are in this order for everyone who reads them: bio_reset clears
// every byte before bi_max_vecs, and bi_inline_vecs must come last.
struct bio {
    struct bio *bi_next;            // request chain, bio_list or dirty list
    struct block_device *bi_bdev;
    unsigned long bi_flags;         // BIO_* bits; the top four hold the vector-pool index
    unsigned long bi_rw;            // REQ_* bits 0-15; the I/O priority in the top 16
    struct bvec_iter bi_iter;

    // Physical segments after joining adjacent pages; valid with BIO_SEG_VALID.
    unsigned int bi_phys_segments;
    // Bytes of the first and of the last physical segment, for merge tests.
    unsigned int bi_seg_front_size;
    unsigned int bi_seg_back_size;

    atomic_t bi_remaining;          // completions still due: 1 + chained children
    bio_end_io_t *bi_end_io;
    void *bi_private;               // the callback's data; the parent when chained

    struct io_context *bi_ioc;
    struct cgroup_subsys_state *bi_css;
    struct bio_integrity_payload *bi_integrity;

    unsigned short bi_vcnt;         // entries of bi_io_vec in use
    unsigned short bi_max_vecs;     // capacity of bi_io_vec; not cleared by bio_reset
    atomic_t bi_cnt;                // references
    struct bio_vec *bi_io_vec;      // inline, from a vector pool, or a fast clone's source's
    struct bio_set *bi_pool;        // null for a bio of the general allocator
    struct bio_vec bi_inline_vecs[];
};
static_assert(__builtin_offsetof(struct bio, bi_iter) == 16);
static_assert(__builtin_offsetof(struct bio, bi_max_vecs) == 74);
static_assert(sizeof(struct bio) == 88);

// bi_flags bits.
#define BIO_UPTODATE        0   // no completion with an error yet
#define BIO_EOF             2   // access beyond the end of the device was attempted
#define BIO_SEG_VALID       3   // bi_phys_segments is valid
#define BIO_CLONED          4   // does not own its vector; must not be extended
#define BIO_BOUNCED         5   // a bounce bio; the original is in bi_private
#define BIO_USER_MAPPED     6   // the vector holds pinned user pages
#define BIO_NULL_MAPPED     8   // copy bio whose user side is not copied back
#define BIO_QUIET           10  // do not log completion errors
#define BIO_OWNS_VEC        13  // the vector came from a vector pool
#define BIO_RESET_BITS      13  // bits from here up survive bio_reset
#define BIO_RESET_BYTES     __builtin_offsetof(struct bio, bi_max_vecs)

#define BIO_POOL_BITS       4
#define BIO_POOL_NONE       ((1UL << BIO_POOL_BITS) - 1)
#define BIO_POOL_OFFSET     (32 - BIO_POOL_BITS)
#define BIO_POOL_MASK       (1UL << BIO_POOL_OFFSET)
#define BIO_POOL_IDX(bio)   ((bio)->bi_flags >> BIO_POOL_OFFSET)

#define bio_flagged(bio, flag)  (((bio)->bi_flags & (1UL << (flag))) != 0)

// The I/O priority in the top half of bi_rw.
#define BIO_PRIO_SHIFT      16
#define bio_prio(bio)       ((unsigned short)((bio)->bi_rw >> BIO_PRIO_SHIFT))
#define bio_prio_valid(bio) ioprio_valid(bio_prio(bio))
#define bio_set_prio(bio, prio)                                              \
    do {                                                                     \
        (bio)->bi_rw &= (1UL << BIO_PRIO_SHIFT) - 1;                         \
        (bio)->bi_rw |= (unsigned long)(unsigned short)(prio) << BIO_PRIO_SHIFT; \
    } while (0)

// A singly linked list of bios through bi_next, with its tail for appends.
struct bio_list {
    struct bio *head;
    struct bio *tail;
};

// Request flag bits: bit numbers of a request's cmd_flags; a bio carries the
// ones below 16 in bi_rw.
enum rq_flag_bits {
    __REQ_WRITE,                // not set: read
    __REQ_FAILFAST_DEV,         // no retries on device errors
    __REQ_FAILFAST_TRANSPORT,   // no retries on transport errors
    __REQ_FAILFAST_DRIVER,      // no retries on driver errors
    __REQ_SYNC,                 // someone waits for it
    __REQ_META,                 // file-system metadata
    __REQ_PRIO,                 // boosted priority
    __REQ_DISCARD,
    __REQ_SECURE,               // secure discard
    __REQ_WRITE_SAME,
    __REQ_NOIDLE,               // no idling expected after it
    __REQ_FUA,                  // forced unit access
    __REQ_FLUSH,                // cache flush before the data
    __REQ_RAHEAD,               // read-ahead: may fail at once
    __REQ_THROTTLED,            // already passed the throttling policy
    __REQ_SORTED,               // in the elevator's sort
    __REQ_SOFTBARRIER,          // no reordering across it
    __REQ_NOMERGE,
    __REQ_STARTED,              // handed to the driver
    __REQ_DONTPREP,             // the driver has prepared it
    __REQ_QUEUED,               // holds a legacy tag
    __REQ_ELVPRIV,              // carries scheduler-private data
    __REQ_FAILED,
    __REQ_QUIET,                // do not log errors
    __REQ_PREEMPT,              // jump ahead of a stopped or suspended queue
    __REQ_ALLOCED,              // from a request list's pool
    __REQ_COPY_USER,            // pass-through data copied from user space
    __REQ_FLUSH_SEQ,            // in the flush sequence
    __REQ_IO_STAT,              // counted in the disk statistics
    __REQ_MIXED_MERGE,          // bios with differing fail-fast bits
    __REQ_KERNEL,               // data in kernel memory
    __REQ_PM,                   // power-management request
    __REQ_END,                  // last of a batch handed to a driver
    __REQ_NR_BITS,
};
static_assert(__REQ_NR_BITS == 33);

#define REQ_WRITE           (1ULL << __REQ_WRITE)
#define REQ_FAILFAST_DEV    (1ULL << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1ULL << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1ULL << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC            (1ULL << __REQ_SYNC)
#define REQ_META            (1ULL << __REQ_META)
#define REQ_PRIO            (1ULL << __REQ_PRIO)
#define REQ_DISCARD         (1ULL << __REQ_DISCARD)
#define REQ_SECURE          (1ULL << __REQ_SECURE)
#define REQ_WRITE_SAME      (1ULL << __REQ_WRITE_SAME)
#define REQ_NOIDLE          (1ULL << __REQ_NOIDLE)
#define REQ_FUA             (1ULL << __REQ_FUA)
#define REQ_FLUSH           (1ULL << __REQ_FLUSH)
#define REQ_RAHEAD          (1ULL << __REQ_RAHEAD)
#define REQ_THROTTLED       (1ULL << __REQ_THROTTLED)
#define REQ_SORTED          (1ULL << __REQ_SORTED)
#define REQ_SOFTBARRIER     (1ULL << __REQ_SOFTBARRIER)
#define REQ_NOMERGE         (1ULL << __REQ_NOMERGE)
#define REQ_STARTED         (1ULL << __REQ_STARTED)
#define REQ_DONTPREP        (1ULL << __REQ_DONTPREP)
#define REQ_QUEUED          (1ULL << __REQ_QUEUED)
#define REQ_ELVPRIV         (1ULL << __REQ_ELVPRIV)
#define REQ_FAILED          (1ULL << __REQ_FAILED)
#define REQ_QUIET           (1ULL << __REQ_QUIET)
#define REQ_PREEMPT         (1ULL << __REQ_PREEMPT)
#define REQ_ALLOCED         (1ULL << __REQ_ALLOCED)
#define REQ_COPY_USER       (1ULL << __REQ_COPY_USER)
#define REQ_FLUSH_SEQ       (1ULL << __REQ_FLUSH_SEQ)
#define REQ_IO_STAT         (1ULL << __REQ_IO_STAT)
#define REQ_MIXED_MERGE     (1ULL << __REQ_MIXED_MERGE)
#define REQ_KERNEL          (1ULL << __REQ_KERNEL)
#define REQ_PM              (1ULL << __REQ_PM)
#define REQ_END             (1ULL << __REQ_END)

#define REQ_FAILFAST_MASK   (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
// What a request takes over from a bio and what a clone keeps.
#define REQ_COMMON_MASK     (REQ_WRITE | REQ_FAILFAST_MASK | REQ_SYNC | REQ_META | REQ_PRIO | \
                             REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME | REQ_NOIDLE |       \
                             REQ_FUA | REQ_FLUSH)
#define REQ_CLONE_MASK      REQ_COMMON_MASK
static_assert(REQ_COMMON_MASK == 0x1fffULL);
// A request with any of these is never merged with another.
#define REQ_NOMERGE_FLAGS   (REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA)

// Directions and the usual flag combinations of submitters.
#ifndef READ
#define READ                0
#endif
#ifndef WRITE
#define WRITE               1
#endif
#define RW_MASK             REQ_WRITE
#define READA               REQ_RAHEAD
#define READ_SYNC           (READ | REQ_SYNC)
#define WRITE_SYNC          (WRITE | REQ_SYNC | REQ_NOIDLE)
#define WRITE_ODIRECT       (WRITE | REQ_SYNC)
#define WRITE_FLUSH         (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH)
#define WRITE_FUA           (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FUA)
#define WRITE_FLUSH_FUA     (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FUA)

// What a queue's merge_bvec_fn is asked about: the bio the page would join.
struct bvec_merge_data {
    struct block_device *bi_bdev;
    sector_t bi_sector;
    unsigned int bi_size;
    unsigned long bi_rw;
};
