// Dirty and writeback state of page-cache pages, the generic loop that
// writes a mapping's dirty pages, and the dirty-page tunables.
#include <tovra/memcontrol.h>
#include <tovra/blkdev.h>
#include <tovra/buffer_head.h>
#include <tovra/sysctl.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/pagevec.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/timer.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/rculist.h>
#include <tovra/panic.h>
#include <tovra/math64.h>
#include <tovra/signal.h>
#include <tovra/init.h>
#include <tovra/task_io_accounting_ops.h>
#include <trace/events/writeback.h>

// Decides when dirty page-cache pages must be written, how long tasks that dirty them must pause,
// and which page and tree bits record their state. The tunables below feed global_dirty_limits,
// whose two thresholds drive the rate limit, the per-device shares and the pauses. A page enters
// through set_page_dirty, is counted in account_page_dirtied, and its writer then calls
// balance_dirty_pages_ratelimited, which sleeps in balance_dirty_pages when too much is dirty.
// write_cache_pages takes pages out again: it locks a page, clears its dirty bit and hands it to
// the file system. Finished writeback feeds the completion shares and bandwidth estimates from
// which the next pauses are computed.
int dirty_background_ratio = 10;
// Zero means that dirty_background_ratio is in use; any other value takes precedence over the
// ratio. The sysctl handlers keep the pair exclusive by zeroing the other member.
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// In hundredths of a second, so 500 is five seconds; dirty_centisecs_to_jiffies does the
// conversion.
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
// Used both as a flag and as a delay: non-zero keeps balance_dirty_pages from starting background
// writeback on its way out, and the value is the quiet time in jiffies that laptop_io_completion
// waits for.
int laptop_mode;

// Every function keeps C linkage: these names show in traces.
extern "C" {

// The hard limit in use: follows the computed one up at once, down slowly.
unsigned long global_dirty_limit;
// Pages one CPU may dirty between checks of the limits.
unsigned long ratelimit_pages = 32;

// Each device's share of recent writeback completions, aged every period.
struct fprop_global writeout_completions;
static void writeout_period(unsigned long t);
static DEFINE_TIMER(writeout_period_timer, writeout_period, 0, 0);
// The jiffy at which the current aging period ends. 0 is reserved for "timer stopped", which is
// why a computed deadline of 0 is stored as 1.
unsigned long writeout_period_time;
static constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;

// Dirtyable memory of the high-memory zones, at most total.
static unsigned long highmem_dirtyable_memory(unsigned long total)
{
    // Signed arithmetic, because the reserve can exceed the free pages; an unsigned difference
    // would wrap to a huge amount. The cap at total lets global_dirtyable_memory subtract the
    // result without going below zero.
    long x = 0;
    struct zone *z = &NODE_DATA(0)->node_zones[ZONE_HIGHMEM];
    x += (long)zone_page_state(z, NR_FREE_PAGES) - (long)z->dirty_balance_reserve;
    if (x < 0)
        x = 0;
    x += (long)(zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE));
    if (x < 0)
        return 0;
    return min((unsigned long)x, total);
}

// Free pages beyond the reserve plus the file pages on both LRU lists: memory that could hold
// dirty cache. High memory is taken out unless vm_highmem_is_dirtyable is set. The result is at
// least 1 because zone_dirty_ok divides by it.
extern "C" unsigned long global_dirtyable_memory(void)
{
    long x = (long)global_page_state(NR_FREE_PAGES) - (long)dirty_balance_reserve;
    if (x < 0)
        x = 0;
    unsigned long ux = (unsigned long)x;
    ux += global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_ACTIVE_FILE);
    if (!vm_highmem_is_dirtyable)
        ux -= highmem_dirtyable_memory(ux);
    return ux + 1;  // never 0
}

// Pages that hold bytes, rounded up. The sizes come from /proc/sys/vm with
// no upper bound: adding a page less a byte first would wrap the largest
// ones to a limit of 0 pages.
static unsigned long bytes_to_pages_up(unsigned long bytes)
{
    // With 4096-byte pages, 4097 bytes give 1 + 1 = 2 pages and 8192 bytes give exactly 2.
    return bytes / PAGE_SIZE + (bytes % PAGE_SIZE != 0);
}

// Computes both thresholds in pages for the calling task. With 1,000,000 dirtyable pages and the
// default ratios, background is 100,000 and dirty 200,000. The results depend on current, so two
// tasks can see different limits at the same moment.
extern "C" void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    unsigned long background, dirty;
    unsigned long available_memory = 0;
    // Counting dirtyable memory is needed only if at least one limit is still a ratio.
    if (!vm_dirty_bytes || !dirty_background_bytes)
        available_memory = global_dirtyable_memory();
    if (vm_dirty_bytes)
        dirty = bytes_to_pages_up(vm_dirty_bytes);
    else
        dirty = ((unsigned long)vm_dirty_ratio * available_memory) / 100;
    if (dirty_background_bytes)
        background = bytes_to_pages_up(dirty_background_bytes);
    else
        background = ((unsigned long)dirty_background_ratio * available_memory) / 100;
    // Background writeback has to start before dirtiers hit the hard limit, so a background value
    // at or above it is cut to half: a hard limit of 1,000 with a background of 5,000 gives 500.
    if (background >= dirty)
        background = dirty / 2;
    struct task_struct *tsk = current;
    // Real-time tasks and those marked PF_LESS_THROTTLE get a quarter more room, 250,000 instead
    // of 200,000 pages, so ordinary dirtiers are held back before them. Raising both values keeps
    // background below dirty.
    if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
    trace_global_dirty_state(background, dirty);
}

// The same sum as global_dirtyable_memory for one zone, but without the added 1: an empty zone
// yields 0, so use the result as a factor and not as a divisor.
static unsigned long zone_dirtyable_memory(struct zone *zone)
{
    long nr = (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->dirty_balance_reserve;
    if (nr < 0)
        nr = 0;
    return (unsigned long)nr + zone_page_state(zone, NR_INACTIVE_FILE) +
           zone_page_state(zone, NR_ACTIVE_FILE);
}

// Whether the zone holds no more than its proportional part of the dirty limit. With a byte limit
// worth 100,000 pages and a zone with 250,000 of 1,000,000 dirtyable pages, the zone may hold
// 25,000. Pages under writeback count too, since they cannot be reclaimed yet. The product is
// taken in 64 bits before the division to keep it from overflowing.
extern "C" bool zone_dirty_ok(struct zone *zone)
{
    unsigned long zone_memory = zone_dirtyable_memory(zone);
    unsigned long dirty;
    if (vm_dirty_bytes)
        dirty = (unsigned long)((u64)bytes_to_pages_up(vm_dirty_bytes) * zone_memory /
                                global_dirtyable_memory());
    else
        dirty = (unsigned long)vm_dirty_ratio * zone_memory / 100;
    struct task_struct *tsk = current;
    if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk))
        dirty += dirty / 4;
    return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
               zone_page_state(zone, NR_WRITEBACK) <= dirty;
}

