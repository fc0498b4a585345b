// The machine-check core: per-CPU bank set-up, the exception handler with
// its rendezvous of CPUs, periodic polling for corrected errors, the
// lock-free log of records and the notification of user space.
#include <x86/mce.h>
#include <x86/cpufeature.h>
#include <x86/irqflags.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/ptrace.h>
#include <x86/traps.h>
#include <x86/smp.h>
#include <x86/alternative.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/delay.h>
#include <tovra/hrtimer.h>
#include <tovra/irq_work.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/kthread.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/panic.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/syscore_ops.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/watchdog.h>
#include <tovra/workqueue.h>
#include "mce_internal.h"
#include <trace/events/mce.h>

// Finds hardware errors in the MCA banks of each CPU along two paths that meet in mce_log. The
// exception path, do_machine_check, grades its banks while the other CPUs wait their turn, then
// panics, kills the task or leaves recovery for later. The timer path, machine_check_poll,
// collects what was not signalled and adapts its interval to what it finds. Both set a bit that
// mce_notify_irq turns into a wake-up of the notify thread, which may sleep where the exception
// may not. mcheck_cpu_init must run on a CPU before either path does, as it sizes mce_banks and
// settles the defaults in mca_cfg.
#define HWERR_PREFIX "mce: [Hardware Error]: "

extern "C" {

// A bootlog or monarch_timeout of -1 means not yet decided: mcheck_cpu_apply_quirks replaces a
// negative timeout and, for some processors, a negative bootlog. monarch_timeout is in
// microseconds and 0 turns the rendezvous off. A tolerant below 1 makes a rendezvous timeout
// fatal, and 3 or more skips the panics in mce_reign and at the end of do_machine_check.
struct mca_config mca_cfg = {
    .dont_log_ce = false,
    .cmci_disabled = false,
    .ignore_ce = false,
    .disabled = false,
    .ser = false,
    .bios_cmci_threshold = false,
    .banks = 0,
    .bootlog = -1,
    .tolerant = 1,
    .monarch_timeout = -1,
    .panic_timeout = 0,
    .rip_msr = 0,
};

// next is the index from which mce_log looks for a free entry; an entry's contents count only once
// its finished flag is set.
struct mce_log mcelog = {
    .signature = { 'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K' },
    .len = MCE_LOG_LEN,
    .next = 0,
    .flags = 0,
    .recordlen = sizeof(struct mce),
    .entry = {},
};

// Allocated once, by the first CPU set up, and then shared. A ctl of 0 makes both the poller and
// the handler skip the bank; an init of 0 only keeps its control register from being written.
struct mce_bank *mce_banks;
struct mce_banks_t mce_banks_ce_disabled;
// Hands an address from the exception to mce_notify_process, which finds its slot by task. A slot
// is taken by moving inuse from 0 to 1.
struct mce_info mce_info[16];
atomic_t mce_entry;
// Number of CPUs that have entered the rendezvous; the value a CPU gets on entering is its order.
atomic_t mce_callin;
// Whose turn it is to scan, by order; 0 outside a rendezvous, and the return to 0 is what lets the
// waiting CPUs leave.
atomic_t mce_executing;
// Sum of the no_way_out verdicts, so that one CPU with a fatal error makes it fatal for all in the
// rendezvous.
atomic_t global_nwo;
atomic_t mce_paniced;
int mce_fake_paniced;
int cpu_missing;
u64 fake_panic;
// In seconds; 0 means no periodic polling.
int check_interval = 300;
char mce_helper[128];
DEFINE_SPINLOCK(mce_helper_lock);
// Bit 0 is set by mce_log and taken by mce_notify_irq.
unsigned long mce_need_notify;
ATOMIC_NOTIFIER_HEAD(x86_mce_decoder_chain);
DECLARE_WAIT_QUEUE_HEAD(mce_chrdev_wait);

DEFINE_PER_CPU(struct mce_banks_t, mce_poll_banks);
// The worst record of each CPU's current exception. Its own CPU writes it, and the CPU of order 1
// reads and clears them all in mce_reign.
DEFINE_PER_CPU(struct mce, mces_seen);
DEFINE_PER_CPU(struct hrtimer, mce_timer);
// In jiffies, unlike check_interval.
DEFINE_PER_CPU(unsigned long, mce_next_interval);
DEFINE_PER_CPU(unsigned, mce_exception_count);
DEFINE_PER_CPU(unsigned, mce_poll_count);
// While finished is set here, mce_rdmsrl and mce_wrmsrl on this CPU work on this record instead of
// the hardware.
DEFINE_PER_CPU(struct mce, injectm);

static unsigned long mce_adjust_timer_default(unsigned long interval)
{
    return interval;
}
// May shorten or stretch the interval the timer has chosen; a result of 0 stops the timer.
unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;
// Called for banks with a valid status before they are graded, so it can amend the record that
// mce_severity sees.
int (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);

} // extern "C"

extern "C" {

constexpr int MCE_VECTOR = 18;
constexpr int MCE_RING_SIZE = 16;
// Below 100 ns left a rendezvous wait has timed out.
constexpr s64 SPINUNIT = 100;

// Page frames waiting for memory_failure, which the exception handler cannot call itself. start
// belongs to the consumer and end to the producer, so no lock is needed. Equal indices mean empty,
// so one slot stays unused: 16 slots hold at most 15 frames.
struct mce_ring {
    unsigned short start;
    unsigned short end;
    unsigned long ring[MCE_RING_SIZE];
};

DEFINE_PER_CPU(struct mce_ring, mce_ring);
DEFINE_PER_CPU(struct work_struct, mce_work);
DEFINE_PER_CPU(struct irq_work, mce_irq_work);

static struct task_struct *mce_notify_thread;
// Set before the thread is woken and kept until it looks, so an event from before the thread
// exists is not lost.
static atomic_t mce_notify_pending;
static struct work_struct mce_trigger_work;

static unsigned long interval_jiffies()
{
    return (unsigned long)check_interval * HZ;
}

static ktime_t jiffies_ktime(unsigned long j)
{
    return ns_to_ktime((u64)j * TICK_NSEC);
}

// The field of this CPU's injected record that stands for msr, or nullptr.
static u64 *injected_field(u32 msr)
{
    struct mce *m = this_cpu_ptr(&injectm);
    // An unfinished record is not in use yet, so nothing maps to it.
    if (!m->finished)
        return nullptr;
    if (mca_cfg.rip_msr && msr == mca_cfg.rip_msr)
        return &m->ip;
    if (msr == MSR_IA32_MCG_STATUS)
        return &m->mcgstatus;
    if (msr == (u32)MSR_IA32_MCx_STATUS(m->bank))
        return &m->status;
    if (msr == (u32)MSR_IA32_MCx_ADDR(m->bank))
        return &m->addr;
    if (msr == (u32)MSR_IA32_MCx_MISC(m->bank))
        return &m->misc;
    return nullptr;
}

static u64 mce_rdmsrl(u32 msr)
{
    // With a record injected, registers outside it read as 0. If it is for bank 3, the status of
    // bank 5 reads 0, has no valid bit and is passed over.
    if (this_cpu_ptr(&injectm)->finished) {
        u64 *f = injected_field(msr);
        return f ? *f : 0;
    }
    u64 v;
    // The safe read catches the fault of a register the processor lacks. The caller then sees 0,
    // which for a status register means no error.
    if (rdmsrl_safe(msr, &v)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("mce: Unable to read msr %d!\n", (int)msr);
        }
        v = 0;
    }
    return v;
}

