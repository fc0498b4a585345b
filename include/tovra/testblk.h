#pragma once
// The RAM-backed test disk: test infrastructure, not a driver for hardware.
// Disks of RAM pages (high memory allowed) named testblk0, testblk1, ...,
// in one of three queue forms, with run-time failure injection and counters
// of what the driver did, so that tests of the block layer, the buffer
// cache, writeback and the sync calls have a disk to work on.
//
// Boot and module options (prefix "testblk."): nr_disks, size_mb (or
// sectors, which wins when set), lbs (logical block size), pbs (physical),
// max_sectors, max_segments, mode (0 bio-based, 1 request-based, 2
// multi-queue), nr_hw_queues, queue_depth, wc (write cache: flushes are
// accepted and counted), fua, discard, highmem, latency_ms (completion from
// a work item that long after submission; 0 completes at once), deferred
// (complete from a work item even with no latency), bounce (the pages the
// disk reaches: 0 all, 1 low memory only, 2 the ISA DMA range only; I/O
// that names a page beyond fails with -EIO and counts in "unreachable", so
// that the block layer's bouncing is seen to work), medium_phys (the first
// disk's medium is the physical memory from that address on, which
// "memmap=SIZE$ADDR" keeps from every other use: it outlives a reset, and
// with a file-backed memory QEMU's exit too; refused unless all of it is so
// reserved).
//
// Per disk, /sys/block/testblkN/testblk/ holds "writes", "write_sectors",
// "reads", "read_sectors", "flushes", "fua_writes", "discards", "unreachable" (read-only
// counters, "%lu\n"), "latency_ms" (read-write) and "fail": reading it lists
// the armed ranges one a line ("read|write|rw START COUNT"); writing
// "read START COUNT", "write START COUNT" or "rw START COUNT" arms a range of
// sectors whose I/O fails with -EIO (nothing of such an I/O is transferred),
// "clear" disarms all; "event" (write-only) takes "media_change" or
// "eject_request" and reports that event at the next check of the disk.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

struct gendisk;
struct request_queue;
struct request;
struct bio;
struct page;

enum testblk_mode {
    TESTBLK_MODE_BIO = 0,
    TESTBLK_MODE_RQ = 1,
    TESTBLK_MODE_MQ = 2,
};

// What the disk reaches (testblk_config.bounce).
enum testblk_bounce {
    TESTBLK_BOUNCE_NONE = 0,        // every page
    TESTBLK_BOUNCE_HIGH = 1,        // low memory
    TESTBLK_BOUNCE_ISA = 2,         // the ISA DMA range
};

#define TESTBLK_FAIL_READ   0x1
#define TESTBLK_FAIL_WRITE  0x2
#define TESTBLK_MAX_FAIL    8
#define TESTBLK_MINORS      16

struct testblk_config {
    sector_t sectors;               // 512-byte sectors; a multiple of lbs / 512
    unsigned int lbs;               // logical block size: 512 .. 4096, a power of two
    unsigned int pbs;               // physical block size; 0: lbs
    unsigned int max_sectors;       // 0: the queue default
    unsigned int max_segments;      // 0: the queue default
    int mode;                       // enum testblk_mode
    unsigned int nr_hw_queues;      // multi-queue: hardware contexts
    unsigned int queue_depth;       // multi-queue: tags per context
    bool write_cache;
    bool fua;
    bool discard;
    bool highmem;                   // storage pages from high memory
    bool deferred;                  // complete from a work item
    unsigned int latency_ms;        // delay of deferred completions
    unsigned int bounce;            // enum testblk_bounce
    unsigned long medium_pfn;       // first frame of a medium in memory kept from the
                                    // allocator ("memmap="); 0: pages of its own
};

struct testblk_fail_range {
    sector_t start;
    sector_t count;                 // 0: slot unused
    unsigned int rw;                // TESTBLK_FAIL_*
};

struct testblk_counters {
    atomic_long_t writes;           // write commands with data
    atomic_long_t write_sectors;
    atomic_long_t reads;
    atomic_long_t read_sectors;
    atomic_long_t flushes;          // empty flushes and flush-prefixed writes
    atomic_long_t fua_writes;
    atomic_long_t discards;
    atomic_long_t unreachable;      // I/O refused for a page beyond the bounce limit
};

struct testblk_dev {
    int index;                      // N of testblkN
    struct testblk_config cfg;
    struct gendisk *disk;
    struct request_queue *queue;
    struct page **pages;            // the medium, one page per 8 sectors
    unsigned long nr_pages;
    void *medium_map;               // a reserved medium's mapping (cfg.medium_pfn)

    spinlock_t lock;                // guards fail and the pending lists
    spinlock_t queue_lock;          // the request form's queue lock
    struct testblk_fail_range fail[TESTBLK_MAX_FAIL];
    struct testblk_counters count;

    // Deferred completions: bios (bio form) or requests in order of arrival.
    struct bio *pending_bio_head;
    struct bio *pending_bio_tail;
    struct list_head pending_rq;
    struct delayed_work complete_work;

    atomic_t events;                // DISK_EVENT_* raised through "event", not yet seen
    struct list_head node;          // in testblk_devices
    void *scsi;                     // the pass-through medium description

    // Protection bytes of an integrity profile, kept beside the medium:
    // prot_tuple bytes per prot_interval bytes of data (none while null).
    u8 *prot;
    unsigned int prot_tuple;
    unsigned int prot_interval;
};

extern "C" {
extern int testblk_major;

// A new disk, added and visible (its partitions scanned), or an error
// pointer. May sleep.
struct testblk_dev *testblk_create(const struct testblk_config *cfg);
// Deletes the disk; in-flight I/O must be over (no open files left).
void testblk_destroy(struct testblk_dev *dev);
// The boot-created disk of that index, or NULL.
struct testblk_dev *testblk_find(int index);
// Default configuration from the module options.
void testblk_default_config(struct testblk_config *cfg);

// Arms a failing range (rw: TESTBLK_FAIL_*); -ENOSPC when all slots are
// taken, -EINVAL for an empty range or mask.
int testblk_fail_add(struct testblk_dev *dev, unsigned int rw, sector_t start, sector_t count);
void testblk_fail_clear(struct testblk_dev *dev);

// Keeps tuple_size protection bytes per interval bytes of data beside the
// medium (zeroed), which bios carrying an integrity payload write and read
// with their data; tuple_size 0 drops the store. Only while the disk is
// idle; the profile itself is the caller's (blk_integrity_register).
// 0, -EINVAL or -ENOMEM.
int testblk_set_protection(struct testblk_dev *dev, unsigned int tuple_size,
                           unsigned int interval);

// Reads or writes the medium directly, past the block layer (for tests that
// check what reached the disk). 0 or -EINVAL beyond the end.
int testblk_medium_rw(struct testblk_dev *dev, bool write, u64 pos, void *buf, size_t len);
}
