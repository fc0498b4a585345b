// Crash dumpers: on a panic, an oops or a shutdown each registered dumper
// walks the records since the clear mark through its own iterator.
#define MODULE_PARAM_PREFIX "printk."
#include <tovra/kernel.h>
#include <tovra/kmsg_dump.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/moduleparam.h>
#include <tovra/export.h>
#include "internal.h"

extern "C" {

// Keeps a list of dumpers and, when a dump is due, gives each one admitted by its reason limit a
// fresh window onto the log before calling it back. The window and position live in the dumper
// itself. Inside the callback, line reads move cur_seq forward while block reads pull next_seq
// back, so the two can be mixed only with a rewind between. Both refuse a dumper that is not
// active.
bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

// Changes under dump_list_lock; kmsg_dump reads it under RCU only.
DEFINE_SPINLOCK(dump_list_lock);
LIST_HEAD(dump_list);

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
    if (!dumper->dump)
        return -EINVAL;

    spin_guard g(&dump_list_lock);
    if (dumper->registered)
        return -EBUSY;
    // Tested and set under the lock, so a second registration gets -EBUSY instead of linking the
    // same node twice.
    dumper->registered = true;
    list_add_tail_rcu(&dumper->list, &dump_list);
    return 0;
}
EXPORT_SYMBOL_GPL(kmsg_dump_register);

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
    {
        spin_guard g(&dump_list_lock);
        if (!dumper->registered)
            return -EINVAL;
        dumper->registered = false;
        list_del_rcu(&dumper->list);
    }
    // A walk in kmsg_dump may still stand on this entry or be inside its callback. Waiting here,
    // after the spinlock is dropped, means no walk still uses the dumper on return.
    synchronize_rcu();
    return 0;
}
EXPORT_SYMBOL_GPL(kmsg_dump_unregister);

// Caller keeps the log still, since each sequence number must match its index.
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    kmsg_dump_rewind_nolock(dumper);
}
EXPORT_SYMBOL_GPL(kmsg_dump_rewind);

void kmsg_dump(enum kmsg_dump_reason reason)
{
    // Shutdowns reach the dumpers only when asked for.
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
        return;

    rcu_read_lock();
    struct kmsg_dumper *dumper;
    list_for_each_entry_rcu(dumper, &dump_list, list) {
        // A max_reason of 0 means no limit.
        if (dumper->max_reason && reason > dumper->max_reason)
            continue;
        dumper->active = true;
        kmsg_dump_rewind(dumper);
        dumper->dump(dumper, reason);
        dumper->active = false;
    }
    rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
                               size_t *len)
{
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;
    // Records the ring has since dropped are skipped: with cur_seq 5 and log_first_seq 9, reading
    // resumes at 9, because the old index may now point into other data.
    if (dumper->cur_seq < log_first_seq) {
        dumper->cur_seq = log_first_seq;
        dumper->cur_idx = log_first_idx;
    }
    // The bound is the live end of the log, not next_seq, so records stored after the rewind are
    // returned too.
    if (dumper->cur_seq >= log_next_seq)
        goto out;

    // A record whose first line does not fit gives length 0, yet it is consumed and the result is
    // true.
    l = msg_print_text(log_from_idx(dumper->cur_idx), (enum log_flags)0, syslog, line, size);
    dumper->cur_idx = log_next(dumper->cur_idx);
    dumper->cur_seq++;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
                        size_t *len)
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_line);

bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size,
                          size_t *len)
{
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;
    {
        raw_spin_guard_irqsave g(&logbuf_lock);
        if (dumper->cur_seq < log_first_seq) {
            dumper->cur_seq = log_first_seq;
            dumper->cur_idx = log_first_idx;
        }
        if (dumper->cur_seq >= dumper->next_seq)
            goto out;

        // The window's size, every record counted with the syslog prefix.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        enum log_flags prev = (enum log_flags)0;
        while (seq < dumper->next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            // A null buffer only measures.
            l += msg_print_text(msg, prev, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
        }

        // The oldest go until the rest fits with the byte to spare that
        // msg_print_text keeps: a block of exactly the buffer's size would
        // lose its newest record.
        seq = dumper->cur_seq;
        idx = dumper->cur_idx;
        prev = (enum log_flags)0;
        // With records of 40, 50 and 60 bytes and size 120, the total 150 drops to 110 and the
        // last two stay.
        while (l >= size && seq < dumper->next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            l -= msg_print_text(msg, prev, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
        }

        // The next call returns the block before this one.
        u64 next_seq = seq;
        u32 next_idx = idx;

        l = 0;
        while (seq < dumper->next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            // prev still holds the flags of the last dropped record, so prefixes come out as they
            // were counted. Without the syslog prefix the text is only shorter.
            l += msg_print_text(msg, prev, syslog, buf + l, size - l);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
        }

        // Only the end moves back; cur_seq stays, and the calls finish once both meet.
        dumper->next_seq = next_seq;
        dumper->next_idx = next_idx;
        ret = true;
    }
out:
    if (len)
        *len = l;
    return ret;
}
EXPORT_SYMBOL_GPL(kmsg_dump_get_buffer);

} // extern "C"
