/*
 * Declares the records that follow dirty data from the moment a page or inode is dirtied, through
 * the queueing and execution of a device's work, to the inodes and pages written, along with the
 * figures that throttle the tasks doing the dirtying. Events tied to a device store its name as
 * text, and all of them get it through trace_bdi_name_copy, which holds an RCU read section while
 * it finds the device and copies the name. The remaining values are copied or computed in
 * TP_ASSIGN, and the format string prints from the record. Event classes let start and finish
 * events share one layout, so their lines can be compared field by field.
 */
#pragma once
// Writeback's events: a device's work items from queueing to the pages
// written, wake-ups and registration of devices, pages handed to a file
// system's writer, dirtied pages and inodes, inodes written or put back,
// congestion waits, and the dirty-throttling state and decisions.
#undef TRACE_SYSTEM
// Several records below hold computed values. At 250 ticks a second, ticks * 1000 / 250 gives
// milliseconds, so 500 ticks become 2000, while the inode events print age as ticks / 250, in
// seconds. writeback_queue_io stores age -1 when older_than_this is null, which keeps "no limit"
// apart from an age of 0. In balance_dirty_pages, thresh 1000 and bg_thresh 500 give freerun 750;
// with a limit of 1000 the setpoint is 875, and a bdi_thresh of 100 gives a bdi_setpoint of 875 *
// 100 / 1001 = 87. writeback_single_inode gets wrote from the budget used: 1024 before and 1000
// left make 24.
#define TRACE_SYSTEM writeback
#include <tovra/trace_events.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/device.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>
#include <tovra/jiffies.h>
#include <tovra/vmstat.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>

#ifndef __ASSEMBLER__
// The name of a device's device, or "(unknown)" for a device without one.
static inline const char *trace_bdi_name(const struct device *dev)
{
    // Null is an ordinary input here: trace_bdi_name_copy passes it when neither the bdi nor its
    // fallback has a device, and the record then says "(unknown)" instead of failing. The result
    // is a pointer and not a copy. For a real device it is whatever dev_name returns, so the
    // caller has to finish with the string while the device is still held, which
    // trace_bdi_name_copy does by copying it before it leaves the read section.
    return dev ? dev_name(dev) : "(unknown)";
}

// Names are cut at 31 characters and always terminated, so that a reader
// never runs past the field into the next one. bdi_unregister clears dev
// and waits for RCU readers before it drops the device: dev is read once,
// inside the read section, or a record could name a freed device or
// follow the pointer after it was cleared. fallback names a device whose
// own has none (or is being unregistered).
static inline void trace_bdi_name_copy(char (&dst)[32], const struct backing_dev_info *bdi,
                                       const struct backing_dev_info *fallback = nullptr)
{
    // Clears the whole field first, because strlcpy writes only the name and its terminator. For
    // "sda" that is 4 bytes; without this line the other 28 would keep whatever the record's
    // memory held before and be carried along in the trace. sizeof gives 32 because dst is a
    // reference to an array; if the parameter were a plain char pointer, it would give the size of
    // the pointer, both here and in the strlcpy below.
    memset(dst, 0, sizeof(dst));
    // The section has to open before dev is loaded, not merely before it is used. An unregister
    // that clears dev then has two kinds of reader to deal with: one already inside the section,
    // which may hold the old pointer and which its RCU wait covers, and one that enters after that
    // wait, which finds null. If the load came first, a reader could hold the old pointer without
    // being waited for, and the device could go away before its name was copied.
    rcu_read_lock();
    // bdi may be null: writeback_dirty_page passes null for a page without a mapping, and that
    // simply counts as having no device. READ_ONCE makes the compiler load the pointer a single
    // time, so the value tested on the next line is the same one whose name is copied later; a
    // plain read could be repeated and turn null in between. The read section protects the device,
    // not the bdi itself, so the caller must keep bdi valid for the whole call.
    struct device *dev = bdi ? READ_ONCE(bdi->dev) : nullptr;
    // Reached both for a null bdi and for one whose dev has been cleared. Only
    // writeback_work_class passes a fallback, default_backing_dev_info, so its records show that
    // device's name where the others would show "(unknown)". The fallback's pointer is loaded with
    // the same care, inside the same read section, because it too is a device that could be
    // unregistered. It may be null as well, and then the name still ends up as "(unknown)". There
    // is no further fallback after this one.
    if (!dev && fallback)
        dev = READ_ONCE(fallback->dev);
    // Sits on purpose between the load of dev and its use. This is the stretch in which another
    // thread may clear bdi->dev while this one still holds the old pointer, and the open read
    // section is what keeps the device in place meanwhile. Keep the call here: ahead of the load,
    // a clearing would just be seen as null, and after the copy the pointer no longer matters.
    bdi_dev_read_pause.reached();
    // Copies at most 31 characters and ends them with a zero byte, so a 40-character name keeps
    // its first 31 and dst[31] is 0. The return value, which would reveal the cut, is ignored, so
    // two devices whose names differ only after the 31st character look the same in the trace.
    // strlcpy also walks the source to its end to measure it, even when it cuts the copy, so the
    // full name must stay readable until the call returns.
    strlcpy(dst, trace_bdi_name(dev), sizeof(dst));
    // Leaves the section only after the copy is complete. From here on the device may be freed at
    // any moment, so dev, and any name pointer taken from it, must not be used below this line.
    // The record does not depend on either: it owns its 32 bytes and can be printed long after the
    // device is gone.
    rcu_read_unlock();
}
#endif

