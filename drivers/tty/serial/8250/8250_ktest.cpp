// The 8250 driver against QEMU's UARTs and against a scripted chip whose
// register reads and writes the test controls.
#include "8250.h"
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/sysrq.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <tovra/irqdesc.h>
#include <tovra/console.h>
#include <tovra/termios.h>
#include <tovra/tty_port.h>
#include <uapi/tovra/serial.h>
#include <uapi/tovra/termbits.h>
#include <uapi/tovra/ioctls.h>

DECLARE_PER_CPU(unsigned long, watchdog_touch_ts);

namespace {

// A chip that answers from a script: LSR/RX pairs for the receive path,
// fixed values for the other registers, and a log of every write.
struct fake_chip {
    struct uart_8250_port up;
    u8 reg[8];
    u8 lcr;
    u16 dl;
    struct { u8 lsr, ch; } rx[16];
    unsigned int rx_n, rx_pos;
    bool endless;               // break, 'b', break, 'b', ... for ever
    struct { u8 off, val; } log[128];
    unsigned int log_n;
    int work;                   // handle_irq: calls left that find work
    int calls;
    int cts_after;              // MSR reads until CTS comes up, when set
};

fake_chip *chip_of(struct uart_port *port)
{
    return (fake_chip *)port->private_data;
}

unsigned int fake_in(struct uart_port *port, int off)
{
    fake_chip *c = chip_of(port);
    bool dlab = c->lcr & UART_LCR_DLAB;
    switch (off) {
    case UART_RX:
        if (dlab)
            return c->dl & 0xff;
        if (c->endless)
            return c->rx_pos++ % 2 ? 'q' : 0;
        if (c->rx_pos < c->rx_n)
            return c->rx[c->rx_pos++].ch;
        return 0;
    case UART_DLM:
        return dlab ? c->dl >> 8 : c->reg[off];
    case UART_LCR:
        return c->lcr;
    case UART_MSR:
        if (c->cts_after > 0 && --c->cts_after == 0)
            c->reg[UART_MSR] |= UART_MSR_CTS;
        return c->reg[UART_MSR];
    case UART_LSR:
        if (c->endless)
            return c->rx_pos % 2 ? UART_LSR_DR : UART_LSR_BI | UART_LSR_DR;
        if (c->rx_pos < c->rx_n)
            return c->rx[c->rx_pos].lsr;
        return c->reg[UART_LSR];
    default:
        return off >= 0 && off < 8 ? c->reg[off] : 0xff;
    }
}

void fake_out(struct uart_port *port, int off, int value)
{
    fake_chip *c = chip_of(port);
    if (c->log_n < ARRAY_SIZE(c->log))
        c->log[c->log_n++] = { (u8)off, (u8)value };
    bool dlab = c->lcr & UART_LCR_DLAB;
    if (off == UART_LCR)
        c->lcr = (u8)value;
    else if (off == UART_DLL && dlab)
        c->dl = (u16)((c->dl & 0xff00) | (value & 0xff));
    else if (off == UART_DLM && dlab)
        c->dl = (u16)((c->dl & 0xff) | (value & 0xff) << 8);
}

int fake_handle_irq(struct uart_port *port)
{
    fake_chip *c = chip_of(port);
    c->calls++;
    if (c->work > 0) {
        c->work--;
        return 1;
    }
    return 0;
}

// The last value written to a register, or -1.
int last_write(fake_chip *c, int off)
{
    for (unsigned int i = c->log_n; i-- > 0;)
        if (c->log[i].off == off)
            return c->log[i].val;
    return -1;
}

fake_chip *fake_new(unsigned int type)
{
    fake_chip *c = (fake_chip *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return nullptr;
    struct uart_port *port = &c->up.port;
    spin_lock_init(&port->lock);
    init_timer(&c->up.timer);
    c->up.timer.function = serial8250_timeout;
    c->up.timer.data = (unsigned long)&c->up;
    port->iobase = 0x1000;              // never touched: the hooks answer
    port->uartclk = 1843200;
    port->type = type;
    port->line = 7;
    port->ops = &serial8250_pops;
    port->private_data = c;
    c->up.mcr_mask = 0xff;
    set_io_from_upio(&c->up);
    port->serial_in = fake_in;
    port->serial_out = fake_out;
    serial8250_fill_from_type(&c->up);
    c->reg[UART_LSR] = UART_LSR_THRE | UART_LSR_TEMT;
    c->reg[UART_IIR] = UART_IIR_NO_INT;
    return c;
}

// A legacy line nobody uses, for chains of fake ports.
int spare_irq()
{
    for (int irq = 5; irq < 16; irq++) {
        if (irq == 8 || irq == 9)
            continue;
        if (!irq_has_action((unsigned int)irq) && can_request_irq((unsigned int)irq, IRQ_REQ_SHARED))
            return irq;
    }
    return -1;
}

} // namespace

KTEST(serial8250, legacy_ports_detected)
{
    struct uart_port *p0 = &serial8250_ports[0].port;
    KEXPECT_EQ(nr_uarts, 4u);
    KEXPECT_EQ(p0->iobase, 0x3f8ul);
    KEXPECT_EQ(p0->irq, 4u);
    KEXPECT_EQ(p0->uartclk, 1843200u);
    KEXPECT_EQ(p0->type, (unsigned int)PORT_16550A);
    KEXPECT_EQ(p0->fifosize, 16u);
    KEXPECT_EQ(serial8250_ports[0].tx_loadsz, 16u);
    KEXPECT_EQ(serial8250_ports[0].capabilities, (u16)UART_CAP_FIFO);
    KEXPECT(!strcmp(p0->ops->type(p0), "16550A"));
    KEXPECT_EQ(serial8250_ports[1].port.iobase, 0x2f8ul);
    KEXPECT_EQ(serial8250_ports[1].port.irq, 3u);
    // Nothing answers at 0x3e8 and 0x2e8 in this machine.
    for (int i = 2; i < 4; i++) {
        KEXPECT_EQ(serial8250_ports[i].port.type, (unsigned int)PORT_UNKNOWN, "slot %d", i);
        KEXPECT(!strcmp(serial8250_ports[i].port.ops->type(&serial8250_ports[i].port), "unknown"));
    }
    KEXPECT_EQ(serial8250_ports[3].port.flags & UPF_SKIP_TEST, 0u);
    KEXPECT_EQ(serial8250_ports[2].port.flags & UPF_SKIP_TEST, (u32)UPF_SKIP_TEST);

    // The slot count is fixed once the slots are set up: more would name
    // slots never set up (8) or past the table (40).
    ktest_fs::mounted_fs mnt{"/kt8250_sys", "sysfs"};
    const char *file = "/kt8250_sys/module/8250/parameters/nr_uarts";
    char text[16];
    KASSERT(ktest_fs::read_text(file, text, sizeof(text)) > 0);
    KEXPECT(!strcmp(text, "4\n"), "%s", text);
    static const char *const values[] = { "8", "40", "4" };
    for (const char *v : values) {
        KEXPECT_EQ(ktest_fs::write_text(file, v), (ssize_t)-EBUSY, "%s", v);
        KEXPECT_EQ(nr_uarts, 4u, "after %s", v);
        nr_uarts = 4;
    }
}

KTEST(serial8250, type_table_and_verify)
{
    static const struct { unsigned int type; const char *name; unsigned fifo, load, fcr; } rows[] = {
        { PORT_8250, "8250", 1, 1, 0 },
        { PORT_16550A, "16550A", 16, 16, 0x81 },
        { PORT_16650V2, "ST16650V2", 32, 16, 0x41 },
        { PORT_16750, "TI16750", 64, 64, 0xa1 },
        { PORT_RSA, "RSA", 2048, 2048, 0xc1 },
        { PORT_TRUMANAGE, "TruManage", 1, 1024, 0 },
        { PORT_ALTR_16550_F128, "Altera 16550 FIFO128", 128, 128, 0x81 },
    };
    for (const auto &r : rows) {
        KEXPECT(!strcmp(uart_config[r.type].name, r.name), "type %u", r.type);
        KEXPECT_EQ(uart_config[r.type].fifo_size, r.fifo, "type %u", r.type);
        KEXPECT_EQ(uart_config[r.type].tx_loadsz, r.load, "type %u", r.type);
        KEXPECT_EQ(uart_config[r.type].fcr, r.fcr, "type %u", r.type);
    }
    KEXPECT(uart_config[16].name == nullptr);

    struct uart_port *p0 = &serial8250_ports[0].port;
    unsigned int saved = p0->type;
    p0->type = PORT_MAX_8250 + 5;
    KEXPECT(!strcmp(p0->ops->type(p0), "unknown"));
    p0->type = saved;

    static const struct { int type, irq, baud_base, err; } checks[] = {
        { PORT_16550A, 4, 115200, 0 },
        { PORT_UNKNOWN, 0, 9600, 0 },
        { PORT_ALTR_16550_F128, 3, 115200, 0 },
        { PORT_CIRRUS, 4, 115200, -EINVAL },
        { PORT_STARTECH, 4, 115200, -EINVAL },
        { PORT_MAX_8250 + 1, 4, 115200, -EINVAL },
        { -1, 4, 115200, -EINVAL },
        { PORT_16550A, -1, 115200, -EINVAL },
        { PORT_16550A, 1 << 20, 115200, -EINVAL },
        { PORT_16550A, 4, 9599, -EINVAL },
    };
    for (const auto &c : checks) {
        struct serial_struct ser = {};
        ser.type = c.type;
        ser.irq = c.irq;
        ser.baud_base = c.baud_base;
        KEXPECT_EQ(p0->ops->verify_port(p0, &ser), c.err, "type %d irq %d base %d", c.type,
                   c.irq, c.baud_base);
    }
}

KTEST(serial8250, line_settings_program_the_chip)
{
    static const struct {
        tcflag_t cflag, iflag;
        unsigned int lcr, dl, fcr, ignore, read_extra;
    } cases[] = {
        // 8N1 at 9600: full trigger level. Even parity is selected (0x10)
        // whenever PARODD is clear; the chip ignores it without parity.
        { B9600 | CS8 | CREAD | CLOCAL, 0, 0x13, 12, 0x81, 0, 0 },
        // Below 2400 baud the receive trigger drops to one character.
        { B1200 | CS8 | CREAD | CLOCAL, 0, 0x13, 96, 0x01, 0, 0 },
        // 7 bits, odd parity, two stop bits; parity checked.
        { B115200 | CS7 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL, INPCK, 0x0e, 1, 0x81, 0,
          UART_LSR_FE | UART_LSR_PE },
        // Even parity, 5 bits, stick parity.
        { B38400 | CS5 | PARENB | CMSPAR | CREAD | CLOCAL, 0, 0x38, 3, 0x81, 0, 0 },
        { B9600 | CS8 | CREAD | CLOCAL, IGNPAR, 0x13, 12, 0x81, UART_LSR_PE | UART_LSR_FE, 0 },
        { B9600 | CS8 | CREAD | CLOCAL, IGNBRK, 0x13, 12, 0x81, UART_LSR_BI, UART_LSR_BI },
        { B9600 | CS8 | CREAD | CLOCAL, IGNBRK | IGNPAR, 0x13, 12, 0x81,
          UART_LSR_PE | UART_LSR_FE | UART_LSR_BI | UART_LSR_OE, UART_LSR_BI },
        // CREAD clear: every character is dropped.
        { B9600 | CS8 | CLOCAL, 0, 0x13, 12, 0x81, UART_LSR_DR, 0 },
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        fake_chip *c = fake_new(PORT_16550A);
        KASSERT(c);
        struct ktermios t = {};
        t.c_cflag = cases[i].cflag;
        t.c_iflag = cases[i].iflag;
        c->up.port.ops->set_termios(&c->up.port, &t, nullptr);
        KEXPECT_EQ(c->lcr, cases[i].lcr, "case %u", i);
        KEXPECT_EQ(c->up.lcr, cases[i].lcr, "case %u", i);
        KEXPECT_EQ(c->dl, cases[i].dl, "case %u", i);
        KEXPECT_EQ(last_write(c, UART_FCR), (int)cases[i].fcr, "case %u", i);
        KEXPECT_EQ(c->up.port.ignore_status_mask, cases[i].ignore, "case %u", i);
        KEXPECT_EQ(c->up.port.read_status_mask,
                   UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR | cases[i].read_extra, "case %u", i);
        // Modem-status interrupts only where lines matter: CLOCAL is set.
        KEXPECT_EQ(c->up.ier & UART_IER_MSI, 0, "case %u", i);
        kfree(c);
    }

    // Without CLOCAL the modem lines matter, unless the chip has no MSR.
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct ktermios t = {};
    t.c_cflag = B9600 | CS8 | CREAD;
    c->up.port.ops->set_termios(&c->up.port, &t, nullptr);
    KEXPECT_EQ(c->up.ier & UART_IER_MSI, UART_IER_MSI);
    c->up.bugs |= UART_BUG_NOMSR;
    c->up.port.ops->set_termios(&c->up.port, &t, nullptr);
    KEXPECT_EQ(c->up.ier & UART_IER_MSI, 0);
    // A divisor with a low byte of 0 on a chip with that bug: 450 baud is 256.
    c->up.bugs = UART_BUG_QUOT;
    c->up.port.flags |= UPF_SPD_CUST;
    c->up.port.custom_divisor = 256;
    t.c_cflag = B38400 | CS8 | CREAD | CLOCAL;
    c->up.port.ops->set_termios(&c->up.port, &t, nullptr);
    KEXPECT_EQ(c->dl, 257);
    kfree(c);
}

KTEST(serial8250, poll_interval)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    static const struct { unsigned int timeout, interval; } cases[] = {
        { 0, 1 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 2 }, { 20, 8 }, { 250, 123 },
    };
    for (const auto &k : cases) {
        c->up.port.timeout = k.timeout;
        KEXPECT_EQ(serial8250_poll_interval(&c->up), k.interval, "timeout %u", k.timeout);
    }
    kfree(c);
}

