// Page faults of a process: anonymous memory reads as zeroes, a forked
// child and its parent each see their own writes, and an access the
// regions forbid ends the process with SIGSEGV (a write to a read-only
// region, to a kernel address, a jump into the kernel) while the kernel
// carries on. The process's SSE registers survive faults that zero pages.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;
constexpr int SIGSEGV_NR = 11;

volatile unsigned int *page;    // one private writable page

int child_writes(void *)
{
    if (page[1] != 1)
        return 2;       // the child must see the value of the fork
    page[1] = 2;
    return page[1] == 2 ? 0 : 3;
}

int write_read_only(void *arg)
{
    *(volatile unsigned int *)arg = 1;
    return 0;
}

int write_kernel(void *)
{
    *(volatile unsigned int *)0xc0000000 = 1;
    return 0;
}

int read_kernel(void *)
{
    return (int)*(volatile unsigned int *)0xc0001000;
}

int jump_kernel(void *)
{
    ((void (*)(void))0xc0001000)();
    return 0;
}

bool killed_by_segv(int status)
{
    return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV_NR;
}

bool has_sse()
{
    unsigned int a = 1, b, c = 0, d;
    asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return d & (1u << 25);
}

// The kernel may zero pages through an SSE register: a value the process
// holds in one survives a run of zero-fill faults, whether the process still
// has its registers loaded or was switched out (a sleep) before the faults.
bool xmm_survives_zero_fill(bool sleep_first)
{
    constexpr unsigned long pages = 32;
    auto *m = (volatile char *)u_mmap(nullptr, pages * P, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)m >= 0xc0000000UL)
        return false;
    static const unsigned int pattern[4] = { 0x01234567, 0x89abcdef, 0xdeadbeef, 0x5a5aa5a5 };
    unsigned int out[4] = {};
    asm volatile("movups %0, %%xmm0\n\tmovups %0, %%xmm7" : : "m"(pattern));
    if (sleep_first) {
        struct { long sec, nsec; } ts = { 0, 2000000 };
        u_sys(__NR_nanosleep, (long)&ts, 0);
    }
    for (unsigned long i = 0; i < pages; i++)
        m[i * P] = 1;
    bool ok = true;
    for (int reg = 0; reg < 2; reg++) {
        if (reg == 0)
            asm volatile("movups %%xmm0, %0" : "=m"(out));
        else
            asm volatile("movups %%xmm7, %0" : "=m"(out));
        for (int i = 0; i < 4; i++)
            ok &= out[i] == pattern[i];
    }
    u_munmap((void *)m, pages * P);
    return ok;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    void *m = u_mmap(nullptr, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    bool mapped = (unsigned long)m < 0xc0000000UL;
    check("faults: anonymous map", mapped, "mmap failed");
    if (!mapped)
        return 1;
    auto *words = (volatile unsigned int *)m;
    bool zero = true;
    for (unsigned long i = 0; i < 4 * P / 4; i++)
        zero &= words[i] == 0;
    check("faults: zero-fill", zero, "a fresh page was not zero");

    page = words;
    page[1] = 1;
    int st = u_fork_wait(child_writes, nullptr);
    check("faults: child sees the fork's value and its own write", st == 0,
          "child status not 0");
    check("faults: parent keeps its value after the child wrote", page[1] == 1,
          "the child's write reached the parent");

    void *ro = u_mmap(nullptr, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    const struct {
        const char *name;
        int (*fn)(void *);
        void *arg;
    } bad[] = {
        { "faults: write to a read-only region is SIGSEGV", write_read_only, ro },
        { "faults: write to a kernel address is SIGSEGV", write_kernel, nullptr },
        { "faults: read of a kernel address is SIGSEGV", read_kernel, nullptr },
        { "faults: jump into the kernel is SIGSEGV", jump_kernel, nullptr },
    };
    for (const auto &b : bad)
        check(b.name, killed_by_segv(u_fork_wait(b.fn, b.arg)), "not killed by SIGSEGV");

    if (has_sse()) {
        check("faults: SSE registers survive zero-fill faults", xmm_survives_zero_fill(false),
              "a register changed");
        check("faults: SSE registers survive zero-fill faults after a sleep",
              xmm_survives_zero_fill(true), "a register changed");
    }

    u_munmap(m, 4 * P);
    u_munmap(ro, P);
    return all_ok ? 0 : 1;
}
