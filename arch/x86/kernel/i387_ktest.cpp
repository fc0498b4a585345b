// Each thread's x87, SSE and AVX registers survive switches, kernel FPU
// sections and fork, under whichever switching policy and save format this
// boot uses (the CTest entries boot lazy and eager, FNSAVE, FXSAVE, XSAVE).
#include <tovra/ktest.h>
#include <tovra/syscalls.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <x86/fpu-internal.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <x86/segment.h>

namespace {

// What a thread keeps in its registers. ymm[i] is the whole 256-bit
// register: its low half is xmm i.
struct fpu_image {
    s32 st[4];              // st[3] ends on top of the stack
    u16 fcw;
    u32 mxcsr;
    u32 ymm[8][8];
};

bool has_sse() { return cpu_has(&boot_cpu_data, X86_FEATURE_XMM); }
bool has_avx() { return use_xsave() && (pcntxt_mask & XSTATE_YMM); }

fpu_image make_image(u32 seed)
{
    fpu_image im = {};
    for (int i = 0; i < 4; i++)
        im.st[i] = (s32)(seed * 2654435761u + (u32)i * 977u) >> 4;
    // Rounding mode and precision differ from the initial 0x37f.
    im.fcw = (seed & 1) ? 0x0b7f : 0x077f;
    im.mxcsr = (seed & 1) ? 0x3f80 : 0x5f80;
    for (int r = 0; r < 8; r++)
        for (int w = 0; w < 8; w++)
            im.ymm[r][w] = seed ^ (0x01010101u * (u32)(r * 8 + w + 1));
    return im;
}

#define XMM_OP(insn, r, mem) asm volatile(insn " %0, %%xmm" #r : : "m"(mem))
#define XMM_ST(insn, r, mem) asm volatile(insn " %%xmm" #r ", %0" : "=m"(mem))
#define YMM_OP(r, mem) asm volatile("vmovups %0, %%ymm" #r : : "m"(mem))
#define YMM_ST(r, mem) asm volatile("vmovups %%ymm" #r ", %0" : "=m"(mem))
#define EACH_REG(M, ...) M(0, __VA_ARGS__) M(1, __VA_ARGS__) M(2, __VA_ARGS__) M(3, __VA_ARGS__) \
                         M(4, __VA_ARGS__) M(5, __VA_ARGS__) M(6, __VA_ARGS__) M(7, __VA_ARGS__)
#define LOAD_XMM(r, im) XMM_OP("movups", r, (im).ymm[r][0]);
#define SAVE_XMM(r, im) XMM_ST("movups", r, (im).ymm[r][0]);
#define LOAD_YMM(r, im) YMM_OP(r, (im).ymm[r][0]);
#define SAVE_YMM(r, im) YMM_ST(r, (im).ymm[r][0]);

// The compiler never uses these registers in the kernel: they stay as the
// asm left them.
void load_image(const fpu_image &im)
{
    asm volatile("fninit; fldcw %0" : : "m"(im.fcw));
    for (int i = 0; i < 4; i++)
        asm volatile("fildl %0" : : "m"(im.st[i]));
    if (has_sse()) {
        asm volatile("ldmxcsr %0" : : "m"(im.mxcsr));
        if (has_avx()) {
            EACH_REG(LOAD_YMM, im)
        } else {
            EACH_REG(LOAD_XMM, im)
        }
    }
}

// Reads the registers back without changing them.
fpu_image read_image()
{
    fpu_image im = {};
    asm volatile("fnstcw %0" : "=m"(im.fcw));
    for (int i = 3; i >= 0; i--)
        asm volatile("fistpl %0" : "=m"(im.st[i]));
    for (int i = 0; i < 4; i++)
        asm volatile("fildl %0" : : "m"(im.st[i]));
    if (has_sse()) {
        asm volatile("stmxcsr %0" : "=m"(im.mxcsr));
        if (has_avx()) {
            EACH_REG(SAVE_YMM, im)
        } else {
            EACH_REG(SAVE_XMM, im)
        }
    }
    return im;
}

// Where a read image differs from the expected one; 0 when it does not.
const char *image_diff(const fpu_image &got, const fpu_image &want)
{
    for (int i = 0; i < 4; i++)
        if (got.st[i] != want.st[i])
            return "x87 stack";
    if (got.fcw != want.fcw)
        return "x87 control word";
    if (!has_sse())
        return nullptr;
    if (got.mxcsr != want.mxcsr)
        return "MXCSR";
    int words = has_avx() ? 8 : 4;
    for (int r = 0; r < 8; r++)
        for (int w = 0; w < words; w++)
            if (got.ymm[r][w] != want.ymm[r][w])
                return w < 4 ? "SSE register" : "AVX upper half";
    return nullptr;
}

// Uses every register inside a kernel FPU section and checks them there.
bool clobber_in_kernel_section(u32 seed)
{
    fpu_image junk = make_image(seed ^ 0xa5a5a5a5u);
    kernel_fpu_begin();
    load_image(junk);
    bool ok = !image_diff(read_image(), junk);
    asm volatile("fninit");
    kernel_fpu_end();
    return ok;
}

constexpr int ROUNDS = 150;

struct turns {
    struct completion turn[2];
    struct completion done;
    int bad_rounds[2];
    const char *first_diff[2];
    int bad_sections[2];
    int preloaded_from[2];      // first round switched in with the state loaded
    int unloaded_after[2];      // a later round switched in without it
    // Lazy mode: a switch-in whose loading disagreed with the use count.
    int wrong_preloads[2];
    int wrong_round[2], wrong_count[2];
    bool had_state[2];
};

struct player {
    struct turns *t;
    int me;
    bool owns_state;            // false: the FPU only inside kernel sections
};

void note_diff(struct turns *t, int me, const char *d)
{
    if (!d)
        return;
    if (!t->bad_rounds[me]++)
        t->first_diff[me] = d;
}

int player_fn(void *arg)
{
    auto *p = (struct player *)arg;
    struct turns *t = p->t;
    int me = p->me;
    const u32 seed = 0x9e3779b9u * (u32)(me + 1);
    fpu_image mine = make_image(seed);
    t->preloaded_from[me] = -1;
    t->unloaded_after[me] = -1;

    wait_for_completion(&t->turn[me]);
    if (p->owns_state)
        load_image(mine);
    for (int i = 0; i < ROUNDS; i++) {
        complete(&t->turn[!me]);
        wait_for_completion(&t->turn[me]);
        // Before any FPU instruction: was the state loaded at switch-in?
        if (p->owns_state) {
            bool loaded = current->thread.fpu.has_fpu;
            if (loaded) {
                if (t->preloaded_from[me] < 0)
                    t->preloaded_from[me] = i;
            } else if (t->preloaded_from[me] >= 0 && t->unloaded_after[me] < 0) {
                t->unloaded_after[me] = i;
            }
            // The switch loads the state when the count was above five and
            // then adds one (the 8-bit count may wrap to 0 there; a reset
            // leaves 0 unloaded). A tick that preempts the thread while a
            // kernel section has its state saved resets the count, so the
            // round of the first load alone depends on the host's speed.
            u8 count = current->thread.fpu_counter;
            bool agrees = loaded ? count == 0 || count > 6 : count <= 5;
            if (!use_eager_fpu() && !agrees && !t->wrong_preloads[me]++) {
                t->wrong_round[me] = i;
                t->wrong_count[me] = count;
            }
            note_diff(t, me, image_diff(read_image(), mine));
        }
        if (!clobber_in_kernel_section(seed + (u32)i))
            t->bad_sections[me]++;
        if (p->owns_state)
            note_diff(t, me, image_diff(read_image(), mine));
    }
    t->had_state[me] = tsk_used_math(current) || current->thread.fpu.state;
    asm volatile("fninit");
    complete(&t->turn[!me]);
    complete(&t->done);
    return wait_for_stop();
}

// Runs the two players to their end; false if one could not start.
bool play(struct turns *t, bool owner0, bool owner1)
{
    memset(t, 0, sizeof(*t));
    for (auto &c : t->turn)
        init_completion(&c);
    init_completion(&t->done);
    struct player pl[2] = { { t, 0, owner0 }, { t, 1, owner1 } };
    struct task_struct *th[2];
    for (int i = 0; i < 2; i++) {
        // Both on this CPU: the switches between them are what the case
        // counts. At the top real-time priority no tick or wake-up preempts
        // them, so that the lazy mode's use count (reset by a switch-out
        // while a kernel section has the state saved) climbs as on an idle
        // machine however slow this one is.
        th[i] = locking_ktest::make_fifo_thread(player_fn, &pl[i], 0, i ? "fpu-player/1" : "fpu-player/0");
        if (IS_ERR(th[i])) {
            if (i)
                kthread_stop(th[0]);
            return false;
        }
        wake_up_process(th[i]);
    }
    complete(&t->turn[0]);
    wait_for_completion(&t->done);
    wait_for_completion(&t->done);
    for (int i = 0; i < 2; i++)
        kthread_stop(th[i]);
    return true;
}

} // namespace

