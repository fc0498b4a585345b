// The page-fault handler. A fault on a kernel address is a vmalloc mapping
// this page table lacks, a stale translation, a fix-up in the exception
// table, or a kernel error that ends in an oops. A fault on a user address
// is served by the address space's regions (growing a stack when it lies
// just below one), or becomes SIGSEGV or SIGBUS for a user access and a
// fix-up or an oops for a kernel access.
#include <tovra/kernel.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/memblock.h>
#include <tovra/signal.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/bug.h>
#include <tovra/panic.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <x86/traps.h>
#include <x86/kdebug.h>
#include <x86/stacktrace.h>
#include <x86/ptrace.h>
#include <x86/user_regs.h>
#include <x86/extable.h>
#include <x86/nofault.h>
#include <x86/pgtable.h>
#include <x86/pgalloc.h>
#include <x86/fixmap.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/thread_info.h>
#include <tovra/uaccess.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/vmalloc.h>
#include <tovra/rwsem.h>
#include <tovra/ratelimit.h>
#include <tovra/extable.h>
#include <tovra/oom.h>
#include <tovra/hugetlb.h>
#include <x86/cpufeature.h>
#include <tovra/kprobes.h>
#include <trace/events/exceptions.h>

// Bits of the processor's page-fault error code.
enum : unsigned long {
    PF_PROT = 0x01,     // protection violation on a present page
    PF_WRITE = 0x02,
    PF_USER = 0x04,
    PF_RSVD = 0x08,     // reserved bit set in a paging entry
    PF_INSTR = 0x10,    // instruction fetch
};

// Room below the stack pointer an access may use and still grow the
// stack: ENTER with a 65535-byte frame and 31 nesting levels, or PUSHA.
static constexpr unsigned long STACK_ACCESS_SLACK = 65536 + 32 * sizeof(unsigned long);

extern "C" {
int show_unhandled_signals = 1;
}

extern "C" {

// Some processors report faults for prefetch instructions; such a fault is
// ignored. Callers have ruled out instruction fetches.
static int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
    if (error_code & PF_INSTR)
        return 0;
    // A user code segment from the local table has a base of its own.
    unsigned long instr = user_mode_vm(regs) ? convert_ip_to_linear(current, regs) : regs->ip;
    unsigned long max_instr = instr + 15;
    if (user_mode(regs) && instr >= TASK_SIZE)
        return 0;

    while (instr < max_instr) {
        unsigned char opcode;
        if (!read_byte_nofault(instr, &opcode))
            return 0;
        instr++;
        unsigned char hi = opcode & 0xf0, lo = opcode & 0x0f;
        switch (hi) {
        case 0x20:
        case 0x30:
            // Segment-override prefixes 0x26, 0x2e, 0x36, 0x3e.
            if ((lo & 7) != 6)
                return 0;
            break;
        case 0x60:
            // Operand- and address-size prefixes and fs/gs overrides.
            if ((lo & 0xc) != 4)
                return 0;
            break;
        case 0xf0:
            // lock, repne, rep.
            if (lo && (lo >> 1) != 1)
                return 0;
            break;
        case 0x00: {
            unsigned char next;
            if (!read_byte_nofault(instr, &next))
                return 0;
            return opcode == 0x0f && (next == 0x0d || next == 0x18);
        }
        default:
            return 0;
        }
    }
    return 0;
}

// The entries of the page table in use on the way to address, as far as
// they can be reached through the direct map.
static void dump_pagetable(unsigned long address)
{
    pgd_t *base = (pgd_t *)__va(read_cr3() & ~0x1fUL);
    pgd_t *pgd = &base[pgd_index(address)];

    // One printk for the line, so that other CPUs' output cannot split it.
    char line[3 * 32];
    size_t len = scnprintf(line, sizeof(line), "*pdpt = %016llx ", (unsigned long long)pgd_val(*pgd));
    if ((pgd_val(*pgd) >> PAGE_SHIFT) >= max_low_pfn || !pgd_present(*pgd))
        goto out;
    {
        pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
        len += scnprintf(line + len, sizeof(line) - len, "*pde = %0*llx ", (int)sizeof(*pmd) * 2,
                         (unsigned long long)pmd_val(*pmd));
        if (pmd_pfn(*pmd) >= max_low_pfn || !pmd_present(*pmd) || pmd_large(*pmd))
            goto out;
        pte_t *pte = pte_offset_kernel(pmd, address);
        len += scnprintf(line + len, sizeof(line) - len, "*pte = %0*llx ", (int)sizeof(*pte) * 2,
                         (unsigned long long)pte_val(*pte));
    }
out:
    printk(KERN_DEFAULT "%s\n", line);
}