// Splits a global threshold among devices by their recent share of completed writeback. With dirty
// 1,000, bdi_min_ratio 10, a completion share of 1/2 and a min_ratio of 10, the device gets 900 /
// 2 + 100 = 550 pages. max_ratio caps the sum. The min_ratio part is added whatever the completion
// share, so a device that has written nothing lately can still get some room.
extern "C" unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
    u64 bdi_dirty = (u64)dirty * (100 - READ_ONCE(bdi_min_ratio)) / 100;
    bdi_dirty *= numerator;
    // Before any completion has been counted the denominator may be 0; the share is then 0 and
    // just the min_ratio part remains.
    bdi_dirty = denominator ? bdi_dirty / denominator : 0;
    bdi_dirty += (u64)dirty * bdi->min_ratio / 100;
    if (bdi_dirty > (u64)dirty * bdi->max_ratio / 100)
        bdi_dirty = (u64)dirty * bdi->max_ratio / 100;
    return (unsigned long)bdi_dirty;
}

// Completion accounting of one written page; interrupts are off.
static void __bdi_writeout_inc(struct backing_dev_info *bdi)
{
    inc_bdi_stat(bdi, BDI_WRITTEN);
    __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, (int)bdi->max_prop_frac);
    // Start aging the proportions once completions happen again.
    if (!unlikely(READ_ONCE(writeout_period_time))) {
        // Reached while writeout_period_time is 0, so the first completion after an idle stretch
        // restarts the timer that writeout_period let lapse.
        writeout_period_time = round_jiffies_up(jiffies + VM_COMPLETIONS_PERIOD_LEN);
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

// For callers that have interrupts on: the per-CPU statistics and proportions underneath need them
// off for the whole update.
extern "C" void bdi_writeout_inc(struct backing_dev_info *bdi)
{
    unsigned long flags;
    local_irq_save(flags);
    __bdi_writeout_inc(bdi);
    local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(bdi_writeout_inc);

// Timer callback that ages the completion shares and re-arms itself while there is something left
// to age. A late timer catches up in one go: with a period of 750 jiffies and a timer 1,600 late,
// miss_periods is 2, three periods are aged, and the deadline moves on by 2,250 from the old one,
// so that the schedule does not drift.
static void writeout_period(unsigned long t)
{
    int miss_periods = (int)((jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
        writeout_period_time += (unsigned long)(miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        // Nothing happened: stop aging until the next completion.
        writeout_period_time = 0;
    }
}

// Recomputes what depends on the limits; called at start-up, when a CPU comes or goes, and when
// the hard limit is changed. It sets global_dirty_limit directly, so a lowered limit takes effect
// at once here instead of by the slow descent in global_update_bandwidth.
extern "C" void writeback_set_ratelimit(void)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    global_dirty_limit = dirty_thresh;
    // All CPUs together may dirty about 1/32 of the limit between forced checks: with 200,000
    // pages and 4 CPUs each gets 200,000 / 128 = 1,562. The floor of 16 keeps small limits from
    // forcing a check at nearly every page.
    ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

static int ratelimit_handler(struct notifier_block *self, unsigned long action, void *hcpu)
{
    // Masking CPU_TASKS_FROZEN makes CPUs that come and go during suspend and resume count like
    // ordinary hotplug.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static struct notifier_block ratelimit_nb = {
    .notifier_call = ratelimit_handler,
    .next = nullptr,
    .priority = 0,
};

// Bandwidth estimates, at most every BANDWIDTH_INTERVAL.
static constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;

// Moves global_dirty_limit towards thresh. A rise is taken over whole, a fall goes by 1/32 of the
// distance per interval: from 10,000 towards 6,800 the first step is 3,200 / 32 = 100. Falling
// slowly keeps tasks from suddenly finding themselves far above the limit when dirtyable memory
// shrinks.
static void global_update_bandwidth(unsigned long thresh, unsigned long dirty,
                                    unsigned long now)
{
    static DEFINE_SPINLOCK(dirty_lock);
    static unsigned long update_time;
    // A cheap test without the lock; it is repeated below under dirty_lock, because several tasks
    // may pass it together and only one of them may take the step.
    if (time_before(now, update_time + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&dirty_lock);
    if (time_after_eq(now, update_time + BANDWIDTH_INTERVAL)) {
        unsigned long limit = global_dirty_limit;
        if (limit < thresh) {
            limit = thresh;
        } else {
            // The limit does not sink below the pages that are dirty now; otherwise
            // bdi_position_ratio would return 0 and stop the dirtiers until writeback caught up.
            thresh = max(thresh, dirty);
            if (limit > thresh)
                limit -= (limit - thresh) >> 5;
        }
        global_dirty_limit = limit;
        update_time = now;
    }
    spin_unlock(&dirty_lock);
}

// Blends the rate of the last interval into write_bandwidth, weighted by its share of 1,024
// jiffies. With HZ 250, 50 jiffies, 100 pages written and an old estimate of 1,000, the result is
// (100 * 250 + 1,000 * 974) >> 10 = 975. elapsed must not be 0 for the long-interval branch's
// division, which its own test ensures.
static void bdi_update_write_bandwidth(struct backing_dev_info *bdi, unsigned long elapsed,
                                       unsigned long written)
{
    // The power of two above three seconds.
    constexpr unsigned long period = 1024, period_shift = 10;
    static_assert(period >= 3 * HZ && period / 2 < 3 * HZ);
    unsigned long avg = bdi->avg_write_bandwidth;
    unsigned long old = bdi->write_bandwidth;
    u64 bw = (u64)(written - bdi->written_stamp) * HZ;
    // After more than a full period the old estimate has no weight left, and period - elapsed
    // would wrap below zero; the plain rate of the interval replaces both figures.
    if (unlikely(elapsed > period)) {
        bw /= elapsed;
        avg = (unsigned long)bw;
        goto out;
    }
    bw += (u64)bdi->write_bandwidth * (period - elapsed);
    bw >>= period_shift;
    // The average moves an eighth of the way, and only if the old estimate lies between it and the
    // new one, that is, while the trend goes on in the same direction. Single spikes therefore do
    // not reach the average that the pacing code reads.
    if (avg > old && old >= (unsigned long)bw)
        avg -= (avg - old) >> 3;
    if (avg < old && old <= (unsigned long)bw)
        avg += (old - avg) >> 3;
out:
    bdi->write_bandwidth = (unsigned long)bw;
    bdi->avg_write_bandwidth = avg;
}

// ---------------------------------------------------------------------------
// Pacing of dirtiers. Rates are pages per second; ratios are fixed point
// with RATELIMIT_CALC_SHIFT fraction bits.

static constexpr int RATELIMIT_CALC_SHIFT = 10;
static constexpr long MAX_PAUSE = HZ / 5 > 1 ? HZ / 5 : 1;     // longest pause
// 128 KiB expressed in pages, 32 with 4 KiB pages: the number of pages per pause that
// bdi_min_pause aims for.
static constexpr long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);
static constexpr long MIN_PAUSE_PAGES = DIRTY_POLL_THRESH;

// Pages dirtied on this CPU since the last forced check, and the dirtied
// pages of tasks that exited before they were charged.
DEFINE_PER_CPU(int, bdp_ratelimits);
// balance_dirty_pages_ratelimited takes pages out of this count and adds them to the running
// task's own.
DEFINE_PER_CPU(int, dirty_throttle_leaks);

static inline long ilog2_ul(unsigned long v)
{
    // __fls is undefined for 0, hence the special case; 0 and 1 both give 0.
    return v ? (long)__fls(v) : 0;
}

static inline unsigned long roundup_pow_of_two_ul(unsigned long v)
{
    // 33 gives 64, while 32 stays 32 because the bit search looks at v - 1. Values up to 1 are
    // handled apart, since __fls must not see 0.
    return v <= 1 ? 1 : 1UL << (__fls(v - 1) + 1);
}

static inline unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    // Halfway between the thresholds: with 100,000 and 200,000 pages, nobody is paused up to
    // 150,000.
    return (thresh + bg_thresh) / 2;
}

static unsigned long hard_dirty_limit(unsigned long thresh)
{
    // While global_dirty_limit is still coming down after a drop of the threshold, the higher
    // value counts.
    return max(thresh, global_dirty_limit);
}

// 1.0 at the set point, 2.0 far below it, 0 at the limit (a cubic).
static long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty,
                                   unsigned long limit)
{
    // x is the signed distance from the set point, scaled so that the limit is near -1.0; the "|
    // 1" prevents a division by zero when both coincide. With set point 150 and limit 200, 100
    // dirty pages give about 1.94 and 175 give about 0.88. The cubic is flat around the set point,
    // so small fluctuations there hardly change the rate.
    long long x = div64_s64(((s64)setpoint - (s64)dirty) << RATELIMIT_CALC_SHIFT,
                            (s64)(limit - setpoint) | 1);
    long long pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
    if (pos_ratio < 0)
        pos_ratio = 0;
    if (pos_ratio > 2 << RATELIMIT_CALC_SHIFT)
        pos_ratio = 2 << RATELIMIT_CALC_SHIFT;
    return pos_ratio;
}

// How fast a dirtier of bdi may go, relative to the device's rate limit.
static unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh,
                                        unsigned long bg_thresh, unsigned long dirty,
                                        unsigned long bdi_thresh, unsigned long bdi_dirty)
{
    // Returns a fixed-point factor, 1,024 being 1.0. The global position gives the first value,
    // which the device's own position then scales. A result of 0 means full stop, and
    // balance_dirty_pages treats it as a separate case.
    unsigned long write_bw = bdi->avg_write_bandwidth;
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    if (unlikely(dirty >= limit))
        return 0;
    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = pos_ratio_polynom(setpoint, dirty, limit);

    if (unlikely(bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
        // Only the device's own figures count.
        if (bdi_dirty < 8)
            return (unsigned long)min_t(long long, pos_ratio * 2, 2 << RATELIMIT_CALC_SHIFT);
        if (bdi_dirty >= bdi_thresh)
            return 0;
        unsigned long bdi_bg_thresh = (unsigned long)div_u64((u64)bdi_thresh * bg_thresh, thresh);
        unsigned long bdi_setpoint = dirty_freerun_ceiling(bdi_thresh, bdi_bg_thresh);
        // A set point of 0 or one equal to the threshold leaves no control range for the cubic, so
        // the dirtier is stopped.
        if (bdi_setpoint == 0 || bdi_setpoint == bdi_thresh)
            return 0;
        long long bdi_pos_ratio = pos_ratio_polynom(bdi_setpoint, bdi_dirty, bdi_thresh);
        return (unsigned long)min(pos_ratio, bdi_pos_ratio);
    }

    // The device's share moves the set point and slope along its share
    // of the limit, so that it settles near its own set point.
    if (unlikely(bdi_thresh > thresh))
        bdi_thresh = thresh;
    // Lifts a small share to an eighth of the room left below the limit, so that a device that has
    // just begun to write can grow while plenty of memory is free.
    bdi_thresh = max(bdi_thresh, (limit - dirty) / 8);
    unsigned long x = (unsigned long)div_u64((u64)bdi_thresh << 16, thresh | 1);
    unsigned long bdi_setpoint = (unsigned long)(((u64)setpoint * x) >> 16);
    unsigned long span = (unsigned long)(((u64)(thresh - bdi_thresh + 8 * write_bw) * x) >> 16);
    unsigned long x_intercept = bdi_setpoint + span;
    // A straight line, about 1.0 at the device's set point and falling to 1/4 where a quarter of
    // the span is left; beyond that it stays at 1/4. Testing first also keeps x_intercept -
    // bdi_dirty from wrapping.
    if (bdi_dirty < x_intercept - span / 4) {
        pos_ratio = (long long)div64_u64((u64)pos_ratio * (x_intercept - bdi_dirty),
                                         x_intercept - bdi_setpoint + 1);
    } else {
        pos_ratio /= 4;
    }
    // A device far below its share is not slowed much: its few pages
    // could not show its bandwidth otherwise.
    x_intercept = bdi_thresh / 2;
    // With a threshold of 800, x_intercept is 400: 100 dirty pages raise the factor fourfold, 50
    // or fewer eightfold. The inner test also excludes 0 as the divisor.
    if (bdi_dirty < x_intercept) {
        if (bdi_dirty > x_intercept / 8)
            pos_ratio = (long long)div_u64((u64)pos_ratio * x_intercept, bdi_dirty);
        else
            pos_ratio *= 8;
    }
    return (unsigned long)pos_ratio;
}

// The device's base rate limit follows the rate that would balance the
// dirtying rate against its write bandwidth, in damped steps.
static void bdi_update_dirty_ratelimit(struct backing_dev_info *bdi, unsigned long thresh,
                                       unsigned long bg_thresh, unsigned long dirty,
                                       unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long dirtied, unsigned long elapsed)
{
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = bdi->avg_write_bandwidth;
    unsigned long dirty_ratelimit = bdi->dirty_ratelimit;

    // The caller ensures that elapsed is not 0. dirtied_stamp still holds the previous snapshot
    // here, since __bdi_update_bandwidth replaces the stamps at its end.
    unsigned long dirty_rate = (dirtied - bdi->dirtied_stamp) * HZ / elapsed;
    unsigned long pos_ratio =
        bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
    unsigned long task_ratelimit =
        (unsigned long)(((u64)dirty_ratelimit * pos_ratio) >> RATELIMIT_CALC_SHIFT);
    task_ratelimit++;   // never 0
    // If tasks running at task_ratelimit dirtied dirty_rate pages, this is the rate that would
    // have matched the device. At 1,000 per task, a write bandwidth of 5,000 and 10,000 dirtied
    // per second, it is 499, about half. The "| 1" covers an interval in which nothing was
    // dirtied.
    unsigned long balanced_dirty_ratelimit =
        (unsigned long)div_u64((u64)task_ratelimit * write_bw, dirty_rate | 1);
    if (unlikely(balanced_dirty_ratelimit > write_bw))
        balanced_dirty_ratelimit = write_bw;

    // A strict device is judged by its own pages instead of the global total, so dirty and
    // setpoint are swapped for its figures. Below eight pages the set point is placed just above,
    // which selects the raising branch.
    if (unlikely(bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
        dirty = bdi_dirty;
        if (bdi_dirty < 8)
            setpoint = bdi_dirty + 1;
        else
            setpoint = (bdi_thresh + bdi_dirty_limit(bdi, bg_thresh)) / 2;
    }
    // The base rate moves only if the previous balanced rate, the new one and the task rate all
    // lie on the same side of it, and if that direction also brings dirty back to the set point.
    // The nearest of the three bounds the step, which filters out noise in single measurements.
    unsigned long step = 0, x;
    if (dirty < setpoint) {
        x = min(min(bdi->balanced_dirty_ratelimit, balanced_dirty_ratelimit), task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        x = max(max(bdi->balanced_dirty_ratelimit, balanced_dirty_ratelimit), task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }
    // Small steps near the target, larger ones far from it.
    unsigned shift = dirty_ratelimit / (2 * step + 1);
    // With a base rate of 1,000, a distance of 100 is shifted by 1,000 / 201 = 4 to 6 and becomes
    // a step of 1, while a distance of 1,000 is not shifted and gives 125. A shift by the word
    // width or more is undefined in C++, hence the test; it occurs when the distance is tiny or 0.
    step = shift < sizeof(step) * 8 ? step >> shift : 0;
    step = (step + 7) / 8;
    if (dirty_ratelimit < balanced_dirty_ratelimit)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    // A stored rate of 0 would give a task rate of 0 whatever the position ratio, so at least one
    // page per second is kept.
    bdi->dirty_ratelimit = max(dirty_ratelimit, 1UL);
    bdi->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
    trace_bdi_dirty_ratelimit(bdi, dirty_rate, task_ratelimit);
}

// The caller holds bdi->wb.list_lock. Without a threshold (the flusher's
// calls) only the write bandwidth is estimated.
extern "C" void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh,
                                       unsigned long bg_thresh, unsigned long dirty,
                                       unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long start_time)
{
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_time_stamp;
    // Also ensures a non-zero elapsed for the divisions in the two update functions below.
    if (elapsed < BANDWIDTH_INTERVAL)
        return;
    unsigned long dirtied = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_DIRTIED]);
    unsigned long written = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_WRITTEN]);
    // An idle period: skip it.
    if (elapsed > HZ && time_before(bdi->bw_time_stamp, start_time))
        goto snapshot;
    // The order matters: the global limit is brought up to date first because the rate limit reads
    // it, and the stamps are replaced last because both updates measure their progress against
    // them. An idle stretch only renews the stamps, so that it does not count as a slow device.
    if (thresh) {
        global_update_bandwidth(thresh, dirty, now);
        bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty,
                                   dirtied, elapsed);
    }
    bdi_update_write_bandwidth(bdi, elapsed, written);
