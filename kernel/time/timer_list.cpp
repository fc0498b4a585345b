// The timer list: every CPU's high-resolution timer bases with their queued
// timers, the tickless state and the tick devices, as the text of
// /proc/timer_list and of the console report. No lock is held while
// printing: each timer is copied under its base's lock first.
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/tick.h>
#include <tovra/clockchips.h>
#include <tovra/cpumask.h>
#include <tovra/kallsyms.h>
#include <tovra/seq_file.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/rbtree.h>
#include <tovra/string.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include "tick-internal.h"
#include "tick-sched.h"
#include "timer_list.h"

namespace {

// Prints to the file, or to the console when m is null.
__printf(2, 3) void tl_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

void print_name_offset(struct seq_file *m, const void *sym)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name((unsigned long)sym, symname) < 0)
        tl_printf(m, "<%pK>", sym);
    else
        tl_printf(m, "%s", symname);
}

void print_timer(struct seq_file *m, const struct hrtimer *taddr, const struct hrtimer *timer,
                 int idx, u64 now)
{
    char comm[TASK_COMM_LEN + 1];
    memcpy(comm, timer->start_comm, TASK_COMM_LEN);
    comm[TASK_COMM_LEN] = '\0';
    tl_printf(m, " #%d: ", idx);
    print_name_offset(m, taddr);
    tl_printf(m, ", ");
    print_name_offset(m, (const void *)timer->function);
    tl_printf(m, ", S:%02lx", timer->state);
    tl_printf(m, ", ");
    print_name_offset(m, timer->start_site);
    tl_printf(m, ", %s/%d", comm, timer->start_pid);
    tl_printf(m, "\n");
    s64 soft = timer->_softexpires.tv64, hard = timer->node.expires.tv64;
    tl_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n", (unsigned long long)soft,
        (unsigned long long)hard, (long long)(soft - (s64)now), (long long)(hard - (s64)now));
}

// The n-th queued timer of base, copied under the lock; false past the end.
bool nth_timer(struct hrtimer_clock_base *base, int n, struct hrtimer *copy, struct hrtimer **addr)
{
    raw_spin_guard_irqsave g(&base->cpu_base->lock);
    struct timerqueue_node *curr = timerqueue_getnext(&base->active);
    struct rb_node *node = curr ? &curr->node : nullptr;
    for (int i = 0; node && i < n; i++)
        node = rb_next(node);
    if (!node)
        return false;
    struct hrtimer *timer = container_of(node, struct hrtimer, node.node);
    *copy = *timer;
    *addr = timer;
    return true;
}

// Quadratic in the number of timers, so that no lock is held while printing.
void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    struct hrtimer tmp, *addr;
    for (int i = 0; nth_timer(base, i, &tmp, &addr); i++)
        print_timer(m, addr, &tmp, i, now);
}

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    tl_printf(m, "  .base:       %pK\n", base);
    tl_printf(m, "  .index:      %d\n", base->index);
    tl_printf(m, "  .resolution: %llu nsecs\n", (unsigned long long)base->resolution.tv64);
    tl_printf(m, "  .get_time:   ");
    print_name_offset(m, (const void *)base->get_time);
    tl_printf(m, "\n");
    tl_printf(m, "  .offset:     %llu nsecs\n", (unsigned long long)base->offset.tv64);
    tl_printf(m, "active timers:\n");
    print_active_timers(m, base, now);
}

void print_ns(struct seq_file *m, const char *name, ktime_t t)
{
    tl_printf(m, "  .%-15s: %llu nsecs\n", name, (unsigned long long)t.tv64);
}

void print_count(struct seq_file *m, const char *name, unsigned long long v)
{
    tl_printf(m, "  .%-15s: %llu\n", name, v);
}

void print_cpu(struct seq_file *m, int cpu, u64 now)
{
    struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
    tl_printf(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        tl_printf(m, " clock %d:\n", i);
        print_base(m, cpu_base->clock_base + i, now);
    }
    print_ns(m, "expires_next", cpu_base->expires_next);
    print_count(m, "hres_active", cpu_base->hres_active);
    print_count(m, "nr_events", cpu_base->nr_events);
    print_count(m, "nr_retries", cpu_base->nr_retries);
    print_count(m, "nr_hangs", cpu_base->nr_hangs);
    print_ns(m, "max_hang_time", cpu_base->max_hang_time);

    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    print_count(m, "nohz_mode", ts->nohz_mode);
    print_ns(m, "last_tick", ts->last_tick);
    print_count(m, "tick_stopped", ts->tick_stopped);
    print_count(m, "idle_jiffies", ts->idle_jiffies);
    print_count(m, "idle_calls", ts->idle_calls);
    print_count(m, "idle_sleeps", ts->idle_sleeps);
    print_ns(m, "idle_entrytime", ts->idle_entrytime);
    print_ns(m, "idle_waketime", ts->idle_waketime);
    print_ns(m, "idle_exittime", ts->idle_exittime);
    print_ns(m, "idle_sleeptime", ts->idle_sleeptime);
    print_ns(m, "iowait_sleeptime", ts->iowait_sleeptime);
    print_count(m, "last_jiffies", ts->last_jiffies);
    print_count(m, "next_jiffies", ts->next_jiffies);
    print_ns(m, "idle_expires", ts->idle_expires);
    tl_printf(m, "jiffies: %llu\n", (unsigned long long)jiffies);
    tl_printf(m, "\n");
}

