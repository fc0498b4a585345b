// Program execution: the argument vector, environment and auxiliary vector
// a program starts with; crafted ELF files that must be refused (before
// the old program is gone) or must end the process (after); "#!" scripts,
// nested up to the limit; descriptors marked close-on-exec; the local
// descriptor table the new program keeps; the limits of
// the argument area; and exec failures that leave the caller unchanged.
// The program runs itself again (through execve) to look at what a new
// program receives: argv[1] says which check.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/elf.h>
#include <tovra_user_timers.h>

namespace {

constexpr const char *self = "/bin/exec";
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

long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }

// Writes a file with mode 0755 (replacing an older one); 0 or -errno.
long write_file(const char *path, const void *data, size_t len)
{
    u_sys(__NR_unlink, (long)path);
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
        return fd;
    long n = u_write((int)fd, data, len);
    sys_close(fd);
    if (n < 0)
        return n;
    return n == (long)len ? 0 : -EIO;
}

long write_text(const char *path, const char *text)
{
    return write_file(path, text, u_strlen(text));
}

// What a child's exec came to, as one number: the exit code of the program
// (or of the child, which exits with -errno when its execve returns), or
// 1000 + the signal that ended it.
int outcome(int status)
{
    if (status < 0)
        return status;
    if ((status & 0x7f) == 0)
        return (status >> 8) & 0xff;
    return 1000 + (status & 0x7f);
}

struct exec_args {
    const char *path;
    const char *const *argv;
    const char *const *envp;
};

int exec_child(void *p)
{
    auto *a = (const exec_args *)p;
    long r = u_execve(a->path, a->argv, a->envp);
    return (int)-r;
}

int run(const char *path, const char *const *argv, const char *const *envp)
{
    exec_args a = { path, argv, envp };
    return outcome(u_fork_wait(exec_child, &a));
}

const char *const no_env[] = { nullptr };

// ---- The programs a child becomes -----------------------------------------

unsigned long stack_at_entry(char **argv)
{
    return (unsigned long)argv - sizeof(long);
}

// argv[1] == "--child": the vector, environment and auxiliary vector
// checked in the new program; exit 0, or the number of the first check
// that failed.
int child_vectors(int argc, char **argv, char **envp)
{
    int n = 0;
    if (argc != 5 || !streq(argv[0], "renamed") || !streq(argv[2], "one") || argv[3][0] ||
        !streq(argv[4], "three") || argv[5])
        return 1;
    for (; envp[n]; n++)
        ;
    if (n != 2 || !streq(envp[0], "A=1") || !streq(envp[1], "B="))
        return 2;
    if (stack_at_entry(argv) % 16)
        return 3;
    const char *execfn = (const char *)u_getauxval(AT_EXECFN);
    if (!execfn || !streq(execfn, self))
        return 4;
    if (u_getauxval(AT_BASE) != 0 || u_getauxval(AT_PAGESZ) != 4096 ||
        u_getauxval(AT_PHENT) != 32 || !u_getauxval(AT_PHNUM) || !u_getauxval(AT_PHDR))
        return 5;
    // The strings lie in order above the pointers: argv, then envp, then the name.
    if (!(argv[0] < argv[4] && argv[4] < envp[0] && envp[1] < execfn))
        return 6;
    if (u_getauxval(AT_UID) != (unsigned long)u_getuid() || !u_getauxval(AT_RANDOM))
        return 7;
    const char *platform = (const char *)u_getauxval(AT_PLATFORM);
    if (!platform || !platform[0])
        return 8;
    char comm[16] = {};
    u_sys(__NR_prctl, PR_GET_NAME, (long)comm);
    if (!streq(comm, "exec"))
        return 9;
    return 0;
}

// argv[1] starts with "--script": the interpreter's view of a script. The
// expected vector comes in the environment as W0..Wn.
int child_script(int argc, char **argv, char **envp)
{
    int i = 0;
    for (; envp[i]; i++) {
        if (i >= argc || envp[i][0] != 'W' || !streq(envp[i] + 3, argv[i]))
            return 10 + i;
    }
    return i == argc ? 0 : 9;
}

