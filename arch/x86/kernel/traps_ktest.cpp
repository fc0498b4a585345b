// Processor exceptions in kernel code, provoked in throw-away threads: with
// an exception-table entry execution continues at the fix-up without a
// message; without one the thread dies with an oops and the suite goes on.
// The die chain sees each event where the handlers offer it.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/signal.h>
#include <tovra/extable.h>
#include <tovra/cpumask.h>
#include <x86/kdebug.h>
#include <x86/traps.h>
#include <x86/ptrace.h>
#include <x86/extable.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/debugreg.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/fixmap.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <x86/irqflags.h>
#include <x86/percpu.h>
#include <tovra/smp.h>
#include <tovra/init.h>
#include <tovra/ratelimit.h>
#include <tovra/ktest_mm.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/mman.h>
#include <tovra/uaccess.h>
#include <tovra/sched/signal.h>
#include "../../../kernel/printk/internal.h"

namespace {

// Where a provocation went on: at its fix-up, or after the faulting
// instruction (nothing happened, or a notifier moved past it).
constexpr int AT_FIXUP = 1;
constexpr int AFTER_INSN = 2;

// What the die chain saw while a recorder is registered.
struct die_event {
    unsigned long val;
    int trapnr;
    int signr;
    long err;
    unsigned long ip;
    unsigned long dr6;      // DIE_DEBUG passes the status by reference
};

struct die_recorder {
    struct notifier_block nb;
    die_event events[8];
    int n;
    // Consume this event (NOTIFY_STOP), resuming at `resume` when non-zero.
    unsigned long consume_val;
    unsigned long resume;
};

die_recorder recorder;

int record_die(struct notifier_block *, unsigned long val, void *data)
{
    auto *args = (struct die_args *)data;
    if (recorder.n < (int)ARRAY_SIZE(recorder.events))
        recorder.events[recorder.n++] = {
            val, args->trapnr, args->signr, args->err, args->regs ? args->regs->ip : 0,
            val == DIE_DEBUG ? *(unsigned long *)args->err : 0 };
    if (val != recorder.consume_val)
        return NOTIFY_DONE;
    if (recorder.resume)
        args->regs->ip = recorder.resume;
    return NOTIFY_STOP;
}

// Registers the recorder for the life of the object.
class die_recording {
public:
    explicit die_recording(unsigned long consume_val = 0, unsigned long resume = 0)
    {
        recorder = {};
        recorder.nb.notifier_call = record_die;
        recorder.consume_val = consume_val;
        recorder.resume = resume;
        register_die_notifier(&recorder.nb);
    }
    ~die_recording() { unregister_die_notifier(&recorder.nb); }
};

// Each provocation, once with an exception-table entry (label 1 the address
// the handler sees, 2 the fix-up) and once without.
#define PROVOKE(name, setup, insn, trap_tail, outputs, inputs, ...)                 \
    int name##_fixup(void *)                                                    \
    {                                                                           \
        int r = 0;                                                              \
        asm volatile(setup insn trap_tail "   movl $2, %[r]\n"                  \
                     "   jmp 3f\n"                                              \
                     "2: movl $1, %[r]\n"                                       \
                     "3:\n" _ASM_EXTABLE(1b, 2b)                                \
                     : [r] "+r"(r) outputs : inputs : __VA_ARGS__);             \
        return r;                                                               \
    }                                                                           \
    int name##_bare(void *)                                                     \
    {                                                                           \
        int r = 0;                                                              \
        asm volatile(setup insn trap_tail "   movl $2, %[r]\n"                  \
                     : [r] "+r"(r) outputs : inputs : __VA_ARGS__);             \
        return r;                                                               \
    }

#define NONE
#define FAULT "1: "     // the handler sees the faulting instruction
#define TRAP  "\n1:"    // the handler sees the instruction after it

volatile unsigned long fault_addr;      // the address a page-fault case touches
struct { int lo, hi; } bound_range = { 0, 0 };

PROVOKE(divide, "xorl %%edx, %%edx\n movl $1, %%eax\n xorl %%ecx, %%ecx\n", FAULT "divl %%ecx\n",
        "", NONE, NONE, "eax", "ecx", "edx")
PROVOKE(invalid_op, "", FAULT "ud2\n", "", NONE, NONE, "memory")
PROVOKE(breakpoint, "", "int3", TRAP "\n", NONE, NONE, "memory")
PROVOKE(overflow, "movl $0x7fffffff, %%eax\n addl $1, %%eax\n", "into", TRAP "\n", NONE, NONE,
        "eax", "cc")
PROVOKE(bounds, "movl $1, %%eax\n", FAULT "boundl %%eax, %[b]\n", "", NONE, [b] "m"(bound_range),
        "eax")
PROVOKE(general_protection, "movl $0xfff8, %%eax\n", FAULT "movw %%ax, %%gs\n", "", NONE, NONE,
        "eax")
PROVOKE(read_fault, "movl %[a], %%ecx\n", FAULT "movl (%%ecx), %%eax\n", "", NONE,
        [a] "m"(fault_addr), "eax", "ecx")
PROVOKE(write_fault, "movl %[a], %%ecx\n", FAULT "movl $1, (%%ecx)\n", "", NONE,
        [a] "m"(fault_addr), "ecx", "memory")

struct fault_case {
    const char *name;
    int (*fixup)(void *);
    int (*bare)(void *);
    unsigned long event;    // what the handler offers the chain
    bool event_with_fixup;  // also when the table has a fix-up
    int trapnr;
};

const fault_case simple_traps[] = {
    { "divide error", divide_fixup, divide_bare, DIE_TRAP, true, X86_TRAP_DE },
    { "invalid opcode", invalid_op_fixup, invalid_op_bare, DIE_TRAP, true, X86_TRAP_UD },
    { "breakpoint", breakpoint_fixup, breakpoint_bare, DIE_INT3, true, X86_TRAP_BP },
    { "overflow", overflow_fixup, overflow_bare, DIE_TRAP, true, X86_TRAP_OF },
    { "bounds", bounds_fixup, bounds_bare, DIE_TRAP, true, X86_TRAP_BR },
    // The general-protection handler asks the table before the chain.
    { "general protection", general_protection_fixup, general_protection_bare, DIE_GPF, false,
      X86_TRAP_GP },
};

// The three kernel addresses a page fault is provoked on: NULL, a guard
// page of the vmalloc area, and a read-only mapping of a page.
struct page_fault_targets {
    void *area = nullptr;           // one vmalloc page; its guard page follows
    struct page *page = nullptr;
    void *ro = nullptr;             // that page mapped read-only

