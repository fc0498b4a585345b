// The register report, the code bytes, the stack walker, saved traces and
// the bug table, on frames the tests build themselves.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/stacktrace.h>
#include <tovra/uaccess.h>
#include <x86/kdebug.h>
#include <x86/stacktrace.h>
#include <x86/segment.h>
#include <x86/processor.h>
#include <x86/process.h>
#include <x86/irqflags.h>
#include <x86/page.h>
#include "dumpstack_ktest.h"
#include "../../../mm/borrowed_space_ktest.h"

extern "C" {

// A kernel-mode frame as a trap would save it: ip inside the caller, bp
// the caller's frame, marked values in the other registers.
static noinline void dumpstack_ktest_fill_regs(struct pt_regs *r)
{
    memset(r, 0, sizeof(*r));
    r->ip = (unsigned long)__builtin_return_address(0);
    r->bp = *(unsigned long *)__builtin_frame_address(0);
    r->cs = __KERNEL_CS;
    r->ds = __USER_DS;
    r->es = __USER_DS;
    r->fs = __KERNEL_PERCPU;
    r->flags = arch_local_save_flags();
    r->ax = 0xa0a0a0a0;
    r->bx = 0xb0b0b0b0;
    r->cx = 0xc0c0c0c0;
    r->dx = 0xd0d0d0d0;
    r->si = 0x51515151;
    r->di = 0xd1d1d1d1;
}

// The frame lies below this function's own frame, as an exception frame
// lies below the interrupted function's: the walk from it meets the chain.
static noinline void dumpstack_ktest_show_regs(struct pt_regs *out, unsigned long *sp)
{
    struct pt_regs r;
    dumpstack_ktest_fill_regs(&r);
    show_regs(&r);
    *out = r;
    *sp = (unsigned long)&r.sp;
}

static noinline void dumpstack_ktest_dump(void)
{
    dump_stack();
}

static noinline void dumpstack_ktest_save_inner(struct stack_trace *trace)
{
    save_stack_trace(trace);
    barrier();
}

static noinline void dumpstack_ktest_save_outer(struct stack_trace *trace)
{
    dumpstack_ktest_save_inner(trace);
    barrier();
}

static noinline int dumpstack_ktest_sleeper(void *)
{
    return wait_for_stop();
}

} // extern "C"

static bool line_has_symbol_of(const char *line, unsigned long addr)
{
    char sym[KSYM_NAME_LEN + 4];
    symbol_prefix(addr, sym, sizeof(sym));
    return strstr(line, sym) != nullptr;
}

KTEST(dumpstack, show_regs_prints_the_frame_line_by_line)
{
    struct pt_regs regs;
    unsigned long sp;
    ktest_console_capture cap;
    dumpstack_ktest_show_regs(&regs, &sp);
    report_cursor c(cap.finish());
    char want[200];

    KASSERT(c.next("CPU: 0 PID: "), "captured %zu bytes", cap.captured_bytes());
    KEXPECT(strstr(c.line, current->comm), "%s", c.line);
    KEXPECT(c.next("task: "));
    snprintf(want, sizeof(want), "EIP: 0060:[<%08lx>] EFLAGS: %08lx CPU: 0", regs.ip, regs.flags);
    KASSERT(c.next("EIP: "));
    KEXPECT(!strcmp(c.line, want), "'%s' vs '%s'", c.line, want);
    KASSERT(c.next("EIP is at "));
    KEXPECT(line_has_symbol_of(c.line, (unsigned long)dumpstack_ktest_show_regs), "%s", c.line);
    KASSERT(c.next("EAX: "));
    KEXPECT(!strcmp(c.line, "EAX: a0a0a0a0 EBX: b0b0b0b0 ECX: c0c0c0c0 EDX: d0d0d0d0"), "%s", c.line);
    snprintf(want, sizeof(want), "ESI: 51515151 EDI: d1d1d1d1 EBP: %08lx ESP: %08lx", regs.bp, sp);
    KASSERT(c.next("ESI: "));
    KEXPECT(!strcmp(c.line, want), "'%s' vs '%s'", c.line, want);
    unsigned short gs;
    asm("movw %%gs, %0" : "=r"(gs));
    snprintf(want, sizeof(want), " DS: 007b ES: 007b FS: 00d8 GS: %04x SS: 0068", gs);
    KASSERT(c.next(" DS: "));
    KEXPECT(!strcmp(c.line, want), "'%s' vs '%s'", c.line, want);
    snprintf(want, sizeof(want), "CR0: %08lx CR2: ", read_cr0());
    KASSERT(c.next("CR0: "));
    KEXPECT(!strncmp(c.line, want, strlen(want)), "%s", c.line);

    // The raw stack starts at the frame's end; the trace's first frame is
    // the test function that called the reporting function.
    KASSERT(c.next("Stack:"));
    KASSERT(c.next(" "));
    snprintf(want, sizeof(want), " %08lx %08lx", regs.sp, regs.ss);
    KEXPECT(!strncmp(c.line, want, strlen(want)), "'%s' vs '%s'", c.line, want);
    // kstack_depth_to_print words, eight to a line (the stack goes on far
    // enough above this frame).
    int words = (int)(strlen(c.line) / 9), lines = 1;
    while (c.next(" ") && !strstr(c.line, "[<")) {
        words += (int)(strlen(c.line) / 9);
        lines++;
    }
    KEXPECT_EQ(words, kstack_depth_to_print);
    KEXPECT_EQ(lines, (kstack_depth_to_print + 7) / 8);
    c = report_cursor(cap.finish());
    KASSERT(c.next("Call Trace:"));
    bool found = false;
    while (!found && c.next(" [<"))
        found = !strstr(c.line, "] ? ");
    KASSERT(found, "no reliable entry");
    KEXPECT(line_has_symbol_of(c.line,
                               (unsigned long)ktest_fn_dumpstack__show_regs_prints_the_frame_line_by_line),
            "%s", c.line);

    // 43 bytes before the instruction, the instruction's first byte in
    // brackets, 20 after.
    static char code[64 * 6];          // off the stack
    size_t n = snprintf(code, sizeof(code), "Code:");
    for (unsigned long ip = regs.ip - 43; ip < regs.ip + 21; ip++)
        n += snprintf(code + n, sizeof(code) - n, ip == regs.ip ? " <%02x>" : " %02x",
                      *(u8 *)ip);
    KASSERT(c.next("Code:"));
    KEXPECT(!strcmp(c.line, code), "'%s' vs '%s'", c.line, code);
}

