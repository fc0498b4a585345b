// Oopses provoked on purpose in throw-away threads: each fault without a
// fix-up prints the report, kills its thread and leaves the suite running.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/signal.h>
#include <tovra/spinlock.h>
#include <tovra/debug_locks.h>
#include <x86/kdebug.h>
#include <x86/pgtable.h>
#include <x86/process.h>
#include <tovra/completion.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include "dumpstack.h"
#include "dumpstack_ktest.h"

namespace {

// What a faulting thread reaches: an address for the faults that need one.
struct oops_arg {
    unsigned long addr;
    int (*fn)(void *);          // the faulting function, called by oops_ktest_thread
    int line;                   // of the BUG_ON
    bool survived;              // set after the faulting instruction
};

} // namespace

extern "C" {

static noinline int oops_ktest_divide_error(void *a)
{
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\txorl %%edx, %%edx\n\tdivl %%ecx"
                 : : : "eax", "ecx", "edx");
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_invalid_opcode(void *a)
{
    asm volatile("ud2");
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_breakpoint(void *a)
{
    asm volatile("int3");
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_general_protection(void *a)
{
    // A selector beyond the descriptor table's limit.
    asm volatile("movw %w0, %%fs" : : "r"(0xfff8));
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_read(void *a)
{
    (void)*(volatile int *)((struct oops_arg *)a)->addr;
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_write(void *a)
{
    *(volatile int *)((struct oops_arg *)a)->addr = 1;
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

static noinline int oops_ktest_bug_on(void *a)
{
    struct oops_arg *arg = (struct oops_arg *)a;
    arg->line = __LINE__ + 1;
    BUG_ON(arg->addr == 0);
    arg->survived = true;
    return 0;
}

// A warning of the bug table: reported, then the thread goes on.
static noinline int oops_ktest_table_warning(void *a)
{
    asm volatile("1:\tud2\n"
                 ".pushsection __bug_table,\"a\"\n"
                 "2:\t.long 1b, %c0\n"
                 "\t.word %c1, %c2\n"
                 "\t.org 2b + 12\n"
                 ".popsection"
                 : : "i"("oops_ktest.c"), "i"(77), "i"(BUGFLAG_TAINT(TAINT_USER)));
    ((struct oops_arg *)a)->survived = true;
    return 0;
}

// The test's own frame below the faulting function: the trace must name it.
static noinline int oops_ktest_thread(void *a)
{
    int ret = ((struct oops_arg *)a)->fn(a);
    barrier();
    return ret;
}

} // extern "C"

namespace {

// Runs fn in a throw-away thread to its end or death; its exit code, or
// -1 when it did not end.
int run_to_death(int (*fn)(void *), struct oops_arg *arg)
{
    struct ktest_thread_end end;
    arg->fn = fn;
    if (int err = ktest_run_in_thread(oops_ktest_thread, arg, "oops_ktest", &end))
        return err;
    return end.ended ? end.exit_code : -1;
}

bool line_has_symbol_of(const char *line, unsigned long addr)
{
    char sym[KSYM_NAME_LEN + 4];
    symbol_prefix(addr, sym, sizeof(sym));
    return strstr(line, sym) != nullptr;
}

// A failed check of a report ends the check.
#define CHECK(cond, ...)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            ktest_fail(__kt, __FILE__, __LINE__, #cond, "" __VA_ARGS__);        \
            return 0;                                                           \
        }                                                                       \
    } while (0)

// Checks an oops report of captured text line by line; returns the
// faulting ip it printed (0 when the report is incomplete).
unsigned long check_report(struct ktest *__kt, const char *text, const char *header,
                           unsigned long fn, const char *what)
{
    report_cursor c(text);
    char want[160];

    snprintf(want, sizeof(want), "%s [#", header);
    CHECK(c.next(want), "%s: no '%s'", what, want);
    int nr = 0;
    const char *hash = strstr(c.line, "[#");
    KEXPECT(hash && sscanf(hash, "[#%d] PREEMPT SMP", &nr) == 1 && nr == die_counter,
            "%s: '%s' (counter %d)", what, c.line, die_counter);
    KEXPECT(strstr(c.line, "] PREEMPT SMP"), "%s: %s", what, c.line);
    KEXPECT(c.next("Modules linked in:"), "%s", what);
    snprintf(want, sizeof(want), "CPU: 0 PID: ");
    KEXPECT(c.next(want) && strstr(c.line, "Comm: oops_ktest "), "%s: %s", what, c.line);
    KEXPECT(c.next("task: "), "%s", what);
    unsigned int cs = 0;
    unsigned long ip = 0, flags = 0;
    int cpu = -1;
    CHECK(c.next("EIP: 0060:"), "%s", what);
    KEXPECT(sscanf(c.line, "EIP: %4x:[<%8lx>] EFLAGS: %8lx CPU: %d", &cs, &ip, &flags, &cpu) ==
                    4 && cs == 0x60 && cpu == 0,
            "%s: %s", what, c.line);
    CHECK(c.next("EIP is at "), "%s", what);
    KEXPECT(line_has_symbol_of(c.line, fn), "%s: %s", what, c.line);
    KEXPECT(c.next("EAX: "), "%s", what);
    KEXPECT(c.next("ESI: "), "%s", what);
    KEXPECT(c.next(" DS: "), "%s", what);
    KEXPECT(c.next("CR0: "), "%s", what);
    KEXPECT(c.next("Stack:"), "%s", what);
    CHECK(c.next("Call Trace:"), "%s", what);
    // The first reliable entry is the test function that called the
    // faulting one; kthread, which started the thread, follows.
    bool found = false;
    while (!found && c.next(" [<"))
        found = !strstr(c.line, "] ? ");
    KEXPECT(found && line_has_symbol_of(c.line, (unsigned long)oops_ktest_thread), "%s: %s", what,
            c.line);
    found = false;
    while (!found && c.next(" [<"))
        found = !strstr(c.line, "] ? ") && strstr(c.line, " kthread+0x");
    KEXPECT(found, "%s: no reliable kthread entry", what);
    CHECK(c.next("Code:"), "%s", what);
    snprintf(want, sizeof(want), " <%02x>", *(u8 *)ip);
    KEXPECT(strstr(c.line, want), "%s: '%s' lacks '%s'", what, c.line, want);
    snprintf(want, sizeof(want), "EIP: [<%08lx>] ", ip);
    CHECK(c.next(want), "%s: %s", what, want);
    KEXPECT(line_has_symbol_of(c.line, fn) && strstr(c.line, " SS:ESP 0068:"), "%s: %s", what,
            c.line);
    KEXPECT(c.next("---[ end trace "), "%s", what);
    return ip;
}

} // namespace

// Every kernel fault without a fix-up: the report, the thread's death, and
// the next case goes on.
KTEST(oops, faults_without_fixup_kill_their_thread)
{
    u8 *guard = (u8 *)vmalloc(PAGE_SIZE);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(guard && page);
    void *ro = vmap(&page, 1, VM_MAP, PAGE_KERNEL_RO);
    KASSERT(ro);

    const struct {
        const char *what;
        int (*fn)(void *);
        unsigned long addr;
        const char *header;
        const char *before;     // a line the report starts with, if any
        int code;
        u8 insn;                // first byte of the faulting instruction
    } cases[] = {
        { "divide", oops_ktest_divide_error, 0, "divide error: 0000", nullptr, SIGSEGV, 0xf7 },
        { "ud2", oops_ktest_invalid_opcode, 0, "invalid opcode: 0000",
          "Kernel BUG at ", SIGSEGV, 0x0f },
        { "int3", oops_ktest_breakpoint, 0, "int3: 0000", nullptr, SIGSEGV, 0 },
        { "gp", oops_ktest_general_protection, 0, "general protection fault: fff8", nullptr,
          SIGSEGV, 0x8e },
        { "null", oops_ktest_read, 0, "Oops: 0000",
          "BUG: unable to handle kernel NULL pointer dereference at ", SIGKILL, 0 },
        { "unmapped", oops_ktest_read, (unsigned long)guard + PAGE_SIZE, "Oops: 0000",
          "BUG: unable to handle kernel paging request at ", SIGKILL, 0 },
        { "read-only", oops_ktest_write, (unsigned long)ro, "Oops: 0003",
          "BUG: unable to handle kernel paging request at ", SIGKILL, 0 },
    };
    KTEST_EXPECT_REPORTS(KTEST_OOPS, ARRAY_SIZE(cases));

    for (const auto &k : cases) {
        struct oops_arg arg = { k.addr, nullptr, 0, false };
        int code;
        ktest_console_capture cap;
        code = run_to_death(k.fn, &arg);
        const char *text = cap.finish();

        KEXPECT_EQ(code, k.code, "%s", k.what);
        KEXPECT(!arg.survived, "%s", k.what);
        if (k.before)
            KEXPECT(report_cursor(text).next(k.before), "%s: no '%s'", k.what, k.before);
        unsigned long ip = check_report(__kt, text, k.header, (unsigned long)k.fn, k.what);
        if (ip && k.insn)
            KEXPECT_EQ(*(u8 *)ip, k.insn, "%s", k.what);
    }
    KEXPECT_EQ(oops_in_progress, 0);
    KEXPECT_EQ(die_nest_count, 0u);
    KEXPECT_EQ(die_owner, -1);
    KEXPECT(!arch_spin_is_locked(&die_lock));

    vunmap(ro);
    __free_page(page);
    vfree(guard);
}

KTEST(oops, bug_on_kills_its_thread_with_file_and_line)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 1);
    struct oops_arg arg = { 0, nullptr, 0, false };
    ktest_console_capture cap;
    int code = run_to_death(oops_ktest_bug_on, &arg);
    const char *text = cap.finish();

    KEXPECT_EQ(code, SIGSEGV);
    KEXPECT(!arg.survived);
    report_cursor c(text);
    KEXPECT(c.next("------------[ cut here ]------------"));
    KASSERT(c.next("kernel BUG at "));
    char want[64];
    snprintf(want, sizeof(want), "oops_ktest.cpp:%d!", arg.line);
    KEXPECT(strstr(c.line, want), "'%s' lacks '%s'", c.line, want);
    check_report(__kt, text, "invalid opcode: 0000", (unsigned long)oops_ktest_bug_on, "BUG_ON");
}

// A warning of the bug table reports, taints with its flag and resumes
// after the trap instruction; lock debugging stays on.
KTEST(oops, table_warning_resumes_after_the_trap)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 0);
    unsigned long saved = tainted_mask;
    struct oops_arg arg = { 0, nullptr, 0, false };
    ktest_console_capture cap;
    int code = run_to_death(oops_ktest_table_warning, &arg);
    report_cursor c(cap.finish());

    KEXPECT_EQ(code, 0);
    KEXPECT(arg.survived);
    KEXPECT(c.next("WARNING: at oops_ktest.c:77"));
    KEXPECT(c.next("EIP is at oops_ktest_table_warning+0x"));
    KEXPECT(c.next("---[ end trace "));
    KEXPECT(!c.next("invalid opcode"));
    KEXPECT(test_taint(TAINT_USER));
    KEXPECT(!test_taint(TAINT_DIE) || (saved & (1UL << TAINT_DIE)));
    KEXPECT_EQ(debug_locks, 1);
    tainted_mask = saved;
}

