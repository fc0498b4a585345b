// The 8250 driver's port slots: the legacy PC ports, ports other drivers
// register, the chains of ports sharing an interrupt line, and the
// "serial8250" platform device and driver.
#define MODULE_PARAM_PREFIX "8250."
#include "8250.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/list.h>
#include <tovra/interrupt.h>
#include <tovra/platform_device.h>
#include <tovra/kstrtox.h>
#include <tovra/console.h>
#include <tovra/tty.h>
#include <uapi/tovra/serial.h>

extern "C" {
// The configured count, which the parameter may change until the slots are set up;
// serial8250_isa_init_ports() then cuts it down to UART_NR, the size of the table.
unsigned int nr_uarts = CONFIG_SERIAL_8250_RUNTIME_UARTS;
// Non-zero adds IRQ_REQ_SHARED to the legacy ports at slot setup and to platform ports as they are
// probed. A later write leaves ports already set up as they are.
unsigned int share_irqs = 1;
unsigned int skip_txen_test;
unsigned long probe_rsa[4];
unsigned int probe_rsa_count;
// The index into this table is the port's line number. A port's dev tells whether a slot has been
// claimed, and type PORT_UNKNOWN marks it as free for another port.
struct uart_8250_port serial8250_ports[UART_NR];
}

extern "C" {
void (*serial8250_isa_config)(int port, struct uart_port *up, unsigned short *capabilities);
// The legacy platform device. While it is non-null, an unregistered line is added back as an empty
// one that belongs to this device.
struct platform_device *serial8250_isa_devs;
}
// Slot selection, registration and removal.
extern "C" { DEFINE_MUTEX(serial_mutex); }

// Set once the slots are: every walk over the slots trusts nr_uarts, so
// a later write would reach slots never set up, or past the table.
static bool slots_set_up;

// "nr_uarts" counts when the slots are set up; after that it only reads.
static int param_set_nr_uarts(const char *val, const struct kernel_param *kp)
{
    // Pairs with the WRITE_ONCE in serial8250_isa_init_ports(); once the slots exist a write fails
    // with -EBUSY and the count stays as it was.
    if (READ_ONCE(slots_set_up))
        return -EBUSY;
    return param_set_uint(val, kp);
}

static const struct kernel_param_ops param_ops_nr_uarts = {
    .flags = 0,
    .set = param_set_nr_uarts,
    .get = param_get_uint,
    .free = nullptr,
};
__module_param_call(MODULE_PARAM_PREFIX, nr_uarts, &param_ops_nr_uarts, &nr_uarts, 0644, -1);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

// "probe_rsa": up to four I/O addresses, comma-separated.
static int param_set_probe_rsa(const char *val, const struct kernel_param *kp)
{
    (void)kp;
    // Values are gathered here first, so that a malformed entry returns an error with probe_rsa
    // and its count untouched.
    unsigned long vals[4];
    unsigned int n = 0;
    char buf[96];
    // The text is cut up in place below, so it must fit the local copy with its terminator: 95
    // characters pass, 96 are refused.
    if (!val || strlen(val) >= sizeof(buf))
        return -EINVAL;
    strlcpy(buf, val, sizeof(buf));
    // "0x3f8,0x2f8" takes two rounds and leaves n at 2. An empty string gives n = 0 and so clears
    // the list, and a trailing comma is accepted because the text after it is empty.
    for (char *s = buf; *s && n <= 4;) {
        char *comma = strchr(s, ',');
        if (comma)
            *comma = '\0';
        // The loop lets n reach 4 so that a fifth entry arrives here and is refused instead of
        // being dropped silently.
        if (n == 4)
            return -EINVAL;
        // Base 0 takes the base from the prefix: 0x3f8 is hexadecimal, 1016 is decimal.
        if (int err = kstrtoul(s, 0, &vals[n]); err < 0)
            return err;
        n++;
        if (!comma)
            break;
        s = comma + 1;
    }
    memcpy(probe_rsa, vals, n * sizeof(vals[0]));
    probe_rsa_count = n;
    return 0;
}