// argv[1] == "--fds", argv[2] and argv[3]: a descriptor closed on exec and
// one kept.
int child_fds(int argc, char **argv)
{
    int gone = argv[2][0] - '0', kept = argv[3][0] - '0';
    if (u_sys(__NR_fcntl64, gone, F_GETFD) != -EBADF)
        return 1;
    if (u_sys(__NR_fcntl64, kept, F_GETFD) != 0)
        return 2;
    return 0;
}

// argv[1] == "--thread", argv[2] the process's ID before the exec: a
// thread that is not the leader ran the exec; the program keeps the ID and
// is a single thread.
int child_thread(int argc, char **argv)
{
    long pid = 0;
    for (const char *c = argv[2]; *c; c++)
        pid = pid * 10 + (*c - '0');
    if (u_getpid() != pid)
        return 1;
    if (u_gettid() != pid)
        return 2;
    return 0;
}

int child_comm(int argc, char **argv)
{
    char comm[16] = {};
    u_sys(__NR_prctl, PR_GET_NAME, (long)comm);
    return streq(comm, "abcdefghijklmno") ? 0 : 1;
}

// The segment the program before the exec put into entry 1 of its local
// table, and the descriptor it becomes.
constexpr unsigned int ldt_base = 0x12345678, ldt_limit = 0xabcde;
constexpr unsigned int ldt_want[2] = { 0x5678bcde, 0x12caf234 };

// argv[1] == "--ldt": the table came along, entry 0 empty, entry 1 as set.
int child_ldt()
{
    unsigned int table[4] = {};
    if (u_modify_ldt(0, table, sizeof(table)) != (long)sizeof(table))
        return 1;
    if (table[0] || table[1])
        return 2;
    return table[2] == ldt_want[0] && table[3] == ldt_want[1] ? 0 : 3;
}

// ---- Checks ----------------------------------------------------------------

void vectors_reach_the_new_program()
{
    const char *argv[] = { "renamed", "--child", "one", "", "three", nullptr };
    const char *envp[] = { "A=1", "B=", nullptr };
    int r = run(self, argv, envp);
    check("exec passes argv, envp and the auxiliary vector", r == 0,
          "the new program saw something else (its exit code says which check)");
    if (r)
        u_expect("exec vector check", r, 0);
    // NULL arrays are empty ones.
    r = run(self, nullptr, nullptr);
    check("exec with NULL argv and envp starts with argc 0", r == 42, "expected exit 42");
}

unsigned char elf[U_EXIT_ELF_SIZE + 64];

Elf32_Ehdr &eh() { return *(Elf32_Ehdr *)elf; }
Elf32_Phdr &ph(int i) { return *(Elf32_Phdr *)(elf + U_EXIT_ELF_PHDRS + 32 * i); }

