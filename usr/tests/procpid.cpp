// The per-process files of /proc seen from a process: a known child's
// status, stat and statm, the maps line of a fresh mapping, descriptor
// links and their modes, cmdline and environ, limits, mem, comm and the
// out-of-memory scales, a process that exits while its file is open, the
// namespace links and the mount tables.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/mount.h>

namespace {

// These wrappers hand back the raw result of the system call, so a failure arrives as a negative
// error number. That is why the tests compare results with values such as -ENOENT and look at no
// separate errno.
long sys_open(const char *p, int flags, int mode = 0) { return u_sys(__NR_open, (long)p, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_write(long fd, const void *b, unsigned long n) { return u_sys(__NR_write, fd, (long)b, (long)n); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long sys_readlink(const char *p, char *b, long n) { return u_sys(__NR_readlink, (long)p, (long)b, n); }
long sys_stat64(const char *p, struct stat64 *st) { return u_sys(__NR_stat64, (long)p, (long)st); }
long sys_lstat64(const char *p, struct stat64 *st) { return u_sys(__NR_lstat64, (long)p, (long)st); }
long sys_pipe(int *fds) { return u_sys(__NR_pipe, (long)fds); }

// ---- Small text helpers ------------------------------------------------------------

char *fmt_num(char *out, unsigned long v)
{
    // Digits come out lowest first, so they wait in tmp and are copied out backwards. The do loop
    // runs once even for 0, which gives "0" and not an empty string.
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    // The result points at the terminating NUL, not at the start of the text, so the next cat or
    // fmt_num carries on from there.
    return out;
}

// Width is a minimum: shorter numbers are padded with zeros on the left and longer ones are kept
// whole. With width 8, 0x8048000 becomes "08048000", the form in which maps prints addresses.
char *fmt_hex(char *out, unsigned long v, int width)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n < width)
        tmp[n++] = '0';
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    return out;
}

// Returns the new end of the text, as fmt_num does, which lets the calls nest:
// cat(fmt_num(cat(buf, "Pid:\t"), 12), "") builds "Pid:\t12".
char *cat(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}

// "/proc/<pid>/<leaf>" (leaf may be empty).
const char *pid_path(long pid, const char *leaf)
{
    // Four buffers are used in turn, so a result stays valid through the next three calls and is
    // overwritten by the fourth. A caller that keeps a path for longer has to copy it, as
    // namespace_links does.
    static char buf[4][96];
    static int next;
    char *b = buf[next++ & 3];
    char *p = cat(b, "/proc/");
    p = fmt_num(p, (unsigned long)pid);
    // With an empty leaf the slash is left out too, so the path names the process directory
    // itself, as in "/proc/12".
    if (*leaf) {
        p = cat(p, "/");
        cat(p, leaf);
    }
    return b;
}

// The whole file (at most n - 1 bytes), NUL-terminated; length or error.
long read_file(const char *path, char *buf, long n)
{
    // A failed open returns its error before buf is touched.
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    // One read may return less than was asked for, so reading goes on until end of file, an error
    // or a full buffer.
    for (;;) {
        long r = sys_read(fd, buf + total, (unsigned long)(n - 1 - total));
        if (r <= 0) {
            // An error replaces the count, so the caller gets the error number even when earlier
            // reads delivered bytes.
            if (r < 0)
                total = r;
            break;
        }
        total += r;
        // One byte is kept back for the NUL. Without this stop the next read would ask for zero
        // bytes.
        if (total >= n - 1)
            break;
    }
    sys_close(fd);
    if (total >= 0)
        buf[total] = 0;
    return total;
}

// Returns the first place where needle occurs, or null. An empty hay gives null, since the loop
// body does not run.
const char *find(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (const char *p = hay; *p; p++)
        if (u_memcmp(p, needle, n) == 0)
            return p;
    return nullptr;
}

// The line that starts with prefix, copied without its newline.
bool line_with_prefix(const char *text, const char *prefix, char *out, size_t n)
{
    // The prefix is compared at line starts alone, so "Pid:" does not match inside "PPid:", which
    // a plain find would hit.
    size_t pl = u_strlen(prefix);
    const char *p = text;
    while (*p) {
        if (u_memcmp(p, prefix, pl) == 0) {
            size_t i = 0;
            // A line longer than out is cut to n - 1 bytes and still counts as found.
            while (p[i] && p[i] != '\n' && i + 1 < n) {
                out[i] = p[i];
                i++;
            }
            out[i] = 0;
            return true;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    // When no line matches, out is left as it was; the return value is what tells a miss from a
    // hit.
    return false;
}

// Comparing the lengths first rules out a mere prefix and keeps the byte comparison inside both
// strings.
bool same_str(const char *a, const char *b)
{
    size_t n = u_strlen(b);
    return u_strlen(a) == n && u_memcmp(a, b, n) == 0;
}

// Field i (1-based) of a stat line after the parenthesised name.
long stat_field(const char *line, int i, bool *ok)
{
    *ok = false;
    // The first field stands before the name and is read straight from the start of the line. This
    // path needs no parentheses, so it also serves for the first number of statm.
    if (i == 1) {
        long v = 0;
        for (const char *p = line; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (*p - '0');
        *ok = true;
        return v;
    }
    // The name may itself hold spaces or a closing parenthesis, so counting starts after the last
    // ')' of the line.
    const char *p = line;
    const char *close = nullptr;
    for (; *p; p++)
        if (*p == ')')
            close = p;
    if (!close)
        return 0;
    p = close + 1;  // " S ppid ..."
    // The name is field 2 and p stands on the space after it. For " S 12 ..." and i = 4, the first
    // round steps over the space, counts 3 and skips "S"; the second steps over the next space,
    // counts 4 and stops at "12".
    int field = 2;
    while (*p && field < i) {
        while (*p == ' ')
            p++;
        field++;
        if (field == i)
            break;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    // A field that is no number, such as the state letter in field 3, and a line with too few
    // fields both return 0 with ok still false. That separates them from a real 0.
    if (*p < '0' || *p > '9')
        return 0;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    *ok = true;
    return neg ? -v : v;
}

char stat_state(const char *line)
{
    // As in stat_field, the last ')' ends the name. The state letter comes two characters later,
    // after the space; 0 means the line had no name at all.
    const char *close = nullptr;
    for (const char *p = line; *p; p++)
        if (*p == ')')
            close = p;
    return close ? close[2] : 0;
}

// False when the kernel has no proc file system to test.
bool mount_proc()
{
    // The result is ignored because the directory may exist already; the mount call that follows
    // decides.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    long r = u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // ENODEV says that the kernel does not know this file system type. It is reported as a pass,
    // and main then ends with 0.
    if (r == -ENODEV) {
        u_report("no proc file system: nothing to test", true, "");
        return false;
    }
    // EBUSY is accepted because it means that something, normally proc itself, is already mounted
    // there.
    check("mount proc", r == 0 || r == -EBUSY, "mount failed");
    return true;
}

// Scratch buffer shared by nearly all the tests. Each read into it replaces the old text, so
// pointers found in it are good only until the next read_file or read_regions. A forked child
// works on its own copy.
char big[16384];

// ---- A known child --------------------------------------------------------------------

struct child {
    // The parent's handle on a child made by start_child. After that call to_child[1], the write
    // end, is open in the parent, and stop_child uses it up.
    long pid;
    int to_child[2];
};

// The child names itself, then blocks reading the pipe until told to exit.
child start_child(const char *name)
{
    child c;
    // The pipe has to exist before the fork so that both processes hold its ends.
    sys_pipe(c.to_child);
    long pid = u_fork();
    if (pid == 0) {
        // If the child kept its own copy of the write end, its read could not see end of file when
        // the parent goes away, and it would sleep on.
        sys_close(c.to_child[1]);
        u_sys(__NR_prctl, PR_SET_NAME, (long)name);
        char b;
        // Blocks until stop_child writes its byte or the parent's end closes; either way the child
        // exits next.
        sys_read(c.to_child[0], &b, 1);
        u_sys(__NR_exit, 7);
    }
    sys_close(c.to_child[0]);
    c.pid = pid;
    // Wait until the child sleeps in its read: a loaded host may keep it
    // from running for a while, so the bound is time, and generous.
    for (long long end = p_now_ns() + 30 * 1000000000LL; p_now_ns() < end; p_sleep_ms(1)) {
        char line[512];
        // State 'S' alone is not enough. A new process still carries its parent's name until the
        // prctl call, so both the name and the sleep must show before the child counts as settled.
        if (read_file(pid_path(pid, "stat"), line, sizeof line) > 0 && stat_state(line) == 'S' &&
            find(line, name))
            break;
    }
    // The child is handed back even when the time ran out; the caller's own checks then show what
    // is wrong with it.
    return c;
}

void stop_child(child &c)
{
    // One byte ends the child's read. The wait at the end reaps it, so once this returns its pid
    // no longer names a process and its directory in /proc is gone.
    sys_write(c.to_child[1], "x", 1);
    sys_close(c.to_child[1]);
    int status = 0;
    u_waitpid(c.pid, &status, 0);
}

void status_stat_statm_of_child()
{
    child c = start_child("pp-kid");
    char line[512];    // a stat line with every field wide runs past 256
    long n = read_file(pid_path(c.pid, "status"), big, sizeof big);
    check("status readable", n > 0, "empty or error");

    char want[64];
    // A null value asks only that the line exists, for numbers that vary from run to run.
    // Otherwise the whole line must match, tabs included.
    struct {
        const char *prefix;
        const char *value;
    } rows[] = {
        {"Name:", "Name:\tpp-kid"},
        {"State:", "State:\tS (sleeping)"},
        {"Tgid:", nullptr},
        {"Pid:", nullptr},
        {"PPid:", nullptr},
        {"Uid:", "Uid:\t0\t0\t0\t0"},
        {"Gid:", "Gid:\t0\t0\t0\t0"},
        {"Threads:", "Threads:\t1"},
        {"CapBnd:", nullptr},
        {"VmSize:", nullptr},
        {"SigBlk:", "SigBlk:\t0000000000000000"},
        {"Cpus_allowed_list:", nullptr},
        {"voluntary_ctxt_switches:", nullptr},
    };
    char *w = cat(want, "Tgid:\t");
    fmt_num(w, (unsigned long)c.pid);
    char pidrow[32], ppidrow[32];
    cat(fmt_num(cat(pidrow, "Pid:\t"), (unsigned long)c.pid), "");
    cat(fmt_num(cat(ppidrow, "PPid:\t"), (unsigned long)u_getpid()), "");
    // The pids are known only at run time and are filled in by index. Rows 2, 3 and 4 are Tgid,
    // Pid and PPid, so a row inserted above them moves these numbers.
    rows[2].value = want;
    rows[3].value = pidrow;
    rows[4].value = ppidrow;
    for (auto &r : rows) {
        bool found = line_with_prefix(big, r.prefix, line, sizeof line);
        check(r.prefix, found && (!r.value || same_str(line, r.value)), line);
    }
    // The compared text is 14 bytes: "CapEff:" and its tab make 8, the zeros 6. The lower digits
    // are left open.
    check("capability lines start with six zeros",
          line_with_prefix(big, "CapEff:", line, sizeof line) && u_memcmp(line, "CapEff:\t000000", 14) == 0,
          line);

    n = read_file(pid_path(c.pid, "stat"), line, sizeof line);
    check("stat ends with a newline", n > 0 && line[n - 1] == '\n', "no newline");
    // The space, the parentheses and the state are matched in one piece, which also shows that the
    // state follows the name directly.
    check("stat name in parentheses", find(line, " (pp-kid) S ") != nullptr, line);
    bool ok;
    expect("stat field 1 is the pid", stat_field(line, 1, &ok), c.pid);
    expect("stat field 4 is the parent", stat_field(line, 4, &ok), u_getpid());
    expect("stat field 5 is the process group", stat_field(line, 5, &ok), u_getpgid(c.pid));
    expect("stat field 6 is the session", stat_field(line, 6, &ok), u_getsid(c.pid));
    expect("stat field 20 is the thread count", stat_field(line, 20, &ok), 1);
    long vsize = stat_field(line, 23, &ok);
    check("stat field 23 (vsize) is positive", ok && vsize > 0, line);
    // Counting starts on the space after the name, and one space stands before each field from the
    // third on. A full line therefore has 50 spaces, and adding the pid and the name makes 52.
    int fields = 0;
    for (const char *p = find(line, ") ") + 1; *p; p++)
        if (*p == ' ')
            fields++;
    expect("stat has 52 fields", fields + 2, 52);

    char statm[128];
    n = read_file(pid_path(c.pid, "statm"), statm, sizeof statm);
    bool ok2;
    // Stat gives the size in bytes and statm in pages, so a vsize of 40960 must appear as 10 here.
    long size = stat_field(statm, 1, &ok2);
    expect("statm size in pages equals stat vsize / 4096", size, vsize / 4096);

    // A process that exits while its file is open: the next read fails.
    long fd = sys_open(pid_path(c.pid, "stat"), O_RDONLY);
    check("open stat of a live child", fd >= 0, "open failed");
    // The order matters: the file is opened while the child lives and read after it was reaped.
    // The open descriptor does not keep the process there, so the read has to fail with ESRCH and
    // not return an old line.
    stop_child(c);
    expect("read of an exited process's stat", sys_read(fd, line, sizeof line), -ESRCH);
    sys_close(fd);
    struct stat64 st;
    expect("its directory is gone", sys_stat64(pid_path(c.pid, ""), &st), -ENOENT);
}

void directory_shape()
{
    long me = u_getpid();
    struct stat64 st;
    expect("stat /proc/<pid>", sys_stat64(pid_path(me, ""), &st), 0);
    expect("process directory link count", (long)st.st_nlink, 9);
    char tpath[96];
    // The leaf ends in a slash, so the thread ID can be appended directly. For the main thread
    // that ID equals the pid.
    char *p = cat(tpath, pid_path(me, "task/"));
    fmt_num(p, (unsigned long)u_gettid());
    expect("stat task/<tid>", sys_stat64(tpath, &st), 0);
    expect("thread directory link count", (long)st.st_nlink, 6);

    // For pid 12 this builds "/proc/012". A lookup that merely converted the digits to a number
    // would accept it.
    char lead0[64];
    cat(fmt_num(cat(lead0, "/proc/0"), (unsigned long)me), "");
    expect("a leading zero names no process", sys_stat64(lead0, &st), -ENOENT);

    char buf[32];
    long n = sys_readlink("/proc/self", buf, sizeof buf);
    char want[16];
    fmt_num(want, (unsigned long)me);
    // Readlink adds no NUL, so the comma expression puts one in before the comparison, and only
    // once n is known to be positive.
    check("/proc/self names the caller", n > 0 && (buf[n] = 0, same_str(buf, want)), buf);
    // The refusal has to hold for the owner as well: this is the caller's own file.
    expect("chmod of a per-process file", u_sys(__NR_chmod, (long)pid_path(me, "status"), 0600),
           -EPERM);
}

void maps_after_mmap()
{
    // Three pages, so that the mprotect below can change the middle one and leave a neighbour on
    // each side.
    char *a = (char *)u_mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS);
    a[0] = 1;
    char want[64];
    // The end of a range is the first address past it, hence the start plus 3 * 4096. A region
    // merged with a neighbour would show another range, so the match also proves that the mapping
    // stands alone.
    char *p = fmt_hex(want, (unsigned long)a, 8);
    p = cat(p, "-");
    p = fmt_hex(p, (unsigned long)a + 3 * 4096, 8);
    cat(p, " rw-p 00000000 00:00 0 \n");
    long n = read_file("/proc/self/maps", big, sizeof big);
    check("maps readable", n > 0, "empty");
    const char *hit = find(big, want);
    check("maps has the new anonymous mapping", hit != nullptr, want);
    check("maps names the stack", find(big, "[stack]\n") != nullptr, "no [stack]");

    // Changing the middle page cuts the region into three. Only the middle line is looked for,
    // with the range of exactly that page.
    u_mprotect(a + 4096, 4096, PROT_READ);
    // The text in big is a snapshot from before the change, so maps has to be read again.
    read_file("/proc/self/maps", big, sizeof big);
    p = fmt_hex(want, (unsigned long)a + 4096, 8);
    p = cat(p, "-");
    p = fmt_hex(p, (unsigned long)a + 2 * 4096, 8);
    cat(p, " r--p ");
    check("mprotect splits the line", find(big, want) != nullptr, want);
    u_munmap(a, 3 * 4096);

    // The leading newline in both searches ties the names to the start of a line.
    n = read_file("/proc/self/smaps", big, sizeof big);
    check("smaps has Rss and VmFlags lines",
          n > 0 && find(big, "\nRss:            ") && find(big, "\nVmFlags: "), "missing lines");
}

// ---- The memory summary and the region lines ------------------------------------

// The decimal number after the prefix's line's name (kB lines), or -1.
long status_number(const char *text, const char *prefix)
{
    char line[96];
    // A missing line, a line without a number and a number too large all give -1, so a caller can
    // catch them with one range check.
    if (!line_with_prefix(text, prefix, line, sizeof line))
        return -1;
    const char *p = line + u_strlen(prefix);
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (unsigned long long)(*p - '0');
    // A figure that wrapped below zero prints as a huge number, for example 4294967292. Adding it
    // up in 64 bits and refusing all above 0x7fffffff turns it into -1 instead of a plausible
    // size.
    return v > 0x7fffffff ? -1 : (long)v;
}

// Field i (from 0) of a line of numbers separated by spaces.
unsigned long nth_number(const char *line, int i)
{
    // Each space passed uses up one of i, so the numbers must be separated by single spaces. In
    // "250 90 60" with i = 2 the loop stops at "60". A line with too few numbers gives 0.
    const char *p = line;
    for (; i > 0 && *p; p++)
        if (*p == ' ')
            i--;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (unsigned long)(*p - '0');
    return v;
}

// Reads lower-case hex digits and moves the caller's pointer to the first character that is none,
// so a line can be taken apart piece by piece.
unsigned long parse_hex(const char **pp)
{
    unsigned long v = 0;
    for (const char *p = *pp;; p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0) {
            *pp = p;
            return v;
        }
        v = v * 16 + (unsigned long)d;
    }
}

// One line of maps: the range, the four permission letters and the inode.
struct region_line {
    // The range is half open: end is the first address after the region. The fifth byte of perms
    // holds a NUL, so it can be compared as a string; inode is 0 for memory without a file.
    unsigned long start, end;
    char perms[5];
    unsigned long inode;
};

// The lines of maps in order; how many (at most n).
int read_regions(region_line *out, int n)
{
    // Goes through big, so whatever a caller had read there is lost. An unreadable file gives 0
    // regions.
    if (read_file("/proc/self/maps", big, sizeof big) <= 0)
        return 0;
    int count = 0;
    for (const char *p = big; *p && count < n;) {
        region_line &r = out[count++];
        // For "08048000-0804c000 r-xp 00001000 08:01 42 /prog" the steps are start, dash, end,
        // space, letters, offset, then the two halves of the device around the colon, and the
        // inode. The p++ between them passes one separator each.
        r.start = parse_hex(&p);
        p++;                                    // '-'
        r.end = parse_hex(&p);
        p++;
        // The pointer stops at a NUL, so a line cut off here does not lead past the end of the
        // text.
        for (int i = 0; i < 4; i++)
            r.perms[i] = *p ? *p++ : 0;
        r.perms[4] = 0;
        p++;
        parse_hex(&p);                          // offset
        p++;
        parse_hex(&p);                          // device
        p++;
        parse_hex(&p);
        p++;
        // The inode is decimal, unlike the numbers before it, so parse_hex would give a wrong
        // value. This call leaves p in place, and the loop after it skips the digits together with
        // the path.
        r.inode = (unsigned long)nth_number(p, 0);
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return count;
}

// A static program: no library code, its code counted once (the read-only
// headers before it are not code), and no line of the summary that wraps
// below zero; statm agrees with status.
void memory_summary_of_a_static_program()
{
    // All twelve numbers are taken out of big before read_regions overwrites it further down.
    read_file("/proc/self/status", big, sizeof big);
    const char *names[] = { "VmPeak:", "VmSize:", "VmLck:", "VmPin:", "VmHWM:", "VmRSS:",
                            "VmData:", "VmStk:", "VmExe:", "VmLib:", "VmPTE:", "VmSwap:" };
    long kb[12];
    for (int i = 0; i < 12; i++) {
        kb[i] = status_number(big, names[i]);
        // A 3 GiB user space holds 3145728 kB.
        check(names[i], kb[i] >= 0 && kb[i] <= 3145728, "missing or out of range");
    }
    // These indexes follow the order of names above; a change to that list has to be repeated
    // here.
    long size = kb[1], data = kb[6], stk = kb[7], exe = kb[8], lib = kb[9];
    expect("VmLib of a static program", lib, 0);

    static region_line regions[64];
    int n = read_regions(regions, 64);
    long code = 0;
    // A nonzero inode means the region comes from a file, and "r-xp" that it is private code.
    // Executable memory without a file and the read-only headers are both left out. The sum is in
    // kB, to compare with VmExe.
    for (int i = 0; i < n; i++)
        if (regions[i].inode && same_str(regions[i].perms, "r-xp"))
            code += (long)((regions[i].end - regions[i].start) / 1024);
    check("the program's code is mapped", code > 0, "no executable file region");
    expect("VmExe is the program's executable file pages", exe, code);
    check("VmData and VmStk fit in VmSize", data + stk <= size, "larger than VmSize");

    char statm[128];
    read_file("/proc/self/statm", statm, sizeof statm);
    // Statm counts pages of 4 kB, so 250 pages there must be 1000 kB in status. The numbers are
    // picked by position: 0 is the whole size, 3 the code and 5 the data with the stack.
    expect("statm size", (long)nth_number(statm, 0) * 4, size);
    expect("statm text", (long)nth_number(statm, 3) * 4, exe);
    expect("statm data is VmData plus VmStk", (long)nth_number(statm, 5) * 4, data + stk);

    // An end of code set below its start counts no code, and wraps nothing.
    char line[512];
    read_file("/proc/self/stat", line, sizeof line);
    bool ok1, ok2;
    // Fields 26 and 27 hold the addresses where the code starts and ends. They are saved first
    // because the end is changed next and has to be put back.
    unsigned long start = (unsigned long)stat_field(line, 26, &ok1);
    unsigned long end = (unsigned long)stat_field(line, 27, &ok2);
    check("stat has the code's start and end", ok1 && ok2 && start < end, line);
    // Two pages below stays below even after the end is rounded up to a page and the start down to
    // one.
    expect("set the end of code below its start",
           u_sys(__NR_prctl, PR_SET_MM, PR_SET_MM_END_CODE, (long)(start - 2 * 4096), 0, 0), 0);
    read_file("/proc/self/status", big, sizeof big);
    expect("VmExe with the end below the start", status_number(big, "VmExe:"), 0);
    // The executable pages themselves are still mapped. With none of them counted as the program's
    // code, all of them must move to the library figure.
    expect("VmLib then holds the executable pages", status_number(big, "VmLib:"), code);
    read_file("/proc/self/statm", statm, sizeof statm);
    expect("statm text with the end below the start", (long)nth_number(statm, 3), 0);
    // Later tests run in this same process, so the true end of the code is restored.
    u_sys(__NR_prctl, PR_SET_MM, PR_SET_MM_END_CODE, (long)end, 0, 0);
}

// Two anonymous regions side by side stay two lines while their
// protections differ, whichever call makes them neighbours, and become one
// when they come to match.
void neighbours_with_other_protections_stay_apart()
{
    const unsigned long P = 4096;
    // A free stretch with room on both sides.
    char *a = (char *)u_mmap(nullptr, 12 * P, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
    // Mmap reports failure as a negative error number, which seen as an address lies in the last
    // page of the 32-bit range.
    check("reserve a stretch", (unsigned long)a < 0xfffff000UL, "mmap failed");
    // The stretch is unmapped again at once; the call served to find 12 free pages. The test uses
    // pages 1 to 8 of them, so page 0 and pages 9 to 11 stay empty and keep other mappings from
    // touching the stretch.
    u_munmap(a, 12 * P);
    unsigned long base = (unsigned long)a + 2 * P;
    const int RW = PROT_READ | PROT_WRITE;
    // MAP_FIXED puts the pages exactly at the given address, which is what makes the neighbours. A
    // result other than that address means failure.
    auto map_at = [](unsigned long at, unsigned long len, int prot) {
        return (unsigned long)u_mmap((void *)at, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
    };
    check("map four pages", map_at(base, 4 * P, RW) == base, "mmap failed");
    ((char *)base)[0] = 1;
    // The four pages become two writable and two read-only ones, so a region is split here by
    // mprotect while the next calls create neighbours by mmap.
    u_mprotect((void *)(base + 2 * P), 2 * P, PROT_READ);
    map_at(base + 4 * P, 2 * P, RW);            // after the read-only half
    map_at(base - P, P, PROT_READ);             // before the writable half
    map_at(base + 6 * P, P, RW);                // after a writable one: joins it
    // The expected lines in address order: 1 page read-only, 2 writable, 2 read-only, then 3
    // writable, the last made of the 2-page and the 1-page mapping. That is 8 pages in all.
    struct {
        unsigned long start, end;
        const char *perms;
    } want[] = {
        { base - P, base, "r--p" },
        { base, base + 2 * P, "rw-p" },
        { base + 2 * P, base + 4 * P, "r--p" },
        { base + 4 * P, base + 7 * P, "rw-p" },
    };
    static region_line regions[64];
    int n = read_regions(regions, 64), seen = 0;
    for (int i = 0; i < n; i++) {
        // Leaves out regions that do not overlap the stretch; one that only touches its edge is
        // outside, since the end of a range is exclusive.
        if (regions[i].end <= base - P || regions[i].start >= base + 7 * P)
            continue;
        // Testing seen < 4 first makes a surplus line fail here and keeps it from reading past the
        // table.
        bool ok = seen < 4 && regions[i].start == want[seen].start &&
                  regions[i].end == want[seen].end && same_str(regions[i].perms, want[seen].perms);
        check("a region line of the stretch as expected", ok, ok ? "" : regions[i].perms);
        seen++;
    }
    // Catches missing lines, which the loop alone would not notice because it checks only what it
    // finds.
    expect("lines of the stretch", seen, 4);

    // The same protection everywhere: one line.
    u_mprotect((void *)(base - P), 8 * P, RW);
    n = read_regions(regions, 64);
    seen = 0;
    for (int i = 0; i < n; i++)
        if (regions[i].end > base - P && regions[i].start < base + 7 * P) {
            // The count and the range are both needed: one line must remain, and it must cover all
            // 8 pages.
            seen++;
            check("the whole stretch", regions[i].start == base - P && regions[i].end == base + 7 * P,
                  regions[i].perms);
        }
    expect("matching neighbours merge into one line", seen, 1);
    u_munmap((void *)(base - P), 8 * P);
}

void descriptor_links()
{
    const char *file = "/procpid-file";
    long fd = sys_open(file, O_CREAT | O_RDWR | O_TRUNC, 0644);
    long ro = sys_open(file, O_RDONLY | O_CLOEXEC);
    check("open test files", fd >= 0 && ro >= 0, "open failed");
    char path[64], buf[64];
    char *p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)ro);
    long n = sys_readlink(path, buf, sizeof buf);
    // The length comes from readlink and the bytes are compared by it, since buf has no NUL at the
    // end.
    check("fd link names the file", n == (long)u_strlen(file) && u_memcmp(buf, file, n) == 0, buf);
    // A buffer that is too small gets a cut text and its own size as the result, not an error.
    expect("readlink into 4 bytes", sys_readlink(path, buf, 4), 4);
    struct stat64 st;
    // Lstat looks at the link itself; stat would follow it and report the 0644 of the file. The
    // link's mode shows how the descriptor was opened: 0400 for reading and 0200 for writing, each
    // with 0100 added, so read-only gives 0500 and read-write 0700.
    sys_lstat64(path, &st);
    expect("read-only descriptor link mode", (long)(st.st_mode & 07777), 0500);
    p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)fd);
    sys_lstat64(path, &st);
    expect("read-write descriptor link mode", (long)(st.st_mode & 07777), 0700);
    long wo = sys_open(file, O_WRONLY);
    p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)wo);
    sys_lstat64(path, &st);
    expect("write-only descriptor link mode", (long)(st.st_mode & 07777), 0300);
    sys_close(wo);
    // The path is turned back to the read-write descriptor, because the reopening below goes
    // through it.
    p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)fd);

    // Following the link reaches the very file, even after unlink.
    sys_write(fd, "abc", 3);
    u_sys(__NR_unlink, (long)file);
    // The name is gone by now, so only the link can lead to the file. Opening it gives a new
    // descriptor that starts at position 0; a mere copy of fd would stand behind the 3 written
    // bytes and read nothing.
    long again = sys_open(path, O_RDONLY);
    n = again >= 0 ? sys_read(again, buf, sizeof buf) : again;
    check("fd link of a deleted file opens it", n == 3 && u_memcmp(buf, "abc", 3) == 0, "wrong data");
    if (again >= 0)
        sys_close(again);

    p = cat(path, "/proc/self/fdinfo/");
    fmt_num(p, (unsigned long)ro);
    char info[128];
    read_file(path, info, sizeof info);
    // The search text stops after the leading "02" of the flags, so the digits after it are left
    // open. The position is 0 because nothing was read through this descriptor.
    check("fdinfo shows close-on-exec", find(info, "pos:\t0\nflags:\t02") != nullptr, info);
    // Relies on no descriptor having a number as high as 999.
    expect("fd/ of a closed descriptor", sys_lstat64("/proc/self/fd/999", &st), -ENOENT);
    sys_close(fd);
    sys_close(ro);
}

