// In-kernel tests of the screen devices /dev/vcs* and /dev/vcsa* and of the
// selection with its paste and its word table, on a second console the cases
// write themselves.
#include "vt_ktest_fixture.h"
#include <tovra/selection.h>
#include <tovra/kthread.h>
#include <tovra/poll.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/termbits.h>
#include <uapi/tovra/stat.h>
#include <tovra/kdev_t.h>

using namespace vt_ktest;

namespace {

// Console 1 (tty2) in front, cleared, in raw mode, with text at the top.
struct console2 {
    ktest_fs::mounted_fs devfs{ DEVDIR, "devtmpfs" };
    node tty{ "tty2" };
    bool ok = false;
    console2(const char *text = "")
    {
        if (devfs.err || !tty.f)
            return;
        struct termios tio;
        if (tty.ioctl(TCGETS, &tio))
            return;
        tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        tio.c_iflag &= ~(ICRNL | IXON);
        tio.c_oflag &= ~OPOST;
        if (tty.ioctl(TCSETS, &tio))
            return;
        set_console(1);
        if (!sleep_until([] { return fg_console == 1; }, 10))
            return;
        write("\033[H\033[2J");
        write(text);
        drain();
        ok = true;
    }
    ~console2()
    {
        console_lock();
        clear_selection();
        console_unlock();
        set_console(0);
        sleep_until([] { return fg_console == 0; }, 10);
    }
    void write(const char *s) { tty.write(s, strlen(s), 0); }
    void drain()
    {
        char buf[256];
        while (tty.read(buf, sizeof(buf)) > 0)
            ;
    }
    struct vc_data *vc() { return vc_cons[1].d; }
};

u16 cell(struct vc_data *vc, unsigned int i)
{
    return ((const u16 *)vc->vc_origin)[i];
}

} // namespace

KTEST(vcs, vcsa_reads_header_and_cells_and_odd_positions)
{
    console2 c("AB");
    KASSERT(c.ok);
    struct vc_data *vc = c.vc();
    unsigned int cells = vc->vc_rows * vc->vc_cols;
    static unsigned char buf[2 * 132 * 60 + 8];
    node vcsa("vcsa2");
    KASSERT(vcsa.f, "vcsa2: %ld", vcsa.err);
    ssize_t n = vcsa.read(buf, sizeof(buf), 0);
    KEXPECT_EQ(n, (ssize_t)(4 + 2 * cells), "%ux%u", vc->vc_cols, vc->vc_rows);
    KEXPECT_EQ(buf[0], vc->vc_rows);
    KEXPECT_EQ(buf[1], vc->vc_cols);
    KEXPECT_EQ(buf[2], 2u, "cursor column after \"AB\"");
    KEXPECT_EQ(buf[3], 0u);
    KEXPECT_EQ(buf[4], 'A');
    KEXPECT_EQ(buf[6], 'B');
    for (unsigned int i = 0; i < cells; i++) {
        u16 w = cell(vc, i);
        if (buf[4 + 2 * i] != (w & 0xff) || buf[5 + 2 * i] != (w >> 8)) {
            KEXPECT(false, "cell %u: %02x %02x vs %04x", i, buf[4 + 2 * i], buf[5 + 2 * i], w);
            break;
        }
    }
    // From position 5 the attribute of cell 0 comes first.
    KEXPECT_EQ(vcsa.read(buf, 3, 5), 3);
    KEXPECT_EQ(buf[0], cell(vc, 0) >> 8);
    KEXPECT_EQ(buf[1], 'B');
    // The foreground device shows the same console now; vcs gives glyphs.
    node fg("vcsa"), vcs("vcs2");
    KASSERT(fg.f && vcs.f);
    KEXPECT_EQ(fg.read(buf, 8, 0), 8);
    KEXPECT_EQ(buf[4], 'A');
    KEXPECT_EQ(vcs.read(buf, 4, 0), 4);
    KEXPECT(!memcmp(buf, "AB  ", 4));
    // Past the end: nothing; negative: refused.
    KEXPECT_EQ(vcs.read(buf, 4, cells), 0);
    KEXPECT_EQ(vcs.read(buf, 4, -1), -EINVAL);
}