static void mce_wrmsrl(u32 msr, u64 v)
{
    if (this_cpu_ptr(&injectm)->finished) {
        // Writes to registers outside the injected record are dropped, so a test cannot clear real
        // bank state.
        if (u64 *f = injected_field(msr))
            *f = v;
        return;
    }
    wrmsrl(msr, v);
}

// Expects status to be filled in already. It leaves misc and addr alone when their valid bits are
// clear, so callers zero both first or a value from the previous bank would stay.
static void mce_read_aux(struct mce *m, int i)
{
    if (m->status & MCI_STATUS_MISCV)
        m->misc = mce_rdmsrl(MSR_IA32_MCx_MISC(i));
    if (m->status & MCI_STATUS_ADDRV) {
        m->addr = mce_rdmsrl(MSR_IA32_MCx_ADDR(i));
        // Only the bits the bank reports as valid.
        if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
            // The number of low bits without meaning comes from MISC, hence the check of MISCV as
            // well. With 6 such bits, 0x12345678 becomes 0x12345640.
            unsigned shift = MCI_MISC_ADDR_LSB(m->misc);
            m->addr >>= shift;
            m->addr <<= shift;
        }
    }
}

static void serialise()
{
    do_sync_core(nullptr);
}

// True if addr names a physical page that can be given to memory_failure.
static bool mce_usable_address(const struct mce *m)
{
    if (!(m->status & MCI_STATUS_MISCV) || !(m->status & MCI_STATUS_ADDRV))
        return false;
    // An error known only more coarsely than a page cannot be pinned on one frame: with 4 KiB
    // pages, 12 unknown low bits pass and 13 do not.
    if (MCI_MISC_ADDR_LSB(m->misc) > PAGE_SHIFT)
        return false;
    return MCI_MISC_ADDR_MODE(m->misc) == MCI_MISC_ADDR_PHYS;
}

// Producer: the exception handler of this CPU; consumer: this CPU's work.
static void mce_ring_add(unsigned long pfn)
{
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    unsigned next = (r->end + 1) % MCE_RING_SIZE;
    // Full: the frame is dropped rather than an older one overwritten. The error itself still
    // reaches the log, as the handler calls mce_log regardless.
    if (next == r->start)
        return;
    r->ring[r->end] = pfn;
    // The frame must be visible before the index that publishes it; pairs with the read barrier in
    // mce_ring_get.
    smp_wmb();
    r->end = (unsigned short)next;
}

static bool mce_ring_empty()
{
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    return READ_ONCE(r->start) == READ_ONCE(r->end);
}

static bool mce_ring_get(unsigned long *pfn)
{
    // Keeps the task on one CPU while it works on that CPU's ring. It ends before memory_failure
    // is called, as that may sleep.
    preempt_disable();
    struct mce_ring *r = this_cpu_ptr(&mce_ring);
    bool got = r->start != READ_ONCE(r->end);
    if (got) {
        smp_rmb();
        *pfn = r->ring[r->start];
        r->start = (unsigned short)((r->start + 1) % MCE_RING_SIZE);
    }
    preempt_enable();
    return got;
}

static void mce_process_work(struct work_struct *)
{
    // Drains the ring completely, since several errors may have been queued for one run of the
    // work.
    unsigned long pfn;
    while (mce_ring_get(&pfn))
        memory_failure(pfn, MCE_VECTOR, 0);
}

static void mce_schedule_work()
{
    if (!mce_ring_empty())
        schedule_work_on(smp_processor_id(), this_cpu_ptr(&mce_work));
}

static void mce_irq_work_cb(struct irq_work *)
{
    // The deferred half of the exception, for when it interrupted code that had interrupts off.
    mce_notify_irq();
    mce_schedule_work();
}

// What the helper is started with: it outlives the work (the start does
// not wait), and the path may be rewritten meanwhile.
struct mce_trigger_call {
    // A copy of its own, so argv[0] stays valid after the lock is dropped.
    char path[sizeof(mce_helper)];
    // The path and the terminating null pointer left by kzalloc.
    char *argv[2];
    // Only the terminator: the helper starts with an empty environment.
    char *envp[1];
};

// Frees the mce_trigger_call once the helper's start is finished with it.
static void mce_trigger_cleanup(struct subprocess_info *info)
{
    kfree(info->data);
}

static void mce_do_trigger(struct work_struct *)
{
    auto *c = (struct mce_trigger_call *)kzalloc(sizeof(struct mce_trigger_call), GFP_KERNEL);
    if (!c)
        return;
    {
        spin_guard g(&mce_helper_lock);
        memcpy(c->path, mce_helper, sizeof(c->path));
    }
    // An empty path means no helper is set. It is tested on the copy, since the path may have
    // changed after mce_notify_fn looked.
    if (!c->path[0]) {
        kfree(c);
        return;
    }
    c->argv[0] = c->path;
    struct subprocess_info *info = call_usermodehelper_setup(c->path, c->argv, c->envp, GFP_KERNEL,
                                                             nullptr, mce_trigger_cleanup, c);
    // Without an info the cleanup will not run, so the call is freed here; from here on it belongs
    // to info.
    if (!info) {
        kfree(c);
        return;
    }
    call_usermodehelper_exec(info, UMH_NO_WAIT);
}

