// In-kernel tests of the console keyboard: keys typed by QEMU's monitor
// through the PC keyboard into tty1 and onto its screen, Alt+Fn switching,
// and function-key string updates racing the key path and the get ioctl on
// several CPUs.
#include "vt_ktest_fixture.h"
#include <tovra/input.h>
#include <tovra/keyboard.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/sysrq.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/termbits.h>
#include <x86/io.h>
#include <tovra/tty_port.h>

// The VGA console's text window (the adapter's memory as the kernel maps it).
extern "C" unsigned long vga_vram_base;

using namespace vt_ktest;

namespace {

void sendkey(const char *key)
{
    printk(KERN_ERR "KTEST MONITOR sendkey %s\n", key);
}

// Raw input without echo, so that reads return what the keyboard sent.
bool make_raw(node &t)
{
    struct termios tio;
    if (t.ioctl(TCGETS, &tio))
        return false;
    tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    tio.c_iflag &= ~(ICRNL | IXON);
    if (t.ioctl(TCSETS, &tio))
        return false;
    // Keys typed by earlier cases while no one had the terminal open wait
    // in its flip buffers: gone with the input.
    return t.ioctl(TCFLSH, (unsigned long)TCIFLUSH) == 0;
}

// The runner's reading of QEMU's text memory (pmemsave) compared with the
// row of console 0's screen that holds text: 0x5a same, 0xa5 different, 0
// when the row was not found or the display is no VGA one.
u8 runner_sees_row_with(const char *text)
{
    constexpr u16 VERDICT_PORT = 0x3ff;
    char hex[2 * 80 + 1] = {};
    unsigned long offset = 0;
    int row = -1;
    console_lock();
    struct vc_data *vc = vc_cons[0].d;
    if (conswitchp == &vga_con && vc && vc->vc_cols == 80 && fg_console == 0) {
        auto *cells = (const u16 *)vc->vc_visible_origin;
        for (unsigned int r = 0; r < vc->vc_rows && row < 0; r++) {
            char line[81];
            unsigned int n = 0;
            for (; n < 80; n++)
                line[n] = (char)(cells[r * 80 + n] & 0xff);
            line[n] = 0;
            while (n && line[n - 1] == ' ')
                line[--n] = 0;
            if (!strstr(line, text))
                continue;
            row = (int)r;
            for (unsigned int i = 0; i < n; i++)
                snprintf(hex + 2 * i, 3, "%02x", (unsigned char)line[i]);
        }
        offset = vc->vc_visible_origin - vga_vram_base;
    }
    // Kernel messages (the request among them) go to another console.
    bool other = row >= 0 && vc_allocate(8) == 0;
    console_unlock();
    if (!other)
        return 0;
    int old = vt_kmsg_redirect(9);
    outb(0, VERDICT_PORT);
    printk(KERN_INFO "KTEST SCREEN-DUMP vtkbd-typed-keys\n");
    printk(KERN_INFO "KTEST SCREEN-CHECK %#x %lu %d %s\n", VERDICT_PORT, offset, row, hex);
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(VERDICT_PORT)); waited += 10)
        msleep(10);
    vt_kmsg_redirect(old);
    console_lock();
    struct vc_data *d = vt_busy(8) ? nullptr : vc_deallocate(8);
    console_unlock();
    if (d)
        tty_port_put(&d->port);
    return verdict;
}

// Whether text stands somewhere on console 0's screen (the VGA text window
// while the console is shown).
bool on_screen(const char *text)
{
    console_lock();
    struct vc_data *vc = vc_cons[0].d;
    bool found = false;
    size_t n = strlen(text);
    if (vc) {
        auto *cells = (const u16 *)vc->vc_origin;
        unsigned int total = vc->vc_rows * vc->vc_cols;
        for (unsigned int i = 0; i + n <= total && !found; i++) {
            unsigned int j = 0;
            while (j < n && (cells[i + j] & 0xff) == (unsigned char)text[j])
                j++;
            found = j == n;
        }
    }
    console_unlock();
    return found;
}

struct reader {
    char got[256];
    size_t n = 0;
    void take(node &t)
    {
        ssize_t r = t.read(got + n, sizeof(got) - 1 - n);
        if (r > 0)
            n += r;
        got[n] = 0;
    }
};

} // namespace