snapshot:
    bdi->dirtied_stamp = dirtied;
    bdi->written_stamp = written;
    bdi->bw_time_stamp = now;
}

static void bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh,
                                 unsigned long bg_thresh, unsigned long dirty,
                                 unsigned long bdi_thresh, unsigned long bdi_dirty,
                                 unsigned long start_time)
{
    // Spares the lock in the usual case. Another task may update in between, so
    // __bdi_update_bandwidth tests the time again under the lock.
    if (time_before_eq(jiffies, bdi->bw_time_stamp + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&bdi->wb.list_lock);
    __bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
    spin_unlock(&bdi->wb.list_lock);
}

// Pages a task may dirty before the next check: the square root of the
// distance to the limit, so that checks grow rare far from it.
static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    // At a distance of 5,000 pages the logarithm is 12, half of it 6, and the next check comes
    // after 64 pages. At or above the threshold every page is checked.
    if (thresh > dirty)
        return 1UL << (ilog2_ul(thresh - dirty) >> 1);
    return 1;
}

// The longest sleep in jiffies, between 1 and MAX_PAUSE. With HZ 250, a bandwidth of 6,400 and
// 4,020 dirty pages, it is 4,020 / (1 + 6,400 / 32) + 1 = 21, around an eighth of the time needed
// to write them, so the device does not run dry while its dirtiers sleep.
static long bdi_max_pause(struct backing_dev_info *bdi, unsigned long bdi_dirty)
{
    unsigned long bw = bdi->avg_write_bandwidth;
    // About the time the device needs to write its dirty pages, at most
    // MAX_PAUSE: more would stall a dirtier for nothing.
    long t = (long)(bdi_dirty / (1 + bw / roundup_pow_of_two_ul(1 + HZ / 8)));
    t++;
    return min(t, MAX_PAUSE);
}