KTEST(fpu, threads_keep_their_x87_sse_and_avx_registers_across_switches)
{
    static struct turns t;
    KASSERT(play(&t, true, true));
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(t.bad_rounds[i], 0, "thread %d: first difference in the %s", i,
                   t.first_diff[i] ? t.first_diff[i] : "-");
        KEXPECT_EQ(t.bad_sections[i], 0, "thread %d", i);
        // Eager mode loads the state at every switch; lazy mode after more
        // than five switches in a row that used it.
        if (use_eager_fpu()) {
            KEXPECT_EQ(t.preloaded_from[i], 0, "thread %d", i);
            KEXPECT_EQ(t.unloaded_after[i], -1, "thread %d", i);
        } else {
            KEXPECT(t.preloaded_from[i] > 0, "thread %d preloaded from round %d", i,
                    t.preloaded_from[i]);
            KEXPECT_EQ(t.wrong_preloads[i], 0, "thread %d: first in round %d with count %d", i,
                       t.wrong_round[i], t.wrong_count[i]);
        }
    }
}

KTEST(fpu, kernel_sections_of_another_thread_leave_the_owners_registers)
{
    static struct turns t;
    KASSERT(play(&t, true, false));
    KEXPECT_EQ(t.bad_rounds[0], 0, "first difference in the %s",
               t.first_diff[0] ? t.first_diff[0] : "-");
    KEXPECT_EQ(t.bad_sections[0] + t.bad_sections[1], 0);
    // A thread that uses the FPU only in kernel sections never gets a
    // state of its own in lazy mode; in eager mode every thread has one.
    KEXPECT_EQ(t.had_state[1], use_eager_fpu());
}

