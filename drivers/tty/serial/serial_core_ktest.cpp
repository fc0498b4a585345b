// Serial core over a fake UART driver that records its port operations:
// binding, open/close/hang-up sequences, the transmit ring's limits and
// wrap, received characters with status, modem lines and counters, the
// baud-rate fallbacks and the /proc listing against removal.
#include <tovra/ktest.h>
#include <tovra/serial_core.h>
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_ldisc.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/workqueue.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/serial.h>
#include <uapi/tovra/stat.h>
#include "serial_internal.h"

namespace {

using ktest_fs::kernel_ds;

constexpr int fu_lines = 2;

// What the fake chip saw and what it reports.
struct fu_state {
    char log[768];
    unsigned int msr;           // modem inputs get_mctrl reports
    unsigned int mctrl_out;     // last set_mctrl
    bool tx_empty;
    int tx_busy_looks;          // tx_empty looks that find it busy first
    int startup_err;
    int startups, shutdowns;
};

fu_state fu;

void fu_log(const char *fmt, ...) __printf(1, 2);
void fu_log(const char *fmt, ...)
{
    size_t len = strlen(fu.log);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fu.log + len, sizeof(fu.log) - len, fmt, ap);
    va_end(ap);
}

unsigned int fu_tx_empty(struct uart_port *)
{
    if (fu.tx_busy_looks > 0) {
        fu.tx_busy_looks--;
        return 0;
    }
    return fu.tx_empty ? TIOCSER_TEMT : 0;
}
void fu_set_mctrl(struct uart_port *, unsigned int m) { fu.mctrl_out = m; fu_log("mctrl(%x) ", m); }
unsigned int fu_get_mctrl(struct uart_port *) { return fu.msr; }
void fu_stop_tx(struct uart_port *) { fu_log("stop_tx "); }
void fu_start_tx(struct uart_port *) { fu_log("start_tx "); }
void fu_stop_rx(struct uart_port *) { fu_log("stop_rx "); }
void fu_enable_ms(struct uart_port *) {}
int fu_startup(struct uart_port *)
{
    fu.startups++;
    fu_log("startup ");
    return fu.startup_err;
}
void fu_shutdown(struct uart_port *) { fu.shutdowns++; fu_log("shutdown "); }
void fu_set_termios(struct uart_port *, struct ktermios *, struct ktermios *) { fu_log("termios "); }
void fu_pm(struct uart_port *, unsigned int state, unsigned int old) { fu_log("pm(%u) ", state); }
const char *fu_type(struct uart_port *port) { return port->type ? "FAKE" : nullptr; }
void fu_release_port(struct uart_port *) { fu_log("release "); }
int fu_request_port(struct uart_port *) { return 0; }
void fu_config_port(struct uart_port *, int flags) { fu_log("config(%d) ", flags); }

constexpr int FU_DISC = 24;
void (*fu_ldisc_window)(struct uart_port *);

// Changes the port's flags in two steps, as a driver's discipline hook may:
// a settings request taken in between would be undone.
void fu_set_ldisc(struct uart_port *port, int ldisc)
{
    upf_t flags = READ_ONCE(port->flags);
    if (void (*window)(struct uart_port *) = fu_ldisc_window) {
        fu_ldisc_window = nullptr;
        window(port);
    }
    port->flags = ldisc == FU_DISC ? flags | UPF_HARDPPS_CD : flags & ~UPF_HARDPPS_CD;
}

const struct uart_ops fu_ops = {
    .tx_empty     = fu_tx_empty,
    .set_mctrl    = fu_set_mctrl,
    .get_mctrl    = fu_get_mctrl,
    .stop_tx      = fu_stop_tx,
    .start_tx     = fu_start_tx,
    .stop_rx      = fu_stop_rx,
    .enable_ms    = fu_enable_ms,
    .startup      = fu_startup,
    .shutdown     = fu_shutdown,
    .set_termios  = fu_set_termios,
    .set_ldisc    = fu_set_ldisc,
    .pm           = fu_pm,
    .type         = fu_type,
    .release_port = fu_release_port,
    .request_port = fu_request_port,
    .config_port  = fu_config_port,
};