// Returns the shortest pause worth sleeping for and stores how many pages to dirty before the next
// one. With HZ 250, 4 KiB pages, a bandwidth of 8,000, both rates at 1,000 and max_pause 50, t is
// 2 + 7 = 9, the page count 1,000 * 9 / 256 = 35, and the result 1 + 9 / 2 = 5.
static long bdi_min_pause(struct backing_dev_info *bdi, long max_pause,
                          unsigned long task_ratelimit, unsigned long dirty_ratelimit,
                          int *nr_dirtied_pause)
{
    long hi = ilog2_ul(bdi->avg_write_bandwidth);
    long lo = ilog2_ul(bdi->dirty_ratelimit);
    long t;
    int pages;
    // Aim at 10 ms pauses, longer with many concurrent dirtiers.
    t = max(1L, HZ / 100);
    // The logarithms differ by about the log of the number of concurrent dirtiers, because the
    // base rate is each one's part of the bandwidth. Longer pauses for many tasks keep the number
    // of wakeups down.
    if (hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min(t, 1 + max_pause / 2);
    pages = (int)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
    // Too few pages per pause: fewer, longer pauses.
    if (pages < DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = (int)(dirty_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
        if (pages > DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = (long)(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
        }
    }
    // The target was computed from the base rate. If the task's actual rate is much lower, that
    // many pages would need more than max_pause, so the page count is reduced to what fits.
    long pause = (long)(HZ * pages / (task_ratelimit + 1));
    if (pause > max_pause) {
        t = max_pause;
        pages = (int)(task_ratelimit * (unsigned long)t / roundup_pow_of_two_ul(HZ));
    }
    *nr_dirtied_pause = pages;
    return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

static inline void bdi_dirty_limits(struct backing_dev_info *bdi, unsigned long dirty_thresh,
                                    unsigned long background_thresh, unsigned long *bdi_dirty,
                                    unsigned long *bdi_thresh, unsigned long *bdi_bg_thresh)
{
    *bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
    // The background figure is optional and is computed just for strict devices, which pass a
    // pointer. A threshold of 0 would divide by zero, so it gives 0.
    if (bdi_bg_thresh)
        *bdi_bg_thresh = dirty_thresh ? (unsigned long)div_u64(
                                            (u64)*bdi_thresh * background_thresh, dirty_thresh)
                                      : 0;
    // Near small limits the per-CPU drift matters: exact sums.
    if (*bdi_thresh < 2 * bdi_stat_error()) {
        // The folded counter can be off by up to bdi_stat_error pages, which could hide the whole
        // of a small threshold; walking all CPUs costs more, so it is done only here.
        unsigned long flags;
        local_irq_save(flags);
        *bdi_dirty = (unsigned long)(bdi_stat_sum(bdi, BDI_RECLAIMABLE) +
                                     bdi_stat_sum(bdi, BDI_WRITEBACK));
        local_irq_restore(flags);
    } else {
        *bdi_dirty = (unsigned long)(bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK));
    }
}

// Sleeps as long as the dirtier of pages_dirtied pages must, so that the
// dirty total settles between the background and the hard limit.
static void balance_dirty_pages(struct address_space *mapping, unsigned long pages_dirtied)
{
    unsigned long nr_reclaimable, bdi_reclaimable;
    unsigned long nr_dirty, bdi_dirty = 0, bdi_thresh = 0, bdi_bg_thresh = 0;
    unsigned long background_thresh, dirty_thresh;
    long period, pause, max_pause, min_pause;
    int nr_dirtied_pause;
    bool dirty_exceeded = false;
    unsigned long task_ratelimit, dirty_ratelimit, pos_ratio;
    struct backing_dev_info *bdi = mapping->backing_dev_info;
    const bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
    // Taken once before the loop: __bdi_update_bandwidth compares it with the last stamp to tell
    // an idle period before this call from time spent pausing in it.
    unsigned long start_time = jiffies;

    for (;;) {
        unsigned long now = jiffies;
        unsigned long dirty, thresh, bg_thresh;

        // Read afresh on each pass, since writeback goes on while the task sleeps.
        nr_reclaimable = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
        nr_dirty = nr_reclaimable + global_page_state(NR_WRITEBACK);
        global_dirty_limits(&background_thresh, &dirty_thresh);

        if (unlikely(strictlimit)) {
            bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh,
                             &bdi_bg_thresh);
            dirty = bdi_dirty;
            thresh = bdi_thresh;
            bg_thresh = bdi_bg_thresh;
        } else {
            dirty = nr_dirty;
            thresh = dirty_thresh;
            bg_thresh = background_thresh;
        }
        // Below the free-run ceiling nobody waits; the next check comes
        // after pages that grow with the distance to the limit.
        if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
            // Restarting both the clock and the count means that pages dirtied in the free-run
            // range are not charged later.
            current->dirty_paused_when = now;
            current->nr_dirtied = 0;
            current->nr_dirtied_pause =
                (int)dirty_poll_interval(dirty, thresh);
            break;
        }
        // Sleeping helps only if something writes pages meanwhile, so the flusher is started
        // before the pause.
        if (unlikely(!writeback_in_progress(bdi)))
            bdi_start_background_writeback(bdi);

        if (!strictlimit)
            bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh,
                             nullptr);
        // An ordinary device counts as exceeded only when the global limit is exceeded too; a
        // strict one by its own threshold alone. The flag on bdi makes
        // balance_dirty_pages_ratelimited check much more often.
        dirty_exceeded = (bdi_dirty > bdi_thresh) && ((nr_dirty > dirty_thresh) || strictlimit);
        if (dirty_exceeded && !bdi->dirty_exceeded)
            bdi->dirty_exceeded = 1;

        bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh,
                             bdi_dirty, start_time);

        dirty_ratelimit = bdi->dirty_ratelimit;
        pos_ratio = bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty,
                                       bdi_thresh, bdi_dirty);
        task_ratelimit = (unsigned long)(((u64)dirty_ratelimit * pos_ratio) >>
                                         RATELIMIT_CALC_SHIFT);
        max_pause = bdi_max_pause(bdi, bdi_dirty);
        min_pause = bdi_min_pause(bdi, max_pause, task_ratelimit, dirty_ratelimit,
                                  &nr_dirtied_pause);

        // Rate 0 means the limit is reached. This case leaves before the division by
        // task_ratelimit below and sleeps as long as is allowed.
        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
            goto pause;
        }
        // The time these pages should have taken, less the time already spent since the last
        // pause. With HZ 250, 32 pages at 1,000 per second are 8 jiffies; after 3 jiffies of other
        // work, 5 are left to sleep.
        period = (long)(HZ * pages_dirtied / task_ratelimit);
        pause = period;
        if (current->dirty_paused_when)
            pause -= (long)(now - current->dirty_paused_when);
        // Short pauses are not worth a sleep: the debt carries over, or,
        // after a long think time, is forgiven.
        if (pause < min_pause) {
            trace_balance_dirty_pages(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh,
                                      bdi_dirty, dirty_ratelimit, task_ratelimit, pages_dirtied,
                                      (unsigned long)period, min(pause, 0L), start_time);
            // More than a second behind schedule: the credit is dropped, or the task could later
            // dirty a long burst without any pause. Otherwise the clock moves on by period, so the
            // unpaid remainder counts next time. If period rounds to 0, the count is kept and the
            // next check is put off until there are enough pages to measure.
            if (pause < -HZ) {
                current->dirty_paused_when = now;
                current->nr_dirtied = 0;
            } else if (period) {
                current->dirty_paused_when += (unsigned long)period;
                current->nr_dirtied = 0;
            } else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
                current->nr_dirtied_pause += (int)pages_dirtied;
            }
            break;
        }
        // With max_pause 50 and a pause of 80, the task sleeps 50 and now moves 30 ahead, so
        // dirty_paused_when lies in the future and lengthens the next pause by 30. At most one
        // further max_pause is carried over.
        if (unlikely(pause > max_pause)) {
            // The rest of the debt is paid on the next call.
            now += (unsigned long)min(pause - max_pause, max_pause);
            pause = max_pause;
        }