static int param_get_probe_rsa(char *buffer, const struct kernel_param *kp)
{
    (void)kp;
    // len advances by what scnprintf really wrote, so it stays within the 4096-byte buffer.
    // Addresses come back in decimal: 0x3f8,0x2f8 reads as 1016,760.
    int len = 0;
    for (unsigned int i = 0; i < probe_rsa_count; i++)
        len += scnprintf(buffer + len, 4096 - len, "%s%lu", i ? "," : "", probe_rsa[i]);
    return len;
}

static const struct kernel_param_ops param_ops_probe_rsa = {
    .flags = 0,
    .set = param_set_probe_rsa,
    .get = param_get_probe_rsa,
    .free = nullptr,
};
// The argument is null because both handlers work on probe_rsa and probe_rsa_count directly. Mode
// 0444 makes the value read-only once the system runs.
__module_param_call(MODULE_PARAM_PREFIX, probe_rsa, &param_ops_probe_rsa, nullptr, 0444, -1);

// The PC's four legacy ports, 1.8432 MHz clocks.
struct old_serial_port {
    unsigned int uart;
    // The highest baud rate; the input clock is 16 times this, 115200 * 16 = 1843200 Hz.
    unsigned int baud_base;
    unsigned int port;
    unsigned int irq;
    upf_t flags;
    unsigned char hub6;
    unsigned char io_type;
    unsigned char *iomem_base;
    unsigned short iomem_reg_shift;
    unsigned long irqflags;
};

extern "C" {
extern "C" const struct old_serial_port old_serial_port[] = {
    { 0, 115200, 0x3f8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0 },
    { 0, 115200, 0x2f8, 3, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0 },
    { 0, 115200, 0x3e8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0 },
    { 0, 115200, 0x2e8, 3, UPF_BOOT_AUTOCONF, 0, UPIO_PORT, nullptr, 0, 0 },
};
}

extern "C" {
// Line n gets minor 64 + n under major 4, so ttyS0 is 4:64. Adding and removing ports goes through
// this one driver, so it has to be registered before the first port is added.
struct uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &serial8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};
}

// --- Chains of ports on one interrupt line -------------------------------------

struct irq_info {
    // Links the record into its irq_lists bucket; changed under hash_mutex.
    struct hlist_node node;
    // The key of the record. Different lines can share a bucket, so lookups compare this field as
    // well.
    int irq;
    spinlock_t lock;            // guards the chain; held while the handler walks it
    struct list_head *head;     // one member of the circular chain, or none
};

#define NR_IRQ_HASH 32
extern "C" {
// Indexed by irq % NR_IRQ_HASH: interrupts 4 and 36 both land in bucket 4.
struct hlist_head irq_lists[NR_IRQ_HASH];
// The hash of chain records.
DEFINE_MUTEX(hash_mutex);
}

// At most 10 messages in 5 seconds, so that a stuck line can't flood the log.
static DEFINE_RATELIMIT_STATE(too_much_work_rs, 5 * HZ, 10);

// Counted in whole laps of a chain, not in ports visited.
#define PASS_LIMIT 1000000

// Runs in the line's interrupt thread: the port locks may sleep.
extern "C" irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
    struct irq_info *i = (struct irq_info *)dev_id;
    int pass_counter = 0, handled = 0;

    // Held for the whole walk, so ports can neither join nor leave the chain and i->head stays the
    // same while laps are counted against it.
    spin_lock(&i->lock);
    struct list_head *l = i->head;
    // The first idle port since the last busy one. Coming back to it means a full lap in which no
    // port had work.
    struct list_head *end = nullptr;
    while (l) {
        struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
        // One lap isn't enough: a port may raise its interrupt after it was visited, and an
        // edge-triggered line that stays asserted gives no new edge. Say A is busy and B idle: end
        // becomes B, A is asked again, and if it is now idle the walk stops on reaching B.
        if (up->port.handle_irq(&up->port)) {
            handled = 1;
            end = nullptr;
        } else if (!end) {
            end = l;
        }
        l = l->next;
        // A port that keeps reporting work resets end each time, so this lap count is what ends
        // the loop then.
        if (l == i->head && pass_counter++ > PASS_LIMIT) {
            if (__ratelimit(&too_much_work_rs))
                printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
            break;
        }
        if (l == end)
            break;
    }
    spin_unlock(&i->lock);
    // Reports IRQ_NONE when no port had work, which lets the interrupt core notice a line that
    // fires for nobody.
    return IRQ_RETVAL(handled);
}

