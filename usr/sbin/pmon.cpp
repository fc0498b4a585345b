// /sbin/pmon: the performance-event tool of the system, over perf_event_open.
//   pmon stat [-e EVENT,...] PROGRAM [ARG...]      count while PROGRAM runs
//   pmon record [-e EVENT] [-c PERIOD] [-o FILE] PROGRAM [ARG...]
//                                                  sample it into FILE
//   pmon report [-i FILE]                          print the samples, kernel
//                                                  addresses by /proc/kallsyms
// EVENT: cpu-clock, task-clock, page-faults, minor-faults, major-faults,
// context-switches, cpu-migrations, or SYSTEM:NAME for a trace event.
// The counters are opened on the child before it runs PROGRAM and start at
// its exec (enable_on_exec), so the tool's own work is not counted.
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/perf_event.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/poll.h>

namespace {

constexpr unsigned long PAGE = 4096;
// Must be a power of two: the kernel demands it of the ring, and drain masks offsets with the size
// less one.
constexpr unsigned DATA_PAGES = 16;
// Eight characters without a terminating NUL, so it is written and compared by length. cmd_record
// puts it before the first record.
constexpr char MAGIC[8] = { 'P', 'M', 'O', 'N', 'R', 'E', 'C', '1' };

struct named_event {
    const char *name;
    unsigned long long config;
};

const named_event software_events[] = {
    { "cpu-clock", PERF_COUNT_SW_CPU_CLOCK },
    { "task-clock", PERF_COUNT_SW_TASK_CLOCK },
    { "page-faults", PERF_COUNT_SW_PAGE_FAULTS },
    { "minor-faults", PERF_COUNT_SW_PAGE_FAULTS_MIN },
    { "major-faults", PERF_COUNT_SW_PAGE_FAULTS_MAJ },
    { "context-switches", PERF_COUNT_SW_CONTEXT_SWITCHES },
    { "cpu-migrations", PERF_COUNT_SW_CPU_MIGRATIONS },
};

size_t slen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

void err(const char *what)
{
    u_write(2, "pmon: ", 6);
    u_write(2, what, slen(what));
    u_write(2, "\n", 1);
}

// Stops at the first character that is not a digit, so "42\n" gives 42 and text without leading
// digits gives 0.
unsigned long long parse_u(const char *s)
{
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (unsigned)(*s - '0');
    return v;
}

// An attribute for a name, or false when the name is unknown.
bool event_attr(const char *name, struct perf_event_attr *a)
{
    // Cleared first, because the kernel reads the whole structure and each field left alone must
    // be zero. Only type, config and size are set here; the callers add how to count or sample.
    __builtin_memset(a, 0, sizeof(*a));
    a->size = sizeof(*a);
    for (auto &e : software_events) {
        if (same(name, e.name)) {
            a->type = PERF_TYPE_SOFTWARE;
            a->config = e.config;
            return true;
        }
    }
    // SYSTEM:NAME: the trace event's id from the tracing directory.
    const char *colon = name;
    while (*colon && *colon != ':')
        colon++;
    if (!*colon)
        return false;
    // The result is ignored, as debugfs may be mounted already. Whether the id file can be read
    // decides below.
    u_sys(__NR_mount, (long)"none", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
    char path[160] = "/sys/kernel/debug/tracing/events/";
    size_t n = slen(path);
    // Turns "sched:sched_switch" into "sched/sched_switch" behind the prefix. Eight bytes are kept
    // free, enough for "/id" and its NUL.
    for (const char *p = name; *p && n < sizeof(path) - 8; p++)
        path[n++] = *p == ':' ? '/' : *p;
    __builtin_memcpy(path + n, "/id", 4);
    char text[24] = {};
    if (p_read_text(path, text, sizeof(text)) <= 0)
        return false;
    a->type = PERF_TYPE_TRACEPOINT;
    a->config = parse_u(text);
    return true;
}

// The -1 is the CPU: the event follows the task on whichever CPU it runs. A group of -1 makes the
// event its own leader.
long perf_open(struct perf_event_attr *a, long pid, int group)
{
    return u_sys(__NR_perf_event_open, (long)a, pid, -1, group, PERF_FLAG_FD_CLOEXEC);
}

// Forks the program stopped before its exec; go() lets it run.
struct child {
    long pid = -1;
    int gate[2] = { -1, -1 };
    // Nothing is written to the pipe. Closing the last write end gives the child's read an end of
    // file, and that releases it. Call this only once the events are open.
    void go() { p_close(gate[1]); }
};

bool start_child(char **argv, char **envp, struct child *c)
{
    if (p_pipe(c->gate) < 0)
        return false;
    c->pid = u_fork();
    if (c->pid < 0)
        return false;
    if (c->pid == 0) {
        // The child has to drop its own copy of the write end, or its read would wait for itself
        // and never see the end of file.
        p_close(c->gate[1]);
        char b;
        p_read(c->gate[0], &b, 1);
        u_execve(argv[0], (const char *const *)argv, (const char *const *)envp);
        // Reached only when the exec failed. 127 is the code shells use for a command they cannot
        // run.
        err("cannot run the program");
        u_exit(127);
    }
    p_close(c->gate[0]);
    return true;
}

// en and run are the times the event was enabled and really counting. A count of 1000 with en 10
// and run 5 is printed as 2000. A run of 0 skips the scaling and so the division.
void print_count(const char *name, unsigned long long v, unsigned long long en, unsigned long long run)
{
    char line[128];
    char *p = line;
    // Right-aligned count, then the name; a multiplexed count is scaled.
    if (run && run < en)
        v = (unsigned long long)((double)v * (double)en / (double)run);
    char num[24];
    char *e = u_put_decimal(num, (unsigned long)v);
    for (int pad = 16 - (int)(e - num); pad > 0; pad--)
        *p++ = ' ';
    __builtin_memcpy(p, num, (size_t)(e - num));
    p += e - num;
    *p++ = ' ';
    *p++ = ' ';
    size_t nl = slen(name);
    __builtin_memcpy(p, name, nl);
    p += nl;
    *p++ = '\n';
    u_write(1, line, (size_t)(p - line));
}

// The order matters: the child is forked and held, the counters are opened on its pid, then it is
// released, and the counters are read after it has been reaped. Returns 2 for bad usage or an
// unknown event, 1 when the setup fails, else what u_reap gives.
int cmd_stat(int argc, char **argv, char **envp)
{
    const char *list = "task-clock,context-switches,cpu-migrations,page-faults";
    int i = 0;
    if (i + 1 < argc && same(argv[i], "-e")) {
        list = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        err("stat: no program");
        return 2;
    }
    struct child c;
    if (!start_child(argv + i, envp, &c))
        return 1;
    char names[16][40];
    int fds[16], n = 0;
    for (const char *p = list; *p && n < 16;) {
        size_t k = 0;
        while (p[k] && p[k] != ',' && k < sizeof(names[0]) - 1)
            k++;
        __builtin_memcpy(names[n], p, k);
        names[n][k] = 0;
        // Steps over the name and a comma if one follows. At the end of the list nothing is added,
        // so p rests on the NUL and the loop ends.
        p += k + (p[k] == ',');
        struct perf_event_attr a;
        if (!event_attr(names[n], &a)) {
            err("unknown event");
            return 2;
        }
        // The event stays off while the child waits at the gate, and the exec turns it on. inherit
        // includes processes the program forks.
        a.disabled = 1;
        a.enable_on_exec = 1;
        a.inherit = 1;
        // Makes a read return three 64-bit values: count, time enabled and time running. The array
        // v below relies on this layout.
        a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        fds[n] = (int)perf_open(&a, c.pid, -1);
        if (fds[n] < 0) {
            err("perf_event_open failed");
            return 1;
        }
        n++;
    }
    c.go();
    int status = u_reap(c.pid);
    for (int k = 0; k < n; k++) {
        unsigned long long v[3] = {};
        p_read(fds[k], v, sizeof(v));
        print_count(names[k], v[0], v[1], v[2]);
    }
    return status;
}

// ---- record -------------------------------------------------------------------------

struct ring {
    // up is the control page shared with the kernel and data the ring behind it. tail counts all
    // bytes consumed so far; it is reduced to an offset only when used.
    struct perf_event_mmap_page *up;
    char *data;
    unsigned long long tail;
};

// Appends what the kernel wrote since the last drain and frees the space.
void drain(struct ring *r, int out)
{
    // The acquire load pairs with the kernel's update of data_head: record bytes up to head are
    // visible before they are read.
    unsigned long long head = __atomic_load_n((volatile unsigned *)&r->up->data_head, __ATOMIC_ACQUIRE);
    unsigned long size = DATA_PAGES * PAGE;
    while (r->tail < head) {
        unsigned long off = (unsigned long)(r->tail & (size - 1));
        unsigned long n = (unsigned long)(head - r->tail);
        // Splits a piece that wraps. With a size of 65536, tail 65000 and head 66000, the first
        // pass writes 536 bytes from offset 65000 and the second 464 from offset 0.
        if (n > size - off)
            n = size - off;
        p_write(out, r->data + off, n);
        r->tail += n;
    }
    // Published last, with release order: once the kernel sees the new tail it may overwrite that
    // space, so the bytes must have been copied out before.
    __atomic_store_n((volatile unsigned *)&r->up->data_tail, (unsigned)r->tail, __ATOMIC_RELEASE);
}

int cmd_record(int argc, char **argv, char **envp)
{
    const char *event = "cpu-clock", *file = "pmon.data";
    unsigned long long period = 0;
    int i = 0;
    // Options come in pairs with their values. The first word without a '-' is the program, so the
    // program's own options are left to it.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (same(argv[i], "-e"))
            event = argv[i + 1];
        else if (same(argv[i], "-o"))
            file = argv[i + 1];
        else if (same(argv[i], "-c"))
            period = parse_u(argv[i + 1]);
    }
    if (i >= argc) {
        err("record: no program");
        return 2;
    }
    struct perf_event_attr a;
    if (!event_attr(event, &a)) {
        err("unknown event");
        return 2;
    }
    // A period from -c wins, and 0 counts as not given. The two clocks are sampled at a frequency
    // of 1000 a second; other events give a sample for each occurrence.
    if (period) {
        a.sample_period = period;
    } else if (a.type == PERF_TYPE_SOFTWARE &&
               (a.config == PERF_COUNT_SW_CPU_CLOCK || a.config == PERF_COUNT_SW_TASK_CLOCK)) {
        a.freq = 1;
        a.sample_freq = 1000;
    } else {
        a.sample_period = 1;
    }
    // These bits fix the layout of a sample's body: ip, pid and tid, time, period. cmd_report
    // copies it into a matching structure, so change both together.
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_PERIOD;
    a.disabled = 1;
    a.enable_on_exec = 1;
    // These ask for records besides samples, on names, mappings, forks and exits. They land in the
    // file too, and cmd_report skips them.
    a.comm = 1;
    a.mmap = 1;
    a.task = 1;
    a.sample_id_all = 1;
    int out = (int)p_open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        err("cannot create the output file");
        return 1;
    }
    p_write(out, MAGIC, sizeof(MAGIC));
    struct child c;
    if (!start_child(argv + i, envp, &c))
        return 1;
    int fd = (int)perf_open(&a, c.pid, -1);
    if (fd < 0) {
        err("perf_event_open failed");
        return 1;
    }
    // One control page and then the data pages. Mapping it writable makes the kernel respect
    // data_tail and keep unread records instead of overwriting them.
    long m = u_mmap2(0, (1 + DATA_PAGES) * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Only -4095 to -1 are errors. An address in the upper half of a 32-bit space is negative as a
    // long too, so testing the sign alone would reject good mappings.
    if (m < 0 && m > -4096) {
        err("cannot map the ring");
        return 1;
    }
    struct ring r = { (struct perf_event_mmap_page *)m, (char *)m + PAGE, 0 };
    c.go();
    int status = -1;
    for (;;) {
        struct pollfd pf = { fd, POLLIN, 0 };
        // The timeout of 10 ms makes the loop look for the child's end even when no samples
        // arrive.
        u_sys(__NR_poll, (long)&pf, 1, 10);
        drain(&r, out);
        int st = 0;
        if (u_wait4(c.pid, &st, WNOHANG, nullptr) == c.pid) {
            // A program that exits with 3 gives 3; one killed by signal 9 gives 109.
            status = (st & 0x7f) ? 100 + (st & 0x7f) : (st >> 8) & 0xff;
            break;
        }
    }
    // Picks up records written between the loop's last drain and the child's end.
    drain(&r, out);
    p_close(out);
    return status;
}

// ---- report -------------------------------------------------------------------------

struct symbols {
    char *text = nullptr;
    unsigned long size = 0;
};

// Reads in a loop, since one read of a /proc file may return only part of it, and keeps a byte for
// the NUL. If the file cannot be opened the text is the mapping's zeros, an empty string, and no
// symbol is found.
symbols load_kallsyms()
{
    symbols s;
    unsigned long cap = 8 << 20;
    s.text = (char *)u_mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    long fd = p_open("/proc/kallsyms", O_RDONLY);
    if (fd < 0)
        return s;
    long n;
    while (s.size < cap - 1 && (n = p_read((int)fd, s.text + s.size, cap - 1 - s.size)) > 0)
        s.size += (unsigned long)n;
    s.text[s.size] = 0;
    p_close((int)fd);
    return s;
}

unsigned long parse_hex(const char *s, const char **end)
{
    unsigned long v = 0;
    for (;; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + (unsigned)d;
    }
    *end = s;
    return v;
}

// The symbol holding ip: the one with the highest address not above it.
void symbol_of(const symbols &s, unsigned long ip, char *out, size_t outsz)
{
    // Scans the whole text for each address, so the lines need not be sorted. Where two symbols
    // share an address the later line wins; entries with address 0 are passed over.
    unsigned long best = 0;
    const char *best_name = nullptr;
    for (const char *p = s.text; p && *p;) {
        const char *e;
        unsigned long addr = parse_hex(p, &e);
        // In "c0100000 T start" e points at the blank after the address, and three characters on
        // is the name.
        const char *name = e + 3;           // " t "
        if (addr <= ip && addr >= best && addr) {
            best = addr;
            best_name = name;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    // The name is cut so that 16 bytes remain for "+0x", up to eight digits and the NUL. Without a
    // match out becomes an empty string.
    size_t k = 0;
    if (best_name) {
        while (best_name[k] && best_name[k] != '\n' && best_name[k] != ' ' && best_name[k] != '\t' &&
               k < outsz - 16)
            k++;
        __builtin_memcpy(out, best_name, k);
        out[k++] = '+';
        // Collected lowest digit first and copied out backwards: an offset of 0x1a4 is held as
        // "4a1".
        char hex[16];
        char *h = hex;
        unsigned long off = ip - best;
        do {
            *h++ = "0123456789abcdef"[off & 15];
            off >>= 4;
        } while (off);
        out[k++] = '0';
        out[k++] = 'x';
        while (h > hex)
            out[k++] = *--h;
    }
    out[k] = 0;
}

int cmd_report(int argc, char **argv)
{
    const char *file = "pmon.data";
    if (argc >= 2 && same(argv[0], "-i"))
        file = argv[1];
    long fd = p_open(file, O_RDONLY);
    if (fd < 0) {
        err("cannot open the data file");
        return 1;
    }
    char magic[8];
    if (p_read((int)fd, magic, 8) != 8 || u_memcmp(magic, MAGIC, 8)) {
        err("not a pmon data file");
        return 1;
    }
    symbols syms = load_kallsyms();
    unsigned long samples = 0, kernel = 0;
    for (;;) {
        struct perf_event_header h;
        // A short read is the normal end of the file. A size below the header's own also ends the
        // loop, before the subtraction below could wrap.
        if (p_read((int)fd, &h, sizeof(h)) != sizeof(h) || h.size < sizeof(h))
            break;
        char body[4096];
        unsigned long len = h.size - sizeof(h);
        if (len > sizeof(body) || p_read((int)fd, body, len) != (long)len)
            break;
        // Tested only after the body has been read, so that the file stands at the next header
        // when a record is skipped.
        if (h.type != PERF_RECORD_SAMPLE)
            continue;
        struct { unsigned long long ip; unsigned pid, tid; unsigned long long time, period; } s;
        __builtin_memcpy(&s, body, sizeof(s));
        samples++;
        bool in_kernel = (h.misc & PERF_RECORD_MISC_CPUMODE_MASK) == PERF_RECORD_MISC_KERNEL;
        kernel += in_kernel;
        char line[256];
        char *p = u_put_decimal(line, s.pid);
        *p++ = '/';
        p = u_put_decimal(p, s.tid);
        *p++ = ' ';
        // The time is in nanoseconds: 1500000 prints as 1500us.
        p = u_put_decimal(p, (unsigned long)(s.time / 1000));
        *p++ = 'u';
        *p++ = 's';
        *p++ = ' ';
        *p++ = in_kernel ? 'k' : 'u';
        *p++ = ' ';
        *p++ = '0';
        *p++ = 'x';
        for (int sh = 28; sh >= 0; sh -= 4)
            *p++ = "0123456789abcdef"[(s.ip >> sh) & 15];
        *p++ = ' ';
        // kallsyms names kernel addresses only, so a user address is printed without a symbol.
        if (in_kernel)
            symbol_of(syms, (unsigned long)s.ip, p, 160);
        else
            *p = 0;
        p += slen(p);
        *p++ = '\n';
        u_write(1, line, (size_t)(p - line));
    }
    u_puts("samples ");
    u_putnum((long)samples);
    u_puts(" kernel ");
    u_putnum((long)kernel);
    u_puts("\n");
    p_close((int)fd);
    return 0;
}

} // namespace

// Each command gets the words after its own name, so index 0 there is its first option or the
// program.
int main(int argc, char **argv, char **envp)
{
    if (argc < 2) {
        err("usage: pmon stat|record|report ...");
        return 2;
    }
    if (same(argv[1], "stat"))
        return cmd_stat(argc - 2, argv + 2, envp);
    if (same(argv[1], "record"))
        return cmd_record(argc - 2, argv + 2, envp);
    if (same(argv[1], "report"))
        return cmd_report(argc - 2, argv + 2);
    err("unknown command");
    return 2;
}