// A port without an interrupt is served by its timer until shut down.
KTEST(serial8250, polled_port_timer)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct uart_port *port = &c->up.port;
    port->irq = 0;
    port->timeout = 5;
    port->handle_irq = fake_handle_irq;
    KASSERT(port->ops->startup(port) == 0);
    KEXPECT(c->up.timer.function == serial8250_timeout);
    KEXPECT_EQ(c->up.ier, UART_IER_RLSI | UART_IER_RDI);
    KEXPECT_EQ(last_write(c, UART_IER), UART_IER_RLSI | UART_IER_RDI);
    unsigned long end = jiffies + HZ;
    while (READ_ONCE(c->calls) < 5 && time_before(jiffies, end))
        msleep(10);
    KEXPECT(READ_ONCE(c->calls) >= 5, "calls %d", c->calls);
    port->ops->shutdown(port);
    int calls = READ_ONCE(c->calls);
    msleep(50);
    KEXPECT_EQ(READ_ONCE(c->calls), calls);
    KEXPECT(!timer_pending(&c->up.timer));
    KEXPECT_EQ(c->up.ier, 0);
    kfree(c);
}

namespace {

struct shutdown_race {
    fake_chip *c;
    struct task_struct *closer;
    atomic_t done;
    bool waited;
};
shutdown_race *the_race;

int shutdown_race_fn(void *data)
{
    auto *r = (shutdown_race *)data;
    r->c->up.port.ops->shutdown(&r->c->up.port);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

// Holds the transmit start in its window until shutdown waits for the
// port lock or has gone past it.
void start_tx_paused(struct uart_8250_port *up)
{
    shutdown_race *r = the_race;
    wake_up_process(r->closer);
    r->waited = yield_until([&] {
        struct rt_mutex_waiter *w = READ_ONCE(r->closer->pi_blocked_on);
        return (rt_mutex_real_waiter(w) && READ_ONCE(w->lock) == &up->port.lock.lock) ||
               atomic_read(&r->done);
    }, 30);
}

} // namespace

// A transmit start that found THRI off under the port lock, with shutdown
// coming meanwhile: the interrupts end up off, not THRI alone switched on
// with the port shut.
KTEST(serial8250, shutdown_waits_for_transmit_start)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct uart_port *port = &c->up.port;
    port->irq = 0;
    c->up.ier = UART_IER_RLSI | UART_IER_RDI;
    shutdown_race r = { c, nullptr, ATOMIC_INIT(0), false };
    r.closer = kthread_create(shutdown_race_fn, &r, "kt8250_close");
    KASSERT(!IS_ERR(r.closer));
    the_race = &r;
    start_tx_pause = { current, start_tx_paused };
    {
        port_lock_guard g(port);
        port->ops->start_tx(port);
    }
    KEXPECT(yield_until([&] { return atomic_read(&r.done) != 0; }, 30));
    kthread_stop(r.closer);
    start_tx_pause = {};
    KEXPECT(r.waited);
    KEXPECT_EQ(c->up.ier, 0);
    KEXPECT_EQ(last_write(c, UART_IER), 0);
    kfree(c);
}