KTEST(vt_keyboard, typed_keys_reach_tty1_and_its_screen)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(!devfs.err, "devtmpfs: %d", devfs.err);
    node tty1("tty1");
    KASSERT(tty1.f, "tty1: %ld", tty1.err);
    set_console(0);
    KASSERT(sleep_until([] { return fg_console == 0; }, 10), "tty1 in front");
    // Suites that typed every key before (Caps Lock among them) leave their locks.
    vt_reset_keyboard(0);
    KASSERT(tty1.ioctl(TCFLSH, (unsigned long)TCIFLUSH) == 0, "earlier input gone");
    reader r;
    // Echoed by the line discipline onto the console: the whole road back.
    const char *keys[] = { "k", "b", "d", "7", "shift-q", "ret" };
    for (const char *k : keys)
        sendkey(k);
    bool complete = sleep_until([&] { r.take(tty1); return r.n >= 6; }, 20);
    KEXPECT(complete, "read %zu bytes: \"%s\"", r.n, r.got);
    KEXPECT(!strcmp(r.got, "kbd7Q\n"), "read \"%s\"", r.got);
    KEXPECT(sleep_until([] { return on_screen("kbd7Q"); }, 10), "the echo on the screen");
    if (conswitchp == &vga_con)
        KEXPECT_EQ(runner_sees_row_with("kbd7Q"), 0x5a, "QEMU's text memory holds the echo");

    // Raw: the same keys arrive as bytes the map gives, Ctrl and Alt too.
    KASSERT(make_raw(tty1));
    r.n = 0;
    const char *raw_keys[] = { "ctrl-c", "alt-x", "f1", "up" };
    for (const char *k : raw_keys)
        sendkey(k);
    const char want[] = "\003\033x\033[[A\033[A";
    complete = sleep_until([&] { r.take(tty1); return r.n >= sizeof(want) - 1; }, 20);
    KEXPECT(complete && !memcmp(r.got, want, sizeof(want) - 1), "read %zu bytes", r.n);
}

KTEST(vt_keyboard, alt_function_keys_switch_consoles)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(!devfs.err);
    node tty2("tty2");   // allocates console 1
    KASSERT(tty2.f, "tty2: %ld", tty2.err);
    sendkey("alt-f2");
    KEXPECT(sleep_until([] { return fg_console == 1; }, 10), "fg %d", fg_console);
    sendkey("alt-f1");
    KEXPECT(sleep_until([] { return fg_console == 0; }, 10), "fg %d", fg_console);
    // A console that is not allocated is not switched to.
    sendkey("alt-f9");
    sendkey("alt-f2");
    KEXPECT(sleep_until([] { return fg_console == 1; }, 10), "fg %d", fg_console);
    set_console(0);
    KEXPECT(sleep_until([] { return fg_console == 0; }, 10));
}

