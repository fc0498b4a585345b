// Performance events through perf_event_open: the attribute's size rules
// and bad input, software counts that follow from what the program did
// (faults on fresh pages, switches between two tasks on one CPU,
// migrations), groups and read formats, inheritance across fork, the
// ioctls, the mapped ring (samples, wrap, lost records), throttling,
// tracepoint events by id, control-group events and the access levels of
// perf_event_paranoid.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/perf_event.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/poll.h>

namespace {

constexpr unsigned long PAGE = 4096;
// Positive error numbers. The expectations cast them to long before negating, to match the raw
// negative results of the system calls.
constexpr unsigned E2BIG_ = 7, EINVAL_ = 22, ENOENT_ = 2, EBADF_ = 9, EACCES_ = 13, ENOSPC_ = 28,
                   ENOTTY_ = 25;

// Returns a descriptor or the negative error number itself. The attribute's size field tells the
// kernel how many bytes to read at attr.
long perf_open(struct perf_event_attr *attr, long pid, long cpu, long group_fd, unsigned long flags)
{
    return u_sys(__NR_perf_event_open, (long)attr, pid, cpu, group_fd, (long)flags);
}

// The base for the tests' software events. All fields start at zero, since reserved bits that are
// set would be refused, and the event starts disabled so that it counts nothing until an ioctl
// enables it.
struct perf_event_attr sw_attr(unsigned long long config)
{
    struct perf_event_attr a;
    __builtin_memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = config;
    a.disabled = 1;
    return a;
}

long ioc(int fd, unsigned long cmd, unsigned long arg) { return u_sys(__NR_ioctl, fd, (long)cmd, (long)arg); }

// For events whose read format is a single value. A read that does not give exactly 8 bytes
// returns all ones, which no exact expectation and no check with an upper bound accepts.
uint64_t read_count(int fd)
{
    uint64_t v = ~0ULL;
    if (p_read(fd, &v, sizeof(v)) != 8)
        return ~0ULL;
    return v;
}

// Touches n fresh pages, each exactly once: n faults.
char *touch_fresh(unsigned n)
{
    // A new private anonymous mapping has no pages behind it, so the first write to each one
    // faults. The mapping is left in place for the caller; most callers just let it stay.
    char *p = (char *)u_mmap(nullptr, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    for (unsigned i = 0; i < n; i++)
        ((volatile char *)p)[i * PAGE] = 1;
    return p;
}

// Exact fault counts hold only if nothing but the fresh pages faults in
// the window. A call there may write a stack page the program has not
// written since it last forked (still shared copy-on-write) or never
// reached before; where the random start of the stack puts a page
// boundary there, that counts one fault more. Called just before a
// window, this writes the stack the window's calls can reach.
__attribute__((__noinline__)) void touch_stack()
{
    // Being out of line, this frame lies below the caller's, where the frames of later calls will
    // go. Writing from the top down in half-page steps, at 16384, 14336 and so on to 2048, reaches
    // each page of it wherever the frame starts within a page.
    volatile char below[4 * PAGE];
    for (unsigned long i = sizeof(below); i > 0; i -= PAGE / 2)
        below[i - 1] = 0;
}

bool write_text(const char *path, const char *text) { return p_write_text(path, text) >= 0; }

// Restricts the calling task to one CPU, and children forked later inherit that. cpu must be below
// the number of bits in a long.
long pin_to(int cpu)
{
    unsigned long mask = 1UL << cpu;
    return u_sched_setaffinity(0, sizeof(mask), &mask);
}

// Counts the set bits of the calling task's own affinity mask, so at most as many as a long has.
int online_cpus()
{
    unsigned long mask = 0;
    u_sched_getaffinity(0, sizeof(mask), &mask);
    return __builtin_popcountl(mask);
}

// ---- Attribute copy -----------------------------------------------------------------

void attribute_sizes()
{
    // want is 0 for sizes that must open. Where the size is refused with E2BIG, size_after is the
    // structure size the kernel knows, which it writes back so that a caller can retry with it.
    struct { unsigned size; bool tail; long want; unsigned size_after; } cases[] = {
        { 0, false, 0, 0 },                // taken as the first published size
        { 64, false, 0, 64 },
        { 72, false, 0, 72 },
        { 65, false, 0, 65 },
        { 95, false, 0, 95 },
        { 96, false, 0, 96 },
        { 200, false, 0, 200 },            // a newer caller with zero tail bytes
        { 200, true, -(long)E2BIG_, 96 },  // a non-zero byte this kernel does not know
        { 32, false, -(long)E2BIG_, 96 },
        { 4097, false, -(long)E2BIG_, 96 },
    };
    // Larger than the largest size tried, so the kernel finds readable memory for each size it is
    // told, even 4097.
    static unsigned char buf[8192];
    for (auto &c : cases) {
        __builtin_memset(buf, 0, sizeof(buf));
        struct perf_event_attr a = sw_attr(PERF_COUNT_SW_DUMMY);
        a.size = c.size;
        __builtin_memcpy(buf, &a, sizeof(a));
        // Byte 150 lies beyond the 96 bytes the kernel knows but within the 200 claimed, so the
        // kernel has to look at the tail to find it. With that byte zero, size 200 is accepted.
        if (c.tail)
            buf[150] = 1;
        long fd = perf_open((struct perf_event_attr *)buf, 0, -1, -1, 0);
        // The prefix is 15 characters long and the number goes right behind it; the rest of the
        // array is zero and ends the string.
        char name[64] = "attribute size ";
        u_put_decimal(name + 15, c.size);
        if (c.want == 0) {
            check(name, fd >= 0, "perf_event_open failed");
            if (fd >= 0)
                p_close((int)fd);
        } else {
            expect(name, fd, c.want);
            // The size field is the second 32-bit word of the attribute, at byte 4 after the type.
            uint32_t written;
            __builtin_memcpy(&written, buf + 4, 4);
            expect("size written back", written, c.size_after);
        }
    }
}

void bad_attributes()
{
    struct perf_event_attr a;
    // Each row starts from a valid page-fault attribute and spoils one aspect, so the error can be
    // tied to it. ENOENT means that no event source takes the type or config, EINVAL that a field
    // is bad. In the config 1 << 32 | 2 the low half alone would be page faults, so the upper half
    // must be looked at too.
    struct {
        const char *name;
        void (*set)(struct perf_event_attr *);
        long want;
    } cases[] = {
        { "mmap2 refused", [](struct perf_event_attr *x) { x->mmap2 = 1; }, -(long)EINVAL_ },
        { "reserved flag bits", [](struct perf_event_attr *x) { x->__reserved_1 = 1; }, -(long)EINVAL_ },
        { "sample type bit 18", [](struct perf_event_attr *x) { x->sample_type = 1ULL << 18; }, -(long)EINVAL_ },
        { "read format bit 4", [](struct perf_event_attr *x) { x->read_format = 16; }, -(long)EINVAL_ },
        { "software config 10", [](struct perf_event_attr *x) { x->config = PERF_COUNT_SW_MAX; }, -(long)ENOENT_ },
        { "software config above 32 bits", [](struct perf_event_attr *x) { x->config = 1ULL << 32 | 2; }, -(long)ENOENT_ },
        { "raw type, no PMU", [](struct perf_event_attr *x) { x->type = PERF_TYPE_RAW; }, -(long)ENOENT_ },
        { "unknown type", [](struct perf_event_attr *x) { x->type = 1000; }, -(long)ENOENT_ },
        { "period top bit", [](struct perf_event_attr *x) { x->sample_period = 1ULL << 63; }, -(long)EINVAL_ },
        { "frequency above the maximum", [](struct perf_event_attr *x) { x->freq = 1; x->sample_freq = 1000000; }, -(long)EINVAL_ },
        { "user stack not a multiple of 8", [](struct perf_event_attr *x) { x->sample_type = PERF_SAMPLE_STACK_USER; x->sample_stack_user = 12; }, -(long)EINVAL_ },
        { "user stack 65535", [](struct perf_event_attr *x) { x->sample_type = PERF_SAMPLE_STACK_USER; x->sample_stack_user = 65535; }, -(long)EINVAL_ },
        { "user registers, empty mask", [](struct perf_event_attr *x) { x->sample_type = PERF_SAMPLE_REGS_USER; }, -(long)EINVAL_ },
        { "user registers above bit 15", [](struct perf_event_attr *x) { x->sample_type = PERF_SAMPLE_REGS_USER; x->sample_regs_user = 1 << 16; }, -(long)EINVAL_ },
        { "inherit with the group format", [](struct perf_event_attr *x) { x->inherit = 1; x->read_format = PERF_FORMAT_GROUP; }, -(long)EINVAL_ },
        { "branch stack, privilege bits only", [](struct perf_event_attr *x) { x->sample_type = PERF_SAMPLE_BRANCH_STACK; x->branch_sample_type = 1; }, -(long)EINVAL_ },
    };
    for (auto &c : cases) {
        // Rebuilt for each row, so that a field set by one row does not reach the next.
        a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
        c.set(&a);
        long fd = perf_open(&a, 0, -1, -1, 0);
        expect(c.name, fd, c.want);
        if (fd >= 0)
            p_close((int)fd);
    }
    a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    // From here the attribute is valid again, and the task, CPU, flag or group argument is at
    // fault.
    expect("unknown flag bit", perf_open(&a, 0, -1, -1, 16), -(long)EINVAL_);
    expect("no task and no CPU", perf_open(&a, -1, -1, -1, 0), -(long)EINVAL_);
    expect("CPU out of range", perf_open(&a, 0, 1000, -1, 0), -(long)EINVAL_);
    // 14 is EFAULT: the attribute cannot be read at all.
    expect("attribute at address 0", perf_open(nullptr, 0, -1, -1, 0), -14L);
    long file = p_open("/proc/self/stat", 0);
    // An open descriptor that is no event and a number that is not open give the same error.
    expect("group descriptor of a regular file", perf_open(&a, 0, -1, (int)file, 0), -(long)EBADF_);
    p_close((int)file);
    expect("group descriptor not open", perf_open(&a, 0, -1, 900, 0), -(long)EBADF_);
    // A valid leader, so that the two refusals below come from the pinned and exclusive bits,
    // which only a leader may have. pinned is cleared before exclusive is set, so that one bit is
    // tested at a time.
    long leader = perf_open(&a, 0, -1, -1, 0);
    a.pinned = 1;
    expect("pinned member of a group", perf_open(&a, 0, -1, (int)leader, 0), -(long)EINVAL_);
    a.pinned = 0;
    a.exclusive = 1;
    expect("exclusive member of a group", perf_open(&a, 0, -1, (int)leader, 0), -(long)EINVAL_);
    p_close((int)leader);
}

// ---- Counting -------------------------------------------------------------------------

void page_fault_counts()
{
    // Four separate events, none in a group, watch the same stretch of code. Faults before the
    // enable and after the disable must not show, so out of 5 + 37 + 3 touched pages only 37
    // count.
    constexpr unsigned N = 37;
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    // Counts only faults taken in user mode, not those the kernel takes while it writes to this
    // program's memory.
    a.exclude_kernel = 1;
    int all = (int)perf_open(&a, 0, -1, -1, 0);
    a.config = PERF_COUNT_SW_PAGE_FAULTS_MIN;
    int min = (int)perf_open(&a, 0, -1, -1, 0);
    a.config = PERF_COUNT_SW_PAGE_FAULTS_MAJ;
    int maj = (int)perf_open(&a, 0, -1, -1, 0);
    a.config = PERF_COUNT_SW_DUMMY;
    int dummy = (int)perf_open(&a, 0, -1, -1, 0);
    const int fault_fds[] = { all, min, maj, dummy };
    check("fault events open", all >= 0 && min >= 0 && maj >= 0 && dummy >= 0, "open failed");
    touch_fresh(5);                 // while disabled: not counted
    // Stays outside the window and comes right before it: stack pages first written by the calls
    // inside would be counted on top of N.
    touch_stack();
    for (int fd : fault_fds)
        ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(N);
    for (int fd : fault_fds)
        ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    touch_fresh(3);                 // disabled again
    // The fresh pages are anonymous memory and need no reading from disk, so all 37 faults are
    // minor ones and the major count stays 0.
    expect("page faults after touching N fresh pages", (long)read_count(all), N);
    expect("minor faults", (long)read_count(min), N);
    expect("major faults", (long)read_count(maj), 0);
    expect("dummy never counts", (long)read_count(dummy), 0);

    ioc(all, PERF_EVENT_IOC_RESET, 0);
    expect("reset clears the count", (long)read_count(all), 0);
    uint64_t id = 0;
    expect("id ioctl", ioc(all, PERF_EVENT_IOC_ID, (unsigned long)&id), 0);
    check("ids are positive", id > 0, "id 0");
    // One byte less than a single 64-bit count: the read is refused and not cut short.
    char small[7];
    expect("read into 7 bytes", p_read(all, small, sizeof(small)), -(long)ENOSPC_);
    expect("unknown ioctl", ioc(all, 0x2499, 0), -(long)ENOTTY_);
    // Period and refresh only make sense for a sampling event; this one has a sample period of 0.
    expect("period of a counting event", ioc(all, PERF_EVENT_IOC_PERIOD, (unsigned long)&id), -(long)EINVAL_);
    expect("refresh of a counting event", ioc(all, PERF_EVENT_IOC_REFRESH, 1), -(long)EINVAL_);
    // A descriptor of -1 detaches the event from another event's ring, and is accepted where there
    // was none.
    expect("set output to none", ioc(all, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)-1), 0);
    // Asked for every readiness: hang-up alone, nothing to read or write.
    struct pollfd pf = { all, POLLIN | POLLRDNORM | POLLPRI | POLLOUT, 0 };
    u_sys(__NR_poll, (long)&pf, 1, 0);
    check("poll without a ring: hang-up", pf.revents == POLLHUP, "revents not POLLHUP");
    for (int fd : fault_fds)
        p_close(fd);

    // The process-control call disables and enables every owned event.
    a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.exclude_kernel = 1;
    // This event counts from the moment it opens. The prctl call follows at once because a user
    // fault in between would already spoil the 0 expected below.
    a.disabled = 0;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    u_sys(__NR_prctl, 31 /* PR_TASK_PERF_EVENTS_DISABLE */);
    touch_fresh(9);
    expect("prctl disable stops counting", (long)read_count(fd), 0);
    touch_stack();
    u_sys(__NR_prctl, 32 /* PR_TASK_PERF_EVENTS_ENABLE */);
    touch_fresh(9);
    // Stops the count before read_count runs, so that the read itself cannot add to the 9.
    u_sys(__NR_prctl, 31);
    expect("prctl enable counts again", (long)read_count(fd), 9);
    p_close(fd);
}

// Runs in a child and sends back each byte it gets: it reads from the first pipe and writes to the
// second. It also holds the write end of its own input pipe after the fork, so the parent closing
// its end would not end the loop; the "q" does.
int pong(void *arg)
{
    int *fds = (int *)arg;
    // On the same CPU as the parent, so the two can only take turns and the parent has to be
    // switched out for the child to answer.
    pin_to(0);
    char c;
    while (p_read(fds[0], &c, 1) == 1 && c != 'q')
        p_write(fds[3], &c, 1);
    return 0;
}

// Runs 20 ms at least: with the TSC found unstable the event clock moves in
// whole ticks, and a shorter stretch could add no time at all.
void run_for_ticks()
{
    long long end = p_now_ns() + 20000000;
    while (p_now_ns() < end)
        ;
}

// Runs until done() holds: an event's clock moves with the kernel's own
// clock, which a stalled host can hold still over 20 ms of the caller's
// (its ticks come late). The bound only tells a hang from a slow host.
template <typename F> void run_until(F done)
{
    long long end = p_now_ns() + 60000000000LL;
    while (!done() && p_now_ns() < end)
        ;
}


void switch_and_migration_counts()
{
    constexpr int N = 50;
    // Done before the events are opened, so that a move caused by the pinning itself cannot be
    // counted as a migration.
    pin_to(0);
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_CONTEXT_SWITCHES);
    int cs = (int)perf_open(&a, 0, -1, -1, 0);
    a.config = PERF_COUNT_SW_CPU_MIGRATIONS;
    int mig = (int)perf_open(&a, 0, -1, -1, 0);
    a.config = PERF_COUNT_SW_TASK_CLOCK;
    // A read of this event gives three values: the count, the time enabled and the time running.
    // read_count expects one value, so the event is read by hand below.
    a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    int tclk = (int)perf_open(&a, 0, -1, -1, 0);
    const int sw_fds[] = { cs, mig, tclk };
    check("switch events open", cs >= 0 && mig >= 0 && tclk >= 0, "open failed");
    // fds[0] and fds[1] carry bytes to the child, fds[2] and fds[3] carry them back.
    int fds[4];
    p_pipe(fds);
    p_pipe(fds + 2);
    long child = u_fork_child(pong, fds);
    for (int fd : sw_fds)
        ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    // Each round trip blocks this task once: at least one switch out.
    for (int i = 0; i < N; i++) {
        char c = 'x';
        p_write(fds[1], &c, 1);
        p_read(fds[2], &c, 1);
    }
    // The events are still enabled here. The wait ends when the clock's own count, w[0], and its
    // running time, w[2], have both moved, so the checks for more than 0 below do not depend on
    // how fast the round trips were.
    run_until([&] {
        uint64_t w[3] = {};
        p_read(tclk, w, sizeof(w));
        return w[0] > 0 && w[2] > 0;
    });
    for (int fd : sw_fds)
        ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    // Sent after the events are disabled, so that the child's end and the wait for it fall outside
    // the counts.
    p_write(fds[1], "q", 1);
    u_reap(child);
    uint64_t n = read_count(cs);
    // The upper bound also catches the all-ones value that read_count gives for a failed read.
    check("a switch per blocking round trip", n >= (uint64_t)N && n < 100000, "count below the rounds");
    expect("no migration while pinned", (long)read_count(mig), 0);
    uint64_t t[3] = {};
    p_read(tclk, t, sizeof(t));
    check("task clock advanced", t[0] > 0, "0 ns");
    // Running time is the part of the enabled time in which the event was really counting, so it
    // can equal the enabled time but not exceed it.
    check("enabled time covers running time", t[1] >= t[2] && t[2] > 0, "times out of order");
    if (online_cpus() > 1) {
        ioc(mig, PERF_EVENT_IOC_ENABLE, 0);
        pin_to(1);
        u_sched_yield();
        pin_to(0);
        u_sched_yield();
        ioc(mig, PERF_EVENT_IOC_DISABLE, 0);
        check("migrations counted", read_count(mig) >= 2, "fewer than two");
    }
    for (int fd : sw_fds)
        p_close(fd);
    for (int fd : fds)
        p_close(fd);
}

