// Page faults of a process: anonymous memory reads as zeroes, a forked
// child and its parent each see their own writes, and an access the
// regions forbid ends the process with SIGSEGV (a write to a read-only
// region, to a kernel address, a jump into the kernel) while the kernel
// carries on.
#include <tovra_user.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;
constexpr int SIGSEGV_NR = 11;

bool all_ok = true;

void check(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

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

    u_munmap(m, 4 * P);
    u_munmap(ro, P);
    return all_ok ? 0 : 1;
}