static struct task_struct *nested_victim;

extern "C" {

// Faults once while the victim's oops is being printed.
static int fault_in_oops(struct notifier_block *, unsigned long val, void *)
{
    if (val == DIE_OOPS && current == READ_ONCE(nested_victim)) {
        WRITE_ONCE(nested_victim, nullptr);
        // Through a register, so that the compiler cannot see the address.
        unsigned long bad = 8;
        asm("" : "+r"(bad));
        (void)*(volatile int *)bad;
    }
    return NOTIFY_DONE;
}

}

static struct notifier_block fault_in_oops_nb = { fault_in_oops, nullptr, 0 };

extern "C" {

static noinline int oops_ktest_nested(void *a)
{
    WRITE_ONCE(nested_victim, current);
    return oops_ktest_divide_error(a);
}

}

// A second oops while the first is being printed: the thread dies of the
// second, the first's lock and console state go with it, and the next
// oops reports normally.
KTEST(oops, oops_while_printing_an_oops_does_not_deadlock)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 2);
    KASSERT(register_die_notifier(&fault_in_oops_nb) == 0);
    struct oops_arg arg = { 0, nullptr, 0, false };
    const char *text;
    int code;
    {
        ktest_console_capture cap;
        code = run_to_death(oops_ktest_nested, &arg);
        text = cap.finish();
    }
    unregister_die_notifier(&fault_in_oops_nb);

    KEXPECT_EQ(code, SIGKILL);
    report_cursor c(text);
    KEXPECT(c.next("divide error: 0000 [#"));
    KEXPECT(c.next("BUG: unable to handle kernel NULL pointer dereference at "));
    KEXPECT(c.next("Oops: 0000 [#"));
    KEXPECT(c.next("EIP is at fault_in_oops"), "%s", c.line);
    KEXPECT(c.next("---[ end trace "));
    KEXPECT_EQ(oops_in_progress, 0);
    // A lock left taken would hang the next oops: stop here instead.
    KASSERT(die_nest_count == 0u);
    KASSERT(!arch_spin_is_locked(&die_lock));

    // The next oops takes the lock and prints.
    ktest_console_capture cap;
    KEXPECT_EQ(run_to_death(oops_ktest_divide_error, &arg), SIGSEGV);
    check_report(__kt, cap.finish(), "divide error: 0000", (unsigned long)oops_ktest_divide_error,
                 "after nesting");
}