    bool make()
    {
        area = vmalloc(PAGE_SIZE);
        page = alloc_page(GFP_KERNEL);
        if (page)
            ro = vmap(&page, 1, VM_MAP, PAGE_KERNEL_RO);
        return area && ro;
    }
    ~page_fault_targets()
    {
        if (ro)
            vunmap(ro);
        if (page)
            __free_page(page);
        vfree(area);
    }
};

enum class target : u8 { null, page_one, vmalloc_guard, read_only };

struct page_fault_case {
    const char *name;
    target where;
    int (*fixup)(void *);
    int (*bare)(void *);
    unsigned long error_code;   // what the processor reports
    const char *report;         // the oops report's first line
};

const page_fault_case page_faults[] = {
    { "NULL read", target::null, read_fault_fixup, read_fault_bare, 0,
      "BUG: unable to handle kernel NULL pointer dereference at" },
    { "read of the second page", target::page_one, read_fault_fixup, read_fault_bare, 0,
      "BUG: unable to handle kernel paging request at" },
    { "unmapped kernel address", target::vmalloc_guard, read_fault_fixup, read_fault_bare, 0,
      "BUG: unable to handle kernel paging request at" },
    { "read-only kernel page", target::read_only, write_fault_fixup, write_fault_bare, 3,
      "BUG: unable to handle kernel paging request at" },   // present, write
};

unsigned long page_fault_address(const page_fault_targets &t, target where)
{
    switch (where) {
    case target::null:
        return 0;
    case target::page_one:
        return PAGE_SIZE;
    case target::vmalloc_guard:
        return (unsigned long)t.area + PAGE_SIZE;
    case target::read_only:
        return (unsigned long)t.ro;
    }
    return 0;
}

// The first line a capture saw that belongs to a fault report, or null
// when there is none. Lines of other work (a clock source switched while
// the case ran, say) are not the fault path's.
const char *report_line(const char *out)
{
    static const char *const marks[] = { "BUG", "Oops", "[#", "EIP", "Call Trace", "WARNING",
                                         "fault", "trap", "error", "invalid" };
    for (const char *l = out; *l;) {
        const char *eol = strchr(l, '\n');
        size_t len = eol ? (size_t)(eol - l) : strlen(l);
        for (const char *m : marks)
            if (strnstr(l, m, len))
                return l;
        l += len + (eol ? 1 : 0);
    }
    return nullptr;
}

} // namespace

