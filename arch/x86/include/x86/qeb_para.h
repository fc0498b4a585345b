#pragma once
// The QEB guest interface: detection, feature bits, the MSRs and shared
// per-CPU areas of asynchronous page faults, steal time, paravirtual EOI and
// the QEB clock.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/swait.h>
#include <tovra/spinlock.h>
#include <x86/paravirt_types.h>

#define QEB_CPUID_SIGNATURE   0x40000000
#define QEB_CPUID_END         0x40010000
#define QEB_CPUID_STEP        0x100
#define QEB_CPUID_FEATURES    0x00000001      // ORed into the base

#define QEB_FEATURE_CLOCKSOURCE       0
#define QEB_FEATURE_NOP_IO_DELAY      1
#define QEB_FEATURE_CLOCKSOURCE2      3
#define QEB_FEATURE_ASYNC_PF          4
#define QEB_FEATURE_STEAL_TIME        5
#define QEB_FEATURE_PV_EOI            6
#define QEB_FEATURE_CLOCKSOURCE_STABLE_BIT 24

#define MSR_QEB_WALL_CLOCK        0x11
#define MSR_QEB_SYSTEM_TIME       0x12
#define MSR_QEB_WALL_CLOCK_NEW    0x51454200
#define MSR_QEB_SYSTEM_TIME_NEW   0x51454201
#define MSR_QEB_ASYNC_PF_EN       0x51454202
#define MSR_QEB_STEAL_TIME        0x51454203
#define MSR_QEB_PV_EOI_EN         0x51454204

#define QEB_ASYNC_PF_ENABLED          (1 << 0)
#define QEB_ASYNC_PF_SEND_ALWAYS      (1 << 1)
#define QEB_MSR_ENABLED               1
#define QEB_PV_EOI_BIT                0

#define QEB_PV_REASON_PAGE_NOT_PRESENT 1
#define QEB_PV_REASON_PAGE_READY       2
#define QEB_APF_WAKE_ALL               0xffffffffu
#define QEB_TASK_SLEEP_HASHBITS        8
#define QEB_TASK_SLEEP_HASHSIZE        (1 << QEB_TASK_SLEEP_HASHBITS)

#ifndef __ASSEMBLER__
struct pt_regs;
struct timespec;
struct clocksource;

extern "C" {

// Shared with the host; layouts are the host's.
struct qeb_vcpu_pv_apf_data {
    u32 reason;
    u8 pad[60];
    u32 enabled;        // the guest's own note that the MSR is set
} __attribute__((aligned(64)));
static_assert(__builtin_offsetof(struct qeb_vcpu_pv_apf_data, enabled) == 64);

struct qeb_steal_time {
    u64 steal;
    u32 version;
    u32 flags;
    u32 pad[12];
} __attribute__((aligned(64)));
static_assert(sizeof(struct qeb_steal_time) == 64);
static_assert(__builtin_offsetof(struct qeb_steal_time, version) == 8);

// A waiter (on its task's stack) or a wake-ahead record (from a fixed
// pool). The wake runs in the fault entry with interrupts off, so the
// waiter sleeps on a simple wait queue, whose lock is raw.
struct qeb_task_sleep_node {
    struct hlist_node link;
    struct swait_head wq;
    u32 token;
    int cpu;
    bool halted;
};

// lock (raw: taken in the fault entry) guards list.
struct qeb_task_sleep_head {
    raw_spinlock_t lock;
    struct hlist_head list;
};

bool qeb_para_available(void);
unsigned int qeb_arch_para_features(void);
int qeb_para_has_feature(unsigned int bit);
u32 qeb_detect(void);
void qeb_guest_init(void);
void qeb_guest_cpu_init(void);
void do_async_page_fault(struct pt_regs *regs, unsigned long error_code);
u32 qeb_read_and_reset_pf_reason(void);
void qeb_async_pf_task_wait(u32 token);
void qeb_async_pf_task_wake(u32 token);
PV_ABI unsigned long long qeb_steal_clock(int cpu);
void qeb_guest_apic_eoi_write(u32 reg, u32 val);
void qeb_disable_steal_time(void);
// Wake-ahead records dropped because the pool was full (a host that sends
// "ready" for tokens nobody waits for), and "ready"s that found nobody.
extern unsigned long qeb_apf_dropped_wakes;

extern int qebapf;
extern int steal_acc;
extern int qebclock_vsyscall;
extern int has_steal_clock;

// The QEB clock.
extern int qebclock;
extern int msr_qeb_system_time;
extern int msr_qeb_wall_clock;
extern struct pvclock_vsyscall_time_info *hv_clock;
void qebclock_init(void);
int qeb_register_clock(char *txt);
PV_ABI unsigned long long qeb_clock_read(void);
unsigned long qeb_get_tsc_khz(void);
int qeb_get_wallclock(struct timespec *now);
int qeb_set_wallclock(const struct timespec *now);
void qeb_setup_secondary_clock(void);
void qeb_save_sched_clock_state(void);
void qeb_restore_sched_clock_state(void);
bool qeb_check_and_clear_guest_paused(void);
}
#endif