// A console line with flow control waits up to a second per character
// for CTS: the wait keeps the lockup detector from taking it for a hang.
KTEST(serial8250, console_flow_wait_touches_watchdog)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    c->up.port.flags |= UPF_CONS_FLOW;
    c->cts_after = 3;
    unsigned long flags;
    // No tick in between to stamp this CPU anew.
    local_irq_save(flags);
    this_cpu_write(watchdog_touch_ts, 1ul);
    wait_for_xmitr(&c->up, UART_LSR_THRE | UART_LSR_TEMT);
    unsigned long stamp = this_cpu_read(watchdog_touch_ts);
    this_cpu_write(watchdog_touch_ts, 0ul);
    local_irq_restore(flags);
    KEXPECT_EQ(stamp, 0ul);
    KEXPECT_EQ(c->cts_after, 0);
    kfree(c);
}

KTEST(serial8250, startup_refuses_missing_chip)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    c->reg[UART_LSR] = 0xff;
    KEXPECT_EQ(c->up.port.ops->startup(&c->up.port), -ENODEV);
    // A broken chip is taken as it is.
    c->up.port.flags |= UPF_BUGGY_UART;
    c->up.port.irq = 0;
    KEXPECT_EQ(c->up.port.ops->startup(&c->up.port), 0);
    c->up.port.ops->shutdown(&c->up.port);
    c->up.port.type = PORT_8250_CIR;
    KEXPECT_EQ(c->up.port.ops->startup(&c->up.port), -ENODEV);
    kfree(c);
}

