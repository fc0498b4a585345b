// NMI dispatch: handler order, nesting, back-to-back detection, the reports,
// the entry stub (through "int $2", and on the espfix stack), and real NMIs
// that tools/ktest_runner.py sends through the emulator's monitor when it
// sees NMI_REQUEST on the console.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/console.h>
#include <tovra/preempt.h>
#include <tovra/sched_clock.h>
#include <tovra/errno.h>
#include <x86/nmi.h>
#include <x86/traps.h>
#include <x86/ptrace.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/segment.h>
#include <x86/desc.h>
#include <x86/hardirq.h>
#include <x86/x86_init.h>

#define NMI_REQUEST "KTEST NMI-REQUEST"

namespace {

// What the handlers of a case saw.
struct nmi_log {
    int calls;
    char order[8];
    int ret[4];           // what handler i returns
    struct pt_regs seen;
    bool in_nmi_seen;
};
nmi_log nlog;

void log_call(int i, struct pt_regs *regs)
{
    if (nlog.calls < (int)sizeof(nlog.order) - 1)
        nlog.order[nlog.calls] = (char)('a' + i);
    nlog.calls++;
    nlog.seen = *regs;
    nlog.in_nmi_seen = in_nmi();
}

int handler_a(unsigned int, struct pt_regs *regs) { log_call(0, regs); return nlog.ret[0]; }
int handler_b(unsigned int, struct pt_regs *regs) { log_call(1, regs); return nlog.ret[1]; }
int handler_c(unsigned int, struct pt_regs *regs) { log_call(2, regs); return nlog.ret[2]; }

struct nmiaction action_a = { {}, handler_a, 0, "ktest_a" };
struct nmiaction action_b = { {}, handler_b, 0, "ktest_b" };
struct nmiaction action_c = { {}, handler_c, NMI_FLAG_FIRST, "ktest_c" };

void reset_log(int ra, int rb, int rc)
{
    memset(&nlog, 0, sizeof(nlog));
    nlog.ret[0] = ra;
    nlog.ret[1] = rb;
    nlog.ret[2] = rc;
}

// A frame as the stub builds it for an NMI in the kernel at ip.
struct pt_regs fake_regs(unsigned long ip)
{
    struct pt_regs r = {};
    r.ip = ip;
    r.cs = __KERNEL_CS;
    r.orig_ax = -1UL;
    return r;
}

// The NMI entry as the processor makes it: interrupts off. An interrupt
// taken inside the handler would see the NMI level and leave its softirqs
// for nobody to wake.
void fake_nmi(struct pt_regs *r)
{
    unsigned long flags;
    local_irq_save(flags);
    do_nmi(r, 0);
    local_irq_restore(flags);
}

struct nmi_stats stats_now(void)
{
    return *this_cpu_ptr(&nmi_stats);
}

unsigned int nmi_count_now(void)
{
    return this_cpu_read(irq_stat.__nmi_count);
}

} // namespace

// Registration order: tail by default, head with NMI_FLAG_FIRST; the claims
// of all handlers add up in the "normal" count.
KTEST(nmi, handlers_run_in_registration_order)
{
    reset_log(1, 0, 1);
    KASSERT(__register_nmi_handler(NMI_LOCAL, &action_a) == 0);
    KASSERT(__register_nmi_handler(NMI_LOCAL, &action_b) == 0);
    KASSERT(__register_nmi_handler(NMI_LOCAL, &action_c) == 0);
    struct nmi_stats before = stats_now();
    unsigned int count = nmi_count_now();
    struct pt_regs r = fake_regs(0xc0ffee01);
    fake_nmi(&r);
    KEXPECT(!strcmp(nlog.order, "cab"), "order %s", nlog.order);
    KEXPECT(nlog.in_nmi_seen);
    KEXPECT(!in_nmi() && !in_irq());
    KEXPECT_EQ(stats_now().normal - before.normal, 2u);
    KEXPECT_EQ(stats_now().unknown, before.unknown);
    KEXPECT_EQ(nmi_count_now() - count, 1u);

    // Unregistration by name removes only that action.
    unregister_nmi_handler(NMI_LOCAL, "ktest_c");
    reset_log(1, 1, 1);
    fake_nmi(&r);
    KEXPECT(!strcmp(nlog.order, "ab"), "order %s", nlog.order);
    unregister_nmi_handler(NMI_LOCAL, "ktest_a");
    unregister_nmi_handler(NMI_LOCAL, "ktest_b");
    unregister_nmi_handler(NMI_LOCAL, "ktest_none");
}