// The caller holds hash_mutex, and must keep it for as long as it uses the record, since unlinking
// the last port frees it.
static struct irq_info *find_irq_info_locked(int irq)
{
    struct irq_info *i;
    hlist_for_each_entry(i, &irq_lists[irq % NR_IRQ_HASH], node)
        if (i->irq == irq)
            return i;
    return nullptr;
}

// Removes the port from its chain; frees the record with the last member.
extern "C" {
// The caller holds hash_mutex. When the last member goes, the handler must already be released or
// never have been installed, because the record it gets as dev_id is freed here.
static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
    spin_lock(&i->lock);
    // The chain has no separate list head: i->head is itself a member, so "empty" means that it is
    // the only one left.
    if (!list_empty(i->head)) {
        // The head moves on before the port is taken out; otherwise the handler would start its
        // next walk from an unlinked port.
        if (i->head == &up->list)
            i->head = i->head->next;
        list_del(&up->list);
    } else {
        BUG_ON(i->head != &up->list);
        i->head = nullptr;
    }
    spin_unlock(&i->lock);
    // Reading the head without i->lock works because chains are linked and unlinked under
    // hash_mutex.
    if (!i->head) {
        hlist_del(&i->node);
        kfree(i);
    }
}
}

// Puts the port on its line's chain and, for the first port there, requests the interrupt. Returns
// 0 or a negative error; after an error the port is on no chain.
extern "C" int serial_link_irq_chain(struct uart_8250_port *up)
{
    int irq = (int)up->port.irq;
    unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQ_REQ_SHARED : 0;

    mutex_guard g(&hash_mutex);
    struct irq_info *i = find_irq_info_locked(irq);
    if (!i) {
        i = (struct irq_info *)kzalloc(sizeof(*i), GFP_KERNEL);
        if (!i)
            return -ENOMEM;
        spin_lock_init(&i->lock);
        i->irq = irq;
        hlist_add_head(&i->node, &irq_lists[irq % NR_IRQ_HASH]);
    }
    spin_lock(&i->lock);
    // The line is already requested by an earlier member, so joining is enough. That first request
    // decided the flags; this port's own are not used.
    if (i->head) {
        list_add(&up->list, i->head);
        spin_unlock(&i->lock);
        return 0;
    }
    // The first port links to itself, which is the one-member ring that the walk and
    // serial_do_unlink() expect.
    INIT_LIST_HEAD(&up->list);
    i->head = &up->list;
    spin_unlock(&i->lock);

    // Sharing can be asked for in two ways, by UPF_SHARE_IRQ in the port's flags or directly in
    // its irqflags.
    irq_flags |= up->port.irqflags;
    // The port is on the chain before the request, since an interrupt may arrive at once and the
    // handler finds ports through i->head. The record is the dev_id, which free_irq() needs again.
    int ret = request_irq((unsigned int)irq, serial8250_interrupt, irq_flags, "serial", i);
    // The port is the sole member here, so this also frees the record; i must not be used
    // afterwards.
    if (ret < 0)
        serial_do_unlink(i, up);
    return ret;
}

// Returns the line's chain record as an opaque pointer, or null when no port is linked on that
// interrupt.
extern "C" void *serial8250_irq_chain(int irq)
{
    mutex_guard g(&hash_mutex);
    return find_irq_info_locked(irq);
}

