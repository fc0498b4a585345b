#pragma once
// Processor microcode updates: the vendor operations of the late loader,
// each CPU's signature and chosen update, and the early loader's entries.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct device;
struct cpuinfo_x86;

enum ucode_state {
    UCODE_ERROR,
    UCODE_OK,
    UCODE_NFOUND,
};

struct cpu_signature {
    unsigned int sig;   // CPUID 1 EAX
    unsigned int pf;    // platform-flags bit (Intel), 0 when none
    unsigned int rev;   // running revision (AMD: patch level)
};

struct ucode_cpu_info {
    struct cpu_signature cpu_sig;
    int valid;
    void *mc;           // the update chosen for this CPU
};

struct microcode_ops {
    enum ucode_state (*request_microcode_user)(int cpu, user_ptr<const void> buf, size_t size);
    enum ucode_state (*request_microcode_fw)(int cpu, struct device *dev, bool refresh_fw);
    void (*microcode_fini_cpu)(int cpu);
    int (*apply_microcode)(int cpu);
    int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

#define MAX_UCODE_CPUS 32

extern "C" {
extern struct ucode_cpu_info ucode_cpu_info[MAX_UCODE_CPUS];

struct microcode_ops *init_intel_microcode(void);
struct microcode_ops *init_amd_microcode(void);
// The pass-through table of a paravirtualised initial domain, else none.
struct microcode_ops *init_xen_microcode(void);
extern struct microcode_ops microcode_xen_ops;
void exit_amd_microcode(void);

// Family and model as CPUID 1 EAX encodes them (extended fields included).
static inline unsigned int get_x86_family(unsigned int sig)
{
    unsigned int x86 = (sig >> 8) & 0xf;
    if (x86 == 0xf)
        x86 += (sig >> 20) & 0xff;
    return x86;
}

static inline unsigned int get_x86_model(unsigned int sig)
{
    unsigned int x86 = get_x86_family(sig);
    unsigned int model = (sig >> 4) & 0xf;
    if (x86 == 0x6 || x86 == 0xf)
        model += ((sig >> 16) & 0xf) << 4;
    return model;
}

void microcode_exit(void);

// The update file's name for this CPU's vendor, family and model; false
// for a vendor without update files.
bool microcode_fw_name(const struct cpuinfo_x86 *c, char *name, size_t len);

// Early loading: from the boot head and the secondary start-up path with
// paging off, the RAM disk's patches copied before its memory goes, and
// the report of an early update once printing works.
void load_ucode_bsp(void);
void load_ucode_ap(void);
int save_microcode_in_initrd(void);
void show_ucode_info_early(void);
}
