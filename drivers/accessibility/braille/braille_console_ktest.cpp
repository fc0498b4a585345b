// The braille console on the second serial port ("console=brl,ttyS1"):
// text written to the foreground console through /dev/tty1, each step's
// packets decoded by the
// runner from what the port sent (tools/brailledecode.py). Keys are left
// out: the console work a key press schedules redraws the console at a time
// of its own, and its packets would make the counts a matter of luck.
#include <tovra/braille.h>
#include <tovra/console_struct.h>
#include <tovra/delay.h>
#include <tovra/fs.h>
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

} // namespace
