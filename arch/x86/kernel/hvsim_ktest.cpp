// The hypervisor simulator of the test image. QEMU's TCG answers none of
// the hypervisor leaves and MSRs, so the boot option "hvsim=qeb" or
// "hvsim=hyperv" wraps the CPUID and MSR operations of pv_cpu_ops early in
// start-up and answers as that host would: the QEB signature and feature
// word ("hvsim_features=", "hvsim_base=" for the second base), time
// records and steal time kept by a per-CPU hrtimer, the asynchronous
// page-fault reports, the EOI skip bit; or Hyper-V's signature, reference
// counter and APIC frequency. The guest code under test is the real one.
#include "hvsim_ktest.h"
#include "hvsim_pmu_ktest.h"
#include "hvsim_xen_ktest.h"
#include "pvclock_calc.h"
#include <tovra/cpumask.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/math64.h>
#include <tovra/percpu.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/threads.h>
#include <x86/apic.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/mshyperv.h>
#include <x86/page.h>
#include <x86/paravirt_types.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/qeb_para.h>
#include <x86/rtc.h>
#include <x86/traps.h>
#include <x86/tsc.h>

extern "C" {
void hvsim_apf_entry(void);
void hvsim_apf_fault(struct pt_regs *regs, unsigned long error_code);
void hvsim_eoi_entry(void);
void hvsim_eoi_vector(void);
void do_async_page_fault(struct pt_regs *regs, unsigned long error_code);
}

// The simulator's fault entry: like the kernel's, it hands regs and the
// error code to a C handler, which plays the host's part first.
asm(".text\n"
    ".globl hvsim_apf_entry\n"
    "hvsim_apf_entry:\n"
    "    pushl $hvsim_apf_fault\n"
    "    jmp error_code\n"
    // The EOI test vector, taken only from kernel mode: the handler needs
    // no more than the caller-saved registers.
    ".globl hvsim_eoi_entry\n"
    "hvsim_eoi_entry:\n"
    "    pushal\n"
    "    cld\n"
    "    call hvsim_eoi_vector\n"
    "    popal\n"
    "    iret\n");

