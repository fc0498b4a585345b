// The second UART (/dev/ttyS1) and the lines of PCI boards through the
// whole terminal stack, in the chip's loop-back mode: data written comes
// back through the interrupts, the modem lines follow the outputs, tcdrain
// empties the chip, and a flood of input nobody reads is dropped without harm.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/serial.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

// Reads exactly n bytes, or what came within ms.
long read_all(int fd, char *buf, long n, int ms)
{
    long got = 0;
    while (got < n) {
        long r = t_read_timeout(fd, buf + got, (size_t)(n - got), ms);
        if (r <= 0)
            break;
        got += r;
    }
    return got;
}

long open_line(const char *path)
{
    long fd = p_open(path, P_O_RDWR | T_O_NOCTTY);
    if (fd < 0)
        return fd;
    struct termios t;
    t_tcgetattr((int)fd, &t);
    t_cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t_cfsetospeed(&t, B115200);
    t_cfsetispeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t_tcsetattr((int)fd, TCSANOW, &t);
    int loop = TIOCM_LOOP;
    t_ioctlp((int)fd, TIOCMBIS, &loop);
    return fd;
}

void loopback(int fd)
{
    static char out[3000], in[3000];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = (char)(i * 13 + 1);
    struct serial_icounter_struct before = {}, after = {};
    check("counters", t_ioctlp(fd, TIOCGICOUNT, &before), 0);
    check("write", p_write(fd, out, sizeof(out)), (long)sizeof(out));
    check("read back", read_all(fd, in, sizeof(in), T_PATIENCE_MS), (long)sizeof(in));
    bool same = true;
    for (unsigned i = 0; i < sizeof(in); i++)
        same &= in[i] == out[i];
    check("  the same bytes", same, true);
    check("tcdrain", t_tcdrain(fd), 0);
    int lsr = 0;
    check("line status", t_ioctlp(fd, TIOCSERGETLSR, &lsr), 0);
    check("  transmitter empty", lsr, TIOCSER_TEMT);
    check("counters again", t_ioctlp(fd, TIOCGICOUNT, &after), 0);
    check("  sent", after.tx - before.tx, (long)sizeof(out));
    check("  received", after.rx - before.rx, (long)sizeof(in));
    check("  no overrun", after.overrun - before.overrun, 0);
}

void modem_lines(int fd)
{
    static const struct { const char *name; int out, in; } cases[] = {
        { "no outputs", 0, 0 },
        { "DTR gives DSR", TIOCM_DTR, TIOCM_DSR },
        { "RTS gives CTS", TIOCM_RTS, TIOCM_CTS },
        { "OUT1 gives RI", TIOCM_OUT1, TIOCM_RNG },
        { "OUT2 gives DCD", TIOCM_OUT2, TIOCM_CAR },
    };
    const int inputs = TIOCM_DSR | TIOCM_CTS | TIOCM_RNG | TIOCM_CAR;
    for (const auto &c : cases) {
        int set = TIOCM_LOOP | c.out;
        t_ioctlp(fd, TIOCMSET, &set);
        int got = 0;
        check(c.name, t_ioctlp(fd, TIOCMGET, &got), 0);
        check("  inputs", got & inputs, c.in);
        check("  outputs kept", got & (TIOCM_DTR | TIOCM_RTS | TIOCM_LOOP), set & (TIOCM_DTR | TIOCM_RTS | TIOCM_LOOP));
    }
    int set = TIOCM_LOOP | TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS;
    t_ioctlp(fd, TIOCMSET, &set);
}

// Nobody reads while 16 KiB arrive, four times what the terminal holds:
// it keeps what it can and the line works afterwards. (64 KiB in loop-back
// make the interrupt core's spurious-line detector disable the line: the
// edges that arrive while the line's thread runs count as unhandled.)
void flood(int fd)
{
    static char chunk[4096];
    for (unsigned i = 0; i < sizeof(chunk); i++)
        chunk[i] = (char)('a' + i % 26);
    long written = 0;
    for (int i = 0; i < 4; i++) {
        long r = p_write(fd, chunk, sizeof(chunk));
        if (r < 0)
            break;
        written += r;
    }
    check("flood written", written, 4 * 4096);
    check("flood drained", t_tcdrain(fd), 0);
    check("flush input", t_tcflush(fd, TCIFLUSH), 0);
    // The last of the flood can still be on its way from the chip, after
    // the flush: the ping follows it, whole (the flood's letters never
    // spell it).
    check("ping", p_write(fd, "ping", 4), 4);
    char back[4] = {};
    long got = 0;
    for (long n = 0; n < (long)sizeof(chunk) && !(got >= 4 && !u_memcmp(back, "ping", 4)); n++) {
        char c;
        if (t_read_timeout(fd, &c, 1, T_PATIENCE_MS) != 1)
            break;
        back[0] = back[1];
        back[1] = back[2];
        back[2] = back[3];
        back[3] = c;
        got++;
    }
    check("  comes back whole", got >= 4 && !u_memcmp(back, "ping", 4), true);
}

