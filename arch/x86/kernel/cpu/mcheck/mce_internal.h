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

struct mce_bank {
    u64 ctl;                        // written to the bank's CTL register
    u8 init;                        // the kernel writes CTL and clears STATUS
    struct device_attribute attr;   // "bank%d"
    char attrname[16];
};

struct mce_info {
    atomic_t inuse;
    struct task_struct *t;
    u64 paddr;
    int restartable;
};
#endif

extern "C" {
extern struct severity severities[MCE_SEVERITY_ROWS];
#ifndef TOVRA_HOST
extern struct mce_bank *mce_banks;
extern int check_interval;
extern char mce_helper[128];
extern wait_queue_head_t mce_chrdev_wait;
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
#endif
}

#ifndef TOVRA_HOST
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
// Reads back the one-time stamp buffer: a record may be copied out.
void trigger_now(void);
// Parses the "mce" boot option's value; 1 consumed, 0 passed on.
int parse_option(const char *str);

// The debugfs directory "mce".
struct dentry *debugfs_dir(void);

} // namespace mce_core
#endif