void bad_elfs_are_refused()
{
    // A text file of at least 128 bytes, for an interpreter that is no ELF.
    char text[160];
    for (unsigned i = 0; i < sizeof(text); i++)
        text[i] = 'a' + i % 26;
    text[sizeof(text) - 1] = '\n';
    check("exec test files", write_file("/tmp/text", text, sizeof(text)) == 0, "cannot write /tmp/text");

    struct row {
        const char *what;
        void (*change)(size_t *len);
        int want;               // exit code, -errno of the exec, or 1000 + signal
    };
    constexpr int killed = 1000 + 9, segv = 1000 + 11;
    static const row rows[] = {
        { "a crafted program runs", [](size_t *) {}, 42 },
        { "class 64 is not examined", [](size_t *) { elf[EI_CLASS] = 2; }, 42 },
        { "position-independent program runs", [](size_t *) {
              eh().e_type = ET_DYN;
              eh().e_entry = U_EXIT_ELF_CODE;
              ph(0).p_vaddr = ph(0).p_paddr = 0;
          }, 42 },
        { "bss beyond the file", [](size_t *) { ph(0).p_memsz = 3 * 4096 + 5; ph(0).p_flags = 7; }, 42 },
        { "bad magic", [](size_t *) { elf[1] = 'e'; }, ENOEXEC },
        { "relocatable object", [](size_t *) { eh().e_type = 1; }, ENOEXEC },
        { "other machine", [](size_t *) { eh().e_machine = 62; }, ENOEXEC },
        { "program header size 28", [](size_t *) { eh().e_phentsize = 28; }, ENOEXEC },
        { "no program headers", [](size_t *) { eh().e_phnum = 0; }, ENOEXEC },
        { "2049 program headers", [](size_t *) { eh().e_phnum = 2049; }, ENOEXEC },
        { "program headers past the end", [](size_t *) { eh().e_phoff = 4096; }, EIO },
        { "empty file", [](size_t *len) { *len = 0; }, ENOEXEC },
        { "interpreter name of 1 byte", [](size_t *) {
              ph(1) = { PT_INTERP, U_EXIT_ELF_SIZE, 0, 0, 1, 1, PF_R, 1 };
          }, ENOEXEC },
        { "interpreter name of 4097 bytes", [](size_t *) {
              ph(1) = { PT_INTERP, 0, 0, 0, 4097, 4097, PF_R, 1 };
          }, ENOEXEC },
        { "interpreter name without NUL", [](size_t *len) {
              __builtin_memcpy(elf + U_EXIT_ELF_SIZE, "/tmp/text", 9);
              ph(1) = { PT_INTERP, U_EXIT_ELF_SIZE, 0, 0, 9, 9, PF_R, 1 };
              *len = U_EXIT_ELF_SIZE + 9;
          }, ENOEXEC },
        { "missing interpreter", [](size_t *len) {
              __builtin_memcpy(elf + U_EXIT_ELF_SIZE, "/no/such", 9);
              ph(1) = { PT_INTERP, U_EXIT_ELF_SIZE, 0, 0, 9, 9, PF_R, 1 };
              *len = U_EXIT_ELF_SIZE + 9;
          }, ENOENT },
        { "interpreter that is no ELF", [](size_t *len) {
              __builtin_memcpy(elf + U_EXIT_ELF_SIZE, "/tmp/text", 10);
              ph(1) = { PT_INTERP, U_EXIT_ELF_SIZE, 0, 0, 10, 10, PF_R, 1 };
              *len = U_EXIT_ELF_SIZE + 10;
          }, ELIBBAD },
        { "segment in kernel space", [](size_t *) { ph(0).p_vaddr = 0xc0000000u; }, killed },
        { "segment reaching kernel space", [](size_t *) {
              ph(0).p_vaddr = 0xbffff000u;
              ph(0).p_memsz = 0x2000;
          }, killed },
        { "file size above memory size", [](size_t *) { ph(0).p_memsz = 64; }, killed },
        { "file offset not congruent to the address", [](size_t *) { ph(0).p_offset = 1; }, killed },
        { "entry in kernel space", [](size_t *) { eh().e_entry = 0xc0001000u; }, segv },
    };
    for (const row &r : rows) {
        size_t len = u_exit_elf(elf, 42);
        r.change(&len);
        int got = -1;
        if (write_file("/tmp/crafted", elf, len) == 0) {
            const char *argv[] = { "crafted", nullptr };
            got = run("/tmp/crafted", argv, no_env);
        }
        bool ok = got == r.want;
        u_report(r.what, ok, "unexpected outcome");
        if (!ok) {
            u_expect(r.what, got, r.want);
            all_ok = false;
        }
    }
}

