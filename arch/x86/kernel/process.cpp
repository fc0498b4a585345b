// Thread extras switched on demand, the task record's architecture part
// and the idle routines.
#define pr_fmt(fmt) "process: " fmt
#include <tovra/hw_breakpoint.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/kbench.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/clockchips.h>
#include <x86/irqflags.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/process.h>
#include <x86/msr.h>
#include <x86/cpufeature.h>
#include <x86/fpu-internal.h>
#include <x86/nmi.h>
#include <x86/apic.h>
#include <x86/tsc.h>
#include <x86/smp.h>
#include <tovra/uaccess.h>
#include <tovra/random.h>
#include <tovra/mm.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/prctl.h>
#include <tovra/vm86.h>
#include <tovra/cpuidle.h>
#include <trace/events/power.h>

extern "C" {

unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
EXPORT_SYMBOL(boot_option_idle_override);
void (*x86_idle)(void);
bool amd_e400_c1e_detected;
EXPORT_SYMBOL(amd_e400_c1e_detected);
// CPUs already switched to the broadcast timer.
DECLARE_BITMAP(amd_e400_c1e_mask, NR_CPUS);

// Copies the whole record; the caller fixes what must not be shared. A
// source with an FPU state gets its live registers saved and copied.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
    memcpy(dst, src, sizeof(*dst));
    dst->thread.fpu.state = nullptr;
    dst->thread.fpu.has_fpu = 0;
    dst->thread.fpu.last_cpu = ~0u;
    if (fpu_allocated(&src->thread.fpu)) {
        if (int ret = fpu_alloc(&dst->thread.fpu); ret)
            return ret;
        unlazy_fpu(src);
        memcpy(dst->thread.fpu.state, src->thread.fpu.state, xstate_size);
    }
    return 0;
}

void free_thread_xstate(struct task_struct *tsk)
{
    fpu_free(&tsk->thread.fpu);
}

void arch_release_task_struct(struct task_struct *tsk)
{
    free_thread_xstate(tsk);
}

void arch_task_cache_init(void)
{
    task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size,
                                           __alignof__(union thread_xstate), SLAB_PANIC, nullptr);
}

// At exec: the old program's breakpoints, thread-local descriptors and
// FPU state go. Lazy mode frees the state area; the first use allocates it
// again.
void flush_thread(void)
{
    struct task_struct *tsk = current;
    flush_ptrace_hw_breakpoint(tsk);
    memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
    preempt_disable();
    drop_init_fpu(tsk);
    preempt_enable();
    if (!use_eager_fpu())
        free_thread_xstate(tsk);
}

// The initial stack pointer gets a random gap below 8 KiB unless the
// address space is not to be randomised; always 16-aligned.
unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= prandom_u32() % 8192;
    return sp & ~0xfUL;
}

// A page-aligned break in [brk, brk + 32 MiB); brk itself when the range
// would leave user space.
unsigned long arch_randomize_brk(struct mm_struct *mm)
{
    constexpr unsigned long range = 0x02000000;
    unsigned long start = mm->brk;
    if (start >= TASK_SIZE || TASK_SIZE - start <= range)
        return start;
    unsigned long r = PAGE_ALIGN(start + (prandom_u32() % range));
    return r >= start && r < start + range ? r : start;
}

// A word of a switched-out task's stack, so only read when it lies inside.
unsigned long thread_saved_pc(struct task_struct *tsk)
{
    unsigned long base = (unsigned long)tsk->stack;
    unsigned long sp = READ_ONCE(tsk->thread.sp);
    if (!base || sp < base || sp > base + THREAD_SIZE - 4 * sizeof(long))
        return 0;
    return READ_ONCE(((unsigned long *)sp)[3]);
}