static int mce_notify_fn(void *)
{
    static DEFINE_RATELIMIT_STATE(ratelimit, 60 * HZ, 2);
    for (;;) {
        // The state is set before the pending flag is read. A wake-up that arrives between the
        // check and schedule() then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!atomic_read(&mce_notify_pending) && !kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
        if (kthread_should_stop())
            break;
        // The flag is cleared before the readers are woken, so an event logged during the rest of
        // the round causes another one.
        if (!atomic_xchg(&mce_notify_pending, 0))
            continue;
        wake_up_interruptible(&mce_chrdev_wait);
        if (mce_helper[0] && !work_pending(&mce_trigger_work))
            schedule_work(&mce_trigger_work);
        // At most two messages a minute, however many events arrive.
        if (__ratelimit(&ratelimit))
            pr_info(HWERR_PREFIX "Machine check events logged\n");
    }
    return 0;
}

// Callable for a record from any CPU. The hint at the end is left out if a decoder returns
// NOTIFY_STOP.
static void print_mce(struct mce *m)
{
    static DEFINE_RATELIMIT_STATE(ascii, 5 * HZ, 10);
    pr_emerg(HWERR_PREFIX "CPU %d: Machine Check Exception: %Lx Bank %d: %016Lx\n",
             m->extcpu, m->mcgstatus, m->bank, m->status);
    if (m->ip) {
        pr_emerg(HWERR_PREFIX "RIP%s %02x:<%016Lx> ",
                 !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs, m->ip);
        if (m->cs == __KERNEL_CS)
            pr_cont("{%pS}", (void *)(unsigned long)m->ip);
        pr_cont("\n");
    }
    pr_emerg(HWERR_PREFIX "TSC %llx ", m->tsc);
    if (m->addr)
        pr_cont("ADDR %llx ", m->addr);
    if (m->misc)
        pr_cont("MISC %llx ", m->misc);
    pr_cont("\n");
    // extcpu may lie outside the CPU range, in which case there is no cpu_data to look up.
    pr_emerg(HWERR_PREFIX "PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n",
             m->cpuvendor, m->cpuid, m->time, m->socketid, m->apicid,
             m->extcpu < (unsigned)nr_cpu_ids ? cpu_data(m->extcpu).microcode : 0);
    if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
        return;
    if (__ratelimit(&ascii))
        pr_emerg(HWERR_PREFIX "Run the above through 'mcelog --ascii'\n");
}

// Parks a CPU for about five seconds (5,000,000 waits of 1 µs) while another panics. Interrupts
// are on so that the panicking CPU can stop this one; if that does not happen, this CPU panics
// itself.
static void wait_for_panic()
{
    preempt_disable();
    local_irq_enable();
    for (long timeout = 5000000; timeout > 0; timeout--)
        udelay(1);
    panic("Panicing machine check CPU died");
}

static bool same_record(const struct mce *a, const struct mce *b)
{
    return a->status == b->status && a->bank == b->bank && a->addr == b->addr &&
           a->misc == b->misc && a->extcpu == b->extcpu && a->tsc == b->tsc;
}

// Returns only in fake mode, which callers must allow for. The log is printed with corrected
// errors first, then uncorrected ones and the decisive record last, so that it ends up nearest the
// panic message.
static void mce_panic(const char *msg, struct mce *final, const char *exp)
{
    if (!fake_panic) {
        // Only the first CPU prints; the others wait for it.
        if (atomic_add_return(1, &mce_paniced) > 1)
            wait_for_panic();
        barrier();
        bust_spinlocks(1);
        console_verbose();
    } else {
        // A fake panic is reported once; later ones return without output.
        if (mce_fake_paniced++ > 0)
            return;
    }
    bool apei_ok = true;
    for (int i = 0; i < MCE_LOG_LEN; i++) {
        struct mce *m = &mcelog.entry[i];
        if (!(m->status & MCI_STATUS_VAL) || (m->status & MCI_STATUS_UC))
            continue;
        print_mce(m);
        // After one failed write to the platform's store the remaining records are only printed.
        if (apei_ok)
            apei_ok = apei_write_mce(m) >= 0;
    }
    for (int i = 0; i < MCE_LOG_LEN; i++) {
        struct mce *m = &mcelog.entry[i];
        if (!(m->status & MCI_STATUS_VAL) || !(m->status & MCI_STATUS_UC))
            continue;
        // final is normally in the log as well and is printed separately below.
        if (final && same_record(m, final))
            continue;
        print_mce(m);
        if (apei_ok)
            apei_ok = apei_write_mce(m) >= 0;
    }
    if (final) {
        print_mce(final);
        if (apei_ok)
            apei_write_mce(final);
    }
    if (cpu_missing)
        pr_emerg(HWERR_PREFIX "Some CPUs didn't answer in synchronization\n");
    if (exp)
        pr_emerg(HWERR_PREFIX "Machine check: %s\n", exp);
    if (!fake_panic) {
        // An explicit panic timeout is kept; only the default of 0 gives way to the machine-check
        // one.
        if (panic_timeout == 0)
            panic_timeout = mca_cfg.panic_timeout;
        panic("%s", msg);
    } else {
        pr_emerg(HWERR_PREFIX "Fake kernel panic: %s\n", msg);
    }
}

// Rendezvous wait of 100 ns; true when the wait has run out.
static bool mce_timed_out(s64 *t)
{
    rmb();
    // Another CPU is already panicking, so the rendezvous will not complete.
    if (atomic_read(&mce_paniced))
        wait_for_panic();
    // A zero timeout never runs out; mce_start and mce_end leave before waiting in that case.
    if (!mca_cfg.monarch_timeout)
        return false;
    // With a timeout of 1,000,000 µs the callers start at 1,000,000,000 ns, which gives ten
    // million steps of 100 ns.
    if (*t < SPINUNIT) {
        if (mca_cfg.tolerant < 1)
            mce_panic("Timeout synchronizing machine check over CPUs", nullptr, nullptr);
        // Remembered so that a later mce_panic can say that CPUs were missing.
        cpu_missing = 1;
        return true;
    }
    // The callers spin the 100 ns; a long wait is meant, not a lockup.
    *t -= SPINUNIT;
    touch_nmi_watchdog();
    return false;
}