KTEST(nmi, registration_refuses_bad_actions)
{
    struct nmiaction empty = { {}, nullptr, 0, "ktest_empty" };
    KEXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &empty), -EINVAL);
    KEXPECT_EQ(__register_nmi_handler(NMI_MAX, &action_a), -EINVAL);
}

// A second handler where one is expected warns once; both stay registered.
KTEST(nmi, second_unknown_handler_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct nmiaction first = { {}, handler_a, 0, "ktest_u1" };
    struct nmiaction second = { {}, handler_b, 0, "ktest_u2" };
    KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &first), 0);
    KEXPECT_EQ(__register_nmi_handler(NMI_UNKNOWN, &second), 0);
    unregister_nmi_handler(NMI_UNKNOWN, "ktest_u1");
    unregister_nmi_handler(NMI_UNKNOWN, "ktest_u2");
}

// An NMI while one runs (an exception in the handler re-enables them) only
// latches; the running one goes round once more, on its own frame.
namespace {
struct pt_regs nested_regs;
int nested_handler(unsigned int, struct pt_regs *regs)
{
    log_call(0, regs);
    if (nlog.calls == 1) {
        nested_regs = fake_regs(0xc0ffee99);
        fake_nmi(&nested_regs);
        nlog.ret[1] = this_cpu_read(nmi_state);
    }
    return 1;
}
}

KTEST(nmi, nested_nmi_latches_and_reruns)
{
    reset_log(0, 0, 0);
    register_nmi_handler(NMI_LOCAL, nested_handler, 0, "ktest_nested");
    unsigned int count = nmi_count_now();
    int pc = preempt_count();
    struct pt_regs r = fake_regs(0xc0ffee02);
    fake_nmi(&r);
    unregister_nmi_handler(NMI_LOCAL, "ktest_nested");
    KEXPECT_EQ(nlog.calls, 2);
    KEXPECT_EQ(nlog.ret[1], NMI_LATCHED);
    KEXPECT_EQ(nlog.seen.ip, 0xc0ffee02ul, "the rerun sees the outer frame");
    KEXPECT_EQ(this_cpu_read(nmi_state), NMI_NOT_RUNNING);
    KEXPECT_EQ(nmi_count_now() - count, 2u);
    KEXPECT_EQ(preempt_count(), pc);
}

// stop_nmi: counted, not dispatched.
KTEST(nmi, stopped_nmis_are_only_counted)
{
    reset_log(1, 0, 0);
    register_nmi_handler(NMI_LOCAL, handler_a, 0, "ktest_stop");
    unsigned int count = nmi_count_now();
    struct pt_regs r = fake_regs(0xc0ffee03);
    stop_nmi();
    fake_nmi(&r);
    KEXPECT_EQ(nlog.calls, 0);
    KEXPECT_EQ(nmi_count_now() - count, 1u);
    restart_nmi();
    fake_nmi(&r);
    KEXPECT_EQ(nlog.calls, 1);
    unregister_nmi_handler(NMI_LOCAL, "ktest_stop");
}

// A handler that faults changes CR2 under an interrupted page-fault
// handler: do_nmi puts it back.
namespace {
int cr2_handler(unsigned int, struct pt_regs *regs)
{
    log_call(0, regs);
    write_cr2(0x12345678);
    return 1;
}
}

KTEST(nmi, cr2_survives_a_handler)
{
    reset_log(0, 0, 0);
    register_nmi_handler(NMI_LOCAL, cr2_handler, 0, "ktest_cr2");
    unsigned long flags;
    local_irq_save(flags);
    write_cr2(0xc0de0000);
    struct pt_regs r = fake_regs(0xc0ffee04);
    fake_nmi(&r);
    unsigned long cr2 = read_cr2();
    local_irq_restore(flags);
    unregister_nmi_handler(NMI_LOCAL, "ktest_cr2");
    KEXPECT_EQ(nlog.calls, 1);
    KEXPECT_EQ(cr2, 0xc0de0000ul);
}

