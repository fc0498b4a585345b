// The program the kernel starts in the tests of its user-mode helpers (not
// a test of its own). "exit N" exits with N. As the module loader helper
// ("-q -- NAME") it appends NAME to /tmp/modprobe.log ("ktest-fail" exits
// 1, "ktest-slow" first waits until /tmp/kmod-release exists). As the hot-plug helper (argv: path,
// subsystem) it writes the subsystem and its environment, one a line, to
// /tmp/uevent.<SEQNUM>. As the machine-check trigger (no arguments) it
// notes its path in /tmp/mce-trigger.log.
#include <tovra_user.h>
#include <uapi/tovra/fcntl.h>

namespace {

long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_write(long fd, const void *buf, unsigned long n)
{
    return u_sys(__NR_write, fd, (long)buf, (long)n);
}

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool starts(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

void append(char *p, const char *s)
{
    while (*p)
        p++;
    while ((*p++ = *s++))
        ;
}

unsigned long long parse_num(const char *s)
{
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned)(*s++ - '0');
    return v;
}

void pause_ms(long ms)
{
    long ts[2] = { ms / 1000, (ms % 1000) * 1000000 };
    u_sys(__NR_nanosleep, (long)ts, 0);
}

// The hot-plug helper: argv = (path, subsystem), the event in the
// environment. Writes argv[1] and the variables, one a line, to
// /tmp/uevent.<SEQNUM>.
int record_event(char **argv, char **envp)
{
    const char *seq = "none";
    for (char **e = envp; *e; e++)
        if (starts(*e, "SEQNUM="))
            seq = *e + 7;
    char path[64] = "/tmp/uevent.";
    append(path, seq);
    // Written whole under another name, then renamed: the test polling for
    // the file never reads half of it.
    char tmp[72] = "";
    append(tmp, path);
    append(tmp, ".part");
    long fd = sys_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    sys_write(fd, argv[1], u_strlen(argv[1]));
    sys_write(fd, "\n", 1);
    for (char **e = envp; *e; e++) {
        sys_write(fd, *e, u_strlen(*e));
        sys_write(fd, "\n", 1);
    }
    sys_close(fd);
    return u_sys(__NR_rename, (long)tmp, (long)path) == 0 ? 0 : 1;
}

bool exists(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    sys_close(fd);
    return true;
}

// As the module loader helper: "-q -- NAME". "ktest-fail" exits 1; others
// are appended to /tmp/modprobe.log.
int record_request(int argc, char **argv)
{
    if (argc != 4 || !streq(argv[2], "--"))
        return 2;
    if (streq(argv[3], "ktest-fail"))
        return 1;
    // Held until the test lets it go (ten minutes guard a lost release).
    if (streq(argv[3], "ktest-slow"))
        for (int i = 0; i < 30000 && !exists("/tmp/kmod-release"); i++)
            pause_ms(20);
    long fd = sys_open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 3;
    sys_write(fd, argv[3], u_strlen(argv[3]));
    sys_write(fd, "\n", 1);
    sys_close(fd);
    return 0;
}

// As the machine-check trigger (argv: its path alone): appends argv[0]
// and the number of environment variables to /tmp/mce-trigger.log.
int record_trigger(char **argv, char **envp)
{
    int n = 0;
    for (char **e = envp; *e; e++)
        n++;
    char line[160] = "";
    append(line, argv[0]);
    append(line, n ? " env\n" : " noenv\n");
    long fd = sys_open("/tmp/mce-trigger.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 1;
    sys_write(fd, line, u_strlen(line));
    sys_close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc == 3 && streq(argv[1], "exit"))
        return (int)parse_num(argv[2]);
    if (argc >= 2 && streq(argv[1], "-q"))
        return record_request(argc, argv);
    if (argc == 2)
        return record_event(argv, envp);
    if (argc == 1)
        return record_trigger(argv, envp);
    return 2;
}