// Directory positions are 64 bits wide: 4 GiB past a position that lists
// entries lies past every descriptor and mapping, not at the start again.
void descriptor_listings_past_4gib()
{
    static const struct {
        const char *dir, *near, *far;
    } rows[] = {
        {"/proc/self/fd", "fd/ lists from position 2", "fd/ from 4 GiB + 2 is empty"},
        {"/proc/self/fdinfo", "fdinfo/ lists from position 2", "fdinfo/ from 4 GiB + 2 is empty"},
        {"/proc/self/map_files", "map_files/ lists from position 2",
         "map_files/ from 4 GiB + 2 is empty"},
    };
    for (auto &r : rows) {
        long fd = sys_open(r.dir, O_RDONLY | O_DIRECTORY);
        long long pos64 = 0;
        // The call takes the position in two halves, high word first: 0 and 2 mean position 2,
        // while 1 and 2 below mean 4 GiB + 2.
        u_sys(__NR__llseek, fd, 0, 2, (long)&pos64, 0);
        check(r.near, u_sys(__NR_getdents64, fd, (long)big, sizeof big) > 0, "nothing listed");
        u_sys(__NR__llseek, fd, 1, 2, (long)&pos64, 0);
        // If the high word were dropped, the position would be 2 again and the same entries would
        // come back. The listing before it proves that there are entries to repeat.
        expect(r.far, u_sys(__NR_getdents64, fd, (long)big, sizeof big), 0);
        sys_close(fd);
    }
}