KTEST(vcs, writes_change_cells_and_only_numbered_devices_move_the_cursor)
{
    console2 c;
    KASSERT(c.ok);
    struct vc_data *vc = c.vc();
    unsigned int cells = vc->vc_rows * vc->vc_cols;
    node vcs("vcs2"), vcsa("vcsa2"), fg("vcsa");
    KASSERT(vcs.f && vcsa.f && fg.f);
    u16 attr0 = cell(vc, 0) & 0xff00;
    KEXPECT_EQ(vcs.write("XY", 2, 0), 2);
    KEXPECT_EQ(cell(vc, 0), attr0 | 'X');
    KEXPECT_EQ(cell(vc, 1) & 0xff, 'Y');
    // An odd start writes an attribute, a trailing odd byte only a glyph.
    const unsigned char cellbytes[] = { 0x1e, 'P', 0x2f, 'Q' };
    KEXPECT_EQ(vcsa.write(cellbytes, 4, 5), 4);
    KEXPECT_EQ(cell(vc, 0), 0x1e00 | 'X');
    KEXPECT_EQ(cell(vc, 1), 0x2f00 | 'P');
    KEXPECT_EQ(cell(vc, 2) & 0xff, 'Q');
    // Header bytes 2 and 3 place the cursor of console 1 only.
    const unsigned char xy[] = { 7, 3 };
    KEXPECT_EQ(vcsa.write(xy, 2, 2), 2);
    KEXPECT_EQ(vc->vc_x, 7u);
    KEXPECT_EQ(vc->vc_y, 3u);
    const unsigned char xy2[] = { 1, 1 };
    KEXPECT_EQ(fg.write(xy2, 2, 2), 2);
    KEXPECT_EQ(vc->vc_x, 7u, "the foreground device does not move it");
    // Beyond the size: refused; at the end: cut to nothing.
    KEXPECT_EQ(vcs.write("Z", 1, cells + 1), -EINVAL);
    KEXPECT_EQ(vcs.write("Z", 1, -1), -EINVAL);
    KEXPECT_EQ(vcs.write("ZZ", 2, cells - 1), 1);
    KEXPECT_EQ(cell(vc, cells - 1) & 0xff, 'Z');
    // A write is a change a poller sees; a read takes it back.
    static unsigned char buf[8];
    unsigned int mask = vcs.f->f_op->poll(vcs.f, nullptr);
    KEXPECT_EQ(mask, 0x14fu, "nothing read yet");
    KEXPECT_EQ(vcs.read(buf, 1, 0), 1);
    mask = vcs.f->f_op->poll(vcs.f, nullptr);
    KEXPECT_EQ(mask, 0x145u, "after the read");
    KEXPECT_EQ(vcs.write("W", 1, 0), 1);
    mask = vcs.f->f_op->poll(vcs.f, nullptr);
    KEXPECT_EQ(mask, 0x14fu, "after the write");
}

KTEST(vcs, consoles_that_do_not_exist_do_not_open)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(!devfs.err);
    KASSERT(!vc_cons_allocated(40));
    // The node of an unallocated console is not made; the number is refused.
    long r;
    {
        ktest_fs::kernel_ds ds;
        r = sys_mknod(as_user_ptr("/ktest_vt_dev/vcs41"), S_IFCHR | 0600, new_encode_dev(MKDEV(7, 41)));
    }
    KEXPECT(r == 0 || r == -EEXIST, "mknod %ld", r);
    node v41("vcs41"), fg("vcs"), fga("vcsa");
    KEXPECT(!v41.f && v41.err == -ENXIO, "err %ld", v41.err);
    KEXPECT(fg.f && fga.f, "the foreground devices always open");
}

