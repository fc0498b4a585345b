// The QEB clock: the host keeps one time record per CPU, which serves as
// scheduler clock, clock source "qeb-clock", TSC calibration and wall clock.
#include "pvclock_calc.h"
#include <tovra/clocksource.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/memblock.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/time.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/paravirt.h>
#include <x86/pvclock.h>
#include <x86/qeb_para.h>
#include <x86/reboot.h>
#include <x86/x86_init.h>

extern "C" {

// Keeps time from records the host writes into hv_clock, a one-page table with an entry for each
// CPU. qebclock_init picks the MSR pair, allocates the table, registers the boot CPU's record and
// only then puts this code's functions into the platform tables. Other CPUs and the resume path
// register through those hooks. Readers use the record of the CPU they run on, with preemption
// off. Shutdown and crash withdraw the record first and then run the saved native handlers.
static constexpr unsigned int HV_CLOCK_SIZE = PAGE_SIZE;
// hv_clock is indexed by processor id, so the page must hold NR_CPUS entries; a larger NR_CPUS
// stops the build here.
static_assert(HV_CLOCK_SIZE / sizeof(struct pvclock_vsyscall_time_info) >= NR_CPUS);

struct pvclock_wall_clock wall_clock;

// The native entries the shutdown paths continue with.
static void (*native_shutdown)(void);
static void (*native_crash_shutdown)(struct pt_regs *regs);

// The caller must stay on its CPU while it uses the pointer, and hv_clock must be set.
static pvclock_vcpu_time_info *this_cpu_record()
{
    return &hv_clock[smp_processor_id()].pvti;
}

static u64 qeb_clock_get_cycles(struct clocksource *)
{
    return qeb_clock_read();
}

struct clocksource qeb_clock = {
    .read = qeb_clock_get_cycles,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "qeb-clock",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// The platform table keeps seconds.
static unsigned long qeb_get_wallclock_seconds(void)
{
    struct timespec ts;
    qeb_get_wallclock(&ts);
    return (unsigned long)ts.tv_sec;
}

static int qeb_set_wallclock_seconds(unsigned long)
{
    return qeb_set_wallclock(nullptr);
}

static void qeb_shutdown(void)
{
    // Zero drops both the address and the enable bit, so the host stops writing into memory that
    // the next kernel may use.
    wrmsrl_safe(msr_qeb_system_time, 0);
    qeb_disable_steal_time();
    native_shutdown();
}

static void qeb_crash_shutdown(struct pt_regs *regs)
{
    wrmsrl_safe(msr_qeb_system_time, 0);
    qeb_disable_steal_time();
    native_crash_shutdown(regs);
}

static int parse_no_qebclock(char *)
{
    qebclock = 0;
    return 0;
}
early_param("no-qebclock", parse_no_qebclock);

}

extern "C" {

int qebclock = 1;
int msr_qeb_system_time = MSR_QEB_SYSTEM_TIME;
int msr_qeb_wall_clock = MSR_QEB_WALL_CLOCK;
// Null until qebclock_init succeeds; registration and the guest-stop check take null to mean that
// the clock is not in use.
struct pvclock_vsyscall_time_info *hv_clock;

PV_ABI unsigned long long qeb_clock_read(void)
{
    // The notrace forms matter because the tracer takes its timestamps from the scheduler clock
    // and could otherwise recurse into this function.
    preempt_disable_notrace();
    u64 ns = pvclock_clocksource_read(this_cpu_record());
    preempt_enable_notrace();
    return ns;
}

unsigned long qeb_get_tsc_khz(void)
{
    preempt_disable();
    unsigned long khz = pvclock_tsc_khz(this_cpu_record());
    preempt_enable();
    return khz;
}

int qeb_get_wallclock(struct timespec *now)
{
    // Hands the host the buffer's address anew for each reading; the result then combines that
    // buffer with this CPU's record.
    wrmsrl_safe(msr_qeb_wall_clock, __pa(&wall_clock));
    preempt_disable();
    pvclock_read_wallclock(&wall_clock, this_cpu_record(), now);
    preempt_enable();
    return 0;
}

int qeb_set_wallclock(const struct timespec *)
{
    return -1;
}

int qeb_register_clock(char *txt)
{
    if (!hv_clock)
        return 0;
    int cpu = smp_processor_id();
    // Bit 0 enables the record. An address of 0x123450040 becomes 0x123450041, written as low half
    // 0x23450041 and high half 0x1.
    u64 pa = __pa(&hv_clock[cpu].pvti) | 1;
    int ret = wrmsr_safe(msr_qeb_system_time, (u32)pa, (u32)(pa >> 32));
    printk(KERN_INFO "qeb-clock: cpu %d, msr %x:%x, %s\n", cpu, (u32)(pa >> 32), (u32)pa, txt);
    return ret ? -EIO : 0;
}

void qeb_setup_secondary_clock(void)
{
    WARN_ON(qeb_register_clock((char *)"secondary cpu clock"));
}

void qeb_save_sched_clock_state(void) {}

void qeb_restore_sched_clock_state(void)
{
    WARN_ON(qeb_register_clock((char *)"primary cpu clock, resume"));
}

bool qeb_check_and_clear_guest_paused(void)
{
    if (!hv_clock)
        return false;
    pvclock_vcpu_time_info *src = this_cpu_record();
    // The atomic AND returns the old flags as it clears the bit, so of two racing callers only one
    // sees the stop.
    if (!(__atomic_fetch_and(&src->flags, (u8)~PVCLOCK_GUEST_STOPPED, __ATOMIC_SEQ_CST) &
          PVCLOCK_GUEST_STOPPED))
        return false;
    pvclock_touch_watchdogs();
    return true;
}

void __init qebclock_init(void)
{
    if (!qeb_para_available())
        return;
    // The newer MSR pair wins when both are offered; with qebclock at 0 both tests fail and the
    // native clock stays.
    if (qebclock && qeb_para_has_feature(QEB_FEATURE_CLOCKSOURCE2)) {
        msr_qeb_system_time = MSR_QEB_SYSTEM_TIME_NEW;
        msr_qeb_wall_clock = MSR_QEB_WALL_CLOCK_NEW;
    } else if (!(qebclock && qeb_para_has_feature(QEB_FEATURE_CLOCKSOURCE))) {
        return;
    }
    printk(KERN_INFO "qeb-clock: Using msrs %x and %x", msr_qeb_system_time, msr_qeb_wall_clock);
    phys_addr_t mem = memblock_alloc_base_nid(HV_CLOCK_SIZE, PAGE_SIZE, MEMBLOCK_ALLOC_ACCESSIBLE,
                                              NUMA_NO_NODE);
    if (!mem)
        return;
    hv_clock = (struct pvclock_vsyscall_time_info *)__va(mem);
    memset(hv_clock, 0, HV_CLOCK_SIZE);
    if (qeb_register_clock((char *)"boot clock")) {
        // Cleared before the page is freed, so that later registrations see no clock.
        hv_clock = nullptr;
        memblock_free(mem, HV_CLOCK_SIZE);
        return;
    }
    // A host whose record gives no usable rate leaves the TSC to native
    // calibration; the clock itself still runs on the records.
    unsigned long khz = qeb_get_tsc_khz();
    pv_time_ops.sched_clock = qeb_clock_read;
    if (khz >= 1000) {
        x86_platform.calibrate_tsc = qeb_get_tsc_khz;
        // Loops per jiffy: 2400000 kHz with HZ at 250 gives 9600000. The 64-bit product avoids
        // overflow where long has 32 bits.
        preset_lpj = (unsigned long)div_u64((u64)khz * 1000, HZ);
    }
    x86_platform.get_wallclock = qeb_get_wallclock_seconds;
    x86_platform.set_wallclock = qeb_set_wallclock_seconds;
    x86_cpuinit.early_percpu_clock_init = qeb_setup_secondary_clock;
    x86_platform.save_sched_clock_state = qeb_save_sched_clock_state;
    x86_platform.restore_sched_clock_state = qeb_restore_sched_clock_state;
    // Saved before the entries are replaced; the other order would make the handlers call
    // themselves.
    native_shutdown = machine_ops.shutdown;
    native_crash_shutdown = machine_ops.crash_shutdown;
    machine_ops.shutdown = qeb_shutdown;
    machine_ops.crash_shutdown = qeb_crash_shutdown;
    // The reader returns nanoseconds, hence a rate of one per nanosecond.
    clocksource_register_hz(&qeb_clock, NSEC_PER_SEC);
    pv_info.paravirt_enabled = 1;
    pv_info.name = "QEB";
    if (qeb_para_has_feature(QEB_FEATURE_CLOCKSOURCE_STABLE_BIT))
        pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
}

}