// Inside a window that counts page faults exactly: spins until the group's
// running time and its clock member have moved (they follow the kernel's
// clock, which a stalled host can hold still over 20 ms of ours). A first
// call before the window, with wait false, brings in its code and buffer,
// so that the wait itself faults nothing.
noinline void spin_until_group_clock(int leader, bool wait)
{
    // For a group of three with ids and both times, w[0] is the number of members, w[1] and w[2]
    // are the enabled and running times, and value and id pairs follow: w[3] for the leader, w[5]
    // for the second member and w[7] for the third, the clock. The buffer is static so that the
    // wait needs little stack.
    static uint64_t w[16];
    long long end = p_now_ns() + 60000000000LL;
    // The body runs once even with wait false, which is what the first call relies on: it brings
    // in the same code and buffer that the wait uses later.
    do {
        run_for_ticks();
        p_read(leader, w, sizeof(w));
    } while (wait && !(w[2] > 0 && w[7] > 0) && p_now_ns() < end);
}

void groups_and_formats()
{
    constexpr unsigned N = 11;
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.exclude_kernel = 1;
    // Only the leader's attribute needs the group format at first, but the members below are
    // opened from the same attribute and so can be read the same way.
    a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED |
                    PERF_FORMAT_TOTAL_TIME_RUNNING;
    int leader = (int)perf_open(&a, 0, -1, -1, 0);
    // The members are enabled in themselves but run only with their leader, which is still
    // disabled. One enable on the leader therefore starts all three together.
    a.disabled = 0;
    a.config = PERF_COUNT_SW_PAGE_FAULTS_MIN;
    int sib = (int)perf_open(&a, 0, -1, leader, 0);
    a.config = PERF_COUNT_SW_CPU_CLOCK;
    int clk = (int)perf_open(&a, 0, -1, leader, 0);
    check("group opens", leader >= 0 && sib >= 0 && clk >= 0, "open failed");
    // Both calls belong before the enable: they take the faults of the stack, the wait's code and
    // its buffer, so that only the N fresh pages remain for the window.
    touch_stack();
    spin_until_group_clock(leader, false);
    ioc(leader, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(N);
    spin_until_group_clock(leader, true);
    ioc(leader, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t v[16] = {};
    long n = p_read(leader, v, sizeof(v));
    // Three leading words and a pair for each of three members: 8 * (3 + 6) = 72 bytes.
    expect("group read size", n, 8 * (3 + 3 * 2));
    expect("members", (long)v[0], 3);
    check("enabled covers running", v[1] >= v[2] && v[2] > 0, "times");
    // The id each descriptor reports must match the id beside its value, which proves the order of
    // the members in the read: the leader first, then the others as they were opened.
    uint64_t ids[3] = {};
    ioc(leader, PERF_EVENT_IOC_ID, (unsigned long)&ids[0]);
    ioc(sib, PERF_EVENT_IOC_ID, (unsigned long)&ids[1]);
    ioc(clk, PERF_EVENT_IOC_ID, (unsigned long)&ids[2]);
    expect("leader's count", (long)v[3], N);
    check("leader's id", v[4] == ids[0], "id differs");
    expect("sibling's count", (long)v[5], N);
    check("sibling's id", v[6] == ids[1], "id differs");
    check("clock member ran", v[7] > 0 && v[8] == ids[2], "clock");
    expect("group read of a sibling reads the whole group", p_read(sib, v, sizeof(v)), n);
    // 64 bytes hold whole values but not the 72 the group needs. The read is refused and not cut
    // after a member.
    expect("read into too little for the group", p_read(leader, v, 8 * 8), -(long)ENOSPC_);
    // Group reset and disable reach every member.
    ioc(leader, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
    p_read(leader, v, sizeof(v));
    check("group reset", v[3] == 0 && v[5] == 0, "counts left");
    p_close(clk);
    p_close(sib);
    p_close(leader);

    // Closing a leader leaves its members counting on their own.
    a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.exclude_kernel = 1;
    a.disabled = 0;
    // Both are enabled from the start, so the second event is already counting when its leader
    // goes away.
    leader = (int)perf_open(&a, 0, -1, -1, 0);
    sib = (int)perf_open(&a, 0, -1, leader, 0);
    p_close(leader);
    touch_fresh(4);
    ioc(sib, PERF_EVENT_IOC_DISABLE, 0);
    // At least 4 and not exactly 4: the stack was not prepared here, so other faults may be in the
    // count.
    check("a member outlives its leader", read_count(sib) >= 4, "stopped counting");
    p_close(sib);
}

// The page count travels in the pointer itself, so nothing has to be shared with the parent. The
// run afterwards gives the child some enabled time for the parent's event to collect.
int child_faults(void *arg)
{
    touch_fresh((unsigned)(unsigned long)arg);
    run_for_ticks();
    return 0;
}

void inherit_across_fork()
{
    constexpr unsigned M = 200;
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.exclude_kernel = 1;
    a.disabled = 0;
    a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
    // With inherit set, a forked child gets its own copy of the event, and what the copy counted
    // is added to this one when the child exits.
    a.inherit = 1;
    int inh = (int)perf_open(&a, 0, -1, -1, 0);
    a.inherit = 0;
    int own = (int)perf_open(&a, 0, -1, -1, 0);
    uint64_t before[2], after[2], own_before = read_count(own);
    p_read(inh, before, sizeof(before));
    // Reaping matters for the order: the second read may only happen once the child has exited and
    // its counts have been added.
    u_reap(u_fork_child(child_faults, (void *)(unsigned long)M));
    p_read(inh, after, sizeof(after));
    uint64_t own_after = read_count(own);
    // A difference, since this event has been counting since it opened; at least M, because a
    // child also faults on pages it shares with its parent until it writes them.
    check("inherited event gets the child's faults", after[0] - before[0] >= M, "child's count lost");
    check("a child's enabled time flows back", after[1] > before[1], "no time");
    check("a plain event does not follow the child", own_after - own_before < M, "counted the child");
    // Two generations: the grandchild's count reaches the first event too.
    p_read(inh, before, sizeof(before));
    // The middle process waits for the grandchild before it exits itself, so the counts have come
    // up both steps when the outer wait returns.
    u_reap(u_fork_child([](void *) -> int {
        return u_reap(u_fork_child(child_faults, (void *)(unsigned long)M));
    }, nullptr));
    p_read(inh, after, sizeof(after));
    check("a grandchild's count flows back", after[0] - before[0] >= M, "lost");
    p_close(inh);
    p_close(own);
}

// ---- The ring -------------------------------------------------------------------------

// The kernel publishes only the low word of the head.
uint64_t head_of(struct perf_event_mmap_page *up)
{
    // The acquire load pairs with the kernel's order of writing: once a head is seen, the record
    // bytes before it are visible too.
    return __atomic_load_n((volatile uint32_t *)&up->data_head, __ATOMIC_ACQUIRE);
}

// A reader's view of one mapped event: the user page, and the data that starts a page after it.
// size must be a power of two because positions are masked with size - 1. tail is this reader's
// own position; it only grows and is not the data_tail the kernel looks at, so reading a record
// does not free its space until a test stores data_tail itself.
struct ring {
    struct perf_event_mmap_page *up;
    char *data;
    unsigned long size;
    uint64_t tail;
};

bool map_ring(int fd, unsigned data_pages, int prot, struct ring *r)
{
    // One user page comes before the data pages, which have to be a power of two in number.
    // Results from -4095 to -1 are errors and leave r untouched.
    long addr = u_mmap2(0, (1 + data_pages) * PAGE, prot, MAP_SHARED, fd, 0);
    if (addr < 0 && addr > -4096)
        return false;
    r->up = (struct perf_event_mmap_page *)addr;
    r->data = (char *)addr + PAGE;
    r->size = data_pages * PAGE;
    r->tail = 0;
    return true;
}

// Copies the record at the tail out of the ring (it may wrap); false at
// the head.
bool next_record(struct ring *r, char *out, uint64_t head)
{
    if (r->tail >= head)
        return false;
    // The header is copied first because it tells how long the record is. Masking each byte's
    // position handles the wrap: in a ring of 4096 bytes, a 48-byte record at 4080 takes 16 bytes
    // from the end and 32 from the start.
    struct perf_event_header h;
    for (unsigned i = 0; i < sizeof(h); i++)
        ((char *)&h)[i] = r->data[(r->tail + i) & (r->size - 1)];
    // out must be large enough for the longest record the caller's event can produce, as the
    // length comes from the record.
    for (unsigned i = 0; i < h.size; i++)
        out[i] = r->data[(r->tail + i) & (r->size - 1)];
    r->tail += h.size;
    // A size of 0 would leave the tail where it is, so it counts as no record and ends the
    // callers' loops.
    return h.size != 0;
}

void ring_mappings()
{
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    a.exclude_kernel = 1;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    // 4 and 6 pages mean 3 and 5 data pages, neither of them a power of two.
    struct { unsigned pages; long want; } sizes[] = { { 4, -(long)EINVAL_ }, { 6, -(long)EINVAL_ } };
    for (auto &s : sizes)
        expect("ring not 1 + 2^n pages", u_mmap2(0, s.pages * PAGE, PROT_READ, MAP_SHARED, fd, 0), s.want);
    expect("private mapping", u_mmap2(0, 3 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0), -(long)EINVAL_);
    expect("page offset", u_mmap2(0, 3 * PAGE, PROT_READ, MAP_SHARED, fd, 1), -(long)EINVAL_);
    // Three pages: the user page and two of data. This first mapping creates the ring and fixes
    // its size for the mappings after it.
    long m1 = u_mmap2(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    check("ring of 2 data pages", m1 > 0 || m1 < -4096, "mmap failed");
    long m2 = u_mmap2(0, 3 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    check("second mapping of the same size shares the ring", m2 > 0 || m2 < -4096, "refused");
    // 5 pages, or 4 of data, would be a valid ring for a new event; here it is refused because the
    // ring already has 2.
    expect("second mapping of another size", u_mmap2(0, 5 * PAGE, PROT_READ, MAP_SHARED, fd, 0), -(long)EINVAL_);
    auto *up = (struct perf_event_mmap_page *)m1;
    expect("user page size", up->size, 76);
    check("user page capability", up->cap_bit0_is_deprecated == 1, "bit 1 clear");
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(3);
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    // The faults write one set of records, so the head has moved and shows the same value through
    // both addresses.
    check("both mappings see the head", head_of(up) > 0 &&
          head_of((struct perf_event_mmap_page *)m2) == head_of(up), "heads differ");
    // Set-output of a mapped event, and to an event on another CPU.
    int other = (int)perf_open(&a, 0, -1, -1, 0);
    // fd has a ring mapped, so its output can no longer be sent elsewhere. The other way round
    // works: other has no mapping and may write into the ring of fd.
    expect("set-output of a mapped event", ioc(fd, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)other), -(long)EINVAL_);
    expect("set-output into a ringless event", ioc(other, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)fd) == 0 ? 0 : -1, 0);
    u_munmap((void *)m2, 3 * PAGE);
    u_munmap((void *)m1, 3 * PAGE);
    p_close(other);
    p_close(fd);

    // User page only: accepted; records are dropped without a lost count.
    fd = (int)perf_open(&a, 0, -1, -1, 0);
    long m = u_mmap2(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    check("user page alone", m > 0 || m < -4096, "refused");
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(3);
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    expect("no data written", (long)head_of((struct perf_event_mmap_page *)m), 0);
    u_munmap((void *)m, PAGE);
    p_close(fd);
}

// A record's size is a 16-bit field, and a group's read values grow with
// every member: the open that would leave a member's records no room for
// it is refused, and the group the program has reads and samples whole.
void group_record_size_limit()
{
    // An upper bound for the attempts, so that the loop below ends even if no member is ever
    // refused.
    constexpr unsigned MAX_TRIED = 2000;
    struct rlim { unsigned long cur, max; } old, want;
    u_sys(__NR_ugetrlimit, 7 /* RLIMIT_NOFILE */, (long)&old);
    // Leaves 64 descriptors beyond the 2000 tried. The hard limit is kept where it is high enough
    // and raised only where it is not; the old pair is restored at the end.
    want = { MAX_TRIED + 64, old.max > MAX_TRIED + 64 ? old.max : MAX_TRIED + 64 };
    check("room for the descriptors", u_sys(__NR_setrlimit, 7, (long)&want) == 0, "setrlimit failed");
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.exclude_kernel = 1;
    a.sample_period = 1;
    // Each sample of the leader holds the values of its whole group, and with ids a member takes
    // 16 bytes. So each member added makes the leader's records longer.
    a.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_READ;
    a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID;
    int leader = (int)perf_open(&a, 0, -1, -1, 0);
    // The members only count and have a plain read format; it is the leader's format that has to
    // fit them.
    struct perf_event_attr m = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    m.exclude_kernel = 1;
    m.disabled = 0;
    static int members[MAX_TRIED];
    unsigned n = 0;
    long refused = 0;
    // Ends at the first refusal and keeps its error, so that refused is 0 only when all attempts
    // succeeded. n counts the members that really joined.
    while (n < MAX_TRIED && !refused) {
        long fd = perf_open(&m, 0, -1, leader, 0);
        if (fd < 0)
            refused = fd;
        else
            members[n++] = (int)fd;
    }
    const unsigned nr = n + 1;      // with the leader
    expect("a member too many is refused", refused, -(long)E2BIG_);
    check("groups of hundreds of members open", leader >= 0 && nr >= 256, "refused early");
    // The sample: header, pid/tid, then the group's values and ids.
    const long sample_size = 8 + 8 + 8 + 16 * (long)nr;
    check("its sample fits the size field", sample_size <= 0xffff, "larger than 16 bits");
    static uint64_t v[2 * MAX_TRIED + 8];
    // The group format here has ids but no times: one word for the number of members and then 16
    // bytes for each.
    expect("group read of every member", p_read(leader, v, sizeof(v)), 8 + 16 * (long)nr);
    expect("members read", (long)v[0], nr);
    struct ring r;
    // Sixteen data pages are 65536 bytes, more than the largest size a 16-bit field can state, so
    // the one sample fits.
    check("ring", map_ring(leader, 16, PROT_READ | PROT_WRITE, &r), "mmap failed");
    touch_stack();
    ioc(leader, PERF_EVENT_IOC_ENABLE, 0);
    // One fault with a period of 1 gives one sample of the leader.
    touch_fresh(1);
    ioc(leader, PERF_EVENT_IOC_DISABLE, 0);
    static char rec[1 << 16];
    bool sampled = next_record(&r, rec, head_of(r.up));
    auto *h = (struct perf_event_header *)rec;
    check("a sample written", sampled && h->type == PERF_RECORD_SAMPLE, "none");
    expect("the sample's size covers every member", h->size, sample_size);
    uint64_t nr_in_sample = 0;
    // The group's data starts at byte 16, after the 8-byte header and the pid and tid.
    __builtin_memcpy(&nr_in_sample, rec + 16, 8);
    expect("members in the sample", (long)nr_in_sample, nr);
    u_munmap(r.up, 17 * PAGE);
    // The leader goes last, and the descriptor limit is lowered again only after these hundreds of
    // descriptors are closed.
    for (unsigned i = 0; i < n; i++)
        p_close(members[i]);
    p_close(leader);
    u_sys(__NR_setrlimit, 7, (long)&old);
}

void samples_and_lost_records()
{
    constexpr unsigned N = 300;
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    // A sample for each fault, so the samples can be matched one to one with the pages touched.
    a.sample_period = 1;
    a.exclude_kernel = 1;
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD |
                    PERF_SAMPLE_STREAM_ID;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    struct ring r;
    // One data page holds 4096 / 48 = 85 records at most, far fewer than the 300 faults, so the
    // ring must run full. Write permission on the mapping makes the kernel respect data_tail and
    // drop records instead of writing over unread ones.
    check("writable ring", map_ring(fd, 1, PROT_READ | PROT_WRITE, &r), "mmap failed");
    uint64_t id = 0;
    ioc(fd, PERF_EVENT_IOC_ID, (unsigned long)&id);
    touch_stack();
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    char *pages = touch_fresh(N);
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    // The tail never moved: the ring filled and the rest was dropped.
    uint64_t head = head_of(r.up);
    char rec[256];
    unsigned samples = 0, in_order = 0;
    long tid = u_gettid(), pid = u_getpid();
    bool fields_ok = true;
    while (next_record(&r, rec, head)) {
        auto *h = (struct perf_event_header *)rec;
        if (h->type != PERF_RECORD_SAMPLE)
            continue;
        // The fields in the order the kernel writes them for this sample type. With 40 bytes here
        // and the 8 of the header, a record is 48 bytes long.
        struct { uint64_t ip; uint32_t pid, tid; uint64_t addr, stream, period; } s;
        __builtin_memcpy(&s, rec + 8, sizeof(s));
        fields_ok &= h->size == 8 + sizeof(s) && s.pid == (uint32_t)pid && s.tid == (uint32_t)tid &&
                     s.period == 1 && s.stream == id && s.ip < 0xC0000000 &&
                     (h->misc & PERF_RECORD_MISC_CPUMODE_MASK) == PERF_RECORD_MISC_USER;
        // samples is also the index of the page expected next: the first sample must name pages,
        // the second pages + 4096 and so on. A record out of order would leave in_order behind
        // samples.
        if (s.addr == (uint64_t)(unsigned long)(pages + samples * PAGE))
            in_order++;
        samples++;
    }
    check("sample fields (ip, pid/tid, addr, period, stream id)", fields_ok, "field mismatch");
    check("the ring filled", samples > 50 && samples < N, "no drop");
    expect("samples carry the touched pages in order", in_order, samples);
    // Free the ring; the next record is preceded by the LOST count.
    __atomic_store_n((volatile uint32_t *)&r.up->data_tail, (uint32_t)head, __ATOMIC_SEQ_CST);
    touch_stack();
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(1);
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    head = head_of(r.up);
    bool got_lost = false;
    // A LOST record holds the event's id at byte 8 and the number of dropped records at byte 16.
    // If 85 samples were kept, it has to say 300 - 85 = 215. That sum only works out because the
    // stack was prepared before the first window.
    if (next_record(&r, rec, head)) {
        auto *h = (struct perf_event_header *)rec;
        uint64_t lost_id, lost;
        __builtin_memcpy(&lost_id, rec + 8, 8);
        __builtin_memcpy(&lost, rec + 16, 8);
        got_lost = h->type == PERF_RECORD_LOST && lost_id == id && lost == N - samples;
    }
    check("a LOST record counts every dropped sample", got_lost, "no or wrong LOST record");
    // Uses the same head: both records were written by the single fault, and r.tail already stands
    // behind the first.
    check("then the new sample", next_record(&r, rec, head) &&
          ((struct perf_event_header *)rec)->type == PERF_RECORD_SAMPLE, "missing");
    u_munmap(r.up, 2 * PAGE);
    p_close(fd);

    // Read-only: the ring wraps over old data and never reports losses.
    fd = (int)perf_open(&a, 0, -1, -1, 0);
    // Without write permission a reader cannot report a tail, so the kernel never waits for it and
    // goes on over the oldest data.
    map_ring(fd, 1, PROT_READ, &r);
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    touch_fresh(N);
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    head = head_of(r.up);
    // The head is not reduced to the ring's size: 300 records of 48 bytes bring it to 14400,
    // against 4096 bytes of data.
    check("overwriting ring wrapped", head > r.size, "head within the ring");
    // Reading must begin at a record boundary that has not been written over. 85 whole records
    // take 4080 bytes, so with a head of 14400 the tail becomes 10320, which is 215 * 48 and thus
    // the start of a record.
    r.tail = head - (r.size / 48) * 48;        // records are 48 bytes: the newest ones
    bool any_lost = false;
    unsigned newest = 0;
    while (next_record(&r, rec, head)) {
        any_lost |= ((struct perf_event_header *)rec)->type == PERF_RECORD_LOST;
        newest++;
    }
    check("no LOST record in an overwriting ring", !any_lost && newest > 50, "lost or empty");
    u_munmap(r.up, 2 * PAGE);
    p_close(fd);
}

void side_band_records()
{
    // The dummy event counts nothing and adds no samples of its own, so the ring receives only the
    // records about mappings, names and tasks.
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_DUMMY);
    a.mmap = 1;
    // Needed for the mapping below: it is not executable, and without this bit only executable
    // mappings are recorded.
    a.mmap_data = 1;
    a.comm = 1;
    a.task = 1;
    // Adds the sample type's identity fields to the end of records that are no samples. Here that
    // is pid and tid, the extra 8 bytes in the sizes checked below.
    a.sample_id_all = 1;
    a.sample_type = PERF_SAMPLE_TID;
    a.disabled = 0;
    a.inherit = 0;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    struct ring r;
    // The event is already enabled, and the ring must exist before the three actions below or
    // their records would have nowhere to go.
    map_ring(fd, 2, PROT_READ | PROT_WRITE, &r);
    void *m = u_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    u_sys(__NR_prctl, 15 /* PR_SET_NAME */, (long)"perfy");
    u_reap(u_fork_child([](void *) -> int { return 0; }, nullptr));
    uint64_t head = head_of(r.up);
    char rec[512];
    bool mmap_ok = false, comm_ok = false, fork_ok = false;
    long pid = u_getpid();
    while (next_record(&r, rec, head)) {
        auto *h = (struct perf_event_header *)rec;
        if (h->type == PERF_RECORD_MMAP) {
            uint64_t start, len;
            __builtin_memcpy(&start, rec + 16, 8);
            __builtin_memcpy(&len, rec + 24, 8);
            // Only the record with this start and length is judged; others are passed over. The
            // fixed part takes 40 bytes, "//anon" is padded to 8 and the trailer adds 8, which
            // makes 56.
            if (start == (uint64_t)(unsigned long)m && len == 3 * PAGE)
                mmap_ok = (h->misc & PERF_RECORD_MISC_MMAP_DATA) && !u_memcmp(rec + 40, "//anon", 7) &&
                          h->size == 40 + 8 + 8;
        } else if (h->type == PERF_RECORD_COMM) {
            // 8 header + 8 ids + "perfy" padded to 8 + the TID trailer.
            comm_ok = h->size == 8 + 8 + 8 + 8 && !u_memcmp(rec + 16, "perfy", 6);
        } else if (h->type == PERF_RECORD_FORK) {
            // The parent's pid follows the child's at byte 12. Header, four ids and the time are 8
            // + 16 + 8 = 32 bytes, and the trailer makes it 40.
            uint32_t ppid;
            __builtin_memcpy(&ppid, rec + 12, 4);
            fork_ok = h->size == 32 + 8 && ppid == (uint32_t)pid;
        }
    }
    check("mapping record of anonymous memory", mmap_ok, "missing or wrong");
    check("command-name record with its trailer", comm_ok, "missing or wrong");
    check("fork record", fork_ok, "missing or wrong");
    u_munmap(r.up, 3 * PAGE);
    p_close(fd);
}

void refresh_limit()
{
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    // Wakes a waiting reader at each sample, which the poll results below depend on.
    a.wakeup_events = 1;
    a.exclude_kernel = 1;
    a.sample_type = PERF_SAMPLE_IP;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    struct ring r;
    map_ring(fd, 1, PROT_READ | PROT_WRITE, &r);
    struct pollfd pf = { fd, POLLIN | POLLRDNORM | POLLPRI | POLLOUT, 0 };
    u_sys(__NR_poll, (long)&pf, 1, 0);
    expect("poll of an empty ring", pf.revents, 0);
    // Allows two more overflows and enables the event by itself, so no separate enable is needed.
    // After the second overflow the event switches itself off.
    expect("refresh 2", ioc(fd, PERF_EVENT_IOC_REFRESH, 2), 0);
    // Far more faults than the refresh allows, so that an event that failed to stop would leave
    // more than two samples.
    touch_fresh(20);
    // Every sample wakes (no watermark): readable once, until polled.
    u_sys(__NR_poll, (long)&pf, 1, 0);
    expect("poll after a wake-up", pf.revents, POLLIN | POLLRDNORM);
    u_sys(__NR_poll, (long)&pf, 1, 0);
    expect("a second poll finds the wake-up taken", pf.revents, 0);
    char rec[64];
    unsigned samples = 0;
    uint64_t head = head_of(r.up);
    while (next_record(&r, rec, head))
        samples += ((struct perf_event_header *)rec)->type == PERF_RECORD_SAMPLE;
    expect("the event stops after the refreshed overflows", samples, 2);
    // The new period is passed by address as a 64-bit value.
    uint64_t zero = 0;
    expect("period 0", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&zero), -(long)EINVAL_);
    uint64_t two = 2;
    expect("period 2", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&two), 0);
    u_munmap(r.up, 2 * PAGE);
    p_close(fd);

    // One refresh of a period of 4: the overflow at the fourth fault stops
    // the count there.
    a.sample_period = 4;
    fd = (int)perf_open(&a, 0, -1, -1, 0);
    // A stack fault inside the window would count towards the period as well, and the stop would
    // no longer fall on the fourth page.
    touch_stack();
    expect("refresh 1", ioc(fd, PERF_EVENT_IOC_REFRESH, 1), 0);
    touch_fresh(10);
    // The other six pages fault after the event has stopped. An event that only stopped sampling
    // would show 10.
    expect("a period of 4 overflows at the fourth fault", (long)read_count(fd), 4);
    p_close(fd);
}

void clock_sampling_and_throttling()
{
    // A frequency on a clock is a fixed period: 4000 Hz is 250 us.
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    // With freq set, the field is read as samples per second. The period is then 1,000,000,000 /
    // 4000 = 250,000 ns.
    a.freq = 1;
    a.sample_freq = 4000;
    a.sample_type = PERF_SAMPLE_PERIOD;
    a.disabled = 0;
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    struct ring r;
    map_ring(fd, 4, PROT_READ | PROT_WRITE, &r);
    // A record is 16 bytes, 8 of header and 8 of period, so this waits for two of them. The loop
    // itself uses the CPU time that drives the clock.
    while (head_of(r.up) < 2 * 16)
        ;
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    char rec[64];
    uint64_t head = head_of(r.up), period = 0;
    if (next_record(&r, rec, head))
        __builtin_memcpy(&period, rec + 8, 8);
    expect("clock period from frequency", (long)period, 250000);
    // A new period while it runs: the restarted clock samples with it.
    __atomic_store_n((volatile uint32_t *)&r.up->data_tail, (uint32_t)head, __ATOMIC_SEQ_CST);
    r.tail = head;
    ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
    uint64_t longer = 400000;
    expect("period of a running clock", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&longer), 0);
    // Taken after the period was changed. Two more records beyond this point make sure that the
    // last one read was timed with the new period, even if one with the old period was still under
    // way.
    uint64_t start = head_of(r.up);
    while (head_of(r.up) < start + 2 * 16)
        ;
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    head = head_of(r.up);
    uint64_t last = 0;
    while (next_record(&r, rec, head))
        __builtin_memcpy(&last, rec + 8, 8);
    expect("samples after the change carry the new period", (long)last, 400000);
    u_munmap(r.up, 5 * PAGE);
    p_close(fd);

    // One sample per tick at most: the second in a tick throttles.
    char old[32] = {};
    // Kept because the setting holds for the whole system; it is written back after the throttling
    // test.
    p_read_text("/proc/sys/kernel/perf_event_max_sample_rate", old, sizeof(old));
    check("lower the sample rate", write_text("/proc/sys/kernel/perf_event_max_sample_rate", "250"), "write failed");
    a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    // 10,000 ns asks for 100,000 samples in a second of running, far above the 250 just allowed,
    // so throttling sets in quickly.
    a.sample_period = 10000;
    a.sample_type = PERF_SAMPLE_TIME;
    a.disabled = 0;
    fd = (int)perf_open(&a, 0, -1, -1, 0);
    map_ring(fd, 4, PROT_READ | PROT_WRITE, &r);
    bool throttled = false, unthrottled = false;
    // An unthrottle record counts only after a throttle record has been seen, and the loop runs
    // until both have appeared in that order.
    while (!(throttled && unthrottled)) {
        uint64_t h2 = head_of(r.up);
        while (next_record(&r, rec, h2)) {
            uint32_t type = ((struct perf_event_header *)rec)->type;
            throttled |= type == PERF_RECORD_THROTTLE;
            unthrottled |= throttled && type == PERF_RECORD_UNTHROTTLE;
        }
        // Gives the space back on each pass. Without it the ring would fill with samples, and the
        // two records waited for could be dropped.
        __atomic_store_n((volatile uint32_t *)&r.up->data_tail, (uint32_t)r.tail, __ATOMIC_SEQ_CST);
    }
    ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
    check("throttle then unthrottle records", throttled && unthrottled, "missing");
    // Restored before the two refused values are tried, which must leave the settings as they are.
    write_text("/proc/sys/kernel/perf_event_max_sample_rate", old);
    expect("rate 0 refused", p_write_text("/proc/sys/kernel/perf_event_max_sample_rate", "0") < 0, 1);
    expect("cpu time percent 101 refused", p_write_text("/proc/sys/kernel/perf_cpu_time_max_percent", "101") < 0, 1);
    u_munmap(r.up, 5 * PAGE);
    p_close(fd);
}