void errors_leave_the_caller_running()
{
    size_t len = u_exit_elf(elf, 42);
    check("exec good file", write_file("/tmp/good", elf, len) == 0, "cannot write /tmp/good");
    const char *argv[] = { "good", nullptr };
    long keep = sys_open("/tmp/good", O_RDONLY);
    struct row {
        const char *what;
        const char *path;
        const char *const *argv, *const *envp;
        long want;
    };
    static const char *const bad_string[] = { "x", (const char *)1, nullptr };
    static const char *const kernel_string[] = { "x", (const char *)0xc0001000, nullptr };
    static const char *const good_argv[] = { "good", nullptr };
    const row rows[] = {
        { "bad file name pointer", (const char *)1, good_argv, no_env, -EFAULT },
        { "file name in kernel space", (const char *)0xc0000000, good_argv, no_env, -EFAULT },
        { "bad argv array", "/tmp/good", (const char *const *)1, no_env, -EFAULT },
        { "bad argv string", "/tmp/good", bad_string, no_env, -EFAULT },
        { "argv string in kernel space", "/tmp/good", kernel_string, no_env, -EFAULT },
        { "bad envp array", "/tmp/good", good_argv, (const char *const *)0xc0000000, -EFAULT },
        { "bad envp string", "/tmp/good", good_argv, bad_string, -EFAULT },
        { "missing file", "/tmp/none", good_argv, no_env, -ENOENT },
        { "directory", "/tmp", good_argv, no_env, -EACCES },
        { "device file", "/dev/console", good_argv, no_env, -EACCES },
        { "text file", "/tmp/text", good_argv, no_env, -ENOEXEC },
    };
    for (const row &r : rows) {
        long got = u_execve(r.path, r.argv, r.envp);
        if (!u_expect(r.what, got, r.want))
            all_ok = false;
    }
    // A program open for writing cannot be executed.
    long w = sys_open("/tmp/good", O_WRONLY);
    check("exec of a file open for writing is -ETXTBSY", u_execve("/tmp/good", argv, no_env) == -ETXTBSY,
          "expected -ETXTBSY");
    sys_close(w);
    check("after failed execs the descriptors are the caller's",
          keep >= 0 && u_sys(__NR_fcntl64, keep, F_GETFD) == 0, "descriptor lost");
    sys_close(keep);
    check("the file runs once it is closed for writing", run("/tmp/good", argv, no_env) == 42,
          "expected exit 42");
}

// Script n of a chain: n0 names the test program, every other one the
// script before it.
void write_chain(int levels)
{
    char path[] = "/tmp/n0", text[32];
    for (int i = 0; i < levels; i++) {
        path[6] = (char)('0' + i);
        const char *body = i ? "#!/tmp/nX\n" : "#!/bin/exec --script nested\n";
        unsigned k = 0;
        for (; body[k]; k++)
            text[k] = body[k];
        text[k] = 0;
        if (i)
            text[8] = (char)('0' + i - 1);
        write_text(path, text);
    }
}

