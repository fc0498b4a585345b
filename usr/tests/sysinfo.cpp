// sysinfo (uptime, memory figures, errors) and getcpu (where the caller
// runs, optional arguments, errors, and the CPU it is pinned to).
#include <tovra_user.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/time.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr long KERNEL_ADDR = 0xc0000000L;
constexpr long UNMAPPED = 0x1000;
constexpr long NR_CPUS = 32;

// Kept in read-only data: a store into it faults.
const char ro_buf[64] = { 1 };

long sysinfo(const void *p) { return u_sys(__NR_sysinfo, (long)p); }
long getcpu(const void *cpu, const void *node, const void *cache = nullptr)
{
    return u_sys(__NR_getcpu, (long)cpu, (long)node, (long)cache);
}
long clock_ticks() { return u_sys(__NR_times, 0); }
long clock_gettime(long id, struct timespec *tp) { return u_sys(__NR_clock_gettime, id, (long)tp); }
long ceil_seconds(const struct timespec &t) { return t.tv_sec + (t.tv_nsec ? 1 : 0); }

void figures()
{
    struct sysinfo si = {};
    check("sysinfo", sysinfo(&si), 0);
    check("mem_unit at least 1", si.mem_unit >= 1, 1);
    check("256 MiB reported in bytes", si.mem_unit, 1);
    check("some RAM", si.totalram > 0, 1);
    check("total RAM covers free RAM", si.totalram >= si.freeram, 1);
    check("total RAM covers high memory", si.totalram >= si.totalhigh, 1);
    check("total high covers free high", si.totalhigh >= si.freehigh, 1);
    check("total swap covers free swap", si.totalswap >= si.freeswap, 1);
    check("at least this thread", si.procs >= 1, 1);
    check("uptime counted", si.uptime >= 1, 1);

    // Wait up to three seconds of clock ticks for the next whole second.
    struct sysinfo later = si;
    long t0 = clock_ticks();
    while (later.uptime == si.uptime && clock_ticks() - t0 < 300)
        sysinfo(&later);
    check("uptime grows", later.uptime > si.uptime, 1);

    // The boot-time clock in seconds, a part second counting as one: between
    // the clock read before and after (however long the host holds us up).
    struct timespec before = {}, after = {};
    struct sysinfo now = {};
    clock_gettime(CLOCK_BOOTTIME, &before);
    sysinfo(&now);
    clock_gettime(CLOCK_BOOTTIME, &after);
    check("uptime at least the boot-time clock before", (long)now.uptime >= ceil_seconds(before), 1);
    check("uptime at most the boot-time clock after", (long)now.uptime <= ceil_seconds(after), 1);
}

int child_counts_its_parent(void *)
{
    struct sysinfo si = {};
    sysinfo(&si);
    return si.procs >= 2 ? 0 : 1;
}

void errors()
{
    unsigned int cpu = ~0U;
    const struct {
        const char *name;
        long got;
    } cases[] = {
        { "sysinfo to a kernel address", sysinfo((void *)KERNEL_ADDR) },
        { "sysinfo to an unmapped page", sysinfo((void *)UNMAPPED) },
        { "sysinfo to read-only data", sysinfo(ro_buf) },
        { "sysinfo across the end of user space", sysinfo((void *)(KERNEL_ADDR - 32)) },
        { "getcpu cpu to a kernel address", getcpu((void *)KERNEL_ADDR, nullptr) },
        { "getcpu cpu to read-only data", getcpu(ro_buf, nullptr) },
        { "getcpu node to an unmapped page", getcpu(&cpu, (void *)UNMAPPED) },
        { "getcpu node to a kernel address", getcpu(nullptr, (void *)KERNEL_ADDR) },
    };
    for (const auto &c : cases)
        check(c.name, c.got, -EFAULT);
}

void where_we_run()
{
    unsigned int cpu = ~0U, node = ~0U;
    check("getcpu with no arguments", getcpu(nullptr, nullptr), 0);
    check("getcpu ignores the cache argument", getcpu(nullptr, nullptr, (void *)KERNEL_ADDR), 0);
    check("getcpu of the node alone", getcpu(nullptr, &node), 0);
    check("one memory node", node, 0);

    // The CPUs we may run on: widened to all online CPUs and read back
    // through the affinity calls where they exist.
    unsigned long all = ~0UL, mask = 0;
    long r = u_sys(__NR_sched_setaffinity, 0, sizeof(all), (long)&all);
    long n = u_sys(__NR_sched_getaffinity, 0, sizeof(mask), (long)&mask);
    long ncpus = NR_CPUS;
    if (n > 0) {
        ncpus = 0;
        for (unsigned long m = mask; m; m >>= 1)
            ncpus++;
    }
    check("getcpu", getcpu(&cpu, &node), 0);
    check("getcpu below the number of CPUs", cpu < (unsigned long)ncpus, 1);

    // Every output line must be a result, so without the affinity calls
    // the pinning rows are left out silently.
    if (n <= 0 || r == -ENOSYS)
        return;
    check("affinity widened to every CPU", r, 0);
    for (long c = 0; c < ncpus; c++) {
        if (!(mask & (1UL << c)))
            continue;
        unsigned long one = 1UL << c;
        check("pin to one CPU", u_sys(__NR_sched_setaffinity, 0, sizeof(one), (long)&one), 0);
        cpu = ~0U;
        check("getcpu after pinning", getcpu(&cpu, nullptr), 0);
        check("getcpu is the pinned CPU", cpu, c);
    }
    check("unpin", u_sys(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask), 0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    figures();
    check("a child counts its parent too", u_fork_wait(child_counts_its_parent, nullptr), 0);
    errors();
    where_we_run();
    return all_ok ? 0 : 1;
}