// The record the handler gets; for poisoned memory with the size of what
// was lost (a page, or the huge page's size).
static void force_sig_info_fault(int si_signo, int si_code, unsigned long address,
                                 struct task_struct *tsk, int fault)
{
    siginfo_t info = {};
    info.si_signo = si_signo;
    info.si_code = si_code;
    info.si_addr = user_ptr<void>(address);
    short lsb = 0;
    if (fault & VM_FAULT_HWPOISON_LARGE)
        lsb = (short)huge_page_shift(&hstates[VM_FAULT_GET_HINDEX(fault)]);
    if (fault & VM_FAULT_HWPOISON)
        lsb = PAGE_SHIFT;
    info.si_addr_lsb = lsb;
    force_sig_info(si_signo, &info, tsk);
}

static void record_page_fault(struct task_struct *tsk, unsigned long error_code,
                              unsigned long address)
{
    tsk->thread.cr2 = address;
    tsk->thread.trap_nr = X86_TRAP_PF;
    tsk->thread.error_code = error_code;
}

static bool stack_end_corrupted(struct task_struct *tsk)
{
    return *(unsigned long *)(task_thread_info(tsk) + 1) != STACK_END_MAGIC;
}

// The last-level entry of the reference table that maps address (a 2 MiB
// middle entry or a page-table entry), or null.
static pte_t *lookup_kernel_entry(unsigned long address)
{
    pgd_t *pgd = pgd_offset_k(address);
    if (!pgd_present(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    if (!pmd_present(*pmd))
        return nullptr;
    if (pmd_large(*pmd))
        return (pte_t *)pmd;
    return pte_offset_kernel(pmd, address);
}

// The report before __die: what the kernel could not reach, where, and the
// page-table walk.
static void show_fault_oops(struct pt_regs *regs, unsigned long error_code,
                            unsigned long address)
{
    if (error_code & PF_INSTR) {
        pte_t *pte = lookup_kernel_entry(address);
        if (pte && (pte_val(*pte) & (_PAGE_PRESENT | _PAGE_PROTNONE)) &&
            (pte_val(*pte) & _PAGE_NX))
            printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? "
                             "(uid: %d)\n", (int)from_kuid(&init_user_ns, current_uid()));
    }
    printk(KERN_ALERT "BUG: unable to handle kernel %s at %p\n",
           address < PAGE_SIZE ? "NULL pointer dereference" : "paging request", (void *)address);
    printk(KERN_ALERT "IP: [<%p>] %pS\n", (void *)regs->ip, (void *)regs->ip);
    dump_pagetable(address);
}

// A kernel-mode fault nothing resolved: a fix-up, or an oops that kills
// the task.
static noinline void no_context(struct pt_regs *regs, unsigned long error_code,
                                unsigned long address, int signal, int si_code)
{
    struct task_struct *tsk = current;

    if (fixup_exception(regs)) {
        // An interrupt handler's access gets only the fix-up.
        if (in_interrupt())
            return;
        // The vsyscall-style accessors want a signal as well.
        if (current_thread_info()->sig_on_uaccess_error && signal) {
            record_page_fault(tsk, error_code | PF_USER, address);
            force_sig_info_fault(signal, si_code, address, tsk, 0);
        }
        return;
    }

    if (is_prefetch(regs, error_code, address))
        return;

    unsigned long flags = oops_begin();
    if (oops_may_print())
        show_fault_oops(regs, error_code, address);
    if (tsk != &init_task && stack_end_corrupted(tsk))
        printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
    record_page_fault(tsk, error_code, address);
    int sig = SIGKILL;
    if (__die("Oops", regs, error_code))
        sig = 0;
    printk(KERN_DEFAULT "CR2: %016lx\n", address);
    oops_end(flags, regs, sig);
}

// The segfault line, rate-limited under this function's name (the name the
// suppression count is reported with).
static void show_signal_msg(struct pt_regs *regs, unsigned long error_code,
                            unsigned long address, struct task_struct *tsk)
{
    if (!printk_ratelimit())
        return;
    printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx",
           tsk->pid > 1 ? KERN_INFO : KERN_EMERG, tsk->comm, tsk->pid, address,
           (void *)regs->ip, (void *)regs->sp, error_code);
    print_vma_addr(" in ", regs->ip);
    pr_cont("\n");
}