void cmdline_environ(int argc, char **argv, char **envp)
{
    // The file should hold the arguments end to end, each with its NUL: "a" and "bc" make 5 bytes.
    long n = read_file("/proc/self/cmdline", big, sizeof big);
    long want = 0;
    bool same = true;
    for (int i = 0; i < argc; i++) {
        long l = (long)u_strlen(argv[i]) + 1;
        // The length is tested before the bytes, so nothing beyond what was read is compared.
        // After one mismatch same stays false, while want still adds up the full length.
        same &= want + l <= n && u_memcmp(big + want, argv[i], (size_t)l) == 0;
        want += l;
    }
    // Comparing n with want also rejects extra bytes after the last argument.
    check("cmdline is argv with NULs", same && n == want, "differs");

    n = read_file("/proc/self/environ", big, sizeof big);
    want = 0;
    same = true;
    for (char **e = envp; *e; e++) {
        long l = (long)u_strlen(*e) + 1;
        same &= want + l <= n && u_memcmp(big + want, *e, (size_t)l) == 0;
        want += l;
    }
    check("environ is envp with NULs", same && n == want, "differs");
    // Positions are 64 bits wide: 4 GiB is past the environment, not its start.
    long fd = sys_open("/proc/self/environ", O_RDONLY);
    // With an empty environment the read below would return 0 whatever the position, and would
    // prove nothing.
    check("environ has something to repeat", want > 0, "empty environment");
    // The last two arguments are the low and the high word of the position, so 0 and 1 mean 4 GiB.
    expect("environ read at 4 GiB", u_sys(__NR_pread64, fd, (long)big, 16, 0, 1), 0);
    sys_close(fd);
}