// While the victim's oops is printed: a first nested fault whose oops a
// notifier takes (it resumes after the access), then a second one that
// nobody takes.
static struct task_struct *twice_victim;
static int twice_stage;
static unsigned long twice_resume;

extern "C" {

static int fault_twice_in_oops(struct notifier_block *, unsigned long val, void *data)
{
    if (val != DIE_OOPS || current != READ_ONCE(twice_victim))
        return NOTIFY_DONE;
    switch (twice_stage) {
    case 0: {
        twice_stage = 1;
        unsigned long bad = 8;
        asm volatile("movl $2f, %[resume]\n\t"
                     "movl (%[bad]), %[bad]\n"
                     "2:"
                     : [resume] "=m"(twice_resume), [bad] "+r"(bad) : : "memory");
        // The taken oops is over: the outer report goes on and faults again.
        twice_stage = 2;
        WRITE_ONCE(twice_victim, nullptr);
        bad = 12;
        asm("" : "+r"(bad));
        (void)*(volatile int *)bad;
        return NOTIFY_DONE;
    }
    case 1:
        ((struct die_args *)data)->regs->ip = twice_resume;
        return NOTIFY_STOP;
    }
    return NOTIFY_DONE;
}

static noinline int oops_ktest_twice(void *a)
{
    twice_stage = 0;
    WRITE_ONCE(twice_victim, current);
    return oops_ktest_divide_error(a);
}

}