// The task may wake and run meanwhile: every word is read inside its stack,
// which stays while the caller holds the task, and the walk is bounded.
unsigned long get_wchan(struct task_struct *p)
{
    if (!p || p == current || p->state == TASK_RUNNING)
        return 0;
    unsigned long base = (unsigned long)p->stack;
    unsigned long sp = READ_ONCE(p->thread.sp);
    if (!base || sp < base || sp > base + THREAD_SIZE - sizeof(long))
        return 0;
    // switch_to pushed the frame pointer last.
    unsigned long bp = READ_ONCE(*(unsigned long *)sp);
    for (int frames = 0; frames < 17; frames++) {
        if (bp < base || bp > base + THREAD_SIZE - 2 * sizeof(long))
            return 0;
        unsigned long ip = READ_ONCE(*(unsigned long *)(bp + sizeof(long)));
        if (!in_sched_functions(ip))
            return ip;
        bp = READ_ONCE(*(unsigned long *)bp);
    }
    return 0;
}

// The I/O bitmap goes with the thread: the ports it opened in this CPU's
// segment are closed first.
void exit_thread(void)
{
    struct task_struct *me = current;
    struct thread_struct *t = &me->thread;
    unsigned long *bitmap = t->io_bitmap_ptr;

    // A tracer's breakpoints end with the thread.
    flush_ptrace_hw_breakpoint(me);
    preempt_disable();
    if (bitmap) {
        t->io_bitmap_ptr = nullptr;
        clear_thread_flag(TIF_IO_BITMAP);
        memset(this_cpu_ptr(&init_tss)->io_bitmap, 0xff, t->io_bitmap_max);
        t->io_bitmap_max = 0;
    }
    __drop_fpu(me);
    preempt_enable();
    kfree(bitmap);
}

void release_thread(struct task_struct *dead_task)
{
    BUG_ON(dead_task->mm);
    release_vm86_irqs(dead_task);
}

int get_tsc_mode(unsigned long adr)
{
    int val = test_thread_flag(TIF_NOTSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;
    return put_user(val, user_ptr<int>(adr));
}

// CR4 follows the flag at once here and at every switch after: preemption
// stays off between the two.
void disable_TSC(void)
{
    preempt_disable();
    if (!test_and_set_ti_thread_flag(current_thread_info(), TIF_NOTSC))
        write_cr4(read_cr4() | X86_CR4_TSD);
    preempt_enable();
}

int set_tsc_mode(unsigned int val)
{
    if (val != PR_TSC_SIGSEGV && val != PR_TSC_ENABLE)
        return -EINVAL;
    if (val == PR_TSC_SIGSEGV) {
        disable_TSC();
        return 0;
    }
    preempt_disable();
    if (test_and_clear_ti_thread_flag(current_thread_info(), TIF_NOTSC))
        write_cr4(read_cr4() & ~X86_CR4_TSD);
    preempt_enable();
    return 0;
}

// The rarely used per-thread state. Interrupts off, run-queue lock held.
void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p)
{
    struct thread_info *prev = task_thread_info(prev_p), *next = task_thread_info(next_p);
    u32 changed = prev->flags ^ next->flags;

    if (changed & (1u << TIF_BLOCKSTEP)) {
        u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR) & ~DEBUGCTLMSR_BTF;
        if (next->flags & (1u << TIF_BLOCKSTEP))
            debugctl |= DEBUGCTLMSR_BTF;
        wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
    }
    if (changed & (1u << TIF_NOTSC)) {
        if (next->flags & (1u << TIF_NOTSC))
            write_cr4(read_cr4() | X86_CR4_TSD);
        else
            write_cr4(read_cr4() & ~X86_CR4_TSD);
    }
    // Only the bytes either thread may have opened are touched.
    struct tss_struct *tss = this_cpu_ptr(&init_tss);
    if (next->flags & (1u << TIF_IO_BITMAP)) {
        unsigned int n = next_p->thread.io_bitmap_max;
        if (prev_p->thread.io_bitmap_max > n)
            n = prev_p->thread.io_bitmap_max;
        memcpy(tss->io_bitmap, next_p->thread.io_bitmap_ptr, n);
    } else if (prev->flags & (1u << TIF_IO_BITMAP)) {
        memset(tss->io_bitmap, 0xff, prev_p->thread.io_bitmap_max);
    }
    if (test_and_clear_ti_thread_flag(prev, TIF_USER_RETURN_NOTIFY))
        set_ti_thread_flag(next, TIF_USER_RETURN_NOTIFY);
}