void limits_file()
{
    struct {
        unsigned long cur, max;
    } lim = {37, 101}, old;
    u_sys(__NR_ugetrlimit, RLIMIT_NOFILE, (long)&old);
    // Two different values show that the soft and the hard column are not mixed up.
    u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
    read_file("/proc/self/limits", big, sizeof big);
    // Restored before any check, so that later tests are not held to 37 descriptors. Raising the
    // hard limit again takes privilege, so the process must still have it here.
    u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&old);
    char line[128];
    // The whole line is compared, trailing spaces included, so the width of each column is part of
    // what is tested.
    check("limits header",
          line_with_prefix(big, "Limit", line, sizeof line) &&
              same_str(line, "Limit                     Soft Limit           Hard Limit           Units     "),
          line);
    check("limits open files row",
          line_with_prefix(big, "Max open files", line, sizeof line) &&
              same_str(line, "Max open files            37                   101                  files     "),
          line);
    check("limits nice row has no unit",
          line_with_prefix(big, "Max nice priority", line, sizeof line) &&
              same_str(line, "Max nice priority         0                    0                    "),
          line);
}

void mem_file()
{
    // Volatile because the kernel changes these bytes behind the compiler's back; otherwise the
    // check after the write could use the old values.
    static volatile char target[8] = "mem-abc";
    long fd = sys_open("/proc/self/mem", O_RDWR);
    check("open /proc/self/mem", fd >= 0, "open failed");
    char buf[8] = {};
    // In this file the position is an address of the process.
    sys_lseek(fd, (long)(unsigned long)target, 0);
    expect("read at a variable", sys_read(fd, buf, 7), 7);
    check("read gives its bytes", u_memcmp(buf, (const void *)target, 7) == 0, buf);
    // The read moved the position on by 7, so it is set back before the write.
    sys_lseek(fd, (long)(unsigned long)target, 0);
    expect("write through mem", sys_write(fd, "MEM", 3), 3);
    // Byte 0 shows that the write arrived, and byte 3, still '-', that it ended after three bytes.
    check("memory changed", target[0] == 'M' && target[3] == '-', "unchanged");
    sys_lseek(fd, 0x1000, 0);
    expect("read at an unmapped address", sys_read(fd, buf, 4), -EIO);
    expect("mem seek with whence 2", sys_lseek(fd, 0, 2), -EINVAL);
    sys_close(fd);
}

