// Where user memory lands: with more RAM than the kernel maps for itself
// (1 GiB), anonymous pages come from high memory too. The zones take turns
// in proportion to their sizes, so the free high memory drops by at least
// half of high memory's share of what a process touches; what was written
// reads back, and the pages come back at munmap. Below the low-memory
// limit there is no high memory.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;
// Anything from here up has memory the kernel cannot map all of.
constexpr unsigned long LOW_LIMIT = 900ul << 20;

struct sysinfo info()
{
    struct sysinfo si = {};
    u_sys(__NR_sysinfo, (long)&si);
    if (!si.mem_unit)
        si.mem_unit = 1;
    return si;
}

unsigned long pages(unsigned long units, const struct sysinfo &si)
{
    return (unsigned long)((unsigned long long)units * si.mem_unit / P);
}

unsigned char value(unsigned long page, unsigned long off)
{
    return (unsigned char)(page * 131 + off * 7 + 1);
}

} // namespace

int main(int, char **, char **)
{
    struct sysinfo before = info();
    unsigned long total = (unsigned long)((unsigned long long)before.totalram * before.mem_unit);
    unsigned long high_total = pages(before.totalhigh, before);
    if (total < LOW_LIMIT) {
        expect("no high memory below the low-memory limit", (long)high_total, 0);
        return all_ok ? 0 : 1;
    }
    check("high memory present", high_total > 0, "totalhigh is 0");
    if (!all_ok)
        return 1;

    // Half of what is free in high memory.
    unsigned long n = pages(before.freehigh, before) / 2;
    auto *m = (unsigned char *)u_mmap(nullptr, n * P, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS);
    check("mapped", (unsigned long)m < -4095UL, "mmap failed");
    if (!all_ok)
        return 1;
    for (unsigned long i = 0; i < n; i++)
        for (unsigned long off = 0; off < P; off += 64)
            m[i * P + off] = value(i, off);
    struct sysinfo filled = info();
    unsigned long dropped = pages(before.freehigh, before) - pages(filled.freehigh, filled);
    unsigned long share = (unsigned long)((unsigned long long)n * before.totalhigh /
                                          before.totalram);
    char detail[64] = "dropped by ";
    char *e = u_put_decimal(detail + 11, dropped);
    for (const char *t = " of "; *t; t++)
        *e++ = *t;
    e = u_put_decimal(e, n);
    *e = 0;
    check("free high memory dropped by its share of the touched pages", dropped >= share / 2,
          detail);
    unsigned long bad = 0;
    for (unsigned long i = 0; i < n; i++)
        for (unsigned long off = 0; off < P; off += 64)
            bad += m[i * P + off] != value(i, off);
    expect("what was written reads back", (long)bad, 0);
    u_munmap(m, n * P);
    struct sysinfo after = info();
    check("the pages come back at munmap",
          pages(after.freehigh, after) + n / 16 >= pages(before.freehigh, before),
          "free high memory stayed low");
    return all_ok ? 0 : 1;
}