void arch_cpu_idle_enter(void)
{
    local_touch_nmi();
}

void arch_cpu_idle_exit(void)
{
}

void arch_cpu_idle_dead(void)
{
    play_dead();
}

// Must return with interrupts enabled.
void arch_cpu_idle(void)
{
    if (cpuidle_idle_call() == 0) {
        local_irq_enable();
        return;
    }
    if (x86_idle)
        x86_idle();
    else
        local_irq_enable();
}

// Halting with interrupts enabled is safe: an interrupt ends the halt.
// Start-up's idle time is a wait too (<tovra/kbench.h>).
void default_idle(void)
{
    trace_cpu_idle_rcuidle(1, smp_processor_id());
    if (likely(system_state != SYSTEM_BOOTING)) {
        arch_safe_halt();
    } else {
        u64 t0 = rdtsc();
        arch_safe_halt();
        startup_wait_since(t0);
    }
    trace_cpu_idle_rcuidle(PWR_EVENT_EXIT, smp_processor_id());
}
EXPORT_SYMBOL(default_idle);

bool xen_set_default_idle(void)
{
    bool ret = !!x86_idle;
    x86_idle = default_idle;
    return ret;
}

static bool amd_e400_c1e_enabled(void)
{
    return (native_read_msr(0xc0010055) & 0x18000000) != 0;
}

// Processors with erratum 400 stop the local timer in C1E: once C1E is
// seen they idle with the broadcast timer.
void amd_e400_idle(void)
{
    if (!amd_e400_c1e_detected && amd_e400_c1e_enabled()) {
        amd_e400_c1e_detected = true;
        if (!cpu_has(&boot_cpu_data, X86_FEATURE_NONSTOP_TSC))
            mark_tsc_unstable("TSC halt in AMD C1E");
        pr_info("System has AMD C1E enabled\n");
    }
    if (!amd_e400_c1e_detected) {
        default_idle();
        return;
    }
    int cpu = smp_processor_id();
    if (!test_and_set_bit(cpu, amd_e400_c1e_mask)) {
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
        pr_info("Switch to broadcast mode on CPU%d\n", cpu);
    }
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
    default_idle();
    // Leaving the broadcast may reprogram this CPU's timer: no interrupt
    // may see it half done.
    local_irq_disable();
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
    local_irq_enable();
}

void amd_e400_remove_cpu(int cpu)
{
    clear_bit(cpu, amd_e400_c1e_mask);
}

void select_idle_routine(const struct cpuinfo_x86 *c)
{
    static bool ht_warned;
    if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1 && !ht_warned) {
        ht_warned = true;
        pr_warn("WARNING: polling idle and HT enabled, performance may degrade\n");
    }
    if (x86_idle || boot_option_idle_override == IDLE_POLL)
        return;
    // The erratum-400 flag: bit 4 of the first bug word.
    if (c->x86_capability[NCAPINTS] & (1u << 4)) {
        pr_info("using AMD E400 aware idle routine\n");
        x86_idle = amd_e400_idle;
    } else {
        x86_idle = default_idle;
    }
}

__noreturn void stop_this_cpu(void *dummy)
{
    local_irq_disable();
    set_cpu_online(smp_processor_id(), false);
    disable_local_APIC();
    for (;;)
        native_halt();
}

static int __init idle_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "poll")) {
        pr_info("using polling idle threads\n");
        boot_option_idle_override = IDLE_POLL;
        cpu_idle_poll_ctrl(true);
    } else if (!strcmp(str, "halt")) {
        x86_idle = default_idle;
        boot_option_idle_override = IDLE_HALT;
    } else if (!strcmp(str, "nomwait")) {
        boot_option_idle_override = IDLE_NOMWAIT;
    } else {
        return -EINVAL;
    }
    return 0;
}
early_param("idle", idle_setup);

} // extern "C"
