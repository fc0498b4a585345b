// Kernel probes on x86 on small functions of known shape: the fix-ups
// after the copied instruction ran out of line (relative call, PUSHF, RET,
// a relative jump, an IF-modifying CLI), a fault in the copied instruction
// retried at the probe address, a fault inside a handler, a probe hit
// inside another's handler, and which addresses may be probed at all.
#include <tovra/ktest.h>
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <x86/irqflags.h>
#include <tovra/preempt.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/errno.h>
#include <tovra/extable.h>
#include <tovra/cpumask.h>
#include <x86/alternative.h>
#include <x86/extable.h>
#include <x86/insn.h>
#include <x86/processor-flags.h>

extern "C" {
unsigned long kpt_call(void);
extern char kpt_call_ret[];
extern char kpt_callee[];
unsigned long kpt_pushf(void);
unsigned long kpt_ret(void);
extern char kpt_ret_insn[];
unsigned long kpt_jmp(void);
unsigned long kpt_cli_flags(void);
long kpt_load(const unsigned long *p);
extern char kpt_load_insn[];
}

// Each function is global and typed so that the symbol table knows its
// start, as it knows any kernel function's.
asm(".pushsection .text\n"
    ".globl kpt_call\n.type kpt_call, @function\n"
    "kpt_call:\n\t"
    "call kpt_callee\n"
    ".globl kpt_call_ret\n"
    "kpt_call_ret:\n\t"
    "ret\n"
    ".size kpt_call, . - kpt_call\n"
    ".globl kpt_callee\n.type kpt_callee, @function\n"
    "kpt_callee:\n\t"
    "movl (%esp), %eax\n\t"     // the return address it was given
    "ret\n"
    ".size kpt_callee, . - kpt_callee\n"
    ".globl kpt_pushf\n.type kpt_pushf, @function\n"
    "kpt_pushf:\n\t"
    "pushf\n\t"
    "popl %eax\n\t"
    "ret\n"
    ".size kpt_pushf, . - kpt_pushf\n"
    ".globl kpt_ret\n.type kpt_ret, @function\n"
    "kpt_ret:\n\t"
    "movl $7, %eax\n"
    ".globl kpt_ret_insn\n"
    "kpt_ret_insn:\n\t"
    "ret\n"
    ".size kpt_ret, . - kpt_ret\n"
    ".globl kpt_jmp\n.type kpt_jmp, @function\n"
    "kpt_jmp:\n\t"
    "jmp 1f\n\t"
    "movl $1, %eax\n\t"
    "ret\n"
    "1:\tmovl $2, %eax\n\t"
    "ret\n"
    ".size kpt_jmp, . - kpt_jmp\n"
    ".globl kpt_cli_flags\n.type kpt_cli_flags, @function\n"
    "kpt_cli_flags:\n\t"
    "cli\n\t"
    "pushf\n\t"
    "popl %eax\n\t"
    "ret\n"
    ".size kpt_cli_flags, . - kpt_cli_flags\n"
    ".globl kpt_load\n.type kpt_load, @function\n"
    "kpt_load:\n\t"
    "movl 4(%esp), %eax\n"
    ".globl kpt_load_insn\n"
    "kpt_load_insn:\n\t"
    "movl (%eax), %eax\n\t"
    "ret\n"
    "kpt_load_fixup:\n\t"
    "movl $-14, %eax\n\t"
    "ret\n"
    ".size kpt_load, . - kpt_load\n"
    _ASM_EXTABLE(kpt_load_insn, kpt_load_fixup)
    ".popsection\n");

