// The second UART of the test machine (ttyS1; QEMU needs "-serial null")
// driven through the driver's own paths: interrupts, loop-back, modem
// lines, and the console sharing the line with a writer of the ring.
#include "8250.h"
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/console.h>
#include <tovra/termios.h>
#include <tovra/tty_port.h>
#include <uapi/tovra/termbits.h>
#include <uapi/tovra/ioctls.h>

namespace {

constexpr unsigned int LOG_SIZE = 16384;

// What the chip was given and what it handed back, recorded by hooks
// wrapped around the port's register access.
struct line_log {
    unsigned int (*in)(struct uart_port *port, int offset);
    void (*out)(struct uart_port *port, int offset, int value);
    u8 lcr;
    u8 rx[LOG_SIZE];
    u8 tx[LOG_SIZE];
    unsigned int rx_n, tx_n;
};

line_log *g_log;

unsigned int rec_in(struct uart_port *port, int offset)
{
    unsigned int v = g_log->in(port, offset);
    if (offset == UART_RX && !(g_log->lcr & UART_LCR_DLAB) && g_log->rx_n < LOG_SIZE)
        g_log->rx[g_log->rx_n++] = (u8)v;
    return v;
}

void rec_out(struct uart_port *port, int offset, int value)
{
    if (offset == UART_LCR)
        g_log->lcr = (u8)value;
    else if (offset == UART_TX && !(g_log->lcr & UART_LCR_DLAB) && g_log->tx_n < LOG_SIZE)
        g_log->tx[g_log->tx_n++] = (u8)value;
    g_log->out(port, offset, value);
}

// Slot 1 opened behind the serial core's back: a line state of our own,
// the recording hooks, started at 115200 8N1.
struct line_fixture {
    struct uart_8250_port *up = &serial8250_ports[1];
    struct uart_port *port = &up->port;
    struct uart_state *saved_state = nullptr;
    struct uart_state *state = nullptr;
    bool swapped = false;
    bool started = false;

    int open(unsigned int mctrl)
    {
        if (port->type != PORT_16550A)
            return -ENODEV;
        g_log = (line_log *)kzalloc(sizeof(*g_log), GFP_KERNEL);
        state = (struct uart_state *)kzalloc(sizeof(*state), GFP_KERNEL);
        char *buf = (char *)kzalloc(UART_XMIT_SIZE, GFP_KERNEL);
        if (!g_log || !state || !buf) {
            kfree(buf);
            return -ENOMEM;
        }
        tty_port_init(&state->port);
        state->xmit.buf = buf;
        state->uart_port = port;
        saved_state = port->state;
        port->state = state;
        swapped = true;
        g_log->in = port->serial_in;
        g_log->out = port->serial_out;
        g_log->lcr = (u8)port->serial_in(port, UART_LCR);
        port->serial_in = rec_in;
        port->serial_out = rec_out;

        if (int err = port->ops->startup(port); err < 0)
            return err;
        started = true;
        struct ktermios t = {};
        t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        port->ops->set_termios(port, &t, nullptr);
        spin_lock(&port->lock);
        port->mctrl = mctrl;
        port->ops->set_mctrl(port, mctrl);
        memset(&port->icount, 0, sizeof(port->icount));
        // Start-up's own reads of RX are not data.
        g_log->rx_n = g_log->tx_n = 0;
        spin_unlock(&port->lock);
        return 0;
    }

    // Queues bytes in the ring and starts the transmitter; how many fit.
    unsigned int queue(const u8 *data, unsigned int n)
    {
        struct circ_buf *xmit = &state->xmit;
        unsigned int done = 0;
        spin_lock(&port->lock);
        while (done < n && uart_circ_chars_free(xmit) > 0) {
            xmit->buf[xmit->head] = (char)data[done++];
            xmit->head = (xmit->head + 1) & (UART_XMIT_SIZE - 1);
        }
        port->ops->start_tx(port);
        spin_unlock(&port->lock);
        return done;
    }

    bool ring_empty()
    {
        spin_lock(&port->lock);
        bool empty = uart_circ_empty(&state->xmit);
        spin_unlock(&port->lock);
        return empty;
    }