// With a fix-up: the thread goes on at the fix-up, nothing is printed, and
// the chain sees the simple traps' event (the general-protection handler
// takes the fix-up before asking it).
KTEST(traps, fixups_continue_at_their_fixup_without_a_message)
{
    for (const fault_case &c : simple_traps) {
        struct ktest_thread_end end;
        die_recording rec;
        ktest_console_capture cap;
        KASSERT(!ktest_run_in_thread(c.fixup, nullptr, "traps_fixup", &end), "%s", c.name);
        const char *printed = report_line(cap.finish());
        KEXPECT(end.returned, "%s: the thread died", c.name);
        KEXPECT_EQ(end.ret, AT_FIXUP, "%s", c.name);
        KEXPECT(!printed, "%s printed: %s", c.name, printed);
        KEXPECT_EQ(recorder.n, c.event_with_fixup ? 1 : 0, "%s", c.name);
        if (c.event_with_fixup) {
            KEXPECT_EQ(recorder.events[0].val, c.event, "%s", c.name);
            KEXPECT_EQ(recorder.events[0].trapnr, c.trapnr, "%s", c.name);
        }
    }
}

KTEST(traps, page_faults_with_a_fixup_continue_there)
{
    page_fault_targets t;
    KASSERT(t.make());
    for (const page_fault_case &c : page_faults) {
        fault_addr = page_fault_address(t, c.where);
        struct ktest_thread_end end;
        die_recording rec;
        ktest_console_capture cap;
        KASSERT(!ktest_run_in_thread(c.fixup, nullptr, "traps_pf_fixup", &end), "%s", c.name);
        const char *printed = report_line(cap.finish());
        KEXPECT(end.returned, "%s: the thread died", c.name);
        KEXPECT_EQ(end.ret, AT_FIXUP, "%s", c.name);
        KEXPECT(!printed, "%s printed: %s", c.name, printed);
        KEXPECT_EQ(recorder.n, 0, "%s", c.name);
    }
}

// Without a fix-up the thread dies with an oops; the chain sees the trap's
// event, then the oops with the trap number the task recorded.
KTEST(traps, faults_without_fixup_kill_the_thread)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, ARRAY_SIZE(simple_traps));
    for (const fault_case &c : simple_traps) {
        struct ktest_thread_end end;
        die_recording rec;
        KASSERT(!ktest_run_in_thread(c.bare, nullptr, "traps_oops", &end), "%s", c.name);
        KEXPECT(end.ended && !end.returned, "%s: the thread survived", c.name);
        KEXPECT_EQ(end.exit_code, SIGSEGV, "%s", c.name);
        KASSERT(recorder.n == 2, "%s: %d events", c.name, recorder.n);
        KEXPECT_EQ(recorder.events[0].val, c.event, "%s", c.name);
        KEXPECT_EQ(recorder.events[1].val, (unsigned long)DIE_OOPS, "%s", c.name);
        KEXPECT_EQ(recorder.events[1].trapnr, c.trapnr, "%s", c.name);
    }
}

KTEST(traps, page_faults_without_fixup_oops_and_kill_the_thread)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, ARRAY_SIZE(page_faults));
    page_fault_targets t;
    KASSERT(t.make());
    for (const page_fault_case &c : page_faults) {
        fault_addr = page_fault_address(t, c.where);
        struct ktest_thread_end end;
        die_recording rec;
        ktest_console_capture cap;
        KASSERT(!ktest_run_in_thread(c.bare, nullptr, "traps_pf_oops", &end), "%s", c.name);
        const char *out = cap.finish();
        KEXPECT(end.ended && !end.returned, "%s: the thread survived", c.name);
        KEXPECT_EQ(end.exit_code, SIGKILL, "%s", c.name);
        KASSERT(recorder.n == 1, "%s: %d events", c.name, recorder.n);
        KEXPECT_EQ(recorder.events[0].val, (unsigned long)DIE_OOPS, "%s", c.name);
        KEXPECT_EQ(recorder.events[0].trapnr, X86_TRAP_PF, "%s", c.name);
        KEXPECT_EQ(recorder.events[0].err, (long)c.error_code, "%s", c.name);
        KEXPECT(strstr(out, c.report), "%s: no \"%s\" in: %s", c.name, c.report, out);
        char cr2[32];
        snprintf(cr2, sizeof(cr2), "CR2: %016lx", fault_addr);
        KEXPECT(strstr(out, cr2), "%s: no \"%s\"", c.name, cr2);
    }
}