pause:
        trace_balance_dirty_pages(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh,
                                  bdi_dirty, dirty_ratelimit, task_ratelimit, pages_dirtied,
                                  (unsigned long)period, pause, start_time);
        // Killable, so that a fatal signal ends the sleep and a dying task is not held up behind a
        // slow device.
        __set_current_state(TASK_KILLABLE);
        (void)io_schedule_timeout(pause);
        current->dirty_paused_when = now + (unsigned long)pause;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;

        // With a usable rate a single pause settles the account. Only at rate 0 does the loop come
        // round to look at the limits again.
        if (task_ratelimit)
            break;
        // At the limit: pause again unless the device has next to nothing
        // dirty (its writeback could not help).
        if (bdi_dirty <= bdi_stat_error())
            break;
        if (signal_pending_flag(current) && __fatal_signal_pending(current))
            break;
    }
    (void)bdi_reclaimable;
    // Cleared on the way out by a task that did not find the limit exceeded; writing only on a
    // change avoids needless stores to a shared field.
    if (!dirty_exceeded && bdi->dirty_exceeded)
        bdi->dirty_exceeded = 0;
    if (writeback_in_progress(bdi))
        return;
    // Laptop mode writes when the disk spins up anyway.
    if (laptop_mode)
        return;
    // Below the free-run ceiling no pause occurs, but the background threshold may already be
    // passed, so the flusher is still woken here.
    if (nr_reclaimable > background_thresh)
        bdi_start_background_writeback(bdi);
}