struct uart_driver fu_drv = {
    .driver_name = "ktest_fakeuart",
    .dev_name    = "ttyKFU",
    .major       = 0,
    .minor       = 0,
    .nr          = fu_lines,
};

struct uart_port fu_ports[fu_lines];

void settle()
{
    flush_delayed_fput();
    flush_scheduled_work();
}

void fu_path(int line, char *path, size_t n)
{
    snprintf(path, n, "/ktty-fakeuart%d", line);
}

// Registers the driver and binds line 0 as a known port, line 1 as unknown.
int fu_setup()
{
    memset(&fu, 0, sizeof(fu));
    fu.tx_empty = true;
    if (int err = uart_register_driver(&fu_drv); err)
        return err;
    for (int i = 0; i < fu_lines; i++) {
        memset(&fu_ports[i], 0, sizeof(fu_ports[i]));
        fu_ports[i].iobase = 0x1000 + 8 * i;
        fu_ports[i].uartclk = 1843200;
        fu_ports[i].fifosize = 16;
        fu_ports[i].line = i;
        fu_ports[i].ops = &fu_ops;
        fu_ports[i].type = i == 0 ? PORT_16550A : PORT_UNKNOWN;
        if (int err = uart_add_one_port(&fu_drv, &fu_ports[i]); err)
            return err;
    }
    kernel_ds ds;
    for (int line = 0; line < fu_lines; line++) {
        char path[32];
        fu_path(line, path, sizeof(path));
        dev_t devt = MKDEV(fu_drv.tty_driver->major, fu_drv.tty_driver->minor_start) + line;
        sys_unlink(as_user_ptr((const char *)path));
        long r = sys_mknod(as_user_ptr((const char *)path), S_IFCHR | 0600, new_encode_dev(devt));
        if (r < 0)
            return (int)r;
    }
    return 0;
}

void fu_teardown()
{
    settle();
    for (int i = 0; i < fu_lines; i++)
        uart_remove_one_port(&fu_drv, &fu_ports[i]);
    settle();
    uart_unregister_driver(&fu_drv);
}

struct file *fu_open(int line, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
{
    char path[32];
    fu_path(line, path, sizeof(path));
    return filp_open(path, flags, 0);
}

long kioctl(struct file *f, unsigned int cmd, void *arg)
{
    kernel_ds ds;
    return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg);
}

ssize_t kwrite(struct file *f, const void *buf, size_t n)
{
    kernel_ds ds;
    loff_t pos = 0;
    return vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
}

} // namespace

KTEST(serial_core, binding_lines_and_errors)
{
    KASSERT(fu_setup() == 0);
    // The known port was reported, powered on, had its outputs set (DTR
    // only, as the console left it: none here) and was powered off again.
    KEXPECT(strstr(fu.log, "pm(0) mctrl(0) pm(3) "), "%s", fu.log);
    KEXPECT_EQ(fu_drv.state[0].uart_port, &fu_ports[0]);
    KEXPECT_EQ(fu_ports[0].state, &fu_drv.state[0]);

    // A line that has a port, and one beyond the driver.
    struct uart_port extra = fu_ports[0];
    KEXPECT_EQ(uart_add_one_port(&fu_drv, &extra), -EINVAL);
    extra.line = fu_lines;
    KEXPECT_EQ(uart_add_one_port(&fu_drv, &extra), -EINVAL);
    KEXPECT_EQ(uart_remove_one_port(&fu_drv, &extra), -EINVAL);

    // The unknown port opens, but reads and writes fail and no start-up ran.
    fu.log[0] = '\0';
    struct file *f = fu_open(1);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    KEXPECT_EQ(kwrite(f, "x", 1), -EIO);
    KEXPECT_EQ(fu.startups, 0);
    int m;
    KEXPECT_EQ(kioctl(f, TIOCMGET, &m), -EIO);
    filp_close(f, nullptr);
    settle();

    // Removed lines refuse opens.
    uart_remove_one_port(&fu_drv, &fu_ports[0]);
    f = fu_open(0);
    KEXPECT(IS_ERR(f), "open of a removed line");
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    // The other lines' devices go with their ports, before the driver.
    for (int i = 1; i < fu_lines; i++)
        uart_remove_one_port(&fu_drv, &fu_ports[i]);
    uart_unregister_driver(&fu_drv);
    settle();
    KEXPECT(fu_drv.state == nullptr && fu_drv.tty_driver == nullptr);
}

