// Intel microcode, early: before paging, the boot CPU finds the update file
// in the initial RAM disk, keeps the patches for its family and model and
// applies the best one; each secondary CPU applies the best kept one as it
// starts. Until paging is on every global is reached through its physical
// address (early_phys()), so no code here may name one directly, nor a string.
// The operation tables are out of reach before paging: the instructions.
#define TOVRA_NO_PARAVIRT 1
#include <x86/microcode_intel.h>
#include <x86/microcode_amd.h>
#include <x86/bootparam.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <tovra/earlycpio.h>
#include <tovra/errno.h>
#include <tovra/initrd.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include "early_phys.h"

#define MSR_IA32_PLATFORM_ID    0x00000017
#define MSR_IA32_UCODE_WRITE    0x00000079

extern "C" {
extern const char ucode_name[];
const char ucode_name[] = "kernel/x86/microcode/GenuineIntel.bin";
// Offsets of the kept patches from the RAM disk's start.
unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];
// The boot head's apply is reported once printing works.
int delay_ucode_info;
u32 current_mc_date;
}

extern "C" {

static void collect_cpu_info_early(struct ucode_cpu_info *uci)
{
    memset(uci, 0, sizeof(*uci));
    unsigned int sig = cpuid_eax(1);
    uci->cpu_sig.sig = sig;
    unsigned int model = get_x86_model(sig), family = get_x86_family(sig);
    if (model >= 5 || family > 6) {
        u32 lo, hi;
        rdmsr(MSR_IA32_PLATFORM_ID, lo, hi);
        (void)lo;
        uci->cpu_sig.pf = 1U << ((hi >> 18) & 7);
    }
    wrmsr(MSR_IA32_UCODE_REV, 0, 0);
    cpuid_eax(1);
    u32 lo, hi;
    rdmsr(MSR_IA32_UCODE_REV, lo, hi);
    (void)lo;
    uci->cpu_sig.rev = hi;
    uci->valid = 1;
}

// Among the candidates, the newest that fits this CPU.
static enum ucode_state generic_load_microcode_early(struct microcode_intel **mc_saved,
                                                     unsigned int mc_saved_count,
                                                     struct ucode_cpu_info *uci)
{
    struct microcode_intel *best = nullptr;
    int rev = uci->cpu_sig.rev;
    for (unsigned int i = 0; i < mc_saved_count; i++) {
        if (!get_matching_microcode(uci->cpu_sig.sig, uci->cpu_sig.pf, mc_saved[i], rev))
            continue;
        best = mc_saved[i];
        rev = best->hdr.rev;
    }
    if (!best)
        return UCODE_NFOUND;
    uci->mc = best;
    return UCODE_OK;
}

// The kept patches as physical addresses: kernel copies once saved, else
// places in the RAM disk at initrd (physical).
static enum ucode_state load_microcode(struct mc_saved_data *saved, unsigned long *in_initrd,
                                       unsigned long initrd, struct ucode_cpu_info *uci)
{
    struct microcode_intel *cand[MAX_UCODE_COUNT];
    unsigned int count = saved->mc_saved_count;
    if (!count || count > MAX_UCODE_COUNT)
        return UCODE_NFOUND;
    for (unsigned int i = 0; i < count; i++) {
        if (saved->mc_saved)
            cand[i] = early_phys(early_phys(saved->mc_saved)[i]);
        else
            cand[i] = (struct microcode_intel *)(initrd + in_initrd[i]);
    }
    return generic_load_microcode_early(cand, count, uci);
}

static void apply_microcode_early(struct ucode_cpu_info *uci)
{
    struct microcode_intel *mc = (struct microcode_intel *)uci->mc;
    if (!mc)
        return;
    wrmsr(MSR_IA32_UCODE_WRITE, (unsigned long)mc->bits, 0);
    wrmsr(MSR_IA32_UCODE_REV, 0, 0);
    cpuid_eax(1);
    u32 lo, hi;
    rdmsr(MSR_IA32_UCODE_REV, lo, hi);
    (void)lo;
    if (hi != mc->hdr.rev)
        return;
    uci->cpu_sig.rev = hi;
    *early_phys(&delay_ucode_info) = 1;
    *early_phys(&current_mc_date) = mc->hdr.date;
}

static void __init load_ucode_intel_bsp(void)
{
    struct boot_params *bp = early_phys(&boot_params);
    unsigned long start = bp->hdr.ramdisk_image, size = bp->hdr.ramdisk_size;
    if (!start || !size)
        return;
    struct ucode_cpu_info uci;
    collect_cpu_info_early(&uci);
    long offset = 0;
    struct cpio_data cd = find_cpio_data(early_phys(ucode_name), (void *)start, size, &offset);
    if (!cd.data)
        return;
    struct microcode_intel *kept[MAX_UCODE_COUNT];
    unsigned int n = 0;
    if (get_matching_model_microcode((u8 *)cd.data, cd.size, uci.cpu_sig.sig, kept, &n) != UCODE_OK)
        return;
    unsigned long *in_initrd = early_phys(mc_saved_in_initrd);
    for (unsigned int i = 0; i < n; i++)
        in_initrd[i] = (unsigned long)kept[i] - start;
    struct mc_saved_data *saved = early_phys(&mc_saved_data);
    saved->mc_saved_count = n;
    if (load_microcode(saved, in_initrd, start, &uci) == UCODE_OK)
        apply_microcode_early(&uci);
}

static void load_ucode_intel_ap(void)
{
    struct mc_saved_data *saved = early_phys(&mc_saved_data);
    if (!saved->mc_saved_count)
        return;
    struct ucode_cpu_info uci;
    collect_cpu_info_early(&uci);
    unsigned long initrd = *early_phys(&initrd_start) - PAGE_OFFSET;
    if (load_microcode(saved, early_phys(mc_saved_in_initrd), initrd, &uci) == UCODE_OK)
        apply_microcode_early(&uci);
}

enum class early_vendor { none, intel, amd };

// The vendor whose early loader serves this processor: Intel (CPUID 0
// "GenuineIntel") of family 6 or later, AMD ("AuthenticAMD") of 0x10 or
// later.
static early_vendor early_ucode_vendor(void)
{
    unsigned int eax, ebx, ecx, edx;
    cpuid(0, &eax, &ebx, &ecx, &edx);
    const unsigned int family = get_x86_family(cpuid_eax(1));
    if (ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e)
        return family >= 6 ? early_vendor::intel : early_vendor::none;
    if (ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163)
        return family >= 0x10 ? early_vendor::amd : early_vendor::none;
    return early_vendor::none;
}

// From the boot head, paging off. Processors without CPUID never get here:
// the head refuses them first.
void __init load_ucode_bsp(void)
{
    const early_vendor v = early_ucode_vendor();
    if (v == early_vendor::intel)
        load_ucode_intel_bsp();
    else if (v == early_vendor::amd)
        load_ucode_amd_bsp();
}

// From the secondary start-up path, paging off.
void load_ucode_ap(void)
{
    const early_vendor v = early_ucode_vendor();
    if (v == early_vendor::intel)
        load_ucode_intel_ap();
    else if (v == early_vendor::amd)
        load_ucode_amd_ap();
}

// Before the RAM disk's memory goes: kernel copies of the kept patches.
int __init save_microcode_in_initrd_intel(void)
{
    if (!mc_saved_data.mc_saved_count || mc_saved_data.mc_saved)
        return 0;
    struct microcode_intel *mc_saved[MAX_UCODE_COUNT];
    for (unsigned int i = 0; i < mc_saved_data.mc_saved_count; i++)
        mc_saved[i] = (struct microcode_intel *)(initrd_start + mc_saved_in_initrd[i]);
    unsigned int count = mc_saved_data.mc_saved_count;
    // Should the copy fail, no later CPU may look for its patch in the
    // disk's freed memory.
    mc_saved_data.mc_saved_count = 0;
    int ret = save_microcode(&mc_saved_data, mc_saved, count);
    if (ret)
        printk(KERN_ERR "Cannot save microcode patches from initrd.\n");
    return ret;
}

int __init save_microcode_in_initrd(void)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 >= 6)
        save_microcode_in_initrd_intel();
    else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0x10)
        save_microcode_in_initrd_amd();
    return 0;
}

void show_ucode_info_early(void)
{
    if (!delay_ucode_info)
        return;
    struct ucode_cpu_info uci;
    collect_cpu_info_early(&uci);
    printk(KERN_INFO "CPU%d microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n",
           smp_processor_id(), uci.cpu_sig.rev, current_mc_date & 0xffff, current_mc_date >> 24,
           (current_mc_date >> 16) & 0xff);
    delay_ucode_info = 0;
}

}