    ~line_fixture()
    {
        if (started) {
            spin_lock(&port->lock);
            port->mctrl = 0;
            port->ops->set_mctrl(port, 0);
            spin_unlock(&port->lock);
            port->ops->shutdown(port);
        }
        if (g_log && g_log->in) {
            port->serial_in = g_log->in;
            port->serial_out = g_log->out;
        }
        if (swapped)
            port->state = saved_state;
        if (state) {
            kfree(state->xmit.buf);
            tty_port_destroy(&state->port);
            kfree(state);
        }
        kfree(g_log);
        g_log = nullptr;
    }
};

// Machines without a second UART (the "all" runs) pass over these cases;
// the run made for them says so on the command line, and then the line
// must be there.
bool line_absent(struct ktest *kt)
{
    if (serial8250_ports[1].port.type == PORT_16550A)
        return false;
    if (strstr(saved_command_line, "s8250_line_required"))
        ktest_fail(kt, __FILE__, __LINE__, "ttyS1 present", "type %u",
                   serial8250_ports[1].port.type);
    else
        printk(KERN_INFO "serial8250_line: no UART at 0x2f8, nothing to test\n");
    return true;
}

template <typename F>
bool wait_until(F done, unsigned int ms)
{
    unsigned long end = jiffies + msecs_to_jiffies(ms);
    while (!done()) {
        if (time_after(jiffies, end))
            return false;
        msleep(2);
    }
    return true;
}

} // namespace

// Loop-back: what the transmit interrupts send comes back through the
// receive interrupts, in order, nothing lost.
KTEST(serial8250_line, loopback_through_interrupts)
{
    if (line_absent(__kt))
        return;
    line_fixture f;
    KASSERT(f.open(TIOCM_LOOP | TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS) == 0, "ttyS1 missing?");
    KEXPECT(f.port->irq == 3 && serial8250_irq_chain(3) != nullptr);
    static u8 data[1500];
    for (unsigned int i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7 + 3);
    unsigned int sent = 0;
    while (sent < sizeof(data)) {
        sent += f.queue(data + sent, sizeof(data) - sent);
        if (sent < sizeof(data))
            msleep(2);
    }
    KEXPECT(wait_until([&] { return READ_ONCE(g_log->rx_n) >= sizeof(data); }, 10000),
            "received %u", g_log->rx_n);
    KEXPECT(f.ring_empty());
    KEXPECT_EQ(f.port->icount.tx, sizeof(data));
    KEXPECT_EQ(f.port->icount.rx, sizeof(data));
    KEXPECT_EQ(f.port->icount.overrun, 0u);
    KEXPECT_EQ(g_log->rx_n, (unsigned int)sizeof(data));
    KEXPECT(!memcmp(g_log->rx, data, sizeof(data)), "data differ");
    // The transmitter is idle again: THRI off, and the chip empty.
    KEXPECT_EQ(f.up->ier & UART_IER_THRI, 0);
    KEXPECT_EQ(f.port->ops->tx_empty(f.port), (unsigned int)TIOCSER_TEMT);
}

// In loop-back the outputs drive the inputs: DTR is DSR, RTS is CTS,
// OUT1 is RI and OUT2 is DCD. (This machine's UART raises no modem-status
// deltas in loop-back: the delta path is tested on the scripted chip.)
KTEST(serial8250_line, modem_lines_in_loopback)
{
    if (line_absent(__kt))
        return;
    line_fixture f;
    KASSERT(f.open(TIOCM_LOOP) == 0, "ttyS1 missing?");
    static const struct { unsigned int out, in; } cases[] = {
        { 0, 0 },
        { TIOCM_DTR, TIOCM_DSR },
        { TIOCM_RTS, TIOCM_CTS },
        { TIOCM_OUT1, TIOCM_RNG },
        { TIOCM_OUT2, TIOCM_CAR },
        { TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2,
          TIOCM_DSR | TIOCM_CTS | TIOCM_RNG | TIOCM_CAR },
    };
    for (const auto &c : cases) {
        spin_lock(&f.port->lock);
        f.port->ops->set_mctrl(f.port, TIOCM_LOOP | c.out);
        unsigned int got = f.port->ops->get_mctrl(f.port);
        spin_unlock(&f.port->lock);
        KEXPECT_EQ(got, c.in, "out %#x", c.out);
    }
}