// The code line near unmapped memory: a page of known bytes with unmapped
// pages before and after it (vmalloc leaves a guard page after each area).
KTEST(dumpstack, code_bytes_stop_at_unmapped_memory)
{
    u8 *page = (u8 *)vmalloc(PAGE_SIZE);
    KASSERT(page);
    for (int i = 0; i < (int)PAGE_SIZE; i++)
        page[i] = (u8)(i * 7 + 1);
    struct case_ {
        unsigned long offset;   // of the faulting ip in the page
        long first;             // offset of the first byte printed
        int count;              // bytes printed
        bool bad;               // ends with " Bad EIP value."
    } cases[] = {
        { 0, 0, 22, false },                                  // nothing before it
        { 10, 10, 22, false },                                // too little before it
        { 43, 0, 64, false },                                 // just enough
        { PAGE_SIZE - 5, PAGE_SIZE - 5 - 43, 48, true },      // runs off the end
    };
    for (const auto &k : cases) {
        struct pt_regs regs;
        dumpstack_ktest_fill_regs(&regs);
        regs.ip = (unsigned long)page + k.offset;

        char want[64 * 6 + 32];
        size_t n = snprintf(want, sizeof(want), "Code:");
        for (int i = 0; i < k.count; i++) {
            unsigned long a = (unsigned long)page + k.first + i;
            n += snprintf(want + n, sizeof(want) - n, a == regs.ip ? " <%02x>" : " %02x",
                          *(u8 *)a);
        }
        if (k.bad)
            snprintf(want + n, sizeof(want) - n, " Bad EIP value.");

        ktest_console_capture cap;
        show_regs(&regs);
        report_cursor c(cap.finish());
        KASSERT(c.next("Code:"), "offset %lu", k.offset);
        KEXPECT(!strcmp(c.line, want), "offset %lu: '%s' vs '%s'", k.offset, c.line, want);
    }
    vfree(page);
}

// Sites of the bug table that never run: a fatal one, a warning that taints
// with "U", and a ud2 without an entry.
#define BUG_SITE(flags)                                                         \
    ({                                                                          \
        unsigned long a_;                                                       \
        asm volatile("jmp 3f\n"                                                 \
                     "1:\tud2\n"                                                \
                     ".pushsection __bug_table,\"a\"\n"                         \
                     "2:\t.long 1b, %c1\n"                                      \
                     "\t.word %c2, %c3\n"                                       \
                     "\t.org 2b + 12\n"                                         \
                     ".popsection\n"                                            \
                     "3:\tmovl $1b, %0\n"                                       \
                     : "=r"(a_)                                                 \
                     : "i"("dumpstack_ktest.c"), "i"(4242), "i"(flags));        \
        a_;                                                                     \
    })

