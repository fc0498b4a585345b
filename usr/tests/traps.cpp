// Processor exceptions raised by a program, one row per trap: the signal,
// its code, the address it reports and the trap number the signal frame
// carries. Each row runs twice in a child: once with a handler that checks
// what it was given, once with the signal ignored and blocked, which a trap
// overrides (the child must die of it).
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/sigcontext.h>
#include <uapi/tovra/ldt.h>

// The raisers: each label *_at is the instruction the report must name.
extern "C" {
void raise_div();
extern char raise_div_at[];
void raise_ud2();
extern char raise_ud2_at[];
void raise_int3();
void raise_int_3();
void raise_step();
extern char raise_step_after[];
void raise_into();
void raise_int_4();
void raise_bound();
void raise_hlt();
void raise_inb();
void raise_load_gs(unsigned long sel);
void raise_load_ss(unsigned long sel);
void raise_x87_div();
extern char raise_x87_div_at[];
void raise_x87_masked();
void raise_x87_env(const void *env);
extern char raise_x87_env_at[];
void iret_target();
void rt_restorer();
}

asm(".text\n"
    ".globl raise_div\nraise_div:\n"
    "\txorl %ecx, %ecx\n\tmovl $1, %eax\n\txorl %edx, %edx\n"
    ".globl raise_div_at\nraise_div_at:\n\tdivl %ecx\n\tret\n"
    ".globl raise_ud2\nraise_ud2:\n"
    ".globl raise_ud2_at\nraise_ud2_at:\n\tud2\n\tret\n"
    ".globl raise_int3\nraise_int3:\n\tint3\n\tret\n"
    ".globl raise_int_3\nraise_int_3:\n\t.byte 0xcd, 0x03\n\tret\n"
    // The trap flag set by popf traps after the instruction that follows.
    ".globl raise_step\nraise_step:\n"
    "\tpushfl\n\torl $0x100, (%esp)\n\tpopfl\n\tnop\n"
    ".globl raise_step_after\nraise_step_after:\n"
    "\tpushfl\n\tandl $~0x100, (%esp)\n\tpopfl\n\tret\n"
    ".globl raise_into\nraise_into:\n"
    "\tmovl $0x7fffffff, %eax\n\taddl $1, %eax\n\tinto\n\tret\n"
    ".globl raise_int_4\nraise_int_4:\n\tint $4\n\tret\n"
    // bound %eax, (%esp) with the pair [0, 10] and eax 11.
    ".globl raise_bound\nraise_bound:\n"
    "\tpushl $10\n\tpushl $0\n\tmovl $11, %eax\n\t.byte 0x62, 0x04, 0x24\n\taddl $8, %esp\n\tret\n"
    ".globl raise_hlt\nraise_hlt:\n\thlt\n\tret\n"
    ".globl raise_inb\nraise_inb:\n\tinb $0x60, %al\n\tret\n"
    ".globl raise_load_gs\nraise_load_gs:\n\tmovl 4(%esp), %eax\n\tmovl %eax, %gs\n\tret\n"
    ".globl raise_load_ss\nraise_load_ss:\n\tmovl 4(%esp), %eax\n\tmovl %eax, %ss\n\tret\n"
    // 1 / 0 with the zero-divide exception unmasked; the processor reports
    // it at the next waiting instruction.
    ".globl raise_x87_div\nraise_x87_div:\n"
    "\tfninit\n\tpushl $0x37b\n\tfldcw (%esp)\n\tmovl $0, (%esp)\n\tfld1\n\tfdivs (%esp)\n"
    ".globl raise_x87_div_at\nraise_x87_div_at:\n\tfwait\n\taddl $4, %esp\n\tfninit\n\tret\n"
    // The same with every exception masked: only a flag is raised.
    ".globl raise_x87_masked\nraise_x87_masked:\n"
    "\tfninit\n\tpushl $0\n\tfld1\n\tfdivs (%esp)\n\tfwait\n\tfstps (%esp)\n\taddl $4, %esp\n\tfninit\n\tret\n"
    // An environment with exceptions already pending.
    ".globl raise_x87_env\nraise_x87_env:\n"
    "\tfninit\n\tmovl 4(%esp), %eax\n\tfldenv (%eax)\n"
    ".globl raise_x87_env_at\nraise_x87_env_at:\n\tfwait\n\tfninit\n\tret\n"
    ".globl iret_target\niret_target:\n\tret\n"
    ".globl rt_restorer\nrt_restorer:\n\tmovl $173, %eax\n\tint $0x80\n");

namespace {

// Vectors of the table.
enum : unsigned long {
    DE = 0, DB = 1, BP = 3, OF = 4, BR = 5, UD = 6, NP = 11, SS = 12, GP = 13, PF = 14,
    MF = 16, IRET = 32
};

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};

struct k_siginfo {
    int signo, err, code;
    unsigned long addr;
    int pad[28];
};
static_assert(sizeof(k_siginfo) == 128);