void comm_and_oom()
{
    long fd = sys_open("/proc/self/comm", O_WRONLY);
    // The result covers all 20 bytes although only 15 are kept, so a writer sees no short write
    // and does not send the rest as a second name.
    expect("comm write reports every byte", sys_write(fd, "abcdefghijklmnopqrst", 20), 20);
    sys_close(fd);
    char buf[32];
    read_file("/proc/self/comm", buf, sizeof buf);
    check("comm keeps 15 bytes", same_str(buf, "abcdefghijklmno\n"), buf);
    // A name with a newline and a backslash. Status must escape both, or the name would break its
    // line in two; stat prints them as they are, so there the name can run over a line end.
    u_sys(__NR_prctl, PR_SET_NAME, (long)"a\nb\\c");
    read_file("/proc/self/status", big, sizeof big);
    char line[64];
    check("status escapes the name", line_with_prefix(big, "Name:", line, sizeof line) &&
                                         same_str(line, "Name:\ta\\nb\\\\c"), line);
    read_file("/proc/self/stat", big, sizeof big);
    check("stat shows the name raw", find(big, " (a\nb\\c) ") != nullptr, big);
    // Put back for the rest of the run: listing_order expects this name in sched.
    u_sys(__NR_prctl, PR_SET_NAME, (long)"procpid");

    // The old scale ends at 17 and the new one at 1000, so 5 becomes 5 * 1000 / 17 = 294 with the
    // fraction dropped. The same sum would turn 15, the old maximum, into 882, but the test wants
    // the full 1000. The last row leaves the setting at 0.
    struct {
        const char *adj;
        const char *score;
    } rows[] = {{"15", "1000\n"}, {"5", "294\n"}, {"-17", "-1000\n"}, {"0", "0\n"}};
    for (auto &r : rows) {
        fd = sys_open("/proc/self/oom_adj", O_WRONLY);
        sys_write(fd, r.adj, u_strlen(r.adj));
        sys_close(fd);
        read_file("/proc/self/oom_score_adj", buf, sizeof buf);
        check(r.adj, same_str(buf, r.score), buf);
    }
    fd = sys_open("/proc/self/oom_score_adj", O_WRONLY);
    // One past the largest value, 1000, which the rows above showed to be valid.
    expect("oom_score_adj out of range", sys_write(fd, "1001", 4), -EINVAL);
    expect("oom_score_adj garbage", sys_write(fd, "x1", 2), -EINVAL);
    sys_close(fd);
}

void namespace_links()
{
    char a[64], b[64];
    // One byte of the buffer is held back for the NUL that is written after the check.
    long n = sys_readlink("/proc/self/ns/mnt", a, sizeof a - 1);
    // The shortest valid text, with a single digit, has 7 characters, hence n > 6.
    check("ns/mnt reads mnt:[N]", n > 6 && u_memcmp(a, "mnt:[", 5) == 0 && a[n - 1] == ']', a);
    a[n > 0 ? n : 0] = 0;
    child c = start_child("pp-ns");
    char path[64];
    // Copied out of pid_path's rotating buffers because it is used again further down.
    cat(path, pid_path(c.pid, "ns/mnt"));
    long m = sys_readlink(path, b, sizeof b - 1);
    b[m > 0 ? m : 0] = 0;
    check("a child reads the same text", same_str(a, b), b);
    struct stat64 s1, s2;
    // Stat follows the link, so this compares what the links lead to and not just their text.
    expect("stat through ns/mnt", sys_stat64("/proc/self/ns/mnt", &s1), 0);
    sys_stat64(path, &s2);
    check("both links reach one inode", s1.st_ino == s2.st_ino && s1.st_dev == s2.st_dev, "differs");
    // The child has to live until both its link and the target were looked at.
    stop_child(c);
    // Any error met while opening or reading is passed through by read_file, which is how the
    // EISDIR gets here.
    n = read_file("/proc/self/ns", big, sizeof big);
    expect("ns is a directory", n, -EISDIR);
}