// Each limit is a ratio or a size: a successful write of one clears the
// other; the hard pair also recomputes the rate limit.
extern "C" int dirty_background_ratio_handler(struct ctl_table *table, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(dirty_background_bytes, 0UL);
    return ret;
}

// Mirrors the ratio handler: after a successful write the ratio is zeroed, provided the stored
// size is not 0.
extern "C" int dirty_background_bytes_handler(struct ctl_table *table, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    // A size below the floor is skipped, not stored: the ratio stays.
    if (ret == 0 && write && dirty_background_bytes)
        WRITE_ONCE(dirty_background_ratio, 0);
    return ret;
}

// Only a changed value counts as a switch. While bytes are in use the ratio is 0, so any non-zero
// ratio differs from it and takes effect.
extern "C" int dirty_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        // Must precede the recomputation: global_dirty_limits prefers bytes to the ratio and would
        // otherwise derive the rate limit from the old size.
        WRITE_ONCE(vm_dirty_bytes, 0UL);
        writeback_set_ratelimit();
    }
    return ret;
}

extern "C" int dirty_bytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        WRITE_ONCE(vm_dirty_ratio, 0);
        writeback_set_ratelimit();
    }
    return ret;
}

// The dirty intervals are centiseconds that /proc/sys/vm takes as any int
// (dirty_writeback_centisecs even negative): ten times that no longer fits
// 32 bits, so an interval past the millisecond range means "for ever".
extern "C" unsigned long dirty_centisecs_to_jiffies(unsigned int centisecs)
{
    // The largest value converted is 214,748,364, which is 2,147,483,640 ms and still fits an int.
    // A negative setting arrives here as a large unsigned number and so also means "for ever".
    if (centisecs > (unsigned int)INT_MAX / 10)
        return MAX_JIFFY_OFFSET;
    return msecs_to_jiffies(centisecs * 10);
}

