// The standard line discipline seen from a pseudo-terminal pair: the master
// types, the slave reads, the master sees the echo. Line editing and its
// echo forms, input mapping, output processing, MIN and TIME, flow control,
// FIONREAD, the line-length limit and non-blocking reads.
#include <tovra_user_tty.h>

P_DEFINE_RESTORER;

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

// Bounds that only guard against a hang: whatever must come is waited for
// this long; a read that must return is ended by an alarm after it (and
// fails with -EINTR) instead of hanging the run.
constexpr int PATIENCE_MS = T_PATIENCE_MS;
constexpr unsigned PATIENCE_S = PATIENCE_MS / 1000;

// A time in milliseconds in [lo, hi); hi < 0: no upper bound.
void check_ms(const char *name, long ms, long lo, long hi)
{
    bool ok = ms >= lo && (hi < 0 || ms < hi);
    u_puts(name);
    if (ok) {
        u_puts(": PASS\n");
        return;
    }
    u_puts(": FAIL (");
    u_putnum(ms);
    u_puts(" ms, want at least ");
    u_putnum(lo);
    if (hi >= 0) {
        u_puts(" and less than ");
        u_putnum(hi);
    }
    u_puts(")\n");
    all_ok = false;
}

size_t slen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Renders bytes for a failure report: printable as is, others as \xNN.
void render(char *out, size_t cap, const char *b, long n)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (long i = 0; i < n && o + 5 < cap; i++) {
        unsigned char c = (unsigned char)b[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = (char)c;
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    out[o] = '\0';
}

// Collects up to want bytes from fd, waiting at most ms for them; then a
// short grace period catches anything beyond them.
long collect(int fd, char *buf, size_t cap, size_t want, int ms)
{
    size_t got = 0;
    long long end = p_now_ns() + (long long)ms * 1000000;
    while (got < want && p_now_ns() < end) {
        long r = t_read_timeout(fd, buf + got, cap - got, 50);
        if (r > 0)
            got += (size_t)r;
        else if (r != -EAGAIN)
            return got ? (long)got : r;
    }
    long r = t_read_timeout(fd, buf + got, cap - got, 30);
    if (r > 0)
        got += (size_t)r;
    return (long)got;
}

void check_bytes(const char *name, const char *got, long n, const char *want, size_t wn)
{
    bool ok = n == (long)wn && !u_memcmp(got, want, wn);
    char detail[300], g[128], w[128];
    render(g, sizeof(g), got, n < 0 ? 0 : n);
    render(w, sizeof(w), want, (long)wn);
    const char *parts[] = { "got \"", g, "\" want \"", w, "\"" };
    size_t o = 0;
    for (const char *p : parts)
        for (size_t i = 0; p[i] && o + 1 < sizeof(detail); i++)
            detail[o++] = p[i];
    detail[o] = '\0';
    check_true(name, ok, detail);
}

// A pair whose slave is opened O_RDWR | O_NOCTTY. devpts goes on /dev/pts
// and /dev/ptmx into whatever /dev is there: a devtmpfs mount over /dev
// would hide the archive's /dev/console from the programs after this one.
long open_pair(t_pty *p)
{
    long r = t_mount_fs("/dev/pts", "devpts");
    if (r < 0)
        return r;
    r = p_mknod("/dev/ptmx", 0020666, (5 << 8) | 2);
    if (r < 0 && r != -EEXIST)
        return r;
    return t_open_pair(p, T_O_NOCTTY);
}

struct mode {
    tcflag_t iset, iclr, oset, oclr, lset, lclr;
};

long apply(int fd, const mode &m, int cc_idx = -1, cc_t cc_val = 0)
{
    struct termios t;
    long r = t_tcgetattr(fd, &t);
    if (r < 0)
        return r;
    t.c_iflag = (t.c_iflag | m.iset) & ~m.iclr;
    t.c_oflag = (t.c_oflag | m.oset) & ~m.oclr;
    t.c_lflag = (t.c_lflag | m.lset) & ~m.lclr;
    if (cc_idx >= 0)
        t.c_cc[cc_idx] = cc_val;
    return t_tcsetattr(fd, TCSANOW, &t);
}

// Typed input on the master: what the master sees echoed and what one
// read of the slave returns.
struct edit_case {
    const char *name;
    mode m;
    const char *typed;
    const char *echo;
    const char *line;
    long line_len;   // -1: strlen(line)
    int cc_idx;
    cc_t cc_val;
};

constexpr tcflag_t CANON_ECHO = ICANON | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL | IEXTEN;

const edit_case edit_cases[] = {
    { "erase after a control character takes its two columns",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "ab\x01\x7f\x7f\n", "ab^A\b \b\b \b\b \b\r\n", "a\n", -1, -1, 0 },
    { "word erase takes trailing blanks and one word",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "foo bar  \x17\n", "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n",
      "foo \n", -1, -1, 0 },
    { "word erase of blanks only",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "  \x17x\n", "  \b \b\b \bx\r\n", "x\n", -1, -1, 0 },
    { "kill with ECHOK echoes the kill character and a newline",
      { 0, 0, 0, 0, CANON_ECHO, ECHOKE }, "abc\x15x\n", "abc^U\r\nx\r\n", "x\n", -1, -1, 0 },
    { "kill with ECHOKE erases visibly",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "abc\x15x\n", "abc\b \b\b \b\b \bx\r\n", "x\n", -1, -1, 0 },
    { "kill without ECHO", { 0, 0, 0, 0, ICANON, ECHO | ECHONL }, "abc\x15x\n", "", "x\n", -1, -1, 0 },
    { "erase of a tab after two characters",
      { 0, 0, 0, TABDLY, CANON_ECHO, 0 }, "ab\t\x7f\n", "ab\t\b\b\b\b\b\b\r\n", "ab\n", -1, -1, 0 },
    { "erase of the second of two tabs",
      { 0, 0, 0, TABDLY, CANON_ECHO, 0 }, "\t\t\x7f\n", "\t\t\b\b\b\b\b\b\b\b\r\n", "\t\n", -1, -1, 0 },
    { "erase of a three-byte character with IUTF8",
      { IUTF8, 0, 0, 0, CANON_ECHO, 0 }, "x\xe2\x82\xac\x7f\n", "x\xe2\x82\xac\b \b\r\n", "x\n", -1, -1, 0 },
    { "erase without ECHOE echoes the erase character",
      { 0, 0, 0, 0, CANON_ECHO, ECHOE | ECHOCTL }, "ab\x7f\n", "ab\x7f\r\n", "a\n", -1, -1, 0 },
    { "erase with ECHOPRT", { 0, 0, 0, 0, CANON_ECHO | ECHOPRT, 0 }, "abc\x7f\x7f" "d\n",
      "abc\\cb/d\r\n", "ad\n", -1, -1, 0 },
    { "EOF after text ends the line without itself",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "ab\x04", "ab", "ab", -1, -1, 0 },
    { "EOF at the start of a line reads as end of file",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "\x04", "", "", 0, -1, 0 },
    { "EOL ends the line and is read", { 0, 0, 0, 0, CANON_ECHO, 0 }, "ab!", "ab!", "ab!", -1, VEOL, '!' },
    { "EOL2 needs IEXTEN", { 0, 0, 0, 0, ICANON | ECHO, IEXTEN }, "ab#\n", "ab#\r\n", "ab#\n", -1, VEOL2, '#' },
    { "literal next takes the erase character",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "a\x16\x7f\n", "a^\b^?\r\n", "a\x7f\n", -1, -1, 0 },
    { "reprint echoes the line again", { 0, 0, 0, 0, CANON_ECHO, 0 }, "ab\x12\n", "ab^R\r\nab\r\n", "ab\n",
      -1, -1, 0 },
    { "ECHONL without ECHO", { 0, 0, 0, 0, ICANON | ECHONL, ECHO }, "ab\n", "\r\n", "ab\n", -1, -1, 0 },
    { "ECHOCTL shows control characters in caret form",
      { 0, 0, 0, 0, CANON_ECHO, 0 }, "\x01\x1b\n", "^A^[\r\n", "\x01\x1b\n", -1, -1, 0 },
    { "without ECHOCTL control characters echo as themselves",
      { 0, 0, 0, 0, CANON_ECHO, ECHOCTL }, "\x01\n", "\x01\r\n", "\x01\n", -1, -1, 0 },
    { "ICRNL turns a carriage return into a line end",
      { ICRNL, 0, 0, 0, CANON_ECHO, 0 }, "ab\r", "ab\r\n", "ab\n", -1, -1, 0 },
    { "IGNCR drops carriage returns", { IGNCR, ICRNL, 0, 0, ICANON, ECHO }, "a\rb\n", "", "ab\n", -1, -1, 0 },
    { "INLCR in raw input", { INLCR, ICRNL, 0, 0, 0, ICANON | ECHO }, "a\nb", "", "a\rb", -1, VMIN, 3 },
    { "IUCLC with IEXTEN folds to lower case", { IUCLC, 0, 0, 0, ICANON | IEXTEN, ECHO }, "AbC\n", "",
      "abc\n", -1, -1, 0 },
    { "ISTRIP clears the eighth bit", { ISTRIP, 0, 0, 0, ICANON, ECHO }, "\xe1\n", "", "a\n", -1, -1, 0 },
    { "PARMRK doubles a received 0xff", { PARMRK, 0, 0, 0, 0, ICANON | ECHO }, "\xff", "", "\xff\xff", 2,
      VMIN, 2 },
    { "ECHO in raw mode", { 0, 0, 0, 0, ECHO, ICANON }, "ab", "ab", "ab", -1, VMIN, 2 },
};

void run_edit_case(const edit_case &c)
{
    t_pty p;
    long r = open_pair(&p);
    if (r < 0) {
        check(c.name, r, 0);
        return;
    }
    r = apply(p.slave, c.m, c.cc_idx, c.cc_val);
    if (r < 0) {
        check(c.name, r, 0);
        t_close_pty(&p);
        return;
    }
    size_t tn = slen(c.typed);
    check("type input", p_write(p.master, c.typed, tn), (long)tn);

    static char echo[512], line[8192];
    size_t en = slen(c.echo);
    long n = collect(p.master, echo, sizeof(echo), en, PATIENCE_MS);
    check_bytes(c.name, echo, n, c.echo, en);

    size_t ln = c.line_len < 0 ? slen(c.line) : (size_t)c.line_len;
    n = t_read_timeout(p.slave, line, sizeof(line), PATIENCE_MS);
    check_bytes(c.name, line, n, c.line, ln);
    t_close_pty(&p);
}

struct out_case {
    const char *name;
    mode m;
    const char *written;
    const char *wire;
};

const out_case out_cases[] = {
    { "ONLCR maps newline to CR NL", { 0, 0, OPOST | ONLCR, 0, 0, 0 }, "a\nb", "a\r\nb" },
    { "OCRNL maps CR to NL", { 0, 0, OPOST | OCRNL, ONLCR, 0, 0 }, "a\rb", "a\nb" },
    { "ONOCR drops CR in column 0", { 0, 0, OPOST | ONOCR, ONLCR, 0, 0 }, "\rab\r", "ab\r" },
    { "ONLRET resets the column for ONOCR", { 0, 0, OPOST | ONOCR | ONLRET, ONLCR, 0, 0 }, "ab\n\r", "ab\n" },
    { "tab expansion to the next stop", { 0, 0, OPOST | XTABS, 0, 0, 0 }, "ab\tc", "ab      c" },
    { "OLCUC folds to upper case", { 0, 0, OPOST | OLCUC, 0, 0, 0 }, "aB1", "AB1" },
    { "without OPOST bytes pass as they are", { 0, 0, ONLCR, OPOST, 0, 0 }, "a\n\t", "a\n\t" },
};

void run_out_case(const out_case &c)
{
    t_pty p;
    long r = open_pair(&p);
    if (r < 0) {
        check(c.name, r, 0);
        return;
    }
    check("output settings", apply(p.slave, c.m), 0);
    size_t wn = slen(c.written);
    check("write on the slave", p_write(p.slave, c.written, wn), (long)wn);
    static char wire[256];
    size_t want = slen(c.wire);
    long n = collect(p.master, wire, sizeof(wire), want, PATIENCE_MS);
    check_bytes(c.name, wire, n, c.wire, want);
    t_close_pty(&p);
}

// A raw slave with the given MIN and TIME.
long open_raw(t_pty *p, int min, int time)
{
    long r = open_pair(p);
    if (r < 0)
        return r;
    struct termios t;
    t_tcgetattr(p->slave, &t);
    t_cfmakeraw(&t);
    t.c_cc[VMIN] = (cc_t)min;
    t.c_cc[VTIME] = (cc_t)time;
    return t_tcsetattr(p->slave, TCSANOW, &t);
}

long ms_between(long long from, long long to)
{
    return (long)((to - from) / 1000000);
}

// VTIME counts in timer ticks: a wait may end up to one tick (10 ms at the
// most) short of the time the clock measures.
constexpr long TICK_MS = 10;

// The writer of a timed read, a child: once the reader sleeps in its read,
// it waits delay_ms, notes the time and writes, in a page that both share.
struct late_writer {
    int fd;
    int delay_ms;
    const char *bytes;
    bool insert;        // TIOCSTI on the reader's slave instead of a write
    long long wrote_ns;
};

late_writer *writer_page()
{
    static late_writer *w;
    if (!w) {
        void *p = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
        w = (unsigned long)p >= 0xfffff000UL ? nullptr : (late_writer *)p;
    }
    return w;
}

int write_later(late_writer *w)
{
    u_wait_asleep(u_getppid());
    if (w->delay_ms)
        p_sleep_ms(w->delay_ms);
    w->wrote_ns = p_now_ns();
    if (w->insert)
        return t_ioctlp(w->fd, TIOCSTI, w->bytes) == 0 ? 0 : 1;
    size_t n = slen(w->bytes);
    return p_write(w->fd, w->bytes, n) == (long)n ? 0 : 1;
}

void on_alarm(int) {}

// Reads fd under an alarm: a read that never returns fails with -EINTR.
long read_guarded(int fd, char *buf, size_t n)
{
    p_handle(SIGALRM, on_alarm);
    u_sys(__NR_alarm, PATIENCE_S);
    long r = p_read(fd, buf, n);
    u_sys(__NR_alarm, 0);
    return r;
}

// A read of rfd while a child writes: the read's result and when things
// happened.
struct timed_read {
    long r;
    long long start_ns, end_ns, wrote_ns;
};

timed_read read_with_writer(int rfd, char *buf, size_t n, const late_writer &how)
{
    timed_read t = { -ENOMEM, 0, 0, 0 };
    late_writer *w = writer_page();
    if (!w)
        return t;
    *w = how;
    w->wrote_ns = 0;
    long pid = u_fork();
    if (pid == 0)
        u_exit(write_later(w));
    t.start_ns = p_now_ns();
    t.r = read_guarded(rfd, buf, n);
    t.end_ns = p_now_ns();
    int status = -1;
    u_waitpid(pid, &status, 0);
    t.wrote_ns = w->wrote_ns;
    check("  the writer", status, 0);
    return t;
}

// Input typed on the master reaches the slave's discipline through a
// worker: wait for what it shows, not for a time.
bool wait_readable(int fd)
{
    struct pollfd pfd = { fd, POLLIN, 0 };
    return p_poll(&pfd, 1, PATIENCE_MS) == 1;
}

bool wait_writable(int fd)
{
    struct pollfd pfd = { fd, POLLOUT, 0 };
    return p_poll(&pfd, 1, PATIENCE_MS) == 1;
}

// A stopped terminal offers no room for output.
bool wait_stopped(int fd)
{
    for (int i = 0; i < PATIENCE_MS; i++) {
        struct pollfd pfd = { fd, POLLOUT, 0 };
        if (p_poll(&pfd, 1, 0) == 0)
            return true;
        p_sleep_ms(1);
    }
    return false;
}

void min_time()
{
    char buf[16];
    t_pty p;

    // MIN 0, TIME 0: a poll of what is there.
    check("raw 0/0", open_raw(&p, 0, 0), 0);
    check("MIN 0 TIME 0 with nothing returns 0 at once", read_guarded(p.slave, buf, sizeof(buf)), 0);
    p_write(p.master, "xy", 2);
    check_true("xy arrives", wait_readable(p.slave), "poll");
    check("MIN 0 TIME 0 returns what is there", p_read(p.slave, buf, sizeof(buf)), 2);
    t_close_pty(&p);

    // MIN 0, TIME 5: half a second for the first byte, then 0.
    check("raw 0/5", open_raw(&p, 0, 5), 0);
    // Counted in the kernel's own ticks (times() is jiffies in hundredths):
    // a tick the host delayed, which the kernel then catches up on at once,
    // shortens the wait on any other clock, never in ticks.
    unsigned long j0 = (unsigned long)u_sys(__NR_times, 0);
    check("MIN 0 TIME 5 times out with 0", read_guarded(p.slave, buf, sizeof(buf)), 0);
    unsigned long j1 = (unsigned long)u_sys(__NR_times, 0);
    check_ms("MIN 0 TIME 5 waits its 0.5 s", (long)(j1 - j0) * 10, 500 - TICK_MS, -1);
    t_close_pty(&p);

    // A byte that comes while the read waits ends the wait with it: it is
    // put straight into the discipline, the read waits the longest TIME
    // there is (25.5 s), and it must return within 20 s of the byte, where
    // waiting out its time would take it past 25 s. A machine so slow that
    // the writer comes only after TIME shows the other half of the rule
    // instead: the read ends at its time with nothing.
    check("raw 0/255", open_raw(&p, 0, 255), 0);
    timed_read t = read_with_writer(p.slave, buf, sizeof(buf), { p.slave, 0, "q", true, 0 });
    if (ms_between(t.start_ns, t.wrote_ns) < 25500 - TICK_MS) {
        check("MIN 0 TIME 255 returns the byte that comes", t.r, 1);
        check_ms("  soon after it comes", ms_between(t.wrote_ns, t.end_ns), 0, 20000);
    } else if (t.wrote_ns >= t.end_ns) {
        check("MIN 0 TIME 255 returns 0 when the byte comes too late", t.r, 0);
        check_ms("  at its time", ms_between(t.start_ns, t.end_ns), 25500 - TICK_MS, -1);
    } else {
        // The byte and the time came together: either ends the read.
        check_true("MIN 0 TIME 255 with the byte at its time", t.r == 0 || t.r == 1, "result");
    }
    t_close_pty(&p);

    // MIN 3, TIME 0: three bytes, however long it takes.
    check("raw 3/0", open_raw(&p, 3, 0), 0);
    p_write(p.master, "ab", 2);
    int queued = -1;
    for (int i = 0; i < PATIENCE_MS && queued < 2; i++) {
        t_ioctlp(p.slave, FIONREAD, &queued);
        if (queued < 2)
            p_sleep_ms(1);
    }
    check("two bytes arrive", queued, 2);
    struct pollfd pfd = { p.slave, POLLIN, 0 };
    check("poll: two of three bytes are not readable", p_poll(&pfd, 1, 0), 0);
    t = read_with_writer(p.slave, buf, sizeof(buf), { p.master, 300, "c", false, 0 });
    check("MIN 3 TIME 0 waits for the third byte", t.r, 3);
    check_ms("MIN 3 TIME 0 waited for the writer", ms_between(t.wrote_ns, t.end_ns), 0, -1);
    t_close_pty(&p);

    // MIN 3, TIME 2: the inter-byte timer runs after the first byte.
    check("raw 3/2", open_raw(&p, 3, 2), 0);
    t = read_with_writer(p.slave, buf, sizeof(buf), { p.master, 300, "ab", false, 0 });
    check("MIN 3 TIME 2 returns 2 bytes after the gap", t.r, 2);
    check_ms("MIN 3 TIME 2 waited for the first byte, then 0.2 s", ms_between(t.wrote_ns, t.end_ns),
             200 - TICK_MS, -1);
    t_close_pty(&p);
}

void flow_control()
{
    t_pty p;
    char buf[16];
    check("pty for IXON", open_pair(&p), 0);
    check("IXON on, echo off", apply(p.slave, { IXON, IXANY, 0, 0, 0, ECHO }), 0);
    check("STOP typed", p_write(p.master, "\x13", 1), 1);
    check_true("STOP seen", wait_stopped(p.slave), "poll");
    check("O_NONBLOCK on the slave", p_fcntl(p.slave, 4 /* F_SETFL */, P_O_NONBLOCK), 0);
    check("a stopped terminal takes no output", p_write(p.slave, "x", 1), -EAGAIN);
    check("START typed", p_write(p.master, "\x11", 1), 1);
    check_true("START seen", wait_writable(p.slave), "poll");
    check("output flows after START", p_write(p.slave, "x", 1), 1);
    check("the byte arrives", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 1);
    int queued = -1;
    check("FIONREAD after STOP and START", t_ioctlp(p.slave, FIONREAD, &queued), 0);
    check("STOP and START are not queued", queued, 0);

    check("IXANY", apply(p.slave, { IXON | IXANY, 0, 0, 0, 0, ICANON | ECHO }), 0);
    p_write(p.master, "\x13", 1);
    check_true("STOP seen again", wait_stopped(p.slave), "poll");
    check("stopped again", p_write(p.slave, "y", 1), -EAGAIN);
    p_write(p.master, "k", 1);
    check_true("k seen", wait_writable(p.slave), "poll");
    check("any character restarts with IXANY", p_write(p.slave, "y", 1), 1);
    check("the byte arrives after IXANY", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 1);
    p_write(p.master, "\x13", 1);
    check_true("STOP seen before INTR", wait_stopped(p.slave), "poll");
    p_write(p.master, "\x03", 1);
    check_true("INTR seen", wait_writable(p.slave), "poll");
    check("INTR restarts output through its flush", p_write(p.slave, "y", 1), 1);
    t_close_pty(&p);
}

void counts_and_limits()
{
    t_pty p;
    int n = -1;
    static char buf[8192];

    check("pty for FIONREAD", open_pair(&p), 0);
    check("canonical, no echo", apply(p.slave, { 0, 0, 0, 0, ICANON, ECHO }), 0);
    p_write(p.master, "ab\n\x04xy", 6);
    check_true("the first line arrives", wait_readable(p.slave), "poll");
    check("FIONREAD", t_ioctlp(p.slave, FIONREAD, &n), 0);
    check("FIONREAD counts completed lines without EOF marks", n, 3);
    check("FIONREAD bad pointer", t_ioctl(p.slave, FIONREAD, (long)P_KADDR), -EFAULT);

    // A partial line is not readable.
    check("O_NONBLOCK on", p_fcntl(p.slave, 4 /* F_SETFL */, P_O_NONBLOCK), 0);
    check("first line", p_read(p.slave, buf, sizeof(buf)), 3);
    check("EOF-only line reads 0", p_read(p.slave, buf, sizeof(buf)), 0);
    check("partial line with O_NONBLOCK", p_read(p.slave, buf, sizeof(buf)), -EAGAIN);
    check("end the partial line", p_write(p.master, "\n", 1), 1);
    check_true("the line ends", wait_readable(p.slave), "poll");
    check("read of a line into kernel memory", p_read(p.slave, (void *)P_KADDR, 8), -EFAULT);
    check("O_NONBLOCK off", p_fcntl(p.slave, 4, 0), 0);
    t_close_pty(&p);

    // A line holds at most 4095 bytes and its end; erase still works.
    check("pty for the line limit", open_pair(&p), 0);
    check("canonical, no echo", apply(p.slave, { 0, 0, 0, 0, ICANON, ECHO }), 0);
    static char xs[5000];
    for (char &c : xs)
        c = 'x';
    check("type 5000 bytes", p_write(p.master, xs, sizeof(xs)), (long)sizeof(xs));
    p_write(p.master, "\x7f\n", 2);
    // Past the limit the bytes go one at a time: the longest delivery here.
    long r = t_read_timeout(p.slave, buf, sizeof(buf), 5 * PATIENCE_MS);
    check("the line is cut to 4095 bytes, less one erased", r, 4095);
    check_true("the line ends with its newline", r > 0 && buf[r - 1] == '\n', "last byte");
    p_write(p.master, "ok\n", 3);
    check("the next line is whole", t_read_timeout(p.slave, buf, sizeof(buf), PATIENCE_MS), 3);
    check_bytes("the next line", buf, 3, "ok\n", 3);
    t_close_pty(&p);

    // A short read takes part of a line; the next read the rest.
    check("pty for short reads", open_pair(&p), 0);
    check("canonical, no echo", apply(p.slave, { 0, 0, 0, 0, ICANON, ECHO }), 0);
    p_write(p.master, "hello\n", 6);
    check("3-byte read of a line", t_read_timeout(p.slave, buf, 3, PATIENCE_MS), 3);
    check("the rest of the line", t_read_timeout(p.slave, buf, sizeof(buf), PATIENCE_MS), 3);
    check_bytes("rest", buf, 3, "lo\n", 3);
    t_close_pty(&p);
}

void signal_chars()
{
    t_pty p;
    static char buf[64];
    check("pty for INTR", open_pair(&p), 0);
    check("ISIG, canonical, echo", apply(p.slave, { 0, 0, 0, 0, ISIG | CANON_ECHO, NOFLSH }), 0);
    p_write(p.master, "ab", 2);
    check("echo before INTR", collect(p.master, buf, sizeof(buf), 2, PATIENCE_MS), 2);
    p_write(p.master, "\x03", 1);
    check("INTR echoes in caret form", collect(p.master, buf, sizeof(buf), 2, PATIENCE_MS), 2);
    check_bytes("INTR echo", buf, 2, "^C", 2);
    p_write(p.master, "c\n", 2);
    check("INTR discarded the pending input", t_read_timeout(p.slave, buf, sizeof(buf), PATIENCE_MS), 2);
    check_bytes("line after INTR", buf, 2, "c\n", 2);

    check("NOFLSH", apply(p.slave, { 0, 0, 0, 0, NOFLSH, 0 }), 0);
    p_write(p.master, "ab\x03" "c\n", 5);
    check("with NOFLSH INTR keeps the input", t_read_timeout(p.slave, buf, sizeof(buf), PATIENCE_MS), 4);
    check_bytes("line with NOFLSH", buf, 4, "abc\n", 4);
    t_close_pty(&p);
}

} // namespace

int main(int, char **, char **)
{
    // The writers of the timed reads see the reader's state in /proc.
    long proc = t_mount_fs_fresh("/proc", "proc");
    check_true("/proc mounted", proc >= 0, "mount failed");
    for (const edit_case &c : edit_cases)
        run_edit_case(c);
    for (const out_case &c : out_cases)
        run_out_case(c);
    min_time();
    flow_control();
    counts_and_limits();
    signal_chars();
    if (proc == 1)
        check("unmount /proc", t_umount("/proc"), 0);
    return all_ok ? 0 : 1;
}