namespace hvsim {
namespace {

constexpr u32 SIM_EOI_VECTOR = 0xf5;
constexpr u64 SIM_TICK_NS = 4000000;
constexpr u32 DEFAULT_QEB_FEATURES = (1u << QEB_FEATURE_CLOCKSOURCE2) | (1u << QEB_FEATURE_ASYNC_PF) |
                                     (1u << QEB_FEATURE_STEAL_TIME) | (1u << QEB_FEATURE_PV_EOI) |
                                     (1u << QEB_FEATURE_CLOCKSOURCE_STABLE_BIT);
constexpr u32 DEFAULT_HV_FEATURES = HV_X64_MSR_TIME_REF_COUNT_AVAILABLE |
                                    HV_X64_MSR_APIC_FREQUENCY_AVAILABLE;
// QEMU's local APIC counts at 1 GHz before its divider.
constexpr u64 QEMU_APIC_HZ = 1000000000ULL;

mode sim_mode = mode::none;
u32 sim_base = QEB_CPUID_SIGNATURE;
u32 sim_features;
bool features_given;
bool hv_bit = true;
u64 steal_per_tick;

decltype(pv_cpu_ops.cpuid) native_cpuid_op;
decltype(pv_cpu_ops.read_msr) native_read_msr_op;
decltype(pv_cpu_ops.write_msr) native_write_msr_op;
void (*native_apic_write)(u32 reg, u32 v);

// The host's clock: nanoseconds since the simulator started, from the TSC.
u64 tsc0;
u32 scale_mul;
s8 scale_shift;
bool calibrated;

struct per_cpu_state {
    int cpu;
    u64 time_pa, steal_pa, apf_pa, eoi_pa;
    struct hrtimer timer;
    unsigned long ticks;
    unsigned int eoi_armed;
    eoi_counts eoi;
};
per_cpu_state cpus[NR_CPUS];
bool timers_ready;

// What the guest wrote, by MSR.
struct msr_count { u32 msr; unsigned long n; };
msr_count msr_counts[] = {
    { MSR_QEB_WALL_CLOCK, 0 }, { MSR_QEB_SYSTEM_TIME, 0 }, { MSR_QEB_WALL_CLOCK_NEW, 0 },
    { MSR_QEB_SYSTEM_TIME_NEW, 0 }, { MSR_QEB_ASYNC_PF_EN, 0 }, { MSR_QEB_STEAL_TIME, 0 },
    { MSR_QEB_PV_EOI_EN, 0 },
};

char apf_comm[TASK_COMM_LEN];
bool apf_armed_flag;
u32 apf_token;

void calibrate()
{
    if (calibrated)
        return;
    unsigned long khz = native_calibrate_tsc();
    if (!khz)
        khz = 1000000;
    // ns = ((delta << shift) * mul) >> 32 with mul below 2^32.
    s8 shift = 0;
    u64 k = khz;
    while (div_u64(1000000ULL << 32, (u32)k) > 0xffffffffULL) {
        k <<= 1;
        shift++;
    }
    scale_mul = (u32)div_u64(1000000ULL << 32, (u32)k);
    scale_shift = shift;
    tsc0 = rdtsc();
    calibrated = true;
}

u64 host_ns_at(u64 tsc)
{
    return pvclock_calc::scale_delta(tsc - tsc0, scale_mul, scale_shift);
}

u64 host_ns()
{
    return host_ns_at(rdtsc());
}

void count_write(u32 msr)
{
    for (auto &c : msr_counts)
        if (c.msr == msr)
            __atomic_fetch_add(&c.n, 1, __ATOMIC_RELAXED);
}

void update_record(per_cpu_state &s)
{
    if (!s.time_pa)
        return;
    auto *rec = (volatile pvclock_vcpu_time_info *)__va(s.time_pa);
    rec->version = rec->version + 1;
    asm volatile("" ::: "memory");
    u64 tsc = rdtsc();
    rec->tsc_timestamp = tsc;
    rec->system_time = host_ns_at(tsc);
    rec->tsc_to_system_mul = scale_mul;
    rec->tsc_shift = scale_shift;
    if (sim_features & (1u << QEB_FEATURE_CLOCKSOURCE_STABLE_BIT))
        __atomic_fetch_or((u8 *)&rec->flags, (u8)PVCLOCK_TSC_STABLE_BIT, __ATOMIC_SEQ_CST);
    asm volatile("" ::: "memory");
    rec->version = rec->version + 1;
}

void write_steal(per_cpu_state &s, u64 value, bool add)
{
    if (!s.steal_pa)
        return;
    auto *st = (volatile qeb_steal_time *)__va(s.steal_pa);
    st->version = st->version + 1;
    asm volatile("" ::: "memory");
    st->steal = add ? st->steal + value : value;
    asm volatile("" ::: "memory");
    st->version = st->version + 1;
}

enum hrtimer_restart sim_tick(struct hrtimer *t)
{
    auto &s = *container_of(t, per_cpu_state, timer);
    // A timer that moved with its CPU going down stops; the next
    // registration on the CPU starts it again.
    if (s.cpu != smp_processor_id() || (!s.time_pa && !s.steal_pa))
        return HRTIMER_NORESTART;
    update_record(s);
    write_steal(s, READ_ONCE(steal_per_tick), true);
    s.ticks++;
    hrtimer_forward_now(t, ns_to_ktime((s64)SIM_TICK_NS));
    return HRTIMER_RESTART;
}

void start_timer_here(void *)
{
    auto &s = cpus[smp_processor_id()];
    if (!hrtimer_active(&s.timer))
        hrtimer_start(&s.timer, ns_to_ktime((s64)SIM_TICK_NS), HRTIMER_MODE_REL_PINNED);
}

bool apic_isr_empty()
{
    for (u32 i = 0; i < 8; i++)
        if (apic->read(APIC_ISR + i * 0x10))
            return false;
    return true;
}

// Every guest write goes through here once PV EOI is on: an EOI with
// nothing in service ends nothing, and is what a guest that ignored the
// skip bit writes after the host's own EOI.
void sim_apic_write(u32 reg, u32 v)
{
    if (reg == APIC_EOI && apic_isr_empty())
        cpus[smp_processor_id()].eoi.double_eois++;
    native_apic_write(reg, v);
}

unsigned long *eoi_word(int cpu)
{
    return cpus[cpu].eoi_pa ? (unsigned long *)__va(cpus[cpu].eoi_pa) : nullptr;
}

void install_eoi_vector()
{
    static bool done;
    if (done)
        return;
    done = true;
    set_bit(SIM_EOI_VECTOR, used_vectors);
    set_intr_gate(SIM_EOI_VECTOR, (const void *)hvsim_eoi_entry);
    native_apic_write = apic->write;
    apic->write = sim_apic_write;
}

void qeb_register(u32 msr, u64 v)
{
    auto &s = cpus[smp_processor_id()];
    if (msr == (u32)MSR_QEB_SYSTEM_TIME || msr == (u32)MSR_QEB_SYSTEM_TIME_NEW) {
        calibrate();
        s.time_pa = (v & 1) ? v & ~1ULL : 0;
        update_record(s);
    } else if (msr == (u32)MSR_QEB_WALL_CLOCK || msr == (u32)MSR_QEB_WALL_CLOCK_NEW) {
        calibrate();
        auto *w = (volatile pvclock_wall_clock *)__va(v);
        // The wall time at host time 0: now from the RTC, less the host
        // time that passed.
        s64 wall0 = (s64)mach_get_cmos_time() * 1000000000LL - (s64)host_ns();
        s32 nsec;
        s64 sec = div_s64_rem(wall0, 1000000000, &nsec);
        if (nsec < 0) {
            nsec += 1000000000;
            sec--;
        }
        w->version = w->version + 1;
        asm volatile("" ::: "memory");
        w->sec = (u32)sec;
        w->nsec = (u32)nsec;
        asm volatile("" ::: "memory");
        w->version = w->version + 1;
        return;
    } else if (msr == MSR_QEB_ASYNC_PF_EN) {
        s.apf_pa = (v & QEB_ASYNC_PF_ENABLED) ? v & ~63ULL : 0;
        return;
    } else if (msr == MSR_QEB_STEAL_TIME) {
        s.steal_pa = (v & 1) ? v & ~63ULL : 0;
    } else if (msr == MSR_QEB_PV_EOI_EN) {
        s.eoi_pa = (v & 1) ? v & ~1ULL : 0;
        if (timers_ready && s.eoi_pa)
            install_eoi_vector();
        return;
    } else {
        return;
    }
    if (timers_ready && (s.time_pa || s.steal_pa))
        start_timer_here(nullptr);
}

bool qeb_msr(u32 msr)
{
    return msr == MSR_QEB_WALL_CLOCK || msr == MSR_QEB_SYSTEM_TIME ||
           (msr >= MSR_QEB_WALL_CLOCK_NEW && msr <= MSR_QEB_PV_EOI_EN);
}

PV_ABI void sim_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
    u32 leaf = *eax;
    if (leaf < 0x40000000 || leaf >= 0x50000000) {
        native_cpuid_op(eax, ebx, ecx, edx);
        if (leaf == 1) {
            if (hv_bit)
                *ecx |= 1u << 31;
            else
                *ecx &= ~(1u << 31);
        }
        return;
    }
    *eax = *ebx = *ecx = *edx = 0;
    auto sig = [&](const char *s) {
        memcpy(ebx, s, 4);
        memcpy(ecx, s + 4, 4);
        memcpy(edx, s + 8, 4);
    };
    if (sim_mode == mode::qeb) {
        if (leaf == sim_base) {
            *eax = sim_base | QEB_CPUID_FEATURES;
            sig("QEBQEBQEB\0\0\0");
        } else if (leaf == (sim_base | QEB_CPUID_FEATURES)) {
            *eax = sim_features;
        } else if (leaf == QEB_CPUID_SIGNATURE && sim_base != QEB_CPUID_SIGNATURE) {
            // Another hypervisor's answer at the first base, which the
            // probe must pass over.
            *eax = QEB_CPUID_SIGNATURE + 1;
            sig("QEBQEBQEBQEB");
        }
    } else if (sim_mode == mode::hyperv) {
        if (leaf == HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS) {
            *eax = HYPERV_CPUID_MIN;
            sig("Microsoft Hv");
        } else if (leaf == HYPERV_CPUID_FEATURES) {
            *eax = sim_features;
        }
    }
}

PV_ABI u64 sim_read_msr(unsigned int msr, int *err)
{
    if (sim_mode == mode::hyperv) {
        if (msr == HV_X64_MSR_TIME_REF_COUNT) {
            calibrate();
            *err = 0;
            return div_u64(host_ns(), 100);
        }
        if (msr == HV_X64_MSR_APIC_FREQUENCY) {
            *err = 0;
            return QEMU_APIC_HZ;
        }
    } else if (sim_mode == mode::qeb && qeb_msr(msr)) {
        *err = 0;
        return 0;
    }
    return native_read_msr_op(msr, err);
}

PV_ABI int sim_write_msr(unsigned int msr, unsigned int low, unsigned int high)
{
    if (sim_mode == mode::qeb && qeb_msr(msr)) {
        count_write(msr);
        qeb_register(msr, ((u64)high << 32) | low);
        return 0;
    }
    return native_write_msr_op(msr, low, high);
}

int parse_hvsim(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "qeb")) {
        sim_mode = mode::qeb;
        if (!features_given)
            sim_features = DEFAULT_QEB_FEATURES;
    } else if (!strcmp(arg, "hyperv")) {
        sim_mode = mode::hyperv;
        if (!features_given)
            sim_features = DEFAULT_HV_FEATURES;
    } else if (!strcmp(arg, "pmu")) {
        sim_mode = mode::pmu;
        pmu::install();
        return 0;
    } else if (!strcmp(arg, "xen")) {
        sim_mode = mode::xen;
        xen::install();
        return 0;
    } else {
        return -EINVAL;
    }
    for (int i = 0; i < NR_CPUS; i++)
        cpus[i].cpu = i;
    native_cpuid_op = pv_cpu_ops.cpuid;
    native_read_msr_op = pv_cpu_ops.read_msr;
    native_write_msr_op = pv_cpu_ops.write_msr;
    pv_cpu_ops.cpuid = sim_cpuid;
    pv_cpu_ops.read_msr = sim_read_msr;
    pv_cpu_ops.write_msr = sim_write_msr;
    // The boot CPU was identified before this and keeps the machine's
    // features; the hypervisor probes, later, read CPUID again.
    return 0;
}
early_param("hvsim", parse_hvsim);