extern "C" int dirty_writeback_centisecs_handler(struct ctl_table *table, int write,
                                                 user_ptr<void> buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    // A refused text or an unreadable buffer is the writer's error, not a
    // write of its whole length.
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

extern "C" void __init page_writeback_init(void)
{
    // Sets the first real limits; until then global_dirty_limit is 0 and ratelimit_pages its
    // static 32.
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    if (fprop_global_init(&writeout_completions))
        panic("page_writeback_init: no memory for the completion proportions\n");
}

// Disk activity: the disk is spinning, so write what is dirty once it has
// been quiet for laptop_mode jiffies.
extern "C" void laptop_io_completion(struct backing_dev_info *info)
{
    // Each completion pushes the timer back, so it fires only after laptop_mode jiffies without
    // another one.
    mod_timer(&info->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

// With the CPUs' unfolded deltas: the folded count lags by up to a batch
// per CPU, and a quiet system's few dirty pages would read as none.
static unsigned long global_page_state_exact(enum zone_stat_item item)
{
    unsigned long x = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        x += zone_page_state_snapshot(zone, item);
    return x;
}

// Timer callback whose data is the request queue. It asks for as many pages as are dirty
// system-wide, to empty memory while the disk is still spinning.
extern "C" void laptop_mode_timer_fn(unsigned long data)
{
    struct request_queue *q = (struct request_queue *)data;
    long nr_pages = (long)(global_page_state_exact(NR_FILE_DIRTY) +
                           global_page_state_exact(NR_UNSTABLE_NFS));
    // At least this device's own dirty pages.
    s64 own = bdi_stat_sum(&q->backing_dev_info, BDI_RECLAIMABLE);
    // The two sums are read at different moments from different counters, so the device's own
    // figure can be the larger one.
    if (own > nr_pages)
        nr_pages = (long)own;
    // Queued only while the device is registered; a dying queue stops the
    // timer before the device goes.
    if (bdi_has_dirty_io(&q->backing_dev_info))
        bdi_start_writeback(&q->backing_dev_info, nr_pages, WB_REASON_LAPTOP_TIMER);
}

// Cancels the pending laptop timers of all devices, so that none of them starts another flush. The
// RCU read lock keeps the list entries valid during the walk.
extern "C" void laptop_sync_completion(void)
{
    rcu_read_lock();
    struct backing_dev_info *bdi;
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
        del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}

// To be called after dirtying pages, from a context that may sleep. Usually it only compares
// counters; the expensive balancing runs once the task or the CPU has dirtied enough. Devices
// without dirty accounting are exempt.
extern "C" void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    struct backing_dev_info *bdi = mapping->backing_dev_info;
    if (!bdi_cap_account_dirty(bdi))
        return;
    int ratelimit = current->nr_dirtied_pause;
    // Over the limit, the task is checked after at most 8 pages of 4 KiB.
    if (bdi->dirty_exceeded)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

    // Keeps the task on one CPU while it reads and changes that CPU's counters. It must be enabled
    // again before balance_dirty_pages, which sleeps.
    preempt_disable();
    // Many tasks dirtying a few pages each would never reach their own
    // limit: a per-CPU count forces a check now and then.
    if (unlikely(current->nr_dirtied >= ratelimit)) {
        this_cpu_write(bdp_ratelimits, 0);
    } else if (unlikely(this_cpu_read(bdp_ratelimits) >= (int)ratelimit_pages)) {
        this_cpu_write(bdp_ratelimits, 0);
        // A limit of 0 makes the final comparison succeed for any count of 0 or more, and it also
        // skips the leak charge below.
        ratelimit = 0;
    }
    // Pages of exited tasks are charged to the next one here.
    int leaked = this_cpu_read(dirty_throttle_leaks);
    if (leaked && current->nr_dirtied < ratelimit) {
        // Takes no more than brings the task up to its limit; the rest stays for others. With 20
        // leaked pages, a limit of 32 and 25 dirtied, 7 are charged and 13 remain.
        int nr = min(leaked, ratelimit - current->nr_dirtied);
        this_cpu_add(dirty_throttle_leaks, -nr);
        current->nr_dirtied += nr;
    }
    preempt_enable();

    if (unlikely(current->nr_dirtied >= ratelimit))
        balance_dirty_pages(mapping, (unsigned long)current->nr_dirtied);
}
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);

// Reclaim waits here while pages under writeback exceed the hard limit by
// a tenth.
extern "C" void throttle_vm_writeout(gfp_t gfp_mask)
{
    for (;;) {
        unsigned long background_thresh, dirty_thresh;
        global_dirty_limits(&background_thresh, &dirty_thresh);
        // Uses the slowly falling limit, so that reclaim does not stall just because the computed
        // threshold dropped. A limit of 10,000 lets 11,000 pages be under writeback.
        dirty_thresh = hard_dirty_limit(dirty_thresh);
        dirty_thresh += dirty_thresh / 10;
        if (global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
            break;
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        // Callers that cannot enter the file system or do I/O wait once.
        if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
            break;
    }
}

extern "C" void set_page_dirty_balance(struct page *page, int page_mkwrite)
{
    // page_mkwrite forces the check even if the page was dirty already, because the file system
    // may have dirtied it in its own handler. The mapping is looked up afterwards and may be gone
    // by then.
    if (set_page_dirty(page) || page_mkwrite) {
        struct address_space *mapping = page_mapping(page);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
}

// ---------------------------------------------------------------------------
// Dirty state

extern "C" void account_page_dirtied(struct page *page, struct address_space *mapping)
{
    // Runs once for each clean-to-dirty change, under the mapping's tree lock when called from
    // __set_page_dirty_nobuffers. NR_FILE_DIRTY and BDI_RECLAIMABLE fall again when the page is
    // cleaned, while the DIRTIED counters keep growing and serve as rate input. The last two
    // increments are what balance_dirty_pages_ratelimited tests.
    trace_writeback_dirty_page(page, mapping);
    if (mapping_cap_account_dirty(mapping)) {
        __inc_zone_page_state(page, NR_FILE_DIRTY);
        __inc_zone_page_state(page, NR_DIRTIED);
        inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
        inc_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
        task_io_account_write(PAGE_CACHE_SIZE);
        current->nr_dirtied++;
        this_cpu_inc(bdp_ratelimits);
    }
}
EXPORT_SYMBOL(account_page_dirtied);

// Takes back the DIRTIED counts and the task's charge, since dirtying the page again will count it
// once more though no new data was written. The current-dirty counters are left alone:
// clear_page_dirty_for_io has already lowered them.
extern "C" void account_page_redirty(struct page *page)
{
    struct address_space *mapping = page->mapping;
    if (mapping && mapping_cap_account_dirty(mapping)) {
        current->nr_dirtied--;
        dec_zone_page_state(page, NR_DIRTIED);
        dec_bdi_stat(mapping->backing_dev_info, BDI_DIRTIED);
    }
}
EXPORT_SYMBOL(account_page_redirty);

extern "C" int __set_page_dirty_no_writeback(struct page *page)
{
    // The plain test first avoids an atomic write on a page that is already dirty. The result is 1
    // only for the caller that changed the bit.
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}
EXPORT_SYMBOL(__set_page_dirty_no_writeback);

extern "C" int __set_page_dirty_nobuffers(struct page *page)
{
    // The atomic test-and-set picks one caller to do the accounting; all others return 0 here. The
    // mapping is looked up again under the tree lock, because truncation may detach the page
    // between the flag and the lock.
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 1;
    {
        spin_guard g(&mapping->tree_lock);
        struct address_space *mapping2 = page_mapping(page);
        // Truncated meanwhile: nothing to account or tag.
        if (mapping2) {
            BUG_ON(mapping2 != mapping);
            WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
            account_page_dirtied(page, mapping);
            // A swap-cache page sits in the tree at its slot, not at the
            // index of its anonymous mapping.
            radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
        }
    }
    // Done after the tree lock is dropped. Without it the flusher would not know that this inode
    // has pages to write.
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}
EXPORT_SYMBOL(__set_page_dirty_nobuffers);

// For a writepage that cannot write the page now. The page was already cleaned for I/O, so it is
// marked dirty again, and pages_skipped tells the caller that it was not written.
extern "C" int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
    wbc->pages_skipped++;
    account_page_redirty(page);
    return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(redirty_page_for_writepage);

extern "C" int set_page_dirty(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (likely(mapping)) {
        // A stale request to rotate the page after its writeback.
        ClearPageReclaim(page);
        // The file system's own method comes first; without one the page is treated as having
        // buffers. A page without a mapping just gets its bit set, with no accounting or tagging.
        if (mapping->a_ops && mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(page);
        return __set_page_dirty_buffers(page);
    }
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}
EXPORT_SYMBOL(set_page_dirty);

extern "C" int set_page_dirty_lock(struct page *page)
{
    // For callers that do not hold the page lock: it keeps the mapping from being detached during
    // the call. It can sleep.
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

// Turns a dirty page into one ready for writing and returns whether it was dirty. The dirty tag in
// the tree stays set; __test_set_page_writeback removes it later, so that tag lookups still find
// the page in between.
extern "C" int clear_page_dirty_for_io(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    BUG_ON(!PageLocked(page));
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // Dirt in the page tables moves to the page first, so that a write
        // through a mapping after this point faults and dirties it again.
        if (page_mkclean(page))
            set_page_dirty(page);
        // Tested only after set_page_dirty above, so dirt found solely in the page tables is
        // counted once as dirty and at once as cleaned, and the counters stay balanced.
        if (TestClearPageDirty(page)) {
            dec_zone_page_state(page, NR_FILE_DIRTY);
            dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(page);
}
EXPORT_SYMBOL(clear_page_dirty_for_io);

// ---------------------------------------------------------------------------
// Writeback state

extern "C" int test_clear_page_writeback(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    bool locked;
    unsigned long memcg_flags;
    // Opens a section in which the page's memory cgroup stays the same, so flag and statistics
    // change for the same group. The end call needs the same locked and memcg_flags values.
    mem_cgroup_begin_update_page_stat(page, &locked, &memcg_flags);
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        spin_guard g(&mapping->tree_lock);
        ret = TestClearPageWriteback(page);
        // ret is the former state of the bit: only the caller that really ended the writeback
        // changes tag and counters, so a second call cannot count down twice. bdi_writeout_inc
        // credits the device, from which bdi_dirty_limit derives its share.
        if (ret) {
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                dec_bdi_stat(bdi, BDI_WRITEBACK);
                bdi_writeout_inc(bdi);
            }
        }
    } else {
        ret = TestClearPageWriteback(page);
    }
    if (ret) {
        mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
        dec_zone_page_state(page, NR_WRITEBACK);
        inc_zone_page_state(page, NR_WRITTEN);
    }
    mem_cgroup_end_update_page_stat(page, &locked, &memcg_flags);
    return ret;
}

// Returns the former state, 0 meaning that this call started the writeback. Bit and tree tags
// change under one lock, so a lookup by tag agrees with the page flags.
extern "C" int __test_set_page_writeback(struct page *page, bool keep_write)
{
    struct address_space *mapping = page_mapping(page);
    int ret;
    bool locked;
    unsigned long memcg_flags;
    mem_cgroup_begin_update_page_stat(page, &locked, &memcg_flags);
    if (mapping) {
        struct backing_dev_info *bdi = mapping->backing_dev_info;
        spin_guard g(&mapping->tree_lock);
        ret = TestSetPageWriteback(page);
        if (!ret) {
            radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        // If the page was dirtied again since clear_page_dirty_for_io, its dirty tag has to stay,
        // or the new data would not be found by the next pass.
        if (!PageDirty(page))
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
        // With keep_write the page stays tagged for the running integrity pass, which still has to
        // write the rest of it.
        if (!keep_write)
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_TOWRITE);
    } else {
        ret = TestSetPageWriteback(page);
    }
    if (!ret)
        account_page_writeback(page);
    mem_cgroup_end_update_page_stat(page, &locked, &memcg_flags);
    return ret;
}
EXPORT_SYMBOL(__test_set_page_writeback);

// Callers hold the page's statistics section (mem_cgroup_begin_update_page_stat).
extern "C" void account_page_writeback(struct page *page)
{
    mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
    inc_zone_page_state(page, NR_WRITEBACK);
}
EXPORT_SYMBOL(account_page_writeback);

extern "C" void wait_for_stable_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return;
    if (!(mapping->backing_dev_info->capabilities & BDI_CAP_STABLE_WRITES))
        return;
    // Some devices need the contents unchanged during the transfer, for example to keep a checksum
    // valid. For all others a page may be modified while it is written, and there is no wait.
    wait_on_page_writeback(page);
}
EXPORT_SYMBOL(wait_for_stable_page);

extern "C" int mapping_tagged(struct address_space *mapping, int tag)
{
    return radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
}
EXPORT_SYMBOL(mapping_tagged);

extern "C" void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start,
                                        pgoff_t end)
{
    // The most entries tagged in one hold of the tree lock; between batches other users get the
    // lock and the CPU.
    constexpr unsigned long batch = 4096;
    unsigned long tagged;
    do {
        {
            spin_guard g(&mapping->tree_lock);
            // Copies the dirty tag to the to-write tag and moves start past what it has handled.
            // Pages dirtied later lack the new tag, so an integrity pass ends even while others go
            // on writing to the file. A result below batch means the range is done.
            tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, batch,
                                                    PAGECACHE_TAG_DIRTY,
                                                    PAGECACHE_TAG_TOWRITE);
        }
        WARN_ON_ONCE(tagged > batch);
        cond_resched();
        // The index wraps to 0 after the last page.
    } while (tagged >= batch && start);
}
EXPORT_SYMBOL(tag_pages_for_writeback);

// ---------------------------------------------------------------------------
// Writing a mapping

extern "C" int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
                                 writepage_t writepage, void *data)
{
    // ret keeps the first real error, which also ends the pass; done_index follows the position so
    // that a later cyclic pass knows where to resume.
    int ret = 0;
    bool done = false;
    struct pagevec pvec;
    pgoff_t index, end, writeback_index = 0, done_index;
    bool cycled;
    bool range_whole = false;
    int tag;

    pagevec_init(&pvec, 0);
    // A cyclic pass resumes where the last one stopped and may wrap once, so pages at the start of
    // a large file do not starve those behind them. Starting at 0 already covers everything, hence
    // cycled is true then.
    if (wbc->range_cyclic) {
        writeback_index = mapping->writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = (pgoff_t)(wbc->range_start >> PAGE_CACHE_SHIFT);
        end = (pgoff_t)(wbc->range_end >> PAGE_CACHE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == 0x7fffffffffffffffLL)
            range_whole = true;
        cycled = true;
    }
    tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
                                                                     : PAGECACHE_TAG_DIRTY;
retry:
    if (tag == PAGECACHE_TAG_TOWRITE)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        // Adding 1 after the minimum avoids an overflow: with end at ~0UL and index 0, end - index
        // + 1 would be 0.
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                         min_t(pgoff_t, end - index, PAGEVEC_SIZE - 1) + 1);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            // The lookup is bounded by a count, not by an index, so in a sparse file it can return
            // pages beyond end.
            if (page->index > end) {
                done = true;
                break;
            }
            done_index = page->index;
            lock_page(page);
            // The lookup took no page lock, so the page may have been truncated or already written
            // by someone else before it was locked here.
            if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
                unlock_page(page);
                continue;
            }
            // An integrity pass has to wait, because the running write may carry older data than
            // the page now holds. A best-effort pass skips the page, which keeps its dirty bit for
            // later.
            if (PageWriteback(page)) {
                if (wbc->sync_mode != WB_SYNC_NONE) {
                    wait_on_page_writeback(page);
                } else {
                    unlock_page(page);
                    continue;
                }
            }
            BUG_ON(PageWriteback(page));
            if (!clear_page_dirty_for_io(page)) {
                unlock_page(page);
                continue;
            }
            trace_wbc_writepage(wbc, mapping->backing_dev_info);
            ret = (*writepage)(page, wbc, data);
            if (unlikely(ret)) {
                // With this code writepage has declined the page and left it locked, so it is
                // unlocked here and the pass goes on. In all other cases writepage has taken over
                // the unlocking.
                if (ret == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(page);
                    ret = 0;
                } else {
                    // Resuming after the failed page keeps one bad page from blocking all later
                    // cyclic passes at the same spot.
                    done_index = page->index + 1;
                    done = true;
                    break;
                }
            }
            // The quota ends only best-effort passes. An integrity pass goes on below zero until
            // every tagged page has been handled.
            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done_index = page->index + 1;
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    if (!cycled && !done) {
        // Wrap once to the start, up to where this pass began.
        cycled = true;
        index = 0;
        // With a start at 500 the first pass covers 500 to the end and the second 0 to 499.
        // writeback_index cannot be 0 here, since cycled would then have been true.
        end = writeback_index - 1;
        goto retry;
    }
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}
EXPORT_SYMBOL(write_cache_pages);