void mount_tables()
{
    long n = read_file("/proc/self/mounts", big, sizeof big);
    check("mounts lists proc", n > 0 && find(big, "proc /proc proc rw") != nullptr, big);
    check("mounts lines end with 0 0", find(big, " 0 0\n") != nullptr, big);
    n = read_file("/proc/self/mountinfo", big, sizeof big);
    // In mountinfo a lone hyphen ends the optional fields; the file system type, the source and
    // the options follow it.
    check("mountinfo lists proc", n > 0 && find(big, " /proc rw") && find(big, " - proc proc rw"),
          big);
    n = read_file("/proc/self/mountstats", big, sizeof big);
    check("mountstats line", find(big, "device proc mounted on /proc with fstype proc\n") != nullptr,
          big);
}

void task_listing()
{
    char path[64];
    long fd = sys_open(pid_path(u_getpid(), "task"), O_RDONLY | O_DIRECTORY);
    check("open task/", fd >= 0, "open failed");
    long n = u_sys(__NR_getdents64, fd, (long)big, sizeof big);
    check("task/ lists", n > 0, "nothing");
    char name[16];
    fmt_num(name, (unsigned long)u_gettid());
    bool found = false;
    for (long off = 0; off < n;) {
        // A directory record has 8 bytes of inode, 8 of position, 2 of length at offset 16, one
        // type byte at 18 and the name from 19 on. The length leads to the next record. With an
        // error in n the loop does not run.
        unsigned short reclen = *(unsigned short *)(big + off + 16);
        const char *d = big + off + 19;
        found |= same_str(d, name);
        off += reclen;
    }
    check("task/ holds the thread", found, name);
    sys_close(fd);
    (void)path;
}


// ---- Another user, hidepid, threads, pagemap and the control files ----------------

// In a child that became user 1000: what it may not see of its parent.
struct other_user_args {
    long target;
};

int as_other_user(void *argp)
{
    long target = ((other_user_args *)argp)->target;
    bool ok = true;
    // Each result is added into ok with &=, so a failed expectation does not stop the later ones.
    // The process is a forked copy, so its verdict has to travel back as the return value.
    auto want = [&](const char *name, long got, long w) { ok &= u_expect(name, got, w); };
    // The group IDs go first: once the user ID is no longer 0, the process may not change them.
    u_setresgid(1000, 1000, 1000);
    u_setresuid(1000, 1000, 1000);
    char buf[512];
    want("ns link of another user's process", sys_readlink(pid_path(target, "ns/mnt"), buf, 64),
         -EACCES);
    want("mem of another user's process", sys_open(pid_path(target, "mem"), O_RDONLY), -EACCES);
    want("environ of another user's process", sys_open(pid_path(target, "environ"), O_RDONLY),
         -EACCES);
    want("fd/ of another user's process", sys_open(pid_path(target, "fd"), O_RDONLY | O_DIRECTORY),
         -EACCES);
    want("cwd of another user's process", sys_readlink(pid_path(target, "cwd"), buf, 64), -EACCES);
    // The stat line as such stays open to other users; only the fields that tell about its memory
    // layout are blanked. Fields 26 and 27 then read 1, the others tested here 0.
    long n = read_file(pid_path(target, "stat"), buf, sizeof buf);
    bool fok;
    ok &= u_expect("stat readable by another user", n > 0, 1);
    ok &= u_expect("stat field 26 hidden", stat_field(buf, 26, &fok), 1);
    ok &= u_expect("stat field 27 hidden", stat_field(buf, 27, &fok), 1);
    ok &= u_expect("stat field 28 hidden", stat_field(buf, 28, &fok), 0);
    ok &= u_expect("stat field 30 hidden", stat_field(buf, 30, &fok), 0);
    // Eight zeros up to the newline are the fields 45 to 52.
    ok &= u_expect("stat fields 45-52 hidden", find(buf, " 0 0 0 0 0 0 0 0\n") != nullptr, 1);
    // A process may list its own fd/ whatever the owner says.
    long fd = sys_open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    ok &= u_expect("own fd/ after a change of IDs", fd >= 0, 1);
    return ok ? 0 : 1;
}

// In a child: the login uid set here stays with it.
int login_uid_writes(void *)
{
    // The rows build on each other. A refused text must leave the earlier value, so the third and
    // fourth still read 1001. 4294967296 is 2^32 and one too large, while 4294967295 has all 32
    // bits set and means no login uid.
    struct {
        const char *what;
        const char *text;
        long ret;
        const char *reads;
    } rows[] = {
        {"loginuid: the digits of a longer text count", "1000 x", 6, "1000"},
        {"loginuid: a newline after the digits", "1001\n", 5, "1001"},
        {"loginuid: no digits", "x1000", -EINVAL, "1001"},
        {"loginuid: past 32 bits", "4294967296", -EINVAL, "1001"},
        {"loginuid: all ones unsets it", "4294967295", 10, "4294967295"},
    };
    bool ok = true;
    char buf[32];
    for (auto &r : rows) {
        long fd = sys_open("/proc/self/loginuid", O_WRONLY);
        ok &= u_expect(r.what, sys_write(fd, r.text, u_strlen(r.text)), r.ret);
        sys_close(fd);
        read_file("/proc/self/loginuid", buf, sizeof buf);
        ok &= u_expect(r.what, same_str(buf, r.reads), 1);
    }
    long fd = sys_open("/proc/self/loginuid", O_WRONLY);
    // The digit itself is valid; what is refused is the position 1.
    ok &= u_expect("loginuid: a write after the start", p_pwrite((int)fd, "5", 1, 1), -EINVAL);
    sys_close(fd);
    return ok ? 0 : 1;
}

void login_uid_file()
{
    // Run in a child because the parent must keep its unset login uid, which listing_order checks
    // later.
    expect("login uid writes", u_fork_wait(login_uid_writes, nullptr), 0);
}

void other_user_checks()
{
    other_user_args a = {u_getpid()};
    expect("another user's view of the process", u_fork_wait(as_other_user, &a), 0);
}

long proc_mount_opts(const char *opts)
{
    // Changes the options of the proc mount that is already there. They stay in force for every
    // process using it until the next remount, so a test that tightens them has to undo that.
    return u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", MS_REMOUNT, (long)opts);
}

struct hide_args {
    long target;
    int level;
};

int hidden_view(void *argp)
{
    hide_args *h = (hide_args *)argp;
    u_setresgid(1000, 1000, 1000);
    u_setresuid(1000, 1000, 1000);
    bool ok = true;
    struct stat64 st;
    // Level 2 denies that the process exists, level 1 only refuses access to its files.
    long want_open = h->level == 2 ? -ENOENT : -EPERM;
    ok &= u_expect(h->level == 2 ? "hidepid=2 hides the file" : "hidepid=1 refuses the file",
                   sys_open(pid_path(h->target, "status"), O_RDONLY), want_open);
    if (h->level == 2)
        ok &= u_expect("hidepid=2 refuses the attributes", sys_stat64(pid_path(h->target, ""), &st),
                       -ENOENT);
    // The listing of /proc.
    long fd = sys_open("/proc", O_RDONLY | O_DIRECTORY);
    char name[16];
    fmt_num(name, (unsigned long)h->target);
    bool listed = false, self_listed = false;
    char mine[16];
    fmt_num(mine, (unsigned long)u_getpid());
    // The listing is read until nothing more comes, since it may not fit into one buffer. Stopping
    // early could miss an entry and look like hiding.
    for (;;) {
        long n = u_sys(__NR_getdents64, fd, (long)big, sizeof big);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(big + off + 16);
            listed |= same_str(big + off + 19, name);
            self_listed |= same_str(big + off + 19, mine);
            off += reclen;
        }
    }
    sys_close(fd);
    // At level 1 the other process is still listed; at level 2 it must be absent.
    ok &= u_expect("listing shows another user's process", listed, h->level < 2);
    ok &= u_expect("listing shows the caller itself", self_listed, 1);
    return ok ? 0 : 1;
}