int parse_hvsim_features(char *arg)
{
    unsigned int v;
    if (!arg || kstrtouint(arg, 0, &v))
        return -EINVAL;
    sim_features = v;
    features_given = true;
    return 0;
}
early_param("hvsim_features", parse_hvsim_features);

int parse_hvsim_base(char *arg)
{
    unsigned int v;
    if (!arg || kstrtouint(arg, 0, &v) || v < QEB_CPUID_SIGNATURE || v >= QEB_CPUID_END ||
        (v & 0xff))
        return -EINVAL;
    sim_base = v;
    return 0;
}
early_param("hvsim_base", parse_hvsim_base);

// The hrtimers and the IDT hooks once the machine has them.
int __init hvsim_late(void)
{
    if (sim_mode != mode::qeb)
        return 0;
    for (auto &c : cpus) {
        hrtimer_init(&c.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        c.timer.function = sim_tick;
        c.timer.irqsafe = 1;
    }
    timers_ready = true;
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpus[cpu].time_pa || cpus[cpu].steal_pa)
            smp_call_function_single(cpu, start_timer_here, nullptr, 1);
        if (cpus[cpu].eoi_pa)
            install_eoi_vector();
    }
    // The host sees the guest's faults before the guest does.
    if (qeb_para_has_feature(QEB_FEATURE_ASYNC_PF) && qebapf)
        set_intr_gate(X86_TRAP_PF, (const void *)hvsim_apf_entry);
    return 0;
}
late_initcall(hvsim_late);

} // namespace

