// Intel last-branch records: the ring of recent taken branches read at each
// counter interrupt and attached to samples as a branch stack, with the
// hardware branch filter where the model has one and a software filter
// that classifies each branch by its instruction.
#include "perf_event.h"
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/extable.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <x86/insn.h>
#include <x86/uaccess_32.h>

extern "C" {

enum {
    X86_BR_NONE = 0,
    X86_BR_USER = 1 << 0,
    X86_BR_KERNEL = 1 << 1,
    X86_BR_CALL = 1 << 2,
    X86_BR_RET = 1 << 3,
    X86_BR_SYSCALL = 1 << 4,
    X86_BR_SYSRET = 1 << 5,
    X86_BR_INT = 1 << 6,
    X86_BR_IRET = 1 << 7,
    X86_BR_JCC = 1 << 8,
    X86_BR_JMP = 1 << 9,
    X86_BR_IRQ = 1 << 10,
    X86_BR_IND_CALL = 1 << 11,
    X86_BR_ABORT = 1 << 12,
    X86_BR_IN_TX = 1 << 13,
    X86_BR_NO_TX = 1 << 14,
};

#define X86_BR_PLM (X86_BR_USER | X86_BR_KERNEL)
#define X86_BR_ANYTX (X86_BR_NO_TX | X86_BR_IN_TX)
#define X86_BR_ANY                                                                    \
    (X86_BR_CALL | X86_BR_RET | X86_BR_SYSCALL | X86_BR_SYSRET | X86_BR_INT |        \
     X86_BR_IRET | X86_BR_JCC | X86_BR_JMP | X86_BR_IRQ | X86_BR_ABORT | X86_BR_IND_CALL)
#define X86_BR_ALL (X86_BR_PLM | X86_BR_ANY)
#define X86_BR_ANY_CALL \
    (X86_BR_CALL | X86_BR_IND_CALL | X86_BR_SYSCALL | X86_BR_IRQ | X86_BR_INT)

// Hardware filter selection bits.
#define LBR_KERNEL (1 << 0)
#define LBR_USER (1 << 1)
#define LBR_JCC (1 << 2)
#define LBR_REL_CALL (1 << 3)
#define LBR_IND_CALL (1 << 4)
#define LBR_RETURN (1 << 5)
#define LBR_IND_JMP (1 << 6)
#define LBR_REL_JMP (1 << 7)
#define LBR_FAR (1 << 8)
#define LBR_SEL_MASK 0x1ff
#define LBR_NOT_SUPP (-1)
#define LBR_IGN 0
#define LBR_ANY (LBR_JCC | LBR_REL_CALL | LBR_IND_CALL | LBR_RETURN | LBR_REL_JMP | \
                 LBR_IND_JMP | LBR_FAR)

#define LBR_FROM_FLAG_MISPRED (1ULL << 63)
#define LBR_FROM_FLAG_IN_TX (1ULL << 62)
#define LBR_FROM_FLAG_ABORT (1ULL << 61)

#define PERF_SAMPLE_BRANCH_MAX_SHIFT 10

// Indexed by the bit number of the request.
// USER, KERNEL, HV, ANY, ANY_CALL, ANY_RETURN, IND_CALL, then the
// transaction bits.
static const int nhm_lbr_sel_map[PERF_SAMPLE_BRANCH_MAX_SHIFT] = {
    LBR_USER, LBR_KERNEL, LBR_IGN, LBR_ANY,
    // These parts record jumps together with calls and returns.
    LBR_REL_CALL | LBR_IND_CALL | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_RETURN | LBR_REL_JMP | LBR_IND_JMP | LBR_FAR,
    LBR_IND_CALL | LBR_IND_JMP, 0, 0, 0,
};

static const int snb_lbr_sel_map[PERF_SAMPLE_BRANCH_MAX_SHIFT] = {
    LBR_USER, LBR_KERNEL, LBR_IGN, LBR_ANY,
    LBR_REL_CALL | LBR_IND_CALL | LBR_FAR,
    LBR_RETURN | LBR_FAR,
    LBR_IND_CALL, 0, 0, 0,
};

