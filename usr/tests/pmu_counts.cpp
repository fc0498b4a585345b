// Hardware events from user space on the simulated counting unit (started
// by suite x86_pmu in the boot with "hvsim=pmu"): instructions and cycles
// through perf_event_open, the counter read with rdpmc through the mapped
// page's index, offset and width, the "cpu" device's files, groups that do
// not fit the counters, and rdpmc refused once the switch is off.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/perf_event.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long EINVAL_ = 22;
constexpr const char *CPU_DEV = "/sys/bus/event_source/devices/cpu/";

long perf_open(struct perf_event_attr *attr, long pid, long cpu, long group_fd)
{
    return u_sys(__NR_perf_event_open, (long)attr, pid, cpu, group_fd, 0);
}

struct perf_event_attr hw_attr(unsigned long long config)
{
    struct perf_event_attr a;
    __builtin_memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof(a);
    a.config = config;
    a.exclude_kernel = 1;
    return a;
}

uint64_t read_count(int fd)
{
    uint64_t v = ~0ULL;
    if (p_read(fd, &v, sizeof(v)) != 8)
        return ~0ULL;
    return v;
}

uint64_t rdpmc(unsigned idx)
{
    uint32_t lo, hi;
    asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(idx));
    return (uint64_t)hi << 32 | lo;
}

// The count as a self-monitoring reader takes it: offset plus the counter
// sign-extended from its width, retried while the kernel rewrites the page.
bool user_read(volatile struct perf_event_mmap_page *pg, int64_t *out)
{
    uint32_t seq, idx;
    int64_t count;
    do {
        seq = pg->lock;
        asm volatile("" ::: "memory");
        idx = pg->index;
        count = pg->offset;
        if (!idx || !pg->cap_user_rdpmc)
            return false;
        unsigned width = pg->pmc_width;
        int64_t pmc = (int64_t)(rdpmc(idx - 1) << (64 - width)) >> (64 - width);
        count += pmc;
        asm volatile("" ::: "memory");
    } while (pg->lock != seq);
    *out = count;
    return true;
}

void spin(unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        asm volatile("" ::: "memory");
}

void counts_and_rdpmc()
{
    struct perf_event_attr ins = hw_attr(PERF_COUNT_HW_INSTRUCTIONS);
    struct perf_event_attr cyc = hw_attr(PERF_COUNT_HW_CPU_CYCLES);
    int fi = (int)perf_open(&ins, 0, -1, -1);
    int fc = (int)perf_open(&cyc, 0, -1, -1);
    check("hardware events open", fi >= 0 && fc >= 0, "perf_event_open");
    if (fi < 0 || fc < 0)
        return;
    uint64_t i0 = read_count(fi), c0 = read_count(fc);
    spin(200000);
    uint64_t i1 = read_count(fi), c1 = read_count(fc);
    check("instructions and cycles count the program's work", i1 > i0 && c1 > c0, "no counts");

    void *m = (void *)u_mmap2(0, PAGE, PROT_READ, MAP_SHARED, fi, 0);
    check("user page maps", (long)m > 0 || (long)m < -4096, "mmap");
    auto *pg = (volatile struct perf_event_mmap_page *)m;
    check("user page: rdpmc allowed", pg->cap_user_rdpmc, "cap_user_rdpmc");
    expect("user page: counter width", pg->pmc_width, 48);
    // A fixed counter's read index (bit 30) plus one.
    expect("user page: instructions on fixed counter 0", pg->index, (1L << 30) + 1);
    int64_t before = (int64_t)read_count(fi), mine = 0;
    bool got = user_read(pg, &mine);
    int64_t after = (int64_t)read_count(fi);
    bool ordered = got && mine >= before && mine <= after;
    if (!ordered) {
        u_puts("pmu_counts: read ");
        u_putnum((long)(before >> 20));
        u_puts(" rdpmc ");
        u_putnum((long)(mine >> 20));
        u_puts(" read ");
        u_putnum((long)(after >> 20));
        u_puts(" (MiB)\n");
    }
    check("rdpmc count lies between two reads", ordered, "out of order");
    // A reset rewrites the page after the kernel read the counter: the
    // offset still fits the sign-extended counter.
    p_ioctl(fi, PERF_EVENT_IOC_RESET, 0);
    got = user_read(pg, &mine);
    after = (int64_t)read_count(fi);
    check("rdpmc count after a reset", got && mine >= 0 && mine <= after, "out of order");
    if (pg->cap_user_time)
        check("user page: time conversion", pg->time_mult != 0, "time_mult 0");

    // The switch off: the page says so and the instruction faults.
    check("rdpmc switch off", p_write_text("/sys/bus/event_source/devices/cpu/rdpmc", "0") >= 0,
          "write");
    // The page says so from its next rewrite (here: the event restarts).
    p_ioctl(fi, PERF_EVENT_IOC_DISABLE, 0);
    p_ioctl(fi, PERF_EVENT_IOC_ENABLE, 0);
    expect("user page: no index while off", pg->index, 0);
    check("user page: rdpmc not allowed while off", !pg->cap_user_rdpmc, "cap_user_rdpmc");
    int st = u_fork_wait([](void *) -> int {
        rdpmc(1u << 30);
        return 0;
    }, nullptr);
    expect("rdpmc while off: SIGSEGV", st & 0x7f, 11);
    check("rdpmc switch on", p_write_text("/sys/bus/event_source/devices/cpu/rdpmc", "1") >= 0,
          "write");
    u_munmap(m, PAGE);
    p_close(fi);
    p_close(fc);
}

void group_that_does_not_fit()
{
    // Four general and three fixed counters: an eighth member cannot run.
    struct perf_event_attr a = hw_attr(PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
    int fds[8];
    int leader = -1;
    long last = 0;
    for (int i = 0; i < 8; i++) {
        last = perf_open(&a, 0, -1, leader);
        fds[i] = (int)last;
        if (i == 0)
            leader = fds[0];
        if (last < 0)
            break;
    }
    expect("group of seven opens, the eighth: EINVAL", last, -EINVAL_);
    for (int i = 0; i < 8 && fds[i] >= 0; i++)
        p_close(fds[i]);
}

void device_files()
{
    struct {
        const char *file;
        const char *want;
    } rows[] = {
        { "type", "4\n" },
        { "rdpmc", "1\n" },
        { "format/event", "config:0-7\n" },
        { "format/cmask", "config:24-31\n" },
        { "format/offcore_rsp", "config1:0-63\n" },
        { "events/cpu-cycles", "event=0x3c\n" },
        { "events/cache-misses", "event=0x2e,umask=0x41\n" },
        { "events/ref-cycles", "event=0x00,umask=0x03\n" },
        { "events/mem-loads", "event=0xcd,umask=0x1,ldlat=3" },
        { "events/stalled-cycles-backend", nullptr },
    };
    for (auto &r : rows) {
        char path[128], buf[128];
        size_t d = u_strlen(CPU_DEV), f = u_strlen(r.file);
        __builtin_memcpy(path, CPU_DEV, d);
        __builtin_memcpy(path + d, r.file, f + 1);
        long n = p_read_text(path, buf, sizeof(buf));
        if (!r.want)
            check(r.file, n < 0, "present");
        else
            check(r.file, n >= 0 && (size_t)n == u_strlen(r.want) && !u_memcmp(buf, r.want, (size_t)n),
                  n >= 0 ? buf : "missing");
    }
}

} // namespace

int main(int, char **, char **)
{
    device_files();
    counts_and_rdpmc();
    group_that_does_not_fit();
    return all_ok ? 0 : 1;
}
