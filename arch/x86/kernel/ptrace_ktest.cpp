// In-kernel tests of the debugger's register view and of the trap-flag
// bookkeeping of single-stepping.
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/process.h>
#include <x86/segment.h>
#include <x86/processor-flags.h>
#include "../../../mm/borrowed_space_ktest.h"
#include <x86/fpu-internal.h>
#include <uapi/tovra/sigcontext.h>
#include "ptrace_internal.h"

namespace {

#define REG(name) __builtin_offsetof(struct user_regs_struct, name)

// A stopped tracee: a task record and a stack of its own, whose user frame
// the tests read and write.
class tracee {
public:
    tracee()
    {
        stack_ = (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER);
        task_ = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
        if (!stack_ || !task_)
            return;
        task_->stack = stack_;
        spin_lock_init(&task_->alloc_lock);
        ((struct thread_info *)stack_)->task = task_;
        struct pt_regs *r = task_pt_regs(task_);
        r->cs = __USER_CS;
        r->ss = r->ds = r->es = __USER_DS;
        r->flags = X86_EFLAGS_IF | 0x2;
    }
    ~tracee()
    {
        if (task_)
            fpu_free(&task_->thread.fpu);
        if (stack_)
            free_pages((unsigned long)stack_, THREAD_SIZE_ORDER);
        kfree(task_);
    }
    bool ok() const { return stack_ && task_; }
    struct task_struct *task() const { return task_; }
    struct pt_regs *regs() const { return task_pt_regs(task_); }

private:
    void *stack_ = nullptr;
    struct task_struct *task_ = nullptr;
};

} // namespace

KTEST(ptrace_regs, putreg_refuses_selectors_that_raise_privilege)
{
    tracee t;
    KASSERT(t.ok());
    struct {
        unsigned long offset;
        unsigned long value;
        int want;
        unsigned long stored;   // what getreg then shows
    } cases[] = {
        { REG(cs), 0, -EIO, __USER_CS },
        { REG(cs), __KERNEL_CS, -EIO, __USER_CS },
        { REG(cs), 0x61, -EIO, __USER_CS },
        { REG(cs), __USER_CS, 0, __USER_CS },
        { REG(ss), 0, -EIO, __USER_DS },
        { REG(ss), __KERNEL_DS, -EIO, __USER_DS },
        { REG(ds), 0, 0, 0 },
        { REG(ds), __KERNEL_DS, -EIO, 0 },
        { REG(es), 0x10000 | __USER_DS, 0, __USER_DS },     // 16 bits kept
        { REG(fs), __KERNEL_PERCPU, -EIO, 0 },
        { REG(fs), 0x1237, 0, 0x1237 },                     // well-formed, maybe invalid
        { REG(gs), __USER_DS, 0, __USER_DS },
        { REG(gs), 0x68, -EIO, __USER_DS },
        { REG(ip), 0xdeadbeef, 0, 0xdeadbeef },
        { REG(orig_ax), 0xffffffff, 0, 0xffffffff },
    };
    for (auto &c : cases) {
        KEXPECT_EQ(putreg(t.task(), c.offset, c.value), c.want, "offset %lu value %lx", c.offset, c.value);
        KEXPECT_EQ(getreg(t.task(), c.offset), c.stored, "offset %lu value %lx", c.offset, c.value);
    }
    KEXPECT_EQ(t.task()->thread.gs, (unsigned long)__USER_DS, "a stopped task's gs is its saved one");
    KEXPECT_EQ(putreg(t.task(), 2, 0), -EIO);
    KEXPECT_EQ(putreg(t.task(), sizeof(struct user_regs_struct), 0), -EIO);
    KEXPECT_EQ(getreg(t.task(), sizeof(struct user_regs_struct)), 0UL);
}

