// Lookup of the exception table: where a faulting kernel instruction that
// is allowed to fault continues.
#include <x86/extable.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>
#include <x86/segment.h>
#include <tovra/pnpbios.h>
#include <tovra/printk.h>
#include <tovra/sort.h>

extern "C" const struct exception_table_entry *
search_extable(const struct exception_table_entry *first,
               const struct exception_table_entry *last, unsigned long value)
{
    while (first <= last) {
        const struct exception_table_entry *mid = first + (last - first) / 2;
        unsigned long addr = ex_insn_addr(mid);
        if (addr < value)
            first = mid + 1;
        else if (addr > value)
            last = mid - 1;
        else
            return mid;
    }
    return nullptr;
}

// Where a faulting kernel instruction continues: 1 with regs->ip moved to
// the fix-up, 0 when it has none. A fault in a batched user-access section
// continues after the instruction and flags the thread.
extern "C" int fixup_exception(struct pt_regs *regs)
{
    // A fault inside the PnP BIOS ends the call: it resumes after the far
    // call, which reloads the stack saved before it (a fault taken in ring 0
    // keeps no stack pointer of its own to replace).
    if (SEGMENT_IS_PNP_CODE(regs->cs)) {
        pnp_bios_is_utter_crap = 1;
        printk(KERN_CRIT "PNPBIOS fault.. attempting recovery.\n");
        regs->ip = pnp_bios_fault_eip;
        regs->cs = __KERNEL_CS;
        return 1;
    }
    const struct exception_table_entry *e = search_exception_tables(regs->ip);
    if (!e)
        return 0;
    unsigned long new_ip = ex_fixup_addr(e);
    if (ex_is_marked(e)) {
        current_thread_info()->uaccess_err = 1;
        new_ip -= EXTABLE_MARKED_BIAS;
    }
    regs->ip = new_ip;
    return 1;
}

// The early boot handler's variant: batched user-access entries make no
// sense before the trap table exists and are refused.
extern "C" int early_fixup_exception(unsigned long *ip)
{
    const struct exception_table_entry *e = search_exception_tables(*ip);
    if (!e)
        return 0;
    unsigned long new_ip = ex_fixup_addr(e);
    if (ex_is_marked(e))
        return 0;
    *ip = new_ip;
    return 1;
}

// Entries hold offsets from their own fields; before the general sort moves
// them, make them offsets from the table start, and back afterwards.
extern "C" int cmp_ex(const void *a, const void *b)
{
    const auto *x = (const struct exception_table_entry *)a;
    const auto *y = (const struct exception_table_entry *)b;
    if (x->insn > y->insn)
        return 1;
    if (x->insn < y->insn)
        return -1;
    return 0;
}

extern "C" void sort_extable(struct exception_table_entry *start,
                             struct exception_table_entry *finish)
{
    int i = 0;
    for (struct exception_table_entry *p = start; p < finish; p++, i += 8) {
        p->insn += i;
        p->fixup += i + 4;
    }
    sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex, nullptr);
    i = 0;
    for (struct exception_table_entry *p = start; p < finish; p++, i += 8) {
        p->insn -= i;
        p->fixup -= i + 4;
    }
}
