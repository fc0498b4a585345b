// The page-fault handler. A fault on a kernel address is a vmalloc mapping
// this page table lacks, a stale translation, a fix-up in the exception
// table, or a kernel error that ends in an oops. FIXME(#14): faults on user
// addresses (the address-space lock, region lookup, stack growth,
// handle_mm_fault, SIGSEGV and SIGBUS for user mode) come with address
// spaces; until then every user-address fault is treated like a fault with
// no region behind it.
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/memblock.h>
#include <tovra/signal.h>
#include <tovra/bug.h>
#include <tovra/panic.h>
#include <x86/traps.h>
#include <x86/kdebug.h>
#include <x86/stacktrace.h>
#include <x86/ptrace.h>
#include <x86/extable.h>
#include <x86/nofault.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/thread_info.h>
#include <tovra/uaccess.h>

// Bits of the processor's page-fault error code.
enum : unsigned long {
    PF_PROT = 0x01,     // protection violation on a present page
    PF_WRITE = 0x02,
    PF_USER = 0x04,
    PF_RSVD = 0x08,     // reserved bit set in a paging entry
    PF_INSTR = 0x10,    // instruction fetch
};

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
    // FIXME(#14): convert_ip_to_linear adds the base of a user code segment
    // from the task's local descriptor table.
    unsigned long instr = regs->ip;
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

    printk(KERN_DEFAULT "*pdpt = %016llx ", (unsigned long long)pgd_val(*pgd));
    if ((pgd_val(*pgd) >> PAGE_SHIFT) >= max_low_pfn || !pgd_present(*pgd))
        goto out;
    {
        pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
        pr_cont("*pde = %0*llx ", (int)sizeof(*pmd) * 2, (unsigned long long)pmd_val(*pmd));
        if (pmd_pfn(*pmd) >= max_low_pfn || !pmd_present(*pmd) || pmd_large(*pmd))
            goto out;
        pte_t *pte = pte_offset_kernel(pmd, address);
        pr_cont("*pte = %0*llx ", (int)sizeof(*pte) * 2, (unsigned long long)pte_val(*pte));
    }
out:
    pr_cont("\n");
}

// FIXME(#15): fills the record for signal delivery; _addr_lsb for poisoned
// memory comes with memory-failure handling.
static void force_sig_info_fault(int si_signo, int si_code, unsigned long address,
                                 struct task_struct *tsk, int fault)
{
    (void)fault;
    siginfo_t info = {};
    info.si_signo = si_signo;
    info.si_code = si_code;
    info.si_addr = user_ptr<void>(address);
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
            // FIXME(#15): the current user ID in the initial namespace.
            printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? "
                             "(uid: %d)\n", 0);
    }
    printk(KERN_ALERT "BUG: unable to handle kernel ");
    if (address < PAGE_SIZE)
        pr_cont("NULL pointer dereference");
    else
        pr_cont("paging request");
    pr_cont(" at %p\n", (void *)address);
    printk(KERN_ALERT "IP:");
    printk_address(regs->ip);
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
    // FIXME(#15): and unhandled_signal(tsk, SIGSEGV); FIXME(#14):
    // print_vma_addr(" in ", regs->ip) before the newline.
    if (show_unhandled_signals && printk_ratelimit()) {
        printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx\n",
               tsk->pid > 1 ? KERN_INFO : KERN_EMERG, tsk->comm, tsk->pid, address,
               (void *)regs->ip, (void *)regs->sp, error_code);
    }
    record_page_fault(tsk, error_code, address);
    force_sig_info_fault(SIGSEGV, si_code, address, tsk, 0);
}

static void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
                                 unsigned long address)
{
    __bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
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

static void __do_page_fault(struct pt_regs *regs, unsigned long error_code,
                            unsigned long address)
{
    if (unlikely(address >= TASK_SIZE)) {
        if (!(error_code & (PF_RSVD | PF_USER | PF_PROT))) {
            if (vmalloc_fault(address) >= 0)
                return;
        }
        if (spurious_fault(error_code, address))
            return;
        // FIXME(kprobes issue): a kernel-mode fault while this CPU handles a
        // kprobe goes to kprobe_fault_handler first.
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    if (unlikely(error_code & PF_RSVD))
        pgtable_bad(regs, error_code, address);

    // FIXME(#14): the supervisor-mode access check, the address space and
    // its lock, regions, stack growth and handle_mm_fault. No task has a
    // user address space yet: every user address is unmapped.
    if (user_mode_vm(regs))
        error_code |= PF_USER;
    bad_area_nosemaphore(regs, error_code, address);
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
    // FIXME(tracing issue): the page_fault_user or page_fault_kernel event
    // with the address, the frame and the error code.
    __do_page_fault(regs, error_code, address);
}

} // extern "C"