void scripts_run_their_interpreter()
{
    // Plain: interpreter, then the script's path, then argv[1] on.
    write_text("/tmp/s1", "#!/bin/exec --script\necho never read\n");
    const char *argv[] = { "ignored", "x1", "x2", nullptr };
    const char *env1[] = { "W0=/bin/exec", "W1=--script", "W2=/tmp/s1", "W3=x1", "W4=x2", nullptr };
    check("script: interpreter, script path, then argv[1] on", run("/tmp/s1", argv, env1) == 0,
          "interpreter saw another vector");

    // One argument with its inner blank; blanks around it go.
    write_text("/tmp/s2", "#! /bin/exec  --script two words \t \n");
    const char *env2[] = { "W0=/bin/exec", "W1=--script two words", "W2=/tmp/s2", "W3=x1",
                           "W4=x2", nullptr };
    check("script: a single argument keeps its inner blank", run("/tmp/s2", argv, env2) == 0,
          "interpreter saw another vector");

    write_text("/tmp/s3", "#!   \n");
    check("script: no interpreter name is -ENOEXEC", run("/tmp/s3", argv, no_env) == ENOEXEC,
          "expected -ENOEXEC");
    write_text("/tmp/s4", "#!/tmp/missing\n");
    check("script: missing interpreter is -ENOENT", run("/tmp/s4", argv, no_env) == ENOENT,
          "expected -ENOENT");

    // Five scripts deep run; a sixth level is -ELOOP.
    write_chain(6);
    const char *env5[] = { "W0=/bin/exec", "W1=--script nested", "W2=/tmp/n0", "W3=/tmp/n1",
                           "W4=/tmp/n2", "W5=/tmp/n3", "W6=/tmp/n4", "W7=x1", "W8=x2", nullptr };
    check("script: five nested levels run", run("/tmp/n4", argv, env5) == 0,
          "the chain did not reach the program");
    check("script: six nested levels are -ELOOP", run("/tmp/n5", argv, no_env) == ELOOP,
          "expected -ELOOP");

    // The command name comes from the executed path's last component.
    write_text("/tmp/abcdefghijklmnopqrstuvwxyz0123", "#!/bin/exec --comm\n");
    const char *cargv[] = { "c", nullptr };
    check("exec names the task after 15 characters of the path's last component",
          run("/tmp/abcdefghijklmnopqrstuvwxyz0123", cargv, no_env) == 0, "wrong comm");
}

int exec_from_thread(void *)
{
    char num[16];
    long pid = u_getpid();
    int i = sizeof(num) - 1;
    num[i] = 0;
    do {
        num[--i] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid);
    const char *argv[] = { "exec", "--thread", num + i, nullptr };
    return (int)-u_execve(self, argv, no_env);
}

int spin(void *)
{
    for (;;)
        u_sched_yield();
}

// The process of three threads: the leader and one thread spin, the other
// thread executes. With arg set the leader first arms a timer on the
// process's CPU clock, which names the leader the exec replaces.
int three_threads(void *arg)
{
    constexpr unsigned long thread_flags = 0x10000 | 0x800 | 0x200;    // THREAD, SIGHAND, FS
    if (arg) {
        usigevent ev = {};
        ev.notify = SIGEV_NONE_;
        int id = -1;
        if (timer_create(CLK_PROCESS, &ev, &id) != 0)
            return 93;
        const uitimerspec far = { { 0, 0 }, { 1000, 0 } };
        if (u_sys(__NR_timer_settime, id, 0, (long)&far, 0) != 0)
            return 94;
    }
    if (u_spawn(spin, nullptr, thread_flags, nullptr) < 0)
        return 90;
    if (u_spawn(exec_from_thread, nullptr, thread_flags, nullptr) < 0)
        return 91;
    spin(nullptr);
    return 92;
}

void exec_from_a_thread()
{
    static int armed;
    const struct {
        const char *what;
        void *arg;
    } cases[] = {
        { "exec from a non-leader thread of three leaves one task with the leader's ID", nullptr },
        { "exec from a non-leader thread with a process CPU timer armed", &armed },
    };
    for (const auto &c : cases)
        check(c.what, outcome(u_fork_wait(three_threads, c.arg)) == 0,
              "the program saw another ID, or the parent lost its child");
}

int ldt_then_exec(void *)
{
    struct user_desc d = {};
    d.entry_number = 1;
    d.base_addr = ldt_base;
    d.limit = ldt_limit;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    if (u_modify_ldt(0x11, &d, sizeof(d)) != 0)
        return 99;
    const char *argv[] = { "exec", "--ldt", nullptr };
    return (int)-u_execve(self, argv, no_env);
}

void ldt_survives_exec()
{
    int r = outcome(u_fork_wait(ldt_then_exec, nullptr));
    check("exec keeps the local descriptor table", r == 0,
          "the new program found another table (its exit code says how)");
    if (r)
        u_expect("exec ldt check", r, 0);
}