// The start-up tests: THRE not raised again (backup timer) and a
// transmitter that raises no interrupt when enabled empty.
KTEST(serial8250, startup_finds_transmit_bugs)
{
    int irq = spare_irq();
    KASSERT(irq > 0);
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct uart_port *port = &c->up.port;
    port->irq = (unsigned int)irq;
    port->flags |= UPF_SHARE_IRQ | UPF_BUG_THRE;
    port->timeout = 20;
    port->handle_irq = fake_handle_irq;
    // IIR says "no interrupt" while LSR shows an empty transmitter.
    KASSERT(port->ops->startup(port) == 0);
    KEXPECT(c->up.bugs & UART_BUG_THRE);
    KEXPECT(c->up.bugs & UART_BUG_TXEN);
    KEXPECT(c->up.timer.function == serial8250_backup_timeout);
    KEXPECT(timer_pending(&c->up.timer));
    KEXPECT(irq_has_action((unsigned int)irq));
    KEXPECT_EQ(port->mctrl & TIOCM_OUT2, (unsigned)TIOCM_OUT2);
    port->ops->shutdown(port);
    KEXPECT(c->up.timer.function == serial8250_timeout);
    KEXPECT(!timer_pending(&c->up.timer));
    KEXPECT(!irq_has_action((unsigned int)irq));
    // The bug stays once found.
    KEXPECT(c->up.bugs & UART_BUG_THRE);
    kfree(c);
}