// A notifier that returns stop consumes the event: no fix-up, no oops; it
// moved execution past the instruction itself.
KTEST(traps, a_stopping_notifier_consumes_the_trap)
{
    struct ktest_thread_end end;
    {
        // Past the ud2 (two bytes) that the notifier sees.
        die_recording rec(DIE_TRAP);
        struct notifier_block nb = {};
        nb.notifier_call = [](struct notifier_block *, unsigned long val, void *data) -> int {
            auto *args = (struct die_args *)data;
            if (val == DIE_TRAP && args->trapnr == X86_TRAP_UD)
                args->regs->ip += 2;
            return NOTIFY_DONE;
        };
        nb.priority = 1;    // before the recorder, which stops the chain
        register_die_notifier(&nb);
        KEXPECT(!ktest_run_in_thread(invalid_op_bare, nullptr, "traps_consumed", &end));
        unregister_die_notifier(&nb);
        KEXPECT(end.returned);
        KEXPECT_EQ(end.ret, AFTER_INSN);
        KEXPECT_EQ(recorder.n, 1);
    }
    {
        // The breakpoint's frame already points past it.
        die_recording rec(DIE_INT3);
        KEXPECT(!ktest_run_in_thread(breakpoint_fixup, nullptr, "traps_consumed", &end));
        KEXPECT(end.returned);
        KEXPECT_EQ(end.ret, AFTER_INSN, "int3 went to its fix-up");
    }
}

// Stepping in the kernel: the debug trap clears the trap flag in the frame
// (one trap only), reports the step to the chain and marks the thread to
// step again on its way to user mode.
KTEST(traps, a_kernel_single_step_traps_once)
{
    struct ktest_thread_end end;
    die_recording rec;
    KASSERT(!ktest_run_in_thread(
        [](void *) -> int {
            asm volatile("pushfl\n"
                         "orl %0, (%%esp)\n"
                         "popfl\n"
                         "nop\n"
                         "nop\n"
                         "nop\n" : : "i"(X86_EFLAGS_TF) : "memory", "cc");
            return test_tsk_thread_flag(current, TIF_SINGLESTEP);
        },
        nullptr, "traps_step", &end));
    KEXPECT(end.returned);
    KEXPECT_EQ(end.ret, 1, "TIF_SINGLESTEP not set");
    KASSERT(recorder.n == 1, "%d events", recorder.n);
    KEXPECT_EQ(recorder.events[0].val, (unsigned long)DIE_DEBUG);
    KEXPECT_EQ(recorder.events[0].trapnr, X86_TRAP_DB);
    KEXPECT_EQ(recorder.events[0].dr6 & (DR_STEP | DR_TRAP_BITS), (unsigned long)DR_STEP);
}