namespace {

struct probe_counts {
    int pre;
    int post;
    unsigned long post_ip;
    unsigned long post_flags;
};
probe_counts counts;

int count_pre(struct kprobe *p, struct pt_regs *regs)
{
    counts.pre++;
    return 0;
}

void count_post(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
    counts.post++;
    counts.post_ip = regs->ip;
    counts.post_flags = regs->flags;
}

// A probe with counting handlers on addr, removed at the end of the scope.
class counted_probe {
public:
    explicit counted_probe(void *addr)
    {
        counts = {};
        kp_.addr = (kprobe_opcode_t *)addr;
        kp_.pre_handler = count_pre;
        kp_.post_handler = count_post;
        err = register_kprobe(&kp_);
    }
    ~counted_probe()
    {
        if (!err)
            unregister_kprobe(&kp_);
    }
    counted_probe(const counted_probe &) = delete;
    counted_probe &operator=(const counted_probe &) = delete;
    struct kprobe kp_ = {};
    int err;
};

} // namespace

// The preemption depth and the probe state must come back as they were.
#define EXPECT_CLEAN(depth)                    \
    do {                                       \
        KEXPECT_EQ(preempt_count(), depth);    \
        KEXPECT(!kprobe_running());            \
    } while (0)

KTEST(kprobes_x86, out_of_line_fixups_leave_the_state_of_running_in_place)
{
    int depth = preempt_count();
    {
        // The callee's return address is the probed call's, not the slot's.
        counted_probe p((void *)kpt_call);
        KASSERT(p.err == 0, "%d", p.err);
        KEXPECT_EQ(kpt_call(), (unsigned long)kpt_call_ret);
        KEXPECT_EQ(counts.pre, 1);
        KEXPECT_EQ(counts.post, 1);
        KEXPECT_EQ(counts.post_ip, (unsigned long)kpt_callee);
    }
    {
        // A RET leaves the instruction pointer where the return put it.
        counted_probe p(kpt_ret_insn);
        KASSERT(p.err == 0, "%d", p.err);
        KEXPECT_EQ(kpt_ret(), 7ul);
        KEXPECT_EQ(counts.post, 1);
        KEXPECT(kernel_text_address(counts.post_ip) &&
                    !(counts.post_ip >= (unsigned long)kpt_ret &&
                      counts.post_ip <= (unsigned long)kpt_ret_insn),
                "%lx", counts.post_ip);
    }
    {
        // A taken relative jump lands at its target beside the probe.
        counted_probe p((void *)kpt_jmp);
        KASSERT(p.err == 0, "%d", p.err);
        KEXPECT_EQ(kpt_jmp(), 2ul);
        KEXPECT_EQ(counts.post, 1);
    }
    {
        // PUSHF stores the flags of the context that hit the probe, not
        // the single step's TF and cleared IF.
        counted_probe p((void *)kpt_pushf);
        KASSERT(p.err == 0, "%d", p.err);
        unsigned long on = kpt_pushf();
        KEXPECT(on & X86_EFLAGS_IF, "%lx", on);
        KEXPECT(!(on & X86_EFLAGS_TF), "%lx", on);
        unsigned long off;
        {
            unsigned long f;
            local_irq_save(f);
            off = kpt_pushf();
            local_irq_restore(f);
        }
        KEXPECT(!(off & (X86_EFLAGS_IF | X86_EFLAGS_TF)), "%lx", off);
        KEXPECT_EQ(counts.pre, 2);
        // The interrupted context gets its own flags back after the step.
        KEXPECT(!(counts.post_flags & X86_EFLAGS_TF) && !(counts.post_flags & X86_EFLAGS_IF),
                "%lx", counts.post_flags);
    }
    {
        // CLI stepped out of line stays in force: the step may not set IF
        // again from the context's saved flags.
        counted_probe p((void *)kpt_cli_flags);
        KASSERT(p.err == 0, "%d", p.err);
        KASSERT(!irqs_disabled());
        unsigned long f = kpt_cli_flags();
        bool was_off = irqs_disabled();
        local_irq_enable();
        KEXPECT(!(f & X86_EFLAGS_IF), "%lx", f);
        KEXPECT(was_off);
        KEXPECT_EQ(counts.post, 1);
    }
    EXPECT_CLEAN(depth);
}