KTEST(dumpstack, report_bug_classifies_traps)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    // Bug reports without an oops: the runner must take them as expected.
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 0);
    unsigned long bug = BUG_SITE(0);
    unsigned long warn = BUG_SITE(BUGFLAG_TAINT(TAINT_USER));
    unsigned long bare;
    asm volatile("jmp 3f\n1:\tud2\n3:\tmovl $1b, %0\n" : "=r"(bare));
    unsigned long not_ud2 = (unsigned long)dumpstack_ktest_dump;

    KEXPECT(is_valid_bugaddr(bug));
    KEXPECT(!is_valid_bugaddr(not_ud2));
    KEXPECT(!is_valid_bugaddr(0x1000));
    KEXPECT(find_bug(bug) && find_bug(bug)->line == 4242);
    KEXPECT(!find_bug(bare));

    struct pt_regs regs;
    dumpstack_ktest_fill_regs(&regs);
    unsigned long saved_taint = tainted_mask;
    char want[128];
    {
        ktest_console_capture cap;
        KEXPECT_EQ(report_bug(bug, &regs), BUG_TRAP_TYPE_BUG);
        KEXPECT_EQ(report_bug(bare, &regs), BUG_TRAP_TYPE_BUG);
        KEXPECT_EQ(report_bug(not_ud2, &regs), BUG_TRAP_TYPE_NONE);
        report_cursor c(cap.finish());
        KEXPECT(c.next("------------[ cut here ]------------"));
        KEXPECT(c.next("kernel BUG at dumpstack_ktest.c:4242!"));
        KEXPECT(c.next("------------[ cut here ]------------"));
        snprintf(want, sizeof(want), "Kernel BUG at %p [verbose debug info unavailable]",
                 (void *)bare);
        KEXPECT(c.next(want), "%s", want);
        KEXPECT(!c.next("-"));
    }
    KEXPECT_EQ(tainted_mask, saved_taint);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(report_bug(warn, &regs), BUG_TRAP_TYPE_WARN);
        report_cursor c(cap.finish());
        KEXPECT(c.next("------------[ cut here ]------------"));
        KEXPECT(c.next("WARNING: at dumpstack_ktest.c:4242"));
        KEXPECT(c.next("Modules linked in:"));
        KEXPECT(c.next("EIP: 0060:"));
        KEXPECT(c.next("---[ end trace "));
    }
    KEXPECT(test_taint(TAINT_USER));
    tainted_mask = saved_taint;
}

KTEST(dumpstack, dump_stack_names_its_caller)
{
    ktest_console_capture cap;
    dumpstack_ktest_dump();
    report_cursor c(cap.finish());
    char want[64];
    snprintf(want, sizeof(want), "CPU: 0 PID: %d Comm: %s ", current->pid, current->comm);
    KASSERT(c.next("CPU: "));
    KEXPECT(!strncmp(c.line, want, strlen(want)), "'%s' vs '%s'", c.line, want);
    KASSERT(c.next("Call Trace:"));
    bool found = false;
    while (!found && c.next(" [<"))
        found = !strstr(c.line, "] ? ") && line_has_symbol_of(c.line, (unsigned long)
                                                              ktest_fn_dumpstack__dump_stack_names_its_caller);
    KEXPECT(found, "the test function is not a reliable entry");
}

// The index of the first entry inside function fn, or -1.
static int index_of_symbol(const struct stack_trace *t, unsigned long fn)
{
    for (unsigned int i = 0; i < t->nr_entries; i++) {
        unsigned long size, offset;
        if (kallsyms_lookup_size_offset(t->entries[i], &size, &offset) &&
            t->entries[i] - offset == fn)
            return (int)i;
    }
    return -1;
}