// Run by the CPU of order 1 after all have scanned and while they still wait in mce_end, so the
// records in mces_seen hold still.
static void mce_reign()
{
    struct mce *m = nullptr;
    int global_worst = 0;
    char *msg = nullptr;
    char *nmsg = nullptr;
    int cpu;
    for_each_possible_cpu(cpu) {
        int severity = mce_severity(&per_cpu(mces_seen, cpu), mca_cfg.tolerant, &nmsg);
        if (severity > global_worst) {
            // nmsg is rewritten for every CPU, so the text belonging to the worst one is kept
            // apart.
            msg = nmsg;
            global_worst = severity;
            m = &per_cpu(mces_seen, cpu);
        }
    }
    if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
        mce_panic("Fatal Machine check", m, msg);
    // Every CPU took the exception, yet none found an error worth acting on.
    if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
        mce_panic("Machine check from unknown source", nullptr, nullptr);
    // Otherwise a record of this event would be graded again at the next one.
    for_each_possible_cpu(cpu)
        memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

// The call-in order of this CPU, or -1 without synchronisation.
static int mce_start(int *no_way_out)
{
    if (!mca_cfg.monarch_timeout)
        return -1;
    s64 timeout = (s64)mca_cfg.monarch_timeout * NSEC_PER_USEC;
    // Added before calling in: once mce_callin has reached the full count, every CPU's verdict is
    // in the sum.
    atomic_add(*no_way_out, &global_nwo);
    int order = atomic_add_return(1, &mce_callin);
    int cpus = num_online_cpus();
    // Nobody scans before all online CPUs have arrived, as each must be in the handler before
    // shared banks are read and cleared.
    while (atomic_read(&mce_callin) != cpus) {
        if (mce_timed_out(&timeout)) {
            atomic_set(&global_nwo, 0);
            return -1;
        }
        ndelay(SPINUNIT);
    }
    smp_rmb();
    // The first to call in opens the scan and later closes the rendezvous in mce_end.
    if (order == 1) {
        atomic_set(&mce_executing, 1);
    } else {
        // Scanning goes one CPU at a time. The CPU of order 3 waits until the first has set the
        // count to 1 and the first two have each added one in mce_end.
        while (atomic_read(&mce_executing) < order) {
            if (mce_timed_out(&timeout)) {
                atomic_set(&global_nwo, 0);
                return -1;
            }
            ndelay(SPINUNIT);
        }
    }
    *no_way_out = atomic_read(&global_nwo);
    return order;
}

static int mce_end(int order)
{
    int ret = -1;
    s64 timeout = (s64)mca_cfg.monarch_timeout * NSEC_PER_USEC;
    // Without a rendezvous the result is -1, which tells the caller to judge by its own banks
    // alone.
    if (!timeout || order < 0)
        goto reset;
    // Passes the turn to the next order, so this CPU's banks must be dealt with by now.
    atomic_inc(&mce_executing);
    if (order == 1) {
        int cpus = num_online_cpus();
        // The count started at 1 and each CPU adds one. With 4 CPUs it reaches 5 when the last has
        // finished, and only then does the wait end.
        while (atomic_read(&mce_executing) <= cpus) {
            if (mce_timed_out(&timeout))
                goto reset;
            ndelay(SPINUNIT);
        }
        mce_reign();
        barrier();
        ret = 0;
    } else {
        // Held until the first CPU has judged the whole event; its reset to 0 below is the
        // release.
        while (atomic_read(&mce_executing) != 0) {
            if (mce_timed_out(&timeout))
                goto reset;
            ndelay(SPINUNIT);
        }
        return 0;
    }
// Also reached by the first CPU on success. mce_executing goes last, since its 0 frees the others
// and the remaining counters must be ready for a new rendezvous by then.
reset:
    atomic_set(&global_nwo, 0);
    atomic_set(&mce_callin, 0);
    barrier();
    atomic_set(&mce_executing, 0);
    return ret;
}

static void mce_gather_info(struct mce *m, struct pt_regs *regs)
{
    mce_setup(m);
    m->mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
    if (regs) {
        // The saved registers say something about the error only if one of these two bits is set.
        if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
            m->ip = regs->ip;
            m->cs = (u8)regs->cs;
            // Virtual-8086 code runs at privilege level 3.
            if ((regs->flags & X86_EFLAGS_VM))
                m->cs |= 3;
        }
        // A dedicated register for the address takes precedence over the saved one.
        if (mca_cfg.rip_msr)
            m->ip = mce_rdmsrl(mca_cfg.rip_msr);
    }
}

// A first look at all banks before the rendezvous, changing none of them. It marks the valid banks
// in validp and returns 1 if any is fatal. The message of the first fatal bank is kept; without
// one, msg ends as that of the last bank.
static int mce_no_way_out(struct mce *m, char **msg, unsigned long *validp, struct pt_regs *regs)
{
    int ret = 0;
    char *tmp = nullptr;
    bool panic_msg = false;
    for (int i = 0; i < mca_cfg.banks; i++) {
        m->status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (m->status & MCI_STATUS_VAL) {
            __set_bit(i, validp);
            if (quirk_no_way_out)
                quirk_no_way_out(i, m, regs);
        }
        if (mce_severity(m, mca_cfg.tolerant, &tmp) >= MCE_PANIC_SEVERITY) {
            if (!panic_msg)
                *msg = tmp;
            panic_msg = true;
            ret = 1;
        } else if (!panic_msg) {
            *msg = tmp;
        }
    }
    return ret;
}

static struct mce_info *mce_find_info()
{
    for (auto &mi : mce_info)
        if (atomic_read(&mi.inuse) && mi.t == current)
            return &mi;
    return nullptr;
}

static void mce_save_info(u64 addr, int restartable)
{
    for (auto &mi : mce_info) {
        // The exchange claims the slot before its fields are written, so two CPUs cannot fill the
        // same one.
        if (atomic_cmpxchg(&mi.inuse, 0, 1) == 0) {
            mi.t = current;
            mi.paddr = addr;
            mi.restartable = restartable;
            return;
        }
    }
    // With all 16 slots in use the address would be lost and the task would run on into the bad
    // memory.
    mce_panic("Too many concurrent recoverable errors", nullptr, nullptr);
}

