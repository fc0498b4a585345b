#pragma once
// What a device accepts: transfer sizes, segment shape, block sizes and
// alignment, discard and write-same. Drivers set them through the setters
// of blk_settings; stacking drivers combine their components' limits with
// blk_stack_limits. Portable: the host tests use it too.
#include <tovra/types.h>

// Sizes are in 512-byte sectors unless a comment says bytes.
struct queue_limits {
    unsigned long bounce_pfn;           // highest page frame the device reaches
    unsigned long seg_boundary_mask;    // no segment crosses a boundary of mask + 1

    unsigned int max_hw_sectors;        // largest request the hardware takes
    unsigned int max_sectors;           // largest file-system request, <= max_hw_sectors
    unsigned int max_segment_size;      // bytes per scatter-gather entry
    unsigned int physical_block_size;   // bytes
    unsigned int alignment_offset;      // bytes to the first physically aligned block
    unsigned int io_min;                // bytes
    unsigned int io_opt;                // bytes; 0 when not reported
    unsigned int max_discard_sectors;   // 0: no discard
    unsigned int max_write_same_sectors; // 0: no write-same
    unsigned int discard_granularity;   // bytes
    unsigned int discard_alignment;     // bytes

    unsigned short logical_block_size;  // bytes per device sector number
    unsigned short max_segments;
    unsigned short max_integrity_segments;

    unsigned char misaligned;           // stacking found an alignment conflict
    unsigned char discard_misaligned;
    unsigned char cluster;              // adjacent pages may share a segment
    unsigned char discard_zeroes_data;
    unsigned char raid_partial_stripes_expensive;
};
static_assert(sizeof(struct queue_limits) == 64);
static_assert(__builtin_offsetof(struct queue_limits, logical_block_size) == 52);

#define BLK_MAX_SEGMENTS            128
#define BLK_SAFE_MAX_SECTORS        255
#define BLK_DEF_MAX_SECTORS         1024
#define BLK_MAX_SEGMENT_SIZE        65536
#define BLK_SEG_BOUNDARY_MASK       0xFFFFFFFFUL
#define BLK_MAX_RQ_SECTORS          8388607U    // UINT_MAX >> 9: a request's bytes fit 32 bits
#define BLKDEV_MIN_RQ               4
#define BLKDEV_MAX_RQ               128         // default nr_requests
#define BLK_BATCH_REQ               32          // default nr_batching

#define BLK_BOUNCE_HIGH     ((u64)blk_max_low_pfn << PAGE_SHIFT)
#define BLK_BOUNCE_ANY      ((u64)blk_max_pfn << PAGE_SHIFT)
#define BLK_BOUNCE_ISA      (0xffffffULL)       // the last byte ISA DMA reaches

// Limits of a queue that only the segment code reads (q: struct
// request_queue *; macros, so that this header needs no queue type).
#define queue_segment_boundary(q)   ((q)->limits.seg_boundary_mask)
#define queue_bounce_pfn(q)         ((q)->limits.bounce_pfn)
#define queue_max_integrity_segments(q) ((q)->limits.max_integrity_segments)
#define blk_queue_cluster(q)        ((q)->limits.cluster)

struct request_queue;
struct block_device;
struct gendisk;

extern "C" {
// Highest low-memory page frame less one, and highest page frame less one
// (blk_settings_init).
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;

void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
// 0, or -1 when the component's alignment conflicts with the top's.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
// Bytes from lba (in sectors) to the next physically aligned block.
int queue_limit_alignment_offset(struct queue_limits *lim, sector_t sector);
int queue_limit_discard_alignment(struct queue_limits *lim, sector_t sector);

// Setters of a queue's limits and DMA settings. Drivers call them before
// the queue is in use; they take no lock.
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_flush(struct request_queue *q, unsigned int flush);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
// The setters of the queue's callbacks (blk_queue_make_request,
// blk_queue_prep_rq, blk_queue_merge_bvec, blk_queue_dma_drain ...) are
// declared with the callback types in blkdev.h.

// The "queue" directory of a disk; registering it ends the queue's initial
// bypass.
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
}