// The port must be linked and its irq unchanged since then, because the record is looked up by
// that number; a missing record is a BUG.
extern "C" void serial_unlink_irq_chain(struct uart_8250_port *up)
{
    mutex_guard g(&hash_mutex);
    struct irq_info *i = find_irq_info_locked((int)up->port.irq);
    BUG_ON(!i);
    // The last port gives up the interrupt before it is unlinked: free_irq() waits for a running
    // handler, which still uses the record. i->lock isn't held here, as the handler needs it to
    // finish.
    if (list_empty(i->head))
        free_irq(up->port.irq, i);
    serial_do_unlink(i, up);
}

// --- Slots ---------------------------------------------------------------------

extern "C" {
// Several paths call this, whichever comes first: the console, early setup, registration and the
// driver's init. The first call does the work and later ones return at once, so they don't undo
// what was configured since.
static void serial8250_isa_init_ports(void)
{
    if (slots_set_up)
        return;
    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    // Set ahead of the loops, so the parameter refuses writes while they run up to nr_uarts.
    WRITE_ONCE(slots_set_up, true);
    for (unsigned int i = 0; i < nr_uarts; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        struct uart_port *port = &up->port;
        port->line = i;
        spin_lock_init(&port->lock);
        init_timer(&up->timer);
        up->timer.function = serial8250_timeout;
        // serial8250_timeout() gets its port back through this value.
        up->timer.data = (unsigned long)up;
        up->cur_iotype = 0xff;
        up->mcr_mask = 0xff;
        up->mcr_force = 0;
        port->ops = &serial8250_pops;
    }

    // Fewer than four slots leave the rest of the table unused. Slots past the fourth get no
    // address here, which marks them as the preferred free ones for
    // serial8250_find_match_or_unused().
    unsigned int n = nr_uarts < ARRAY_SIZE(old_serial_port) ? nr_uarts : ARRAY_SIZE(old_serial_port);
    for (unsigned int i = 0; i < n; i++) {
        const struct old_serial_port *old = &old_serial_port[i];
        struct uart_8250_port *up = &serial8250_ports[i];
        struct uart_port *port = &up->port;
        port->iobase = old->port;
        // Line 2 is the cascade: its devices sit on 9.
        port->irq = old->irq == 2 ? 9 : old->irq;
        port->irqflags = old->irqflags;
        // 115200 * 16 = 1843200.
        port->uartclk = old->baud_base * 16;
        port->flags = old->flags;
        port->hub6 = old->hub6;
        port->membase = old->iomem_base;
        port->iotype = old->io_type;
        port->regshift = (unsigned char)old->iomem_reg_shift;
        set_io_from_upio(up);
        if (share_irqs)
            port->irqflags |= IRQ_REQ_SHARED;
        // Called last, so the platform's hook can override what the table supplied.
        if (serial8250_isa_config)
            serial8250_isa_config((int)i, port, &up->capabilities);
    }
}
}

// Adds the slots nobody has claimed yet to the serial core, as ports of the given device.
static void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
    serial8250_isa_init_ports();
    for (unsigned int i = 0; i < nr_uarts; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        // A slot with a device was already registered by another driver, for instance from
        // serial8250_pnp_init(), which runs earlier in serial8250_init().
        if (up->port.dev)
            continue;
        up->port.dev = dev;
        // A fixed type isn't probed for, so what follows from the type has to be filled in here.
        if (up->port.flags & UPF_FIXED_TYPE)
            serial8250_fill_from_type(up);
        (void)uart_add_one_port(drv, &up->port);
    }
}

// The console calls this before the driver starts.
extern "C" void serial8250_console_ports_init(void)
{
    serial8250_isa_init_ports();
}

// To reach the legacy ports the hook must be set before the slots are; set later, it applies just
// to ports registered from then on.
extern "C" void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
                                                          unsigned short *capabilities))
{
    serial8250_isa_config = v;
}
EXPORT_SYMBOL(serial8250_set_isa_configurator);