namespace {

int select(int xs, int ys, int xe, int ye, int mode, struct tty_struct *tty)
{
    struct tiocl_selection s = { (u16)xs, (u16)ys, (u16)xe, (u16)ye, (u16)mode };
    console_lock();
    int rc = set_selection_kernel(&s, tty);
    console_unlock();
    return rc;
}

// The selection's text as a paste into tty2 delivers it.
size_t paste(console2 &c, char *out, size_t n)
{
    c.drain();
    if (paste_selection(c.tty.tty()))
        return 0;
    size_t got = 0;
    for (int i = 0; i < 100; i++) {
        ssize_t r = c.tty.read(out + got, n - 1 - got);
        if (r > 0)
            got += r;
        else if (got)
            break;
    }
    out[got] = 0;
    return got;
}

} // namespace

KTEST(selection, words_lines_and_characters)
{
    console2 c("foo_bar baz\r\nline two   \r\nxyz");
    KASSERT(c.ok);
    struct tty_struct *tty = c.tty.tty();
    char text[256];
    struct Case {
        int xs, ys, xe, ye, mode;
        const char *want;
    };
    const Case cases[] = {
        { 6, 1, 6, 1, TIOCL_SELWORD, "foo_bar" },          // from inside "bar"
        { 10, 1, 10, 1, TIOCL_SELWORD, "baz" },
        { 3, 2, 3, 2, TIOCL_SELLINE, "line two\r" },       // trailing blanks become CR
        { 1, 1, 3, 1, TIOCL_SELCHAR, "foo" },
        { 3, 1, 1, 1, TIOCL_SELCHAR, "foo" },              // ends given backwards
        { 1, 3, 2, 3, TIOCL_SELCHAR, "xy" },
        { 8, 2, 10, 2, TIOCL_SELCHAR, "o\r" },            // blanks to the row's end
    };
    for (const Case &k : cases) {
        KEXPECT_EQ(select(k.xs, k.ys, k.xe, k.ye, k.mode, tty), 0, "mode %d at %d,%d", k.mode, k.xs, k.ys);
        paste(c, text, sizeof(text));
        KEXPECT(!strcmp(text, k.want), "mode %d at %d,%d: \"%s\"", k.mode, k.xs, k.ys, text);
    }
    // Off the screen and zero: held to the screen's last cells, no fault.
    const u16 far[] = { 0, 1, 200, 65535 };
    for (u16 x : far)
        for (u16 y : far)
            KEXPECT_EQ(select(x, y, 65535, 65535, TIOCL_SELCHAR, tty), 0, "%u,%u", x, y);
    KEXPECT_EQ(select(1, 1, 1, 1, 5, tty), -EINVAL);
    KEXPECT_EQ(select(1, 1, 1, 1, 17, tty), -EINVAL, "mouse report asked, reporting off");
    KEXPECT_EQ(select(1, 1, 1, 1, TIOCL_SELPOINTER, tty), 0);
    KEXPECT_EQ(select(1, 1, 1, 1, TIOCL_SELCLEAR, tty), 0);
    KEXPECT(vc_is_sel(c.vc()));
}

KTEST(selection, unicode_keyboard_stores_utf8)
{
    console2 c("\033%G\xc3\xa9t\xc3\xa9");
    KASSERT(c.ok);
    KASSERT(vt_do_kdskbmode(1, K_UNICODE) == 0);
    char text[64];
    KEXPECT_EQ(select(1, 1, 3, 1, TIOCL_SELCHAR, c.tty.tty()), 0);
    paste(c, text, sizeof(text));
    KEXPECT(!strcmp(text, "\xc3\xa9t\xc3\xa9"), "\"%s\"", text);
    KEXPECT_EQ(vt_do_kdskbmode(1, K_XLATE), 0);
    KEXPECT_EQ(select(1, 1, 1, 1, TIOCL_SELCHAR, c.tty.tty()), 0);
    paste(c, text, sizeof(text));
    KEXPECT_EQ((unsigned char)text[0], 0xe9u, "8-bit form");
    c.write("\033%@");
}