// Two handlers claim one NMI: a following unclaimed NMI at the same ip is
// its second event and is swallowed silently. After local_touch_nmi, or at
// another ip, an unclaimed NMI is reported.
KTEST(nmi, back_to_back_nmi_is_swallowed)
{
    reset_log(1, 1, 0);
    KASSERT(__register_nmi_handler(NMI_LOCAL, &action_a) == 0);
    KASSERT(__register_nmi_handler(NMI_LOCAL, &action_b) == 0);
    struct pt_regs r = fake_regs(0xc0ffee05);
    struct nmi_stats before = stats_now();
    ktest_console_capture cap;
    fake_nmi(&r);
    nlog.ret[0] = nlog.ret[1] = 0;
    fake_nmi(&r);
    fake_nmi(&r);
    const char *quiet = cap.finish();
    KEXPECT_EQ(stats_now().normal - before.normal, 2u);
    KEXPECT_EQ(stats_now().swallow - before.swallow, 2u);
    KEXPECT_EQ(stats_now().unknown, before.unknown);
    KEXPECT(!strstr(quiet, "Uhhuh") && !strstr(quiet, "Dazed"), "printed: %s", quiet);

    const unsigned long ips[] = { 0xc0ffee05, 0xc0ffee06 };
    for (unsigned long ip : ips) {
        // At the same ip only after the touch; at another one anyway.
        local_touch_nmi();
        r.ip = ip;
        struct nmi_stats b = stats_now();
        ktest_console_capture cap2;
        fake_nmi(&r);
        const char *out = cap2.finish();
        KEXPECT_EQ(stats_now().unknown - b.unknown, 1u, "ip %#lx", ip);
        KEXPECT_EQ(stats_now().swallow, b.swallow, "ip %#lx", ip);
        KEXPECT(strstr(out, "Uhhuh. NMI received for unknown reason "), "ip %#lx: %s", ip, out);
    }
    unregister_nmi_handler(NMI_LOCAL, "ktest_a");
    unregister_nmi_handler(NMI_LOCAL, "ktest_b");
}

// A reason byte with the port's other lines up and neither error line.
static unsigned char quiet_reason(void)
{
    return 0x21;
}

// An unclaimed NMI: the three lines, with the reason byte the port gave.
KTEST(nmi, unknown_nmi_report)
{
    struct pt_regs r = fake_regs(0xc0ffee07);
    local_touch_nmi();
    struct nmi_stats before = stats_now();
    ktest_console_capture cap;
    unsigned char (*saved)(void) = x86_platform.get_nmi_reason;
    x86_platform.get_nmi_reason = quiet_reason;
    fake_nmi(&r);
    x86_platform.get_nmi_reason = saved;
    const char *out = cap.finish();
    KEXPECT_EQ(stats_now().unknown - before.unknown, 1u);
    const char *l1 = strstr(out, "Uhhuh. NMI received for unknown reason ");
    KASSERT(l1, "%s", out);
    unsigned int reason = 0;
    char cpu_text[32];
    const char *p = l1 + strlen("Uhhuh. NMI received for unknown reason ");
    KEXPECT(isxdigit(p[0]) && isxdigit(p[1]) && p[2] == ' ', "%s", l1);
    reason = (unsigned)(hex_to_bin(p[0]) << 4 | hex_to_bin(p[1]));
    KEXPECT_EQ(reason, 0x21u, "%s", l1);
    snprintf(cpu_text, sizeof(cpu_text), " on CPU %d.\n", smp_processor_id());
    KEXPECT(!strncmp(p + 2, cpu_text, strlen(cpu_text)), "%s", l1);
    const char *l2 = strstr(l1, "Do you have a strange power saving mode enabled?\n");
    KEXPECT(l2 != nullptr, "%s", out);
    KEXPECT(l2 && strstr(l2, "Dazed and confused, but trying to continue\n"), "%s", out);
}