// The boot that adds PCI boards says "s8250_pci_required".
long read_proc(const char *path, char *text, long size)
{
    text[0] = 0;
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, r;
    while (n < size - 1 && (r = p_read((int)fd, text + n, (size_t)(size - 1 - n))) > 0)
        n += r;
    text[n > 0 ? n : 0] = 0;
    p_close((int)fd);
    return n;
}

bool contains(const char *hay, const char *needle)
{
    for (const char *t = hay; *t; t++) {
        const char *a = t, *b = needle;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return true;
    }
    return false;
}

char *put_dec(char *d, unsigned long v)
{
    char tmp[12];
    int n = 0;
    do
        tmp[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        *d++ = tmp[--n];
    return d;
}

// Every line with a chip at an I/O address above the legacy ports (a PCI
// board's): listed in /proc/tty/driver/serial with its address and
// interrupt, and carrying data. The number of such lines.
int pci_lines(const char *proc)
{
    int done = 0;
    for (unsigned n = 2; n < 32; n++) {
        char path[24] = "/s8250-dev/ttyS";
        *put_dec(path + 15, n) = 0;
        long fd = open_line(path);
        if (fd < 0)
            continue;
        struct serial_struct info;
        if (t_ioctlp((int)fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN &&
            info.port >= 0x1000) {
            check(path + 11, info.type, PORT_16550A);
            // "N: uart:16550A port:0000C040 irq:10 tx:"
            char want[64], *d = put_dec(want, n);
            const char *mid = ": uart:16550A port:";
            while (*mid)
                *d++ = *mid++;
            for (int sh = 28; sh >= 0; sh -= 4)
                *d++ = "0123456789ABCDEF"[(info.port >> sh) & 0xF];
            for (const char *s = " irq:"; *s;)
                *d++ = *s++;
            d = put_dec(d, (unsigned long)info.irq);
            for (const char *s = " tx:"; *s;)
                *d++ = *s++;
            *d = 0;
            check("  listed with its address and interrupt", contains(proc, want), true);
            loopback((int)fd);
            modem_lines((int)fd);
            done++;
        }
        int off = 0;
        t_ioctlp((int)fd, TIOCMSET, &off);
        p_close((int)fd);
    }
    return done;
}

} // namespace

int main(int, char **, char **)
{
    // A devtmpfs of our own: the shared /dev stays as it is.
    check("mount a devtmpfs", t_mount_fs("/s8250-dev", "devtmpfs"), 0);
    check("mount a proc", t_mount_fs("/s8250-proc", "proc"), 0);
    static char text[4096];
    read_proc("/s8250-proc/cmdline", text, sizeof(text));
    if (contains(text, "s8250_pci_required")) {
        static char proc[4096];
        read_proc("/s8250-proc/tty/driver/serial", proc, sizeof(proc));
        // The three boards: one line, two and four.
        check("PCI lines carried data", pci_lines(proc), 7);
    }
    long fd = open_line("/s8250-dev/ttyS1");
    if (fd == -ENXIO || fd == -EIO || fd == -ENOENT) {
        // A machine with one serial line: nothing to test here.
        check("one serial line: nothing more to test", 0, 0);
        return all_ok ? 0 : 1;
    }
    check("open /dev/ttyS1", fd >= 0, true);
    if (fd < 0)
        return 1;
    // A line without a chip opens too, as an unknown port that refuses I/O.
    struct serial_struct info;
    if (t_ioctlp((int)fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
        check("no chip on the second line: nothing more to test", 0, 0);
        p_close((int)fd);
        return all_ok ? 0 : 1;
    }
    loopback((int)fd);
    modem_lines((int)fd);
    flood((int)fd);
    int off = 0;
    t_ioctlp((int)fd, TIOCMSET, &off);
    p_close((int)fd);
    return all_ok ? 0 : 1;
}
