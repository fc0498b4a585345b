// Debug-message switching on two tables of the case's own (so that the
// kernel's real call sites stay off): queries by module, file, function,
// line and format, refused queries and their messages, the module
// parameter, the control file through a debugfs mount, and real call sites
// of this file printing with their prefixes.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/dynamic_debug.h>
#include <tovra/printk.h>
#include <tovra/device.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/sched.h>

namespace {

// The source tree's prefix, from this file's own path.
constexpr size_t TREE = sizeof(__FILE__) - sizeof("lib/dynamic_debug_ktest.cpp");
// The table entries keep pointers into these buffers, so they have static storage. The tree prefix
// plus the longest relative path must fit in 256 bytes.
char path_alpha[256], path_beta[256], path_gamma[256];

struct _ddebug table_a[4], table_b[2];
constexpr int NSITES = 6;

// Gives both tables one index: 0 to 3 are table_a, 4 and 5 are table_b. The expected-flag arrays
// of the cases use this order.
struct _ddebug *site(int i)
{
    return i < 4 ? &table_a[i] : &table_b[i - 4];
}

const char *tree_path(char *buf, const char *rel)
{
    // TREE counts no terminator, because the NULs of both sizeof operands cancel: with
    // "/src/lib/dynamic_debug_ktest.cpp" it is 5. The strcpy that follows ends the string.
    memcpy(buf, __FILE__, TREE);
    strcpy(buf + TREE, rel);
    return buf;
}

// Both tables registered for the fixture's life, every flag at `flags`.
struct tables {
    // A constructor has no return value, so failed registration shows up here and each case must
    // assert it before running queries.
    bool ok;
    explicit tables(unsigned int flags = 0)
    {
        const char *alpha = tree_path(path_alpha, "drivers/ddk/alpha.c");
        const char *beta = tree_path(path_beta, "drivers/ddk/beta.c");
        const char *gamma = tree_path(path_gamma, "drivers/other/gamma.c");
        table_a[0] = { "ddktest_a", "alpha_open", alpha, "open %d\n", 10, 0 };
        table_a[1] = { "ddktest_a", "alpha_read", alpha, "read \"q\"\tx\n", 20, 0 };
        // An alpha_* function placed in beta.c, so that selecting by function and by file gives
        // different sets: "func alpha_*" takes this site, "file alpha.c" does not.
        table_a[2] = { "ddktest_a", "alpha_close", beta, "close\n", 30, 0 };
        table_a[3] = { "ddktest_a", "beta_poll", beta, "poll %s\n", 40, 0 };
        // Same function name, format and line as table_a[0] but another module, so a query on one
        // of those must reach across both tables.
        table_b[0] = { "ddktest_b", "alpha_open", gamma, "open %d\n", 10, 0 };
        table_b[1] = { "ddktest_b", "gamma_ioctl", gamma, "ioctl\n", 250000, 0 };
        set(flags);
        // Registration comes after the flags are set. If the first call fails the second is
        // skipped; the destructor still removes both names and ignores the results.
        ok = !ddebug_add_module(table_a, 4, "ddktest_a") &&
             !ddebug_add_module(table_b, 2, "ddktest_b");
    }
    ~tables()
    {
        ddebug_remove_module("ddktest_a");
        ddebug_remove_module("ddktest_b");
    }
    static void set(unsigned int flags)
    {
        for (int i = 0; i < NSITES; i++)
            site(i)->flags = flags;
    }
};

int run(const char *text, const char *modname)
{
    // The callers pass string literals, which must not be written to, so the parser gets a
    // writable copy. Text beyond 255 bytes would be cut off.
    char buf[256];
    strlcpy(buf, text, sizeof(buf));
    return ddebug_exec_queries(buf, modname);
}

} // namespace