namespace {

struct paste_race {
    struct tty_struct *tty;
    atomic_t stop;
    atomic_t done;
    atomic_t pastes;
};

// Replaces the selection over and over: row 1 holds a's, row 2 b's.
int reselect(void *p)
{
    auto *r = (paste_race *)p;
    for (int i = 0; !atomic_read(&r->stop); i++) {
        select(1, 1 + (i & 1), 40, 1 + (i & 1), TIOCL_SELCHAR, r->tty);
        if (i % 16 == 0)
            yield();
    }
    atomic_inc(&r->done);
    return wait_for_stop();
}

int paster(void *p)
{
    auto *r = (paste_race *)p;
    while (!atomic_read(&r->stop)) {
        paste_selection(r->tty);
        atomic_inc(&r->pastes);
        msleep(1);
    }
    atomic_inc(&r->done);
    return wait_for_stop();
}

} // namespace

KTEST(selection, paste_never_reads_a_replaced_buffer)
{
    static char rows[200];
    memset(rows, 'a', 40);
    memcpy(rows + 40, "\r\n", 2);
    memset(rows + 42, 'b', 40);
    rows[82] = 0;
    console2 c(rows);
    KASSERT(c.ok);
    paste_race r = { c.tty.tty() };
    KASSERT(select(1, 1, 40, 1, TIOCL_SELCHAR, r.tty) == 0);
    struct task_struct *t[3];
    int (*fns[])(void *) = { reselect, paster, paster };
    for (int i = 0; i < 3; i++) {
        t[i] = kthread_create(fns[i], &r, "ktest-paste/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)((i + 1) % num_online_cpus()));
        wake_up_process(t[i]);
    }
    // Each paste delivers 40 equal letters; two pasters may interleave only
    // at the line discipline's chunks, so count letters, not blocks.
    static char buf[1024];
    unsigned long a = 0, b = 0, other = 0;
    auto consume = [&] {
        ssize_t n = c.tty.read(buf, sizeof(buf));
        for (ssize_t i = 0; i < n; i++)
            buf[i] == 'a' ? a++ : buf[i] == 'b' ? b++ : other++;
    };
    sleep_until([&] { consume(); return atomic_read(&r.pastes) >= 1000; }, 60);
    atomic_set(&r.stop, 1);
    KEXPECT(sleep_until([&] { consume(); return atomic_read(&r.done) == 3; }, 30));
    for (int i = 0; i < 3; i++)
        kthread_stop(t[i]);
    sleep_until([&] { consume(); return (a + b + other) >= 40ul * atomic_read(&r.pastes); }, 10);
    KEXPECT_EQ(other, 0ul, "a %lu b %lu after %d pastes", a, b, atomic_read(&r.pastes));
    KEXPECT_EQ(a + b, 40ul * atomic_read(&r.pastes));
    KEXPECT(a > 0 && b > 0, "both selections pasted: a %lu b %lu", a, b);
}

namespace {

struct lut_loader {
    u32 table[8];
    int ret;
    atomic_t done;
};

int load_lut(void *arg)
{
    auto *l = (lut_loader *)arg;
    {
        ktest_fs::kernel_ds ds;
        l->ret = sel_loadlut(as_user_ptr((const void *)l->table));
    }
    atomic_set(&l->done, 1);
    return wait_for_stop();
}

} // namespace

// Word selections read the word table under the console lock: a new table
// goes in under it too, never half-written beside one.
KTEST(selection, word_table_load_waits_for_the_console_lock)
{
    // The table the console starts with, so later cases find it unchanged.
    lut_loader l = { { 0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe, 0x00000000, 0x00000000,
                       0xff7fffff, 0xff7fffff },
                     -1, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::make_fifo_thread(load_lut, &l, 10, "ktest-lut");
    KASSERT(!IS_ERR(t));
    console_lock();
    wake_up_process(t);
    wait_until_asleep(t);
    bool waited = !atomic_read(&l.done);
    console_unlock();
    yield_until(&l.done, 1);
    kthread_stop(t);
    KEXPECT(waited, "the table changed beside the console lock");
    KEXPECT_EQ(l.ret, 0);
}
