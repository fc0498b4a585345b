// The system files at the top of /proc: each file's lines against patterns,
// figures cross-checked against sysinfo, uname and time; the root listing,
// the self link, the mount options and /proc/irq.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/dirent.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/statfs.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/utsname.h>

namespace {

// These wrappers hand back what u_sys returns unchanged, so callers test for a negative error such
// as -EINVAL. The mode argument is fixed at 0, so open is meant for files that already exist.
long open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long close(long fd) { return u_sys(__NR_close, fd); }
long read(long fd, void *b, size_t n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long write(long fd, const void *b, size_t n) { return u_sys(__NR_write, fd, (long)b, (long)n); }

// With data left out, the call passes a null option string. mount_options supplies option text
// there and MS_REMOUNT in flags.
long mount(const char *dev, const char *dir, const char *type, unsigned long flags,
           const void *data = nullptr)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}

// The one buffer that slurp fills and find_line and count_lines search. Each successful slurp
// replaces its contents, so a line pointer from find_line has to be used before the next file is
// read. If the open fails, the previous file's text is still here.
char text[65536];

// The whole file into text, NUL-terminated; its length or an error. Reads
// in small pieces so that the sequential files resume mid-record.
long slurp(const char *path, size_t piece = 1000)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    size_t len = 0;
    for (;;) {
        // One byte is held back for the terminator, so at most 65535 bytes are kept and a longer
        // file is cut there. Once the buffer is full, want becomes 0 and the loop ends.
        size_t want = sizeof(text) - 1 - len;
        if (want > piece)
            want = piece;
        long n = read(fd, text + len, want);
        if (n < 0) {
            // The descriptor is released before the error goes back. text then holds whatever was
            // read so far without a new terminator, so callers check the result first.
            close(fd);
            return n;
        }
        if (n == 0 || want == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    text[len] = 0;
    return (long)len;
}

// Pattern characters: '#' one or more decimal digits, '*' any run of
// characters, '@' any one character, '~' one or more blanks; everything
// else stands for itself.
bool match(const char *p, const char *s, const char *end)
{
    for (;;) {
        if (!*p)
            return s == end;
        // Handled before the end-of-line test because '*' may stand for nothing: "intr #*" also
        // matches a line that stops after the number. The shortest run is tried first, and t ==
        // end is included so that a trailing '*' can take everything.
        if (*p == '*') {
            for (const char *t = s; t <= end; t++)
                if (match(p + 1, t, end))
                    return true;
            return false;
        }
        if (s == end)
            return false;
        if (*p == '#' || *p == '~') {
            char c = *p;
            auto ok = [c](char x) { return c == '#' ? (x >= '0' && x <= '9') : x == ' '; };
            if (!ok(*s))
                return false;
            // The first character is already accepted, and giving back stops before s, so at least
            // one is consumed. For "#0" against "100", '#' first takes all three digits and the
            // rest fails; with "10" taken, the final '0' matches.
            const char *t = s + 1;
            while (t < end && ok(*t))
                t++;
            // Greedy, with backtracking.
            for (; t > s; t--)
                if (match(p + 1, t, end))
                    return true;
            return false;
        }
        if (*p != '@' && *p != *s)
            return false;
        p++;
        s++;
    }
}

// The first line of text matching pattern, or nullptr; *len its length.
const char *find_line(const char *pattern, size_t *len = nullptr)
{
    for (const char *l = text; *l;) {
        const char *e = l;
        while (*e && *e != '\n')
            e++;
        if (match(pattern, l, e)) {
            if (len)
                *len = (size_t)(e - l);
            return l;
        }
        // Steps over the newline, or stays on the terminator so that the loop ends. A final
        // newline adds no extra empty line: "a\n" is one line, "a\n\n" is two.
        l = *e ? e + 1 : e;
    }
    return nullptr;
}

// Walks text as find_line does, but visits every line and adds the bool from match as 0 or 1. The
// pattern "*" thus gives the total number of lines.
int count_lines(const char *pattern)
{
    int n = 0;
    for (const char *l = text; *l;) {
        const char *e = l;
        while (*e && *e != '\n')
            e++;
        n += match(pattern, l, e);
        l = *e ? e + 1 : e;
    }
    return n;
}

// The caller guarantees that line begins with prefix; its length is skipped without comparing.
// "MemTotal:    2048 kB" with "MemTotal:" gives 2048. Parsing stops at the first non-digit, and no
// digits at all give 0.
unsigned long number_after(const char *line, const char *prefix)
{
    const char *s = line + u_strlen(prefix);
    while (*s == ' ')
        s++;
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned long)(*s++ - '0');
    return v;
}

bool starts(const char *s, const char *prefix)
{
    return u_memcmp(s, prefix, u_strlen(prefix)) == 0;
}

void ensure_proc()
{
    if (open("/proc/meminfo", O_RDONLY) >= 0)
        return;
    // The result is ignored because the directory may already exist; the mount that follows
    // decides whether /proc can be used.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    long r = mount("proc", "/proc", "proc", 0);
    // -EBUSY counts as success, since it means that the file system is mounted there already.
    check("mount /proc", r == 0 || r == -EBUSY, "mount failed");
}

// One expectation: some line of file must match pattern from start to end. A file with several
// expected lines has several entries and is read anew for each.
struct line_case {
    const char *file;
    const char *pattern;
};

// Lines every system file must hold ('#' is a pattern character: a literal
// one is matched by '@').
const line_case lines[] = {
    { "/proc/meminfo", "MemTotal:~# kB" },
    { "/proc/meminfo", "MemAvailable:~# kB" },
    { "/proc/meminfo", "Committed_AS:~# kB" },
    { "/proc/meminfo", "HardwareCorrupted:~# kB" },
    { "/proc/stat", "cpu  # # # # # # # # # #" },
    { "/proc/stat", "cpu0 # # # # # # # # # #" },
    { "/proc/stat", "intr #*" },
    { "/proc/stat", "ctxt #" },
    { "/proc/stat", "btime #" },
    { "/proc/stat", "processes #" },
    { "/proc/stat", "procs_running #" },
    { "/proc/stat", "procs_blocked #" },
    { "/proc/stat", "softirq # # # # # # # # # # #" },
    { "/proc/loadavg", "#.## #.## #.## #/# #" },
    { "/proc/uptime", "#.## #.##" },
    { "/proc/version", "Tovra version * (*) (*) *" },
    { "/proc/softirqs", "                    CPU0*" },
    { "/proc/softirqs", "          HI:~#*" },
    { "/proc/softirqs", "         RCU:~#*" },
    { "/proc/interrupts", "~CPU0*" },
    { "/proc/interrupts", "~0:~#*" },
    { "/proc/interrupts", "*NMI:~#*" },
    { "/proc/devices", "Character devices:" },
    { "/proc/devices", "Block devices:" },
    { "/proc/cpuinfo", "processor\t: 0" },
    { "/proc/cpuinfo", "vendor_id\t: *" },
    { "/proc/cpuinfo", "flags\t\t:*" },
    { "/proc/cpuinfo", "bogomips\t: #.##" },
    { "/proc/cpuinfo", "address sizes\t: # bits physical, # bits virtual" },
    { "/proc/filesystems", "nodev\tproc" },
    { "/proc/filesystems", "nodev\tramfs" },
    { "/proc/dma", " 4: cascade" },
    { "/proc/vmstat", "nr_free_pages #" },
    { "/proc/vmstat", "nr_dirty_background_threshold #" },
    { "/proc/vmstat", "pgpgin #" },
    { "/proc/vmstat", "unevictable_pgs_stranded #" },
    { "/proc/zoneinfo", "Node 0, zone~Normal" },
    { "/proc/zoneinfo", "  pages free     #" },
    { "/proc/zoneinfo", "    nr_free_pages #" },
    { "/proc/zoneinfo", "        protection: (#, #, #, #)" },
    { "/proc/zoneinfo", "    cpu: 0" },
    { "/proc/zoneinfo", "  inactive_ratio:    #" },
    { "/proc/buddyinfo", "Node 0, zone~Normal~#~#~#~#~#~#~#~#~#~#~# " },
    { "/proc/pagetypeinfo", "Page block order: 9" },
    { "/proc/pagetypeinfo", "Pages per block:  512" },
    { "/proc/pagetypeinfo", "Node    0, zone~Normal, type~Movable~#*" },
    { "/proc/pagetypeinfo", "Number of blocks type~Unmovable~Reclaimable~Movable~Reserve~Isolate " },
    { "/proc/kallsyms", "@@@@@@@@ T *" },
    { "/proc/kallsyms", "@@@@@@@@ t *" },
    { "/proc/timer_list", "Timer List Version: *" },
    { "/proc/timer_list", "cpu: 0" },
    { "/proc/timer_stats", "Timer Stats Version: v0.3" },
    { "/proc/slabinfo", "slabinfo - version: 2.1" },
    { "/proc/slabinfo", "@ name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : slabdata <active_slabs> <num_slabs> <sharedavail>" },
    { "/proc/slabinfo", "proc_inode_cache~#~#~#~#~# : tunables    0    0    0 : slabdata~#~#      0" },
    { "/proc/sched_debug", "Sched Debug Version: v0.11, * *" },
    { "/proc/sched_debug", "ktime                                   : #.######" },
    { "/proc/sched_debug", "jiffies                                 : #" },
    { "/proc/sched_debug", "sched_clock_stable()                    : #" },
    { "/proc/sched_debug", "  .sysctl_sched_tunable_scaling~: # (*)" },
    { "/proc/sched_debug", "cpu@0, #.### MHz" },
    { "/proc/sched_debug", "  .nr_running                    : #" },
    { "/proc/sched_debug", "cfs_rq[0]:/" },
    { "/proc/sched_debug", "  .MIN_vruntime                  : *.######" },
    { "/proc/sched_debug", "rt_rq[0]:" },
    { "/proc/sched_debug", "  .rt_runtime                    : #.######" },
    { "/proc/sched_debug", "runnable tasks:" },
    { "/proc/sched_debug", "R~procsys~#*" },
    { "/proc/ioports", "*0000-001f : dma1" },
    { "/proc/iomem", "00000000-@@@@@@@@ : *" },
    { "/proc/iomem", "*-@@@@@@@@ : System RAM" },
    { "/proc/iomem", "  @@@@@@@@-@@@@@@@@ : Kernel code" },
    { "/proc/irq/default_smp_affinity", "@*" },
    { "/proc/irq/0/spurious", "count #" },
    { "/proc/irq/0/spurious", "last_unhandled # ms" },
};

void system_files()
{
    for (const auto &c : lines) {
        // Seven bytes per read is shorter than nearly every line expected here, so records are
        // split across reads and the file has to resume inside them.
        long n = slurp(c.file, 7);
        if (n <= 0) {
            u_puts(c.file);
            check(" readable", false, "cannot read the file");
            all_ok = false;
            continue;
        }
        bool ok = find_line(c.pattern) != nullptr;
        u_report(c.file, ok, c.pattern);
        // Cuts the log output to 600 bytes, or to n if the file is shorter. Overwriting text is
        // harmless because the next entry reads its file again.
        if (!ok) {
            // The start of what was read, for the log.
            text[n < 600 ? n : 600] = 0;
            u_puts(text);
            u_puts("\n");
        }
        all_ok &= ok;
    }
}

void consoles()
{
    long n = slurp("/proc/consoles");
    check("consoles readable", n > 0, "empty");
    // Starts out false for a failed or tiny read, which also keeps the loop from looking at text
    // left over from an earlier file.
    bool ok = n > 22;
    for (const char *l = text; ok && *l;) {
        const char *e = l;
        // The length test comes first so that the fixed columns lie within the line. At exactly 32
        // characters, l[32] is the newline or terminator and the last comparison fails, so a good
        // line has at least 33. The first bad line ends the loop.
        while (*e && *e != '\n')
            e++;
        // Name and index padded to 20, a blank, then R/W/U and the flags.
        ok = e - l >= 32 && l[20] == ' ' && (l[21] == 'R' || l[21] == '-') &&
             (l[22] == 'W' || l[22] == '-') && (l[23] == 'U' || l[23] == '-') &&
             l[24] == ' ' && l[25] == '(' && l[32] == ')';
        l = *e ? e + 1 : e;
    }
    check("consoles lines", ok, text);
}

void meminfo_figures()
{
    long n = slurp("/proc/meminfo", 100);
    check("meminfo readable", n > 0, "empty");
    // The huge-page lines follow the fixed ones; they are counted apart.
    const char *huge = find_line("HugePages_Total:*");
    // Counted while the huge-page lines are still in text, as the next step cuts them off.
    // Hugepagesize is matched apart because it has no HugePages_ prefix and carries a unit.
    check("meminfo ends with the 5 huge-page lines",
          huge && count_lines("HugePages_*: *#") == 4 && count_lines("Hugepagesize: *# kB") == 1,
          text);
    // Ends text where the huge-page lines begin, so the two counts below see the fixed lines
    // alone. Without the cut, Hugepagesize would also match "*: *# kB" and make the count 40.
    if (huge)
        text[huge - text] = 0;
    check("meminfo has 39 fixed lines", count_lines("*: *# kB") == 39, text);
    check("meminfo columns", count_lines("@@@@@@@@@@@@@@@@@@@@@@@@@@@") == 39,
          "every line is 27 characters wide");
    struct sysinfo si = {};
    u_sys(__NR_sysinfo, (long)&si);
    const char *l = find_line("MemTotal:*");
    unsigned long total = l ? number_after(l, "MemTotal:") : 0;
    // sysinfo counts in units of mem_unit bytes, while the file shows kB. For example, 131072
    // units of 4096 bytes are 536870912 bytes, or 524288 kB.
    check("MemTotal matches sysinfo", total == si.totalram * si.mem_unit / 1024, l ? l : "none");
    l = find_line("MemFree:*");
    unsigned long mfree = l ? number_after(l, "MemFree:") : 0;
    // Free memory changes between the file read and the sysinfo call, so it is only bounded, not
    // compared for equality.
    check("MemFree below MemTotal", mfree > 0 && mfree <= total, l ? l : "none");
    l = find_line("LowTotal:*");
    unsigned long low = l ? number_after(l, "LowTotal:") : 0;
    check("LowTotal is total minus high", low == total - si.totalhigh * si.mem_unit / 1024,
          l ? l : "none");
}

void stat_figures()
{
    long n = slurp("/proc/cpuinfo", 50);
    // Taken before /proc/stat replaces the text; this count is what the per-CPU lines there are
    // compared with.
    int cpus = n > 0 ? count_lines("processor\t: #") : 0;
    check("cpuinfo lists a CPU", cpus >= 1, "no processor lines");
    check("cpuinfo records end with a blank line", count_lines("") >= cpus, "missing blank lines");

    n = slurp("/proc/stat", 3);
    check("stat readable", n > 0, "empty");
    // The summary line has two blanks after "cpu" and the others have a digit, so neither pattern
    // counts the other's lines.
    check("stat has a cpu line per online CPU and a sum",
          count_lines("cpu#*") == cpus && count_lines("cpu  *") == 1, text);
    const char *l = find_line("btime #");
    unsigned long btime = l ? number_after(l, "btime") : 0;
    long now = u_sys(__NR_time, 0);
    struct sysinfo si = {};
    u_sys(__NR_sysinfo, (long)&si);
    // Boot time plus uptime should give the present. With now 1000, btime 400 and uptime 599 the
    // drift is 1; two seconds either way allow for rounding to whole seconds and for the time
    // between the calls.
    long drift = now - (long)btime - si.uptime;
    check("btime plus uptime is now", drift >= -2 && drift <= 2, l ? l : "none");
    l = find_line("processes #");
    check("forks counted", l && number_after(l, "processes") >= 2, l ? l : "none");
    l = find_line("procs_running #");
    check("this process runs", l && number_after(l, "procs_running") >= 1, l ? l : "none");

    n = slurp("/proc/uptime");
    // An empty prefix reads the number at the very start of text. It stops at the point, so
    // "12.34" gives 12, in whole seconds like si.uptime.
    unsigned long up = number_after(text, "");
    check("uptime matches sysinfo", (long)up - si.uptime >= -1 && (long)up - si.uptime <= 1, text);

    n = slurp("/proc/loadavg");
    // The last number is the newest process ID: this one or a later one.
    const char *last = text + n;
    // Walks back from the end over the newline and the digits to the last blank. For "0.00 0.01
    // 0.05 1/42 137\n" it stops at the 1 of 137.
    while (last > text && last[-1] != ' ')
        last--;
    check("loadavg's last PID covers this process", (long)number_after(last, "") >= u_getpid(),
          text);
}

void version_and_cmdline()
{
    struct new_utsname u = {};
    u_sys(__NR_uname, (long)&u);
    long n = slurp("/proc/version");
    char want[128] = "Tovra version ";
    size_t k = u_strlen(want);
    // Leaves room for the blank, the parenthesis and the terminator: k is at most 125 after the
    // loop, so these land at 125, 126 and 127.
    for (size_t i = 0; u.release[i] && k < sizeof(want) - 3; i++)
        want[k++] = u.release[i];
    want[k++] = ' ';
    want[k++] = '(';
    want[k] = 0;
    check("version names the release of uname", n > 0 && starts(text, want), text);
    // "*" matches every line, so a count of 1 together with a final newline means that there is no
    // other newline in the text.
    check("version is one line", n > 0 && text[n - 1] == '\n' && count_lines("*") == 1, text);

    n = slurp("/proc/cmdline");
    check("cmdline is one line", n > 0 && text[n - 1] == '\n' && count_lines("*") == 1, text);
}

void root_and_self()
{
    char buf[32];
    long n = u_sys(__NR_readlink, (long)"/proc/self", (long)buf, sizeof(buf));
    char pid[16];
    long v = u_getpid();
    int len = 0;
    char rev[16];
    // Digits come out lowest first and are then turned round: 137 is stored as "731" and copied to
    // pid as "137".
    do {
        rev[len++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < len; i++)
        pid[i] = rev[len - 1 - i];
    // readlink does not terminate its result, so the length is compared first and then just that
    // many bytes.
    check("self names this process", n == len && u_memcmp(buf, pid, (size_t)len) == 0, "wrong");
    n = u_sys(__NR_readlink, (long)"/proc/mounts", (long)buf, sizeof(buf));
    check("mounts links to self/mounts", n == 11 && u_memcmp(buf, "self/mounts", 11) == 0, "wrong");

    long fd = open("/proc", O_RDONLY | O_DIRECTORY);
    char dents[4096];
    bool seen_self = false, seen_meminfo = false, seen_dot = false;
    for (;;) {
        long got = u_sys(__NR_getdents64, fd, (long)dents, sizeof(dents));
        // Zero marks the end of the directory and a negative value an error. Both end the scan,
        // and names not seen by then fail the check below.
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = (struct tovra_dirent64 *)(dents + off);
            const char *name = d->d_name;
            // The lengths include the terminating NUL, so only the exact name counts and not one
            // that merely begins with it. The flags are or-ed because the listing may take several
            // calls.
            seen_self |= !u_memcmp(name, "self", 5);
            seen_meminfo |= !u_memcmp(name, "meminfo", 8);
            seen_dot |= !u_memcmp(name, ".", 2);
            // Records vary in size with the name, so the next one is found through d_reclen.
            off += d->d_reclen;
        }
    }
    close(fd);
    check("root lists . meminfo and self", seen_dot && seen_meminfo && seen_self, "missing");

    struct statfs64 sf = {};
    check("proc magic", u_sys(__NR_statfs64, (long)"/proc", sizeof(sf), (long)&sf) == 0 &&
                            sf.f_type == 0x9fa0, "wrong magic");
    struct stat64 st = {};
    u_sys(__NR_stat64, (long)"/proc", (long)&st);
    // The root entry's count (2 plus its directories) plus the processes.
    check("root link count covers the processes", st.st_nlink >= 2 + 5 + 2, "too small");
}

void mount_options()
{
    // The result is ignored, as the directory may remain from an earlier run.
    u_sys(__NR_mkdir, (long)"/tmp/procsys", 0755);
    struct {
        const char *opts;
        long want;
    } const cases[] = {
        { "hidepid=3", -EINVAL },
        { "gid=abc", -EINVAL },
        { "colour=1", -EINVAL },
        { "hidepid=", -EINVAL },
        { "hidepid=0,,gid=0", 0 },
    };
    for (const auto &c : cases) {
        long r = mount("proc", "/tmp/procsys", "proc", 0, c.opts);
        u_puts(c.opts);
        all_ok &= u_expect(" mount", r, c.want);
        // Undoes a mount that succeeded, so that the next case starts with nothing mounted on the
        // directory.
        if (r == 0)
            u_sys(__NR_umount2, (long)"/tmp/procsys", 0);
    }
    // The namespace's settings are shared: set and clear them again. The
    // mount's option text names only what differs from the defaults.
    expect("mount hidepid=2", mount("proc", "/tmp/procsys", "proc", 0, "hidepid=2,gid=5"), 0);
    // The pattern expects gid before hidepid although they were given the other way round: the
    // text comes from the settings, not from the string passed to mount.
    long n = slurp("/proc/self/mounts");
    check("options shown", n > 0 && find_line("proc /tmp/procsys proc *,gid=5,hidepid=2 0 0"), text);
    expect("remount hidepid=0", mount("proc", "/tmp/procsys", "proc", MS_REMOUNT, "hidepid=0,gid=0"),
           0);
    // "*id=*" would match gid= as well as hidepid=, so its absence shows that neither is printed
    // after the remount. The first pattern makes sure that the mount itself is still listed.
    n = slurp("/proc/self/mounts");
    check("default options not shown", n > 0 && find_line("proc /tmp/procsys proc *") &&
                                           !find_line("proc /tmp/procsys proc *id=*"), text);
    expect("umount", u_sys(__NR_umount2, (long)"/tmp/procsys", 0), 0);
}

void irq_files()
{
    long fd = open("/proc/irq/default_smp_affinity", O_WRONLY);
    expect("open default_smp_affinity for writing", fd >= 0, 1);
    expect("garbage mask refused", write(fd, "zz\n", 3), -EINVAL);
    // "0" is well-formed, unlike "zz", but selects no CPU, so this reaches a different refusal
    // from the one before.
    expect("mask without an online CPU refused", write(fd, "0\n", 2), -EINVAL);
    close(fd);
    long n = slurp("/proc/irq/default_smp_affinity");
    // Reads the mask back after the two refused writes; had the zero mask been stored, the text
    // would begin with '0'.
    check("default affinity kept", n > 0 && text[0] != '0', text);
}

void piecewise_reads_agree()
{
    // Every read through a sequential file gives the same bytes, whatever
    // the piece size.
    static char first[8192];
    // The text is copied to first because the second slurp overwrites it. The listing has to fit
    // the 8192 bytes there, which the loop relies on.
    long a = slurp("/proc/filesystems", 4096);
    for (long i = 0; i < a; i++)
        first[i] = text[i];
    // One byte per read makes the file resume at every position, the hardest case for keeping its
    // place. Equal lengths are required before the bytes are compared.
    long b = slurp("/proc/filesystems", 1);
    check("byte-wise read gives the same text", a == b && u_memcmp(first, text, (size_t)a) == 0,
          "texts differ");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    // Has to come first, since all later steps read below /proc. They run in full even after a
    // failure, so one run reports everything; all_ok gives the exit status.
    ensure_proc();
    system_files();
    consoles();
    meminfo_figures();
    stat_figures();
    version_and_cmdline();
    root_and_self();
    mount_options();
    irq_files();
    piecewise_reads_agree();
    return all_ok ? 0 : 1;
}