KTEST(ptrace_regs, flags_take_only_user_bits_and_track_forced_tf)
{
    tracee t;
    KASSERT(t.ok());
    struct task_struct *p = t.task();
    struct pt_regs *r = t.regs();

    KEXPECT_EQ(putreg(p, REG(flags), 0xffffffffUL), 0);
    KEXPECT_EQ(r->flags, X86_EFLAGS_IF | 0x2UL | FLAG_MASK, "IOPL, VM, NT, IF stay the kernel's");
    KEXPECT_EQ(putreg(p, REG(flags), 0), 0);
    KEXPECT_EQ(r->flags, X86_EFLAGS_IF | 0x2UL);

    // The kernel stepping: the flag is hidden and survives a write without it.
    r->flags |= X86_EFLAGS_TF;
    set_tsk_thread_flag(p, TIF_FORCED_TF);
    KEXPECT_EQ(getreg(p, REG(flags)) & X86_EFLAGS_TF, 0UL);
    KEXPECT_EQ(putreg(p, REG(flags), X86_EFLAGS_CF), 0);
    KEXPECT_EQ(r->flags & (X86_EFLAGS_TF | X86_EFLAGS_CF), X86_EFLAGS_TF | X86_EFLAGS_CF);
    KEXPECT(test_tsk_thread_flag(p, TIF_FORCED_TF));
    // The debugger sets it: the program owns it now, and it stays at detach.
    KEXPECT_EQ(putreg(p, REG(flags), X86_EFLAGS_TF), 0);
    KEXPECT(!test_tsk_thread_flag(p, TIF_FORCED_TF));
    KEXPECT_EQ(getreg(p, REG(flags)) & X86_EFLAGS_TF, X86_EFLAGS_TF);
    set_tsk_thread_flag(p, TIF_SINGLESTEP);
    ptrace_detail::disable_single_step(p, r);
    KEXPECT_EQ(r->flags & X86_EFLAGS_TF, X86_EFLAGS_TF);
    KEXPECT(!test_tsk_thread_flag(p, TIF_SINGLESTEP));
}

KTEST(ptrace_regs, general_regset_round_trip)
{
    tracee t;
    KASSERT(t.ok());
    struct user_regs_struct in = {
        .bx = 1, .cx = 2, .dx = 3, .si = 4, .di = 5, .bp = 6, .ax = 7,
        .ds = __USER_DS, .es = 0, .fs = 0x33, .gs = 0x3b, .orig_ax = 11, .ip = 12,
        .cs = __USER_CS, .flags = X86_EFLAGS_CF | 0x40UL /* zero */, .sp = 0xbffff000, .ss = __USER_DS,
    };
    const struct user_regset_view *view = task_user_regset_view(t.task());
    KASSERT(view && view->n >= 1 && view->regsets[0].core_note_type == 1);
    const struct user_regset *gen = &view->regsets[0];
    KEXPECT_EQ(gen->n * gen->size, (unsigned)sizeof(struct user_regs_struct));
    KEXPECT_EQ(genregs_set(t.task(), gen, 0, sizeof(in), &in, nullptr), 0);
    struct user_regs_struct out;
    memset(&out, 0xff, sizeof(out));
    KEXPECT_EQ(genregs_get(t.task(), gen, 0, sizeof(out), &out, nullptr), 0);
    in.flags |= X86_EFLAGS_IF | 0x2;
    KEXPECT(!memcmp(&in, &out, sizeof(in)));

    // A partial range, and a write that stops at its first bad word.
    unsigned long pair[2] = { 0x99, 0 };
    KEXPECT_EQ(genregs_get(t.task(), gen, REG(ip), 8, pair, nullptr), 0);
    KEXPECT(pair[0] == 12 && pair[1] == __USER_CS);
    unsigned long bad[3] = { 0x1000, __KERNEL_CS, 0 };
    KEXPECT_EQ(genregs_set(t.task(), gen, REG(ip), sizeof(bad), bad, nullptr), -EIO);
    KEXPECT_EQ(t.regs()->ip, 0x1000UL);
    KEXPECT_EQ(t.regs()->cs, (unsigned long)__USER_CS);
    KEXPECT_EQ(t.regs()->flags, in.flags, "nothing after the bad word");
    KEXPECT_EQ(genregs_get(t.task(), gen, 64, 8, pair, nullptr), -EIO);
    KEXPECT_EQ(genregs_get(t.task(), gen, 2, 4, pair, nullptr), -EIO);
}

KTEST(ptrace_regs, register_names)
{
    KEXPECT_EQ(regs_query_register_offset("orig_ax"), 44);
    KEXPECT_EQ(regs_query_register_offset("ss"), 64);
    KEXPECT_EQ(regs_query_register_offset("eax"), -EINVAL);
    KEXPECT(!strcmp(regs_query_register_name(48), "ip"));
    KEXPECT(regs_query_register_name(68) == nullptr);
    KEXPECT(regs_query_register_name(2) == nullptr);
}