// Ports sharing a line: one request, one walk that serves them all, the
// line given back with the last.
KTEST(serial8250, shared_interrupt_chain)
{
    int irq = spare_irq();
    KASSERT(irq > 0);
    fake_chip *c[3];
    for (auto &p : c) {
        p = fake_new(PORT_16550A);
        KASSERT(p);
        p->up.port.irq = (unsigned int)irq;
        p->up.port.flags |= UPF_SHARE_IRQ;
        p->up.port.handle_irq = fake_handle_irq;
    }
    KASSERT(serial_link_irq_chain(&c[0]->up) == 0);
    void *chain = serial8250_irq_chain(irq);
    KEXPECT(chain != nullptr);
    KEXPECT(irq_has_action((unsigned int)irq));
    KASSERT(serial_link_irq_chain(&c[1]->up) == 0);
    KASSERT(serial_link_irq_chain(&c[2]->up) == 0);
    KEXPECT(serial8250_irq_chain(irq) == chain);

    static const int work[][3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 0, 3 }, { 2, 5, 1 } };
    for (const auto &w : work) {
        for (int i = 0; i < 3; i++) {
            c[i]->work = w[i];
            c[i]->calls = 0;
        }
        irqreturn_t ret = serial8250_interrupt(irq, chain);
        bool any = w[0] || w[1] || w[2];
        int most = max(max(w[0], w[1]), w[2]);
        KEXPECT_EQ(ret, any ? IRQ_HANDLED : IRQ_NONE);
        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(c[i]->work, 0, "port %d of %d/%d/%d", i, w[0], w[1], w[2]);
            // One pass without work after the last port that had some.
            KEXPECT(c[i]->calls >= w[i] + 1 && c[i]->calls <= most + 2, "calls %d", c[i]->calls);
        }
        if (!any)
            for (int i = 0; i < 3; i++)
                KEXPECT_EQ(c[i]->calls, 1);
    }

    serial_unlink_irq_chain(&c[0]->up);
    KEXPECT(irq_has_action((unsigned int)irq));
    serial_unlink_irq_chain(&c[2]->up);
    KEXPECT(irq_has_action((unsigned int)irq));
    KEXPECT(serial8250_irq_chain(irq) == chain);
    serial_unlink_irq_chain(&c[1]->up);
    KEXPECT(!irq_has_action((unsigned int)irq));
    KEXPECT(serial8250_irq_chain(irq) == nullptr);
    for (auto &p : c)
        kfree(p);
}