static void mce_clear_info(struct mce_info *mi)
{
    atomic_set(&mi->inuse, 0);
}

static enum hrtimer_restart mce_timer_fn(struct hrtimer *timer)
{
    unsigned long *n = this_cpu_ptr(&mce_next_interval);
    // The interval used last time. From 300 seconds, polls that find events bring it to 150 and
    // then 75; quiet polls double it back up to check_interval. The floor is 2 jiffies.
    unsigned long iv = *n;
    if (mce_available(this_cpu_ptr(&cpu_info))) {
        machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
        mce_intel_cmci_poll();
    }
    // More errors: look again sooner; none: back off.
    if (mce_notify_irq())
        iv = max(iv / 2, 2UL);
    else
        iv = min(iv * 2, round_jiffies_relative(interval_jiffies()));
    iv = mce_adjust_timer(iv);
    *n = iv;
    // Nothing in this function restarts the timer after this; mce_timer_kick or start_timer can.
    if (!iv)
        return HRTIMER_NORESTART;
    hrtimer_forward_now(timer, jiffies_ktime(iv));
    return HRTIMER_RESTART;
}

static void mce_start_timer(unsigned int cpu, struct hrtimer *t)
{
    unsigned long iv = interval_jiffies();
    // No timer at all if corrected errors are ignored or the interval is 0.
    if (mca_cfg.ignore_ce || !iv)
        return;
    per_cpu(mce_next_interval, cpu) = iv;
    hrtimer_start_pinned_rel(t, jiffies_ktime(iv));
}

static void mce_init_timer()
{
    struct hrtimer *t = this_cpu_ptr(&mce_timer);
    hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t->function = mce_timer_fn;
    // In hard interrupt context, so that the cross-calls that stop it never
    // wait for a preempted run on their own CPU.
    t->irqsafe = 1;
    mce_start_timer(smp_processor_id(), t);
}

// Generic bank set-up of this CPU; leftovers from before the reset are
// logged first.
static void mce_init()
{
    struct mce_banks_t all;
    // Every bank, whatever mce_poll_banks says.
    memset(&all, 0xff, sizeof(all));
    // MCP_UC includes the uncorrected errors, as no handler has seen these. Polling clears each
    // valid status even when bootlog is 0 and nothing is logged. This comes before CR4.MCE is set,
    // while no exception can be delivered yet.
    machine_check_poll((enum mcp_flags)(MCP_UC | (!mca_cfg.bootlog ? MCP_DONTLOG : 0)), &all);
    set_in_cr4(X86_CR4_MCE);
    u64 cap;
    rdmsrl(MSR_IA32_MCG_CAP, cap);
    if (cap & MCG_CTL_P)
        wrmsr(MSR_IA32_MCG_CTL, 0xffffffff, 0xffffffff);
    for (int i = 0; i < mca_cfg.banks; i++) {
        struct mce_bank *b = &mce_banks[i];
        // Such a bank keeps the control value it already has.
        if (!b->init)
            continue;
        wrmsrl(MSR_IA32_MCx_CTL(i), b->ctl);
        wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
    }
}

// By default each bank reports every kind of error; the quirks then narrow this down.
static int mce_banks_init(unsigned banks)
{
    mce_banks = (struct mce_bank *)kzalloc(banks * sizeof(struct mce_bank), GFP_KERNEL);
    if (!mce_banks)
        return -ENOMEM;
    for (unsigned i = 0; i < banks; i++) {
        mce_banks[i].ctl = ~0ULL;
        mce_banks[i].init = 1;
    }
    return 0;
}

static int mcheck_cpu_cap_init()
{
    u64 cap;
    rdmsrl(MSR_IA32_MCG_CAP, cap);
    unsigned b = cap & MCG_BANKCNT_MASK;
    if (!mca_cfg.banks)
        pr_info("mce: CPU supports %d MCE banks\n", b);
    // The bitmaps of banks have room for MAX_NR_BANKS, so higher banks are not used.
    if (b > MAX_NR_BANKS) {
        pr_warn("mce: Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
        b = MAX_NR_BANKS;
    }
    // Every CPU must see as many banks as the first.
    WARN_ON(mca_cfg.banks != 0 && b != mca_cfg.banks);
    mca_cfg.banks = (u8)mce_core::usable_banks(mca_cfg.banks, b);
    // Only the first CPU allocates. The array is not resized for later ones.
    if (!mce_banks) {
        int err = mce_banks_init(b);
        if (err)
            return err;
    }
    if ((cap & MCG_EXT_P) && MCG_EXT_CNT(cap) >= 9)
        mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
    if (cap & MCG_SER_P)
        mca_cfg.ser = true;
    return 0;
}

// Makes up for a missing instruction pointer. When the status matches exactly and neither validity
// bit is set, the saved registers are taken as the place of the error and EIPV is set, so the
// grading that follows sees a known context. The mask 0xefff leaves out bit 12, so both 0x150 and
// 0x1150 match.
static int quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
    if (bank != 0)
        return 0;
    if ((m->mcgstatus & (MCG_STATUS_EIPV | MCG_STATUS_RIPV)) != 0)
        return 0;
    if ((m->status & (MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV |
                      MCI_STATUS_ADDRV | MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR |
                      0xefff)) !=
        (MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | MCI_STATUS_S |
         MCI_STATUS_AR | 0x150))
        return 0;
    m->mcgstatus |= MCG_STATUS_EIPV;
    m->ip = regs->ip;
    m->cs = (u8)regs->cs;
    return 1;
}