// A NMI_UNKNOWN handler that claims it stops the report; its claims count
// as unknown.
KTEST(nmi, unknown_handler_claims)
{
    reset_log(3, 0, 0);
    register_nmi_handler(NMI_UNKNOWN, handler_a, 0, "ktest_unknown");
    struct pt_regs r = fake_regs(0xc0ffee08);
    local_touch_nmi();
    struct nmi_stats before = stats_now();
    ktest_console_capture cap;
    fake_nmi(&r);
    const char *out = cap.finish();
    unregister_nmi_handler(NMI_UNKNOWN, "ktest_unknown");
    KEXPECT_EQ(nlog.calls, 1);
    KEXPECT_EQ(stats_now().unknown - before.unknown, 3u);
    KEXPECT(!strstr(out, "Uhhuh"), "%s", out);
}

// The reason port's error lines: a handler of the line's type claims the
// event silently; unclaimed, the report names the reason and goes on.
KTEST(nmi, reason_port_errors_report_unless_claimed)
{
    struct pt_regs r = fake_regs(0xc0ffee0a);
    struct {
        unsigned int type;
        unsigned char reason;
        void (*report)(unsigned char, struct pt_regs *);
        const char *line;
    } const cases[] = {
        { NMI_SERR, 0x80, pci_serr_error,
          "NMI: PCI system error (SERR) for reason 80 on CPU 0.\n" },
        { NMI_IO_CHECK, 0x40, io_check_error,
          "NMI: IOCK error (debug interrupt?) for reason 40 on CPU 0.\n" },
    };
    KASSERT(smp_processor_id() == 0);
    for (const auto &c : cases) {
        reset_log(1, 0, 0);
        register_nmi_handler(c.type, handler_a, 0, "ktest_reason");
        ktest_console_capture cap;
        c.report(c.reason, &r);
        const char *claimed = cap.finish();
        unregister_nmi_handler(c.type, "ktest_reason");
        KEXPECT_EQ(nlog.calls, 1, "type %u", c.type);
        KEXPECT(!strstr(claimed, "NMI:"), "type %u: %s", c.type, claimed);

        ktest_console_capture cap2;
        c.report(c.reason, &r);
        const char *out = cap2.finish();
        const char *line = strstr(out, c.line);
        KEXPECT(line, "type %u: %s", c.type, out);
        // Only the SERR report goes on to say it continues.
        bool dazed = line && strstr(line, "Dazed and confused, but trying to continue\n");
        KEXPECT_EQ(dazed, c.type == NMI_SERR, "type %u: %s", c.type, out);
    }
}

// The longest handler run is reported when beaten, with the run's time, and
// not when merely long. The units are the scheduler clock's; the margins
// are wide so that an emulator's hiccup cannot blur them.
namespace {
u64 busy_for;
int slow_handler(unsigned int, struct pt_regs *regs)
{
    // Only the case's own frame: a stray NMI on another CPU would race
    // with the case on the longest time.
    if (regs->ip != 0xc0ffee09)
        return 0;
    u64 start = sched_clock();
    while (sched_clock() - start < busy_for)
        cpu_relax();
    return 1;
}
}

KTEST(nmi, slow_handler_reported_when_longest)
{
    u64 saved = nmi_longest_ns;
    nmi_longest_ns = 1000000;
    register_nmi_handler(NMI_LOCAL, slow_handler, 0, "ktest_slow");
    struct pt_regs r = fake_regs(0xc0ffee09);
    ktest_console_capture cap;
    busy_for = 20000000;
    fake_nmi(&r);
    const char *out = cap.finish();
    u64 longest = nmi_longest_ns;
    KEXPECT(longest >= 20000000ull, "%llu", longest);
    const char *line = strstr(out, "INFO: NMI handler (");
    const char *took = line ? strstr(line, ") took too long to run: ") : nullptr;
    KASSERT(took, "%s", out);
    unsigned long ms = 0, frac = 0;
    KEXPECT_EQ(sscanf(took, ") took too long to run: %lu.%03lu msecs", &ms, &frac), 2, "%s", line);
    KEXPECT_EQ(ms * 1000 + frac, (unsigned long)(longest / 1000), "%s", line);

    // Shorter than the longest: not reported. The longest is raised far
    // above the handler's time so that a host stall cannot cross it.
    nmi_longest_ns = 10000000000ull;
    ktest_console_capture cap2;
    busy_for = 2000000;
    fake_nmi(&r);
    const char *out2 = cap2.finish();
    KEXPECT(!strstr(out2, "took too long"), "%s", out2);
    KEXPECT_EQ(nmi_longest_ns, 10000000000ull);
    unregister_nmi_handler(NMI_LOCAL, "ktest_slow");
    nmi_longest_ns = saved;
}