// Returns the line of the slot that describes the same port as p, or -ENODEV.
extern "C" int serial8250_find_port(struct uart_port *p)
{
    for (unsigned int line = 0; line < nr_uarts; line++)
        if (uart_match_port(&serial8250_ports[line].port, p))
            return (int)line;
    return -ENODEV;
}

extern "C" int __init early_serial_setup(struct uart_port *port)
{
    if (port->line >= UART_NR)
        return -ENODEV;
    // Must come before the copy: run later for the first time, the setup would overwrite the first
    // lines with the legacy values.
    serial8250_isa_init_ports();
    struct uart_8250_port *up = &serial8250_ports[port->line];
    struct uart_port *p = &up->port;
    p->iobase = port->iobase;
    p->membase = port->membase;
    p->irq = port->irq;
    p->irqflags = port->irqflags;
    p->uartclk = port->uartclk;
    p->fifosize = port->fifosize;
    p->regshift = port->regshift;
    p->iotype = port->iotype;
    p->flags = port->flags;
    p->mapbase = port->mapbase;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    // Comes before the hooks are copied, so that the caller's own accessors have the last word; a
    // null one leaves the slot's as it is.
    set_io_from_upio(up);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    return 0;
}

// The caller holds serial_mutex, so the slot stays free until it is filled. Returns null when no
// slot matches and none is free.
static struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (uart_match_port(&serial8250_ports[i].port, port))
            return &serial8250_ports[i];
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
            return &serial8250_ports[i];
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN)
            return &serial8250_ports[i];
    return nullptr;
}

// Copies the template into a slot and registers it, so the caller may keep the template on its
// stack. Returns the line number, which the unregister, suspend and resume calls take, or a
// negative error.
extern "C" int serial8250_register_8250_port(struct uart_8250_port *up)
{
    // Baud divisors are computed from the clock, so a port without one can't be run.
    if (up->port.uartclk == 0)
        return -EINVAL;

    // Held from the choice of the slot to its registration; two callers could otherwise pick the
    // same free slot.
    mutex_guard g(&serial_mutex);
    serial8250_isa_init_ports();
    struct uart_8250_port *uart = serial8250_find_match_or_unused(&up->port);
    // A slot of type PORT_8250_CIR is not taken over, even when it describes the same port.
    if (!uart || uart->port.type == PORT_8250_CIR)
        return -ENOSPC;
    // The old registration goes before the fields change under it; this happens when a port
    // matches a legacy line that is already present.
    if (uart->port.dev)
        uart_remove_one_port(&serial8250_reg, &uart->port);

    struct uart_port *p = &uart->port;
    p->iobase = up->port.iobase;
    p->membase = up->port.membase;
    p->irq = up->port.irq;
    p->irqflags = up->port.irqflags;
    p->uartclk = up->port.uartclk;
    p->fifosize = up->port.fifosize;
    p->regshift = up->port.regshift;
    p->iotype = up->port.iotype;
    // Makes the serial core configure the port when it is added.
    p->flags = up->port.flags | UPF_BOOT_AUTOCONF;
    uart->bugs = up->bugs;
    p->mapbase = up->port.mapbase;
    p->private_data = up->port.private_data;
    uart->tx_loadsz = up->tx_loadsz;
    uart->capabilities = up->capabilities;
    // A template that gives just the FIFO size loads that many bytes at a time: fifosize 16 gives
    // tx_loadsz 16.
    if (!uart->tx_loadsz && p->fifosize)
        uart->tx_loadsz = p->fifosize;
    if (up->port.dev)
        p->dev = up->port.dev;
    // Without this flag the template's type is ignored and the slot keeps the type it has until it
    // is configured.
    if (up->port.flags & UPF_FIXED_TYPE) {
        p->type = up->port.type;
        serial8250_fill_from_type(uart);
    }

    set_io_from_upio(uart);
    if (up->port.serial_in)
        p->serial_in = up->port.serial_in;
    if (up->port.serial_out)
        p->serial_out = up->port.serial_out;
    if (up->port.handle_irq)
        p->handle_irq = up->port.handle_irq;
    // These belong to whichever driver registered the slot before (its
    // board may be gone): only the template's count, none when unset.
    p->set_termios = up->port.set_termios;
    p->pm = up->port.pm;
    p->handle_break = up->port.handle_break;
    if (up->dl_read)
        uart->dl_read = up->dl_read;
    if (up->dl_write)
        uart->dl_write = up->dl_write;
    uart->dma = up->dma;
    // The index is 0 whatever the line; the real number is in p->line.
    if (serial8250_isa_config)
        serial8250_isa_config(0, p, &uart->capabilities);

    int ret = uart_add_one_port(&serial8250_reg, p);
    return ret == 0 ? (int)p->line : ret;
}
EXPORT_SYMBOL(serial8250_register_8250_port);