// Must follow mcheck_cpu_cap_init, which allocates mce_banks, and precede mce_init, which writes
// the values chosen here to the hardware.
static int mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
    struct mca_config *cfg = &mca_cfg;
    if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
        pr_info("mce: unknown CPU type - not enabling MCE support\n");
        return -EOPNOTSUPP;
    }
    if (c->x86_vendor == X86_VENDOR_AMD) {
        if (c->x86 == 15 && cfg->banks > 4)
            mce_banks[4].ctl &= ~(1ULL << 10);
        if (c->x86 <= 17 && cfg->bootlog < 0)
            cfg->bootlog = 0;
        if (c->x86 == 6 && cfg->banks > 0)
            mce_banks[0].ctl = 0;
        if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f) {
            static const u32 msrs[] = { 0x413, 0xc0000408 };
            u64 hwcr;
            rdmsrl(MSR_K7_HWCR, hwcr);
            bool need = !(hwcr & (1ULL << 18));
            // Bit 18 of HWCR is switched on only around the writes below and put back if it was
            // off.
            if (need)
                wrmsrl(MSR_K7_HWCR, hwcr | (1ULL << 18));
            for (u32 msr : msrs) {
                u64 v;
                // The safe read passes over a register that this processor does not have.
                if (!rdmsrl_safe(msr, &v) && (v & (1ULL << 62)))
                    wrmsrl(msr, v & ~(1ULL << 62));
            }
            if (need)
                wrmsrl(MSR_K7_HWCR, hwcr);
        }
    }
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        // The bank's control register is left alone from here on, but the bank is still polled
        // because its ctl is not 0.
        if (c->x86 == 6 && c->x86_model < 0x1a && cfg->banks > 0)
            mce_banks[0].init = 0;
        // One second, unless a value was chosen already. Processors that match no rule fall
        // through to 0 below and handle the exception without a rendezvous.
        if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && cfg->monarch_timeout < 0)
            cfg->monarch_timeout = USEC_PER_SEC;
        if (c->x86 == 6 && c->x86_model <= 13 && cfg->bootlog < 0)
            cfg->bootlog = 0;
        if (c->x86 == 6 && c->x86_model == 45)
            quirk_no_way_out = quirk_sandybridge_ifu;
    }
    if (cfg->monarch_timeout < 0)
        cfg->monarch_timeout = 0;
    if (cfg->bootlog != 0)
        cfg->panic_timeout = 30;
    return 0;
}

static void mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
    switch (c->x86_vendor) {
    case X86_VENDOR_INTEL:
        mce_intel_feature_init(c);
        mce_adjust_timer = mce_intel_adjust_timer;
        break;
    case X86_VENDOR_AMD:
        mce_amd_feature_init(c);
        break;
    default:
        break;
    }
}

static void mce_syscore_disable_banks()
{
    // Banks with init 0 are passed over, as their control registers were not written by mce_init
    // either.
    for (int i = 0; i < mca_cfg.banks; i++)
        if (mce_banks[i].init)
            wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

static int mce_syscore_suspend()
{
    mce_syscore_disable_banks();
    return 0;
}

static void mce_syscore_shutdown()
{
    mce_syscore_disable_banks();
}

static void mce_syscore_resume()
{
    // Control registers do not keep their values over suspend, so the set-up is repeated. Errors
    // left in the banks are logged on the way.
    mce_init();
    mcheck_cpu_init_vendor(this_cpu_ptr(&cpu_info));
}

static void mce_disable_bank_cpu(void *arg)
{
    // Points to a local variable of mce_disable_bank, which therefore waits for all CPUs to
    // finish.
    int bank = *(int *)arg;
    __clear_bit(bank, this_cpu_ptr(&mce_poll_banks)->bits);
    cmci_disable_bank(bank);
}

} // extern "C"

struct syscore_ops mce_syscore_ops = {
    .node = {},
    .suspend = mce_syscore_suspend,
    .resume = mce_syscore_resume,
    .shutdown = mce_syscore_shutdown,
};

namespace mce_core {

// Reached between claiming a log entry and filling it, when next already counts an entry that is
// not finished.
pause_point_of<unsigned> log_claimed_pause;

// Acts on the CPU it runs on. The timer is cancelled first because start_timer does nothing when
// polling has been turned off, and the old timer would go on running.
void restart_cpu(void *)
{
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    mce_init();
    cancel_timer();
    start_timer();
}

void cancel_timer()
{
    hrtimer_cancel(this_cpu_ptr(&mce_timer));
}

void start_timer()
{
    mce_start_timer(smp_processor_id(), this_cpu_ptr(&mce_timer));
}

void banks_off()
{
    mce_syscore_disable_banks();
}

// Undoes banks_off from the values kept in mce_banks; statuses are not touched.
void banks_on()
{
    for (int i = 0; i < mca_cfg.banks; i++)
        if (mce_banks[i].init)
            wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
}

int start_notifier()
{
    // Before the thread starts, since it may queue this work in its first round.
    INIT_WORK(&mce_trigger_work, mce_do_trigger);
    struct task_struct *t = kthread_run(mce_notify_fn, nullptr, "mce-notify");
    if (IS_ERR(t))
        return -ENOMEM;
    mce_notify_thread = t;
    return 0;
}

} // namespace mce_core