// One layout for the stages of a work item, from queueing to waiting, so that the lines of one
// item can be matched. The fields are copied out of work, and no pointer to it is kept. A work
// item without a superblock stores device 0 and prints as 0:0. Otherwise the number is split at
// bit 20: 0x800001 gives 8 from the shift and 1 from the mask, printed as 8:1. The reason is
// stored as a number and named through the table, so 2 prints as "sync"; the same table is
// repeated in writeback_queue_io, and the two must stay alike.
DECLARE_EVENT_CLASS(writeback_work_class,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work),
    TP_ARGS(bdi, work),
    TP_FIELDS(__array(char, name, 32) __field(long, nr_pages) __field(dev_t, sb_dev)
              __field(int, sync_mode) __field(int, for_kupdate) __field(int, range_cyclic)
              __field(int, for_background) __field(int, reason)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, bdi, &default_backing_dev_info);
              REC->nr_pages = work->nr_pages; REC->sb_dev = work->sb ? work->sb->s_dev : 0;
              REC->sync_mode = work->sync_mode; REC->for_kupdate = work->for_kupdate;
              REC->range_cyclic = work->range_cyclic; REC->for_background = work->for_background;
              REC->reason = work->reason;),
    "bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s",
    REC->name, (int)(REC->sb_dev >> 20), (int)(REC->sb_dev & 0xfffff), REC->nr_pages,
    REC->sync_mode, REC->for_kupdate, REC->range_cyclic, REC->for_background,
    __print_symbols(REC->reason, { 0, "background" }, { 1, "try_to_free_pages" }, { 2, "sync" },
                    { 3, "periodic" }, { 4, "laptop_timer" }, { 5, "free_more_memory" },
                    { 6, "fs_free_space" }, { 7, "forker_thread" }))
DEFINE_EVENT(writeback_work_class, writeback_queue,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work))
DEFINE_EVENT(writeback_work_class, writeback_exec,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work))
DEFINE_EVENT(writeback_work_class, writeback_start,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work))
DEFINE_EVENT(writeback_work_class, writeback_written,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work))
DEFINE_EVENT(writeback_work_class, writeback_wait,
    TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work))

TRACE_EVENT(writeback_pages_written,
    TP_PROTO(long pages_written),
    TP_ARGS(pages_written),
    TP_FIELDS(__field(long, pages)),
    TP_ASSIGN(REC->pages = pages_written;),
    "%ld", REC->pages)

DECLARE_EVENT_CLASS(writeback_class,
    TP_PROTO(struct backing_dev_info *bdi),
    TP_ARGS(bdi),
    TP_FIELDS(__array(char, name, 32)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, bdi);),
    "bdi %s", REC->name)
DEFINE_EVENT(writeback_class, writeback_nowork, TP_PROTO(struct backing_dev_info *bdi),
             TP_ARGS(bdi))
DEFINE_EVENT(writeback_class, writeback_wake_background, TP_PROTO(struct backing_dev_info *bdi),
             TP_ARGS(bdi))
DEFINE_EVENT(writeback_class, writeback_bdi_register, TP_PROTO(struct backing_dev_info *bdi),
             TP_ARGS(bdi))
DEFINE_EVENT(writeback_class, writeback_bdi_unregister, TP_PROTO(struct backing_dev_info *bdi),
             TP_ARGS(bdi))