namespace {

constexpr unsigned int TERM_BYTES = 6000;
constexpr int CONS_WRITERS = 3, CONS_MSGS = 40;

struct share_ctx {
    line_fixture *f;
    struct console con;
    struct completion done[CONS_WRITERS + 1];
    int id[CONS_WRITERS];
};

u8 term_byte(unsigned int i)
{
    return (u8)(0x80 | (i % 127));
}

int terminal_writer(void *arg)
{
    share_ctx *c = (share_ctx *)arg;
    static u8 data[TERM_BYTES];
    for (unsigned int i = 0; i < TERM_BYTES; i++)
        data[i] = term_byte(i);
    unsigned int sent = 0;
    while (sent < TERM_BYTES) {
        unsigned int chunk = min(TERM_BYTES - sent, 97u);
        sent += c->f->queue(data + sent, chunk);
        usleep_range(50, 200);
    }
    complete(&c->done[CONS_WRITERS]);
    return 0;
}

share_ctx *g_share;

int console_writer(void *arg)
{
    int *id = (int *)arg;
    share_ctx *c = g_share;
    char msg[16];
    for (int k = 0; k < CONS_MSGS; k++) {
        int len = snprintf(msg, sizeof(msg), "<%d:%02d>", *id, k);
        c->con.write(&c->con, msg, (unsigned int)len);
        if (k % 4 == 0)
            cond_resched();
    }
    complete(&c->done[*id]);
    return 0;
}

} // namespace

// The console and a writer of the ring on other CPUs: every ring byte goes
// out once and in order, every console message once and whole.
KTEST(serial8250_line, console_and_terminal_share_the_line)
{
    if (line_absent(__kt))
        return;
    line_fixture f;
    KASSERT(f.open(TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS) == 0, "ttyS1 missing?");
    share_ctx *c = (share_ctx *)kzalloc(sizeof(*c), GFP_KERNEL);
    KASSERT(c);
    c->f = &f;
    g_share = c;
    c->con = serial8250_console;
    c->con.index = 1;
    c->con.next = nullptr;
    for (auto &d : c->done)
        init_completion(&d);

    unsigned int ncpu = num_online_cpus();
    struct task_struct *t = kthread_create(terminal_writer, c, "s8250-term");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, 0);
    wake_up_process(t);
    for (int i = 0; i < CONS_WRITERS; i++) {
        c->id[i] = i;
        struct task_struct *w = kthread_create(console_writer, &c->id[i], "s8250-con%d", i);
        KASSERT(!IS_ERR(w));
        kthread_bind(w, (unsigned int)(i + 1) % ncpu);
        wake_up_process(w);
    }
    for (auto &d : c->done)
        KASSERT(wait_for_completion_timeout(&d, 30 * HZ) != 0);
    KEXPECT(wait_until([&] { return f.ring_empty(); }, 10000));
    KEXPECT(wait_until([&] { return f.port->ops->tx_empty(f.port) != 0; }, 1000));

    // The ring's bytes, in order, none lost or repeated.
    unsigned int n = 0;
    bool in_order = true;
    for (unsigned int i = 0; i < g_log->tx_n; i++) {
        if (!(g_log->tx[i] & 0x80))
            continue;
        if (g_log->tx[i] != term_byte(n))
            in_order = false;
        n++;
    }
    KEXPECT(g_log->tx_n < LOG_SIZE, "log full");
    KEXPECT_EQ(n, TERM_BYTES);
    KEXPECT(in_order);
    // Each console message whole, exactly once.
    for (int id = 0; id < CONS_WRITERS; id++) {
        for (int k = 0; k < CONS_MSGS; k++) {
            char msg[16];
            int len = snprintf(msg, sizeof(msg), "<%d:%02d>", id, k);
            int found = 0;
            for (unsigned int i = 0; i + (unsigned)len <= g_log->tx_n; i++)
                if (!memcmp(g_log->tx + i, msg, (size_t)len))
                    found++;
            KEXPECT_EQ(found, 1, "message %s", msg);
        }
    }
    // The console restored what it masked.
    KEXPECT_EQ(f.up->ier & (UART_IER_RLSI | UART_IER_RDI), UART_IER_RLSI | UART_IER_RDI);
    kfree(c);
}