// A port that always has work: the handler gives up instead of looping.
KTEST(serial8250, runaway_interrupt_ends)
{
    int irq = spare_irq();
    KASSERT(irq > 0);
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    c->up.port.irq = (unsigned int)irq;
    c->up.port.handle_irq = fake_handle_irq;
    KASSERT(serial_link_irq_chain(&c->up) == 0);
    c->work = 0x7fffffff;
    KEXPECT_EQ(serial8250_interrupt(irq, serial8250_irq_chain(irq)), IRQ_HANDLED);
    KEXPECT(c->calls > 1000000 && c->calls < 1000010, "calls %d", c->calls);
    c->work = 0;
    serial_unlink_irq_chain(&c->up);
    kfree(c);
}

// A break on the console line arms SysRq: the break itself and the command
// character after it reach nobody.
KTEST(serial8250, console_break_arms_sysrq)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct console con = {};
    con.index = 7;
    con.flags = CON_ENABLED;
    struct uart_port *port = &c->up.port;
    port->cons = &con;
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR | UART_LSR_BI;
    c->rx[0] = { UART_LSR_BI | UART_LSR_DR | UART_LSR_FE, 0 };
    // The character after the break is a SysRq command: "h" only prints.
    c->rx[1] = { UART_LSR_DR, 'h' };
    c->rx[2] = { UART_LSR_BI | UART_LSR_DR, 0 };
    c->rx_n = 3;
    ktest_console_capture cap;
    spin_lock(&port->lock);
    unsigned char lsr = serial8250_rx_chars(&c->up, c->rx[0].lsr);
    spin_unlock(&port->lock);
    KEXPECT(cap.contains("SysRq : HELP : loglevel(0-9) "), "the command ran");
    cap.finish();
    KEXPECT_EQ(lsr & (UART_LSR_DR | UART_LSR_BI), 0);
    KEXPECT_EQ(c->rx_pos, 3u);
    KEXPECT_EQ(port->icount.rx, 3u);
    KEXPECT_EQ(port->icount.brk, 2u);
    // A framing error that came with the break is not one.
    KEXPECT_EQ(port->icount.frame, 0u);
    // Armed again by the second break, for about 5 seconds.
    KEXPECT(port->sysrq != 0);
    KEXPECT(time_after(port->sysrq, jiffies + 4 * HZ));
    kfree(c);
}