extern "C" void serial8250_unregister_port(int line)
{
    if (line < 0 || line >= UART_NR)
        return;
    struct uart_8250_port *uart = &serial8250_ports[line];

    // Taken before the slot is touched, so a registration running at the same time can't pick it
    // halfway through.
    mutex_guard g(&serial_mutex);
    uart_remove_one_port(&serial8250_reg, &uart->port);
    if (serial8250_isa_devs) {
        // The line stays visible as an empty one.
        uart->port.flags &= ~UPF_BOOT_AUTOCONF;
        // Makes the slot free again for serial8250_find_match_or_unused(). Its address stays, so
        // an unrelated port gets it in the last pass.
        uart->port.type = PORT_UNKNOWN;
        uart->port.dev = &serial8250_isa_devs->dev;
        uart->capabilities = 0;
        (void)uart_add_one_port(&serial8250_reg, &uart->port);
    } else {
        // A null device marks the slot as unregistered; otherwise the next registration would try
        // to remove the port a second time.
        uart->port.dev = nullptr;
    }
}
EXPORT_SYMBOL(serial8250_unregister_port);

extern "C" void serial8250_suspend_port(int line)
{
    if (line >= 0 && line < UART_NR)
        uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port);
}
EXPORT_SYMBOL(serial8250_suspend_port);

extern "C" void serial8250_resume_port(int line)
{
    if (line < 0 || line >= UART_NR)
        return;
    struct uart_8250_port *up = &serial8250_ports[line];
    struct uart_port *port = &up->port;
    if (up->capabilities & UART_NATSEMI) {
        // Back to the high-speed prescaler the probe chose.
        serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
        // UART_EXCR2 lies in bank 2, so the LCR write above must come first, and the LCR is set
        // back to 0 before normal use.
        unsigned int tmp = serial_in(up, UART_EXCR2);
        // Written just when the two prescaler bits differ from the wanted pair. 0x4f clears bits
        // 4, 5 and 7 before PRESL0 is put in.
        if ((tmp & (UART_EXCR2_PRESL0 | UART_EXCR2_PRESL1)) != UART_EXCR2_PRESL0)
            serial_out(up, UART_EXCR2, (int)((tmp & 0x4f) | UART_EXCR2_PRESL0));
        serial_out(up, UART_LCR, 0);
        // 921600 * 16 = 14745600. Set before uart_resume_port(), so that the line speed is
        // restored against this clock.
        port->uartclk = 921600 * 16;
    }
    uart_resume_port(&serial8250_reg, port);
}
EXPORT_SYMBOL(serial8250_resume_port);

// --- The platform driver -------------------------------------------------------