namespace {

struct fork_report {
    struct completion go;
    fpu_image seen;
    bool clobbered_ok;
};

int fork_child(void *arg)
{
    auto *r = (struct fork_report *)arg;
    wait_for_completion(&r->go);
    r->seen = read_image();
    // The child's own values must not reach the parent.
    fpu_image other = make_image(0x13572468u);
    load_image(other);
    r->clobbered_ok = !image_diff(read_image(), other);
    asm volatile("fninit");
    return 0;
}

} // namespace

KTEST(fpu, fork_copies_the_creators_registers_and_leaves_them_live)
{
    static struct fork_report r;        // off the stack
    memset(&r, 0, sizeof(r));
    init_completion(&r.go);
    DECLARE_COMPLETION_ONSTACK(exited);
    fpu_image mine = make_image(0x2468ace0u);
    load_image(mine);

    pid_t pid = kernel_thread(fork_child, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 1, "pid=%d", pid);
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    KASSERT(p);
    // The creator goes on using its registers after the copy was taken:
    // those values, not the copy, must come back after the child ran.
    fpu_image later = make_image(0x1234abcdu);
    load_image(later);
    p->vfork_done = &exited;
    complete(&r.go);
    wait_for_completion(&exited);
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), pid);
    put_task_struct(p);

    const char *child = image_diff(r.seen, mine);
    KEXPECT(!child, "the child's %s differs from its creator's", child);
    KEXPECT(r.clobbered_ok);
    const char *own = image_diff(read_image(), later);
    KEXPECT(!own, "the creator's %s changed", own);
    asm volatile("fninit");
}

