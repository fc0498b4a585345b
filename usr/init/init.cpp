// The first program of the normal image: runs the programs named on its
// command line one after another and ends the machine with their outcome
// through the test machine's exit device (QEMU's isa-debug-exit at 0xf4,
// which exits with 2 * code + 1). Each argument is a program and its
// arguments separated by commas: "/bin/hello,a,b". The kernel keeps a
// word with a dot before any "=" for a module and never passes it on, so
// programs whose words hold a dot are named in the environment word
// "run=", separated by semicolons: "run=/bin/busybox,sh,/tests/applets.sh".
// Without programs it starts the shell once, if there is one, as a login
// shell in a session of its own whose controlling terminal is the console's
// line, so that it has job control; it ends the machine with the shell's
// outcome ("exit" at the prompt ends QEMU: scripts/run.sh gives every
// machine the exit device).
// First it mounts /proc, /sys, devtmpfs on /dev when /dev has no nodes yet,
// devpts on /dev/pts and tmpfs on /dev/shm; a mount that fails (a file
// system not built in, or one mounted already) is reported and the programs
// run anyway.
// Then it credits a saved random seed to the kernel's entropy pool, as
// distributions do at start-up: the file /var/lib/random-seed, which the
// project's scripts fill with fresh bytes from the host for every boot
// (tools/seedinitrd.py), is mixed in with RNDADDENTROPY, credited at 8 bits
// a byte and removed, so that no boot credits it twice. The loopback
// device is brought up. Before the shell or the named programs it brings up
// the network: a PCI network card without a driver gets its module by its
// alias (busybox's depmod and modprobe), and every interface of a device
// gets its address, routes and name servers from busybox's udhcpc, whose
// script /etc/udhcpc/default.script sets them; udhcpc then renews the lease
// in the background. "net=off" on the command line leaves the cards alone,
// for programs that set up the network they test themselves.
// Orphans it inherits are reaped while it waits. Before the machine ends
// the console's output is drained: nothing written is lost. Without the
// exit device the machine ends through reboot(2): powered off.
// The requests of busybox's halt, poweroff and reboot (SIGUSR1, SIGUSR2,
// SIGTERM to process 1) end the machine the same way at any time.
#include <tovra_user.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/dirent.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/random.h>
#include <uapi/tovra/reboot.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/sockios.h>

extern "C" void init_sig_restorer();
asm(".text\n.globl init_sig_restorer\ninit_sig_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n");

namespace {

constexpr unsigned EXIT_PORT = 0xf4;
constexpr int MAX_ARGS = 32;

char *env[] = { (char *)"PATH=/bin:/sbin:/usr/bin:/usr/sbin", (char *)"HOME=/", (char *)"TERM=vt100", nullptr };
char *shell_env[] = { (char *)"PATH=/bin:/sbin:/usr/bin:/usr/sbin", (char *)"HOME=/root",
                      (char *)"TERM=vt100", (char *)"SHELL=/bin/sh", (char *)"USER=root",
                      (char *)"PS1=\\w # ", nullptr };

// Splits "a,b,c" in place into argv; returns argc.
int split(char *spec, char **argv)
{
    int argc = 0;
    char *p = spec;
    while (argc < MAX_ARGS - 1) {
        argv[argc++] = p;
        while (*p && *p != ',')
            p++;
        if (!*p)
            break;
        *p++ = '\0';
    }
    argv[argc] = nullptr;
    return argc;
}

// Waits for pid, reaping whatever else ends meanwhile (orphans become
// init's children); its wait status.
long wait_for(long pid)
{
    for (;;) {
        int status = 0;
        long r = u_wait4(-1, &status, 0, nullptr);
        if (r == pid)
            return status;
        if (r < 0 && r != -EINTR)
            return -1;
    }
}

// Runs path with argv and envp (before the exec, prepare() in the child,
// if given) and returns its wait status, or -1 when it could not start.
long run(const char *path, char **argv, char **envp, void (*prepare)() = nullptr)
{
    long pid = u_fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (prepare)
            prepare();
        long err = u_sys(__NR_execve, (long)path, (long)argv, (long)envp);
        u_puts("init: cannot run ");
        u_puts(path);
        u_puts(": error ");
        u_putnum(err);
        u_puts("\n");
        u_sys(__NR_exit_group, 127);
    }
    return wait_for(pid);
}