// The processor reaches its gates through the read-only alias, and the
// boot CPU runs on its task-state segment with the current stack top.
KTEST(traps, tables_and_task_state_segment)
{
    struct desc_ptr idt;
    store_idt(&idt);
    KEXPECT_EQ(idt.address, fix_to_virt(FIX_RO_IDT));
    KEXPECT_EQ(idt.size, 256 * 8 - 1);
    KEXPECT(!memcmp((void *)idt.address, idt_table, sizeof(gate_desc) * 256));
    gate_desc df = ((gate_desc *)idt.address)[X86_TRAP_DF];
    KEXPECT_EQ((df.b >> 8) & 0xff, 0x85u, "double fault: a present task gate");
    KEXPECT_EQ(df.a >> 16, (u32)__DOUBLEFAULT_TSS);
    KEXPECT_EQ((((gate_desc *)idt.address)[X86_TRAP_BP].b >> 13) & 3, 3u, "int3 from user mode");
    KEXPECT_EQ((((gate_desc *)idt.address)[X86_TRAP_UD].b >> 13) & 3, 0u);
    // The tracing table enters page faults through their tracing stub.
    const gate_desc &tpf = trace_idt_table[X86_TRAP_PF];
    KEXPECT_EQ((tpf.a & 0xffff) | (tpf.b & 0xffff0000), (u32)(unsigned long)trace_page_fault);
    for (unsigned v = 0; v < FIRST_EXTERNAL_VECTOR; v++)
        KEXPECT(test_bit(v, used_vectors), "vector %#x free for devices", v);
    // No gate is left in start-up text, which is freed after start-up.
    extern char __init_begin[], __init_end[];
    for (unsigned v = 0; v < 256; v++) {
        const gate_desc &g = ((gate_desc *)idt.address)[v];
        unsigned long handler = (g.a & 0xffff) | (g.b & 0xffff0000);
        if (v != X86_TRAP_DF)
            KEXPECT(handler < (unsigned long)__init_begin || handler >= (unsigned long)__init_end,
                    "vector %#x enters start-up text at %pS", v, (void *)handler);
    }
    KEXPECT(test_bit(IA32_SYSCALL_VECTOR, used_vectors));

    KEXPECT_EQ(store_tr(), (unsigned long)GDT_ENTRY_TSS * 8);
    const struct tss_struct *tss = this_cpu_ptr(&init_tss);
    const struct desc_struct *d = &this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_TSS];
    KEXPECT_EQ(get_desc_base(d), (unsigned long)tss);
    KEXPECT_EQ((d->a & 0xffff) | (d->b & 0xf0000), TSS_LIMIT);
    KEXPECT_EQ(tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET);
    KEXPECT_EQ(tss->io_bitmap[IO_BITMAP_LONGS], ~0UL);
    KEXPECT_EQ(tss->x86_tss.sp0, current->thread.sp0, "the switch loads sp0");
    KEXPECT(cpumask_test_cpu(smp_processor_id(), cpu_initialized_mask));

    // No virtual-8086 extensions, user-mode time stamps stay readable, no
    // debugging extensions; no breakpoint left armed.
    KEXPECT_EQ(read_cr4() & (X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE), 0ul);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(native_get_debugreg(i), 0ul, "DR%d", i);
    KEXPECT_EQ(native_get_debugreg(7) & 0xff, 0ul, "DR7 enables");
}

// The kernel-text predicates: start-up text counts as core text only while
// the system boots, but a saved trace may name it at any time.
KTEST(traps, kernel_text_queries)
{
    extern char _stext[], _etext[], _sinittext[], _sdata[], _edata[];
    KEXPECT(core_kernel_text((unsigned long)_stext));
    KEXPECT(core_kernel_text((unsigned long)_etext - 1));
    KEXPECT(!core_kernel_text((unsigned long)_etext));
    KEXPECT(kernel_text_address((unsigned long)do_page_fault));
    KEXPECT(func_ptr_is_kernel_text((void *)do_page_fault));
    KEXPECT(!kernel_text_address((unsigned long)_sdata));
    KEXPECT(core_kernel_data((unsigned long)_sdata));
    KEXPECT(!core_kernel_data((unsigned long)_edata));
    KEXPECT(__kernel_text_address((unsigned long)_sinittext));
    KEXPECT_EQ(kernel_text_address((unsigned long)_sinittext), system_state == SYSTEM_BOOTING);
}