long set_action(int sig, unsigned long handler, unsigned long flags)
{
    k_sigaction act = { handler, flags | SA_RESTORER, (unsigned long)rt_restorer, { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

// A not-present data segment in the LDT; its selector.
unsigned long absent_selector()
{
    struct user_desc d = {};
    d.entry_number = 0;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.seg_not_present = 1;
    if (u_modify_ldt(1, &d, sizeof(d)) != 0)
        u_exit(60);
    return (0 << 3) | 4 | 3;
}

// Where the report must point; set by the raiser before it raises.
volatile unsigned long expect_addr;

void r_div() { expect_addr = (unsigned long)raise_div_at; raise_div(); }
void r_ud2() { expect_addr = (unsigned long)raise_ud2_at; raise_ud2(); }
void r_step() { expect_addr = (unsigned long)raise_step_after; raise_step(); }
template <int N> void r_int() { asm volatile("int %0" : : "i"(N) : "memory"); }
void r_np() { raise_load_gs(absent_selector()); }
void r_ss() { raise_load_ss(absent_selector()); }
void r_x87_div() { expect_addr = (unsigned long)raise_x87_div_at; raise_x87_div(); }

// Invalid operation and precision both pending and unmasked: invalid wins.
void r_x87_inv_res()
{
    uint32_t env[7];
    asm volatile("fninit; fnstenv %0" : "=m"(env));
    env[0] = (env[0] & ~0xffffu) | (0x37f & ~0x21);        // IM and PM clear
    env[1] = (env[1] & ~0xffffu) | 0x80a1;                 // B, ES, PE, IE
    expect_addr = (unsigned long)raise_x87_env_at;
    raise_x87_env(env);
}

volatile unsigned int *unmapped_page()
{
    void *p = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    u_munmap(p, 4096);
    return (volatile unsigned int *)p;
}

void r_read_unmapped()
{
    volatile unsigned int *p = unmapped_page() + 0x123 / 4;
    expect_addr = (unsigned long)p;
    (void)*p;
}

void r_write_read_only()
{
    auto *p = (volatile unsigned int *)u_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    expect_addr = (unsigned long)(p + 5);
    p[5] = 1;
}

void r_read_kernel()
{
    expect_addr = 0xc0001000;
    (void)*(volatile unsigned int *)0xc0001000;
}

// A signal handler turns its frame's code selector into the kernel's: the
// interrupt return of sigreturn faults.
void forge_cs(int, k_siginfo *, ucontext *uc)
{
    uc->uc_mcontext.cs = 0x60;
    uc->uc_mcontext.ip = (unsigned long)iret_target;
}

void r_iret()
{
    set_action(SIGUSR1, (unsigned long)forge_cs, SA_SIGINFO);
    expect_addr = (unsigned long)iret_target;
    u_sys(__NR_kill, u_getpid(), SIGUSR1);
}

// The nested-task flag, which a program may set, through a call by the
// vDSO's SYSENTER that leaves through the slow path (a signal to deliver,
// so by the interrupt return): no fault, the handler runs, and the flag
// is the program's again after the call.
volatile int nt_handled;
void on_nt_signal(int, k_siginfo *, ucontext *) { nt_handled = 1; }

unsigned long eflags()
{
    unsigned long f;
    asm volatile("pushfl; popl %0" : "=r"(f));
    return f;
}

void r_nt_sysenter()
{
    constexpr unsigned long NT = 0x4000;
    if (!u_vsyscall)
        return;
    set_action(SIGUSR2, (unsigned long)on_nt_signal, SA_SIGINFO);
    long pid = u_getpid();
    asm volatile("pushfl; orl %0, (%%esp); popfl" : : "i"(NT) : "memory", "cc");
    u_syscall6_vdso(__NR_kill, pid, SIGUSR2, 0, 0, 0, 0);
    unsigned long after = eflags();
    asm volatile("pushfl; andl %0, (%%esp); popfl" : : "i"(~NT) : "memory", "cc");
    if (!nt_handled || !(after & NT)) {
        u_puts("traps: nested-task flag: handler ");
        u_putnum(nt_handled);
        u_puts(", flags after the call ");
        u_puthex(after);
        u_puts("\n");
        u_exit(52);
    }
}

struct trap_case {
    const char *name;
    void (*raise)();
    int sig;                // 0: no signal, the child carries on
    int code;
    unsigned long trapno;
};

// SI_KERNEL rows carry no address: expect_addr stays 0. The alignment
// check, the SIMD exception and the one-byte int1 are not rows: the emulator
// the suites run on raises none of them.
const trap_case cases[] = {
    { "divide by zero", r_div, SIGFPE, FPE_INTDIV, DE },
    { "ud2", r_ud2, SIGILL, ILL_ILLOPN, UD },
    { "int3", raise_int3, SIGTRAP, SI_KERNEL, BP },
    { "int $3", raise_int_3, SIGTRAP, SI_KERNEL, BP },
    { "single step", r_step, SIGTRAP, TRAP_TRACE, DB },
    { "into with overflow", raise_into, SIGSEGV, SI_KERNEL, OF },
    { "int $4", raise_int_4, SIGSEGV, SI_KERNEL, OF },
    { "bound out of range", raise_bound, SIGSEGV, SI_KERNEL, BR },
    // Gates without user rights: a general protection fault instead.
    { "int $0", r_int<0>, SIGSEGV, SI_KERNEL, GP },
    { "int $1", r_int<1>, SIGSEGV, SI_KERNEL, GP },
    { "int $2", r_int<2>, SIGSEGV, SI_KERNEL, GP },
    { "int $5", r_int<5>, SIGSEGV, SI_KERNEL, GP },
    { "int $6", r_int<6>, SIGSEGV, SI_KERNEL, GP },
    { "int $13", r_int<13>, SIGSEGV, SI_KERNEL, GP },
    { "int $14", r_int<14>, SIGSEGV, SI_KERNEL, GP },
    { "int $0x20", r_int<0x20>, SIGSEGV, SI_KERNEL, GP },
    { "int $0xff", r_int<0xff>, SIGSEGV, SI_KERNEL, GP },
    { "hlt", raise_hlt, SIGSEGV, SI_KERNEL, GP },
    { "in without I/O rights", raise_inb, SIGSEGV, SI_KERNEL, GP },
    { "segment not present", r_np, SIGBUS, SI_KERNEL, NP },
    { "stack segment not present", r_ss, SIGBUS, SI_KERNEL, SS },
    { "read unmapped", r_read_unmapped, SIGSEGV, SEGV_MAPERR, PF },
    { "write read-only", r_write_read_only, SIGSEGV, SEGV_ACCERR, PF },
    { "read kernel address", r_read_kernel, SIGSEGV, SEGV_MAPERR, PF },
    { "x87 divide by zero", r_x87_div, SIGFPE, FPE_FLTDIV, MF },
    { "x87 invalid and precision", r_x87_inv_res, SIGFPE, FPE_FLTINV, MF },
    { "x87 masked divide by zero", raise_x87_masked, 0, 0, 0 },
    { "interrupt return fault", r_iret, SIGILL, ILL_BADSTK, IRET },
    { "nested-task flag through SYSENTER", r_nt_sysenter, 0, 0, 0 },
};

const trap_case *cur;
constexpr int kSignals[] = { SIGFPE, SIGILL, SIGTRAP, SIGSEGV, SIGBUS };

void field(const char *what, unsigned long got, unsigned long want)
{
    u_puts(what);
    u_puthex(got);
    if (got != want) {
        u_puts(" (want ");
        u_puthex(want);
        u_puts(")");
    }
}

void on_trap(int sig, k_siginfo *info, ucontext *uc)
{
    bool ok = sig == cur->sig && info->signo == sig && info->code == cur->code &&
              info->addr == expect_addr && uc->uc_mcontext.trapno == cur->trapno;
    if (!ok) {
        u_puts("traps: ");
        u_puts(cur->name);
        field(": signal ", (unsigned long)sig, (unsigned long)cur->sig);
        field(" code ", (unsigned long)info->code, (unsigned long)cur->code);
        field(" addr ", info->addr, expect_addr);
        field(" trapno ", uc->uc_mcontext.trapno, cur->trapno);
        u_puts("\n");
    }
    u_exit(ok ? 0 : 51);
}

int with_handler(void *arg)
{
    cur = (const trap_case *)arg;
    for (int sig : kSignals)
        set_action(sig, (unsigned long)on_trap, SA_SIGINFO);
    cur->raise();
    return cur->sig ? 50 : 0;
}

// Ignored and blocked: the trap's signal is forced through anyway.
int ignored_and_blocked(void *arg)
{
    cur = (const trap_case *)arg;
    set_action(cur->sig, SIG_IGN, 0);
    uint32_t mask[2] = { 1u << (cur->sig - 1), 0 };
    u_sys(__NR_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 8);
    cur->raise();
    return 50;
}

const char *label(char *buf, const char *a, const char *b)
{
    char *p = buf;
    for (const char *s = a; *s;)
        *p++ = *s++;
    for (const char *s = b; *s;)
        *p++ = *s++;
    *p = 0;
    return buf;
}

} // namespace

int main(int, char **, char **)
{
    char name[96];
    for (const trap_case &c : cases) {
        int st = u_fork_wait(with_handler, (void *)&c);
        check(label(name, "traps: handled: ", c.name), st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0,
              st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 50 ? "no signal" : "wrong report");
        if (!c.sig)
            continue;
        st = u_fork_wait(ignored_and_blocked, (void *)&c);
        check(label(name, "traps: forced: ", c.name), st >= 0 && WIFSIGNALED(st) && WTERMSIG(st) == c.sig,
              "not killed by its signal");
    }
    return all_ok ? 0 : 1;
}
