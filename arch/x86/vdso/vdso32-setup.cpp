// The vDSO page and the SYSENTER set-up: the image is chosen and relocated
// at boot, mapped into each new program, and each CPU's SYSENTER registers
// point at the entry code.
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/sched.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/kstrtox.h>
#include <tovra/preempt.h>
#include <uapi/tovra/elf.h>
#include <x86/vdso.h>
#include "vdso32_internal.h"
#include <x86/syscall.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/fixmap.h>
#include <x86/tlbflush.h>
#include <x86/segment.h>

// The fixed high page of the compatibility mode.
#define VDSO_HIGH_BASE __fix_to_virt(FIX_VDSO)

extern "C" {

unsigned int vdso_enabled = VDSO_ENABLED;
struct page *vdso32_pages[1];
struct vm_area_struct gate_vma;

static int __init vdso_setup(char *s)
{
    unsigned int v;
    if (kstrtouint(s, 10, &v) == 0)
        vdso_enabled = v;
    return 1;
}
__setup("vdso=", vdso_setup);
__setup_param("vdso32=", vdso32_setup, vdso_setup, 0);

int __init sysenter_setup(void)
{
    void *page = (void *)get_zeroed_page(GFP_ATOMIC);
    if (!page)
        panic("vDSO: no page");
    vdso32_pages[0] = virt_to_page(page);

    gate_vma.vm_mm = nullptr;
    gate_vma.vm_start = VDSO_HIGH_BASE;
    gate_vma.vm_end = VDSO_HIGH_BASE + PAGE_SIZE;
    gate_vma.vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED);
    gate_vma.vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC;

    const char *from = vdso32_int80_start, *to = vdso32_int80_end;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_SEP)) {
        from = vdso32_sysenter_start;
        to = vdso32_sysenter_end;
    }
    BUG_ON((unsigned long)(to - from) > PAGE_SIZE);
    memcpy(page, from, to - from);
    if (!relocate_vdso(page, to - from, VDSO_HIGH_BASE))
        panic("vDSO: bad image");
    return 0;
}

// This CPU enters the kernel at ia32_sysenter_target, on the stack at the
// end of its task-state segment, whose ss1 caches the code segment.
void enable_sep_cpu(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        return;
    preempt_disable();
    struct tss_struct *tss = this_cpu_ptr(&init_tss);
    tss->x86_tss.ss1 = __KERNEL_CS;
    tss->x86_tss.sp1 = (unsigned long)(tss + 1);
    wrmsr(MSR_IA32_SYSENTER_CS, __KERNEL_CS, 0);
    wrmsr(MSR_IA32_SYSENTER_ESP, tss->x86_tss.sp1, 0);
    wrmsr(MSR_IA32_SYSENTER_EIP, (unsigned long)ia32_sysenter_target, 0);
    preempt_enable();
}

// The fixed high page is visible to every process in the compatibility
// mode only; the mode of the last exec decides. Execs in two address
// spaces hold two different mmap_sems, so the mode and the page are
// tested and changed under a lock of their own.
static DEFINE_MUTEX(vdso_compat_lock);
static int vdso_mapped_compat;  // guarded by vdso_compat_lock

} // extern "C"

namespace vdso32 {

void map_compat_vdso(int compat)
{
    mutex_guard g(&vdso_compat_lock);
    if (compat == vdso_mapped_compat)
        return;
    vdso_mapped_compat = compat;
    __set_fixmap(FIX_VDSO, page_to_phys(vdso32_pages[0]),
                 compat ? __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
                        : __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED));
    flush_tlb_all();
}

int mapped_compat()
{
    mutex_guard g(&vdso_compat_lock);
    return vdso_mapped_compat;
}

} // namespace vdso32

extern "C" {

int arch_setup_additional_pages(struct tovra_binprm *bprm, int uses_interp)
{
    struct mm_struct *mm = current->mm;
    unsigned long addr;
    int ret = 0;

    if (vdso_enabled == VDSO_DISABLED)
        return 0;

    down_write(&mm->mmap_sem);
    bool compat = vdso_enabled == VDSO_COMPAT;
    vdso32::map_compat_vdso(compat);
    if (compat) {
        addr = VDSO_HIGH_BASE;
    } else {
        addr = get_unmapped_area(nullptr, 0, PAGE_SIZE, 0, 0);
        if (IS_ERR_VALUE(addr)) {
            ret = (int)addr;
            goto out;
        }
    }
    mm->context.vdso = (void *)addr;
    if (!compat) {
        // May-write: a debugger's breakpoint lands in a private copy.
        ret = install_special_mapping(mm, addr, PAGE_SIZE,
                                      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
                                      vdso32_pages);
        if (ret)
            goto out;
    }
    current_thread_info()->sysenter_return = addr + VDSO32_SYSENTER_RETURN;
out:
    if (ret)
        mm->context.vdso = nullptr;
    up_write(&mm->mmap_sem);
    return ret;
}

const char *arch_vma_name(struct vm_area_struct *vma)
{
    if (vma->vm_mm && vma->vm_start == (unsigned long)vma->vm_mm->context.vdso)
        return "[vdso]";
    return nullptr;
}

struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
    if (!mm || mm->context.vdso != (void *)VDSO_HIGH_BASE)
        return nullptr;
    return &gate_vma;
}

int in_gate_area(struct mm_struct *mm, unsigned long addr)
{
    const struct vm_area_struct *vma = get_gate_vma(mm);
    return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

int in_gate_area_no_mm(unsigned long addr)
{
    return 0;
}

} // extern "C"
