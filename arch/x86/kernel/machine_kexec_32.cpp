// The jump into a loaded kernel: page tables that keep the control page
// reachable while paging goes off, and the call into the relocation code
// copied there.
#include <tovra/kexec.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/utsname.h>
#include <x86/desc.h>
#include <x86/debugreg.h>
#include <x86/io_apic.h>
#include <x86/irqflags.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/pgtable_types.h>
#include <x86/processor.h>
#include <x86/segment.h>
#include <x86/kexec.h>

extern "C" {
// relocate_kernel_32.S; it returns only for a context-preserving image.
unsigned long relocate_kernel(unsigned long indirection_page, unsigned long *page_list,
                              unsigned long start_address, unsigned int has_pae,
                              unsigned int preserve_context);
extern const char relocate_kernel_end[];
}

namespace {

constexpr unsigned long PA_CONTROL_PAGE = 0;
constexpr unsigned long VA_CONTROL_PAGE = 1;
constexpr unsigned long PA_PGD = 2;
constexpr unsigned long PA_SWAP_PAGE = 3;
constexpr unsigned long PAGES_NR = 4;

constexpr u64 PDPT_PRESENT = _PAGE_PRESENT;
constexpr u64 PDE_TABLE = 0x67;
constexpr u64 PTE_KERNEL_EXEC = 0x163;

void free_arch_pages(struct kimage *image)
{
    u64 **pages[] = { &image->arch.pgd, &image->arch.pmd0, &image->arch.pmd1,
                      &image->arch.pte0, &image->arch.pte1 };
    for (u64 **p : pages) {
        if (*p)
            free_page((unsigned long)*p);
        *p = nullptr;
    }
}

void map_control_page(u64 *pgd, u64 *pmd, u64 *pte, unsigned long vaddr, unsigned long paddr)
{
    pgd[vaddr >> 30] = __pa(pmd) | PDPT_PRESENT;
    pmd[(vaddr >> 21) & 511] = __pa(pte) | PDE_TABLE;
    pte[(vaddr >> 12) & 511] = paddr | (PTE_KERNEL_EXEC & __supported_pte_mask);
}

// The direct mapping of kernel data forbids execution: the control page's
// code first runs at its kernel address, so that entry loses the bit. The
// kernel is on its way out: nothing else executes there any more.
void make_executable(unsigned long vaddr)
{
    pgd_t *pgd = pgd_offset_k(vaddr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
    if (pmd_large(*pmd)) {
        pmd->pmd &= ~_PAGE_NX;
    } else {
        pte_t *pte = pte_offset_kernel(pmd, vaddr);
        pte->pte &= ~_PAGE_NX;
    }
    asm volatile("invlpg (%0)" : : "r"(vaddr) : "memory");
}

} // namespace

extern "C" {

int machine_kexec_prepare(struct kimage *image)
{
    u64 **pages[] = { &image->arch.pgd, &image->arch.pmd0, &image->arch.pmd1,
                      &image->arch.pte0, &image->arch.pte1 };
    for (u64 **p : pages) {
        *p = (u64 *)get_zeroed_page(GFP_KERNEL);
        if (!*p) {
            free_arch_pages(image);
            return -ENOMEM;
        }
    }
    unsigned long control_page = (unsigned long)page_address(image->control_code_page);
    unsigned long pa = (unsigned long)page_to_phys(image->control_code_page);
    map_control_page(image->arch.pgd, image->arch.pmd0, image->arch.pte0, control_page, pa);
    map_control_page(image->arch.pgd, image->arch.pmd1, image->arch.pte1, pa, pa);
    return 0;
}

void machine_kexec_cleanup(struct kimage *image)
{
    free_arch_pages(image);
}

void machine_kexec(struct kimage *image)
{
    static_assert(KEXEC_CONTROL_CODE_MAX_SIZE <= KEXEC_CONTROL_PAGE_SIZE / 2);
    local_irq_disable();
    // No breakpoint may fire in the old kernel's code any more.
    set_debugreg(0UL, 7);
    for (int i = 0; i < 4; i++)
        set_debugreg(0UL, i);
    if (image->preserve_context)
        disable_IO_APIC();

    void *control_page = page_address(image->control_code_page);
    memcpy(control_page, (const void *)relocate_kernel, KEXEC_CONTROL_CODE_MAX_SIZE);
    make_executable((unsigned long)control_page);

    unsigned long page_list[PAGES_NR];
    page_list[PA_CONTROL_PAGE] = (unsigned long)__pa(control_page);
    page_list[VA_CONTROL_PAGE] = (unsigned long)control_page;
    page_list[PA_PGD] = (unsigned long)__pa(image->arch.pgd);
    page_list[PA_SWAP_PAGE] =
        image->type == KEXEC_TYPE_DEFAULT ? (unsigned long)page_to_phys(image->swap_page) : 0;

    // Flat segments of this kernel's own, then no tables: nothing may
    // reload a segment or take an interrupt from here on.
    asm volatile("ljmp %0, $1f\n1:" : : "i"(__KERNEL_CS));
    asm volatile("movl %0, %%ds\n\tmovl %0, %%es\n\tmovl %0, %%fs\n\tmovl %0, %%gs\n\t"
                 "movl %0, %%ss" : : "r"(__KERNEL_DS) : "memory");
    const struct desc_ptr no_table = { 0, 0 };
    asm volatile("lgdt %0" : : "m"(no_table));
    load_idt(&no_table);

    auto relocate = (decltype(&relocate_kernel))control_page;
    image->start = relocate(image->head, page_list, image->start, 1, image->preserve_context);
    for (;;)
        native_halt();
}

void arch_crash_save_vmcoreinfo(void)
{
    vmcoreinfo_append_str("CONFIG_%s=y\n", "X86_PAE");
}

} // extern "C"