mode active_mode() { return sim_mode; }
u32 qeb_base() { return sim_base; }
u32 qeb_features() { return sim_features; }
u64 hyperv_apic_hz() { return QEMU_APIC_HZ; }
void set_hypervisor_bit(bool on) { hv_bit = on; }

unsigned long msr_writes(u32 msr)
{
    for (auto &c : msr_counts)
        if (c.msr == msr)
            return __atomic_load_n(&c.n, __ATOMIC_RELAXED);
    return 0;
}

u64 registered(u32 msr, int cpu)
{
    auto &s = cpus[cpu];
    if (msr == (u32)msr_qeb_system_time)
        return s.time_pa;
    if (msr == MSR_QEB_STEAL_TIME)
        return s.steal_pa;
    if (msr == MSR_QEB_ASYNC_PF_EN)
        return s.apf_pa;
    if (msr == MSR_QEB_PV_EOI_EN)
        return s.eoi_pa;
    return 0;
}

void set_steal_per_tick(u64 ns) { WRITE_ONCE(steal_per_tick, ns); }

void set_steal(int cpu, u64 ns)
{
    unsigned long flags;
    local_irq_save(flags);
    write_steal(cpus[cpu], ns, false);
    local_irq_restore(flags);
}

void stop_guest(int cpu)
{
    if (!cpus[cpu].time_pa)
        return;
    auto *rec = (pvclock_vcpu_time_info *)__va(cpus[cpu].time_pa);
    __atomic_fetch_or(&rec->flags, (u8)PVCLOCK_GUEST_STOPPED, __ATOMIC_SEQ_CST);
}

