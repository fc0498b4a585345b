// The processor half of a hibernation restore: the temporary page table of
// safe pages that maps the direct-mapped low memory, the no-save region and
// the save words of the suspending context.
#include <tovra/hibernate.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/memblock.h>
#include <tovra/gfp.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/pgtable_types.h>
#include <x86/pgtable_32.h>
#include <x86/cpufeature.h>
#include <x86/e820.h>
#include <tovra/init.h>

extern "C" {

extern char empty_zero_page[];

// Read by restore_image after the copy: they hold the image's values then.
unsigned long saved_context_esp, saved_context_ebx, saved_context_ebp, saved_context_esi,
    saved_context_edi, saved_context_eflags;
void *resume_pg_dir;

bool pfn_is_nosave(unsigned long pfn)
{
    unsigned long begin = __pa_symbol(__nosave_begin) >> PAGE_SHIFT;
    unsigned long end = PAGE_ALIGN(__pa_symbol(__nosave_end)) >> PAGE_SHIFT;
    return pfn >= begin && pfn < end;
}

static int resume_physical_mapping_init(u64 *pmd)
{
    const bool large = cpu_has(&boot_cpu_data, X86_FEATURE_PSE);
    unsigned long pfn = 0;
    for (unsigned int i = 0; i < 512 && pfn < max_low_pfn; i++) {
        if (large) {
            pmd[i] = ((u64)pfn << PAGE_SHIFT) | (__PAGE_KERNEL_LARGE_EXEC & __supported_pte_mask);
            pfn += 512;
            continue;
        }
        auto *pte = (u64 *)get_safe_page(GFP_ATOMIC);
        if (!pte)
            return -ENOMEM;
        pmd[i] = __pa(pte) | 0x67;
        for (unsigned int j = 0; j < 512 && pfn < max_low_pfn; j++, pfn++)
            pte[j] = ((u64)pfn << PAGE_SHIFT) | (__PAGE_KERNEL_EXEC & __supported_pte_mask);
    }
    return 0;
}

int swsusp_arch_resume(void)
{
    auto *pgd = (u64 *)get_safe_page(GFP_ATOMIC);
    if (!pgd)
        return -ENOMEM;
    for (int i = 0; i < 4; i++)
        pgd[i] = __pa_symbol(empty_zero_page) | _PAGE_PRESENT;
    auto *pmd = (u64 *)get_safe_page(GFP_ATOMIC);
    if (!pmd)
        return -ENOMEM;
    pgd[PAGE_OFFSET >> 30] = __pa(pmd) | _PAGE_PRESENT;
    if (int error = resume_physical_mapping_init(pmd))
        return error;
    resume_pg_dir = pgd;
    restore_image();
    return 0;
}

// Holes and non-RAM ranges below limit_pfn stay out of a hibernation image:
// their contents belong to the firmware or to devices.
void __init e820_mark_nosave_regions(unsigned long limit_pfn)
{
    if (!e820.nr_map)
        return;
    unsigned long pfn = PFN_DOWN(e820.map[0].addr + e820.map[0].size);
    if (e820.map[0].type != E820_RAM && e820.map[0].type != E820_RESERVED_KERN)
        __register_nosave_region(PFN_UP(e820.map[0].addr), pfn, 0);
    for (u32 i = 1; i < e820.nr_map; i++) {
        const struct e820entry *ei = &e820.map[i];
        if (pfn < PFN_UP(ei->addr))
            __register_nosave_region(pfn, PFN_UP(ei->addr), 0);
        pfn = PFN_DOWN(ei->addr + ei->size);
        if (ei->type != E820_RAM && ei->type != E820_RESERVED_KERN)
            __register_nosave_region(PFN_UP(ei->addr), pfn, 0);
        if (pfn >= limit_pfn)
            break;
    }
}

} // extern "C"
