// Non-maskable interrupts: the per-type handler lists, the dispatch with the
// nesting protection this processor generation needs, the legacy reason port
// and the reports of events nobody claims.
#include <tovra/edac.h>
#include <tovra/watchdog.h>
#include <tovra/ktest.h>
#include <tovra/delay.h>
#include <x86/nmi.h>
#include <x86/kdebugfs.h>
#include <tovra/debugfs.h>
#include <x86/traps.h>
#include <x86/kdebug.h>
#include <x86/io.h>
#include <x86/rtc.h>
#include <x86/ptrace.h>
#include <x86/processor.h>
#include <x86/div64.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/ratelimit.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/hardirq.h>
#include <x86/x86_init.h>
#include <trace/events/nmi.h>

struct nmi_desc {
    spinlock_t lock;            // serialises registration; never taken in NMI context
    struct list_head head;      // the type's actions, walked under RCU
};

#define NMI_DESC_INIT(t) { __SPIN_LOCK_UNLOCKED(nmi_desc[t].lock), LIST_HEAD_INIT(nmi_desc[t].head) }

extern "C" {
struct nmi_desc nmi_desc[NMI_MAX] = {
    NMI_DESC_INIT(NMI_LOCAL),
    NMI_DESC_INIT(NMI_UNKNOWN),
    NMI_DESC_INIT(NMI_SERR),
    NMI_DESC_INIT(NMI_IO_CHECK),
};
static_assert(NMI_MAX == 4);

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
DEFINE_PER_CPU(int, nmi_state);
DEFINE_PER_CPU(unsigned long, nmi_cr2);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(bool, swallow_nmi);

atomic_t ignore_nmis = ATOMIC_INIT(0);
// Serialises the reason port, which every CPU shares.
DEFINE_RAW_SPINLOCK(nmi_reason_lock);
// Also the debugfs file "x86/nmi_longest_ns".
u64 nmi_longest_ns = 1000000;
// Also sysctls under "kernel".
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
}

// A flag: "unknown_nmi_panic" alone; a longer word is not this option.
static int __init nmi_warning_debugfs(void)
{
    debugfs_create_u64("nmi_longest_ns", 0644, arch_debugfs_dir, &nmi_longest_ns);
    return 0;
}
fs_initcall(nmi_warning_debugfs);

static int __init setup_unknown_nmi_panic(char *str)
{
    if (*str)
        return 0;
    unknown_nmi_panic = 1;
    return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

// The platform's get_nmi_reason hook by default.
extern "C" unsigned char default_get_nmi_reason(void)
{
    return inb(NMI_REASON_PORT);
}

extern "C" {

static int nmi_handle(unsigned int type, struct pt_regs *regs)
{
    static DEFINE_RATELIMIT_STATE(slow_handler_rs, DEFAULT_RATELIMIT_INTERVAL,
                                  DEFAULT_RATELIMIT_BURST);
    struct nmiaction *a;
    int handled = 0;

    rcu_read_lock();
    list_for_each_entry_rcu(a, &nmi_desc[type].head, list) {
        u64 start = sched_clock();
        int thishandled = a->handler(type, regs);
        handled += thishandled;
        u64 delta = sched_clock() - start;
        // Truncated to 32 bits: a handler runs far less than two seconds.
        trace_nmi_handler((void *)a->handler, (s64)(s32)delta, thishandled);
        if (delta <= nmi_longest_ns)
            continue;
        nmi_longest_ns = delta;
        u64 whole = delta;
        u32 rest_ns = do_div(whole, 1000000);
        if (__ratelimit(&slow_handler_rs))
            printk(KERN_INFO "INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
                   (void *)a->handler, (long long)whole, (int)(rest_ns / 1000));
    }
    rcu_read_unlock();
    return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
    if (type >= NMI_MAX || !action->handler)
        return -EINVAL;
    struct nmi_desc *desc = &nmi_desc[type];
    spin_guard g(&desc->lock);

    // Only one handler is expected for these: a second one is a mistake.
    WARN_ON_ONCE(type == NMI_UNKNOWN && !list_empty(&desc->head));
    WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
    WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));

    if (action->flags & NMI_FLAG_FIRST)
        list_add_rcu(&action->list, &desc->head);
    else
        list_add_tail_rcu(&action->list, &desc->head);
    return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
    if (type >= NMI_MAX)
        return;
    struct nmi_desc *desc = &nmi_desc[type];
    {
        spin_guard g(&desc->lock);
        struct nmiaction *a;
        list_for_each_entry(a, &desc->head, list) {
            if (strcmp(a->name, name))
                continue;
            WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", a->name);
            list_del_rcu(&a->list);
            break;
        }
    }
    // No CPU may still run the handler once the caller frees it.
    synchronize_rcu();
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
    if (nmi_handle(NMI_SERR, regs))
        return;
    pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
             smp_processor_id());
    // A memory-error driver that took over SERR reports it itself.
    if (edac_handler_set()) {
        edac_atomic_assert_error();
        return;
    }
    if (panic_on_unrecovered_nmi)
        panic("NMI: Not continuing");
    pr_emerg("Dazed and confused, but trying to continue\n");
    // Clear and disable the SERR line.
    outb((reason & (NMI_REASON_CLEAR_MASK & ~NMI_REASON_CLEAR_SERR)) | NMI_REASON_CLEAR_SERR,
         NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
    if (nmi_handle(NMI_IO_CHECK, regs))
        return;
    pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
             smp_processor_id());
    show_regs(regs);
    if (panic_on_io_nmi)
        panic("NMI IOCK error: Not continuing");

    // Clear and disable the IOCK line for about two seconds, then re-enable it.
    reason = (reason & (NMI_REASON_CLEAR_MASK & ~NMI_REASON_CLEAR_IOCHK)) | NMI_REASON_CLEAR_IOCHK;
    outb(reason, NMI_REASON_PORT);
    for (int i = 0; i < 19999; i++) {
        touch_nmi_watchdog();
        udelay(100);
    }
    outb(reason & ~NMI_REASON_CLEAR_IOCHK, NMI_REASON_PORT);
}