namespace {

struct race {
    atomic_t setter_done;
    atomic_t finished;
    atomic_t torn;          // reads that were neither the old nor the new text
    atomic_t keys_sent;
    struct input_dev *dev;
};

int set_string(unsigned char i, const char *text)
{
    struct kbsentry s = {};
    s.kb_func = i;
    strlcpy((char *)s.kb_string, text, sizeof(s.kb_string));
    ktest_fs::kernel_ds ds;
    return vt_do_kdgkb_ioctl(KDSKBSENT, as_user_ptr(&s), 1);
}

int get_string(unsigned char i, char *out, size_t n)
{
    struct kbsentry s = {};
    s.kb_func = i;
    int rc;
    {
        ktest_fs::kernel_ds ds;
        rc = vt_do_kdgkb_ioctl(KDGKBSENT, as_user_ptr(&s), 1);
    }
    strlcpy(out, (const char *)s.kb_string, n);
    return rc;
}

// Grows and shrinks F1's string (moving every later one) and, now and
// then, a string beyond the buffer's end (a new buffer, the old freed).
int setter(void *p)
{
    auto *r = (race *)p;
    static char text[512];
    // The race needs the key path running: a typist started late (its CPU
    // busy elsewhere) would find the updates over and send nothing.
    while (!atomic_read(&r->keys_sent))
        msleep(1);
    for (int i = 0; i < 4000; i++) {
        size_t len = (i & 1) ? 400 : 3;
        memset(text, 'a' + i % 26, len);
        text[len] = 0;
        set_string(0, text);
        if (i % 500 == 0) {
            memset(text, 'z', 100 + i / 10);
            text[100 + i / 10] = 0;
            set_string((unsigned char)(200 + i / 500), text);
        }
    }
    atomic_set(&r->setter_done, 1);
    atomic_inc(&r->finished);
    return wait_for_stop();
}

int getter(void *p)
{
    auto *r = (race *)p;
    char buf[520];
    while (!atomic_read(&r->setter_done)) {
        get_string(1, buf, sizeof(buf));
        if (strcmp(buf, "\033[[B"))
            atomic_inc(&r->torn);
        get_string(29, buf, sizeof(buf));
        if (strcmp(buf, "\033[P"))
            atomic_inc(&r->torn);
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

int typist(void *p)
{
    auto *r = (race *)p;
    while (!atomic_read(&r->setter_done)) {
        input_event(r->dev, EV_KEY, KEY_F2, 1);
        input_event(r->dev, EV_SYN, SYN_REPORT, 0);
        input_event(r->dev, EV_KEY, KEY_F2, 0);
        input_event(r->dev, EV_SYN, SYN_REPORT, 0);
        atomic_inc(&r->keys_sent);
        if (atomic_read(&r->keys_sent) % 8 == 0)
            msleep(1);   // lets tty1's reader keep up
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

} // namespace

KTEST(vt_keyboard, function_string_updates_race_the_key_path_and_the_get_ioctl)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(!devfs.err);
    node tty1("tty1");
    KASSERT(tty1.f && make_raw(tty1));
    set_console(0);
    KASSERT(sleep_until([] { return fg_console == 0; }, 10));
    KASSERT(vt_do_kdskbmode(0, K_XLATE) == 0);
    KASSERT(tty1.ioctl(TCFLSH, (unsigned long)TCIFLUSH) == 0);

    race r = {};
    r.dev = input_allocate_device();
    KASSERT(r.dev);
    r.dev->name = "ktest keys";
    input_set_capability(r.dev, EV_KEY, KEY_F2);
    KASSERT(input_register_device(r.dev) == 0);

    int (*fns[])(void *) = { setter, getter, getter, typist };
    struct task_struct *t[4];
    for (int i = 0; i < 4; i++) {
        t[i] = kthread_create(fns[i], &r, "ktest-fnrace/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)(i % num_online_cpus()));
        wake_up_process(t[i]);
    }
    // tty1 is read meanwhile: every byte must belong to whole F2 strings.
    static char seen[4096];
    size_t total = 0, bad = 0;
    const char *f2 = "\033[[B";
    auto consume = [&] {
        ssize_t n = tty1.read(seen, sizeof(seen));
        for (ssize_t i = 0; i < n; i++, total++)
            if (seen[i] != f2[total % 4])
                bad++;
    };
    KEXPECT(sleep_until([&] { consume(); return atomic_read(&r.finished) == 4; }, 120),
            "threads done: %d", atomic_read(&r.finished));
    for (int i = 0; i < 4; i++)
        kthread_stop(t[i]);
    input_unregister_device(r.dev);
    // What the last keys sent is in tty1 by the time its flip work ran.
    sleep_until([&] { consume(); return total >= 4u * atomic_read(&r.keys_sent); }, 10);
    KEXPECT_EQ(atomic_read(&r.torn), 0);
    KEXPECT_EQ(bad, 0u, "of %zu bytes after %d keys", total, atomic_read(&r.keys_sent));
    KEXPECT(atomic_read(&r.keys_sent) > 0);
    KEXPECT_EQ(total, 4u * atomic_read(&r.keys_sent));

    KEXPECT_EQ(set_string(0, "\033[[A"), 0);
    for (int i = 0; i < 8; i++)
        set_string((unsigned char)(200 + i), "");
    char buf[16];
    get_string(0, buf, sizeof(buf));
    KEXPECT(!strcmp(buf, "\033[[A"));
}

KTEST(vt_keyboard, sysrq_unraw_and_sak_give_the_keyboard_back)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    KASSERT(vc);
    int fg = fg_console;
    int dflt = vt_do_kdgkbmode(fg) == K_UNICODE ? K_UNICODE : K_XLATE;
    const int keys[] = { 'r', 'k' };
    for (int key : keys) {
        KEXPECT_EQ(vt_do_kdskbmode(fg, K_RAW), 0);
        __handle_sysrq(key, false);
        flush_work(&vc_cons[fg].SAK_work);
        KEXPECT_EQ(vt_do_kdgkbmode(fg), dflt, "sysrq %c", key);
    }
    // The secure-attention key also ends process-controlled switching.
    console_lock();
    vc->vt_mode.mode = VT_PROCESS;
    console_unlock();
    __handle_sysrq('k', false);
    flush_work(&vc_cons[fg].SAK_work);
    KEXPECT_EQ(vc->vt_mode.mode, VT_AUTO);
}