int hidden_view_in_group(void *argp)
{
    hide_args *h = (hide_args *)argp;
    uint32_t groups[1] = {4242};
    // Groups are set while the process is still user 0, as later it may not do so. The primary
    // group becomes 1000, so membership in 4242 rests on this list alone and must match the gid=
    // option of the remount.
    u_setgroups(1, groups);
    u_setresgid(1000, 1000, 1000);
    u_setresuid(1000, 1000, 1000);
    long fd = sys_open(pid_path(h->target, "status"), O_RDONLY);
    bool ok = u_expect("a gid= member sees everything", fd >= 0, 1);
    return ok ? 0 : 1;
}

void hidepid_levels()
{
    // The target is this process, which stays user 0 while the children look at it as user 1000.
    hide_args h = {u_getpid(), 2};
    expect("remount hidepid=2", proc_mount_opts("hidepid=2"), 0);
    expect("hidepid=2 from another user", u_fork_wait(hidden_view, &h), 0);
    // The next child is forked after this change and so receives the new level.
    h.level = 1;
    expect("remount hidepid=1", proc_mount_opts("hidepid=1"), 0);
    expect("hidepid=1 from another user", u_fork_wait(hidden_view, &h), 0);
    expect("remount gid=4242", proc_mount_opts("hidepid=2,gid=4242"), 0);
    expect("group member under hidepid=2", u_fork_wait(hidden_view_in_group, &h), 0);
    // Clears both options, so that the tests that follow see the ordinary view again.
    expect("remount hidepid=0", proc_mount_opts("hidepid=0,gid=0"), 0);
}

volatile uint32_t thread_go;

int sleeping_thread(void *)
{
    // The wait returns at once if thread_go is no longer 0, so a wake sent before the thread got
    // here is not lost. The loop tests again after each return, so a stray wake does not end the
    // thread.
    while (!thread_go)
        u_futex(&thread_go, 0 /* FUTEX_WAIT */, 0);
    return 0;
}

// Lists task/ with a buffer that holds one record at a time.
int count_task_entries(long pid, long tid_a, long tid_b, int *seen_a, int *seen_b)
{
    long fd = sys_open(pid_path(pid, "task"), O_RDONLY | O_DIRECTORY);
    // A record has 19 bytes before the name, then the name and its NUL, rounded up to 8: 24 bytes
    // for a short pid. So 40 bytes hold one record but not two, and the listing must pick up its
    // place between calls.
    char small[40];
    int records = 0;
    char a[16], b[16];
    fmt_num(a, (unsigned long)tid_a);
    fmt_num(b, (unsigned long)tid_b);
    // Ends the loop after 64 calls in case a broken listing starts over again and again.
    for (int guard = 0; guard < 64; guard++) {
        long n = u_sys(__NR_getdents64, fd, (long)small, sizeof small);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(small + off + 16);
            const char *d = small + off + 19;
            // The entries "." and ".." are not threads.
            if (d[0] != '.') {
                records++;
                *seen_a += same_str(d, a);
                *seen_b += same_str(d, b);
            }
            off += reclen;
        }
    }
    sys_close(fd);
    return records;
}

void threads()
{
    // Starts at 1; the kernel sets it to 0 and wakes its waiters when the thread ends. It is a
    // local variable, so the function may not return before that.
    int ctid = 1;
    thread_go = 0;
    long tid = u_spawn(sleeping_thread, nullptr,
                       0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                           0x200000 /* CLONE_CHILD_CLEARTID */,
                       &ctid);
    check("spawn a thread", tid > 0, "spawn failed");
    if (tid <= 0)
        return;
    // Let it reach its wait.
    for (int i = 0; i < 200; i++)
        u_sched_yield();
    int seen_a = 0, seen_b = 0;
    int records = count_task_entries(u_getpid(), u_getpid(), tid, &seen_a, &seen_b);
    // Two records rule out duplicates of other entries, and the two counters show that the records
    // are the expected threads.
    expect("task/ lists both threads once, one record per call", records, 2);
    check("each thread exactly once", seen_a == 1 && seen_b == 1, "duplicate or missing");

    char line[512];
    read_file("/proc/self/stat", line, sizeof line);
    bool ok;
    expect("process stat counts two threads", stat_field(line, 20, &ok), 2);
    expect("process stat wait channel is all ones", stat_field(line, 35, &ok), 4294967295L);

    // The thread's stack is an ordinary mapping: the process names it by the
    // thread's ID, the thread's own maps as [stack].
    read_file("/proc/self/maps", big, sizeof big);
    char want[32];
    cat(fmt_num(cat(want, "[stack:"), (unsigned long)tid), "]\n");
    check("process maps names the thread's stack", find(big, want) != nullptr, want);
    char tpath[64];
    cat(fmt_num(cat(tpath, "/proc/self/task/"), (unsigned long)tid), "/maps");
    read_file(tpath, big, sizeof big);
    check("thread maps says [stack] for its own", find(big, "[stack]\n") != nullptr, "no [stack]");

    // The flag is set before the wake. The other way round the thread could wake, still see 0 and
    // go back to sleep.
    thread_go = 1;
    u_futex(&thread_go, 1 /* FUTEX_WAKE */, 1);
    // This is the join. If ctid changes between the test and the call, the wait sees a different
    // value and returns at once.
    while (ctid != 0)
        u_futex((volatile uint32_t *)&ctid, 0, (uint32_t)ctid);
}

void children_file()
{
    child c = start_child("pp-child");
    char path[64], buf[64];
    char *p = cat(path, "/proc/self/task/");
    p = fmt_num(p, (unsigned long)u_gettid());
    cat(p, "/children");
    // The whole text must be this one pid and a space, so the test depends on the earlier ones
    // having reaped their children.
    read_file(path, buf, sizeof buf);
    char want[16];
    cat(fmt_num(want, (unsigned long)c.pid), " ");
    check("children lists the child", same_str(buf, want), buf);
    stop_child(c);
}

void zombie_statm()
{
    long pid = u_fork();
    if (pid == 0)
        u_sys(__NR_exit, 0);
    // Waiting without reaping leaves the exited child a zombie.
    char info[128];
    // WNOWAIT reports the exit but leaves the child in place, so its files can still be read until
    // the wait at the end reaps it.
    u_waitid(1 /* P_PID */, pid, info, 4 /* WEXITED */ | 0x01000000 /* WNOWAIT */, nullptr);
    char line[512];
    read_file(pid_path(pid, "stat"), line, sizeof line);
    check("the child is a zombie", stat_state(line) == 'Z', line);
    bool ok;
    // An exited process has no memory left, so its size and the start of its code both read 0,
    // though the line itself is still there.
    expect("zombie stat field 23", stat_field(line, 23, &ok), 0);
    expect("zombie stat field 26", stat_field(line, 26, &ok), 0);
    read_file(pid_path(pid, "statm"), line, sizeof line);
    check("zombie statm is all zero", same_str(line, "0 0 0 0 0 0 0\n"), line);
    int status;
    u_waitpid(pid, &status, 0);
}

