// The module loader seen from a process: every malformed file of
// tools/mkbadmodules.py (/tests/badmodules) refused with its error and message and nothing of
// it left listed or mapped, a second load of a loaded name, the capability
// check, finit_module's flags and descriptor, unloading refused while
// another module imports, and a module loaded on demand by its alias
// through the kernel's module helper. Needs the busybox archive's
// /lib/modules (usr/init/modapplets.sh has made modules.dep and
// modules.alias before).
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>

namespace {

constexpr int SYSLOG_READ_ALL = 3, SYSLOG_CLEAR = 5;
constexpr unsigned FORCE = 0x200;

char modules_dir[96];
char file_buf[64 * 1024];
char log_buf[64 * 1024];
char text[16 * 1024];

void cat(char *dst, size_t size, const char *a, const char *b = "", const char *c = "")
{
    size_t n = 0;
    const char *parts[] = { a, b, c };
    for (const char *s : parts)
        while (*s && n < size - 1)
            dst[n++] = *s++;
    dst[n] = 0;
}

bool contains(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (; *hay; hay++)
        if (u_memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

long load_file(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    long n = p_read((int)fd, file_buf, sizeof file_buf);
    p_close((int)fd);
    return n;
}

long init_module(const void *image, unsigned long len, const char *args = "")
{
    return u_sys(__NR_init_module, (long)image, (long)len, (long)args);
}

long finit_module(int fd, const char *args, int flags)
{
    return u_sys(__NR_finit_module, fd, (long)args, flags);
}

long delete_module(const char *name, unsigned flags = 0)
{
    return u_sys(__NR_delete_module, (long)name, (long)flags);
}

// A line of /proc/modules starts with the name.
bool listed(const char *name)
{
    text[0] = '\n';
    p_read_text("/proc/modules", text + 1, sizeof text - 1);
    char line[80];
    cat(line, sizeof line, "\n", name, " ");
    return contains(text, line);
}

// Module memory and load buffers still mapped: the window's entries whose
// caller is the loader.
int loader_mappings()
{
    static char vm[32 * 1024];
    p_read_text("/proc/vmallocinfo", vm, sizeof vm);
    int n = 0;
    for (char *l = vm; *l;) {
        char *end = l;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        if (contains(l, "module"))
            n++;
        *end = saved;
        l = saved ? end + 1 : end;
    }
    return n;
}

void log_clear() { u_sys(__NR_syslog, SYSLOG_CLEAR, 0, 0); }

const char *log_read()
{
    long n = u_sys(__NR_syslog, SYSLOG_READ_ALL, (long)log_buf, sizeof log_buf - 1);
    log_buf[n > 0 ? n : 0] = 0;
    return log_buf;
}

// Every case of the generator's list: "NAME ERRNO MESSAGE".
void malformed_files()
{
    static char cases[4096];
    char path[160];
    cat(path, sizeof path, "/tests/badmodules/cases.txt");
    check("bad: case list", p_read_text(path, cases, sizeof cases) > 0, path);
    int mappings_before = loader_mappings();

    char good[160];
    cat(good, sizeof good, modules_dir, "/extra/modtest_a.ko");
    long good_len = 0;
    for (char *l = cases; *l;) {
        char *name = l, *sp = l;
        while (*sp != ' ')
            sp++;
        *sp = 0;
        int want = 0;
        char *p = sp + 1;
        while (*p >= '0' && *p <= '9')
            want = want * 10 + (*p++ - '0');
        char *message = p + 1, *eol = message;
        while (*eol && *eol != '\n')
            eol++;
        bool more = *eol != 0;
        *eol = 0;

        // The duplicate export needs the owner loaded.
        bool dup = contains(name, "duplicate-export");
        if (dup) {
            good_len = load_file(good);
            check("bad: owner loaded", init_module(file_buf, good_len) == 0, good);
        }
        cat(path, sizeof path, "/tests/badmodules/", name);
        cat(path, sizeof path, path, ".ko");
        long len = load_file(path);
        log_clear();
        long r = init_module(file_buf, (unsigned long)(len > 0 ? len : 0));
        char what[96];
        cat(what, sizeof what, "bad: ", name, " error");
        expect(what, r, -want);
        if (message[0] != '-' || message[1]) {
            cat(what, sizeof what, "bad: ", name, " message");
            check(what, contains(log_read(), message), message);
        }
        cat(what, sizeof what, "bad: ", name, " not listed");
        check(what, !listed("modtest_z") && (dup || !listed("modtest_a")), text);
        if (dup)
            expect("bad: owner unloaded", delete_module("modtest_a"), 0);
        l = more ? eol + 1 : eol;
    }
    int mappings_after = loader_mappings();
    check("bad: nothing left mapped", mappings_after == mappings_before,
          mappings_after > mappings_before ? "more loader mappings than before" : "");
}

int without_cap_sys_module(void *)
{
    // An unprivileged user has no capabilities at all.
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    long a = init_module(file_buf, 4096);
    long b = finit_module(0, "", 0);
    long c = delete_module("modtest_a");
    return (a == -EPERM && b == -EPERM && c == -EPERM) ? 0 : 1;
}

void loading_and_unloading()
{
    char a[160], b[160];
    cat(a, sizeof a, modules_dir, "/extra/modtest_a.ko");
    cat(b, sizeof b, modules_dir, "/extra/modtest_b.ko");

    long len = load_file(a);
    expect("load: modtest_a", init_module(file_buf, (unsigned long)len, "count=7"), 0);
    expect("load: same name again", init_module(file_buf, (unsigned long)len), -EEXIST);
    check("load: listed once", listed("modtest_a"), text);
    expect("perm: without CAP_SYS_MODULE", u_fork_wait(without_cap_sys_module, nullptr), 0);

    long fd = p_open(b, P_O_RDONLY);
    expect("finit: unknown flag", finit_module((int)fd, "", 4), -EINVAL);
    expect("finit: no such descriptor", finit_module(999, "", 0), -ENOEXEC);
    expect("finit: modtest_b", finit_module((int)fd, "", 0), 0);
    p_close((int)fd);

    // modtest_b imports from modtest_a: not even the force flag unloads it.
    expect("unload: in use", delete_module("modtest_a"), -EWOULDBLOCK);
    expect("unload: in use, forced", delete_module("modtest_a", FORCE), -EWOULDBLOCK);
    check("unload: still listed", listed("modtest_a"), text);
    expect("unload: modtest_b", delete_module("modtest_b"), 0);
    expect("unload: modtest_a", delete_module("modtest_a"), 0);
    expect("unload: not loaded", delete_module("modtest_a"), -ENOENT);
    check("unload: gone", !listed("modtest_a") && !listed("modtest_b"), text);
}

// A socket of a family nobody registered asks for "net-pf-31", which is
// modtest_a's alias: the helper runs modprobe, which loads it.
void on_demand()
{
    long args[3] = { 31, 2, 0 };
    u_sys(__NR_socketcall, 1, (long)args);
    check("request_module: loaded by alias", listed("modtest_a"), text);
    expect("request_module: unload", delete_module("modtest_a"), 0);
}

// A module's paravirtual sites are rewritten as it loads: its own
// initialisation checks them and refuses to load otherwise.
void paravirt_sites()
{
    char path[160];
    cat(path, sizeof path, modules_dir, "/extra/pv_ktestmod.ko");
    long len = load_file(path);
    log_clear();
    expect("paravirt: sites patched at load", init_module(file_buf, (unsigned long)(len > 0 ? len : 0)), 0);
    check("paravirt: no complaint", !contains(log_read(), "pv_ktestmod:"), log_buf);
    expect("paravirt: unload", delete_module("pv_ktestmod"), 0);
}

// The idle-state tracepoint is fired by idle drivers that may be modules:
// the test module's initialisation fires it and refuses to load unless its
// probe saw the call.
void idle_tracepoint()
{
    char path[160];
    cat(path, sizeof path, modules_dir, "/extra/idle_trace_ktestmod.ko");
    long len = load_file(path);
    log_clear();
    expect("cpu_idle from a module", init_module(file_buf, (unsigned long)(len > 0 ? len : 0)), 0);
    check("cpu_idle from a module: no complaint", !contains(log_read(), "idle_trace_ktestmod:"), log_buf);
    expect("cpu_idle from a module: unload", delete_module("idle_trace_ktestmod"), 0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    static char release[65 * 6];
    u_sys(__NR_uname, (long)release);
    cat(modules_dir, sizeof modules_dir, "/lib/modules/", release + 65 * 2);
    malformed_files();
    loading_and_unloading();
    on_demand();
    paravirt_sites();
    idle_tracepoint();
    return all_ok ? 0 : 1;
}