KTEST(kprobes_x86, a_fault_in_the_copy_is_retried_at_the_probe)
{
    int depth = preempt_count();
    counted_probe p(kpt_load_insn);
    KASSERT(p.err == 0, "%d", p.err);
    unsigned long word = 0x1234;
    KEXPECT_EQ(kpt_load(&word), 0x1234l);
    KEXPECT_EQ(counts.post, 1);
    // Unmapped: the copy faults, the fault is taken again at the probe
    // address and its fix-up found there.
    KEXPECT_EQ(kpt_load((const unsigned long *)16), (long)-EFAULT);
    KEXPECT_EQ(counts.pre, 2);
    KEXPECT_EQ(counts.post, 1);
    EXPECT_CLEAN(depth);
    KEXPECT(!irqs_disabled());
}

namespace {

struct kprobe inner_kp;
int inner_pre_runs;
unsigned long inner_result;

int inner_pre(struct kprobe *p, struct pt_regs *regs)
{
    inner_pre_runs++;
    return 0;
}

// A handler that runs a probed function and faults on a user address.
int outer_pre(struct kprobe *p, struct pt_regs *regs)
{
    inner_result = kpt_jmp();
    unsigned long v;
    if (copy_from_user(&v, user_ptr<const void>(16ul), sizeof(v)))
        inner_result += 100;
    return 0;
}

} // namespace

KTEST(kprobes_x86, a_probe_inside_a_handler_is_missed_and_faults_in_handlers_are_fixed_up)
{
    int depth = preempt_count();
    inner_kp = {};
    inner_kp.addr = (kprobe_opcode_t *)kpt_jmp;
    inner_kp.pre_handler = inner_pre;
    inner_pre_runs = 0;
    inner_result = 0;
    KASSERT(register_kprobe(&inner_kp) == 0);
    struct kprobe outer = {};
    outer.addr = (kprobe_opcode_t *)kpt_ret;
    outer.pre_handler = outer_pre;
    KASSERT(register_kprobe(&outer) == 0);

    KEXPECT_EQ(kpt_ret(), 7ul);
    // The inner probe was stepped but its handler not run.
    KEXPECT_EQ(inner_result, 102ul);
    KEXPECT_EQ(inner_pre_runs, 0);
    KEXPECT_EQ(inner_kp.nmissed, 1ul);
    // The user access faulted inside the handler: one miss, fixed up.
    KEXPECT_EQ(outer.nmissed, 1ul);
    // Outside any handler it runs normally.
    KEXPECT_EQ(kpt_jmp(), 2ul);
    KEXPECT_EQ(inner_pre_runs, 1);

    unregister_kprobe(&outer);
    unregister_kprobe(&inner_kp);
    EXPECT_CLEAN(depth);
}

KTEST(kprobes_x86, only_instruction_boundaries_outside_patch_sites_are_probed)
{
    struct insn insn;
    kernel_insn_init(&insn, (const void *)kpt_call);
    insn_get_length(&insn);
    KASSERT(insn.length == 5);
    struct {
        const char *what;
        void *addr;
        int err;
    } cases[] = {
        {"inside the call's displacement", (char *)kpt_call + 2, -EILSEQ},
        {"the call's last byte", (char *)kpt_call + 4, -EILSEQ},
        {"the instruction after it", (char *)kpt_call + 5, 0},
        {"a lock prefix the uniprocessor patch owns",
         // One possible CPU frees the table at start-up.
         num_possible_cpus() > 1 && (void *)__smp_locks != (void *)__smp_locks_end
             ? (char *)__smp_locks + *__smp_locks
             : nullptr,
         -EINVAL},
    };
    for (auto &c : cases) {
        if (!c.addr)
            continue;
        struct kprobe kp = {};
        kp.addr = (kprobe_opcode_t *)c.addr;
        int err = register_kprobe(&kp);
        KEXPECT_EQ(err, c.err, "%s", c.what);
        if (!err)
            unregister_kprobe(&kp);
    }
}