static void __intel_pmu_lbr_enable(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (cpuc->lbr_sel)
        wrmsrl(MSR_LBR_SELECT, cpuc->lbr_sel->config);
    u64 debugctl;
    rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
    debugctl |= DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI;
    wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

static void __intel_pmu_lbr_disable(void)
{
    u64 debugctl;
    rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
    debugctl &= ~(DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);
    wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

void intel_pmu_lbr_reset(void)
{
    if (!x86_pmu.lbr_nr)
        return;
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        wrmsrl(x86_pmu.lbr_from + i, 0);
        if (x86_pmu.intel_cap.lbr_format != LBR_FORMAT_32)
            wrmsrl(x86_pmu.lbr_to + i, 0);
    }
}

void intel_pmu_lbr_enable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu.lbr_nr)
        return;
    // Another task's branches are not this one's to see.
    if (event->ctx->task && cpuc->lbr_context != event->ctx) {
        intel_pmu_lbr_reset();
        cpuc->lbr_context = event->ctx;
    }
    cpuc->br_sel = event->hw.branch_reg.reg;
    cpuc->lbr_users++;
}

void intel_pmu_lbr_disable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!x86_pmu.lbr_nr)
        return;
    cpuc->lbr_users--;
    WARN_ON_ONCE(cpuc->lbr_users < 0);
    if (cpuc->enabled && !cpuc->lbr_users) {
        __intel_pmu_lbr_disable();
        cpuc->lbr_context = nullptr;
    }
}

void intel_pmu_lbr_enable_all(void)
{
    if (this_cpu_ptr(&cpu_hw_events)->lbr_users)
        __intel_pmu_lbr_enable();
}

void intel_pmu_lbr_disable_all(void)
{
    if (this_cpu_ptr(&cpu_hw_events)->lbr_users)
        __intel_pmu_lbr_disable();
}

static u64 intel_pmu_lbr_tos(void)
{
    u64 tos;
    rdmsrl(x86_pmu.lbr_tos, tos);
    return tos;
}

static void intel_pmu_lbr_read_32(struct cpu_hw_events *cpuc)
{
    unsigned long mask = x86_pmu.lbr_nr - 1;
    u64 tos = intel_pmu_lbr_tos();
    int i;
    for (i = 0; i < x86_pmu.lbr_nr; i++) {
        unsigned long lbr_idx = (tos - i) & mask;
        u64 v;
        rdmsrl(x86_pmu.lbr_from + lbr_idx, v);
        cpuc->lbr_entries[i] = {};
        cpuc->lbr_entries[i].from = (u32)v;
        cpuc->lbr_entries[i].to = (u32)(v >> 32);
    }
    cpuc->lbr_stack.nr = i;
}

// Sign-extends from bit `top` (the address bits below the flags).
static u64 lbr_addr(u64 from, int top)
{
    int skip = 63 - top;
    return (u64)(((s64)from << skip) >> skip);
}

static void intel_pmu_lbr_read_64(struct cpu_hw_events *cpuc)
{
    unsigned long mask = x86_pmu.lbr_nr - 1;
    int lbr_format = x86_pmu.intel_cap.lbr_format;
    u64 tos = intel_pmu_lbr_tos();
    int out = 0;
    for (int i = 0; i < x86_pmu.lbr_nr; i++) {
        unsigned long lbr_idx = (tos - i) & mask;
        u64 from, to, mis = 0, pred = 0, in_tx = 0, abort = 0;
        rdmsrl(x86_pmu.lbr_from + lbr_idx, from);
        rdmsrl(x86_pmu.lbr_to + lbr_idx, to);
        if (lbr_format == LBR_FORMAT_EIP_FLAGS2) {
            mis = !!(from & LBR_FROM_FLAG_MISPRED);
            pred = !mis;
            in_tx = !!(from & LBR_FROM_FLAG_IN_TX);
            abort = !!(from & LBR_FROM_FLAG_ABORT);
            from = lbr_addr(from, 60);
        } else if (lbr_format == LBR_FORMAT_EIP_FLAGS) {
            mis = !!(from & LBR_FROM_FLAG_MISPRED);
            pred = !mis;
            from = lbr_addr(from, 62);
        }
        // An aborted transaction may leave two records of one branch.
        if (abort && x86_pmu.lbr_double_abort && out > 0)
            out--;
        auto &e = cpuc->lbr_entries[out++];
        e = {};
        e.from = from;
        e.to = to;
        e.mispred = mis;
        e.predicted = pred;
        e.in_tx = in_tx;
        e.abort = abort;
    }
    cpuc->lbr_stack.nr = out;
}

static int branch_type(unsigned long from, unsigned long to, int abort);