KTEST(fpu, set_up_matches_the_processor_and_the_options)
{
    // The state area holds what this processor saves.
    if (use_xsave()) {
        u32 a = XSTATE_CPUID, b, c = 0, d;
        native_cpuid(&a, &b, &c, &d);
        KEXPECT_EQ(xgetbv(XCR_XFEATURE_ENABLED_MASK), pcntxt_mask);
        KEXPECT_EQ(xstate_size, b, "the size for the enabled components");
        KEXPECT((pcntxt_mask & XSTATE_FPSSE) == XSTATE_FPSSE);
        KEXPECT(read_cr4() & X86_CR4_OSXSAVE);
        // Bound registers only with eager switching.
        if (pcntxt_mask & XSTATE_EAGER)
            KEXPECT(use_eager_fpu());
        if (eagerfpu == eagerfpu_mode::DISABLE)
            KEXPECT_EQ(pcntxt_mask & XSTATE_EAGER, 0ULL, "mask %#llx", pcntxt_mask);
    } else if (use_fxsr()) {
        KEXPECT_EQ(xstate_size, 512u);
    } else {
        KEXPECT_EQ(xstate_size, 112u);
    }
    KEXPECT_EQ(!!(read_cr4() & X86_CR4_OSFXSR), use_fxsr());
    KEXPECT_EQ(!!(read_cr4() & X86_CR4_OSXMMEXCPT), has_sse());
    KEXPECT(!(read_cr0() & X86_CR0_EM));
    KEXPECT(cpu_has(&boot_cpu_data, X86_FEATURE_FPU));
    if (eagerfpu == eagerfpu_mode::ENABLE)
        KEXPECT(use_eager_fpu());
    if (eagerfpu == eagerfpu_mode::DISABLE)
        KEXPECT(!use_eager_fpu());
    if (use_fxsr())
        KEXPECT_NE(mxcsr_feature_mask & 0xffbf, 0u);
    if (init_xstate_buf) {
        KEXPECT_EQ(init_xstate_buf->i387.cwd, 0x37f);
        KEXPECT_EQ(init_xstate_buf->i387.mxcsr, (u32)MXCSR_DEFAULT);
    }
}

KTEST(fpu, a_fresh_state_is_the_initial_one)
{
    struct task_struct *me = current;
    fpu_image mine = make_image(0x55aa55aau);
    load_image(mine);
    // A fresh area as init_fpu builds it, restored into the registers.
    struct fpu f = {};
    KASSERT(!fpu_alloc(&f));
    fpu_finit(&f);
    u16 fcw = 0, fsw = 0xffff, ftw = 0;
    u32 mxcsr = 0;
    struct { u32 cwd, swd, twd, rest[4]; } env;
    kernel_fpu_begin();
    KEXPECT_EQ(fpu_restore_checking(&f), 0);
    asm volatile("fnstcw %0; fnstsw %1" : "=m"(fcw), "=m"(fsw));
    asm volatile("fnstenv %0" : "=m"(env));
    ftw = (u16)env.twd;
    if (has_sse())
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
    kernel_fpu_end();
    fpu_free(&f);
    KEXPECT_EQ(fcw, 0x37f);
    KEXPECT_EQ(fsw, 0, "empty stack, no exceptions");
    KEXPECT_EQ(ftw, 0xffff, "every register empty");
    if (has_sse())
        KEXPECT_EQ(mxcsr, (u32)MXCSR_DEFAULT);
    const char *own = image_diff(read_image(), mine);
    KEXPECT(!own, "the section reached the task's %s", own);
    KEXPECT(tsk_used_math(me));
    asm volatile("fninit");
}

// An interrupt may borrow the FPU only when the code it interrupted was not
// using it: a kernel section never, a task's live registers only in eager
// mode (where a section saves them first).
KTEST(fpu, interrupts_borrow_the_fpu_only_from_code_not_using_it)
{
    KEXPECT(irq_fpu_usable(), "outside interrupts");
    fpu_image mine = make_image(0x0badf00du);
    preempt_disable();
    load_image(mine);       // the registers are this task's now
    __preempt_count_add(HARDIRQ_OFFSET);
    bool owner_live = irq_fpu_usable();
    // The same registers, but the interrupt came from user mode: the
    // section saves them like any task's.
    struct pt_regs user_frame = {};
    user_frame.cs = __USER_CS;
    struct pt_regs *old_regs = set_irq_regs(&user_frame);
    bool from_user = irq_fpu_usable();
    set_irq_regs(old_regs);
    __preempt_count_add(-(int)HARDIRQ_OFFSET);

    __kernel_fpu_begin();
    __preempt_count_add(HARDIRQ_OFFSET);
    bool in_section = irq_fpu_usable();
    __preempt_count_add(-(int)HARDIRQ_OFFSET);
    __kernel_fpu_end();

    __preempt_count_add(HARDIRQ_OFFSET);
    bool after_section = irq_fpu_usable();
    __preempt_count_add(-(int)HARDIRQ_OFFSET);
    preempt_enable();

    KEXPECT_EQ(owner_live, use_eager_fpu());
    KEXPECT(from_user);
    KEXPECT(!in_section);
    KEXPECT(after_section);
    const char *own = image_diff(read_image(), mine);
    KEXPECT(!own, "the task's %s changed", own);
    asm volatile("fninit");
}