void apf_arm(const char *comm)
{
    unsigned long flags;
    local_irq_save(flags);
    strlcpy(apf_comm, comm, sizeof(apf_comm));
    apf_token = 0;
    WRITE_ONCE(apf_armed_flag, true);
    local_irq_restore(flags);
}

u32 apf_injected_token() { return READ_ONCE(apf_token); }

void apf_ready(u32 token)
{
    unsigned long flags;
    local_irq_save(flags);
    auto &s = cpus[smp_processor_id()];
    if (s.apf_pa) {
        auto *r = (volatile qeb_vcpu_pv_apf_data *)__va(s.apf_pa);
        r->reason = QEB_PV_REASON_PAGE_READY;
        write_cr2(token);
        struct pt_regs regs = {};
        do_async_page_fault(&regs, 0);
    }
    local_irq_restore(flags);
}

void eoi_arm(int cpu, unsigned int n)
{
    WRITE_ONCE(cpus[cpu].eoi_armed, n);
}

eoi_counts eoi_read(int cpu) { return cpus[cpu].eoi; }

void eoi_fire()
{
    unsigned long flags;
    local_irq_save(flags);
    apic->send_IPI_self(SIM_EOI_VECTOR);
    local_irq_enable();
    // The self-IPI is taken here at the latest.
    asm volatile("nop; nop" ::: "memory");
    local_irq_restore(flags);
}

bool eoi_in_service()
{
    return apic->read(APIC_ISR + (SIM_EOI_VECTOR / 32) * 0x10) & (1u << (SIM_EOI_VECTOR % 32));
}

unsigned long ticks(int cpu) { return READ_ONCE(cpus[cpu].ticks); }

} // namespace hvsim

extern "C" void hvsim_apf_fault(struct pt_regs *regs, unsigned long error_code)
{
    using namespace hvsim;
    if (READ_ONCE(apf_armed_flag) && user_mode(regs) && !strcmp(current->comm, apf_comm)) {
        auto &s = cpus[smp_processor_id()];
        if (s.apf_pa) {
            apf_armed_flag = false;
            auto *r = (volatile qeb_vcpu_pv_apf_data *)__va(s.apf_pa);
            r->reason = QEB_PV_REASON_PAGE_NOT_PRESENT;
            WRITE_ONCE(apf_token, (u32)read_cr2());
        }
    }
    do_async_page_fault(regs, error_code);
}

// The test vector: the host ends the interrupt itself and says so in the
// guest's word when armed; then the guest's handler ends it as any would.
extern "C" void hvsim_eoi_vector(void)
{
    using namespace hvsim;
    int cpu = smp_processor_id();
    auto &s = cpus[cpu];
    unsigned long *w = eoi_word(cpu);
    bool flagged = false;
    if (w && s.eoi_armed) {
        s.eoi_armed--;
        native_apic_write(APIC_EOI, 0);
        __atomic_fetch_or(w, 1UL << QEB_PV_EOI_BIT, __ATOMIC_SEQ_CST);
        s.eoi.host_eois++;
        flagged = true;
    }
    ack_APIC_irq();
    if (flagged && !(READ_ONCE(*w) & (1UL << QEB_PV_EOI_BIT)))
        s.eoi.skipped++;
}