static void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
    if (int handled = nmi_handle(NMI_UNKNOWN, regs)) {
        __this_cpu_add(nmi_stats.unknown, handled);
        return;
    }
    __this_cpu_add(nmi_stats.unknown, 1);
    // The test runner's request for the state of a stuck test run.
    if (ktest_hang_dump(regs))
        return;
    pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
             smp_processor_id());
    pr_emerg("Do you have a strange power saving mode enabled?\n");
    if (unknown_nmi_panic || panic_on_unrecovered_nmi)
        panic("NMI: Not continuing");
    pr_emerg("Dazed and confused, but trying to continue\n");
}

// Toggles the NMI-disable bit of the CMOS index port, so that the edge of a
// still-active error line is seen again.
static void reassert_nmi(void)
{
    // This CPU may have been interrupted between its index write and data
    // access: then it already holds the lock, and gets its index back.
    const bool interrupted_holder = do_i_have_lock_cmos();
    const unsigned long held = READ_ONCE(cmos_lock);
    if (!interrupted_holder)
        lock_cmos(0x0f);
    outb(0x8f, RTC_PORT(0));
    inb(RTC_PORT(1));
    outb(0x0f, RTC_PORT(0));
    inb(RTC_PORT(1));
    if (interrupted_holder)
        outb(held & 0xff, RTC_PORT(0));
    else
        unlock_cmos();
}

static void default_do_nmi(struct pt_regs *regs)
{
    // An NMI right after one that several handlers claimed, at the same ip,
    // is most likely the second event of that first NMI: swallow it.
    bool b2b = regs->ip == __this_cpu_read(last_nmi_rip);
    if (!b2b)
        __this_cpu_write(swallow_nmi, false);
    __this_cpu_write(last_nmi_rip, regs->ip);

    int handled = nmi_handle(NMI_LOCAL, regs);
    __this_cpu_add(nmi_stats.normal, handled);
    if (handled) {
        if (handled > 1)
            __this_cpu_write(swallow_nmi, true);
        return;
    }

    // The report of an unclaimed NMI shows the byte the port gave.
    unsigned char reason;
    {
        raw_spin_guard g(&nmi_reason_lock);
        reason = x86_platform.get_nmi_reason();
        if (reason & NMI_REASON_MASK) {
            if (reason & NMI_REASON_SERR)
                pci_serr_error(reason, regs);
            else
                io_check_error(reason, regs);
            reassert_nmi();
            __this_cpu_add(nmi_stats.external, 1);
            return;
        }
    }

    if (b2b && __this_cpu_read(swallow_nmi))
        __this_cpu_add(nmi_stats.swallow, 1);
    else
        unknown_nmi_error(reason, regs);
}

void do_nmi(struct pt_regs *regs, long error_code)
{
    (void)error_code;
    if (__this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
        __this_cpu_write(nmi_state, NMI_LATCHED);
        return;
    }
    do {
        __this_cpu_write(nmi_state, NMI_EXECUTING);
        __this_cpu_write(nmi_cr2, read_cr2());

        nmi_enter();
        inc_irq_stat(__nmi_count);
        if (!atomic_read(&ignore_nmis))
            default_do_nmi(regs);
        nmi_exit();

        // A page fault in a handler changed CR2 under the interrupted
        // page-fault handler, which may not have read it yet.
        if (unlikely(read_cr2() != __this_cpu_read(nmi_cr2)))
            write_cr2(__this_cpu_read(nmi_cr2));
    } while (__this_cpu_dec_return(nmi_state));
}

void stop_nmi(void)
{
    atomic_inc(&ignore_nmis);
}

void restart_nmi(void)
{
    atomic_dec(&ignore_nmis);
}

void local_touch_nmi(void)
{
    __this_cpu_write(last_nmi_rip, 0);
}

} // extern "C"