// Through the gate: the stub's frame names the interrupted instruction,
// marks no system call, and every register comes back.
extern "C" char nmi_ktest_after_int2[];

KTEST(nmi, entry_stub_builds_frame_and_restores)
{
    reset_log(1, 0, 0);
    register_nmi_handler(NMI_LOCAL, handler_a, 0, "ktest_stub");
    unsigned long out[6];
    asm volatile("pushl %%ebp\n\t"
                 "movl $0x11111111, %%ebx\n\t"
                 "movl $0x22222222, %%ecx\n\t"
                 "movl $0x33333333, %%edx\n\t"
                 "movl $0x44444444, %%esi\n\t"
                 "movl $0x55555555, %%edi\n\t"
                 "movl $0x66666666, %%ebp\n\t"
                 "int $2\n\t"
                 ".globl nmi_ktest_after_int2\n"
                 "nmi_ktest_after_int2:\n\t"
                 "movl %%ebp, %%eax\n\t"
                 "popl %%ebp\n\t"
                 : "=a"(out[5]), "=b"(out[0]), "=c"(out[1]), "=d"(out[2]), "=S"(out[3]),
                   "=D"(out[4])
                 :
                 : "memory");
    unregister_nmi_handler(NMI_LOCAL, "ktest_stub");
    KASSERT(nlog.calls == 1, "the gate of vector 2 reached no handler");
    KEXPECT_EQ(nlog.seen.ip, (unsigned long)nmi_ktest_after_int2);
    KEXPECT_EQ(nlog.seen.cs, (unsigned long)__KERNEL_CS);
    KEXPECT_EQ(nlog.seen.orig_ax, -1UL);
    KEXPECT_EQ(nlog.seen.bx, 0x11111111ul);
    KEXPECT_EQ(nlog.seen.bp, 0x66666666ul);
    const unsigned long want[6] = { 0x11111111, 0x22222222, 0x33333333,
                                    0x44444444, 0x55555555, 0x66666666 };
    for (int i = 0; i < 6; i++)
        KEXPECT_EQ(out[i], want[i], "register %d", i);
}

// An NMI caught on the espfix stack (a stack segment whose base holds the
// high half of the flat address) runs its handler on the flat stack and
// returns to the same segment and offset.
namespace {
unsigned long espfix_base;
int espfix_handler(unsigned int, struct pt_regs *regs)
{
    log_call(0, regs);
    unsigned short ss;
    asm volatile("movw %%ss, %0" : "=r"(ss));
    nlog.ret[1] = ss;
    return 1;
}
}

KTEST(nmi, entry_stub_leaves_and_restores_espfix_stack)
{
    reset_log(0, 0, 0);
    register_nmi_handler(NMI_LOCAL, espfix_handler, 0, "ktest_espfix");
    struct desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
    unsigned long flags;
    local_irq_save(flags);
    struct desc_struct saved = gdt[GDT_ENTRY_ESPFIX_SS];
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    // An offset whose low half is the stack pointer's, as the return path
    // makes it; the base carries the rest.
    unsigned long offset = (sp & 0xffff) | 0x00120000;
    espfix_base = sp - offset;
    gdt[GDT_ENTRY_ESPFIX_SS] = gdt_entry(0xc092, espfix_base, 0xfffff);
    unsigned long seen_ss, seen_off, want_off;
    asm volatile("movl %%esp, %%ecx\n\t"
                 "movl %%esp, %%eax\n\t"
                 "subl %[base], %%eax\n\t"
                 "movl %%eax, %%edi\n\t"
                 "movl %[espfix], %%edx\n\t"
                 "movw %%dx, %%ss\n\t"
                 "movl %%eax, %%esp\n\t"
                 "int $2\n\t"
                 "movl %%esp, %%eax\n\t"
                 "xorl %%edx, %%edx\n\t"
                 "movw %%ss, %%dx\n\t"
                 "movl %[kds], %%esi\n\t"
                 "movw %%si, %%ss\n\t"
                 "movl %%ecx, %%esp\n\t"
                 : "=d"(seen_ss), "=a"(seen_off), "=D"(want_off)
                 : [base] "m"(espfix_base), [espfix] "i"(__ESPFIX_SS), [kds] "i"(__KERNEL_DS)
                 : "ecx", "esi", "memory");
    gdt[GDT_ENTRY_ESPFIX_SS] = saved;
    local_irq_restore(flags);
    unregister_nmi_handler(NMI_LOCAL, "ktest_espfix");
    KASSERT(nlog.calls == 1, "the gate of vector 2 reached no handler");
    KEXPECT_EQ(nlog.ret[1], __KERNEL_DS, "the handler's stack segment");
    KEXPECT_EQ(nlog.seen.cs, (unsigned long)__KERNEL_CS);
    KEXPECT_EQ(seen_ss, (unsigned long)__ESPFIX_SS);
    KEXPECT_EQ(seen_off, want_off);
}