long run(char **argv)
{
    return run(argv[0], argv, env);
}

long read_small(const char *path, char *buf, size_t size)
{
    long fd = u_sys(__NR_open, (long)path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = u_sys(__NR_read, fd, (long)buf, (long)size - 1);
    u_sys(__NR_close, fd);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

// "/dev/" and name[0..len) into buf; false when it does not fit.
bool dev_path(char *buf, size_t size, const char *name, long len)
{
    const char dev[] = "/dev/";
    if (len <= 0 || (size_t)len + sizeof(dev) > size)
        return false;
    size_t i = 0;
    for (; dev[i]; i++)
        buf[i] = dev[i];
    for (long k = 0; k < len; k++)
        buf[i++] = name[k];
    buf[i] = '\0';
    return true;
}

// The console's line (the one /dev/console opens) as "/dev/NAME" into buf:
// the last name /sys/class/tty/console/active lists, else the line of
// /proc/consoles whose flags hold 'C'; false without one.
bool console_line(char *buf, size_t size)
{
    char text[512];
    long n = read_small("/sys/class/tty/console/active", text, sizeof(text));
    if (n > 0) {
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '))
            n--;
        long start = n;
        while (start > 0 && text[start - 1] != ' ')
            start--;
        return dev_path(buf, size, text + start, n - start);
    }
    if (read_small("/proc/consoles", text, sizeof(text)) <= 0)
        return false;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        long name = 0;
        while (line + name < end && line[name] != ' ')
            name++;
        bool preferred = false, in_flags = false;
        for (char *p = line + name; p < end; p++) {
            if (*p == '(')
                in_flags = true;
            else if (*p == ')')
                in_flags = false;
            else if (in_flags && *p == 'C')
                preferred = true;
        }
        if (preferred)
            return dev_path(buf, size, line, name);
        line = *end ? end + 1 : end;
    }
    return false;
}

// In the shell's process: a session of its own whose controlling terminal
// is the console's line, on descriptors 0-2. Where the line has no name,
// the console descriptors init was given become the controlling terminal.
void shell_terminal()
{
    u_sys(__NR_setsid);
    char line[48];
    if (console_line(line, sizeof(line))) {
        long fd = u_sys(__NR_open, (long)line, O_RDWR);
        if (fd >= 0) {
            for (long i = 0; i < 3; i++)
                if (fd != i)
                    u_sys(__NR_dup2, fd, i);
            if (fd > 2)
                u_sys(__NR_close, fd);
        }
    }
    u_sys(__NR_ioctl, 0, TIOCSCTTY, 0);
}

// Reports how argv ended; 1 when it failed.
int report(char **argv, long status)
{
    u_puts("init: ");
    u_puts(argv[0]);
    if (status >= 0 && (status & 0x7f) == 0) {
        u_puts(" exited ");
        u_putnum((status >> 8) & 0xff);
    } else if (status >= 0) {
        u_puts(" killed by signal ");
        u_putnum(status & 0x7f);
    } else {
        u_puts(" did not start");
    }
    u_puts("\n");
    return status != 0;
}

int run_spec(char *spec)
{
    char *args[MAX_ARGS];
    split(spec, args);
    return report(args, run(args));
}

// Ends the machine through the kernel; returns only when that failed.
void reboot_machine(unsigned cmd)
{
    u_sys(__NR_ioctl, 1, TCSBRK, 1);
    u_sys(__NR_sync);
    u_sys(__NR_reboot, (long)TOVRA_REBOOT_MAGIC1, (long)TOVRA_REBOOT_MAGIC2, (long)cmd, 0);
}

[[noreturn]] void end_machine(int code)
{
    // Whatever is still on its way to the console's line goes out first.
    u_sys(__NR_ioctl, 1, TCSBRK, 1);
    // The tests' machines have the exit device, whose code is their verdict.
    if (u_ioperm(EXIT_PORT, 4, 1) == 0)
        asm volatile("outl %0, %w1" : : "a"(code), "Nd"(EXIT_PORT));
    reboot_machine(TOVRA_REBOOT_CMD_POWER_OFF);
    // Still here (power-off refused): the first program must not end.
    for (;;)
        u_sys(__NR_pause);
}

void on_request(int sig)
{
    u_puts(sig == SIGTERM ? "init: restarting the machine\n" :
           sig == SIGUSR1 ? "init: halting the machine\n" : "init: powering the machine off\n");
    reboot_machine(sig == SIGTERM ? TOVRA_REBOOT_CMD_RESTART :
                   sig == SIGUSR1 ? TOVRA_REBOOT_CMD_HALT : TOVRA_REBOOT_CMD_POWER_OFF);
}

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};