// Drops the records the event's filter does not ask for.
static void intel_pmu_lbr_filter(struct cpu_hw_events *cpuc)
{
    u64 br_sel = cpuc->br_sel;
    bool compress = false;
    if ((br_sel & X86_BR_ALL) == X86_BR_ALL)
        return;
    for (u64 i = 0; i < cpuc->lbr_stack.nr; i++) {
        auto &e = cpuc->lbr_entries[i];
        int type = branch_type((unsigned long)e.from, (unsigned long)e.to, (int)e.abort);
        if (type != X86_BR_NONE && (br_sel & X86_BR_ANYTX))
            type |= e.in_tx ? X86_BR_IN_TX : X86_BR_NO_TX;
        if (type == X86_BR_NONE || (br_sel & (u64)type) != (u64)type) {
            e.from = 0;
            compress = true;
        }
    }
    if (!compress)
        return;
    for (u64 i = 0; i < cpuc->lbr_stack.nr;) {
        if (!cpuc->lbr_entries[i].from) {
            for (u64 j = i; j + 1 < cpuc->lbr_stack.nr; j++)
                cpuc->lbr_entries[j] = cpuc->lbr_entries[j + 1];
            cpuc->lbr_stack.nr--;
            continue;
        }
        i++;
    }
}

void intel_pmu_lbr_read(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!cpuc->lbr_users)
        return;
    if (x86_pmu.intel_cap.lbr_format == LBR_FORMAT_32)
        intel_pmu_lbr_read_32(cpuc);
    else
        intel_pmu_lbr_read_64(cpuc);
    intel_pmu_lbr_filter(cpuc);
}

// ---- Filters ----------------------------------------------------------------

static void intel_pmu_setup_sw_lbr_filter(struct perf_event *event)
{
    u64 br_type = event->attr.branch_sample_type;
    int mask = 0;
    if (br_type & PERF_SAMPLE_BRANCH_USER)
        mask |= X86_BR_USER;
    if (br_type & PERF_SAMPLE_BRANCH_KERNEL)
        mask |= X86_BR_KERNEL;
    if (br_type & PERF_SAMPLE_BRANCH_ANY)
        mask |= X86_BR_ANY;
    if (br_type & PERF_SAMPLE_BRANCH_ANY_CALL)
        mask |= X86_BR_ANY_CALL;
    if (br_type & PERF_SAMPLE_BRANCH_ANY_RETURN)
        mask |= X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET;
    if (br_type & PERF_SAMPLE_BRANCH_IND_CALL)
        mask |= X86_BR_IND_CALL;
    if (br_type & PERF_SAMPLE_BRANCH_ABORT_TX)
        mask |= X86_BR_ABORT;
    if (br_type & PERF_SAMPLE_BRANCH_IN_TX)
        mask |= X86_BR_IN_TX;
    if (br_type & PERF_SAMPLE_BRANCH_NO_TX)
        mask |= X86_BR_NO_TX;
    event->hw.branch_reg.reg = (unsigned int)mask;
}

static int intel_pmu_setup_hw_lbr_filter(struct perf_event *event)
{
    u64 br_type = event->attr.branch_sample_type;
    u64 mask = 0;
    for (int i = 0; i < PERF_SAMPLE_BRANCH_MAX_SHIFT; i++) {
        if (!(br_type & (1ULL << i)))
            continue;
        int v = x86_pmu.lbr_sel_map[i];
        if (v == LBR_NOT_SUPP)
            return -EOPNOTSUPP;
        if (v != LBR_IGN)
            mask |= (u64)v;
    }
    struct hw_perf_event_extra *reg = &event->hw.branch_reg;
    reg->idx = EXTRA_REG_LBR;
    // The hardware suppresses the kinds whose bits are set.
    reg->config = ~mask & x86_pmu.lbr_sel_mask;
    return 0;
}

int intel_pmu_setup_lbr_filter(struct perf_event *event)
{
    if (!x86_pmu.lbr_nr)
        return -EOPNOTSUPP;
    intel_pmu_setup_sw_lbr_filter(event);
    if (x86_pmu.lbr_sel_map)
        return intel_pmu_setup_hw_lbr_filter(event);
    return 0;
}

// ---- Classifying a branch ---------------------------------------------------

static bool kernel_ip(unsigned long ip)
{
    return ip > PAGE_OFFSET;
}

