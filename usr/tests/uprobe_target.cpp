// The probed program of the user-space probe suite (not a test of its
// own): small functions in assembly whose symbols the suite looks up in
// this file, so that it knows which instruction each probe sits on. Each
// mode runs them and checks their results, which probes must not change.
#include <tovra_user.h>

extern "C" {
int ut_leaf(int x);     // 3x + 1
int ut_call(int x);     // ut_leaf(x) through a call (ut_call_insn)
int ut_ret(void);       // 7, returned at ut_ret_insn
int ut_nop3(void);      // 5, after a three-byte no-op
int ut_tail(int x);     // ut_leaf(x) by a tail jump
int ut_rec(int n);      // n, by recursion; ut_rec_jz ends it
long ut_fork(void);     // fork's result, returned from a probed function
int ut_fault(void);     // reads address 0 at its first instruction
void ut_lock(void);     // a locked increment: never probed
int ut_jump_to(unsigned long *frame);
extern char ut_jump_back[];
}

asm(R"(
    .text
    .globl ut_leaf, ut_call, ut_call_insn, ut_ret, ut_ret_insn, ut_nop3, ut_tail
    .globl ut_rec, ut_rec_jz, ut_fork, ut_fault, ut_lock, ut_jump_to, ut_jump_back
ut_leaf:
    movl 4(%esp), %eax
    leal 1(%eax,%eax,2), %eax
    ret
ut_call:
    pushl 4(%esp)
ut_call_insn:
    call ut_leaf
    addl $4, %esp
    ret
ut_ret:
    movl $7, %eax
ut_ret_insn:
    ret
ut_nop3:
    .byte 0x66, 0x66, 0x90
    movl $5, %eax
    ret
ut_tail:
    jmp ut_leaf
ut_rec:
    movl 4(%esp), %eax
    testl %eax, %eax
ut_rec_jz:
    jz 1f
    decl %eax
    pushl %eax
    call ut_rec
    addl $4, %esp
    incl %eax
1:  ret
ut_fork:
    movl $2, %eax
    int $0x80
    ret
ut_fault:
    movl 0, %eax
    ret
ut_lock:
    lock incl (%eax)
    ret
# ut_jump_to(frame): enters ut_leaf with the stack pointer at frame, which
# holds the return address (ut_jump_back) and the argument.
ut_jump_to:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %esp
    jmp ut_leaf
ut_jump_back:
    movl %ebp, %esp
    popl %ebp
    ret
)");

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

bool same(const char *a, const char *b)
{
    size_t n = u_strlen(b);
    return u_strlen(a) == n && !u_memcmp(a, b, n);
}

long number(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

// Every function once per round, in a fixed order the suite counts on.
void calls(long rounds)
{
    bool ok = true;
    for (long i = 0; i < rounds; i++) {
        ok &= ut_leaf((int)i) == 3 * i + 1;
        ok &= ut_call((int)i) == 3 * i + 1;
        ok &= ut_ret() == 7;
        ok &= ut_nop3() == 5;
        ok &= ut_tail((int)i) == 3 * i + 1;
    }
    ok &= ut_rec(70) == 70;
    u_report("uprobe_target calls", ok, "a probed function returned a wrong value");
}

void fork_mode()
{
    long pid = ut_fork();
    if (pid == 0)
        u_exit(ut_leaf(2) == 7 ? 0 : 1);    // the child returned through the trampoline too
    if (pid < 0) {
        u_report("uprobe_target fork", false, "fork failed");
        return;
    }
    check("uprobe_target fork child", u_reap(pid), 0);
}

int fault_child(void *)
{
    return ut_fault();
}

// The return address in a read-only page, and straddling into one: the
// return probe cannot swap it, and the call returns where it should.
void stack_mode()
{
    char *p = (char *)u_mmap(nullptr, 2 * 4096, 3, 0x22);   // read-write, private anonymous
    if ((long)p < 0 && (long)p > -4096) {
        u_report("uprobe_target stack", false, "mmap");
        return;
    }
    const unsigned long offsets[] = { 4096 + 64, 4096 - 2 };
    for (unsigned long off : offsets) {
        unsigned long *frame = (unsigned long *)(p + off);
        frame[0] = (unsigned long)ut_jump_back;
        frame[1] = 4;
        u_mprotect(p + 4096, 4096, 1);                        // upper page read-only
        check("uprobe_target stack return", ut_jump_to(frame), 13);
        u_mprotect(p + 4096, 4096, 3);
    }
}

struct thread_arg {
    long rounds;
    volatile int bad;
};

int thread_fn(void *a)
{
    struct thread_arg *t = (struct thread_arg *)a;
    for (long i = 0; i < t->rounds; i++)
        if (ut_leaf((int)i) != 3 * i + 1)
            t->bad = 1;
    return 0;
}

void threads_mode(long n, long rounds)
{
    static struct thread_arg args[40];
    static long pids[40];
    if (n > 40)
        n = 40;
    for (long i = 0; i < n; i++) {
        args[i].rounds = rounds;
        pids[i] = u_spawn(thread_fn, &args[i], 0, nullptr);
    }
    bool ok = true;
    for (long i = 0; i < n; i++)
        ok &= pids[i] > 0 && u_reap(pids[i]) == 0 && !args[i].bad;
    u_report("uprobe_target threads", ok, "a thread failed or saw a wrong value");
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *m = argc > 1 ? argv[1] : "";
    if (same(m, "calls"))
        calls(argc > 2 ? number(argv[2]) : 1);
    else if (same(m, "fork"))
        fork_mode();
    else if (same(m, "fault"))
        check("uprobe_target fault", u_fork_wait(fault_child, nullptr) & 0x7f, 11);
    else if (same(m, "stack"))
        stack_mode();
    else if (same(m, "threads"))
        threads_mode(number(argv[2]), number(argv[3]));
    else if (same(m, "pause"))
        for (;;)
            u_sys(__NR_pause);
    else
        return 2;
    return all_ok ? 0 : 1;
}
