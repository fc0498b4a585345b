#pragma once
// Machine checks: the processor's error banks, their log, grading of the
// records, and the corrected-error and thermal interrupts.
#include <tovra/types.h>
#include <tovra/percpu.h>
#include <tovra/bitops.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/mce.h>

// Capability register MCG_CAP.
#define MCG_BANKCNT_MASK    0xffULL
#define MCG_CTL_P           (1ULL << 8)
#define MCG_EXT_P           (1ULL << 9)
#define MCG_CMCI_P          (1ULL << 10)
#define MCG_EXT_CNT_SHIFT   16
#define MCG_EXT_CNT(c)      (((c) >> MCG_EXT_CNT_SHIFT) & 0xff)
#define MCG_SER_P           (1ULL << 24)

// Global status MCG_STATUS.
#define MCG_STATUS_RIPV     (1ULL << 0)
#define MCG_STATUS_EIPV     (1ULL << 1)
#define MCG_STATUS_MCIP     (1ULL << 2)

// Bank status.
#define MCI_STATUS_VAL      (1ULL << 63)
#define MCI_STATUS_OVER     (1ULL << 62)
#define MCI_STATUS_UC       (1ULL << 61)
#define MCI_STATUS_EN       (1ULL << 60)
#define MCI_STATUS_MISCV    (1ULL << 59)
#define MCI_STATUS_ADDRV    (1ULL << 58)
#define MCI_STATUS_PCC      (1ULL << 57)
#define MCI_STATUS_S        (1ULL << 56)
#define MCI_STATUS_AR       (1ULL << 55)
#define MCACOD              0xffffULL

// MISC: least significant valid address bit and address mode.
#define MCI_MISC_ADDR_LSB(m)    ((m) & 0x3f)
#define MCI_MISC_ADDR_MODE(m)   (((m) >> 6) & 7)
#define MCI_MISC_ADDR_PHYS      2

#define MSR_IA32_MCG_CAP        0x179
#define MSR_IA32_MCG_STATUS     0x17a
#define MSR_IA32_MCG_CTL        0x17b
#define MSR_IA32_MCG_EIP        0x189
#define MSR_IA32_MC0_CTL        0x400
#define MSR_IA32_MCx_CTL(x)     (MSR_IA32_MC0_CTL + 4 * (x))
#define MSR_IA32_MCx_STATUS(x)  (MSR_IA32_MC0_CTL + 4 * (x) + 1)
#define MSR_IA32_MCx_ADDR(x)    (MSR_IA32_MC0_CTL + 4 * (x) + 2)
#define MSR_IA32_MCx_MISC(x)    (MSR_IA32_MC0_CTL + 4 * (x) + 3)
#define MSR_IA32_MC0_CTL2       0x280
#define MSR_IA32_MCx_CTL2(x)    (MSR_IA32_MC0_CTL2 + (x))
#define MCI_CTL2_CMCI_EN        (1ULL << 30)
#define MCI_CTL2_CMCI_THRESHOLD_MASK 0x7fffULL

#define MAX_NR_BANKS        32
#define MCE_EXTENDED_BANK   128
#define MCE_THRESHOLD_BASE  (MCE_EXTENDED_BANK + 1)

struct pt_regs;
struct cpuinfo_x86;
struct notifier_block;
struct device_attribute;
struct file;

struct mca_config {
    bool dont_log_ce;
    bool cmci_disabled;
    bool ignore_ce;
    bool disabled;
    bool ser;
    bool bios_cmci_threshold;
    u8 banks;
    s8 bootlog;             // -1: not set
    int tolerant;
    int monarch_timeout;    // microseconds, -1: not set
    int panic_timeout;
    u32 rip_msr;
};

// Severity levels, worse upwards.
enum severity_level {
    MCE_NO_SEVERITY,
    MCE_KEEP_SEVERITY,
    MCE_SOME_SEVERITY,
    MCE_AO_SEVERITY,
    MCE_UC_SEVERITY,
    MCE_AR_SEVERITY,
    MCE_PANIC_SEVERITY,
};

enum mcp_flags {
    MCP_TIMESTAMP = 1 << 0,     // keep the time stamp
    MCP_UC = 1 << 1,            // include uncorrected and signalled errors
    MCP_DONTLOG = 1 << 2,       // only clear
};

struct mce_banks_t {
    unsigned long bits[BITS_TO_LONGS(MAX_NR_BANKS)];
};

extern "C" {
extern struct mca_config mca_cfg;
// Machine-check exceptions taken and bank polls run, per CPU.
DECLARE_PER_CPU(unsigned, mce_exception_count);
DECLARE_PER_CPU(unsigned, mce_poll_count);
extern struct mce_log mcelog;
extern struct mce_banks_t mce_banks_ce_disabled;
extern int mce_p5_enabled;

// Grades a record: its level, and the matching row's text through msg.
int mce_severity(struct mce *m, int tolerant, char **msg);

void do_machine_check(struct pt_regs *regs, long error_code);
void machine_check_poll(enum mcp_flags flags, struct mce_banks_t *b);
int mce_notify_irq(void);
int mce_register_decode_chain(struct notifier_block *nb);
int mce_unregister_decode_chain(struct notifier_block *nb);
void mce_setup(struct mce *m);
void mce_log(struct mce *m);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
void mcheck_init(void);
void mce_timer_kick(unsigned long interval);
void mce_log_therm_throt_event(u64 status);
void mce_disable_bank(int bank);
void mce_notify_process(void);
int mce_available(struct cpuinfo_x86 *c);

// Firmware error-record store of fatal records.
int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
ssize_t apei_check_mce(void);
int apei_clear_mce(u64 record_id);
struct cper_sec_mem_err;
// A memory error the firmware reported (severity class of the generic
// error sources), logged as a machine-check record when it has an address.
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

// Corrected-error interrupt (Intel) and the threshold vector.
extern void (*mce_threshold_vector)(void);
extern void (*smp_thermal_vector)(void);
void mce_intel_feature_init(struct cpuinfo_x86 *c);
unsigned long mce_intel_adjust_timer(unsigned long interval);
void mce_intel_cmci_poll(void);
void mce_intel_hcpu_update(unsigned long cpu);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_recheck(void);
void cmci_rediscover(void);
void cmci_disable_bank(int bank);
void mce_amd_feature_init(struct cpuinfo_x86 *c);
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);

// Thermal monitoring.
void mcheck_intel_therm_init(void);
void intel_init_thermal(struct cpuinfo_x86 *c);
extern int (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
extern bool (*platform_thermal_package_rate_control)(void);

void register_mce_write_callback(ssize_t (*fn)(struct file *filp, user_ptr<const char> ubuf,
                                               size_t usize, loff_t *off));
}