static int branch_type(unsigned long from, unsigned long to, int abort)
{
    unsigned char buf[16];
    const unsigned char *p;
    int ret = X86_BR_NONE;
    int to_plm = kernel_ip(to) ? X86_BR_KERNEL : X86_BR_USER;
    int from_plm = kernel_ip(from) ? X86_BR_KERNEL : X86_BR_USER;
    if (from == 0 || to == 0)
        return X86_BR_NONE;
    if (abort)
        return X86_BR_ABORT | to_plm;
    if (from_plm == X86_BR_USER) {
        if (!current->mm)
            return X86_BR_NONE;
        // From the NMI: a copy that fails instead of faulting.
        if (copy_from_user_nmi(buf, user_ptr<const void>(from), sizeof(buf)))
            return X86_BR_NONE;
        p = buf;
    } else {
        if (!kernel_text_address(from))
            return X86_BR_NONE;
        p = (const unsigned char *)from;
    }
    // Legacy prefixes do not change the kind of a branch.
    for (int n = 0; n < 4; n++) {
        unsigned char b = p[0];
        if (b == 0x66 || b == 0x67 || b == 0xf0 || b == 0xf2 || b == 0xf3 || b == 0x2e ||
            b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65)
            p++;
        else
            break;
    }
    unsigned char op = p[0];
    switch (op) {
    case 0x0f:
        switch (p[1]) {
        case 0x05:
        case 0x34:
            ret = X86_BR_SYSCALL;
            break;
        case 0x07:
        case 0x35:
            ret = X86_BR_SYSRET;
            break;
        default:
            if (p[1] >= 0x80 && p[1] <= 0x8f)
                ret = X86_BR_JCC;
        }
        break;
    case 0x70 ... 0x7f:
        ret = X86_BR_JCC;
        break;
    case 0xc2:
    case 0xc3:
    case 0xca:
    case 0xcb:
        ret = X86_BR_RET;
        break;
    case 0xcf:
        ret = X86_BR_IRET;
        break;
    case 0xcc ... 0xce:
        ret = X86_BR_INT;
        break;
    case 0xe8:
    case 0x9a:
        ret = X86_BR_CALL;
        break;
    case 0xe0 ... 0xe3:
        ret = X86_BR_JCC;
        break;
    case 0xe9 ... 0xeb:
        ret = X86_BR_JMP;
        break;
    case 0xff: {
        int reg = (p[1] >> 3) & 7;
        if (reg == 2 || reg == 3)
            ret = X86_BR_IND_CALL;
        else if (reg == 4 || reg == 5)
            ret = X86_BR_JMP;
        break;
    }
    }
    // User code entering the kernel other than by a call gate is an
    // interrupt.
    if (from_plm == X86_BR_USER && to_plm == X86_BR_KERNEL && ret != X86_BR_SYSCALL &&
        ret != X86_BR_INT)
        ret = X86_BR_IRQ;
    if (ret != X86_BR_NONE)
        ret |= to_plm;
    return ret;
}

extern "C" int intel_pmu_lbr_branch_type(unsigned long from, unsigned long to, int abort)
{
    return branch_type(from, to, abort);
}

// ---- Model set-ups ----------------------------------------------------------

void intel_pmu_lbr_init_core(void)
{
    x86_pmu.lbr_nr = 4;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_CORE_FROM;
    x86_pmu.lbr_to = MSR_LBR_CORE_TO;
    pr_cont("4-deep LBR, ");
}

void intel_pmu_lbr_init_nhm(void)
{
    x86_pmu.lbr_nr = 16;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_NHM_FROM;
    x86_pmu.lbr_to = MSR_LBR_NHM_TO;
    x86_pmu.lbr_sel_mask = LBR_SEL_MASK;
    x86_pmu.lbr_sel_map = nhm_lbr_sel_map;
    pr_cont("16-deep LBR, ");
}

void intel_pmu_lbr_init_snb(void)
{
    x86_pmu.lbr_nr = 16;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_NHM_FROM;
    x86_pmu.lbr_to = MSR_LBR_NHM_TO;
    x86_pmu.lbr_sel_mask = LBR_SEL_MASK;
    x86_pmu.lbr_sel_map = snb_lbr_sel_map;
    pr_cont("16-deep LBR, ");
}

void intel_pmu_lbr_init_atom(void)
{
    // Erratum: the records of early steppings are not to be trusted.
    if (boot_cpu_data.x86_model == 28 && boot_cpu_data.x86_mask < 10) {
        pr_cont("LBR disabled due to erratum");
        return;
    }
    x86_pmu.lbr_nr = 8;
    x86_pmu.lbr_tos = MSR_LBR_TOS;
    x86_pmu.lbr_from = MSR_LBR_CORE_FROM;
    x86_pmu.lbr_to = MSR_LBR_CORE_TO;
    pr_cont("8-deep LBR, ");
}

} // extern "C"