namespace {

// A page directory like the kernel's whose middle table lacks the entry of
// one vmalloc address.
struct vmalloc_fault_setup {
    u32 *v;
    pgd_t *pgd;
    pmd_t *pmd;
    bool filled;
    bool fixed_up;      // the access went to its fix-up: the fault was not resolved
    u32 seen;
};

int touch_through_directory(void *arg)
{
    auto *s = (vmalloc_fault_setup *)arg;
    unsigned long addr = (unsigned long)s->v;
    unsigned long flags;
    local_irq_save(flags);
    unsigned long old = read_cr3();
    write_cr3(__pa(s->pgd));
    // Kernel mappings are global: a CR3 load keeps their translations.
    __flush_tlb_one(addr);
    // Through a fix-up: if the handler does not resolve the fault, the
    // oops path must not run on this directory.
    int failed = 0;
    u32 val = 0;
    asm volatile("1: movl (%2), %1\n"
                 "2:\n"
                 ".section .fixup, \"ax\"\n"
                 "3: movl $1, %0\n"
                 "   jmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(failed), "+r"(val) : "r"(s->v) : "memory");
    s->fixed_up = failed;
    s->seen = val;
    s->filled = pmd_present(s->pmd[pmd_index(addr)]);
    write_cr3(old);
    local_irq_restore(flags);
    return 0;
}

} // namespace

// A vmalloc mapping missing from the page directory in use is copied from
// the kernel's reference table on the first access, without a message.
KTEST(traps, vmalloc_fault_fills_a_missing_middle_entry)
{
    vmalloc_fault_setup s = {};
    s.v = (u32 *)vmalloc(PAGE_SIZE);
    struct page *pgd_page = alloc_page(GFP_KERNEL), *pmd_page = alloc_page(GFP_KERNEL);
    KASSERT(s.v && pgd_page && pmd_page);
    *s.v = 0x5a5a1234;
    unsigned long addr = (unsigned long)s.v;
    unsigned int i = pgd_index(addr);
    s.pgd = (pgd_t *)page_address(pgd_page);
    s.pmd = (pmd_t *)page_address(pmd_page);
    memcpy(s.pgd, swapper_pg_dir, PTRS_PER_PGD * sizeof(pgd_t));
    memcpy(s.pmd, (void *)pud_page_vaddr(*pud_offset(&swapper_pg_dir[i], addr)), PAGE_SIZE);
    s.pmd[pmd_index(addr)] = __pmd(0);
    // A top-level entry carries only the present bit.
    s.pgd[i] = __pgd(__pa(s.pmd) | _PAGE_PRESENT);

    struct ktest_thread_end end;
    {
        die_recording rec;
        ktest_console_capture cap;
        KEXPECT(!ktest_run_in_thread(touch_through_directory, &s, "traps_vmalloc", &end));
        const char *printed = report_line(cap.finish());
        KEXPECT(!printed, "printed: %s", printed);
        KEXPECT_EQ(recorder.n, 0);
    }
    KEXPECT(end.returned, "the access oopsed");
    KEXPECT(!s.fixed_up, "the fault was not resolved");
    KEXPECT_EQ(s.seen, 0x5a5a1234u);
    KEXPECT(s.filled, "the middle entry was not copied");
    KEXPECT_EQ(pmd_val(s.pmd[pmd_index(addr)]),
               pmd_val(*pmd_offset(pud_offset(&swapper_pg_dir[i], addr), addr)));
    __free_page(pmd_page);
    __free_page(pgd_page);
    vfree(s.v);
}

namespace {

// Gives the breakpoint's frame a data-segment selector beyond the table.
int corrupt_es_on_int3(struct notifier_block *, unsigned long val, void *data)
{
    auto *args = (struct die_args *)data;
    if (val != DIE_INT3)
        return NOTIFY_DONE;
    args->regs->es = 0xfff8;
    return NOTIFY_STOP;
}

int breakpoint_then_read_es(void *)
{
    unsigned long es;
    asm volatile("int3\n"
                 "movl %%es, %0\n"
                 "pushl %1\n"
                 "popl %%es\n"
                 : "=&r"(es) : "i"(__USER_DS) : "memory");
    return (int)es;
}

// A kernel frame that returns to a code selector beyond the table.
int return_to_bad_code_segment(void *)
{
    asm volatile("pushfl\n"
                 "pushl $0xfff8\n"
                 "pushl $1f\n"
                 "jmp irq_return\n"
                 "1:\n" ::: "memory");
    return AFTER_INSN;
}

} // namespace

// A segment register the return path cannot load comes back as the null
// selector instead of a fault in the kernel.
KTEST(traps, a_bad_segment_in_the_frame_becomes_null)
{
    struct notifier_block nb = {};
    nb.notifier_call = corrupt_es_on_int3;
    register_die_notifier(&nb);
    struct ktest_thread_end end;
    KEXPECT(!ktest_run_in_thread(breakpoint_then_read_es, nullptr, "traps_badseg", &end));
    unregister_die_notifier(&nb);
    KEXPECT(end.returned);
    KEXPECT_EQ(end.ret, 0, "es after the return");
}

extern "C" void xen_failsafe_callback(void);

namespace {

// The four selectors a hypervisor could not load, and what the registers
// hold once the callback has returned.
struct failsafe_segments {
    unsigned long in[4];    // ds, es, fs, gs
    unsigned long out[4];
};

// The hypervisor's failsafe call, made here from kernel mode: its four
// words above a return frame to the label. Before it, gs holds a value of
// its own (the data selector), so that a load that is skipped shows.
int failsafe_then_read_segments(void *arg)
{
    auto *s = (failsafe_segments *)arg;
    unsigned long ds, es, fs, gs;
    asm volatile("pushl %5\n\t"
                 "popl %%gs\n\t"
                 "pushfl\n\t"
                 "pushl %6\n\t"
                 "pushl $1f\n\t"
                 "pushl 12(%4)\n\t"
                 "pushl 8(%4)\n\t"
                 "pushl 4(%4)\n\t"
                 "pushl 0(%4)\n\t"
                 "jmp xen_failsafe_callback\n"
                 "1:\n\t"
                 "movl %%ds, %0\n\t"
                 "movl %%es, %1\n\t"
                 "movl %%fs, %2\n\t"
                 "movl %%gs, %3\n\t"
                 "pushl %5\n\t"
                 "popl %%ds\n\t"
                 "pushl %5\n\t"
                 "popl %%es\n\t"
                 "pushl %7\n\t"
                 "popl %%fs\n\t"
                 "pushl $0\n\t"
                 "popl %%gs\n\t"
                 : "=&r"(ds), "=&r"(es), "=&r"(fs), "=&r"(gs)
                 : "r"(s->in), "i"(__USER_DS), "i"(__KERNEL_CS), "i"(__KERNEL_PERCPU)
                 : "memory", "cc");
    s->out[0] = ds & 0xffff;
    s->out[1] = es & 0xffff;
    s->out[2] = fs & 0xffff;
    s->out[3] = gs & 0xffff;
    return 0;
}

} // namespace

// A selector the hypervisor could not load is loaded as the null one: the
// register never keeps the kernel's value (or one from before) for the
// return. The others load as given.
KTEST(traps, failsafe_callback_loads_the_null_selector_for_a_bad_one)
{
    const unsigned long good[4] = { __USER_DS, __USER_DS, __KERNEL_PERCPU, __USER_DS };
    static const char *const names[4] = { "ds", "es", "fs", "gs" };
    for (int bad = 0; bad < 4; bad++) {
        failsafe_segments s = {};
        for (int i = 0; i < 4; i++)
            s.in[i] = i == bad ? 0xfff8 : good[i];
        struct ktest_thread_end end;
        KEXPECT(!ktest_run_in_thread(failsafe_then_read_segments, &s, "traps_failsafe", &end));
        KEXPECT(end.returned, "bad %s", names[bad]);
        for (int i = 0; i < 4; i++) {
            unsigned long want = i == bad ? 0 : good[i];
            KEXPECT_EQ(s.out[i], want, "bad %s: %s", names[bad], names[i]);
        }
    }
}

extern "C" void __do_page_fault(struct pt_regs *regs, unsigned long error_code,
                                unsigned long address);
extern struct ratelimit_state printk_ratelimit_state;

namespace {

// A user-mode read of page 0 by a thread without an address space: the
// handler's SIGSEGV path, with its log line. The signal is dropped after.
int user_read_of_page_zero(void *)
{
    struct pt_regs r = {};
    r.cs = __USER_CS;
    r.ss = __USER_DS;
    r.flags = X86_EFLAGS_IF | X86_EFLAGS_FIXED;
    r.sp = 0x2000;
    local_irq_disable();
    __do_page_fault(&r, 0x4 /* user, read, not present */, 0x10);
    local_irq_enable();
    flush_signals(current);
    return 0;
}

// Whether a record stored from seq on begins with text.
bool logged_since(u64 seq, const char *text)
{
    size_t len = strlen(text);
    raw_spin_guard_irqsave g(&logbuf_lock);
    u32 idx = log_first_idx;
    for (u64 s = log_first_seq; s < log_next_seq; s++, idx = log_next(idx)) {
        const struct printk_log *msg = log_from_idx(idx);
        if (s >= seq && msg->text_len >= len && !memcmp(log_text(msg), text, len))
            return true;
    }
    return false;
}

} // namespace

// The segfault line is rate-limited under the name "show_signal_msg": the
// count of lines it held back is reported with that name once the window
// is over.
KTEST(traps, segfault_lines_are_limited_as_show_signal_msg)
{
    u64 seq;
    {
        raw_spin_guard_irqsave g(&logbuf_lock);
        seq = log_next_seq;
    }
    {
        // A window that is over, with three lines held back in it.
        raw_spin_guard_irqsave g(&printk_ratelimit_state.lock);
        printk_ratelimit_state.begin = jiffies - printk_ratelimit_state.interval - 1;
        printk_ratelimit_state.missed = 3;
    }
    struct ktest_thread_end end;
    KEXPECT(!ktest_run_in_thread(user_read_of_page_zero, nullptr, "traps_segv", &end));
    KEXPECT(end.returned);
    KEXPECT(logged_since(seq, "show_signal_msg: 3 callbacks suppressed"));
    KEXPECT(logged_since(seq, "traps_segv["), "the segfault line itself");
}

namespace {

// A mapping whose page stays busy: while the handler may retry, each fault
// gives mmap_sem back and asks for a retry, as a fault that waited for a
// locked page and was woken by a fatal signal does. The third fault of a
// run gives up with a bus error, so that a handler which keeps on
// faulting still ends.
struct busy_page {
    atomic_t faults;
    unsigned long left;     // of the kernel's copy from the mapping
    bool mapped;
};

int busy_page_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *b = (busy_page *)vma->vm_file->private_data;
    if (atomic_inc_return(&b->faults) < 3 && (vmf->flags & FAULT_FLAG_ALLOW_RETRY)) {
        up_read(&vma->vm_mm->mmap_sem);
        return VM_FAULT_RETRY;
    }
    return VM_FAULT_SIGBUS;
}

const struct vm_operations_struct busy_page_vm_ops = { .fault = busy_page_fault };

int busy_page_mmap(struct file *, struct vm_area_struct *vma)
{
    vma->vm_ops = &busy_page_vm_ops;
    return 0;
}

const struct file_operations busy_page_fops = { .mmap = busy_page_mmap };

// A dying thread's kernel copy from the busy page.
int copy_from_busy_page_when_killed(void *arg)
{
    auto *b = (busy_page *)arg;
    ktest_mm::test_space space;
    if (!space)
        return -ENOMEM;
    struct file *f = anon_inode_getfile("[busy-page]", &busy_page_fops, b, O_RDWR);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    unsigned long addr = vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    b->mapped = !IS_ERR_VALUE(addr);
    if (b->mapped) {
        allow_signal(SIGKILL);
        send_sig(SIGKILL, current, 1);
        char buf[4];
        b->left = copy_from_user(buf, user_ptr<const void>(addr), sizeof(buf));
        flush_signals(current);
        vm_munmap(addr, PAGE_SIZE);
    }
    fput(f);
    return 0;
}

} // namespace