static void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
                                   unsigned long address, int si_code)
{
    struct task_struct *tsk = current;

    if (!(error_code & PF_USER)) {
        no_context(regs, error_code, address, SIGSEGV, si_code);
        return;
    }

    local_irq_enable();
    if (is_prefetch(regs, error_code, address))
        return;
    if (address >= TASK_SIZE)
        error_code |= PF_PROT;
    if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV))
        show_signal_msg(regs, error_code, address, tsk);
    record_page_fault(tsk, error_code, address);
    force_sig_info_fault(SIGSEGV, si_code, address, tsk, 0);
}

static void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
                                 unsigned long address)
{
    __bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

static void __bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address,
                       int si_code)
{
    up_read(&current->mm->mmap_sem);
    __bad_area_nosemaphore(regs, error_code, address, si_code);
}

static noinline void bad_area(struct pt_regs *regs, unsigned long error_code,
                              unsigned long address)
{
    __bad_area(regs, error_code, address, SEGV_MAPERR);
}

static noinline void bad_area_access_error(struct pt_regs *regs, unsigned long error_code,
                                           unsigned long address)
{
    __bad_area(regs, error_code, address, SEGV_ACCERR);
}

// The signal-pending flag is set and SIGKILL is in the task's own set.
static inline bool fatal_fault_signal(struct task_struct *tsk)
{
    return signal_pending_flag(tsk) && __fatal_signal_pending(tsk);
}

// Bus errors and poisoned memory. mmap_sem is released here.
static void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address,
                      unsigned int fault)
{
    struct task_struct *tsk = current;
    up_read(&tsk->mm->mmap_sem);
    if (!(error_code & PF_USER)) {
        no_context(regs, error_code, address, SIGBUS, BUS_ADRERR);
        return;
    }
    if (is_prefetch(regs, error_code, address))
        return;
    record_page_fault(tsk, error_code, address);
    int code = BUS_ADRERR;
    if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
        printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n",
               tsk->comm, tsk->pid, address);
        code = BUS_MCEERR_AR;
    }
    force_sig_info_fault(SIGBUS, code, address, tsk, (int)fault);
}

// A fault result with error bits; entered with mmap_sem held.
static noinline void mm_fault_error(struct pt_regs *regs, unsigned long error_code,
                                    unsigned long address, unsigned int fault)
{
    if (fatal_fault_signal(current) && !(error_code & PF_USER)) {
        up_read(&current->mm->mmap_sem);
        no_context(regs, error_code, address, 0, 0);
        return;
    }
    if (fault & VM_FAULT_OOM) {
        up_read(&current->mm->mmap_sem);
        if (!(error_code & PF_USER)) {
            no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
            return;
        }
        // The out-of-memory killer frees memory (or this task was
        // chosen); the access is retried on return.
        pagefault_out_of_memory();
        return;
    }
    if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
        do_sigbus(regs, error_code, address, fault);
        return;
    }
    BUG();
}

// Whether the region forbids the access.
static inline bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
    if (error_code & PF_WRITE)
        return !(vma->vm_flags & VM_WRITE);
    // A read or fetch on a present page is a protection fault.
    if (error_code & PF_PROT)
        return true;
    return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

// Supervisor-mode access prevention: a kernel access to a user page is a
// violation unless it comes through a marked user-memory routine (AC set).
static inline bool smap_violation(unsigned long error_code, struct pt_regs *regs)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_SMAP))
        return false;
    if (error_code & PF_USER)
        return false;
    if (!user_mode_vm(regs) && (regs->flags & X86_EFLAGS_AC))
        return false;
    return true;
}