// Each query from the given flags: its result and every site's new flags.
KTEST(dynamic_debug, queries_select_sites)
{
    // The rows fix the flag bits: p is 1, m 2, f 4, l 8 and t 0x10, so "+pmf" gives 7 and "-pm"
    // turns 0x1f into 0x1c.
    static const struct {
        const char *query;
        // Limits the query to modules matching this pattern; null where the query names its module
        // itself. A bare "+p" has no other limit, so it needs the pattern to stay within the two
        // tables.
        const char *modname;
        unsigned int before;
        // Counts matched sites, not changed ones, summed over the queries in the text. In the
        // three-query row alpha_open gives 2, beta_poll 1 although its flag was already set, and
        // gamma_ioctl 1, making 4.
        int result;
        unsigned int after[NSITES];
    } cases[] = {
        { "module ddktest_a +p", nullptr, 0, 4, { 1, 1, 1, 1, 0, 0 } },
        { "module ddktest_? +p", nullptr, 0, 6, { 1, 1, 1, 1, 1, 1 } },
        { "file beta.c +p", "ddktest_*", 0, 2, { 0, 0, 1, 1, 0, 0 } },
        { "file drivers/ddk/alpha.c +p", "ddktest_*", 0, 2, { 1, 1, 0, 0, 0, 0 } },
        { "file */ddk/* +p", "ddktest_*", 0, 4, { 1, 1, 1, 1, 0, 0 } },
        { "func alpha_open +pmf", "ddktest_*", 0, 2, { 7, 0, 0, 0, 7, 0 } },
        { "func alpha_* +p", "ddktest_*", 0, 4, { 1, 1, 1, 0, 1, 0 } },
        { "func 'beta_poll' +t", "ddktest_*", 0, 1, { 0, 0, 0, 0x10, 0, 0 } },
        { "line 15-35 +p", "ddktest_*", 0, 2, { 0, 1, 1, 0, 0, 0 } },
        { "line 30 +l", "ddktest_*", 0, 1, { 0, 0, 8, 0, 0, 0 } },
        { "line -20 +p", "ddktest_*", 0, 3, { 1, 1, 0, 0, 1, 0 } },
        { "line 250000-250000 +p", "ddktest_*", 0, 1, { 0, 0, 0, 0, 0, 1 } },
        { "format open +p", "ddktest_*", 0, 2, { 1, 0, 0, 0, 1, 0 } },
        // Octal and white-space escapes are undone before the match.
        { "format read\\040\\042q\\042\\tx +p", "ddktest_*", 0, 1, { 0, 1, 0, 0, 0, 0 } },
        { "module ddktest_a file gamma.c +p", nullptr, 0, 0, { 0, 0, 0, 0, 0, 0 } },
        { "+p", "ddktest_*", 0, 6, { 1, 1, 1, 1, 1, 1 } },
        { "func alpha_open -p; func beta_poll +p\nfunc gamma_ioctl +m", "ddktest_*", 1, 4,
          { 0, 1, 1, 1, 0, 3 } },
        { "=_", "ddktest_*", 0x1f, 6, { 0, 0, 0, 0, 0, 0 } },
        { "func alpha_open -pm", "ddktest_*", 0x1f, 2, { 0x1c, 0x1f, 0x1f, 0x1f, 0x1c, 0x1f } },
        { "module ddktest_b =l", nullptr, 3, 2, { 3, 3, 3, 3, 8, 8 } },
        { "  # a comment ;\n; func alpha_read +p # trailing", "ddktest_*", 0, 1,
          { 0, 1, 0, 0, 0, 0 } },
    };
    tables t;
    KASSERT(t.ok);
    for (const auto &c : cases) {
        // Flags outlive a query, so each case starts from its own value instead of the previous
        // case's outcome.
        tables::set(c.before);
        KEXPECT_EQ(run(c.query, c.modname), c.result, "%s", c.query);
        // Sites that should not match are compared too, which catches a query that selects too
        // much.
        for (int i = 0; i < NSITES; i++)
            KEXPECT_EQ(site(i)->flags, c.after[i], "%s: site %d", c.query, i);
    }
}

// A refused query changes nothing, fails with -EINVAL and says why; later
// queries of the same text still run.
KTEST(dynamic_debug, bad_queries_are_refused)
{
    // Run with the "ddktest_*" pattern, which itself counts as a module match-spec; that is why
    // "module x" is refused as an override.
    static const struct {
        const char *query;
        const char *message;
    } cases[] = {
        { "func +p", "expecting pairs of match-spec <value>" },
        { "line 10- +p", "last-line:0 < 1st-line:10" },
        { "line 1x +p", "bad line-number: 1x" },
        { "line 1 line 2 +p", "match-spec: line used 2x" },
        { "func a func b +p", "match-spec:func val:a overridden by b" },
        { "module x +p", "match-spec:module val:ddktest_* overridden by x" },
        { "color red +p", "unknown keyword \"color\"" },
        { "func a *p", "bad flag-op *, at start of *p" },
        { "func a +px", "unknown flag 'x' in \"x\"" },
        { "func 'a +p", "unclosed quote: a +p" },
        { "a b c d e f g h i j", "too many words, legal max <=9" },
    };
    tables t;
    KASSERT(t.ok);
    for (const auto &c : cases) {
        // A fresh capture per case, so a message printed for an earlier query cannot satisfy this
        // one.
        ktest_console_capture cap;
        KEXPECT_EQ(run(c.query, "ddktest_*"), -EINVAL, "%s", c.query);
        KEXPECT(cap.contains(c.message), "%s: no \"%s\"", c.query, c.message);
        KEXPECT(cap.contains("dynamic_debug:"), "%s: no prefix", c.query);
        for (int i = 0; i < NSITES; i++)
            KEXPECT_EQ(site(i)->flags, 0, "%s: site %d", c.query, i);
    }
    // The unclosed quote ends with its own query at the semicolon. The queries on both sides take
    // effect, yet the result is the error and not the count of 2.
    KEXPECT_EQ(run("func alpha_read +p; func 'x +p; func beta_poll +p", "ddktest_*"), -EINVAL);
    KEXPECT_EQ(table_a[1].flags, 1);
    KEXPECT_EQ(table_a[3].flags, 1);
}