extern "C" {

// False for every CPU once mca_cfg.disabled is set, whatever the CPU's own feature bits say.
int mce_available(struct cpuinfo_x86 *c)
{
    if (mca_cfg.disabled)
        return 0;
    return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

// Clears the whole record and fills in what does not depend on a bank. Bank, status, address and
// misc are left for the caller.
void mce_setup(struct mce *m)
{
    memset(m, 0, sizeof(struct mce));
    m->cpu = m->extcpu = smp_processor_id();
    m->tsc = rdtsc();
    m->time = get_seconds();
    m->cpuvendor = boot_cpu_data.x86_vendor;
    unsigned a = 1, b, c = 0, d;
    native_cpuid(&a, &b, &c, &d);
    m->cpuid = a;
    const struct cpuinfo_x86 *ci = this_cpu_ptr(&cpu_info);
    m->socketid = ci->phys_proc_id;
    m->apicid = ci->initial_apicid;
    if (rdmsrl_safe(MSR_IA32_MCG_CAP, &m->mcgcap))
        m->mcgcap = 0;
}

void mce_log(struct mce *m)
{
    trace_mce_record(m);
    // A decoder that returns NOTIFY_STOP has taken the record over: it is not logged and no
    // notification follows.
    if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
        return;
    // The record is copied with finished at 0, so a reader never takes a half-copied entry for a
    // complete one.
    m->finished = 0;
    wmb();
    unsigned entry;
    for (;;) {
        // Takes no lock, as an exception may interrupt another writer on the same CPU. Say next is
        // 4 and entry 4 still holds a finished record: entry 5 is tried, and the exchange moves
        // next from 4 to 6. If another writer has moved next meanwhile, the search starts over.
        unsigned seen = READ_ONCE(mcelog.next);
        entry = seen;
        for (;;) {
            // A record finished after a read gave up on it is skipped.
            if (entry >= MCE_LOG_LEN) {
                // A full log keeps its oldest records; the new one is dropped and only the flag
                // tells of it.
                set_bit(MCE_OVERFLOW, (unsigned long *)&mcelog.flags);
                return;
            }
            if (READ_ONCE(mcelog.entry[entry].finished)) {
                entry++;
                continue;
            }
            break;
        }
        smp_rmb();
        // Claimed from the index seen: such a record sits at next, and a
        // claim from past it would never succeed. It stays below next, for
        // the next read.
        if (cmpxchg(&mcelog.next, seen, entry + 1) == seen)
            break;
    }
    mce_core::log_claimed_pause.reached(entry);
    memcpy(&mcelog.entry[entry], m, sizeof(struct mce));
    // The contents must be visible before finished is; readers pair this with smp_rmb after seeing
    // the flag.
    wmb();
    mcelog.entry[entry].finished = 1;
    wmb();
    m->finished = 1;
    set_bit(0, &mce_need_notify);
}

// Reads, logs and clears the banks of this CPU that are set in b. Without MCP_UC it leaves
// signalled errors in place for do_machine_check.
void machine_check_poll(enum mcp_flags flags, struct mce_banks_t *b)
{
    struct mce m;
    this_cpu_inc(mce_poll_count);
    mce_gather_info(&m, nullptr);
    u64 tsc = m.tsc;
    for (int i = 0; i < mca_cfg.banks; i++) {
        if (!mce_banks[i].ctl || !test_bit(i, b->bits))
            continue;
        m.misc = 0;
        m.addr = 0;
        m.bank = (u8)i;
        barrier();
        m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (!(m.status & MCI_STATUS_VAL))
            continue;
        // The exception handler owns what is signalled.
        if (!(flags & MCP_UC) &&
            (m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)))
            continue;
        mce_read_aux(&m, i);
        // The time of the poll stands for the time of the error only if the caller asks for it;
        // for leftovers from before a reset it would mislead.
        m.tsc = (flags & MCP_TIMESTAMP) ? tsc : 0;
        if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce)
            mce_log(&m);
        // Cleared even if the record was not logged, or the same error would be found at every
        // poll. It comes after mce_read_aux, which needs the bank's other registers.
        mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
    }
    serialise();
}

int mce_notify_irq(void)
{
    // Only one caller gets the 1 for a batch of records; the timer takes it as a sign to poll
    // sooner.
    if (test_and_clear_bit(0, &mce_need_notify)) {
        atomic_set(&mce_notify_pending, 1);
        if (mce_notify_thread)
            wake_up_process(mce_notify_thread);
        return 1;
    }
    return 0;
}

void do_machine_check(struct pt_regs *regs, long error_code)
{
    struct mca_config *cfg = &mca_cfg;
    struct mce m, *final;
    int order;
    int worst = 0;
    int severity;
    int no_way_out = 0;
    int kill_it = 0;
    unsigned long toclear[BITS_TO_LONGS(MAX_NR_BANKS)] = {};
    unsigned long valid_banks[BITS_TO_LONGS(MAX_NR_BANKS)] = {};
    char *msg = (char *)"Unknown";

    atomic_inc(&mce_entry);
    this_cpu_inc(mce_exception_count);
    if (!cfg->banks)
        goto out;

    mce_gather_info(&m, regs);
    final = this_cpu_ptr(&mces_seen);
    *final = m;
    // Before the rendezvous, because mce_start adds this verdict to those of the other CPUs and
    // hands back the sum.
    no_way_out = mce_no_way_out(&m, &msg, valid_banks, regs);
    barrier();
    // Without a restart address the interrupted context cannot go on.
    if (!(m.mcgstatus & MCG_STATUS_RIPV))
        kill_it = 1;
    order = mce_start(&no_way_out);
    for (int i = 0; i < cfg->banks; i++) {
        __clear_bit(i, toclear);
        if (!test_bit(i, valid_banks))
            continue;
        if (!mce_banks[i].ctl)
            continue;
        m.misc = 0;
        m.addr = 0;
        m.bank = (u8)i;
        // Read again: CPUs may share a bank, and one whose turn came earlier may have cleared it
        // since the first look.
        m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
        if (!(m.status & MCI_STATUS_VAL))
            continue;
        // Errors not signalled are the poller's, unless all is lost.
        if (!no_way_out && !(m.status & (cfg->ser ? MCI_STATUS_S : MCI_STATUS_UC)))
            continue;
        add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
        severity = mce_severity(&m, cfg->tolerant, nullptr);
        // Left uncleared for the poller to find and log.
        if (severity == MCE_KEEP_SEVERITY && !no_way_out)
            continue;
        __set_bit(i, toclear);
        // Nothing to report, but the bank is already marked for clearing.
        if (severity == MCE_NO_SEVERITY)
            continue;
        mce_read_aux(&m, i);
        // Not needed by the running code, so the page is dealt with later by mce_process_work.
        if (severity == MCE_AO_SEVERITY && mce_usable_address(&m))
            mce_ring_add((unsigned long)(m.addr >> PAGE_SHIFT));
        mce_log(&m);
        if (severity > worst) {
            *final = m;
            worst = severity;
        }
    }
    // From here on m is the worst record, not the last bank read.
    m = *final;
    // When all is lost the banks keep their contents, so that mce_init can still log them after a
    // reset. Otherwise they are cleared before mce_end lets the next CPU scan, or it would report
    // shared banks a second time.
    if (!no_way_out) {
        for (int i = 0; i < cfg->banks; i++)
            if (test_bit(i, toclear))
                mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
    }
    // No joint verdict was reached, so this CPU's own worst error decides.
    if (mce_end(order) < 0)
        no_way_out = worst >= MCE_PANIC_SEVERITY;
    if (cfg->tolerant < 3) {
        if (no_way_out)
            mce_panic("Fatal machine check on current CPU", &m, msg);
        // The task was about to use the bad memory. The address waits in mce_info, and
        // mce_notify_process handles it before the task returns to user mode.
        if (worst == MCE_AR_SEVERITY) {
            mce_save_info(m.addr, (int)(m.mcgstatus & MCG_STATUS_RIPV));
            set_thread_flag(TIF_MCE_NOTIFY);
        } else if (kill_it) {
            // Sending takes sleeping locks and may allocate, which the
            // exception may not: for a user context only the flag, and the
            // return to user mode sends the signal before any instruction.
            if (user_mode_vm(regs))
                set_thread_flag(TIF_MCE_KILL);
            else
                force_sig(SIGBUS, current);
        }
    }
    if (worst > 0) {
        // With interrupts off, the interrupted code may hold the very locks that a wake-up takes,
        // so the notification waits for an irq_work.
        if ((regs->flags & X86_EFLAGS_IF) || (regs->flags & X86_EFLAGS_VM)) {
            mce_notify_irq();
            mce_schedule_work();
        } else {
            irq_work_queue(this_cpu_ptr(&mce_irq_work));
        }
    }
    // Last, because it ends the machine check for the processor: until the in-progress bit is
    // cleared, another one on this CPU shuts the machine down.
    mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
out:
    atomic_dec(&mce_entry);
    serialise();
}