// Receive stops after 257 characters, however many the chip offers.
KTEST(serial8250, receive_bounded_per_call)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct console con = {};
    con.index = 7;
    con.flags = CON_ENABLED;
    struct uart_port *port = &c->up.port;
    port->cons = &con;
    port->read_status_mask = UART_LSR_BI | UART_LSR_DR;
    // Each break arms SysRq and each 'q' is its command: nothing reaches
    // the (absent) terminal. SysRq is off meanwhile, so the commands only
    // go by.
    c->endless = true;
    int saved_sysrq = sysrq_enabled;
    bool saved_always = sysrq_always_enabled;
    sysrq_always_enabled = false;
    sysrq_toggle_support(0);
    spin_lock(&port->lock);
    (void)serial8250_rx_chars(&c->up, UART_LSR_BI | UART_LSR_DR);
    spin_unlock(&port->lock);
    sysrq_always_enabled = saved_always;
    sysrq_toggle_support(saved_sysrq);
    KEXPECT_EQ(port->icount.rx, 257u);
    KEXPECT_EQ(port->icount.brk, 129u);
    kfree(c);
}

KTEST(serial8250, register_reuses_matching_slot)
{
    struct uart_8250_port t = {};
    t.port.iobase = 0x2f8;
    t.port.irq = 3;
    t.port.uartclk = 0;
    t.port.iotype = UPIO_PORT;
    t.port.flags = UPF_SKIP_TEST;
    KEXPECT_EQ(serial8250_register_8250_port(&t), -EINVAL);
    t.port.uartclk = 1843200;
    t.port.irqflags = IRQ_REQ_SHARED;
    KEXPECT_EQ(serial8250_register_8250_port(&t), 1);
    KEXPECT_EQ(serial8250_register_8250_port(&t), 1);
    KEXPECT_EQ(serial8250_ports[1].port.iobase, 0x2f8ul);
    KEXPECT(serial8250_ports[1].port.flags & UPF_BOOT_AUTOCONF);
    KEXPECT_EQ(serial8250_ports[1].port.dev != nullptr, true);

    // A board's hooks go with its registration: the next one of the slot
    // without hooks gets the driver's own.
    static struct uart_8250_dma dma;
    struct uart_8250_port h = t;
    h.port.set_termios = serial8250_do_set_termios;
    h.port.pm = serial8250_do_pm;
    h.port.handle_break = [](struct uart_port *) {};
    h.dma = &dma;
    KEXPECT_EQ(serial8250_register_8250_port(&h), 1);
    struct uart_8250_port *s = &serial8250_ports[1];
    KEXPECT(s->port.set_termios && s->port.pm && s->port.handle_break && s->dma == &dma);
    KEXPECT_EQ(serial8250_register_8250_port(&t), 1);
    KEXPECT(!s->port.set_termios && !s->port.pm && !s->port.handle_break && !s->dma);
}

// Modem deltas count only with modem-status interrupts on, and deltas
// saved by reads elsewhere are not lost.
KTEST(serial8250, modem_deltas_counted)
{
    fake_chip *c = fake_new(PORT_16550A);
    KASSERT(c);
    struct uart_state *state = (struct uart_state *)kzalloc(sizeof(*state), GFP_KERNEL);
    KASSERT(state);
    tty_port_init(&state->port);
    struct uart_port *port = &c->up.port;
    port->state = state;

    spin_lock(&port->lock);
    c->reg[UART_MSR] = UART_MSR_DDSR | UART_MSR_TERI | UART_MSR_DSR;
    unsigned int st = serial8250_modem_status(&c->up);
    KEXPECT_EQ(st, (unsigned)(UART_MSR_DDSR | UART_MSR_TERI | UART_MSR_DSR));
    KEXPECT_EQ(port->icount.dsr + port->icount.rng, 0u);

    port->ops->enable_ms(port);
    KEXPECT(c->up.ier & UART_IER_MSI);
    c->reg[UART_MSR] = UART_MSR_DDSR;
    (void)serial8250_modem_status(&c->up);
    c->reg[UART_MSR] = UART_MSR_TERI;
    (void)serial8250_modem_status(&c->up);
    KEXPECT_EQ(port->icount.dsr, 1u);
    KEXPECT_EQ(port->icount.rng, 1u);
    c->reg[UART_MSR] = 0;
    c->up.msr_saved_flags = UART_MSR_DDSR;
    st = serial8250_modem_status(&c->up);
    KEXPECT_EQ(st, (unsigned)UART_MSR_DDSR);
    KEXPECT_EQ(port->icount.dsr, 2u);
    KEXPECT_EQ(c->up.msr_saved_flags, 0);
    // The mapping to modem bits.
    c->reg[UART_MSR] = UART_MSR_DCD | UART_MSR_RI | UART_MSR_DSR | UART_MSR_CTS;
    KEXPECT_EQ(port->ops->get_mctrl(port),
               (unsigned)(TIOCM_CAR | TIOCM_RNG | TIOCM_DSR | TIOCM_CTS));
    // A chip without MSR never gets the interrupt.
    c->up.ier = 0;
    c->up.bugs |= UART_BUG_NOMSR;
    port->ops->enable_ms(port);
    KEXPECT_EQ(c->up.ier & UART_IER_MSI, 0);
    spin_unlock(&port->lock);

    tty_port_destroy(&state->port);
    kfree(state);
    kfree(c);
}