KTEST(serial_core, open_close_and_hangup_sequences)
{
    KASSERT(fu_setup() == 0);
    fu.log[0] = '\0';
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    // Power on, start, settings; the non-blocking open raises DTR and RTS.
    KEXPECT(!strcmp(fu.log, "pm(0) startup termios mctrl(6) "), "%s", fu.log);
    struct file *g = fu_open(0);
    KASSERT(!IS_ERR(g));
    KEXPECT_EQ(fu.startups, 1, "a second open starts nothing");

    fu.log[0] = '\0';
    filp_close(g, nullptr);
    settle();
    KEXPECT(fu.log[0] == '\0', "not the last close: %s", fu.log);
    filp_close(f, nullptr);
    settle();
    // Last close: receiver stopped, lines dropped (HUPCL), shut down, off.
    KEXPECT(!strcmp(fu.log, "stop_rx mctrl(0) shutdown pm(3) "), "%s", fu.log);
    KEXPECT_EQ(fu_drv.state[0].xmit.buf, nullptr, "the ring page is freed");

    // A hang-up shuts the port down once; the close after it does not again.
    f = fu_open(0);
    KASSERT(!IS_ERR(f));
    fu.shutdowns = 0;
    struct tty_struct *tty = file_tty(f);
    tty_vhangup(tty);
    KEXPECT_EQ(fu.shutdowns, 1);
    KEXPECT(!test_bit(ASYNCB_NORMAL_ACTIVE, &fu_drv.state[0].port.flags));
    KEXPECT_EQ(fu_drv.state[0].port.count, 0);
    filp_close(f, nullptr);
    settle();
    KEXPECT_EQ(fu.shutdowns, 1);

    // An unprivileged start-up failure fails the open; the line stays usable.
    fu.startup_err = -EBUSY;
    {
        const struct cred *old = current->cred;
        struct cred *c = prepare_creds();
        KASSERT(c);
        cap_lower(c->cap_effective, CAP_SYS_ADMIN);
        override_creds(c);
        f = fu_open(0);
        KEXPECT_EQ(PTR_ERR(f), -EBUSY);
        revert_creds(old);
        put_cred(c);
    }
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    settle();
    // A privileged one opens with the I/O-error flag still set.
    f = fu_open(0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(kwrite(f, "x", 1), -EIO);
    filp_close(f, nullptr);
    fu.startup_err = 0;
    fu_teardown();
}

// Suspend stops and shuts down an open port after the transmitter drained
// (three 10 ms waits at most, a message only when it did not), and resume
// starts it again with its settings and modem lines.
KTEST(serial_core, suspend_drains_and_resume_restarts)
{
    const struct {
        int busy_looks;
        bool reported;
    } cases[] = {
        { 0, false },
        { 3, false },       // empty at the look after the last wait
        { 1000, true },     // never drains
    };
    KASSERT(fu_setup() == 0);
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f));
    struct tty_port *port = &fu_drv.state[0].port;
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        fu.log[0] = '\0';
        fu.startups = fu.shutdowns = 0;
        fu.tx_busy_looks = cases[i].busy_looks;
        bool reported;
        {
            ktest_console_capture cap;
            KEXPECT_EQ(uart_suspend_port(&fu_drv, &fu_ports[0]), 0, "case %u", i);
            reported = cap.contains("ttyKFU0: Unable to drain transmitter");
        }
        KEXPECT_EQ(reported, cases[i].reported, "case %u", i);
        fu.tx_busy_looks = 0;
        KEXPECT(!strcmp(fu.log, "stop_tx mctrl(0) stop_rx shutdown pm(3) "), "case %u: %s", i,
                fu.log);
        KEXPECT(test_bit(ASYNCB_SUSPENDED, &port->flags) && !tty_port_initialized(port),
                "case %u", i);
        KEXPECT_EQ(fu_ports[0].suspended, 1, "case %u", i);

        fu.log[0] = '\0';
        KEXPECT_EQ(uart_resume_port(&fu_drv, &fu_ports[0]), 0, "case %u", i);
        KEXPECT(!strcmp(fu.log, "pm(0) mctrl(0) startup termios mctrl(6) start_tx "),
                "case %u: %s", i, fu.log);
        KEXPECT(!test_bit(ASYNCB_SUSPENDED, &port->flags) && tty_port_initialized(port),
                "case %u", i);
        KEXPECT_EQ(fu_ports[0].suspended, 0, "case %u", i);
    }
    filp_close(f, nullptr);
    fu_teardown();
}