DECLARE_EVENT_CLASS(wbc_class,
    TP_PROTO(struct writeback_control *wbc, struct backing_dev_info *bdi),
    TP_ARGS(wbc, bdi),
    TP_FIELDS(__array(char, name, 32) __field(long, nr_to_write) __field(long, pages_skipped)
              __field(int, sync_mode) __field(int, for_kupdate) __field(int, for_background)
              __field(int, for_reclaim) __field(int, range_cyclic) __field(long, range_start)
              __field(long, range_end)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, bdi); REC->nr_to_write = wbc->nr_to_write;
              REC->pages_skipped = wbc->pages_skipped; REC->sync_mode = wbc->sync_mode;
              REC->for_kupdate = wbc->for_kupdate; REC->for_background = wbc->for_background;
              REC->for_reclaim = wbc->for_reclaim; REC->range_cyclic = wbc->range_cyclic;
              REC->range_start = (long)wbc->range_start; REC->range_end = (long)wbc->range_end;),
    "bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx end=0x%lx",
    REC->name, REC->nr_to_write, REC->pages_skipped, REC->sync_mode, REC->for_kupdate,
    REC->for_background, REC->for_reclaim, REC->range_cyclic, REC->range_start, REC->range_end)
DEFINE_EVENT(wbc_class, wbc_writepage,
    TP_PROTO(struct writeback_control *wbc, struct backing_dev_info *bdi), TP_ARGS(wbc, bdi))

TRACE_EVENT(writeback_queue_io,
    TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work, int moved),
    TP_ARGS(wb, work, moved),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, older) __field(long, age)
              __field(int, moved) __field(int, reason)),
    TP_ASSIGN(unsigned long *older_than_this = work->older_than_this;
              trace_bdi_name_copy(REC->name, wb->bdi);
              REC->older = older_than_this ? *older_than_this : 0;
              REC->age = older_than_this ? (long)((jiffies - *older_than_this) * 1000 / 250) : -1;
              REC->moved = moved; REC->reason = work->reason;),
    "bdi %s: older=%lu age=%ld enqueue=%d reason=%s", REC->name, REC->older, REC->age,
    REC->moved,
    __print_symbols(REC->reason, { 0, "background" }, { 1, "try_to_free_pages" }, { 2, "sync" },
                    { 3, "periodic" }, { 4, "laptop_timer" }, { 5, "free_more_memory" },
                    { 6, "fs_free_space" }, { 7, "forker_thread" }))

TRACE_EVENT(global_dirty_state,
    TP_PROTO(unsigned long background_thresh, unsigned long dirty_thresh),
    TP_ARGS(background_thresh, dirty_thresh),
    TP_FIELDS(__field(unsigned long, nr_dirty) __field(unsigned long, nr_writeback)
              __field(unsigned long, nr_unstable) __field(unsigned long, background_thresh)
              __field(unsigned long, dirty_thresh) __field(unsigned long, dirty_limit)
              __field(unsigned long, nr_dirtied) __field(unsigned long, nr_written)),
    TP_ASSIGN(REC->nr_dirty = global_page_state(NR_FILE_DIRTY);
              REC->nr_writeback = global_page_state(NR_WRITEBACK);
              REC->nr_unstable = global_page_state(NR_UNSTABLE_NFS);
              REC->nr_dirtied = global_page_state(NR_DIRTIED);
              REC->nr_written = global_page_state(NR_WRITTEN);
              REC->background_thresh = background_thresh; REC->dirty_thresh = dirty_thresh;
              REC->dirty_limit = global_dirty_limit;),
    "dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu written=%lu",
    REC->nr_dirty, REC->nr_writeback, REC->nr_unstable, REC->background_thresh,
    REC->dirty_thresh, REC->dirty_limit, REC->nr_dirtied, REC->nr_written)

// Rates go from pages to KiB per second (4 KiB pages).
TRACE_EVENT(bdi_dirty_ratelimit,
    TP_PROTO(struct backing_dev_info *bdi, unsigned long dirty_rate, unsigned long task_ratelimit),
    TP_ARGS(bdi, dirty_rate, task_ratelimit),
    TP_FIELDS(__array(char, bdi, 32) __field(unsigned long, write_bw)
              __field(unsigned long, avg_write_bw) __field(unsigned long, dirty_rate)
              __field(unsigned long, dirty_ratelimit) __field(unsigned long, task_ratelimit)
              __field(unsigned long, balanced_dirty_ratelimit)),
    TP_ASSIGN(trace_bdi_name_copy(REC->bdi, bdi); REC->write_bw = bdi->write_bandwidth * 4;
              REC->avg_write_bw = bdi->avg_write_bandwidth * 4; REC->dirty_rate = dirty_rate * 4;
              REC->dirty_ratelimit = bdi->dirty_ratelimit * 4;
              REC->task_ratelimit = task_ratelimit * 4;
              REC->balanced_dirty_ratelimit = bdi->balanced_dirty_ratelimit * 4;),
    "bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu balanced_dirty_ratelimit=%lu",
    REC->bdi, REC->write_bw, REC->avg_write_bw, REC->dirty_rate, REC->dirty_ratelimit,
    REC->task_ratelimit, REC->balanced_dirty_ratelimit)

