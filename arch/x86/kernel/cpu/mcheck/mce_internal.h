#pragma once
// State the machine-check files share among themselves.
#include <x86/mce.h>

struct device_attribute;

// One row of the grading table.
struct severity {
    u64 mask;
    u64 result;
    u8 sev;
    u8 mcgmask;
    u8 mcgres;
    u8 ser;         // 0 any, 1 only with software error recovery, 2 only without
    u8 context;     // 0 any, 1 kernel, 2 user
    u8 covered;     // set once the row has matched
    const char *msg;
};

#define MCE_SEVERITY_ROWS 22

#ifndef TOVRA_HOST
#include <tovra/device.h>
#include <tovra/wait.h>
#include <tovra/percpu.h>
#include <tovra/notifier.h>
#include <tovra/jiffies.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/kobject.h>
#include <tovra/list.h>
#include <tovra/hrtimer.h>
#include <tovra/mutex.h>
#include <tovra/user_ptr.h>

struct mce_bank {
    u64 ctl;                        // written to the bank's CTL register
    u8 init;                        // the kernel writes CTL and clears STATUS
    struct device_attribute attr;   // "bank%d"
    char attrname[16];
};

// Thermal events counted per CPU (and package) and their rate limit.
enum { THERMAL_THROTTLING_EVENT, POWER_LIMIT_EVENT };
enum { CORE_LEVEL, PACKAGE_LEVEL };

struct _thermal_state {
    bool new_event;
    int event;
    u64 next_check;
    unsigned long count;
    unsigned long last_count;
};

struct thermal_states {
    struct _thermal_state core_throttle;
    struct _thermal_state core_power_limit;
    struct _thermal_state package_throttle;
    struct _thermal_state package_power_limit;
    struct _thermal_state core_thresh0;
    struct _thermal_state core_thresh1;
    struct _thermal_state pkg_thresh0;
    struct _thermal_state pkg_thresh1;
};

// Corrected-error interrupt storms: the state of each CPU.
enum { CMCI_STORM_NONE, CMCI_STORM_ACTIVE, CMCI_STORM_SUBSIDED };
constexpr unsigned long CMCI_POLL_INTERVAL = 30 * HZ;

struct mce_info {
    atomic_t inuse;
    struct task_struct *t;
    u64 paddr;
    int restartable;
};

// The other vendor's threshold blocks: at most this many per bank.
constexpr unsigned int NR_BLOCKS = 9;

struct threshold_block {
    unsigned int block;
    unsigned int bank;
    unsigned int cpu;
    u32 address;                // its register
    u16 interrupt_enable;
    bool interrupt_capable;
    u16 threshold_limit;
    struct kobject kobj;
    struct list_head miscj;     // the bank's further blocks, on its first
};

struct threshold_bank {
    struct kobject *kobj;
    struct threshold_block *blocks;
    atomic_t cpus;
};

// How the threshold code reaches the hardware (a test puts a simulated
// register set here). Each acts on the calling CPU.
struct threshold_regs {
    int (*read)(u32 msr, u64 *val);         // 0, or an error for a register that faults
    void (*write)(u32 msr, u64 val);
    int (*setup_eilvt)(u8 offset, u8 vector, u8 msg_type, u8 mask);   // 0 once set
};
#endif

extern "C" {
extern struct severity severities[MCE_SEVERITY_ROWS];
#ifndef TOVRA_HOST
extern struct mce_bank *mce_banks;
extern int check_interval;
extern char mce_helper[128];
// Writers and readers of mce_helper: it is never seen half-written.
extern spinlock_t mce_helper_lock;
extern wait_queue_head_t mce_chrdev_wait;
// Serialises the drains of the log: the reads of /dev/mcelog and a new
// decoder's first pass.
extern struct mutex mce_chrdev_read_mutex;
ssize_t mce_chrdev_read(struct file *filp, user_ptr<char> ubuf, size_t usize, loff_t *off);
extern u64 fake_panic;
extern int cpu_missing;
extern int mce_fake_paniced;
extern atomic_t mce_executing;
extern atomic_t mce_callin;
extern atomic_t global_nwo;
extern struct atomic_notifier_head x86_mce_decoder_chain;
DECLARE_PER_CPU(struct mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(struct mce, injectm);
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
extern int (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
DECLARE_PER_CPU(struct thermal_states, thermal_state);
DECLARE_PER_CPU(unsigned int, cmci_storm_state);
DECLARE_PER_CPU(unsigned int, cmci_storm_cnt);
DECLARE_PER_CPU(unsigned long, cmci_time_stamp);
extern atomic_t cmci_storm_on_cpus;
// 1 when the event is reported (a message, or a power-limit event).
int therm_throt_process(bool new_event, int event, int level);
void intel_threshold_interrupt(void);
DECLARE_PER_CPU(struct device *, mce_device);
DECLARE_PER_CPU(struct hrtimer, mce_timer);
// Serialises the settings that change every CPU's banks and timer.
extern struct mutex mce_sysfs_mutex;
// Tests only: called by a write to ignore_ce half-way through its change,
// the flag and the CPUs not yet agreeing.
extern void (*mce_ignore_ce_changing_hook)(void);
extern const struct threshold_regs *threshold_regs;
DECLARE_PER_CPU(struct threshold_bank **, threshold_banks);
DECLARE_PER_CPU(u8, bank_map);
void amd_threshold_interrupt(void);
// The directories of a CPU's banks and blocks under its machine-check
// device, and their removal.
int threshold_create_device(unsigned int cpu);
void threshold_remove_device(unsigned int cpu);
#endif
}

namespace mce_core {
// The banks a CPU reporting `reported` may use when the CPUs before it used
// `first` (0 for the first CPU): at most MAX_NR_BANKS, and never more than
// `first`, the count that sized mce_banks. A CPU with fewer banks lowers
// the count: nobody then touches banks that CPU lacks.
inline unsigned int usable_banks(unsigned int first, unsigned int reported)
{
    unsigned int b = reported > MAX_NR_BANKS ? MAX_NR_BANKS : reported;
    return first && b > first ? first : b;
}
} // namespace mce_core

#ifndef TOVRA_HOST
#include <tovra/pause_point.h>
namespace mce_core {

// Restarts the poll timer and the banks of this CPU (settings changed).
void restart_cpu(void *unused);
// Stops this CPU's poll timer.
void cancel_timer(void);
// Starts this CPU's poll timer afresh.
void start_timer(void);
// Writes 0 (disable) or each init bank's ctl (enable) to this CPU's banks.
void banks_off(void);
void banks_on(void);
// The "mce-notify" thread (started by the device set-up).
int start_notifier(void);
// Tests only: a logger that has claimed its entry (the index) and not yet
// written it.
extern pause_point_of<unsigned> log_claimed_pause;
// Tests only: a write to a bank file that has stored the bank's control
// and not yet restarted the banks.
extern pause_point_of<struct mce_bank *> bank_stored_pause;
// Reads back the one-time stamp buffer: a record may be copied out.
void trigger_now(void);
// Parses the "mce" boot option's value; 1 consumed, 0 passed on.
int parse_option(const char *str);

// The debugfs directory "mce".
struct dentry *debugfs_dir(void);

} // namespace mce_core
#endif