KTEST(serial_core, transmit_ring_limits_and_wrap)
{
    KASSERT(fu_setup() == 0);
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f));
    struct tty_struct *tty = file_tty(f);
    struct uart_state *state = &fu_drv.state[0];
    static unsigned char big[5000];
    for (int i = 0; i < 5000; i++)
        big[i] = (unsigned char)(i % 251);     // no period of the ring size

    KEXPECT_EQ(tty->ops->write_room(tty), 4095);
    KEXPECT_EQ(tty->ops->write(tty, big, 5000), 4095);
    KEXPECT_EQ(tty->ops->write_room(tty), 0);
    KEXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095);
    KEXPECT_EQ(tty->ops->put_char(tty, 'z'), 0, "a full ring takes nothing");

    // The chip sends 100 bytes; the next write wraps at the ring's end.
    state->xmit.tail = 100;
    KEXPECT_EQ(tty->ops->write(tty, big + 4095, 200), 100);
    KEXPECT_EQ(state->xmit.head, 99);
    KEXPECT_EQ((unsigned char)state->xmit.buf[4095], big[4095]);
    KEXPECT_EQ((unsigned char)state->xmit.buf[0], big[4096]);
    KEXPECT_EQ((unsigned char)state->xmit.buf[98], big[4194]);
    KEXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095);

    // A stopped terminal keeps data in the ring: no start_tx.
    fu.log[0] = '\0';
    tty->ops->flush_buffer(tty);
    KEXPECT_EQ(tty->ops->chars_in_buffer(tty), 0);
    tty->stopped = 1;
    KEXPECT_EQ(tty->ops->write(tty, big, 10), 10);
    KEXPECT(!strstr(fu.log, "start_tx"), "%s", fu.log);
    tty->stopped = 0;
    tty->ops->start(tty);
    KEXPECT(strstr(fu.log, "start_tx"), "%s", fu.log);
    tty->ops->flush_buffer(tty);

    filp_close(f, nullptr);
    fu_teardown();
}