// The programs it starts get the default handling back through execve.
void catch_requests()
{
    const int sigs[] = { SIGUSR1, SIGUSR2, SIGTERM };
    for (int sig : sigs) {
        // The other requests wait while one is served.
        k_sigaction a = { (unsigned long)on_request, SA_RESTORER, (unsigned long)init_sig_restorer,
                          { (1u << (SIGUSR1 - 1)) | (1u << (SIGUSR2 - 1)) | (1u << (SIGTERM - 1)), 0 } };
        u_sys(__NR_rt_sigaction, sig, (long)&a, 0, 8);
    }
}

void mount_one(const char *dir, const char *type)
{
    u_sys(__NR_mkdir, (long)dir, 0755);
    long r = u_sys(__NR_mount, (long)type, (long)dir, (long)type, 0, 0);
    if (r < 0 && r != -EBUSY) {
        u_puts("init: cannot mount ");
        u_puts(type);
        u_puts(" on ");
        u_puts(dir);
        u_puts(": error ");
        u_putnum(r);
        u_puts("\n");
    }
}

void mount_system()
{
    mount_one("/proc", "proc");
    mount_one("/sys", "sysfs");
    // The archive brings /dev/console; a populated /dev has /dev/null.
    if (u_sys(__NR_access, (long)"/dev/null", 0) != 0) {
        mount_one("/dev", "devtmpfs");
        // The archive's console node is hidden now; until a driver
        // provides one, make it here (5:1).
        if (u_sys(__NR_access, (long)"/dev/console", 0) != 0)
            u_sys(__NR_mknod, (long)"/dev/console", 020600, (5 << 8) | 1);
    }
    mount_one("/dev/pts", "devpts");
    // POSIX shared memory: the C library's shm_open opens files here.
    mount_one("/dev/shm", "tmpfs");
}

// A file's first bytes into buf as text (at most size - 1); the length or an
// error.
long read_path(const char *dir, const char *name, const char *file, char *buf, size_t size)
{
    char path[256];
    size_t n = 0;
    const char *parts[] = { dir, "/", name, "/", file };
    for (const char *part : parts)
        for (const char *c = part; *c; c++) {
            if (n + 1 >= sizeof(path))
                return -ENAMETOOLONG;
            path[n++] = *c;
        }
    path[n] = '\0';
    return read_small(path, buf, size);
}

// Calls fn(name) for every entry of dir whose name has no leading dot.
template <typename Fn>
void for_each_entry(const char *dir, Fn fn)
{
    long fd = u_sys(__NR_open, (long)dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    alignas(8) char buf[2048];
    for (long n; (n = u_sys(__NR_getdents64, fd, (long)buf, sizeof(buf))) > 0;) {
        for (long off = 0; off < n;) {
            auto *d = (struct tovra_dirent64 *)(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] != '.')
                fn(d->d_name);
        }
    }
    u_sys(__NR_close, fd);
}

void wipe(void *p, size_t n)
{
    auto *b = (volatile char *)p;
    while (n--)
        *b++ = 0;
}

void credit_seed()
{
    const char *path = "/var/lib/random-seed";
    long fd = u_sys(__NR_open, (long)path, O_RDONLY);
    if (fd < 0)
        return;
    struct {
        struct rand_pool_info head;
        char bytes[512];
    } req;
    long n = u_sys(__NR_read, fd, (long)req.bytes, sizeof(req.bytes));
    u_sys(__NR_close, fd);
    // Gone before it counts: a failure below never leaves it for another use.
    u_sys(__NR_unlink, (long)path);
    long err = n;
    if (n > 0) {
        req.head.entropy_count = (int)n * 8;
        req.head.buf_size = (int)n;
        err = fd = u_sys(__NR_open, (long)"/dev/random", O_WRONLY);
        if (fd >= 0) {
            err = u_sys(__NR_ioctl, fd, RNDADDENTROPY, (long)&req);
            u_sys(__NR_close, fd);
        }
    }
    wipe(&req, sizeof(req));
    if (err < 0) {
        u_puts("init: cannot credit the random seed: error ");
        u_putnum(err);
        u_puts("\n");
    }
}