void pagemap_and_clear_refs()
{
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    check("open pagemap", fd >= 0, "open failed");
    unsigned long long e = 0;
    // The file is an array of 8-byte entries, one per page. A length of 12 is no multiple of 8,
    // and neither is the position 12 tried next.
    expect("pagemap read of 12 bytes", sys_read(fd, big, 12), -EINVAL);
    sys_lseek(fd, 12, 0);
    expect("pagemap read at offset 12", sys_read(fd, &e, 8), -EINVAL);
    // 0xC0000 pages of 4096 bytes are 3 GiB, so this is the entry just past the user's part of the
    // address space. Reading there is an end of file, not an error.
    sys_lseek(fd, 8L * 0xC0000, 0);
    expect("pagemap read at the end of user space", sys_read(fd, &e, 8), 0);
    // Positions are 64 bits wide: 4 GiB is far past the user space, not
    // the entry of page 0 again.
    long long pos64 = 0;
    u_sys(__NR__llseek, fd, 1, 0, (long)&pos64, 0);
    expect("pagemap read at 4 GiB", sys_read(fd, &e, 8), 0);
    // Aligned and exactly one page long; the write makes sure that memory is really behind it.
    static volatile char page[4096] __attribute__((aligned(4096)));
    page[0] = 1;
    // The position is the page number times 8: an address of 0x08050000 is page 0x8050, and its
    // entry lies at 0x40280.
    sys_lseek(fd, (long)((unsigned long)page / 4096 * 8), 0);
    expect("pagemap read of one entry", sys_read(fd, &e, 8), 8);
    check("touched page is present", (e >> 63) & 1, "bit 63 clear");
    // The field is 6 bits wide and holds the page size as a power of two: 2^12 is 4096.
    expect("page shift in bits 55-60", (long)((e >> 55) & 0x3f), 12);
    sys_close(fd);

    fd = sys_open("/proc/self/clear_refs", O_WRONLY);
    expect("clear_refs 5", sys_write(fd, "5", 1), -EINVAL);
    // Of the 20 bytes offered only 12 are taken, and the result must say so.
    expect("clear_refs takes 12 bytes", sys_write(fd, "1                   ", 20), 12);
    expect("clear_refs garbage", sys_write(fd, "one", 3), -EINVAL);
    sys_close(fd);

    fd = sys_open("/proc/self/coredump_filter", O_RDWR);
    expect("coredump_filter write", sys_write(fd, "0x23\n", 5), 5);
    sys_close(fd);
    char buf[32];
    read_file("/proc/self/coredump_filter", buf, sizeof buf);
    // Written as "0x23", it comes back as eight hex digits without the 0x.
    check("coredump_filter reads back", same_str(buf, "00000023\n"), buf);
    read_file("/proc/self/personality", buf, sizeof buf);
    check("personality", same_str(buf, "00000000\n"), buf);
    read_file("/proc/self/io", big, sizeof big);
    check("io has rchar", u_memcmp(big, "rchar: ", 7) == 0, big);
}

// A device mapping between two pages of memory: the pages after it keep
// their entries at their own offsets, read in one go or alone.
void pagemap_across_a_device_mapping()
{
    const char *node = "/tmp/procpid-mem";
    // A node left by an earlier run would make mknod fail, so it is removed first.
    u_sys(__NR_unlink, (long)node);
    expect("mknod a memory device", u_sys(__NR_mknod, (long)node, S_IFCHR | 0600, (1 << 8) | 1), 0);
    long mfd = sys_open(node, O_RDONLY);
    check("open the memory device", mfd >= 0, "open failed");
    char *base = (char *)u_mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS);
    check("map three pages", (unsigned long)base < 0xfffff000UL, "mmap failed");
    // The firmware's area below 1 MiB, which the device lets programs map.
    long dev = u_mmap2((unsigned long)base + 4096, 4096, PROT_READ, MAP_SHARED | MAP_FIXED,
                       (int)mfd, 0xF0);
    expect("map a device page in the middle", dev, (long)base + 4096);
    // The first and the last page are touched so that both must show as present; the device page
    // between them is not judged.
    base[0] = 1;
    base[8192] = 1;
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    unsigned long long three[3] = {}, alone = 0;
    sys_lseek(fd, (long)((unsigned long)base / 4096 * 8), 0);
    expect("pagemap entries of the three pages", sys_read(fd, three, sizeof three), 24);
    // Two pages on, this entry lies 16 bytes after that of the first page. Read by itself it does
    // not cross the device page and serves as the reference.
    sys_lseek(fd, (long)(((unsigned long)base + 8192) / 4096 * 8), 0);
    expect("pagemap entry of the last page alone", sys_read(fd, &alone, 8), 8);
    check("the first page is present", (three[0] >> 63) & 1, "bit 63 clear");
    check("the last page is present", (alone >> 63) & 1, "bit 63 clear");
    // If the device page took up no entry, the last page would move up to three[1] and three[2]
    // would hold something else.
    check("the last page's entry stays at its offset", three[2] == alone, "shifted");
    sys_close(fd);
    u_munmap(base, 3 * 4096);
    sys_close(mfd);
    u_sys(__NR_unlink, (long)node);
}

// Handed to the kernel as it stands, so the order and size of the members must match its poll
// structure.
struct pollfd_ {
    int fd;
    short events, revents;
};

void mountinfo_poll()
{
    // Opened before the mount, since a change is counted from what this descriptor has already
    // seen.
    long fd = sys_open("/proc/self/mountinfo", O_RDONLY);
    pollfd_ p = {(int)fd, 0x2 /* POLLPRI */, 0};
    // The timeout of 0 makes poll answer at once, so a missing event shows as 0 and the test does
    // not hang.
    expect("no change yet", u_sys(__NR_poll, (long)&p, 1, 0), 0);
    u_sys(__NR_mkdir, (long)"/pp-mnt", 0755);
    u_sys(__NR_mount, (long)"none", (long)"/pp-mnt", (long)"ramfs", 0, 0);
    p.revents = 0;
    expect("a change is seen", u_sys(__NR_poll, (long)&p, 1, 0), 1);
    // 0xa is 0x2, priority, together with 0x8, error; both bits must be set.
    check("as priority and error", (p.revents & 0xa) == 0xa, "bits missing");
    p.revents = 0;
    // Reporting the change uses it up for this descriptor, so the same mount may not be seen
    // twice.
    expect("only once", u_sys(__NR_poll, (long)&p, 1, 0), 0);
    u_sys(__NR_umount2, (long)"/pp-mnt", 0);
    u_sys(__NR_rmdir, (long)"/pp-mnt");
    sys_close(fd);
}

// The process directory lists its table in order, after the dots.
void listing_order()
{
    // Only these first eleven names are compared by position; entries after them may come in any
    // order.
    static const char *const first[] = {".", "..", "task", "fd", "map_files", "fdinfo", "ns",
                                        "net", "environ", "auxv", "status"};
    long fd = sys_open("/proc/self", O_RDONLY | O_DIRECTORY);
    // A single call fills big, so loginuid has to be among the records that fit into 16384 bytes.
    long n = u_sys(__NR_getdents64, fd, (long)big, sizeof big);
    sys_close(fd);
    unsigned i = 0;
    bool ok = n > 0;
    bool has_loginuid = false;
    for (long off = 0; off < n;) {
        unsigned short reclen = *(unsigned short *)(big + off + 16);
        const char *d = big + off + 19;
        if (i < sizeof first / sizeof first[0])
            ok &= same_str(d, first[i]);
        has_loginuid |= same_str(d, "loginuid");
        i++;
        off += reclen;
    }
    check("process directory lists its table in order", ok, "order differs");
    check("process directory lists loginuid", has_loginuid, "missing");
    char buf[16];
    read_file("/proc/self/loginuid", buf, sizeof buf);
    // Still unset here although login_uid_file ran before, which shows that its child's writes did
    // not reach the parent.
    check("loginuid unset", same_str(buf, "4294967295"), buf);
    read_file("/proc/self/sched", big, sizeof big);
    check("sched names the task", u_memcmp(big, "procpid (", 9) == 0, big);
    long fd2 = sys_open("/proc/self/sched", O_WRONLY);
    expect("sched write resets", sys_write(fd2, "0", 1), 1);
    sys_close(fd2);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    // Everything after this reads /proc. Without such a file system the run ends with 0, so it
    // does not count as a failure.
    if (!mount_proc())
        return 0;
    directory_shape();
    status_stat_statm_of_child();
    maps_after_mmap();
    memory_summary_of_a_static_program();
    neighbours_with_other_protections_stay_apart();
    descriptor_links();
    descriptor_listings_past_4gib();
    cmdline_environ(argc, argv, envp);
    limits_file();
    mem_file();
    comm_and_oom();
    login_uid_file();
    namespace_links();
    mount_tables();
    task_listing();
    listing_order();
    other_user_checks();
    hidepid_levels();
    threads();
    children_file();
    zombie_statm();
    pagemap_and_clear_refs();
    pagemap_across_a_device_mapping();
    mountinfo_poll();
    // A failed check does not stop the run; the exit status tells whether all of them held.
    return all_ok ? 0 : 1;
}