void close_on_exec()
{
    long gone = sys_open("/tmp/good", O_RDONLY | O_CLOEXEC);
    long kept = sys_open("/tmp/good", O_RDONLY);
    if (gone < 0 || gone > 9 || kept < 0 || kept > 9) {
        check("close-on-exec", false, "cannot open the descriptors");
        return;
    }
    char g[2] = { (char)('0' + gone), 0 }, k[2] = { (char)('0' + kept), 0 };
    const char *argv[] = { "exec", "--fds", g, k, nullptr };
    check("exec closes close-on-exec descriptors and keeps the others", run(self, argv, no_env) == 0,
          "wrong descriptors in the new program");
    sys_close(gone);
    sys_close(kept);
}

// One string of n bytes (NUL included) as argv[1] of the crafted program.
int run_with_string(char *buf, size_t n)
{
    for (size_t i = 0; i + 1 < n; i++)
        buf[i] = 'a';
    buf[n - 1] = 0;
    const char *argv[] = { "good", buf, nullptr };
    return run("/tmp/good", argv, no_env);
}

void argument_limits()
{
    constexpr size_t max_strlen = 131072;
    char *buf = (char *)u_mmap(nullptr, max_strlen + 4096, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)buf > -4096UL) {
        check("argument limits", false, "no memory for the strings");
        return;
    }
    check("a string of 131072 bytes with its NUL is accepted", run_with_string(buf, max_strlen) == 42,
          "expected exit 42");
    check("one byte more is -E2BIG", run_with_string(buf, max_strlen + 1) == E2BIG, "expected -E2BIG");

    // With an 8 MiB stack limit the region holding the strings may grow to
    // 2 MiB. A fault on its lowest page grows it by a guard page, so the
    // strings get 511 pages. Above them lie the last pointer slot (4 bytes),
    // the name "/tmp/good" and argv[0] "good": sixteen strings of 130814
    // bytes leave room for a seventeenth of 13 bytes, not one of 14.
    constexpr size_t room = 511 * 4096 - 4 - 10 - 5, each = 130814;
    static_assert(room - 16 * each == 13);
    for (size_t i = 0; i + 1 < each; i++)
        buf[i] = 'a';
    buf[each - 1] = 0;
    char tail[14];
    for (char &c : tail)
        c = 'b';
    const char *argv[19];
    argv[0] = "good";
    for (int i = 1; i <= 16; i++)
        argv[i] = buf;
    argv[17] = tail;
    argv[18] = nullptr;
    uint32_t lim[2] = { 8u << 20, ~0u };
    u_sys(__NR_setrlimit, RLIMIT_STACK, (long)lim);
    tail[12] = 0;
    int fits = run("/tmp/good", argv, no_env);
    tail[12] = 'b';
    tail[13] = 0;
    int over = run("/tmp/good", argv, no_env);
    check("the argument area grows to a quarter of the stack limit", fits == 42 && over == E2BIG,
          "expected exit 42, then -E2BIG");
    u_munmap(buf, max_strlen + 4096);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc == 0)
        return envp[0] ? 41 : 42;
    if (argc >= 2 && streq(argv[1], "--child"))
        return child_vectors(argc, argv, envp);
    if (argc >= 2 && starts(argv[1], "--script"))
        return child_script(argc, argv, envp);
    if (argc >= 4 && streq(argv[1], "--fds"))
        return child_fds(argc, argv);
    if (argc >= 2 && streq(argv[1], "--comm"))
        return child_comm(argc, argv);
    if (argc >= 3 && streq(argv[1], "--thread"))
        return child_thread(argc, argv);
    if (argc >= 2 && streq(argv[1], "--ldt"))
        return child_ldt();

    vectors_reach_the_new_program();
    bad_elfs_are_refused();
    errors_leave_the_caller_running();
    scripts_run_their_interpreter();
    close_on_exec();
    ldt_survives_exec();
    exec_from_a_thread();
    argument_limits();
    return all_ok ? 0 : 1;
}