// Times go from ticks to milliseconds; thresh + 1 keeps the divisor above 0.
TRACE_EVENT(balance_dirty_pages,
    TP_PROTO(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
             unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
             unsigned long dirty_ratelimit, unsigned long task_ratelimit, unsigned long dirtied,
             unsigned long period, long pause, unsigned long start_time),
    TP_ARGS(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirty_ratelimit, task_ratelimit,
            dirtied, period, pause, start_time),
    TP_FIELDS(__array(char, bdi, 32) __field(unsigned long, limit) __field(unsigned long, setpoint)
              __field(unsigned long, dirty) __field(unsigned long, bdi_setpoint)
              __field(unsigned long, bdi_dirty) __field(unsigned long, dirty_ratelimit)
              __field(unsigned long, task_ratelimit) __field(unsigned int, dirtied)
              __field(unsigned int, dirtied_pause) __field(unsigned long, paused)
              __field(long, pause) __field(unsigned long, period) __field(long, think)),
    TP_ASSIGN(unsigned long freerun = (thresh + bg_thresh) / 2;
              trace_bdi_name_copy(REC->bdi, bdi);
              REC->limit = global_dirty_limit;
              REC->setpoint = (REC->limit + freerun) / 2;
              REC->dirty = dirty; REC->bdi_setpoint = REC->setpoint * bdi_thresh / (thresh + 1);
              REC->bdi_dirty = bdi_dirty; REC->dirty_ratelimit = dirty_ratelimit * 4;
              REC->task_ratelimit = task_ratelimit * 4; REC->dirtied = (unsigned int)dirtied;
              REC->dirtied_pause = (unsigned int)current->nr_dirtied_pause;
              REC->think = current->dirty_paused_when == 0 ? 0
                  : (long)(jiffies - current->dirty_paused_when) * 1000 / 250;
              REC->period = period * 1000 / 250; REC->pause = pause * 1000 / 250;
              REC->paused = (jiffies - start_time) * 1000 / 250;),
    "bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld",
    REC->bdi, REC->limit, REC->setpoint, REC->dirty, REC->bdi_setpoint, REC->bdi_dirty,
    REC->dirty_ratelimit, REC->task_ratelimit, REC->dirtied, REC->dirtied_pause, REC->paused,
    REC->pause, REC->period, REC->think)

TRACE_EVENT(writeback_sb_inodes_requeue,
    TP_PROTO(struct inode *inode),
    TP_ARGS(inode),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, ino) __field(unsigned long, state)
              __field(unsigned long, dirtied_when)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, inode_to_bdi(inode)); REC->ino = inode->i_ino;
              REC->state = inode->i_state; REC->dirtied_when = inode->dirtied_when;),
    "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu", REC->name, REC->ino,
    __print_flags(REC->state, "|", { 0x1, "I_DIRTY_SYNC" }, { 0x2, "I_DIRTY_DATASYNC" },
                  { 0x4, "I_DIRTY_PAGES" }, { 0x8, "I_NEW" }, { 0x10, "I_WILL_FREE" },
                  { 0x20, "I_FREEING" }, { 0x40, "I_CLEAR" }, { 0x80, "I_SYNC" },
                  { 0x100, "I_REFERENCED" }),
    REC->dirtied_when, (jiffies - REC->dirtied_when) / 250)

DECLARE_EVENT_CLASS(writeback_congest_waited_template,
    TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
    TP_ARGS(usec_timeout, usec_delayed),
    TP_FIELDS(__field(unsigned int, usec_timeout) __field(unsigned int, usec_delayed)),
    TP_ASSIGN(REC->usec_timeout = usec_timeout; REC->usec_delayed = usec_delayed;),
    "usec_timeout=%u usec_delayed=%u", REC->usec_timeout, REC->usec_delayed)