extern "C" {

static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    struct address_space *mapping = (struct address_space *)data;
    int ret = mapping->a_ops->writepage(page, wbc);
    // Records the error in the mapping as well, so that a later sync of the file can report it
    // even if this caller ignores the result.
    mapping_set_error(mapping, ret);
    return ret;
}

} // extern "C"

extern "C" int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    // A mapping that cannot write pages reports success and its pages are left as they are.
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return 0;
    // One plug: the pass's writes reach the device merged and in order.
    struct blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
    blk_finish_plug(&plug);
    return ret;
}
EXPORT_SYMBOL(generic_writepages);

// Entry point for writing a mapping: the file system's own writepages is preferred, the generic
// loop is the fallback. A used-up quota returns 0 without calling either.
extern "C" int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops && mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

// Expects the page locked and returns with it unlocked: writepage unlocks it, or the else branch
// does if the page was clean.
extern "C" int write_one_page(struct page *page, int wait)
{
    struct address_space *mapping = page->mapping;
    int ret = 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;

    BUG_ON(!PageLocked(page));
    // Lets an earlier write finish first, so that the wait further down refers to the one started
    // here.
    if (wait)
        wait_on_page_writeback(page);
    if (clear_page_dirty_for_io(page)) {
        // writepage drops the page lock, after which the page could be freed; the extra reference
        // keeps it valid for the wait and the PageError test.
        get_page(page);
        ret = mapping->a_ops->writepage(page, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(page);
            if (PageError(page))
                ret = -EIO;
        }
        put_page(page);
    } else {
        unlock_page(page);
    }
    return ret;
}
EXPORT_SYMBOL(write_one_page);

} // extern "C"
