// The braille console on the second serial port ("console=brl,ttyS1"):
// text written to the foreground console through /dev/tty1, each step's
// packets decoded by the
// runner from what the port sent (tools/brailledecode.py); then the review
// window moved with keys of a test input device. A key may schedule the
// console's work, whose redraw event the display follows too: each key is
// followed by a flush of that work, so that every count is exact.
#include <tovra/braille.h>
#include <tovra/console_struct.h>
#include <tovra/delay.h>
#include <tovra/fs.h>
#include <tovra/input.h>
#include <tovra/workqueue.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/uaccess.h>
#include <x86/io.h>

namespace {

constexpr u16 verdict_port = 0x3ff;

// Whether the packets since the last check were `count` (-1: any) and the
// last one shows `text` followed by blanks.
bool display_shows(int count, const char *text)
{
    char hex[2 * BRAILLE_WIDTH + 1];
    size_t n = strlen(text);
    for (int i = 0; i < BRAILLE_WIDTH; i++)
        snprintf(hex + 2 * i, 3, "%02x", i < (int)n ? (u8)text[i] : ' ');
    outb(0, verdict_port);
    if (count < 0)
        printk(KERN_INFO "KTEST BRAILLE-CHECK %#x any %s\n", verdict_port, hex);
    else
        printk(KERN_INFO "KTEST BRAILLE-CHECK %#x %d %s\n", verdict_port, count, hex);
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(verdict_port)); waited += 10)
        msleep(10);
    return verdict == 0x5a;
}

struct tty1 {
    ktest_fs::mounted_fs dev{ "/ktbrl_dev", "devtmpfs" };
    struct file *f = nullptr;
    tty1()
    {
        if (!dev.err)
            f = filp_open("/ktbrl_dev/tty1", O_WRONLY, 0);
        if (IS_ERR(f))
            f = nullptr;
    }
    ~tty1()
    {
        if (f)
            filp_close(f, nullptr);
    }
    ssize_t write(const char *text)
    {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        return vfs_write(f, as_user_ptr(text), strlen(text), &pos);
    }
};

KTEST(braille, console_output)
{
    if (!ktest_booted_with("console=brl,ttyS1"))
        return;
    KASSERT(fg_console == 0);
    tty1 t;
    KASSERT(t.f, "no /dev/tty1");
    // The line starts clean: what came before does not count.
    KASSERT(t.write("\r\nsync") == 6);
    KEXPECT(display_shows(-1, "sync"));
    struct {
        const char *text;
        int packets;
        const char *shows;
    } steps[] = {
        { "\r\nhello", 5, "hello" },
        { "\b", 1, "hell" },
        // The old line stays until the next character clears it; a backspace
        // meanwhile still edits it.
        { "\r\nabc\v", 3, "abc" },
        { "\b", 1, "ab" },
        { "x", 1, "x" },
        { "\r\n\tz", 2, " z" },
        // The 41st character shifts the line: characters 2 to 41 show.
        { "\r\nABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno", 41,
          "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno" },
        // Control characters send nothing new.
        { "\a\x01", 0, nullptr },
    };
    const char *last = "sync";
    for (const auto &s : steps) {
        KEXPECT_EQ(t.write(s.text), (ssize_t)strlen(s.text));
        if (s.shows)
            last = s.shows;
        KEXPECT(display_shows(s.packets, last), "after %s", s.text);
    }
}

struct keys {
    struct input_dev *dev = input_allocate_device();
    keys()
    {
        if (!dev)
            return;
        dev->name = "ktest braille keys";
        const unsigned int used[] = { KEY_INSERT, KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN, KEY_HOME };
        for (unsigned int k : used)
            input_set_capability(dev, EV_KEY, k);
        if (input_register_device(dev)) {
            input_free_device(dev);
            dev = nullptr;
        }
    }
    ~keys()
    {
        if (dev)
            input_unregister_device(dev);
    }
    void press(unsigned int key)
    {
        input_report_key(dev, key, 1);
        input_sync(dev);
        input_report_key(dev, key, 0);
        input_sync(dev);
        flush_scheduled_work();
    }
};

KTEST(braille, review_window_keys)
{
    if (!ktest_booted_with("console=brl,ttyS1"))
        return;
    KASSERT(fg_console == 0);
    tty1 t;
    KASSERT(t.f, "no /dev/tty1");
    keys k;
    KASSERT(k.dev);
    flush_scheduled_work();
    KASSERT(t.write("\r\n\r\nfirst line\r\nsecond") == 22);
    KEXPECT(display_shows(-1, "second"));
    struct {
        unsigned int key;
        int packets;
        const char *shows;
        const char *what;
    } steps[] = {
        { KEY_INSERT, 1, "second", "review: the window at the cursor" },
        { KEY_UP, 1, "first line", "the row above" },
        { KEY_LEFT, 1, "", "left at the first cell: the row above, columns 40-79" },
        { KEY_RIGHT, 1, "first line", "right at the last block: the next row, column 0" },
        { KEY_DOWN, 1, "second", "down" },
        { KEY_HOME, 0, "second", "home: the cursor's window, shown already" },
        // Back to console output: its line, then the window again.
        { KEY_INSERT, 2, "second", "back to console output" },
    };
    for (const auto &s : steps) {
        k.press(s.key);
        KEXPECT(display_shows(s.packets, s.shows), "%s", s.what);
    }
    // The next output: the line with it, then the write's redraw event
    // finds a console other than the last one followed, and clears it.
    KEXPECT_EQ(t.write("!"), 1);
    KEXPECT(display_shows(2, ""));
}

} // namespace