KTEST(serial8250, earlycon_options)
{
    static const struct {
        const char *text;
        int ret;
        unsigned char iotype, regshift;
        unsigned long iobase;
        u64 mapbase;
        unsigned int baud;
        const char *opts;
    } cases[] = {
        { "io,0x3f8,115200n8", 0, UPIO_PORT, 0, 0x3f8, 0, 115200, "115200n8" },
        { "io,1016", 0, UPIO_PORT, 0, 1016, 0, 0, "" },
        { "mmio,0xfed00000,9600", 0, UPIO_MEM, 0, 0, 0xfed00000, 9600, "9600" },
        { "mmio32,0xfed00000", 32, UPIO_MEM32, 2, 0, 0xfed00000, 0, "" },
        { "mmio32,017,19200 quiet", 32, UPIO_MEM32, 2, 0, 017, 19200, "19200" },
        // At most 15 characters of options.
        { "io,0x2f8,115200n8r-and-more", 0, UPIO_PORT, 0, 0x2f8, 0, 115200, "115200n8r-and-m" },
        { "pio,0x3f8", -EINVAL, 0, 0, 0, 0, 0, "" },
        { "", -EINVAL, 0, 0, 0, 0, 0, "" },
    };
    for (const auto &c : cases) {
        struct uart_port port = {};
        char opts[EARLYCON_OPTIONS_LEN] = "";
        unsigned int baud = 0;
        int ret = early_serial8250_parse(&port, opts, &baud, c.text);
        KEXPECT_EQ(ret, c.ret, "%s", c.text);
        if (ret < 0)
            continue;
        KEXPECT_EQ(port.iotype, c.iotype, "%s", c.text);
        KEXPECT_EQ(port.regshift, c.regshift, "%s", c.text);
        KEXPECT_EQ(port.iobase, c.iobase, "%s", c.text);
        KEXPECT_EQ(port.mapbase, c.mapbase, "%s", c.text);
        KEXPECT_EQ(baud, c.baud, "%s", c.text);
        KEXPECT(!strcmp(opts, c.opts), "%s: '%s'", c.text, opts);
    }

    // The divisor the early console programs: rounded, and one the chip
    // can use whatever rate the command line names.
    static const struct {
        unsigned int baud, divisor;
    } rates[] = {
        { 115200, 1 }, { 9600, 12 }, { 19200, 6 }, { 50, 2304 }, { 1, 0xffff },
        { 230400, 1 }, { 0x10000000, 1 }, { 0xffffffff, 1 },
    };
    for (const auto &r : rates)
        KEXPECT_EQ(early_serial8250_divisor(1843200, r.baud), r.divisor, "%u baud", r.baud);
}

// Booted with "earlycon=uart8250,io,0x3f8,115200n8" and the same console=
// entry (CTest ktest-serial8250-earlycon): the early console handed over
// to ttyS0 with the early options.
KTEST(serial8250, earlycon_handed_over)
{
    if (!strstr(saved_command_line, "console=uart8250,io,0x3f8"))
        return;
    int found = -1;
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++)
        if (!strcmp(console_cmdline[i].name, "ttyS"))
            found = i;
    KASSERT(found >= 0);
    KEXPECT_EQ(console_cmdline[found].index, 0);
    KEXPECT(console_cmdline[found].options && !strcmp(console_cmdline[found].options, "115200n8"));
    KEXPECT(serial8250_console.flags & CON_ENABLED);
    KEXPECT(serial8250_console.flags & CON_CONSDEV);
    KEXPECT_EQ(serial8250_console.index, 0);
    for (struct console *con = console_drivers; con; con = con->next)
        KEXPECT(!(con->flags & CON_BOOT), "boot console %s left", con->name);
}