KTEST(dumpstack, save_stack_trace_skips_stores_and_terminates)
{
    // Every stale text address of the stack counts: room for a whole stack.
    constexpr unsigned int N = THREAD_SIZE / sizeof(long);
    static unsigned long full[N], part[N];
    struct stack_trace t = { 0, N, full, 0 };
    struct stack_trace p = { 0, N, part, 2 };
    // The same path three times: the first call settles the stale words
    // that the walk also reports, so the last two see the same stack.
    // Interrupts off: an interrupt's frame would leave other stale words.
    struct stack_trace *const rounds[] = { &t, &t, &p };
    {
        irq_guard g;
        for (struct stack_trace *r : rounds) {
            r->nr_entries = 0;
            dumpstack_ktest_save_outer(r);
        }
    }
    KASSERT(t.nr_entries > 4 && t.nr_entries < N, "%u entries", t.nr_entries);
    KEXPECT_EQ(t.entries[t.nr_entries - 1], STACK_TRACE_END);
    int inner = index_of_symbol(&t, (unsigned long)dumpstack_ktest_save_inner);
    int outer = index_of_symbol(&t, (unsigned long)dumpstack_ktest_save_outer);
    KEXPECT(inner >= 0 && outer > inner, "inner %d outer %d", inner, outer);

    KEXPECT_EQ(p.skip, 0);
    KEXPECT_EQ(p.nr_entries, t.nr_entries - 2);
    for (unsigned int i = 0; i < p.nr_entries; i++)
        KEXPECT_EQ(p.entries[i], t.entries[i + 2], "entry %u", i);

    // Fewer slots than addresses: every slot an address, no terminator. (A
    // stale word or two may differ from walk to walk: leave them room.)
    unsigned int frames = t.nr_entries - 3;
    struct stack_trace e = { 0, frames, part, 0 };
    dumpstack_ktest_save_outer(&e);
    KEXPECT_EQ(e.nr_entries, frames);
    KEXPECT_NE(part[frames - 1], STACK_TRACE_END);
}

// A user stack's frame-pointer chain, as the program left it: the walk
// stores the non-zero return addresses and ends at a frame it cannot read,
// one below the stack pointer, one pointing at itself, or after as many
// frames as the trace has room for, whatever the chain holds.
KTEST(dumpstack, user_trace_follows_the_frame_chain_and_ends)
{
    constexpr unsigned long base = 0x10000000, ip = 0x08048123;
    constexpr u32 r1 = 0x08049001, r2 = 0x08049002, r3 = 0x08049003;
    struct frame { unsigned long at; u32 next, ret; };
    struct tcase {
        const char *name;
        frame frames[3];
        unsigned long bp, sp;
        unsigned int n;
        u32 want[4];
    } cases[] = {
        { "chain to an unreadable frame",
          { { 0x100, base + 0x200, r1 }, { 0x200, base + 0x300, r2 }, { 0x300, 0, r3 } },
          base + 0x100, base, 4, { ip, r1, r2, r3 } },
        { "zero return skipped", { { 0x100, base + 0x200, 0 }, { 0x200, 0, r2 } },
          base + 0x100, base, 2, { ip, r2 } },
        { "frame pointing at itself", { { 0x100, base + 0x100, r1 } }, base + 0x100, base, 2,
          { ip, r1 } },
        { "frame below the stack pointer", { { 0x100, base + 0x200, r1 } }, base + 0x100,
          base + 0x200, 1, { ip } },
        { "two frames of zero returns pointing at each other",
          { { 0x100, base + 0x200, 0 }, { 0x200, base + 0x100, 0 } }, base + 0x100, base, 1,
          { ip } },
    };
    mm_ktest::borrowed_space space;
    KASSERT(space.mm);
    KASSERT(mm_ktest::map(base, PAGE_SIZE));
    // This thread's user frame is never used: it holds the program's state.
    struct pt_regs *regs = task_pt_regs(current);
    const struct pt_regs saved = *regs;
    for (const tcase &c : cases) {
        KASSERT(clear_user(user_ptr<void>(base), PAGE_SIZE) == 0);
        for (const frame &f : c.frames) {
            if (!f.at)
                continue;
            const u32 words[2] = { f.next, f.ret };
            KASSERT(copy_to_user(user_ptr<void>(base + f.at), words, sizeof(words)) == 0);
        }
        regs->ip = ip;
        regs->bp = c.bp;
        regs->sp = c.sp;
        unsigned long entries[8];
        struct stack_trace t = { 0, ARRAY_SIZE(entries), entries, 0 };
        save_stack_trace_user(&t);
        KEXPECT_EQ(t.nr_entries, c.n + 1, "%s", c.name);
        for (unsigned int i = 0; i < c.n && i < t.nr_entries; i++)
            KEXPECT_EQ(entries[i], c.want[i], "%s: entry %u", c.name, i);
        KEXPECT_EQ(entries[c.n], STACK_TRACE_END, "%s", c.name);
    }
    *regs = saved;
}