static struct notifier_block fault_twice_in_oops_nb = { fault_twice_in_oops, nullptr, 0 };

// A nested oops that a notifier takes returns into the outer one, which
// still owns the report: a further nested oops on that CPU must go on
// instead of waiting for the lock its own CPU holds.
KTEST(oops, oops_after_a_taken_nested_oops_does_not_deadlock)
{
    // The two nested ones end; the outer one ends with the thread.
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 2);
    KASSERT(register_die_notifier(&fault_twice_in_oops_nb) == 0);
    struct oops_arg arg = { 0, nullptr, 0, false };
    const char *text;
    int code;
    {
        ktest_console_capture cap;
        code = run_to_death(oops_ktest_twice, &arg);
        text = cap.finish();
    }
    unregister_die_notifier(&fault_twice_in_oops_nb);

    KEXPECT_EQ(code, SIGKILL);
    KEXPECT_EQ(twice_stage, 2);
    report_cursor c(text);
    KEXPECT(c.next("divide error: 0000 [#"));
    KEXPECT(c.next("Oops: 0000 [#"));
    KEXPECT(c.next("Oops: 0000 [#"));
    KEXPECT(c.next("EIP is at fault_twice_in_oops"), "%s", c.line);
    KEXPECT_EQ(oops_in_progress, 0);
    KASSERT(die_nest_count == 0u);
    KASSERT(!arch_spin_is_locked(&die_lock));
    KEXPECT_EQ(die_owner, -1);
}