int mce_register_decode_chain(struct notifier_block *nb)
{
    int err = atomic_notifier_chain_register(&x86_mce_decoder_chain, nb);
    if (err)
        return err;
    // Records already logged reach the new decoder once. A second drain
    // between reading next and resetting it would leave next below prev.
    mutex_guard g(&mce_chrdev_read_mutex);
    // Entries from prev up to next are handed over and zeroed, then next is reset to 0 if it has
    // not moved. If it went from 3 to 5 meanwhile, entries 3 and 4 get a round of their own. This
    // empties the log, so later readers do not see these records.
    unsigned prev = 0;
    bool warned = false;
    unsigned next = READ_ONCE(mcelog.next);
    do {
        for (unsigned i = prev; i < next; i++) {
            unsigned long start = jiffies;
            struct mce *m = &mcelog.entry[i];
            while (!READ_ONCE(m->finished)) {
                // The writer may itself be stopped halfway, so the wait for an unfinished entry
                // ends after 6 jiffies.
                if (time_after_eq(jiffies, start + 6)) {
                    if (!warned)
                        pr_err("mce: skipping error being logged currently!\n");
                    warned = true;
                    break;
                }
                cpu_relax();
            }
            smp_rmb();
            if (READ_ONCE(m->finished))
                nb->notifier_call(nb, 0, m);
        }
        memset(&mcelog.entry[prev], 0, (next - prev) * sizeof(struct mce));
        prev = next;
        next = cmpxchg(&mcelog.next, prev, 0);
    } while (next != prev);
    return 0;
}

int mce_unregister_decode_chain(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}

void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
    if (mca_cfg.disabled)
        return;
    // The P5 and WinChip checks are not set up.
    if (c->x86 == 5 && (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR))
        return;
    if (!mce_available(c))
        return;
    // A failure turns machine checks off for all CPUs, not just this one.
    if (mcheck_cpu_cap_init() < 0 || mcheck_cpu_apply_quirks(c) < 0) {
        mca_cfg.disabled = true;
        return;
    }
    // Installed before mce_init sets CR4.MCE, from which point exceptions can arrive.
    machine_check_vector = do_machine_check;
    struct mce_banks_t *poll = this_cpu_ptr(&mce_poll_banks);
    memset(poll, 0xff, sizeof(*poll));
    // Applies the requests of mce_disable_bank made before this CPU came up.
    for (int i = 0; i < MAX_NR_BANKS; i++)
        if (test_bit(i, mce_banks_ce_disabled.bits))
            __clear_bit(i, poll->bits);
    mce_init();
    mcheck_cpu_init_vendor(c);
    mce_init_timer();
    INIT_WORK(this_cpu_ptr(&mce_work), mce_process_work);
    init_irq_work(this_cpu_ptr(&mce_irq_work), mce_irq_work_cb);
}

void mcheck_init(void)
{
    mcheck_intel_therm_init();
}

// Brings the next poll on this CPU forward, never back. If it is due in 200 seconds, a kick of one
// second moves it; if it is due in half a second, it stays. The stored interval is likewise only
// lowered, and mce_timer_fn continues from there.
void mce_timer_kick(unsigned long interval)
{
    struct hrtimer *t = this_cpu_ptr(&mce_timer);
    unsigned long iv = this_cpu_read(mce_next_interval);
    ktime_t when = jiffies_ktime(interval);
    // Starting a queued timer moves it.
    if (!hrtimer_active(t) || ktime_to_ns(hrtimer_get_remaining(t)) > ktime_to_ns(when))
        hrtimer_start_pinned_rel(t, when);
    if (interval < iv)
        this_cpu_write(mce_next_interval, interval);
}

// Puts a thermal event into the same log; no bank is read or cleared for it.
void mce_log_therm_throt_event(u64 status)
{
    struct mce m;
    mce_setup(&m);
    m.bank = MCE_THERMAL_BANK;
    m.status = status;
    mce_log(&m);
}

void mce_disable_bank(int bank)
{
    // With 10 banks, 0 to 9 are accepted.
    if (bank < 0 || bank >= mca_cfg.banks) {
        pr_warn("mce: [Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n",
                bank);
        return;
    }
    // Recorded before the cross-call, so that a CPU set up later leaves the bank out as well.
    set_bit(bank, mce_banks_ce_disabled.bits);
    on_each_cpu(mce_disable_bank_cpu, &bank, 1);
}

// Runs in the context of the task that hit the error, where sleeping is allowed, unlike in the
// exception that set TIF_MCE_NOTIFY.
void mce_notify_process(void)
{
    struct mce_info *mi = mce_find_info();
    if (!mi) {
        mce_panic("Lost physical address for unconsumed uncorrectable error", nullptr, nullptr);
        return;
    }
    unsigned long pfn = (unsigned long)(mi->paddr >> PAGE_SHIFT);
    clear_thread_flag(TIF_MCE_NOTIFY);
    pr_err("mce: Uncorrected hardware memory error in user-access at %llx", mi->paddr);
    int flags = MF_ACTION_REQUIRED;
    // Without a valid restart address the task cannot resume, even if the page itself can be dealt
    // with.
    if (!mi->restartable)
        flags |= MF_MUST_KILL;
    if (memory_failure(pfn, MCE_VECTOR, flags) < 0) {
        pr_err("mce: Memory error not recovered");
        force_sig(SIGBUS, current);
    }
    // Given back last, as paddr and restartable are read from the slot above.
    mce_clear_info(mi);
}

} // extern "C"