KTEST(dumpstack, saved_trace_of_a_sleeping_task_leaves_out_the_scheduler)
{
    struct task_struct *t = kthread_run(dumpstack_ktest_sleeper, nullptr, "dumpstack_sleep");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    static unsigned long entries[THREAD_SIZE / sizeof(long)];
    struct stack_trace trace = { 0, ARRAY_SIZE(entries), entries, 0 };
    save_stack_trace_tsk(t, &trace);
    kthread_stop(t);

    KEXPECT(index_of_symbol(&trace, (unsigned long)dumpstack_ktest_sleeper) >= 0,
            "%u entries", trace.nr_entries);
    for (unsigned int i = 0; i < trace.nr_entries; i++)
        KEXPECT(!in_sched_functions(entries[i]), "entry %u %pS", i, (void *)entries[i]);
}

KTEST(dumpstack, print_stack_trace_indents_each_entry)
{
    unsigned long entries[2] = { (unsigned long)dumpstack_ktest_dump + 1,
                                 (unsigned long)dumpstack_ktest_sleeper + 2 };
    struct stack_trace t = { 2, 2, entries, 0 };
    ktest_console_capture cap;
    print_stack_trace(&t, 4);
    report_cursor c(cap.finish());
    for (unsigned long e : entries) {
        char want[KSYM_SYMBOL_LEN + 32];
        snprintf(want, sizeof(want), "     [<%p>] %pS", (void *)e, (void *)e);
        KEXPECT(c.next(want), "%s", want);
        KEXPECT(!strcmp(c.line, want), "'%s' vs '%s'", c.line, want);
    }
}

// A walk that starts on an interrupt stack: its part, the marker with the
// name "IRQ", then the interrupted stack, which the interrupt stack's
// thread_info remembers.
KTEST(dumpstack, trace_on_an_interrupt_stack_goes_on_to_the_interrupted_one)
{
    struct page *page = alloc_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
    KASSERT(page);
    unsigned long *irq_stack = (unsigned long *)page_address(page);
    KASSERT(((unsigned long)irq_stack & (THREAD_SIZE - 1)) == 0);
    memset(irq_stack, 0, THREAD_SIZE);
    unsigned long here;
    ((struct thread_info *)irq_stack)->previous_esp = (unsigned long)&here;
    unsigned long *top = irq_stack + THREAD_SIZE / sizeof(long) - 8;
    top[2] = (unsigned long)dumpstack_ktest_sleeper + 3;

    ktest_console_capture cap;
    show_trace(nullptr, nullptr, top, 0);
    report_cursor c(cap.finish());
    __free_pages(page, THREAD_SIZE_ORDER);

    KASSERT(c.next("Call Trace:"));
    KASSERT(c.next(" [<"));
    KEXPECT(line_has_symbol_of(c.line, (unsigned long)dumpstack_ktest_sleeper), "%s", c.line);
    KASSERT(c.next(" <IRQ> "), "no stack-change marker");
    // The interrupted stack: the test runner that called this test.
    bool found = false;
    do
        found = strstr(c.line, "ktest_run_selected");
    while (!found && c.next(" [<"));
    KEXPECT(found, "the interrupted stack was not walked");
}

// The stack pointer of a kernel-mode frame, which the processor did not
// push: the end of the frame while that is on the frame's stack; for the
// last frame of an interrupt stack, the interrupted stack's pointer that
// the stack's thread_info remembers, or the frame itself when it names
// none. Never an address beyond the stack.
KTEST(dumpstack, kernel_stack_pointer_of_a_frame)
{
    struct page *page = alloc_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
    KASSERT(page);
    u8 *stack = (u8 *)page_address(page);
    memset(stack, 0, THREAD_SIZE);
    auto *ti = (struct thread_info *)stack;
    unsigned long elsewhere = (unsigned long)&page;
    // Frames whose sp slot is the first word past the stack, and one below.
    auto *top = (struct pt_regs *)(stack + THREAD_SIZE - __builtin_offsetof(struct pt_regs, sp));
    auto *inside = (struct pt_regs *)(stack + THREAD_SIZE - sizeof(struct pt_regs) - 64);
    const struct {
        const char *what;
        struct pt_regs *regs;
        unsigned long previous_esp, want;
    } cases[] = {
        { "inside the stack", inside, elsewhere, (unsigned long)&inside->sp },
        { "the last frame, interrupted stack known", top, elsewhere, elsewhere },
        { "the last frame, none known", top, 0, (unsigned long)top },
    };
    for (auto &c : cases) {
        ti->previous_esp = c.previous_esp;
        KEXPECT_EQ(kernel_stack_pointer(c.regs), c.want, "%s", c.what);
    }
    __free_pages(page, THREAD_SIZE_ORDER);
}