// A kernel access that faults while the thread is dying, on a page the
// core cannot take without waiting, ends at its fix-up at once: faulting
// again would find the page busy again, for as long as it stays so.
KTEST(traps, a_dying_kernel_access_takes_its_fixup_instead_of_a_retry)
{
    busy_page b = {};
    struct ktest_thread_end end;
    KEXPECT(!ktest_run_in_thread(copy_from_busy_page_when_killed, &b, "traps_dying", &end));
    KASSERT(end.returned && end.ret == 0, "ret %d", end.ret);
    KASSERT(b.mapped);
    KEXPECT_EQ(b.left, 4UL, "the copy failed");
    KEXPECT_EQ(atomic_read(&b.faults), 1, "one fault, then the fix-up");
}

// An interrupt return that faults enters the exception path on the frame it
// could not return to: the iret exception, here an oops.
KTEST(traps, a_faulting_interrupt_return_is_an_iret_exception)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 1);
    struct ktest_thread_end end;
    die_recording rec;
    KASSERT(!ktest_run_in_thread(return_to_bad_code_segment, nullptr, "traps_iret", &end));
    KEXPECT(end.ended && !end.returned);
    KEXPECT_EQ(end.exit_code, SIGSEGV);
    KASSERT(recorder.n == 2, "%d events", recorder.n);
    KEXPECT_EQ(recorder.events[0].val, (unsigned long)DIE_TRAP);
    KEXPECT_EQ(recorder.events[0].trapnr, X86_TRAP_IRET);
    KEXPECT_EQ(recorder.events[0].signr, SIGILL);
    KEXPECT_EQ(recorder.events[1].val, (unsigned long)DIE_OOPS);
}
