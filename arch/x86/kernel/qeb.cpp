// The QEB guest: detection by its CPUID signature, the feature word, and
// three cooperative mechanisms with the host: asynchronous page faults (a
// task whose page the host is still bringing in sleeps until the host says
// it is there), steal time, and paravirtual EOI; each registered per CPU at
// boot, on hot-plug and torn down before a CPU goes and at restart.
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/jump_label.h>
#include <tovra/kernel.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/reboot.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/desc.h>
#include <x86/hypervisor.h>
#include <x86/io_apic.h>
#include <x86/irqflags.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/paravirt.h>
#include <x86/processor.h>
#include <x86/qeb_para.h>
#include <x86/smp.h>
#include <x86/traps.h>
#include <x86/x86_init.h>

extern "C" {
// The page-fault vector's entry when asynchronous page faults are on
// (entry_32.S); it continues in do_async_page_fault.
void async_page_fault(void);
void do_page_fault(struct pt_regs *regs, unsigned long error_code);
}

extern "C" {

// -1 until probed.
static long qeb_cpuid_base_cache = -1;

DEFINE_PER_CPU(struct qeb_vcpu_pv_apf_data, apf_reason);
DEFINE_PER_CPU(struct qeb_steal_time, steal_time);
DEFINE_PER_CPU(unsigned long, qeb_apic_eoi);

struct qeb_task_sleep_head async_pf_sleepers[QEB_TASK_SLEEP_HASHSIZE];

// Wake-ahead records come from a fixed pool rather than the allocator: the
// wake runs in the fault entry with interrupts off, where this kernel's
// allocator may not be entered, and a host that sends "ready" for tokens
// nobody waits for must not exhaust memory or spin the CPU for ever. A
// full pool drops the record: only a misbehaving host fills it.
static constexpr unsigned int WAKE_AHEAD_POOL = 64;
static qeb_task_sleep_node wake_ahead_pool[WAKE_AHEAD_POOL];
static bool wake_ahead_used[WAKE_AHEAD_POOL];      // guarded by wake_ahead_lock
static DEFINE_RAW_SPINLOCK(wake_ahead_lock);

// An unlinked node's link.pprev is null.
static inline bool node_linked(const qeb_task_sleep_node *n)
{
    return READ_ONCE(n->link.pprev) != nullptr;
}

static bool from_pool(const qeb_task_sleep_node *n)
{
    return n >= wake_ahead_pool && n < wake_ahead_pool + WAKE_AHEAD_POOL;
}

static qeb_task_sleep_node *wake_ahead_alloc()
{
    raw_spin_guard_irqsave g(&wake_ahead_lock);
    for (unsigned int i = 0; i < WAKE_AHEAD_POOL; i++) {
        if (!wake_ahead_used[i]) {
            wake_ahead_used[i] = true;
            memset(&wake_ahead_pool[i], 0, sizeof(wake_ahead_pool[i]));
            return &wake_ahead_pool[i];
        }
    }
    return nullptr;
}

static void wake_ahead_free(qeb_task_sleep_node *n)
{
    raw_spin_guard_irqsave g(&wake_ahead_lock);
    wake_ahead_used[n - wake_ahead_pool] = false;
}

static qeb_task_sleep_head *bucket_of(u32 token)
{
    return &async_pf_sleepers[(u32)(token * 0x9e370001u) >> (32 - QEB_TASK_SLEEP_HASHBITS)];
}

// Caller holds the node's bucket lock. A host may give one token to two
// faults: a waiter is then never taken for a wake-ahead record (it lives on
// a stack), so the two kinds are looked up apart.
static qeb_task_sleep_node *find_node_locked(qeb_task_sleep_head *b, u32 token, bool ahead)
{
    struct hlist_node *p;
    hlist_for_each(p, &b->list) {
        auto *n = hlist_entry(p, qeb_task_sleep_node, link);
        if (n->token == token && from_pool(n) == ahead)
            return n;
    }
    return nullptr;
}

// Caller holds the node's bucket lock. A waiter's node lives on its stack
// and may be gone as soon as it sees the node unlinked: everything the wake
// needs is read before the unlink.
static void apf_task_wake_one(qeb_task_sleep_node *n)
{
    bool halted = n->halted;
    int cpu = n->cpu;
    bool ahead = from_pool(n);
    // The waiter holds the swait lock while it tests the link and goes to
    // sleep, so the unlink and the wake under it cannot fall between.
    raw_spin_guard_irqsave g(&n->wq.lock);
    hlist_del_init(&n->link);
    if (ahead) {
        // Nobody waits on a wake-ahead record found here: it goes back.
    } else if (halted) {
        smp_send_reschedule(cpu);
    } else {
        __swait_wake_locked(&n->wq, TASK_NORMAL, 1);
    }
}

static void apf_task_wake_all()
{
    int cpu = smp_processor_id();
    for (unsigned int i = 0; i < QEB_TASK_SLEEP_HASHSIZE; i++) {
        qeb_task_sleep_head *b = &async_pf_sleepers[i];
        raw_spin_guard_irqsave g(&b->lock);
        struct hlist_node *p, *next;
        hlist_for_each_safe(p, next, &b->list) {
            auto *n = hlist_entry(p, qeb_task_sleep_node, link);
            if (n->cpu != cpu)
                continue;
            bool ahead = from_pool(n);
            apf_task_wake_one(n);
            if (ahead)
                wake_ahead_free(n);
        }
    }
}

static PV_ABI void qeb_io_delay(void) {}

static void qeb_pv_disable_apf()
{
    if (!__this_cpu_read(apf_reason.enabled))
        return;
    wrmsrl_safe(MSR_QEB_ASYNC_PF_EN, 0);
    __this_cpu_write(apf_reason.enabled, 0);
    printk(KERN_INFO "Unregister pv shared memory for cpu %d\n", smp_processor_id());
}

static void qeb_pv_guest_cpu_reboot(void *)
{
    if (qeb_para_has_feature(QEB_FEATURE_PV_EOI))
        wrmsrl_safe(MSR_QEB_PV_EOI_EN, 0);
    qeb_pv_disable_apf();
    qeb_disable_steal_time();
}

static int qeb_pv_reboot_notify(struct notifier_block *, unsigned long code, void *)
{
    if (code == SYS_RESTART)
        on_each_cpu(qeb_pv_guest_cpu_reboot, nullptr, 1);
    return NOTIFY_DONE;
}

struct notifier_block qeb_pv_reboot_nb = { qeb_pv_reboot_notify, nullptr, 0 };

static void qeb_guest_cpu_online(void *)
{
    qeb_guest_cpu_init();
}

static void qeb_guest_cpu_offline(void *)
{
    qeb_disable_steal_time();
    if (qeb_para_has_feature(QEB_FEATURE_PV_EOI))
        wrmsrl_safe(MSR_QEB_PV_EOI_EN, 0);
    qeb_pv_disable_apf();
    apf_task_wake_all();
}

static int qeb_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)hcpu_to_cpu(hcpu);
    switch (action) {
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
    case CPU_ONLINE_FROZEN:
        smp_call_function_single(cpu, qeb_guest_cpu_online, nullptr, 0);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
        smp_call_function_single(cpu, qeb_guest_cpu_offline, nullptr, 1);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block qeb_cpu_notifier = { qeb_cpu_notify, nullptr, 0 };

static void qeb_smp_prepare_boot_cpu()
{
    WARN_ON(qeb_register_clock((char *)"primary cpu clock"));
    qeb_guest_cpu_init();
    native_smp_prepare_boot_cpu();
}

static void qeb_apf_trap_init()
{
    set_intr_gate(X86_TRAP_PF, (const void *)async_page_fault);
}

static int parse_no_qebapf(char *)
{
    qebapf = 0;
    return 0;
}
early_param("no-qebapf", parse_no_qebapf);

static int parse_no_stealacc(char *)
{
    steal_acc = 0;
    return 0;
}
early_param("no-steal-acc", parse_no_stealacc);

static int parse_no_qebclock_vsyscall(char *)
{
    qebclock_vsyscall = 0;
    return 0;
}
early_param("no-qebclock-vsyscall", parse_no_qebclock_vsyscall);

static u32 qeb_cpuid_base()
{
    if (cpuid_eax(0) < 1 || !(cpuid_ecx(1) & (1u << 31)))
        return 0;
    for (u32 base = QEB_CPUID_SIGNATURE; base < QEB_CPUID_END; base += QEB_CPUID_STEP) {
        unsigned int eax, sig[3];
        cpuid(base, &eax, &sig[0], &sig[1], &sig[2]);
        if (!memcmp(sig, "QEBQEBQEB\0\0\0", 12))
            return base;
    }
    return 0;
}

}