extern "C" {
// Registers the ports listed in the device's platform data, an array that ends at the entry whose
// flags are 0. A device without such data is accepted with no ports.
static int serial8250_probe(struct platform_device *dev)
{
    const struct plat_serial8250_port *p = (const struct plat_serial8250_port *)dev->dev.platform_data;
    struct uart_8250_port uart;

    for (int i = 0; p && p->flags != 0; p++, i++) {
        // Cleared in each round so that nothing of the previous entry carries over, and hooks the
        // entry doesn't set stay null.
        memset(&uart, 0, sizeof(uart));
        uart.port.iobase = p->iobase;
        uart.port.membase = (unsigned char *)p->membase;
        uart.port.irq = p->irq;
        uart.port.irqflags = p->irqflags;
        uart.port.uartclk = p->uartclk;
        uart.port.regshift = p->regshift;
        uart.port.iotype = p->iotype;
        uart.port.flags = p->flags;
        uart.port.mapbase = p->mapbase;
        uart.port.hub6 = p->hub6;
        uart.port.private_data = p->private_data;
        uart.port.type = p->type;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.handle_break = p->handle_break;
        uart.port.set_termios = p->set_termios;
        uart.port.pm = p->pm;
        // Remove, suspend and resume find this device's ports by comparing this pointer.
        uart.port.dev = &dev->dev;
        if (share_irqs)
            uart.port.irqflags |= IRQ_REQ_SHARED;
        int ret = serial8250_register_8250_port(&uart);
        // One bad entry doesn't stop the others: it is logged and the probe still succeeds.
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
                    i, p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
    }
    return 0;
}
}

extern "C" {
static int serial8250_remove(struct platform_device *dev)
{
    // The slots keep no list per device, so the ones to give back are found by their device
    // pointer.
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.dev == &dev->dev)
            serial8250_unregister_port((int)i);
    return 0;
}
}

extern "C" {
static int serial8250_suspend(struct platform_device *dev, pm_message_t state)
{
    (void)state;
    for (int i = 0; i < UART_NR; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        // Empty lines belong to the legacy device too, but have no chip to suspend; the type tells
        // them apart.
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            uart_suspend_port(&serial8250_reg, &up->port);
    }
    return 0;
}
}

extern "C" {
static int serial8250_resume(struct platform_device *dev)
{
    for (int i = 0; i < UART_NR; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        // The same test as in suspend, so the same ports come back. The call goes by line number
        // to get the prescaler restored as well.
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            serial8250_resume_port(i);
    }
    return 0;
}
}

extern "C" {
// The name is what binds this driver to the legacy device allocated in serial8250_init() and to
// other devices called "serial8250".
struct platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .shutdown = nullptr,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = { .name = "serial8250" },
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};
}

extern "C" int __init serial8250_init(void)
{
    serial8250_isa_init_ports();
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");

    serial8250_reg.nr = UART_NR;
    // First of the registrations, because the steps below add ports to this driver.
    int ret = uart_register_driver(&serial8250_reg);
    if (ret)
        return ret;
    // Runs before the legacy lines are added, so that ports found here can claim their slots;
    // serial8250_register_ports() then skips them.
    ret = serial8250_pnp_init();
    if (ret)
        goto unreg_uart_drv;

    serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_pnp;
    }
    ret = platform_device_add(serial8250_isa_devs);
    if (ret)
        goto put_dev;

    serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        return 0;

    // From here the labels undo the steps in reverse order, each falling through to the next.
    platform_device_del(serial8250_isa_devs);
put_dev:
    // Drops the reference from platform_device_alloc(); a device whose add failed needs this and
    // no platform_device_del().
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
unreg_pnp:
    serial8250_pnp_exit();
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
    return ret;
}

extern "C" void __exit serial8250_exit(void)
{
    struct platform_device *isa_dev = serial8250_isa_devs;
    // Unregistering the device below would otherwise re-add the empty lines.
    serial8250_isa_devs = nullptr;
    // Unbinding calls serial8250_remove() for the bound devices, which unregisters their ports
    // while the serial driver still exists.
    platform_driver_unregister(&serial8250_isa_driver);
    platform_device_unregister(isa_dev);
    serial8250_pnp_exit();
    uart_unregister_driver(&serial8250_reg);
}

module_init(serial8250_init);
module_exit(serial8250_exit);
