// The first program of the normal image: runs the programs named on its
// command line one after another and ends the machine with their outcome
// through the test machine's exit device (QEMU's isa-debug-exit at 0xf4,
// which exits with 2 * code + 1). Each argument is a program and its
// arguments separated by commas: "/bin/hello,a,b". The kernel keeps a
// word with a dot before any "=" for a module and never passes it on, so
// programs whose words hold a dot are named in the environment word
// "run=", separated by semicolons: "run=/bin/busybox,sh,/tests/applets.sh".
// Without programs it starts the shell once, if there is one, and ends the
// machine with its outcome: a shell that finds no input must not be
// restarted forever.
// First it mounts /proc, /sys and, when /dev has no nodes yet, devtmpfs on
// /dev; a mount that fails (a file system not built in, or one mounted
// already) is reported and the programs run anyway.
#include <tovra_user.h>

namespace {

constexpr unsigned EXIT_PORT = 0xf4;
constexpr int MAX_ARGS = 32;

char *env[] = { (char *)"PATH=/bin:/sbin", (char *)"HOME=/", (char *)"TERM=vt100", nullptr };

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

// Runs argv and returns its wait status, or -1 when it could not start.
long run(char **argv)
{
    long pid = u_fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        long err = u_sys(__NR_execve, (long)argv[0], (long)argv, (long)env);
        u_puts("init: cannot run ");
        u_puts(argv[0]);
        u_puts(": error ");
        u_putnum(err);
        u_puts("\n");
        u_sys(__NR_exit_group, 127);
    }
    int status = 0;
    while (u_waitpid(pid, &status, 0) == -4)   // -EINTR
        ;
    return status;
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

[[noreturn]] void end_machine(int code)
{
    if (u_ioperm(EXIT_PORT, 4, 1) == 0)
        asm volatile("outl %0, %w1" : : "a"(code), "Nd"(EXIT_PORT));
    // No exit device (or no permission): the first program must not end.
    for (;;)
        u_sys(__NR_pause);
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
    if (u_sys(__NR_access, (long)"/dev/null", 0) != 0)
        mount_one("/dev", "devtmpfs");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    mount_system();
    char *runs = nullptr;
    for (char **e = envp; e && *e; e++) {
        const char *w = *e;
        if (w[0] == 'r' && w[1] == 'u' && w[2] == 'n' && w[3] == '=')
            runs = *e + 4;
    }
    if (argc < 2 && !(runs && *runs)) {
        char *shell[] = { (char *)"/bin/sh", nullptr };
        if (u_sys(__NR_access, (long)shell[0], 1) == 0)
            end_machine(report(shell, run(shell)));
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