// Real NMIs from the emulator: the runner answers the request line. With a
// handler it is counted there; without one it is reported as unknown.
namespace {
int real_nmis;
int counting_handler(unsigned int, struct pt_regs *regs)
{
    WRITE_ONCE(real_nmis, real_nmis + 1);
    nlog.seen = *regs;
    return 1;
}

// Thirty seconds, or more scheduler-clock units (the raw time-stamp counter
// until it is calibrated): far longer than the runner needs to answer.
template <typename F> bool wait_for(F cond)
{
    return spin_until(cond, 30);
}

void request_nmi(void)
{
    printk(KERN_ERR NMI_REQUEST "\n");
    console_flush_pending();
}
}

KTEST(nmi, real_nmi_reaches_handler)
{
    real_nmis = 0;
    register_nmi_handler(NMI_LOCAL, counting_handler, 0, "ktest_real");
    unsigned int count = nmi_count_now();
    request_nmi();
    bool came = wait_for([] { return READ_ONCE(real_nmis) > 0; });
    unregister_nmi_handler(NMI_LOCAL, "ktest_real");
    KASSERT(came, "no NMI arrived: run under tools/ktest_runner.py, which sends one on \""
                  NMI_REQUEST "\"");
    KEXPECT_EQ(real_nmis, 1);
    KEXPECT_EQ(nmi_count_now() - count, 1u);
    KEXPECT_EQ(nlog.seen.cs, (unsigned long)__KERNEL_CS);
    KEXPECT_EQ(nlog.seen.orig_ax, -1UL);
}

KTEST(nmi, real_unclaimed_nmi_is_reported)
{
    local_touch_nmi();
    unsigned int unknown = stats_now().unknown;
    ktest_console_capture cap;
    request_nmi();
    bool came = wait_for([&] { return this_cpu_read(nmi_stats.unknown) != unknown; });
    const char *out = cap.finish();
    KASSERT(came, "no NMI arrived: run under tools/ktest_runner.py, which sends one on \""
                  NMI_REQUEST "\"");
    KEXPECT(strstr(out, "Uhhuh. NMI received for unknown reason "), "%s", out);
    KEXPECT(strstr(out, "Dazed and confused, but trying to continue\n"), "%s", out);
}

// With "ktest_unclaimed_nmi" the test image asks for an NMI at the end of its
// init calls, with no handler registered: the boot tests see the report, or
// with "unknown_nmi_panic" the panic.
static bool unclaimed_nmi_requested;

static int __init unclaimed_nmi_setup(char *s)
{
    (void)s;
    unclaimed_nmi_requested = true;
    return 1;
}
__setup("ktest_unclaimed_nmi", unclaimed_nmi_setup);

static int __init request_unclaimed_nmi(void)
{
    if (!unclaimed_nmi_requested)
        return 0;
    local_touch_nmi();
    unsigned int unknown = this_cpu_read(nmi_stats.unknown);
    request_nmi();
    if (!wait_for([&] { return this_cpu_read(nmi_stats.unknown) != unknown; }))
        pr_err("ktest: no NMI arrived\n");
    return 0;
}
late_initcall(request_unclaimed_nmi);
