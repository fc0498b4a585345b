// AMD microcode, early: before paging, the boot CPU finds the container
// file in the initial RAM disk, picks the container that lists it and
// applies its newest patch; each secondary CPU applies the boot CPU's patch
// as it starts. Until paging is on every global is reached through its
// physical address (early_phys()), so no code here may name one directly,
// nor a string. The container goes to the late loader's cache before the
// RAM disk's memory does.
// The operation tables are out of reach before paging: the instructions.
#define TOVRA_NO_PARAVIRT 1
#include <x86/microcode_amd.h>
#include <x86/bootparam.h>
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

extern "C" {
extern const char ucode_path[];
const char ucode_path[] = "kernel/x86/microcode/AuthenticAMD.bin";
// Physical addresses while paging is off; the RAM disk as loaded.
const u8 *container;
size_t container_size;
u32 ucode_new_rev;

#define MSR_AMD64_PATCH_LOADER  0xc0010020

// Here, not with the late loader, because it also runs before paging: its
// MSR accesses must be the instructions themselves.
int __apply_microcode_amd(struct microcode_amd *mc_amd)
{
    wrmsrl(MSR_AMD64_PATCH_LOADER, (u64)(long)&mc_amd->hdr.data_code);
    u32 rev = (u32)native_read_msr(MSR_IA32_UCODE_REV);
    return rev == mc_amd->hdr.patch_id ? 0 : -1;
}

// Applies the newest patches of the container that serves this processor;
// remembers that container for the secondary CPUs and the late loader.
static void apply_ucode_in_initrd(const u8 *ucode, size_t size)
{
    const struct ucode_container c = find_ucode_container(ucode, size, cpuid_eax(1));
    *early_phys(&container) = c.data;
    *early_phys(&container_size) = c.size;
    if (!c.data)
        return;
    u32 level = (u32)native_read_msr(MSR_IA32_UCODE_REV);
    size_t offset = c.table_end;
    u32 patch_size;
    const struct microcode_amd *mc;
    while ((mc = next_early_patch(&c, &offset, level, &patch_size))) {
        if (__apply_microcode_amd((struct microcode_amd *)mc))
            continue;
        level = mc->hdr.patch_id;
        *early_phys(&ucode_new_rev) = level;
        u8 *patch = early_phys(amd_ucode_patch);
        memset(patch, 0, PATCH_MAX_SIZE);
        memcpy(patch, mc, patch_size < PATCH_MAX_SIZE ? patch_size : PATCH_MAX_SIZE);
    }
}

void __init load_ucode_amd_bsp(void)
{
    struct boot_params *bp = early_phys(&boot_params);
    unsigned long start = bp->hdr.ramdisk_image, size = bp->hdr.ramdisk_size;
    if (!start || !size)
        return;
    long offset = 0;
    struct cpio_data cd = find_cpio_data(early_phys(ucode_path), (void *)start, size, &offset);
    if (cd.data)
        apply_ucode_in_initrd((const u8 *)cd.data, cd.size);
}

// Where a place in the RAM disk as loaded is now (physical): the disk may
// have been copied below the end of the direct map, and the place it was
// loaded at freed.
static unsigned long initrd_place_now(const u8 *p, u64 relocated, unsigned long loaded_at)
{
    if (!relocated)
        return (unsigned long)p;
    return (unsigned long)relocated + (unsigned long)(p - (const u8 *)loaded_at);
}

void load_ucode_amd_ap(void)
{
    auto *mc = (struct microcode_amd *)early_phys(amd_ucode_patch);
    if (mc->hdr.patch_id && mc->hdr.processor_rev_id) {
        __apply_microcode_amd(mc);
        return;
    }
    const u8 *c = *early_phys(&container);
    size_t size = *early_phys(&container_size);
    if (c && size)
        apply_ucode_in_initrd((const u8 *)initrd_place_now(c, *early_phys(&relocated_ramdisk),
                                                           early_phys(&boot_params)->hdr.ramdisk_image),
                              size);
}

static void collect_cpu_sig_on_bsp(void *)
{
    ucode_cpu_info[smp_processor_id()].cpu_sig.sig = cpuid_eax(1);
}

int __init save_microcode_in_initrd_amd(void)
{
    if (!container)
        return -EINVAL;
    const unsigned int bsp = boot_cpu_data.cpu_index;
    if (!ucode_cpu_info[bsp].cpu_sig.sig)
        smp_call_function_single(bsp, collect_cpu_sig_on_bsp, nullptr, 1);
    const u8 *c = (const u8 *)__va(initrd_place_now(container, relocated_ramdisk,
                                                    boot_params.hdr.ramdisk_image));
    if (ucode_new_rev)
        printk(KERN_INFO "microcode: updated early to new patch_level=0x%08x\n", ucode_new_rev);
    enum ucode_state ret = load_microcode_amd((u8)get_x86_family(cpuid_eax(1)), c, container_size);
    // The disk's memory goes next, whatever came of the copy: a CPU that
    // starts later must not walk a container there.
    container = nullptr;
    container_size = 0;
    return ret == UCODE_OK ? 0 : -EINVAL;
}

}