void loopback_up()
{
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;         // no IPv4 in this kernel
    struct ifreq ifr = {};
    ifr.ifr_name[0] = 'l';
    ifr.ifr_name[1] = 'o';
    long err = u_sys(__NR_ioctl, fd, SIOCGIFFLAGS, (long)&ifr);
    if (err == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        err = u_sys(__NR_ioctl, fd, SIOCSIFFLAGS, (long)&ifr);
    }
    u_sys(__NR_close, fd);
    if (err < 0) {
        u_puts("init: cannot bring the loopback device up: error ");
        u_putnum(err);
        u_puts("\n");
    }
}

bool runnable(const char *path)
{
    return u_sys(__NR_access, (long)path, 1) == 0;
}

// Loads the module of every PCI network card (class 0x02) that has no driver.
void load_card_drivers()
{
    const char *pci = "/sys/bus/pci/devices";
    bool indexed = false;
    for_each_entry(pci, [&](char *dev) {
        char text[128];
        if (read_path(pci, dev, "class", text, sizeof(text)) < 4 || text[0] != '0' ||
            text[1] != 'x' || text[2] != '0' || text[3] != '2')
            return;
        if (read_path(pci, dev, "driver", text, sizeof(text)) != -ENOENT)
            return;     // bound (a link, which reads as a directory)
        long n = read_path(pci, dev, "modalias", text, sizeof(text));
        if (n <= 0)
            return;
        if (text[n - 1] == '\n')
            text[n - 1] = '\0';
        // The module index is made once, on this machine: the image brings
        // the modules only.
        if (!indexed) {
            char *depmod[] = { (char *)"depmod", nullptr };
            run("/sbin/depmod", depmod, env);
            indexed = true;
        }
        char *modprobe[] = { (char *)"modprobe", (char *)"-q", text, nullptr };
        if (run("/sbin/modprobe", modprobe, env) != 0) {
            u_puts("init: no driver for the network card ");
            u_puts(dev);
            u_puts("\n");
        }
    });
}

// DHCP on every interface of a device (not lo, not virtual ones).
void configure_interfaces()
{
    const char *net = "/sys/class/net";
    for_each_entry(net, [&](char *name) {
        char text[16];
        if (read_path(net, name, "device", text, sizeof(text)) != -EISDIR)
            return;
        // udhcpc goes into the background once it has a lease, or after
        // five tries 3 s apart without one (a starved machine misses a
        // reply now and then), and renews the lease from there.
        char *udhcpc[] = { (char *)"udhcpc", (char *)"-b", (char *)"-t", (char *)"5", (char *)"-i", name,
                           nullptr };
        run("/sbin/udhcpc", udhcpc, env);
    });
}

void network_up()
{
    if (!runnable("/sbin/modprobe") || !runnable("/sbin/depmod") || !runnable("/sbin/udhcpc"))
        return;
    load_card_drivers();
    configure_interfaces();
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    catch_requests();
    mount_system();
    credit_seed();
    loopback_up();
    char *runs = nullptr;
    bool net = true;
    for (char **e = envp; e && *e; e++) {
        const char *w = *e;
        if (w[0] == 'r' && w[1] == 'u' && w[2] == 'n' && w[3] == '=')
            runs = *e + 4;
        if (streq(w, "net=off"))
            net = false;
    }
    if (net)
        network_up();
    if (argc < 2 && !(runs && *runs)) {
        // A login shell: "-sh" as its name.
        char *shell[] = { (char *)"/bin/sh", nullptr };
        char *login[] = { (char *)"-sh", nullptr };
        if (runnable(shell[0])) {
            u_puts("init: starting the shell on the console\n");
            end_machine(report(shell, run(shell[0], login, shell_env, shell_terminal)));
        }
        u_puts("init: no programs to run\n");
        end_machine(0);
    }
    int failed = 0;
    for (int i = 1; i < argc; i++)
        failed += run_spec(argv[i]);
    while (runs && *runs) {
        char *spec = runs;
        while (*runs && *runs != ';')
            runs++;
        if (*runs)
            *runs++ = '\0';
        if (*spec)
            failed += run_spec(spec);
    }
    u_puts(failed ? "init: some programs failed\n" : "init: all programs passed\n");
    end_machine(failed ? 1 : 0);
}