KTEST(serial_core, modem_lines_and_counters)
{
    KASSERT(fu_setup() == 0);
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f));
    fu.msr = TIOCM_CTS | TIOCM_CAR;

    int m = 0;
    KEXPECT_EQ(kioctl(f, TIOCMGET, &m), 0);
    KEXPECT_EQ(m, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR);
    m = TIOCM_RTS;
    KEXPECT_EQ(kioctl(f, TIOCMBIC, &m), 0);
    KEXPECT_EQ(fu.mctrl_out, (unsigned int)TIOCM_DTR);
    m = TIOCM_OUT2 | TIOCM_LOOP;
    KEXPECT_EQ(kioctl(f, TIOCMSET, &m), 0);
    KEXPECT_EQ(fu.mctrl_out, (unsigned int)(TIOCM_OUT2 | TIOCM_LOOP));

    fu_ports[0].icount.rx = 11;
    fu_ports[0].icount.buf_overrun = 3;
    fu_ports[0].icount.cts = 2;
    struct serial_icounter_struct ic;
    memset(&ic, 0xff, sizeof(ic));
    KEXPECT_EQ(kioctl(f, TIOCGICOUNT, &ic), 0);
    KEXPECT_EQ(ic.rx, 11);
    KEXPECT_EQ(ic.buf_overrun, 3);
    KEXPECT_EQ(ic.cts, 2);
    KEXPECT_EQ(ic.tx, 0);

    // Line status: empty only with an empty chip and nothing to send.
    unsigned int lsr = 0;
    KEXPECT_EQ(kioctl(f, TIOCSERGETLSR, &lsr), 0);
    KEXPECT_EQ(lsr, (unsigned int)TIOCSER_TEMT);
    fu_ports[0].x_char = 0x13;
    KEXPECT_EQ(kioctl(f, TIOCSERGETLSR, &lsr), 0);
    KEXPECT_EQ(lsr, 0u);
    fu_ports[0].x_char = 0;

    // Carrier: with CLOCAL only counted, without it the terminal hangs up.
    struct tty_struct *tty = file_tty(f);
    {
        spin_guard g(&fu_ports[0].lock);
        uart_handle_dcd_change(&fu_ports[0], 0);
    }
    settle();
    KEXPECT_EQ(fu_ports[0].icount.dcd, 1u);
    KEXPECT(!test_bit(TTY_HUPPED, &tty->flags));
    {
        down_write(&tty->termios_rwsem);
        struct ktermios old = tty->termios;
        tty->termios.c_cflag &= ~CLOCAL;
        tty->ops->set_termios(tty, &old);
        up_write(&tty->termios_rwsem);
    }
    KEXPECT(test_bit(ASYNCB_CHECK_CD, &fu_drv.state[0].port.flags));
    {
        spin_guard g(&fu_ports[0].lock);
        uart_handle_dcd_change(&fu_ports[0], 0);
    }
    settle();
    KEXPECT_EQ(fu_ports[0].icount.dcd, 2u);
    KEXPECT(test_bit(TTY_HUPPED, &tty->flags) || tty_hung_up_p(f), "carrier loss hangs up");

    filp_close(f, nullptr);
    fu_teardown();
}

KTEST(serial_core, received_characters_with_status)
{
    KASSERT(fu_setup() == 0);
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f));
    struct uart_port *port = &fu_ports[0];
    struct tty_bufhead *buf = &fu_drv.state[0].port.buf;
    constexpr unsigned int OE = 0x02, PE = 0x04;
    // No echo: the fake chip never sends, so echoed input would hold the
    // close in its thirty-second wait for the transmitter to drain.
    struct ktermios quiet = file_tty(f)->termios;
    quiet.c_lflag &= ~ECHO;
    KEXPECT_EQ(tty_set_termios(file_tty(f), &quiet), 0);

    // Ignored status drops the character; an overrun follows its character.
    port->ignore_status_mask = PE;
    {
        spin_guard g(&port->lock);
        uart_insert_char(port, PE, OE, 'p', TTY_PARITY);
        uart_insert_char(port, OE, OE, 'a', TTY_NORMAL);
        uart_insert_char(port, 0, OE, 'b', TTY_NORMAL);
    }
    struct tty_buffer *tb = buf->tail;
    KASSERT(tb && tb->used == 3, "%d", tb ? tb->used : -1);
    KEXPECT_EQ(*char_buf_ptr(tb, 0), 'a');
    KEXPECT_EQ(*char_buf_ptr(tb, 1), 0);
    KEXPECT_EQ(*flag_buf_ptr(tb, 1), TTY_OVERRUN);
    KEXPECT_EQ(*char_buf_ptr(tb, 2), 'b');
    // An ignored overrun is not reported.
    port->ignore_status_mask = OE;
    {
        spin_guard g(&port->lock);
        uart_insert_char(port, OE, OE, 'c', TTY_NORMAL);
    }
    KEXPECT_EQ(tb->used, 4);
    KEXPECT_EQ(port->icount.buf_overrun, 0u);

    // Beyond the flip-buffer limit characters are counted, not kept.
    tty_buffer_set_limit(&fu_drv.state[0].port, TTYB_MIN_MEM_LIMIT);
    port->ignore_status_mask = 0;
    {
        spin_guard g(&port->lock);
        for (int i = 0; i < 2000; i++)
            uart_insert_char(port, 0, OE, 'x', TTY_NORMAL);
    }
    KEXPECT(port->icount.buf_overrun > 0 && port->icount.buf_overrun < 2000u, "%u",
            port->icount.buf_overrun);
    tty_flip_buffer_push(&fu_drv.state[0].port);
    filp_close(f, nullptr);
    fu_teardown();
}