// The "dyndbg" parameter of a module, with and without a value and a module
// prefix; others are left to their owner.
KTEST(dynamic_debug, module_parameter)
{
    tables t;
    KASSERT(t.ok);
    char name[] = "dyndbg", dotted[] = "ddktest_a.dyndbg", other[] = "speed";
    char query[] = "func alpha_open +pl", bad[] = "func";
    // A parameter without a value acts as "+p" on the module given by the last argument, so both
    // table_b sites turn on and table_a stays off.
    KEXPECT_EQ(ddebug_dyndbg_module_param_cb(name, nullptr, "ddktest_b"), 0);
    KEXPECT_EQ(table_b[0].flags, 1);
    KEXPECT_EQ(table_b[1].flags, 1);
    KEXPECT_EQ(table_a[0].flags, 0);
    // The prefix in the name wins over the module argument: alpha_open in ddktest_a gets p and l,
    // 1 + 8 = 9, while the alpha_open in ddktest_b keeps its 1.
    KEXPECT_EQ(ddebug_dyndbg_module_param_cb(dotted, query, "ddktest_b"), 0);
    KEXPECT_EQ(table_a[0].flags, 9);
    KEXPECT_EQ(table_b[0].flags, 1);
    // The name must read the same after the call, even if splitting off the prefix touched it.
    KEXPECT(!strcmp(dotted, "ddktest_a.dyndbg"), "%s", dotted);
    KEXPECT_EQ(ddebug_dyndbg_module_param_cb(other, query, "ddktest_b"), -ENOENT);
    // A malformed query does not fail the parameter: the name was recognised, so the result is
    // still 0.
    KEXPECT_EQ(ddebug_dyndbg_module_param_cb(name, bad, "ddktest_b"), 0);
}

// Removing a module's tables drops its sites from every later query.
KTEST(dynamic_debug, removed_tables_leave_queries)
{
    tables t;
    KASSERT(t.ok);
    KEXPECT_EQ(ddebug_remove_module("ddktest_a"), 0);
    KEXPECT_EQ(ddebug_remove_module("ddktest_a"), -ENOENT);
    // The two table_b sites are what remains to match.
    KEXPECT_EQ(run("+p", "ddktest_*"), 2);
    KEXPECT_EQ(table_a[0].flags, 0);
}

namespace {

// The control file paths below spell this directory out again, so a change here must be made there
// too.
constexpr const char *MNT = "/ktdyndbg";

// The whole control file into buf: its length, or a negative errno.
ssize_t read_control(char *buf, size_t size)
{
    struct file *f = filp_open("/ktdyndbg/dynamic_debug/control", O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t len = 0;
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        // Small reads, so that the pass is cut and resumed many times.
        while ((r = vfs_read(f, as_user_ptr(buf + len), size - 1 - len < 97 ? size - 1 - len : 97,
                             &pos)) > 0)
            len += (size_t)r;
    }
    filp_close(f, nullptr);
    buf[len] = 0;
    // An error in a later read hides the data already gathered.
    return r < 0 ? r : (ssize_t)len;
}

ssize_t write_control(const char *text, size_t n)
{
    return ktest_fs::path_io("/ktdyndbg/dynamic_debug/control", O_WRONLY,
                             const_cast<char *>(text), n);
}

} // namespace

