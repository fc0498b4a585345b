// Queue limits themselves: defaults, stacking of a component's limits into
// a top device's, and alignment at an offset. No queue is touched here, so
// the host tests run this file as it is.
#include <tovra/blk_limits.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/lcm.h>
#include <tovra/printk.h>
#include <x86/page_types.h>

namespace {

// The smaller of two limits where 0 means "no limit".
template <typename T>
T min_not_zero(T a, T b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

} // namespace

extern "C" void blk_set_default_limits(struct queue_limits *lim)
{
    unsigned char raid = lim->raid_partial_stripes_expensive;
    // Everything not listed below is 0.
    *lim = {};
    lim->raid_partial_stripes_expensive = raid;
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->max_write_same_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->discard_zeroes_data = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->bounce_pfn = 0;    // blk_queue_bounce_limit sets it
    lim->alignment_offset = 0;
    lim->io_opt = 0;
    lim->misaligned = 0;
    lim->cluster = 1;
}
EXPORT_SYMBOL(blk_set_default_limits);

// The largest values, so that stacking takes each component's own.
extern "C" void blk_set_stacking_limits(struct queue_limits *lim)
{
    blk_set_default_limits(lim);
    lim->discard_zeroes_data = 1;
    lim->max_segments = 65535;
    lim->max_hw_sectors = 0xffffffffU;
    lim->max_sectors = 0xffffffffU;
    lim->max_segment_size = 0xffffffffU;
    lim->max_write_same_sectors = 0xffffffffU;
}
EXPORT_SYMBOL(blk_set_stacking_limits);

extern "C" void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors)
{
    // One page is the least a device must take; compared in sectors, as
    // bytes a large limit wraps to below a page.
    if (max_hw_sectors < (PAGE_SIZE >> 9)) {
        max_hw_sectors = 1 << (PAGE_SHIFT - 9);
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_hw_sectors);
    }
    limits->max_hw_sectors = max_hw_sectors;
    limits->max_sectors = min(max_hw_sectors, (unsigned int)BLK_DEF_MAX_SECTORS);
}
EXPORT_SYMBOL(blk_limits_max_hw_sectors);

extern "C" void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
    limits->io_min = min;
    if (limits->io_min < limits->logical_block_size)
        limits->io_min = limits->logical_block_size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
}
EXPORT_SYMBOL(blk_limits_io_min);

extern "C" void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt)
{
    limits->io_opt = opt;
}
EXPORT_SYMBOL(blk_limits_io_opt);

// Bytes from sector to the next physically aligned block of a component
// whose first aligned block is alignment_offset bytes in.
extern "C" int queue_limit_alignment_offset(struct queue_limits *lim, sector_t sector)
{
    unsigned int granularity = max(lim->physical_block_size, lim->io_min);
    if (!granularity)
        return 0;
    unsigned int alignment = (unsigned int)((sector << 9) & (granularity - 1));
    return (granularity + lim->alignment_offset - alignment) & (granularity - 1);
}

extern "C" int queue_limit_discard_alignment(struct queue_limits *lim, sector_t sector)
{
    if (!lim->max_discard_sectors)
        return 0;
    unsigned int granularity = lim->discard_granularity >> 9;
    if (!granularity)
        return 0;
    // Alignment of the discard window, then of this sector in it; the
    // granularity need not be a power of two.
    unsigned int alignment = lim->discard_alignment >> 9;
    unsigned int offset = (unsigned int)(sector % granularity);
    return ((granularity + alignment - offset) % granularity) << 9;
}

// Combines component b, which starts at sector start of the top device,
// into t. Returns 0, or -1 after marking t misaligned when b's alignment
// conflicts with what t already requires; the other limits are combined
// regardless.
extern "C" int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
    unsigned int top, bottom, alignment;
    int ret = 0;

    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    alignment = queue_limit_alignment_offset(b, start);

    // The top's granularity plus its offset must be a multiple of the
    // component's, or the other way round.
    if (t->alignment_offset != alignment) {
        top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) & (min(top, bottom) - 1)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    t->io_opt = (unsigned int)lcm(t->io_opt, b->io_opt);
    t->cluster &= b->cluster;
    t->discard_zeroes_data &= b->discard_zeroes_data;

    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }

    t->raid_partial_stripes_expensive =
        max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

    t->alignment_offset = (unsigned int)lcm(t->alignment_offset, alignment) &
                          (max(t->physical_block_size, t->io_min) - 1);
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }

    if (b->discard_granularity) {
        alignment = queue_limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            top = t->discard_granularity + t->discard_alignment;
            bottom = b->discard_granularity + alignment;
            // Different alignments are fine when one window contains the other.
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = (unsigned int)lcm(t->discard_alignment, alignment) %
                               t->discard_granularity;
    }
    return ret;
}
EXPORT_SYMBOL(blk_stack_limits);