// A reserved bit in a paging entry: the table itself is corrupt.
static void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    struct task_struct *tsk = current;
    unsigned long flags = oops_begin();
    printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
    dump_pagetable(address);
    record_page_fault(tsk, error_code, address);
    int sig = SIGKILL;
    if (__die("Bad pagetable", regs, error_code))
        sig = 0;
    oops_end(flags, regs, sig);
}

static int spurious_fault_check(unsigned long error_code, pte_t *pte)
{
    if ((error_code & PF_WRITE) && !pte_write(*pte))
        return 0;
    if ((error_code & PF_INSTR) && !pte_exec(*pte))
        return 0;
    return 1;
}

// A kernel access that the reference table already allows: a translation
// that was made more permissive survived in this CPU's TLB.
static int spurious_fault(unsigned long error_code, unsigned long address)
{
    if (error_code & (PF_USER | PF_RSVD))
        return 0;

    pgd_t *pgd = pgd_offset_k(address);
    if (!pgd_present(*pgd))
        return 0;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    if (!pmd_present(*pmd))
        return 0;
    if (pmd_large(*pmd))
        return spurious_fault_check(error_code, (pte_t *)pmd);

    pte_t *pte = pte_offset_kernel(pmd, address);
    if (!pte_present(*pte))
        return 0;
    if (!spurious_fault_check(error_code, pte))
        return 0;
    // A page-table entry allows the access; its middle entry must too.
    int ret = spurious_fault_check(error_code, (pte_t *)pmd);
    WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
    return ret;
}

// Copies the reference middle entry for address into the page directory
// pgd; the reference entry, or null when the kernel has no mapping there.
static pmd_t *vmalloc_sync_one(pgd_t *pgd, unsigned long address)
{
    unsigned int index = pgd_index(address);
    pgd_t *pgd_k = swapper_pg_dir + index;
    pgd += index;
    if (!pgd_present(*pgd_k))
        return nullptr;
    // Every page directory has the kernel's top-level entries.
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    pmd_t *pmd_k = pmd_offset(pud_offset(pgd_k, address), address);
    if (!pmd_present(*pmd_k))
        return nullptr;
    if (!pmd_present(*pmd))
        set_pmd(pmd, *pmd_k);
    else
        BUG_ON(pmd_pfn(*pmd) != pmd_pfn(*pmd_k));
    return pmd_k;
}

// 0 when the vmalloc mapping of address was only missing from the page
// table in use, -1 otherwise.
static int vmalloc_fault(unsigned long address)
{
    if (!(address >= VMALLOC_START && address < VMALLOC_END))
        return -1;
    WARN_ON_ONCE(in_nmi());

    // The fault may hit in the middle of a task switch: the table in use
    // is CR3's, not the current task's.
    pmd_t *pmd_k = vmalloc_sync_one((pgd_t *)__va(read_cr3() & ~0x1fUL), address);
    if (!pmd_k)
        return -1;
    if (pmd_large(*pmd_k))
        return 0;
    pte_t *pte_k = pte_offset_kernel(pmd_k, address);
    if (!pte_present(*pte_k))
        return -1;
    return 0;
}

// Copies the kernel's middle entries of the vmalloc area and above into
// every directory with a kernel middle table of its own, so that code which
// cannot take a fault there (a notifier run from a fault) finds its mappings.
// The address wrapping past the top ends the walk.
extern "C" void vmalloc_sync_all(void)
{
    for (unsigned long address = VMALLOC_START & PMD_MASK;
         address >= TASK_SIZE && address < FIXADDR_TOP; address += PMD_SIZE) {
        spin_lock(&pgd_lock);
        struct page *page;
        list_for_each_entry(page, &pgd_list, lru) {
            spinlock_t *ptl = &pgd_page_get_mm(page)->page_table_lock;
            spin_lock(ptl);
            pmd_t *ret = vmalloc_sync_one((pgd_t *)page_address(page), address);
            spin_unlock(ptl);
            if (!ret)
                break;
        }
        spin_unlock(&pgd_lock);
    }
}