// The control file lists every site once, escapes the format, and runs what
// is written to it.
KTEST(dynamic_debug, control_file)
{
    tables t;
    KASSERT(t.ok);
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    // Room for the kernel's own call sites as well, since the listing is not limited to the two
    // tables.
    constexpr size_t SIZE = 256 * 1024;
    auto *buf = (char *)vmalloc(SIZE);
    KASSERT(buf);

    table_a[1].flags = 3;
    ssize_t n = read_control(buf, SIZE);
    KASSERT(n > 0, "read: %zd", n);
    KEXPECT(!strncmp(buf, "# filename:lineno [module]function flags format\n", 48), "%.60s", buf);
    // The leading newline pins the path to the start of a line, proving that the tree prefix was
    // removed. Quote, tab and newline appear as \042, \011 and \012.
    KEXPECT(strstr(buf, "\ndrivers/ddk/alpha.c:20 [ddktest_a]alpha_read =pm \"read \\042q\\042\\011x\\012\"\n"));
    KEXPECT(strstr(buf, "\ndrivers/other/gamma.c:250000 [ddktest_b]gamma_ioctl =_ \"ioctl\\012\"\n"));
    KEXPECT(strstr(buf, "lib/dynamic_debug_ktest.cpp:"), "built-in sites without the tree");
    KEXPECT(!strstr(buf, __FILE__), "a full path shown");
    size_t sites = 0;
    // Steps one byte past each hit. A site repeated or lost where a short read was resumed would
    // change the count.
    for (char *p = buf; (p = strstr(p, " [ddktest_")); p++)
        sites++;
    KEXPECT_EQ(sites, NSITES);

    static const char enable[] = "module ddktest_b +p\n";
    KEXPECT_EQ(write_control(enable, sizeof(enable) - 1), (ssize_t)sizeof(enable) - 1);
    KEXPECT_EQ(table_b[0].flags, 1);
    KEXPECT_EQ(table_b[1].flags, 1);
    KEXPECT_EQ(write_control("func", 4), -EINVAL);
    KEXPECT_EQ(write_control("", 0), 0);

    // 4095 bytes are taken; 4096 are too many.
    memset(buf, ' ', 4096);
    // Exactly the 19 characters of the query, without a NUL, so the spaces after it run on to the
    // full length.
    memcpy(buf, "func gamma_ioctl =t", 19);
    KEXPECT_EQ(write_control(buf, 4095), 4095);
    KEXPECT_EQ(table_b[1].flags, 0x10);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(write_control(buf, 4096), -E2BIG);
        KEXPECT(cap.contains("expected <4096 bytes into control"));
    }
    KEXPECT_EQ(table_b[1].flags, 0x10);
    vfree(buf);
}

namespace {

// The pr_debug call must stay exactly three lines below this one, because the expected line prefix
// is built from this value. Even a comment inserted between them breaks the last prefix check.
constexpr int emit_line = __LINE__ + 3;
noinline void ddktest_emit(int v)
{
    pr_debug("ddktest hello %d\n", v);
    dev_dbg(nullptr, "ddktest device %d\n", v);
}

struct loud_console {
    // Initialised before the constructor body runs, so it holds the level from before the change.
    int saved = console_loglevel;
    loud_console() { console_loglevel = 8; }
    ~loud_console() { console_loglevel = saved; }
};

} // namespace

// A real call site prints only while enabled, with the prefixes its flags
// ask for.
KTEST(dynamic_debug, call_sites_print_when_enabled)
{
    loud_console loud;
    {
        ktest_console_capture cap;
        ddktest_emit(1);
        KEXPECT(!strstr(cap.finish(), "ddktest hello"), "printed while off");
    }
    // Two sites match: the pr_debug and the dev_dbg in ddktest_emit.
    KEXPECT_EQ(run("func ddktest_emit +p", "dynamic_debug_ktest"), 2);
    {
        ktest_console_capture cap;
        ddktest_emit(2);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "ddktest hello 2\n"), "%s", text);
        KEXPECT(strstr(text, "(NULL device *): ddktest device 2\n"), "%s", text);
        KEXPECT(!strstr(text, "dynamic_debug_ktest:"), "prefix without flags");
    }
    // The format narrows this to the pr_debug site. Its p flag is still set from the query before,
    // so adding m, f, l and t is enough to print with prefixes.
    KEXPECT_EQ(run("func ddktest_emit format hello +mflt", "dynamic_debug_ktest"), 1);
    {
        char want[128];
        snprintf(want, sizeof(want), "[%d] dynamic_debug_ktest:ddktest_emit:%d: ddktest hello 3\n",
                 task_pid_vnr(current), emit_line);
        ktest_console_capture cap;
        ddktest_emit(3);
        const char *text = cap.finish();
        KEXPECT(strstr(text, want), "want %s in %s", want, text);
    }
    // Clears both sites, which also leaves them off for whatever runs after this case.
    KEXPECT_EQ(run("func ddktest_emit =_", "dynamic_debug_ktest"), 2);
    {
        ktest_console_capture cap;
        ddktest_emit(4);
        KEXPECT(!strstr(cap.finish(), "ddktest"), "printed after =_");
    }
}