namespace {

constexpr int ATOMIC_WRITERS = 3;

struct atomic_share {
    struct console con;
    // One printer at a time, as the console lock makes it.
    raw_spinlock_t printing;
    atomic_t stop;
    atomic_t lines;
    struct completion done[ATOMIC_WRITERS];
    int id[ATOMIC_WRITERS];
};

atomic_share *g_atomic;

// Console lines printed where the console may not sleep (under a raw
// lock): it only tries the port lock, and writes anyway while the
// terminal's side holds it.
int atomic_console_writer(void *arg)
{
    int *id = (int *)arg;
    atomic_share *c = g_atomic;
    // Long lines: the interrupts stay masked while one goes out.
    char msg[128];
    int len = snprintf(msg, sizeof(msg), "<a%d %0*d>", *id, 100, 0);
    while (!atomic_read(&c->stop)) {
        raw_spin_lock(&c->printing);
        c->con.write(&c->con, msg, (unsigned int)len);
        raw_spin_unlock(&c->printing);
        atomic_inc(&c->lines);
    }
    complete(&c->done[*id]);
    return 0;
}

} // namespace

// The terminal starts the idle transmitter burst after burst (each start
// enables its interrupt) while other CPUs print console lines that cannot
// take the port lock: every burst still drains through the interrupt, and
// the chip's interrupt mask ends as the driver's copy says.
KTEST(serial8250_line, console_without_the_lock_keeps_the_transmitter_going)
{
    if (line_absent(__kt))
        return;
    unsigned int ncpu = num_online_cpus();
    if (ncpu < 2) {
        printk(KERN_INFO "serial8250_line: one CPU, no console on another\n");
        return;
    }
    line_fixture f;
    KASSERT(f.open(TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS) == 0, "ttyS1 missing?");
    // Writers without the lock would race the recording hooks.
    f.port->serial_in = g_log->in;
    f.port->serial_out = g_log->out;
    atomic_share *c = (atomic_share *)kzalloc(sizeof(*c), GFP_KERNEL);
    KASSERT(c);
    g_atomic = c;
    raw_spin_lock_init(&c->printing);
    c->con = serial8250_console;
    c->con.index = 1;
    c->con.next = nullptr;
    int started = 0;
    for (int i = 0; i < ATOMIC_WRITERS; i++) {
        init_completion(&c->done[i]);
        c->id[i] = i;
        struct task_struct *w = kthread_create(atomic_console_writer, &c->id[i], "s8250-atm%d", i);
        if (IS_ERR(w))
            break;
        kthread_bind(w, 1 + (unsigned int)i % (ncpu - 1));
        wake_up_process(w);
        started++;
    }
    KEXPECT_EQ(started, ATOMIC_WRITERS);

    // Each burst holds the port lock a while before it starts the idle
    // transmitter, as a writer copying a long text into the ring does, so
    // that console lines find the lock taken; more than the chip's FIFO
    // takes, so that it needs several interrupts. Bursts go on until
    // enough console lines went out beside them, however long that takes.
    constexpr int LINES = 1500;
    constexpr unsigned int BURST = 200;
    struct circ_buf *xmit = &f.state->xmit;
    unsigned int sent = 0;
    for (unsigned int b = 0; started && atomic_read(&c->lines) < LINES; b++) {
        spin_lock(&f.port->lock);
        for (unsigned int i = 0; i < BURST; i++) {
            xmit->buf[xmit->head] = 'x';
            xmit->head = (xmit->head + 1) & (UART_XMIT_SIZE - 1);
        }
        udelay(50);
        f.port->ops->start_tx(f.port);
        spin_unlock(&f.port->lock);
        sent += BURST;
        // Drained only by the transmit interrupt; the limit guards a hang.
        if (!wait_until([&] { return f.ring_empty(); }, 10000)) {
            KEXPECT(false, "burst %u never drained (%d console lines)", b, atomic_read(&c->lines));
            break;
        }
    }
    atomic_set(&c->stop, 1);
    bool ended = true;
    for (int i = 0; i < started; i++)
        ended &= wait_for_completion_timeout(&c->done[i], 30 * HZ) != 0;
    KEXPECT(ended, "console writers ended");
    KEXPECT_EQ(f.port->icount.tx, sent);
    {
        spin_lock(&f.port->lock);
        unsigned int ier = f.port->serial_in(f.port, UART_IER);
        KEXPECT_EQ(ier, (unsigned int)f.up->ier, "chip and driver disagree");
        spin_unlock(&f.port->lock);
    }
    // A writer still running keeps its record.
    if (ended)
        kfree(c);
}