KTEST(serial_core, baud_rate_fallbacks)
{
    struct uart_port port = {};
    port.uartclk = 1843200;

    struct {
        upf_t flags;
        tcflag_t cflag;
        tcflag_t old_cflag;         // 0: no old settings
        unsigned int min, max;
        unsigned int baud;
        tcflag_t cbaud_after;
    } const cases[] = {
        {0, B9600, 0, 50, 115200, 9600, B9600},
        {UPF_SPD_VHI, B38400, 0, 50, 115200, 115200, B38400},
        {UPF_SPD_HI, B38400, 0, 50, 115200, 57600, B38400},
        {UPF_SPD_CUST, B38400, 0, 50, 115200, 38400, B38400},
        // The hang-up rate asks for 9600 and leaves the speed field alone.
        {0, B0, 0, 50, 115200, 9600, B0},
        // Too fast: the old rate, written back into the settings.
        {0, B921600, B19200, 50, 115200, 19200, B19200},
        // Too fast without old settings: just below the maximum.
        {0, B921600, 0, 50, 100000, 99999, BOTHER},
        // Too slow without old settings: just above the minimum.
        {0, B50, 0, 1000, 115200, 1001, BOTHER},
    };
    for (const auto &c : cases) {
        struct ktermios t = {}, old = {};
        port.flags = c.flags;
        t.c_cflag = c.cflag | CS8;
        old.c_cflag = c.old_cflag | CS8;
        unsigned int baud = uart_get_baud_rate(&port, &t, c.old_cflag ? &old : nullptr,
                                               c.min, c.max);
        KEXPECT_EQ(baud, c.baud, "cflag %#x", c.cflag);
        KEXPECT_EQ(t.c_cflag & CBAUD, c.cbaud_after, "cflag %#x", c.cflag);
    }

    // Nothing in range in two rounds: a warning and 0.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct ktermios t = {};
    t.c_cflag = B0 | CS8;
    KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 19200, 38400), 0u);
}

namespace {

// A removal of line 0 started while the /proc listing holds its port.
struct listed_removal {
    struct task_struct *task;
    atomic_t done;
    bool done_meanwhile;
};
listed_removal lr;

int remove_line0_fn(void *)
{
    uart_remove_one_port(&fu_drv, &fu_ports[0]);
    atomic_set(&lr.done, 1);
    return wait_for_stop();
}

void remove_while_listed(struct uart_state *state)
{
    WRITE_ONCE(uart_proc_line_hook, nullptr);
    lr.task = locking_ktest::run_fifo(remove_line0_fn, nullptr, 1, "ktest_uart_rm");
    if (IS_ERR(lr.task))
        return;
    locking_ktest::wait_until_blocked_on_or_done(lr.task, &state->port.mutex.lock, &lr.done);
    lr.done_meanwhile = atomic_read(&lr.done) != 0;
}

} // namespace