void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
    struct clock_event_device *dev = td->evtdev;
    tl_printf(m, "Tick Device: mode:     %d\n", (int)td->mode);
    if (cpu < 0)
        tl_printf(m, "Broadcast device\n");
    else
        tl_printf(m, "Per CPU device: %d\n", cpu);
    tl_printf(m, "Clock Event Device: ");
    if (!dev) {
        tl_printf(m, "<NULL>\n");
        return;
    }
    tl_printf(m, "%s\n", dev->name);
    tl_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    tl_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    tl_printf(m, " mult:           %u\n", dev->mult);
    tl_printf(m, " shift:          %u\n", dev->shift);
    tl_printf(m, " mode:           %d\n", (int)dev->mode);
    tl_printf(m, " next_event:     %lld nsecs\n", (long long)dev->next_event.tv64);
    tl_printf(m, " set_next_event: ");
    print_name_offset(m, (const void *)dev->set_next_event);
    tl_printf(m, "\n");
    tl_printf(m, " set_mode:       ");
    print_name_offset(m, (const void *)dev->set_mode);
    tl_printf(m, "\n");
    tl_printf(m, " event_handler:  ");
    print_name_offset(m, (const void *)dev->event_handler);
    tl_printf(m, "\n");
    tl_printf(m, " retries:        %lu\n", dev->retries);
    tl_printf(m, "\n");
}

void timer_list_show_tickdevices_header(struct seq_file *m)
{
    print_tickdevice(m, tick_get_broadcast_device(), -1);
    tl_printf(m, "tick_broadcast_mask: %08lx\n", cpumask_bits(tick_get_broadcast_mask())[0]);
    tl_printf(m, "tick_broadcast_oneshot_mask: %08lx\n",
        cpumask_bits(tick_get_broadcast_oneshot_mask())[0]);
    tl_printf(m, "\n");
}

void timer_list_header(struct seq_file *m, u64 now)
{
    tl_printf(m, "Timer List Version: v0.7\n");
    tl_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    tl_printf(m, "now at %lld nsecs\n", (long long)now);
    tl_printf(m, "\n");
}

} // namespace

extern "C" {

// The whole report on the console (the SysRq key's "timers").
void sysrq_timer_list_show(void)
{
    u64 now = ktime_to_ns(ktime_get());
    int cpu;
    timer_list_header(nullptr, now);
    for_each_online_cpu(cpu)
        print_cpu(nullptr, cpu, now);
    timer_list_show_tickdevices_header(nullptr);
    for_each_online_cpu(cpu)
        print_tickdevice(nullptr, tick_get_device(cpu), cpu);
    tl_printf(nullptr, "\n");
}

} // extern "C"

namespace timer_list_detail {

// Position 0 is the header (and takes the time everything is reported
// against), then one position per online CPU, the tick-device header, and
// one position per online CPU again.
bool show_position(struct seq_file *m, struct iter *it, loff_t pos)
{
    if (pos == 0) {
        it->cpu = -1;
        it->second_pass = false;
        it->now = ktime_to_ns(ktime_get());
        timer_list_header(m, it->now);
        return true;
    }
    // Walk forward from the start: positions are few.
    int cpu = -1;
    bool second = false;
    for (loff_t p = 1; p <= pos; p++) {
        cpu = cpumask_next(cpu, cpu_online_mask);
        if (cpu >= (int)nr_cpu_ids) {
            if (second)
                return false;
            second = true;
            cpu = -1;
            if (p == pos) {
                it->cpu = -1;
                it->second_pass = true;
                timer_list_show_tickdevices_header(m);
                return true;
            }
        }
    }
    it->cpu = cpu;
    it->second_pass = second;
    if (second)
        print_tickdevice(m, tick_get_device(cpu), cpu);
    else
        print_cpu(m, cpu, it->now);
    return true;
}

} // namespace timer_list_detail

namespace {

// One reader of /proc/timer_list: the report state and the position shown.
struct timer_list_state {
    struct timer_list_detail::iter it;
    loff_t pos;
};

// The header, a position per online CPU, the tick-device header and a
// position per online CPU again.
bool timer_list_has(loff_t pos)
{
    return pos >= 0 && pos < 2 + 2 * (loff_t)num_online_cpus();
}

} // namespace

extern "C" {

static void *timer_list_start(struct seq_file *file, loff_t *offset)
{
    auto *st = (struct timer_list_state *)file->private_;
    if (!timer_list_has(*offset))
        return nullptr;
    st->pos = *offset;
    return st;
}

static void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
    ++*offset;
    return timer_list_start(file, offset);
}

static void timer_list_stop(struct seq_file *seq, void *v)
{
}

static int timer_list_show(struct seq_file *m, void *v)
{
    auto *st = (struct timer_list_state *)v;
    timer_list_detail::show_position(m, &st->it, st->pos);
    return 0;
}

static const struct seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

static int timer_list_open(struct inode *inode, struct file *filp)
{
    return seq_open_private(filp, &timer_list_sops, sizeof(struct timer_list_state));
}

static const struct file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = seq_release_private,
};

static int __init init_timer_list_procfs(void)
{
    if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
        return -ENOMEM;
    return 0;
}

} // extern "C"

device_initcall(init_timer_list_procfs);