KTEST(ptrace_regs, single_step_trap_flag_bookkeeping)
{
    borrowed_space s;
    KASSERT(s.mm);
    constexpr unsigned long CODE = 0x10000000UL;
    KASSERT(vm_mmap(nullptr, CODE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == CODE);
    mm_segment_t old_fs = get_fs();
    set_fs(USER_DS);
    struct {
        const char *name;
        u8 code[4];
        bool program_tf;    // the program had set the flag itself
        bool want_block;    // branch stepping allowed
        bool tf_after_detach;
    } cases[] = {
        { "nop", { 0x90 }, false, true, false },
        { "popf", { 0x9d }, false, false, true },
        { "prefixed popf", { 0x66, 0x3e, 0x9d }, false, false, true },
        { "iret", { 0xcf }, false, false, true },
        { "prefix then other", { 0x66, 0x90, 0x9d }, false, true, false },
        { "program's own flag", { 0x90 }, true, false, true },
    };
    // A tracee of its own: a kernel thread's borrowed space cannot be read
    // as another task's.
    tracee t;
    KASSERT(t.ok());
    struct task_struct *me = t.task();
    me->mm = s.mm;
    for (auto &c : cases) {
        unsigned long ip = CODE + 0x100;
        KASSERT(!copy_to_user(user_ptr<void>(ip), c.code, sizeof(c.code)));
        struct pt_regs r = {};
        r.cs = __USER_CS;
        r.ip = ip;
        r.flags = X86_EFLAGS_IF | (c.program_tf ? X86_EFLAGS_TF : 0);
        KEXPECT_EQ(ptrace_detail::enable_single_step(me, &r), c.want_block, "%s", c.name);
        KEXPECT_EQ(r.flags & X86_EFLAGS_TF, X86_EFLAGS_TF, "%s", c.name);
        KEXPECT(test_tsk_thread_flag(me, TIF_SINGLESTEP), "%s", c.name);
        // Stepping on: the second enable sees the same flag.
        KEXPECT_EQ(ptrace_detail::enable_single_step(me, &r), c.want_block, "%s again", c.name);
        ptrace_detail::disable_single_step(me, &r);
        KEXPECT_EQ(r.flags & X86_EFLAGS_TF, c.tf_after_detach ? X86_EFLAGS_TF : 0UL, "%s", c.name);
        KEXPECT(!test_tsk_thread_flag(me, TIF_SINGLESTEP) && !test_tsk_thread_flag(me, TIF_FORCED_TF),
                "%s", c.name);
    }
    set_fs(old_fs);
}

KTEST(ptrace_regs, linear_ip_and_step_report)
{
    struct pt_regs r = {};
    r.ip = 0x10005;
    r.cs = 0x1234;
    r.flags = X86_EFLAGS_VM;
    KEXPECT_EQ(convert_ip_to_linear(current, &r), 0x12345UL);
    r.flags = 0;
    r.cs = __USER_CS;
    r.ip = 0x08048000;
    KEXPECT_EQ(convert_ip_to_linear(current, &r), 0x08048000UL, "global table: zero-based");

    borrowed_space s;
    KASSERT(s.mm);
    r.cs = 0x7;     // local table, entry 0, but there is no table
    KEXPECT_EQ(convert_ip_to_linear(current, &r), 0xffffffffUL);

    siginfo_t info;
    r.cs = __USER_CS;
    unsigned long trap_nr = current->thread.trap_nr;
    user_single_step_siginfo(current, &r, &info);
    KEXPECT(info.si_signo == SIGTRAP && info.si_code == TRAP_BRKPT);
    KEXPECT_EQ(info.si_addr.addr(), 0x08048000UL);
    KEXPECT_EQ(current->thread.trap_nr, 1UL);
    r.cs = __KERNEL_CS;
    user_single_step_siginfo(current, &r, &info);
    KEXPECT_EQ(info.si_addr.addr(), 0UL, "no kernel address");
    current->thread.trap_nr = trap_nr;
}

KTEST(ptrace_regs, view_lists_the_sets_in_note_order)
{
    const struct user_regset_view *view = task_user_regset_view(current);
    KASSERT(view->n == 6);
    KEXPECT(!strcmp(view->name, "i386") && view->e_machine == 3);
    const unsigned int notes[] = { 1, 2, 0x46e62b7f, 0x202, 0x200, 0x201 };
    for (unsigned int i = 0; i < 6; i++)
        KEXPECT_EQ(view->regsets[i].core_note_type, notes[i], "set %u", i);
    KEXPECT_EQ(view->regsets[1].n * view->regsets[1].size, (unsigned)sizeof(struct user_i387_struct));
    KEXPECT_EQ(view->regsets[3].n * 8, use_xsave() ? xstate_size : 0u, "XSAVE size set at boot");
}

KTEST(ptrace_regs, fpu_environment_round_trip_rebuilds_tags)
{
    tracee t;
    KASSERT(t.ok());
    if (!use_fxsr())
        return;
    struct task_struct *p = t.task();
    const struct user_regset *fp = &task_user_regset_view(p)->regsets[1];
    KEXPECT_EQ(fpregs_active(p, fp), 0, "no FPU use yet");

    // Physical registers 0-7 with TOP = 3: register i is stack slot (i - 3) & 7.
    struct user_i387_struct in = {};
    in.cwd = 0xffff027f;
    in.swd = 0xffff0000 | (3 << 11);
    in.fip = 0x08048000;
    in.fcs = (0x123 << 16) | 0x73;
    in.foo = 0x0804c000;
    in.fos = 0x7b;
    struct { u16 sig[4]; u16 exp; } regs[8] = {};
    regs[0] = { { 0, 0, 0, 0x8000 }, 0x3fff };     // 1.0: valid
    regs[1] = { { 0, 0, 0, 0 }, 0 };               // zero
    regs[2] = { { 0, 0, 0, 0x8000 }, 0x7fff };     // infinity: special
    regs[3] = { { 1, 0, 0, 0 }, 0 };               // denormal: special
    regs[4] = { { 0, 0, 0, 0x4000 }, 0x1234 };     // unnormal: special
    u32 tags[8] = { 0, 1, 2, 2, 2, 3, 3, 3 };
    u32 twd = 0xffff0000;
    for (unsigned int i = 0; i < 8; i++) {
        twd |= tags[i] << (2 * i);
        memcpy((u8 *)in.st_space + 10 * ((i - 3) & 7), &regs[i], 10);
    }
    in.twd = (long)twd;
    KEXPECT_EQ(fpregs_set(p, fp, 0, sizeof(in), &in, nullptr), 0);
    KEXPECT(fpregs_active(p, fp) > 0);
    struct user_i387_struct out;
    memset(&out, 0, sizeof(out));
    KEXPECT_EQ(fpregs_get(p, fp, 0, sizeof(out), &out, nullptr), 0);
    KEXPECT_EQ((u32)out.twd, twd, "tags from the registers' contents");
    KEXPECT_EQ((u32)out.cwd, 0xffff027fu);
    KEXPECT_EQ((u32)out.fcs, (0x123u << 16) | 0x73, "last opcode in the upper half");
    KEXPECT(out.fip == in.fip && out.foo == in.foo && out.fos == in.fos);
    for (unsigned int i = 0; i < 5; i++)
        KEXPECT(!memcmp((u8 *)out.st_space + 10 * ((i - 3) & 7), &regs[i], 10), "register %u", i);
    KEXPECT_EQ(p->thread.fpu.state->fxsave.fop, 0x123);

    // A partial write: the control word alone.
    long cwd = 0x37f;
    KEXPECT_EQ(fpregs_set(p, fp, 0, 4, &cwd, nullptr), 0);
    KEXPECT_EQ(fpregs_get(p, fp, 0, sizeof(out), &out, nullptr), 0);
    KEXPECT((u32)out.cwd == 0xffff037f && (u32)out.twd == twd && out.fip == in.fip);
    KEXPECT_EQ(fpregs_set(p, fp, 100, 12, &in, nullptr), -EIO);
}

KTEST(ptrace_regs, fxsave_set_drops_reserved_mxcsr_bits)
{
    tracee t;
    KASSERT(t.ok());
    struct task_struct *p = t.task();
    const struct user_regset *fx = &task_user_regset_view(p)->regsets[2];
    if (!use_fxsr()) {
        KEXPECT_EQ(xfpregs_get(p, fx, 0, 512, nullptr, nullptr), -ENODEV);
        return;
    }
    auto *img = (struct i387_fxsave_struct *)kzalloc(sizeof(struct i387_fxsave_struct), GFP_KERNEL);
    KASSERT(img);
    img->cwd = 0x37f;
    img->mxcsr = 0xffffffff;
    KEXPECT_EQ(xfpregs_set(p, fx, 0, 512, img, nullptr), 0);
    memset(img, 0, sizeof(*img));
    KEXPECT_EQ(xfpregs_get(p, fx, 0, 512, img, nullptr), 0);
    KEXPECT_EQ(img->mxcsr, mxcsr_feature_mask);
    KEXPECT_EQ(img->cwd, 0x37f);
    if (use_xsave()) {
        KEXPECT_EQ(p->thread.fpu.state->xsave.xsave_hdr.xstate_bv & XSTATE_FPSSE, (u64)XSTATE_FPSSE);
        const struct user_regset *xs = &task_user_regset_view(p)->regsets[3];
        u64 sw[6];
        KEXPECT_EQ(xstateregs_get(p, xs, 464, 48, sw, nullptr), 0);
        KEXPECT_EQ(sw[0], pcntxt_mask, "the enabled components for the debugger");
    }
    kfree(img);
}