static struct task_struct *console_victim;

extern "C" {

// A console driver that faults once, for the victim, while it prints.
static void oops_ktest_faulty_write(struct console *, const char *, unsigned)
{
    if (current != READ_ONCE(console_victim))
        return;
    WRITE_ONCE(console_victim, nullptr);
    unsigned long bad = 16;
    asm("" : "+r"(bad));
    (void)*(volatile int *)bad;
}

static noinline int oops_ktest_console_victim(void *a)
{
    WRITE_ONCE(console_victim, current);
    return oops_ktest_divide_error(a);
}

}

// The second oops comes from a console driver while the first one's records
// are printed: the thread dies holding the console lock, which goes back, so
// the consoles print both reports and what follows.
KTEST(oops, oops_in_a_console_printing_an_oops_leaves_the_consoles_working)
{
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 2);
    static struct console faulty;
    faulty = {};
    strcpy(faulty.name, "oopsfault");
    faulty.write = oops_ktest_faulty_write;
    faulty.flags = CON_ENABLED;
    struct oops_arg arg = { 0, nullptr, 0, false };
    ktest_console_capture cap;
    register_console(&faulty);
    int code = run_to_death(oops_ktest_console_victim, &arg);
    KEXPECT_EQ(code, SIGKILL);
    KEXPECT_EQ(oops_in_progress, 0);
    KASSERT(die_nest_count == 0u);
    KASSERT(!arch_spin_is_locked(&die_lock));
    // The console lock is free again: this takes it and prints the ring.
    KEXPECT(console_trylock());
    console_unlock();
    unregister_console(&faulty);

    KEXPECT_EQ(run_to_death(oops_ktest_divide_error, &arg), SIGSEGV);
    const char *text = cap.finish();
    // The first report less its first line, during which the driver
    // faulted; the driver's oops; then the next thread's.
    report_cursor c(text);
    KEXPECT(c.next("Modules linked in:"));
    KEXPECT(c.next("EIP is at oops_ktest_divide_error+0x"));
    KEXPECT(c.next("BUG: unable to handle kernel NULL pointer dereference at "));
    KEXPECT(c.next("Oops: 0000 [#"));
    KEXPECT(c.next("EIP is at oops_ktest_faulty_write+0x"));
    KEXPECT(c.next("---[ end trace "));
    check_report(__kt, c.pos, "divide error: 0000", (unsigned long)oops_ktest_divide_error,
                 "after the console's oops");
}

// The cases below end the machine: run by name only (cmake/tests.cmake
// checks their output).

extern "C" {

static noinline int oops_ktest_in_interrupt(void *a)
{
    // As if a hard-interrupt handler faulted.
    preempt_count_add(HARDIRQ_OFFSET);
    return oops_ktest_divide_error(a);
}

}

KTEST(fatal_oops_in_interrupt, oops_in_interrupt_panics)
{
    struct oops_arg arg = { 0, nullptr, 0, false };
    run_to_death(oops_ktest_in_interrupt, &arg);
    KEXPECT(false, "the machine went on");
}

// With "oops=panic" any oops panics.
KTEST(fatal_oops, oops_panics_when_asked_to)
{
    KASSERT(panic_on_oops, "run with oops=panic");
    struct oops_arg arg = { 0, nullptr, 0, false };
    run_to_death(oops_ktest_divide_error, &arg);
    KEXPECT(panic_on_oops == 0, "the machine went on after an oops with oops=panic");
}

extern "C" {

static noinline void oops_ktest_idle_fault(void)
{
    oops_ktest_divide_error(nullptr);
}

}

// The idle task cannot die: its oops ends in a panic. The idle routine
// faults once this test thread sleeps for good.
KTEST(fatal_oops_in_idle, oops_in_the_idle_task_panics)
{
    x86_idle = oops_ktest_idle_fault;
    DECLARE_COMPLETION_ONSTACK(never);
    wait_for_completion(&never);
}

// A BUG() before the trap table is complete, when the command line asks
// for it: the early fault report names its file and line.
static int __init oops_ktest_early_bug(char *s)
{
    (void)s;
    BUG();
}
__setup("ktest_early_bug", oops_ktest_early_bug);