// ---- Tracepoints ------------------------------------------------------------------------

long tracepoint_id(const char *path)
{
    // Reads the decimal number at the start of the file: "123" and a newline become 1, 12, 123. An
    // unreadable file gives -1 and a text without digits 0, so callers accept only ids above 0.
    char text[32] = {};
    if (p_read_text(path, text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// go carries requests to the helper and back its answers; sleeper is the process the helper
// watches.
struct switch_pipes {
    int go[2], back[2];
    long sleeper;
};

int answer_when_asleep(void *arg)
{
    auto *sp = (switch_pipes *)arg;
    char c;
    while (p_read(sp->go[0], &c, 1) == 1 && c != 'q') {
        // The order is the point: the request is read first, then the requester is seen asleep,
        // and only then is the answer written that wakes it.
        u_wait_asleep(sp->sleeper);
        p_write(sp->back[1], &c, 1);
    }
    return 0;
}

// Switches this task out n times at least: a child answers each round
// only once it has seen this task asleep waiting for the answer. A short
// sleep would not do, as its timer may expire before the sleeper reaches
// the scheduler, and then it goes on without switching.
void switch_out_times(int n)
{
    switch_pipes sp;
    p_pipe(sp.go);
    p_pipe(sp.back);
    // Must be set before the fork, as the child works on its own copy of the structure.
    sp.sleeper = u_getpid();
    long child = u_fork_child(answer_when_asleep, &sp);
    for (int i = 0; i < n; i++) {
        char c = 'x';
        p_write(sp.go[1], &c, 1);
        p_read(sp.back[0], &c, 1);
    }
    // The child holds copies of all four pipe ends, so it would not see an end of file; it needs
    // the "q" to leave its loop.
    p_write(sp.go[1], "q", 1);
    u_reap(child);
    for (int i = 0; i < 2; i++) {
        p_close(sp.go[i]);
        p_close(sp.back[i]);
    }
}

void tracepoint_events()
{
    // The result is not looked at. The id file read next shows whether the file system is there,
    // also when it was mounted before.
    u_sys(__NR_mount, (long)"none", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
    long id = tracepoint_id("/sys/kernel/debug/tracing/events/sched/sched_switch/id");
    check("sched_switch id", id > 0, "no id file");
    struct perf_event_attr a;
    __builtin_memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof(a);
    a.config = (uint64_t)id;
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_RAW;
    a.disabled = 1;
    // One attribute is changed step by step for three events on the same tracepoint: the first
    // samples raw data into the ring, the second only counts, and the third counts with kernel
    // mode excluded.
    int fd = (int)perf_open(&a, 0, -1, -1, 0);
    a.sample_period = 0;
    a.sample_type = 0;
    int cnt = (int)perf_open(&a, 0, -1, -1, 0);
    a.exclude_kernel = 1;
    int none = (int)perf_open(&a, 0, -1, -1, 0);
    const int tp_fds[] = { fd, cnt, none };
    check("tracepoint events open", fd >= 0 && cnt >= 0 && none >= 0, "open failed");
    struct ring r;
    map_ring(fd, 2, PROT_READ | PROT_WRITE, &r);
    for (int f : tp_fds)
        ioc(f, PERF_EVENT_IOC_ENABLE, 0);
    switch_out_times(10);
    for (int f : tp_fds)
        ioc(f, PERF_EVENT_IOC_DISABLE, 0);
    // At least 10, because the task may also be switched out for other reasons in between.
    check("sleeps switch out", read_count(cnt) >= 10, "fewer switches than sleeps");
    // Task switches happen in kernel mode, so an event that leaves the kernel out has nothing to
    // count.
    expect("a tracepoint event with exclude_kernel never counts", (long)read_count(none), 0);
    char rec[512];
    uint64_t head = head_of(r.up);
    bool raw_ok = next_record(&r, rec, head);
    if (raw_ok) {
        uint32_t size;
        uint16_t type;
        __builtin_memcpy(&size, rec + 8, 4);
        __builtin_memcpy(&type, rec + 12, 2);
        // A raw sample has a 32-bit length at byte 8 and then the trace record, whose first 16
        // bits are the tracepoint's id. Length word and data together fill a multiple of 8, such
        // as 4 + 60 = 64, which keeps the records in the ring aligned.
        raw_ok = ((struct perf_event_header *)rec)->type == PERF_RECORD_SAMPLE && (size + 4) % 8 == 0 &&
                 type == (uint16_t)id;
    }
    check("raw sample holds the trace record", raw_ok, "bad raw sample");
    expect("set filter", ioc(cnt, PERF_EVENT_IOC_SET_FILTER, (unsigned long)"prev_pid == 1"), 0);
    u_munmap(r.up, 3 * PAGE);
    for (int f : tp_fds)
        p_close(f);
    // Puts the attribute back in order, so that the id alone is wrong in the last open.
    a.exclude_kernel = 0;
    a.config = 65000;
    expect("unknown tracepoint id", perf_open(&a, 0, -1, -1, 0), -(long)EINVAL_);
}

// ---- Filters and probe events -------------------------------------------------------

constexpr unsigned EEXIST_ = 17;
constexpr const char *TRACING = "/sys/kernel/debug/tracing";

// Writes the parts one after the other and returns the place of the terminator, so a caller can go
// on appending there. out must have enough space for all of them.
char *join(char *out, const char *const *parts, int n)
{
    for (int i = 0; i < n; i++)
        for (const char *s = parts[i]; *s; s++)
            *out++ = *s;
    *out = 0;
    return out;
}

// A counting event of the trace event whose id file is under events/, for
// this process, with a filter when one is given (nullptr: none).
int counting_event(const char *event, const char *filter, bool exclude_kernel = false,
                   long pid = 0, long cpu = -1)
{
    char path[128];
    // For "sched/sched_switch" this gives the path
    // "/sys/kernel/debug/tracing/events/sched/sched_switch/id".
    const char *parts[] = { TRACING, "/events/", event, "/id" };
    join(path, parts, 4);
    long id = tracepoint_id(path);
    if (id <= 0)
        return -1;
    struct perf_event_attr a;
    __builtin_memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof(a);
    a.config = (uint64_t)id;
    // Opened disabled, so a filter is in place before the first record could be counted. The
    // callers enable the event.
    a.disabled = 1;
    a.exclude_kernel = exclude_kernel;
    int fd = (int)perf_open(&a, pid, cpu, -1, 0);
    // An event whose filter was refused is closed again, so the caller gets either a descriptor
    // with the filter it asked for or a negative value.
    if (fd >= 0 && filter && ioc(fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)filter) != 0) {
        p_close(fd);
        return -1;
    }
    return fd;
}

// The filter on a tracepoint event counts only the records it keeps;
// bad expressions and a second filter are refused.
__attribute__((__noinline__)) void tracepoint_filters()
{
    // The text before the number is 12 characters long. u_put_decimal returns the end of the
    // digits, where the terminator goes; pid 42 gives "prev_pid == 42".
    char mine[48] = "prev_pid == ";
    *u_put_decimal(mine + 12, (unsigned long)u_getpid()) = 0;
    int keep = counting_event("sched/sched_switch", mine);
    // Pid 0 is the idle task. A switch from idle to idle on one CPU does not happen, so this
    // filter matches nothing.
    int none = counting_event("sched/sched_switch", "prev_pid == 0 && next_pid == 0");
    // The event without a filter serves twice: as the third counter, and then as the target of the
    // bad expressions, which must fail for their own sake and not because a filter is already set.
    int all = counting_event("sched/sched_switch", nullptr);
    check("filtered tracepoint events open", keep >= 0 && none >= 0 && all >= 0, "open failed");
    const int fds[] = { keep, none, all };
    for (int f : fds)
        ioc(f, PERF_EVENT_IOC_ENABLE, 0);
    switch_out_times(10);
    for (int f : fds)
        ioc(f, PERF_EVENT_IOC_DISABLE, 0);
    check("a filter on prev_pid keeps our switches", read_count(keep) >= 10, "fewer than the sleeps");
    expect("a filter that matches nothing counts nothing", (long)read_count(none), 0);
    // In order: a missing operand, an open bracket, an unknown field, an order comparison on a
    // text field and a word where a number is due.
    struct { const char *text; long want; } bad[] = {
        { "prev_pid ==", -(long)EINVAL_ },
        { "(prev_pid == 1", -(long)EINVAL_ },
        { "no_such_field == 1", -(long)EINVAL_ },
        { "prev_comm < 3", -(long)EINVAL_ },
        { "prev_pid == abc", -(long)EINVAL_ },
    };
    for (auto &b : bad)
        expect(b.text, ioc(all, PERF_EVENT_IOC_SET_FILTER, (unsigned long)b.text), b.want);
    expect("a second filter", ioc(keep, PERF_EVENT_IOC_SET_FILTER, (unsigned long)"prev_pid == 1"),
           -(long)EEXIST_);
    // Software events have no record fields to filter on, so even a well-formed expression is
    // refused.
    struct perf_event_attr swa = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    int sw = (int)perf_open(&swa, 0, -1, -1, 0);
    expect("a filter on a software event", ioc(sw, PERF_EVENT_IOC_SET_FILTER, (unsigned long)"x == 1"),
           -(long)EINVAL_);
    p_close(sw);
    for (int f : fds)
        p_close(f);
}

// A file offset of this program's code at the address.
unsigned long file_offset_of(const char *exe, unsigned long addr)
{
    // The sizes of a 32-bit ELF header and of one program header. The fields are copied out at
    // their fixed offsets: 28 for the table's position, 42 for the size of an entry and 44 for
    // their number.
    unsigned char eh[52], ph[32];
    long fd = p_open(exe, P_O_RDONLY);
    if (fd < 0 || p_pread((int)fd, eh, sizeof(eh), 0) != (long)sizeof(eh))
        return 0;
    uint32_t phoff;
    uint16_t phentsize, phnum;
    __builtin_memcpy(&phoff, eh + 28, 4);
    __builtin_memcpy(&phentsize, eh + 42, 2);
    __builtin_memcpy(&phnum, eh + 44, 2);
    unsigned long off = 0;
    // Ends at the first segment that holds the address. An offset of 0 means not found, which the
    // caller reports as a failure.
    for (unsigned i = 0; i < phnum && !off; i++) {
        if (p_pread((int)fd, ph, sizeof(ph), phoff + i * phentsize) != (long)sizeof(ph))
            break;
        uint32_t type, offset, vaddr, filesz;
        __builtin_memcpy(&type, ph, 4);
        __builtin_memcpy(&offset, ph + 4, 4);
        __builtin_memcpy(&vaddr, ph + 8, 4);
        __builtin_memcpy(&filesz, ph + 16, 4);
        // Type 1 is a loadable segment. The file size is the limit, as memory beyond it has no
        // bytes in the file. A segment at 0x8048000 with file offset 0 turns address 0x8049234
        // into 0x1234.
        if (type == 1 && addr >= vaddr && addr < vaddr + filesz)
            off = addr - vaddr + offset;
    }
    p_close((int)fd);
    return off;
}

// The user probe's target: its argument is the first stack slot.
__attribute__((__noinline__, __used__)) int probe_target(int x)
{
    // Together with noinline this keeps a real call for each hit; otherwise the compiler could
    // work out the sum without ever reaching the probed instruction.
    asm volatile("" ::: "memory");
    return x + 1;
}

// Returns n * (x + 1), by which callers tell that the probed function still works: 5 calls with 7
// give 40.
int hit_times(int n, int x)
{
    int sum = 0;
    for (int i = 0; i < n; i++)
        sum += probe_target(x);
    return sum;
}

// The hit count "uprobe_profile" lists for the event, or -1. Out of line,
// as the other cases here: main's frame stays small, so the fault samples
// above see no stack growth.
__attribute__((__noinline__)) long profile_hits(const char *event)
{
    char text[1024], path[96];
    const char *parts[] = { TRACING, "/uprobe_profile" };
    join(path, parts, 2);
    if (p_read_text(path, text, sizeof(text)) <= 0)
        return -1;
    // Cuts the text at the end of the current line for the search and puts the character back
    // before moving on. At the last line the saved character is the terminator, which ends the
    // loop.
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        // Callers give the name with a blank on each side, so it cannot match part of a longer
        // name.
        if (p_contains(line, event)) {
            // The hit count is the last column. Going back over digits from the end of the line
            // finds its start without knowing the widths of the columns before it.
            char *d = end;
            while (d > line && d[-1] >= '0' && d[-1] <= '9')
                d--;
            long v = 0;
            for (; *d >= '0' && *d <= '9'; d++)
                v = v * 10 + (*d - '0');
            return v;
        }
        *end = saved;
        line = saved ? end + 1 : end;
    }
    return -1;
}

// Writes one line to a control file of the tracing directory; the line itself names the check. A
// line starting with "p:" defines a probe and one with "-:" removes it.
void define_probe(const char *file, const char *line)
{
    char path[96];
    const char *parts[] = { TRACING, "/", file };
    join(path, parts, 3);
    check(line, p_write_text(path, line) > 0, "definition refused");
}

// Performance events on probe events: a kernel probe on sys_umask and a
// user probe on probe_target, each counted with and without a filter on
// their argument; the user probe's event is this process's, so a child's
// hits neither count nor keep the breakpoint.
__attribute__((__noinline__)) void probe_event_counts(const char *exe)
{
    // At the function's entry stack slot 0 holds the return address, so slot 1 is the first
    // argument, read as a signed 32-bit number under the name "mask".
    define_probe("kprobe_events", "p:perfkp sys_umask mask=$stack1:s32");
    int kall = counting_event("kprobes/perfkp", nullptr);
    int kkeep = counting_event("kprobes/perfkp", "mask == 18");
    check("kprobe events open", kall >= 0 && kkeep >= 0, "open failed");
    ioc(kall, PERF_EVENT_IOC_ENABLE, 0);
    ioc(kkeep, PERF_EVENT_IOC_ENABLE, 0);
    // This call already lies in the window, so the hits are 1 + 3 + 5 = 9. Octal 022 is 2 * 8 + 2
    // = 18, which the first call and the three after it pass: 4 hits for the filtered event.
    long old = u_sys(__NR_umask, 022);
    for (int i = 0; i < 3; i++)
        u_sys(__NR_umask, 022);
    for (int i = 0; i < 5; i++)
        u_sys(__NR_umask, 077);
    ioc(kall, PERF_EVENT_IOC_DISABLE, 0);
    ioc(kkeep, PERF_EVENT_IOC_DISABLE, 0);
    // Restores the process's mask after both events are disabled, so that this call is not
    // counted.
    u_sys(__NR_umask, old);
    expect("kprobe event hits", (long)read_count(kall), 9);
    expect("kprobe event hits with mask == 18", (long)read_count(kkeep), 4);
    p_close(kall);
    p_close(kkeep);

    // A user probe is placed by file and offset, not by address, so the address of the function
    // has to be converted first.
    unsigned long off = file_offset_of(exe, (unsigned long)&probe_target);
    check("probe target's file offset", off != 0, exe);
    char line[160];
    const char *head[] = { "p:perfup ", exe, ":" };
    char *e = join(line, head, 3);
    *e++ = '0';
    *e++ = 'x';
    // Writes the offset as eight hex digits from the highest down; 0x1234 becomes "00001234".
    for (int sh = 28; sh >= 0; sh -= 4)
        *e++ = "0123456789abcdef"[(off >> sh) & 15];
    for (const char *s = " x=$stack1:s32"; *s; s++)
        *e++ = *s;
    *e = 0;
    define_probe("uprobe_events", line);
    int uall = counting_event("uprobes/perfup", nullptr);
    int ukeep = counting_event("uprobes/perfup", "x == 7");
    // The hits happen in user mode.
    int uuser = counting_event("uprobes/perfup", nullptr, true);
    check("uprobe events open", uall >= 0 && ukeep >= 0 && uuser >= 0, "open failed");
    const int ufds[] = { uall, ukeep, uuser };
    for (int f : ufds)
        ioc(f, PERF_EVENT_IOC_ENABLE, 0);
    // 4 * 8 + 2 * 4 = 40. The single call further down adds 8, hence the 48 expected in the end.
    int sum = hit_times(4, 7) + hit_times(2, 3);
    // A child is not watched: its hits count nowhere, and its first hit
    // takes the breakpoint out of it.
    long before = profile_hits(" perfup ");
    int st = u_fork_wait([](void *) -> int { return hit_times(5, 7) == 40 ? 0 : 1; }, nullptr);
    expect("the child hit the probe once", profile_hits(" perfup ") - before, 1);
    // Runs after the child has lost its breakpoint and shows that this process kept its own: the
    // totals are 4 + 2 + 1 = 7 hits, 4 + 1 = 5 of them with x equal to 7.
    sum += hit_times(1, 7);
    for (int f : ufds)
        ioc(f, PERF_EVENT_IOC_DISABLE, 0);
    check("probe target ran", sum == 48 && st == 0, "wrong sums");
    expect("uprobe event hits", (long)read_count(uall), 7);
    expect("uprobe event hits with x == 7", (long)read_count(ukeep), 5);
    expect("uprobe event hits in user mode", (long)read_count(uuser), 7);
    for (int f : ufds)
        p_close(f);

    // CPU-wide events watch every process: a child's hits count and keep
    // the breakpoint.
    int ncpu = online_cpus();
    int cpu_fds[32];
    bool opened = true;
    for (int c = 0; c < ncpu; c++) {
        // Pid -1 with a CPU number watches whatever runs on that CPU. Each event counts only its
        // own CPU, so the counts are added up below.
        cpu_fds[c] = counting_event("uprobes/perfup", nullptr, false, -1, c);
        opened &= cpu_fds[c] >= 0;
    }
    check("CPU-wide uprobe events open", opened, "open failed");
    for (int c = 0; c < ncpu; c++)
        ioc(cpu_fds[c], PERF_EVENT_IOC_ENABLE, 0);
    before = profile_hits(" perfup ");
    st = u_fork_wait([](void *) -> int { return hit_times(5, 7) == 40 ? 0 : 1; }, nullptr);
    // All 5 hits are in the profile, against 1 for the child that no event watched.
    expect("a watched child hit the probe every time", profile_hits(" perfup ") - before, 5);
    hit_times(2, 3);
    uint64_t total = 0;
    for (int c = 0; c < ncpu; c++) {
        ioc(cpu_fds[c], PERF_EVENT_IOC_DISABLE, 0);
        total += read_count(cpu_fds[c]);
        p_close(cpu_fds[c]);
    }
    // The child's 5 hits and the 2 of this process.
    expect("CPU-wide uprobe event hits", (long)total, 7);
    check("the child ran", st == 0, "wrong sum");
    // The probes are removed only after their events are closed, because a probe still in use
    // cannot be deleted.
    define_probe("uprobe_events", "-:perfup");
    define_probe("kprobe_events", "-:perfkp");
}

// ---- Access levels ------------------------------------------------------------------------

void paranoid_levels()
{
    char old[16] = {};
    p_read_text("/proc/sys/kernel/perf_event_paranoid", old, sizeof(old));
    // Which opens an ordinary user may make at a level: his own task in user mode, his own task
    // with the kernel included, and all tasks of a CPU. Lower levels allow more.
    struct level { const char *level; bool user_ok, kernel_ok, cpu_ok; };
    static const level levels[] = {
        { "2", true, false, false },
        { "1", true, true, false },
        { "0", true, true, true },
        { "-1", true, true, true },
    };
    for (auto &l : levels) {
        write_text("/proc/sys/kernel/perf_event_paranoid", l.level);
        // The lambda is passed as a plain function and cannot capture, so the current row reaches
        // it through a static pointer, set before the fork.
        static const level *cur;
        cur = &l;
        int st = u_fork_wait([](void *) -> int {
            // Done in the child, so that the parent stays root and can write the next level.
            u_setresuid(1000, 1000, 1000);
            struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
            a.exclude_kernel = 1;
            // Each failed expectation sets its own bit in the exit status: 1 for user mode, 2 for
            // the kernel, 4 for the CPU and 8 for the other task. A status of 6 means that the
            // kernel and CPU cases were both wrong.
            int bad = 0;
            long fd = perf_open(&a, 0, -1, -1, 0);
            bad |= (fd >= 0) != cur->user_ok;
            if (fd >= 0)
                p_close((int)fd);
            a.exclude_kernel = 0;
            fd = perf_open(&a, 0, -1, -1, 0);
            bad |= (cur->kernel_ok ? fd < 0 : fd != -(long)EACCES_) << 1;
            if (fd >= 0)
                p_close((int)fd);
            // Leaves the kernel out again, so that the result of the CPU-wide open does not depend
            // on the rule tested just before.
            a.exclude_kernel = 1;
            fd = perf_open(&a, -1, 0, -1, 0);
            bad |= (cur->cpu_ok ? fd < 0 : fd != -(long)EACCES_) << 2;
            if (fd >= 0)
                p_close((int)fd);
            // Another user's task is behind the ptrace check at every level.
            fd = perf_open(&a, 1, -1, -1, 0);
            bad |= (fd != -(long)EACCES_) << 3;
            return bad;
        }, nullptr);
        char name[48] = "unprivileged opens at paranoid ";
        __builtin_memcpy(name + 31, l.level, 3);
        expect(name, st, 0);
    }
    // The level holds for the whole system and goes back to what it was before the loop.
    write_text("/proc/sys/kernel/perf_event_paranoid", old);
}

// ---- Random input -----------------------------------------------------------------------

// Attributes, ioctls and mappings from a fixed seed: whatever comes back,
// the kernel must stay whole (the harness fails the case on any report).
void random_input()
{
    // A xorshift generator with a fixed start, so each run makes the same calls in the same order.
    // The state must not be 0, as it would then stay 0.
    uint32_t x = 0x9e3779b9;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static unsigned char buf[PAGE + 256];
    const unsigned long cmds[] = { PERF_EVENT_IOC_ENABLE, PERF_EVENT_IOC_DISABLE, PERF_EVENT_IOC_RESET,
                                   PERF_EVENT_IOC_REFRESH, PERF_EVENT_IOC_PERIOD, PERF_EVENT_IOC_SET_OUTPUT,
                                   PERF_EVENT_IOC_SET_FILTER, PERF_EVENT_IOC_ID };
    int opened = 0, prev = -1;
    for (int i = 0; i < 3000; i++) {
        // About 15 of 16 bytes are zero. With fully random bytes nearly all attributes would fail
        // at the first field checked and few events would open.
        for (auto &b : buf)
            b = (next() & 15) ? 0 : (unsigned char)next();
        auto *a = (struct perf_event_attr *)buf;
        a->type = next() % 8;
        a->size = (next() & 1) ? sizeof(*a) : next() % 160;
        a->config = next() % 12;
        // Half the time the sample type is cut to its low 18 bits, and below two kinds that need
        // further fields are mostly removed. Some bad values are left in on purpose of the mix, so
        // both outcomes occur.
        a->sample_type &= (next() & 1) ? 0x3ffff : ~0ULL;
        if (next() & 3)
            a->sample_type &= ~(uint64_t)(PERF_SAMPLE_BRANCH_STACK | PERF_SAMPLE_REGS_USER);
        a->read_format &= 0xf;
        // These two would be refused in any case and would only waste rounds.
        a->mmap2 = 0;
        a->__reserved_1 = 0;
        a->exclude_kernel = next() & 1;
        // One round in eight asks for no task, and one in four names a CPU from 0 to 2, which need
        // not exist. About a quarter try the surviving event as group leader.
        long pid = (next() & 7) ? 0 : -1;
        long cpu = (next() & 3) ? -1 : (long)(next() % 3);
        long group = (next() & 3) ? -1 : prev;
        long fd = perf_open(a, pid, cpu, group, (next() & 7) ? next() & 9 : next() & 0x1f);
        if (fd < 0)
            continue;
        opened++;
        uint64_t arg64 = next() % 5;
        for (int k = 0; k < 3; k++) {
            unsigned long cmd = cmds[next() % 8];
            unsigned long arg = (next() & 1) ? (unsigned long)&arg64 : (unsigned long)(next() % 4);
            // Two requests need an argument of their own kind: set-output a descriptor or -1, and
            // set-filter the address of a text. The others get a valid address or a small number.
            if (cmd == PERF_EVENT_IOC_SET_OUTPUT)
                arg = (next() & 1) ? (unsigned long)prev : ~0UL;
            if (cmd == PERF_EVENT_IOC_SET_FILTER)
                arg = (unsigned long)"a == 1";
            ioc((int)fd, cmd, arg);
        }
        // From 0 to 5 pages, so lengths that are no valid ring are tried as well; the mapping is
        // released only if it succeeded.
        unsigned pages = next() % 6;
        long m = u_mmap2(0, pages * PAGE, PROT_READ | ((next() & 1) ? PROT_WRITE : 0), MAP_SHARED, (int)fd, 0);
        touch_fresh(1 + next() % 3);
        uint64_t v[32];
        // Half the reads pass a length below 64 bytes, which may be too small for the event's
        // format; v is large enough for either length.
        p_read((int)fd, v, (next() & 1) ? sizeof(v) : next() % 64);
        if (m > 0 || m < -4096)
            u_munmap((void *)m, pages * PAGE);
        // At most one event outlives its round, to act as leader or output target for later ones.
        // Each new descriptor either takes that place or is closed, so 3000 rounds do not use up
        // the descriptors.
        if (prev >= 0 && (next() & 1)) {
            p_close(prev);
            prev = -1;
        }
        if (prev < 0)
            prev = (int)fd;
        else
            p_close((int)fd);
    }
    if (prev >= 0)
        p_close(prev);
    // Guards the test itself: if nearly all attributes were refused, the ioctls, mappings and
    // reads above would hardly have run.
    check("random attributes opened some events", opened > 100, "almost every open failed");
}

// ---- Control-group events -------------------------------------------------------------

struct cg_child {
    const char *dir;
    unsigned pages;
};

// Moves into its group, then touches fresh pages.
int cg_toucher(void *arg)
{
    auto *c = (cg_child *)arg;
    // Status 2 tells a failed move apart from other results. The move comes before the touches,
    // since faults taken earlier would belong to the old group.
    if (cg_move(c->dir, 0) < 0)
        return 2;
    touch_fresh(c->pages);
    run_for_ticks();
    return 0;
}

// A page-fault event of a group on CPU 0 counts the faults of the group's
// task there and none of this task's outside; its time is part of the
// CPU's. Then the opening errors of the group flag.
void cgroup_events()
{
    constexpr const char *TOP = "/tmp/cgperf", *G = "/tmp/cgperf/g";
    // The two numbers are far apart, so that faults of the outside task leaking into the group's
    // count would be plain to see.
    constexpr unsigned N = 64, OUTSIDE = 400;
    if (cg_mount(TOP, "perf_event")) {
        check("perf_event hierarchy mounts", false, "mount failed");
        return;
    }
    p_mkdir(G, 0755);
    // Both events watch CPU 0 only, and the forked child inherits the pinning, so all the faults
    // happen where they are looked for.
    pin_to(0);
    int dir = (int)p_open(G, P_O_DIRECTORY);
    int notcg = (int)p_open("/tmp", P_O_DIRECTORY);
    struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    int all = (int)perf_open(&a, -1, 0, -1, 0);
    // With the control-group flag the pid argument is a descriptor of the group's directory.
    int grp = (int)perf_open(&a, dir, 0, -1, PERF_FLAG_PID_CGROUP);
    check("group event opens", dir >= 0 && notcg >= 0 && all >= 0 && grp >= 0, "open failed");
    // The CPU's event is enabled first and disabled last, so its window encloses the group's and
    // its time has to be the longer one.
    ioc(all, PERF_EVENT_IOC_ENABLE, 0);
    ioc(grp, PERF_EVENT_IOC_ENABLE, 0);
    cg_child c = { G, N };
    expect("the group's task", u_reap(u_fork_child(cg_toucher, &c)), 0);
    u_munmap(touch_fresh(OUTSIDE), OUTSIDE * PAGE);
    run_for_ticks();    // the CPU's time runs on past the group's
    ioc(grp, PERF_EVENT_IOC_DISABLE, 0);
    ioc(all, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t g[3] = {}, t[3] = {};
    p_read(grp, g, sizeof(g));
    p_read(all, t, sizeof(t));
    // From 64 up to, but not including, 64 + 200 = 264: the child's own start may fault a little
    // more, but the 400 pages touched outside would exceed the limit.
    check("the group's faults only", g[0] >= N && g[0] < N + OUTSIDE / 2, "count off");
    // Both tasks ran on this CPU, so at least 64 + 400 = 464 faults.
    check("every fault on the CPU", t[0] >= N + OUTSIDE, "CPU count too low");
    // On failure: the group's enabled and running time and the CPU's, us.
    char times[64], *e = times;
    const uint64_t shown[] = { g[1], g[2], t[1] };
    for (uint64_t v : shown) {
        e = u_put_decimal(e, (unsigned long)(v / 1000));
        *e++ = ' ';
    }
    // The loop leaves a blank after each number; the last one becomes the terminator.
    e[-1] = 0;
    check("group time within the CPU's", g[1] > 0 && g[2] <= g[1] && g[1] < t[1], times);

    const struct {
        long pid, cpu;
        unsigned err;
        const char *what;
    } bad[] = {
        { notcg, 0, EBADF_, "a directory outside the hierarchy" },
        { 1000, 0, EBADF_, "not a descriptor" },
        { -1, 0, EINVAL_, "pid -1" },
        { dir, -1, EINVAL_, "cpu -1" },
    };
    for (const auto &b : bad)
        expect(b.what, perf_open(&a, b.pid, b.cpu, -1, PERF_FLAG_PID_CGROUP), -(long)b.err);
    const int fds[] = { grp, all, dir, notcg };
    for (int fd : fds)
        p_close(fd);
    // The child has been reaped and the descriptors are closed, so the group is empty and can be
    // removed before its hierarchy is unmounted.
    expect("group removed", u_sys(__NR_rmdir, (long)G), 0);
    cg_umount(TOP);
}

// ---- The tool and the registry -------------------------------------------------------

// Runs argv with its standard output into out; the exit status.
int run_captured(const char *const *argv, char *out, size_t size)
{
    int fds[2];
    p_pipe(fds);
    long pid = u_fork();
    // The child sends its standard output into the pipe and becomes the program. Status 127 shows
    // that the program could not be started.
    if (pid == 0) {
        u_sys(__NR_dup2, fds[1], 1);
        u_execve(argv[0], argv, nullptr);
        u_exit(127);
    }
    // Must come before the reading: as long as this process holds a write end, the pipe never
    // reports its end and the loop would hang.
    p_close(fds[1]);
    size_t n = 0;
    long r;
    // One byte is kept for the terminator. Reading to the end comes before the wait, since a child
    // that fills the pipe would otherwise block while its parent waits for it.
    while (n < size - 1 && (r = p_read(fds[0], out + n, size - 1 - n)) > 0)
        n += (size_t)r;
    out[n] = 0;
    p_close(fds[0]);
    return u_reap(pid);
}

void tool_and_registry()
{
    char text[16] = {};
    p_read_text("/sys/bus/event_source/devices/software/type", text, sizeof(text));
    // Three bytes take in the terminator, so "1" and a newline must be the whole text. The numbers
    // are the type values an attribute uses for software and tracepoint events.
    check("software PMU device", !u_memcmp(text, "1\n", 3), "type not 1");
    p_read_text("/sys/bus/event_source/devices/tracepoint/type", text, sizeof(text));
    check("tracepoint PMU device", !u_memcmp(text, "2\n", 3), "type not 2");
    expect("mux interval 0 refused",
           p_write_text("/sys/bus/event_source/devices/software/perf_event_mux_interval_ms", "0") < 0, 1);

    static char out[65536];
    const char *stat[] = { "/sbin/pmon", "stat", "-e", "page-faults,task-clock", "/bin/hello", nullptr };
    expect("pmon stat runs the program", run_captured(stat, out, sizeof(out)), 0);
    check("pmon stat counts the program's faults", p_contains(out, "page-faults") &&
          p_contains(out, "task-clock") && p_contains(out, "hello from user space"), out);
    // The recording goes to the file that the report below reads, so the two runs depend on their
    // order.
    const char *rec[] = { "/sbin/pmon", "record", "-e", "sched:sched_process_exit", "-o", "/tmp/pmon.data",
                          "/bin/hello", nullptr };
    expect("pmon record", run_captured(rec, out, sizeof(out)), 0);
    const char *rep[] = { "/sbin/pmon", "report", "-i", "/tmp/pmon.data", nullptr };
    expect("pmon report", run_captured(rep, out, sizeof(out)), 0);
    // The program's exit is one kernel sample, named by its symbol.
    check("report names kernel symbols", p_contains(out, " k 0x") && p_contains(out, "+0x") &&
          !p_contains(out, "samples 0 "), out);
}

} // namespace

// All parts run in this one process, so settings that outlive a part, such as the descriptor
// limit, the sample rate and the access level, are put back by the part that changed them.
int main(int, char **argv, char **)
{
    attribute_sizes();
    bad_attributes();
    page_fault_counts();
    switch_and_migration_counts();
    groups_and_formats();
    group_record_size_limit();
    inherit_across_fork();
    ring_mappings();
    samples_and_lost_records();
    side_band_records();
    refresh_limit();
    clock_sampling_and_throttling();
    tracepoint_events();
    tracepoint_filters();
    // The probe definition needs the absolute path of the file this program was started from; a
    // name without a leading slash is replaced by the installed path.
    probe_event_counts(argv[0][0] == '/' ? argv[0] : "/bin/perf_events");
    cgroup_events();
    paranoid_levels();
    tool_and_registry();
    random_input();
    return all_ok ? 0 : 1;
}