DEFINE_EVENT(writeback_congest_waited_template, writeback_congestion_wait,
    TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
    TP_ARGS(usec_timeout, usec_delayed))
DEFINE_EVENT(writeback_congest_waited_template, writeback_wait_iff_congested,
    TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
    TP_ARGS(usec_timeout, usec_delayed))

DECLARE_EVENT_CLASS(writeback_single_inode_template,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
    TP_ARGS(inode, wbc, nr_to_write),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, ino) __field(unsigned long, state)
              __field(unsigned long, dirtied_when) __field(unsigned long, writeback_index)
              __field(long, nr_to_write) __field(unsigned long, wrote)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, inode_to_bdi(inode)); REC->ino = inode->i_ino;
              REC->state = inode->i_state; REC->dirtied_when = inode->dirtied_when;
              REC->writeback_index = inode->i_mapping->writeback_index;
              REC->nr_to_write = (long)nr_to_write;
              REC->wrote = nr_to_write - (unsigned long)wbc->nr_to_write;),
    "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu",
    REC->name, REC->ino,
    __print_flags(REC->state, "|", { 0x1, "I_DIRTY_SYNC" }, { 0x2, "I_DIRTY_DATASYNC" },
                  { 0x4, "I_DIRTY_PAGES" }, { 0x8, "I_NEW" }, { 0x10, "I_WILL_FREE" },
                  { 0x20, "I_FREEING" }, { 0x40, "I_CLEAR" }, { 0x80, "I_SYNC" },
                  { 0x100, "I_REFERENCED" }),
    REC->dirtied_when, (jiffies - REC->dirtied_when) / 250, REC->writeback_index,
    REC->nr_to_write, REC->wrote)
DEFINE_EVENT(writeback_single_inode_template, writeback_single_inode_start,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
    TP_ARGS(inode, wbc, nr_to_write))
DEFINE_EVENT(writeback_single_inode_template, writeback_single_inode,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
    TP_ARGS(inode, wbc, nr_to_write))

TRACE_EVENT(writeback_dirty_page,
    TP_PROTO(struct page *page, struct address_space *mapping),
    TP_ARGS(page, mapping),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, ino) __field(unsigned long, index)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, mapping ? mapping->backing_dev_info : nullptr);
              REC->ino = mapping && mapping->host ? mapping->host->i_ino : 0;
              REC->index = page->index;),
    "bdi %s: ino=%lu index=%lu", REC->name, REC->ino, REC->index)

DECLARE_EVENT_CLASS(writeback_dirty_inode_template,
    TP_PROTO(struct inode *inode, int flags),
    TP_ARGS(inode, flags),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, ino) __field(unsigned long, flags)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, inode->i_mapping->backing_dev_info);
              REC->ino = inode->i_ino; REC->flags = (unsigned long)flags;),
    "bdi %s: ino=%lu flags=%s", REC->name, REC->ino,
    __print_flags(REC->flags, "|", { 0x1, "I_DIRTY_SYNC" }, { 0x2, "I_DIRTY_DATASYNC" },
                  { 0x4, "I_DIRTY_PAGES" }, { 0x8, "I_NEW" }, { 0x10, "I_WILL_FREE" },
                  { 0x20, "I_FREEING" }, { 0x40, "I_CLEAR" }, { 0x80, "I_SYNC" },
                  { 0x100, "I_REFERENCED" }))
DEFINE_EVENT(writeback_dirty_inode_template, writeback_dirty_inode_start,
    TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags))
DEFINE_EVENT(writeback_dirty_inode_template, writeback_dirty_inode,
    TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags))

DECLARE_EVENT_CLASS(writeback_write_inode_template,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc),
    TP_ARGS(inode, wbc),
    TP_FIELDS(__array(char, name, 32) __field(unsigned long, ino) __field(int, sync_mode)),
    TP_ASSIGN(trace_bdi_name_copy(REC->name, inode->i_mapping->backing_dev_info);
              REC->ino = inode->i_ino; REC->sync_mode = wbc->sync_mode;),
    "bdi %s: ino=%lu sync_mode=%d", REC->name, REC->ino, REC->sync_mode)
DEFINE_EVENT(writeback_write_inode_template, writeback_write_inode_start,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc), TP_ARGS(inode, wbc))
DEFINE_EVENT(writeback_write_inode_template, writeback_write_inode,
    TP_PROTO(struct inode *inode, struct writeback_control *wbc), TP_ARGS(inode, wbc))