extern "C" {

int qebapf = 1;
int steal_acc = 1;
int qebclock_vsyscall = 1;
int has_steal_clock;
unsigned long qeb_apf_dropped_wakes;

u32 qeb_detect(void)
{
    if (qeb_cpuid_base_cache < 0)
        qeb_cpuid_base_cache = qeb_cpuid_base();
    return (u32)qeb_cpuid_base_cache;
}

bool qeb_para_available(void)
{
    return qeb_detect() != 0;
}
EXPORT_SYMBOL_GPL(qeb_para_available);

unsigned int qeb_arch_para_features(void)
{
    u32 base = qeb_detect();
    return base ? cpuid_eax(base | QEB_CPUID_FEATURES) : 0;
}

int qeb_para_has_feature(unsigned int bit)
{
    return bit < 32 && (qeb_arch_para_features() & (1u << bit)) ? 1 : 0;
}

u32 qeb_read_and_reset_pf_reason(void)
{
    if (!__this_cpu_read(apf_reason.enabled))
        return 0;
    u32 reason = __this_cpu_read(apf_reason.reason);
    __this_cpu_write(apf_reason.reason, 0);
    return reason;
}
EXPORT_SYMBOL_GPL(qeb_read_and_reset_pf_reason);

void qeb_async_pf_task_wait(u32 token)
{
    qeb_task_sleep_head *b = bucket_of(token);
    qeb_task_sleep_node n;
    // A context that must not sleep halts until the host's "ready"; asked
    // before the bucket lock adds its own count.
    bool halted = is_idle_task(current) || preempt_count() > 0;
    rcu_irq_enter();
    {
        raw_spin_guard_irqsave g(&b->lock);
        if (qeb_task_sleep_node *e = find_node_locked(b, token, true)) {
            // The page was ready before we asked: nothing to wait for.
            hlist_del_init(&e->link);
            wake_ahead_free(e);
            rcu_irq_exit();
            return;
        }
        n.token = token;
        n.cpu = smp_processor_id();
        n.halted = halted;
        init_swait_head(&n.wq);
        hlist_add_head(&n.link, &b->list);
    }
    struct swaiter w = { current, LIST_HEAD_INIT(w.node) };
    for (;;) {
        if (!n.halted) {
            raw_spin_lock(&n.wq.lock);
            if (!node_linked(&n)) {
                raw_spin_unlock(&n.wq.lock);
                break;
            }
            set_current_state(TASK_UNINTERRUPTIBLE);
            swait_prepare_locked(&n.wq, &w);
            raw_spin_unlock(&n.wq.lock);
            local_irq_enable();
            schedule();
            local_irq_disable();
            raw_spin_lock(&n.wq.lock);
            swait_finish_locked(&n.wq, &w);
            raw_spin_unlock(&n.wq.lock);
        } else {
            // Tested under the lock the waker holds until its last touch:
            // the node is on this stack.
            raw_spin_lock(&n.wq.lock);
            bool linked = node_linked(&n);
            raw_spin_unlock(&n.wq.lock);
            if (!linked)
                break;
            rcu_irq_exit();
            asm volatile("sti; hlt" ::: "memory");
            rcu_irq_enter();
            local_irq_disable();
        }
    }
    rcu_irq_exit();
}
EXPORT_SYMBOL_GPL(qeb_async_pf_task_wait);

void qeb_async_pf_task_wake(u32 token)
{
    if (token == QEB_APF_WAKE_ALL) {
        apf_task_wake_all();
        return;
    }
    qeb_task_sleep_head *b = bucket_of(token);
    raw_spin_guard_irqsave g(&b->lock);
    // Every waiter of the token: the page is there for all of them.
    bool woke = false;
    while (qeb_task_sleep_node *n = find_node_locked(b, token, false)) {
        apf_task_wake_one(n);
        woke = true;
    }
    // A second "ready" for the same token needs no second record.
    if (woke || find_node_locked(b, token, true))
        return;
    qeb_task_sleep_node *ahead = wake_ahead_alloc();
    if (!ahead) {
        qeb_apf_dropped_wakes++;
        return;
    }
    ahead->token = token;
    ahead->cpu = smp_processor_id();
    init_swait_head(&ahead->wq);
    hlist_add_head(&ahead->link, &b->list);
}
EXPORT_SYMBOL_GPL(qeb_async_pf_task_wake);

void do_async_page_fault(struct pt_regs *regs, unsigned long error_code)
{
    switch (qeb_read_and_reset_pf_reason()) {
    case QEB_PV_REASON_PAGE_NOT_PRESENT:
        qeb_async_pf_task_wait((u32)read_cr2());
        break;
    case QEB_PV_REASON_PAGE_READY:
        rcu_irq_enter();
        qeb_async_pf_task_wake((u32)read_cr2());
        rcu_irq_exit();
        break;
    default:
        do_page_fault(regs, error_code);
        break;
    }
}

PV_ABI unsigned long long qeb_steal_clock(int cpu)
{
    const volatile qeb_steal_time *src = per_cpu_ptr(&steal_time, cpu);
    u64 steal = 0;
    // Bounded like the clock: a host that never finishes its update gets
    // the last value read.
    for (unsigned int i = 0; i < (1u << 16); i++) {
        u32 version = src->version;
        asm volatile("" ::: "memory");
        steal = src->steal;
        asm volatile("" ::: "memory");
        if (!(version & 1) && src->version == version)
            break;
    }
    return steal;
}

void qeb_guest_apic_eoi_write(u32 reg, u32 val)
{
    (void)reg;
    (void)val;
    // Only this CPU and the host touch the word; the host sets the bit
    // when it already did the EOI for us.
    unsigned long *w = this_cpu_ptr(&qeb_apic_eoi);
    unsigned long old = READ_ONCE(*w);
    WRITE_ONCE(*w, old & ~(1UL << QEB_PV_EOI_BIT));
    if (old & (1UL << QEB_PV_EOI_BIT))
        return;
    apic->write(APIC_EOI, 0);
}

void qeb_disable_steal_time(void)
{
    if (!has_steal_clock)
        return;
    wrmsrl_safe(MSR_QEB_STEAL_TIME, 0);
}

void qeb_guest_cpu_init(void)
{
    if (!qeb_para_available())
        return;
    int cpu = smp_processor_id();
    if (qeb_para_has_feature(QEB_FEATURE_ASYNC_PF) && qebapf) {
        u64 pa = __pa(this_cpu_ptr(&apf_reason));
        wrmsrl_safe(MSR_QEB_ASYNC_PF_EN, pa | QEB_ASYNC_PF_ENABLED | QEB_ASYNC_PF_SEND_ALWAYS);
        __this_cpu_write(apf_reason.enabled, 1);
        printk(KERN_INFO "QEB setup async PF for cpu %d\n", cpu);
    }
    if (qeb_para_has_feature(QEB_FEATURE_PV_EOI)) {
        __this_cpu_write(qeb_apic_eoi, 0);
        u64 pa = __pa(this_cpu_ptr(&qeb_apic_eoi));
        wrmsrl_safe(MSR_QEB_PV_EOI_EN, pa | QEB_MSR_ENABLED);
    }
    if (has_steal_clock) {
        qeb_steal_time *st = this_cpu_ptr(&steal_time);
        memset(st, 0, sizeof(*st));
        u64 pa = __pa(st);
        wrmsrl_safe(MSR_QEB_STEAL_TIME, pa | QEB_MSR_ENABLED);
        printk(KERN_INFO "qeb-stealtime: cpu %d, msr %llx\n", cpu, (unsigned long long)pa);
    }
}

void __init qeb_guest_init(void)
{
    if (!qeb_para_available())
        return;
    pv_info.name = "QEB";
    pv_info.paravirt_enabled = 1;
    if (qeb_para_has_feature(QEB_FEATURE_NOP_IO_DELAY))
        pv_cpu_ops.io_delay = qeb_io_delay;
    no_timer_check = 1;
    register_reboot_notifier(&qeb_pv_reboot_nb);
    for (auto &b : async_pf_sleepers) {
        raw_spin_lock_init(&b.lock);
        INIT_HLIST_HEAD(&b.list);
    }
    if (qeb_para_has_feature(QEB_FEATURE_ASYNC_PF))
        x86_init.irqs.trap_init = qeb_apf_trap_init;
    if (qeb_para_has_feature(QEB_FEATURE_STEAL_TIME)) {
        has_steal_clock = 1;
        pv_time_ops.steal_clock = qeb_steal_clock;
    }
    if (qeb_para_has_feature(QEB_FEATURE_PV_EOI))
        apic_set_eoi_write(qeb_guest_apic_eoi_write);
    // The vsyscall time page has nothing to set up in this 32-bit build.
    smp_ops.smp_prepare_boot_cpu = qeb_smp_prepare_boot_cpu;
    register_cpu_notifier(&qeb_cpu_notifier);
}

const struct hypervisor_x86 x86_hyper_qeb = {
    .name = "QEB",
    .detect = qeb_detect,
    .set_cpu_features = nullptr,
    .init_platform = nullptr,
    .x2apic_available = qeb_para_available,
};
EXPORT_SYMBOL(x86_hyper_qeb);

}

// Steal time feeds the scheduler's accounting only once jump labels work.
extern "C" int __init activate_jump_labels(void);
int __init activate_jump_labels(void)
{
    if (has_steal_clock) {
        static_key_slow_inc(&paravirt_steal_enabled);
        if (steal_acc)
            static_key_slow_inc(&paravirt_steal_rq_enabled);
    }
    return 0;
}
arch_initcall(activate_jump_labels);