// A line is listed whole under its mutex: a removal waits for the listing
// instead of taking the port away from under it.
KTEST(serial_core, proc_listing_holds_off_removal)
{
    KASSERT(fu_setup() == 0);
    memset(&lr, 0, sizeof(lr));
    lr.task = (struct task_struct *)ERR_PTR(-ENOENT);
    static char text[1024];
    WRITE_ONCE(uart_proc_line_hook, remove_while_listed);
    int len = ktest_fs::read_under(init_pid_ns.proc_mnt, "tty/driver/ktest_fakeuart", text,
                                   sizeof(text));
    WRITE_ONCE(uart_proc_line_hook, nullptr);
    KEXPECT(len > 0, "read %d", len);
    bool started = !IS_ERR(lr.task);
    KEXPECT(started);
    if (started) {
        kthread_stop(lr.task);
        KEXPECT(atomic_read(&lr.done));
    }
    KEXPECT(!lr.done_meanwhile, "removal went through a listing in progress");
    KEXPECT(strstr(text, "0: uart:FAKE port:00001000 irq:0 tx:0 rx:0"), "%s", text);
    KEXPECT(strstr(text, "1: uart:unknown port:00001008 irq:0\n"), "%s", text);

    if (!started) {
        fu_teardown();
        return;
    }
    settle();
    uart_remove_one_port(&fu_drv, &fu_ports[1]);
    settle();
    uart_unregister_driver(&fu_drv);
}

namespace {

// A settings request from another thread while the port's discipline hook
// runs on the same line.
struct ldisc_settings_race {
    struct file *file;
    struct serial_struct info;
    struct task_struct *task;
    atomic_t done;
    long result;
    bool done_meanwhile;
};
ldisc_settings_race lsr;

int set_serial_fn(void *)
{
    lsr.result = kioctl(lsr.file, TIOCSSERIAL, &lsr.info);
    atomic_set(&lsr.done, 1);
    return wait_for_stop();
}

void set_serial_in_window(struct uart_port *port)
{
    lsr.task = locking_ktest::run_fifo(set_serial_fn, nullptr, 1, "ktest_uart_ss");
    if (IS_ERR(lsr.task))
        return;
    locking_ktest::wait_until_blocked_on_or_done(lsr.task, &port->state->port.mutex.lock,
                                                 &lsr.done);
    lsr.done_meanwhile = atomic_read(&lsr.done) != 0;
}

struct tty_ldisc_ops fu_disc_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "ktest_fudisc",
};

} // namespace

// A discipline change tells the port under the line's mutex: a settings
// request waits for it instead of having its flags overwritten.
KTEST(serial_core, ldisc_change_holds_off_settings)
{
    KASSERT(fu_setup() == 0);
    KASSERT(tty_register_ldisc(FU_DISC, &fu_disc_ops) == 0);
    memset(&lsr, 0, sizeof(lsr));
    lsr.task = (struct task_struct *)ERR_PTR(-ENOENT);
    struct file *f = fu_open(0);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    lsr.file = f;
    KEXPECT_EQ(kioctl(f, TIOCGSERIAL, &lsr.info), 0);
    lsr.info.flags |= ASYNC_SKIP_TEST | ASYNC_HARDPPS_CD;

    fu_ldisc_window = set_serial_in_window;
    KEXPECT_EQ(tty_set_ldisc(file_tty(f), FU_DISC), 0);
    fu_ldisc_window = nullptr;
    bool started = !IS_ERR(lsr.task);
    KEXPECT(started);
    if (started) {
        kthread_stop(lsr.task);
        KEXPECT(atomic_read(&lsr.done));
        KEXPECT_EQ(lsr.result, 0);
    }
    KEXPECT(!lsr.done_meanwhile, "a settings request went through a discipline change");
    KEXPECT_EQ(fu_ports[0].flags & (UPF_SKIP_TEST | UPF_HARDPPS_CD),
               UPF_SKIP_TEST | UPF_HARDPPS_CD);

    KEXPECT_EQ(tty_set_ldisc(file_tty(f), N_TTY), 0);
    KEXPECT(!(fu_ports[0].flags & UPF_HARDPPS_CD));
    filp_close(f, nullptr);
    fu_teardown();
    tty_unregister_ldisc(FU_DISC);
}