// Global: symbol tables and probes find it by its name.
void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    if (unlikely(address >= TASK_SIZE)) {
        if (!(error_code & (PF_RSVD | PF_USER | PF_PROT))) {
            if (vmalloc_fault(address) >= 0)
                return;
        }
        if (spurious_fault(error_code, address))
            return;
        if (kprobes_fault(regs, X86_TRAP_PF))
            return;
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    // A fault inside a probe's handler or its stepped copy.
    if (kprobes_fault(regs, X86_TRAP_PF))
        return;

    if (unlikely(error_code & PF_RSVD))
        pgtable_bad(regs, error_code, address);

    if (unlikely(smap_violation(error_code, regs))) {
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    struct task_struct *tsk = current;
    struct mm_struct *mm = tsk->mm;
    // Atomic context, faults disabled, or no user space: nothing may be
    // faulted in; a user-copy routine takes its fix-up.
    if (unlikely(in_atomic() || tsk->pagefault_disabled || !mm)) {
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (user_mode_vm(regs)) {
        local_irq_enable();
        error_code |= PF_USER;
        flags |= FAULT_FLAG_USER;
    } else if (regs->flags & X86_EFLAGS_IF) {
        local_irq_enable();
    }
    perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);
    if (error_code & PF_WRITE)
        flags |= FAULT_FLAG_WRITE;

    // A kernel path that faults while it may hold mmap_sem itself must not
    // wait for it: without a fix-up that is a kernel bug, reported as one.
    if (unlikely(!down_read_trylock(&mm->mmap_sem))) {
        if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
            bad_area_nosemaphore(regs, error_code, address);
            return;
        }
        down_read(&mm->mmap_sem);
    }

retry:
    struct vm_area_struct *vma = find_vma(mm, address);
    if (unlikely(!vma)) {
        bad_area(regs, error_code, address);
        return;
    }
    if (unlikely(vma->vm_start > address)) {
        if (unlikely(!(vma->vm_flags & VM_GROWSDOWN))) {
            bad_area(regs, error_code, address);
            return;
        }
        if (error_code & PF_USER) {
            // Far below the stack pointer is no stack access.
            if (unlikely(address + STACK_ACCESS_SLACK < regs->sp)) {
                bad_area(regs, error_code, address);
                return;
            }
        }
        if (unlikely(expand_stack(vma, address))) {
            bad_area(regs, error_code, address);
            return;
        }
    }

    if (unlikely(access_error(error_code, vma))) {
        bad_area_access_error(regs, error_code, address);
        return;
    }

    unsigned int fault = (unsigned int)handle_mm_fault(mm, vma, address, flags);

    // The core released mmap_sem for the retry; a dying task goes at once.
    // A kernel access would only fault again and find the page still busy,
    // over and over while it stays so: it takes its fix-up (or oopses).
    if (unlikely((fault & VM_FAULT_RETRY) && fatal_fault_signal(tsk))) {
        if (!(error_code & PF_USER))
            no_context(regs, error_code, address, SIGBUS, BUS_ADRERR);
        return;
    }
    if (unlikely(fault & VM_FAULT_ERROR)) {
        mm_fault_error(regs, error_code, address, fault);
        return;
    }

    // Counted once: the retried attempt is the same fault.
    if (flags & FAULT_FLAG_ALLOW_RETRY) {
        if (fault & VM_FAULT_MAJOR) {
            tsk->maj_flt++;
            perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, regs, address);
        } else {
            tsk->min_flt++;
            perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs, address);
        }
        if (fault & VM_FAULT_RETRY) {
            flags &= ~FAULT_FLAG_ALLOW_RETRY;
            flags |= FAULT_FLAG_TRIED;
            down_read(&mm->mmap_sem);
            goto retry;
        }
    }

    // A virtual-8086 task's touched pages of the video window.
    if (regs->flags & X86_EFLAGS_VM) {
        unsigned long bit = (address - 0xA0000) >> PAGE_SHIFT;
        if (bit < 32)
            tsk->thread.screen_bitmap |= 1UL << bit;
    }
    up_read(&mm->mmap_sem);
}

// Entered with interrupts off. CR2 is read first: any fault taken later
// would overwrite it.
void do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
    unsigned long address = read_cr2();
    __do_page_fault(regs, error_code, address);
}

// The same, entered from the tracing interrupt table.
void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
    unsigned long address = read_cr2();
    // A virtual-8086 frame is a user one whatever its cs says.
    if (user_mode_vm(regs))
        trace_page_fault_user(address, regs, error_code);
    else
        trace_page_fault_kernel(address, regs, error_code);
    __do_page_fault(regs, error_code, address);
}

} // extern "C"
