// UARTs on PCI cards. The layout guess and the quirk choices run on made-up
// devices; the binding cases need QEMU's "pci-serial", "pci-serial-2x" and
// "pci-serial-4x" boards (the run made for them says "s8250_pci_required"; elsewhere they
// pass over): their lines, addresses and interrupts, and unbinding, which
// must give the I/O ranges back. The set-ups that probe a card's registers
// run against simulated ones.
#include "8250.h"
#include <tovra/8250_pci.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/ioport.h>
#include <tovra/device.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pm.h>
#include <uapi/tovra/serial.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/termios.h>
#include <x86/io.h>

namespace {

struct bar_spec {
    unsigned long flags;    // IORESOURCE_IO, IORESOURCE_MEM or 0
    u32 len;
};

void make_dev(struct pci_dev *dev, u16 vendor, u16 device, u32 class_, const bar_spec (&bars)[6])
{
    memset(dev, 0, sizeof(*dev));
    dev->vendor = vendor;
    dev->device = device;
    dev->class_ = class_;
    u32 base = 0xC000;
    for (int i = 0; i < 6; i++) {
        if (!bars[i].flags)
            continue;
        dev->resource[i].start = base;
        dev->resource[i].end = base + bars[i].len - 1;
        dev->resource[i].flags = bars[i].flags;
        base += 0x100;
    }
}

constexpr unsigned long IO = IORESOURCE_IO, MEM = IORESOURCE_MEM;

// The private data of a made-up card with one port.
union one_port_priv {
    struct serial_private priv;
    char room[sizeof(struct serial_private) + sizeof(int)];
};

struct serial_private *fresh_priv(one_port_priv &u, struct pci_dev *dev)
{
    memset(&u, 0, sizeof(u));
    u.priv.dev = dev;
    return &u.priv;
}

// A card found by its class gets its layout from its BARs, or none.
KTEST(serial_pci, layout_guessed_from_the_bars)
{
    static const struct {
        const char *name;
        u16 vendor, device;
        u32 class_;
        bar_spec bars[6];
        int rc;
        unsigned int flags, ports;
    } cases[] = {
        { "one 32-byte I/O BAR", 0x1B36, 0x0004, 0x070002,
          { { IO, 32 }, {}, {}, {}, {}, {} }, 0, 0, 4 },
        { "I/O BAR 2 and one memory BAR", 0x1B36, 0x0003, 0x070002,
          { { MEM, 4096 }, {}, { IO, 16 }, {}, {}, {} }, 0, 2, 2 },
        { "three 8-byte I/O BARs from BAR 1", 0x1234, 0x0001, 0x070002,
          { { MEM, 4096 }, { IO, 8 }, { IO, 8 }, { IO, 8 }, {}, {} }, 0, 1 | FL_BASE_BARS, 3 },
        { "a run ends at the first other BAR", 0x1234, 0x0001, 0x070300,
          { { IO, 8 }, { IO, 8 }, { IO, 16 }, { IO, 8 }, {}, {} }, 0, FL_BASE_BARS, 2 },
        { "two memory BARs and one I/O BAR", 0x1234, 0x0001, 0x070002,
          { { MEM, 4096 }, { MEM, 4096 }, { IO, 8 }, {}, {}, {} }, -ENODEV, 0, 0 },
        { "two 16-byte I/O BARs", 0x1234, 0x0001, 0x070002,
          { { IO, 16 }, { IO, 16 }, {}, {}, {}, {} }, -ENODEV, 0, 0 },
        { "multiport class", 0x1234, 0x0001, 0x070200,
          { { IO, 32 }, {}, {}, {}, {}, {} }, -ENODEV, 0, 0 },
        { "interface above 6", 0x1234, 0x0001, 0x070007,
          { { IO, 32 }, {}, {}, {}, {}, {} }, -ENODEV, 0, 0 },
        { "blacklisted device", 0x4348, 0x7053, 0x070002,
          { { IO, 32 }, {}, {}, {}, {}, {} }, -ENODEV, 0, 0 },
    };
    static struct pci_dev dev;
    for (const auto &c : cases) {
        make_dev(&dev, c.vendor, c.device, c.class_, c.bars);
        struct pciserial_board b = { 0, 1, 115200, 8, 0, 0 };
        int rc = serial_pci_guess_board(&dev, &b);
        KEXPECT_EQ(rc, c.rc, "%s", c.name);
        if (rc == 0 && c.rc == 0) {
            KEXPECT_EQ(b.flags, c.flags, "%s", c.name);
            KEXPECT_EQ(b.num_ports, c.ports, "%s", c.name);
            KEXPECT_EQ(b.base_baud, 115200u, "%s", c.name);
            KEXPECT_EQ(b.uart_offset, 8u, "%s", c.name);
        }
    }
}

// The first matching quirk row wins and the last one takes every device;
// the card-specific port counts and refusals.
KTEST(serial_pci, quirks_chosen_by_ids)
{
    static const struct {
        const char *name;
        u16 vendor, device, subvendor, subdevice;
        u32 class_;
        int probe;      // the quirk's probe result, 0 without one
        int init;       // the quirk's init result, 0 without one
    } cases[] = {
        { "Timedia 2 ports", 0x1409, 0x7168, 0x1409, 0x5037, 0x070002, 0, 2 },
        // Listed with 2 ports, but bits 7-4 say combined card: refused.
        { "Timedia 7079", 0x1409, 0x7168, 0x1409, 0x7079, 0x070002, -ENODEV, 2 },
        { "Timedia combined card", 0x1409, 0x7168, 0x1409, 0x4078, 0x070002, -ENODEV, 2 },
        { "Timedia 8 ports", 0x1409, 0x7168, 0x1409, 0xA168, 0x070002, 0, 8 },
        { "Timedia unlisted", 0x1409, 0x7168, 0x1409, 0x0001, 0x070002, 0, 0 },
        { "NetMos 9900 ambiguous", 0x9710, 0x9900, 0xA000, 0x3000, 0x070000, 0, -ENODEV },
        { "NetMos 9900 interface 2", 0x9710, 0x9900, 0xA000, 0x3000, 0x070002, 0, 1 },
        { "NetMos 9900 from subsystem", 0x9710, 0x9900, 0xA000, 0x3002, 0x070000, 0, 2 },
        { "NetMos 9865 board count", 0x9710, 0x9865, 0xA000, 0x3004, 0x070002, 0, 0 },
        { "NetMos 9835 eight", 0x9710, 0x9835, 0xA000, 0x1008, 0x070002, 0, 8 },
        { "HP Diva 4 ports", 0x103C, 0x1048, 0x103C, 0x104B, 0x070002, 0, 4 },
        { "HP Diva unknown", 0x103C, 0x1048, 0x103C, 0x1301, 0x070002, 0, 0 },
        { "left to another driver", 0x8086, 0x8811, 0, 0, 0x070002, 0, -ENODEV },
        // Known without a bridge, and unknown: the board's count, no I/O.
        { "Quatech without AMCC bridge", 0x135C, 0x0181, 0, 0, 0x070002, 0, 0 },
        { "Quatech unknown card", 0x135C, 0x7777, 0, 0, 0x070002, 0, 0 },
        // No memory BAR for the bridge: reported, the board's count stands.
        { "NI 8430 without its window", 0x1093, 0x70E6, 0, 0, 0x070002, 0, 0 },
        { "i960 without its firmware flag", 0x8086, 0x1960, 0xE4BF, 0x0001, 0x070002, 0, -ENODEV },
        { "Oxford PCI chip: board count", 0x1415, 0x9501, 0, 0, 0x070002, 0, 0 },
        { "SIIG unknown family", 0x131F, 0x3000, 0, 0, 0x070002, 0, -ENODEV },
        { "QEMU board: catch-all row", 0x1B36, 0x0003, 0x1AF4, 0x1100, 0x070002, 0, 0 },
    };
    static struct pci_dev dev;
    static const bar_spec none[6] = {};
    for (const auto &c : cases) {
        make_dev(&dev, c.vendor, c.device, c.class_, none);
        dev.subsystem_vendor = c.subvendor;
        dev.subsystem_device = c.subdevice;
        const struct pci_serial_quirk *q = find_quirk(&dev);
        KASSERT(q && q->setup, "%s", c.name);
        KEXPECT_EQ(q->probe ? q->probe(&dev) : 0, c.probe, "%s", c.name);
        KEXPECT_EQ(q->init ? q->init(&dev) : 0, c.init, "%s", c.name);
    }
    make_dev(&dev, 0x1B36, 0x0003, 0x070002, none);
    const struct pci_serial_quirk *q = find_quirk(&dev);
    KEXPECT(q->vendor == PCI_ANY_ID && q->device == PCI_ANY_ID && !q->init && !q->exit);
}

// ---- QEMU's boards ----

struct board_case {
    u16 device;
    unsigned int ports;
};
constexpr board_case qemu_boards[] = { { 0x0002, 1 }, { 0x0003, 2 }, { 0x0004, 4 } };

bool boards_absent(struct ktest *kt)
{
    struct pci_dev *dev = pci_get_device(0x1B36, 0x0003, nullptr);
    if (dev) {
        pci_dev_put(dev);
        return false;
    }
    if (strstr(saved_command_line, "s8250_pci_required"))
        ktest_fail(kt, __FILE__, __LINE__, "pci-serial-2x present", "");
    else
        printk(KERN_INFO "serial_pci: no PCI serial board, nothing to test\n");
    return true;
}

// A bound board: each port a 16550A line at BAR 0 + 8 × index, on the
// card's interrupt, with its I/O range claimed.
void check_bound(struct ktest *kt, struct pci_dev *dev, unsigned int ports)
{
    auto *__kt = kt;
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    KASSERT(dev->driver == &serial_pci_driver && priv, "%s not bound", pci_name(dev));
    KEXPECT_EQ(priv->nr, ports, "%s", pci_name(dev));
    KEXPECT(pci_is_enabled(dev));
    KEXPECT(pci_resource_flags(dev, 0) & IORESOURCE_IO);
    KEXPECT(dev->irq != 0);
    for (unsigned int i = 0; i < priv->nr; i++) {
        int line = priv->line[i];
        KASSERT(line >= 0 && line < UART_NR, "port %u line %d", i, line);
        struct uart_port *p = &serial8250_ports[line].port;
        KEXPECT_EQ(p->iobase, pci_resource_start(dev, 0) + 8 * i, "ttyS%d", line);
        KEXPECT_EQ(p->irq, dev->irq, "ttyS%d", line);
        KEXPECT_EQ(p->iotype, UPIO_PORT, "ttyS%d", line);
        KEXPECT_EQ(p->type, PORT_16550A, "ttyS%d", line);
        KEXPECT_EQ(p->uartclk, 115200u * 16, "ttyS%d", line);
        KEXPECT(p->dev == &dev->dev, "ttyS%d", line);
        for (unsigned int j = 0; j < i; j++)
            KEXPECT(priv->line[j] != line, "ttyS%d twice", line);
        // The 8250 core holds the port's range while the line is bound.
        struct resource *r = request_region(p->iobase, 8, "serial_pci test");
        KEXPECT(r == nullptr, "ttyS%d at %#lx not claimed", line, p->iobase);
        if (r)
            release_region(p->iobase, 8);
    }
}

KTEST(serial_pci, qemu_boards_bound)
{
    if (boards_absent(__kt))
        return;
    for (const auto &b : qemu_boards) {
        struct pci_dev *dev = pci_get_device(0x1B36, b.device, nullptr);
        KASSERT(dev, "device %04x", b.device);
        check_bound(__kt, dev, b.ports);
        pci_dev_put(dev);
    }
}

// Unbinding gives every line and I/O range back; binding again restores
// the same lines at the same addresses. The 4-port board is used: its
// lines carry no test traffic.
KTEST(serial_pci, unbind_releases_the_ports)
{
    if (boards_absent(__kt))
        return;
    struct pci_dev *dev = pci_get_device(0x1B36, 0x0004, nullptr);
    KASSERT(dev);
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    KASSERT(priv && priv->nr == 4);
    int lines[4];
    for (int i = 0; i < 4; i++)
        lines[i] = priv->line[i];
    unsigned long base = (unsigned long)pci_resource_start(dev, 0);

    device_release_driver(&dev->dev);
    KEXPECT(dev->driver == nullptr);
    KEXPECT(pci_get_drvdata(dev) == nullptr);
    KEXPECT(!pci_is_enabled(dev));
    for (int line : lines) {
        KEXPECT_EQ(serial8250_ports[line].port.type, PORT_UNKNOWN, "ttyS%d", line);
        KEXPECT(serial8250_ports[line].port.dev != &dev->dev, "ttyS%d", line);
    }
    struct resource *r = request_region(base, 32, "serial_pci test");
    KEXPECT(r != nullptr, "%#lx-%#lx still claimed", base, base + 31);
    if (r)
        release_region(base, 32);

    KEXPECT_EQ(device_attach(&dev->dev), 1);
    check_bound(__kt, dev, 4);
    priv = (struct serial_private *)pci_get_drvdata(dev);
    if (priv && priv->nr == 4)
        for (int i = 0; i < 4; i++)
            KEXPECT_EQ(priv->line[i], lines[i]);
    pci_dev_put(dev);
}

bool lines_suspended(struct serial_private *priv, unsigned int want)
{
    for (unsigned int i = 0; i < priv->nr; i++)
        if (serial8250_ports[priv->line[i]].port.suspended != want)
            return false;
    return true;
}

// Power and error recovery: suspend stops every line and resume brings it
// back; a frozen channel suspends the lines and disables the card until
// the slot is reset and recovery resumes them; a dead channel is left as it
// is and given up.
KTEST(serial_pci, suspend_and_error_recovery)
{
    if (boards_absent(__kt))
        return;
    struct pci_dev *dev = pci_get_device(0x1B36, 0x0004, nullptr);
    KASSERT(dev);
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    KASSERT(priv && priv->nr == 4);
    const struct pci_driver *drv = &serial_pci_driver;
    const struct pci_error_handlers *eh = drv->err_handler;

    // A configuration lost while asleep or in a reset comes back from what
    // was saved: the BAR the ports sit behind is wiped in between, and the
    // interrupt line register changed since the probe shows that suspend
    // saved afresh.
    u32 bar0, now;
    u8 line, line_now;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0);
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, line ^ 0x20);
    KEXPECT_EQ(drv->suspend(dev, PMSG_SUSPEND), 0);
    KEXPECT(lines_suspended(priv, 1));
    KEXPECT(dev->state_saved);
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x5a);
    KEXPECT_EQ(drv->resume(dev), 0);
    KEXPECT(lines_suspended(priv, 0));
    KEXPECT(pci_is_enabled(dev));
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &now);
    KEXPECT_EQ(now, bar0, "resume writes the saved BAR back");
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line_now);
    KEXPECT_EQ(line_now, (u8)(line ^ 0x20), "as saved at suspend");
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, line);

    KEXPECT_EQ(eh->error_detected(dev, pci_channel_io_perm_failure), PCI_ERS_RESULT_DISCONNECT);
    KEXPECT(lines_suspended(priv, 0));
    KEXPECT(pci_is_enabled(dev));

    KEXPECT_EQ(eh->error_detected(dev, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
    KEXPECT(lines_suspended(priv, 1));
    KEXPECT(!pci_is_enabled(dev));
    // What the PCI core saved before the channel froze comes back.
    KASSERT(pci_save_state(dev) == 0);
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0);
    KEXPECT_EQ(eh->slot_reset(dev), PCI_ERS_RESULT_RECOVERED);
    KEXPECT(pci_is_enabled(dev));
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &now);
    KEXPECT_EQ(now, bar0, "the slot reset writes the saved BAR back");
    KEXPECT(dev->state_saved, "and saves it again");
    eh->resume(dev);
    KEXPECT(lines_suspended(priv, 0));
    check_bound(__kt, dev, 4);
    pci_dev_put(dev);
}

} // namespace

// The KT UART's IER may read 0: the row's set-up reads it through a hook
// that falls back to the shadow. Tried on the first port of QEMU's
// pci-serial-2x, whose line is closed, so its IER reads 0.
// A port count from the card's own registers may exceed what its memory
// BAR holds: the first port whose registers reach outside the BAR ends the
// set-up. The BAR's registers are a buffer in memory.
KTEST(serial_pci, ports_outside_the_memory_bar_are_refused)
{
    static struct pci_dev dev;
    static const bar_spec one_mem[6] = { { MEM, 4096 } };
    make_dev(&dev, 0x1234, 0x0001, 0x070002, one_mem);
    const struct pci_serial_quirk *q = find_quirk(&dev);
    KASSERT(q->setup && !q->init && !q->probe);
    u8 *regs = (u8 *)kzalloc(4096, GFP_KERNEL);
    KASSERT(regs);
    static const struct {
        struct pciserial_board layout;
        int idx;
        int rc;
        unsigned int offset;
    } cases[] = {
        { { 0, 8, 4000000, 512, 0, 3584 }, 0, 0, 3584 },
        { { 0, 8, 4000000, 512, 0, 4096 }, 0, -EINVAL, 0 },   // at the BAR's end
        { { 0, 8, 115200, 512, 0, 0 }, 7, 0, 3584 },
        { { 0, 8, 115200, 512, 0, 0 }, 8, -EINVAL, 0 },
        { { 0, 4, 921600, 32, 2, 3 }, 3, 0, 99 },             // last register at 127
        { { 0, 1, 921600, 32, 2, 4067 }, 0, 0, 4067 },        // last register at 4095
        { { 0, 1, 921600, 32, 2, 4068 }, 0, -EINVAL, 0 },     // and one past it
    };
    static one_port_priv u;
    static struct uart_8250_port up;
    for (const auto &c : cases) {
        fresh_priv(u, &dev);
        u.priv.remapped_bar[0] = regs;
        memset(&up, 0, sizeof(up));
        KEXPECT_EQ(q->setup(&u.priv, &c.layout, &up, c.idx), c.rc, "port %d at %u + %u << %u",
                   c.idx, c.layout.first_offset, c.layout.uart_offset, c.layout.reg_shift);
        KEXPECT(up.port.membase == (c.rc ? nullptr : regs + c.offset), "port %d at %u", c.idx,
                c.layout.first_offset);
    }
    kfree(regs);
}

KTEST(serial_pci, kt_ier_reads_fall_back_to_the_shadow)
{
    if (boards_absent(__kt))
        return;
    struct pci_dev *board = pci_get_device(0x1B36, 0x0003, nullptr);
    KASSERT(board);
    static struct pci_dev dev;
    static const bar_spec one_io[6] = { { IO, 16 } };
    make_dev(&dev, 0x8086, 0x1D3D, 0x070002, one_io);
    dev.resource[0].start = pci_resource_start(board, 0);
    dev.resource[0].end = dev.resource[0].start + 15;
    static one_port_priv u;
    fresh_priv(u, &dev);
    static const struct pciserial_board layout = { 0, 1, 115200, 8, 0, 0 };
    static struct uart_8250_port up;
    memset(&up, 0, sizeof(up));
    const struct pci_serial_quirk *q = find_quirk(&dev);
    KASSERT(q && q->setup);
    KEXPECT_EQ(q->setup(&u.priv, &layout, &up, 0), 0);
    KEXPECT(up.bugs & UART_BUG_THRE);
    KEXPECT(up.port.flags & UPF_NO_TXEN_TEST);
    KASSERT(up.port.serial_in && up.port.handle_break);
    KEXPECT_EQ(inb((u16)up.port.iobase + UART_IER), 0, "the line is closed");
    up.ier = 0x05;
    KEXPECT_EQ(up.port.serial_in(&up.port, UART_IER), 0x05u);
    KEXPECT_EQ(up.port.serial_in(&up.port, UART_LCR), (unsigned int)inb((u16)up.port.iobase + UART_LCR));
    pci_dev_put(board);
}


// ---- Card set-ups that probe registers, against simulated ones ----

namespace {

// A Quatech UART: LCR, the plain scratch register, the option register
// (the scratch register while LCR is 0xBF), MCR and the modem-control
// option register (MCR while the option register selects it).
struct quatech_sim {
    u16 base;
    u8 lcr, scr, qopr, mcr, qmcr;
    bool bits76_fixed;      // bits 7-6 of the option register read 0 always
    u8 rate_low;            // rate bits read with 0 written
    u8 rate_high;           // rate bits read with 3 written
    bool qmcr_present;      // option bit 5 reads set
    bool qmcr_writable;     // else it reads 0 and ignores writes
};

// The AMCC bridge's registers at 0x38 and 0x3C of BAR 0, with every write
// to 0x3C in order.
struct amcc_sim {
    u16 base;
    u32 r38, r3c;
    u32 writes3c[4];
    int nwrites3c;
};

// The ITE chip's legacy window: its first byte and the type byte at 0x18.
struct ite_sim {
    u16 base;           // where the chip answers; 0: nowhere
    u8 type;
};

quatech_sim qs;
amcc_sim as;
ite_sim is;
int stray_io;           // accesses to ports none of the models has

u8 sim_inb(u16 port)
{
    if (qs.base && port >= qs.base && port < qs.base + 8) {
        switch (port - qs.base) {
        case UART_LCR:
            return qs.lcr;
        case UART_SCR:
            if (qs.lcr != 0xBF)
                return qs.scr;
            return (u8)((qs.bits76_fixed ? qs.qopr & 0x3F : qs.qopr) | (qs.qmcr_present ? 0x20 : 0));
        case UART_MCR:
            if (qs.lcr == 0xBF && (qs.qopr & 0x10))
                return qs.qmcr_writable ? qs.qmcr : 0;
            return qs.mcr;
        }
        return 0;
    }
    if (is.base && port == is.base)
        return 0x42;
    if (is.base && port == is.base + 0x18)
        return is.type;
    // Places for the ITE window where nothing answers.
    static const u16 ite_places[] = { 0x2A0, 0x2C0, 0x220, 0x240, 0x1E0, 0x200, 0x280 };
    for (u16 b : ite_places)
        if (port == b)
            return 0xFF;
    stray_io++;
    return 0xFF;
}

void sim_outb(u8 v, u16 port)
{
    if (qs.base && port >= qs.base && port < qs.base + 8) {
        switch (port - qs.base) {
        case UART_LCR:
            qs.lcr = v;
            return;
        case UART_SCR:
            if (qs.lcr != 0xBF) {
                qs.scr = v;
                return;
            }
            {
                u8 rate = v & 3;
                u8 seen = rate == 0 ? qs.rate_low : rate == 3 ? qs.rate_high : rate;
                qs.qopr = (u8)((v & ~3) | seen);
            }
            return;
        case UART_MCR:
            if (qs.lcr == 0xBF && (qs.qopr & 0x10)) {
                if (qs.qmcr_writable)
                    qs.qmcr = v;
            } else {
                qs.mcr = v;
            }
            return;
        }
        return;
    }
    stray_io++;
}

u32 sim_inl(u16 port)
{
    if (as.base && port == as.base + 0x38)
        return as.r38;
    if (as.base && port == as.base + 0x3C)
        return as.r3c;
    stray_io++;
    return ~0u;
}

void sim_outl(u32 v, u16 port)
{
    if (as.base && port == as.base + 0x38) {
        as.r38 = v;
        return;
    }
    if (as.base && port == as.base + 0x3C) {
        as.r3c = v;
        if (as.nwrites3c < 4)
            as.writes3c[as.nwrites3c++] = v;
        return;
    }
    stray_io++;
}

const struct serial_pci_io sim_io = { sim_inb, sim_outb, sim_inl, sim_outl };

// The simulated registers in place of the ports for one case's lifetime.
struct sim_io_scope {
    const struct serial_pci_io *saved = serial_pci_io;
    sim_io_scope()
    {
        stray_io = 0;
        serial_pci_io = &sim_io;
    }
    ~sim_io_scope() { serial_pci_io = saved; }
};

// Configuration space of a made-up function.
struct fake_cfg {
    u8 bytes[256];
};
fake_cfg cfg;

int cfg_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)cfg.bytes[where + i] << (8 * i);
    *val = v;
    return 0;
}

int cfg_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
    for (int i = 0; i < size; i++)
        cfg.bytes[where + i] = (u8)(val >> (8 * i));
    return 0;
}

struct pci_ops cfg_ops = { .read = cfg_read, .write = cfg_write };
struct pci_bus cfg_bus;

u32 cfg_dword(int where)
{
    u32 v;
    cfg_read(nullptr, 0, where, 4, &v);
    return v;
}

void put_cfg_dword(int where, u32 v)
{
    cfg_write(nullptr, 0, where, 4, v);
}

void attach_cfg(struct pci_dev *dev)
{
    cfg_bus.ops = &cfg_ops;
    dev->bus = &cfg_bus;
    dev->devfn = PCI_DEVFN(9, 0);
    dev->dev.init_name = "fake-serial";
}

}  // namespace

// Quatech: the clock comes from the fastest rate the option register's
// rate bits take (and they are left there), 1.8432 MHz when bits 7-6 are
// not writable or the rate bits do not clear; a writable modem-control
// option register is reported as RS-422 control; LCR, the scratch and
// modem-control option registers are left as they were.
KTEST(serial_pci, quatech_clock_and_rs422_from_the_option_register)
{
    static const struct {
        const char *name;
        bool bits76_fixed;
        u8 rate_low, rate_high;
        bool qmcr_present, qmcr_writable;
        unsigned int clock;
        u8 rate_left;           // rate bits afterwards
        bool warned;
    } cases[] = {
        { "x8 clock", false, 0, 3, false, false, 14745600, 3, false },
        { "x4 clock", false, 0, 2, false, false, 7372800, 2, false },
        { "x2 clock", false, 0, 1, false, false, 3686400, 1, false },
        { "rate bits stuck at 0", false, 0, 0, false, false, 1843200, 0, false },
        { "rate bits do not clear", false, 1, 3, false, false, 1843200, 1, false },
        { "no option register", true, 0, 3, false, false, 1843200, 2, false },
        { "RS-422 control", false, 0, 3, true, true, 14745600, 3, true },
        { "modem-control option register reads 0", false, 0, 3, true, false, 14745600, 3, false },
    };
    static struct pci_dev dev;
    static const bar_spec one_io[6] = { { IO, 32 } };
    static one_port_priv u;
    static struct uart_8250_port up;
    static const struct pciserial_board board = { 0, 4, 115200, 8, 0, 0 };
    sim_io_scope scope;
    for (const auto &c : cases) {
        make_dev(&dev, 0x135C, 0x0020, 0x070002, one_io);
        fresh_priv(u, &dev);
        memset(&up, 0, sizeof(up));
        qs = {};
        qs.base = (u16)pci_resource_start(&dev, 0);
        qs.lcr = 0x03;
        qs.scr = 0x5A;
        qs.qopr = 0x06;     // rate 2 as found
        qs.qmcr = 0x11;
        qs.bits76_fixed = c.bits76_fixed;
        qs.rate_low = c.rate_low;
        qs.rate_high = c.rate_high;
        qs.qmcr_present = c.qmcr_present;
        qs.qmcr_writable = c.qmcr_writable;
        const struct pci_serial_quirk *q = find_quirk(&dev);
        KASSERT(q && q->setup);
        ktest_console_capture cap;
        KEXPECT_EQ(q->setup(&u.priv, &board, &up, 1), 0, "%s", c.name);
        const char *text = cap.finish();
        KEXPECT_EQ(up.port.uartclk, c.clock, "%s", c.name);
        KEXPECT_EQ(up.port.iobase, qs.base + 8u, "%s: the second port", c.name);
        KEXPECT_EQ(qs.qopr & 3, c.rate_left, "%s", c.name);
        KEXPECT_EQ(qs.qopr & 0x10, 0, "%s: modem-control register left selected", c.name);
        KEXPECT_EQ(qs.lcr, 0x03, "%s", c.name);
        KEXPECT_EQ(qs.scr, 0x5A, "%s", c.name);
        KEXPECT_EQ(qs.qmcr, 0x11, "%s", c.name);
        KEXPECT_EQ(strstr(text, "quatech: software control of RS422 features not currently supported.") != nullptr,
                   c.warned, "%s: %s", c.name, text);
        KEXPECT_EQ(stray_io, 0, "%s", c.name);
    }
}

// Quatech cards with an AMCC bridge get its interrupt enabled (bit 13 of
// 0x38) and bit 24 of 0x3C pulsed; others are not touched.
KTEST(serial_pci, quatech_amcc_bridge_set_up)
{
    static const struct {
        u16 device;
        bool bar0;
        bool touched;
        bool unknown;
    } cases[] = {
        { 0x0010, true, true, false },
        { 0x0150, true, true, false },
        { 0x0150, false, false, false },
        { 0x01C0, true, false, false },
        { 0x0111, true, false, true },
    };
    static struct pci_dev dev;
    static const bar_spec io_bar[6] = { { IO, 64 } };
    static const bar_spec none[6] = {};
    sim_io_scope scope;
    for (const auto &c : cases) {
        make_dev(&dev, 0x135C, c.device, 0x070002, c.bar0 ? io_bar : none);
        as = {};
        as.base = c.bar0 ? (u16)pci_resource_start(&dev, 0) : 0;
        as.r38 = 0x00000011;
        as.r3c = 0x80000001;
        const struct pci_serial_quirk *q = find_quirk(&dev);
        KASSERT(q && q->init);
        ktest_console_capture cap;
        KEXPECT_EQ(q->init(&dev), 0, "device %04x", c.device);
        const char *text = cap.finish();
        KEXPECT_EQ(stray_io, 0, "device %04x", c.device);
        char line[64];
        snprintf(line, sizeof(line), "quatech: unknown port type '0x%04X'.", c.device);
        KEXPECT_EQ(strstr(text, line) != nullptr, c.unknown, "device %04x: %s", c.device, text);
        if (!c.touched) {
            KEXPECT_EQ(as.r38, 0x00000011u, "device %04x", c.device);
            KEXPECT_EQ(as.nwrites3c, 0, "device %04x", c.device);
            continue;
        }
        KEXPECT_EQ(as.r38, 0x00002011u, "device %04x", c.device);
        KEXPECT_EQ(as.nwrites3c, 2, "device %04x", c.device);
        KEXPECT_EQ(as.writes3c[0], 0x81000001u, "device %04x", c.device);
        KEXPECT_EQ(as.writes3c[1], 0x80000001u, "device %04x", c.device);
    }
}

// ITE 887x: the legacy window is the first free place whose first byte
// answers; the chip type gives the UART count, each UART's window is taken
// from its BAR and enabled with its interrupt routing cleared; the window
// stays claimed while the UARTs are in use and is given back by the exit,
// or at once when there are none.
KTEST(serial_pci, ite887x_window_found_and_uarts_enabled)
{
    static const struct {
        const char *name;
        u16 base;               // where the chip answers, 0 nowhere
        u8 type;
        int ports;
        bool kept;              // window still claimed after init
    } cases[] = {
        { "two UARTs (8872)", 0x220, 0x0E, 2, true },
        { "two UARTs (8874)", 0x2C0, 0x08, 2, true },
        { "one UART (8873)", 0x280, 0x06, 1, true },
        { "parallel port only", 0x220, 0x02, 0, false },
        { "unknown type", 0x220, 0x05, -ENODEV, false },
        { "no window answers", 0, 0, -ENODEV, false },
    };
    static struct pci_dev dev;
    static const bar_spec none[6] = {};
    sim_io_scope scope;
    for (const auto &c : cases) {
        // Only free places can be tried.
        struct resource *free = request_region(c.base ? c.base : 0x220, 32, "serial_pci test");
        if (!free) {
            printk(KERN_INFO "serial_pci: %#x taken, case %s not run\n", c.base, c.name);
            continue;
        }
        release_region(c.base ? c.base : 0x220, 32);
        make_dev(&dev, 0x1283, 0x8872, 0x070002, none);
        attach_cfg(&dev);
        memset(&cfg, 0, sizeof(cfg));
        put_cfg_dword(0x14, 0x0000D801);     // UART 0 at 0xD800
        put_cfg_dword(0x18, 0x0000DC01);     // UART 1 at 0xDC00
        put_cfg_dword(0x7C, 0xAAAA5555);
        put_cfg_dword(0x9C, 0x0000FFFF);
        is = { c.base, c.type };
        const struct pci_serial_quirk *q = find_quirk(&dev);
        KASSERT(q && q->init && q->exit);
        ktest_console_capture cap;
        int ports = q->init(&dev);
        const char *text = cap.finish();
        KEXPECT_EQ(ports, c.ports, "%s", c.name);
        KEXPECT_EQ(stray_io, 0, "%s", c.name);
        if (!c.base) {
            KEXPECT(strstr(text, "ite887x: could not find iobase"), "%s: %s", c.name, text);
            continue;
        }
        if (c.type == 0x05)
            KEXPECT(strstr(text, "Unknown ITE887x"), "%s: %s", c.name, text);
        KEXPECT_EQ(cfg_dword(0x78), (u32)c.base, "%s", c.name);
        struct resource *r = request_region(c.base, 32, "serial_pci test");
        KEXPECT_EQ(r == nullptr, c.kept, "%s: window claimed", c.name);
        if (r)
            release_region(c.base, 32);
        if (c.kept)
            KEXPECT_EQ(cfg_dword(0x60), 0xE5000000u | c.base, "%s", c.name);
        u32 uartbar = 0xAAAA5555, miscr = 0x0000FFFF;
        for (int i = 0; i < (c.ports > 0 ? c.ports : 0); i++) {
            u32 ioport = i ? 0xDC00 : 0xD800;
            KEXPECT_EQ(cfg_dword(0x64 + 4 * i), 0xE3000000u | ioport, "%s: UART %d", c.name, i);
            uartbar = (uartbar & ~(0xFFFFu << (16 * i))) | ioport << (16 * i);
            miscr = (miscr & ~(0xFu << (12 - 4 * i))) | 1u << (23 - i);
        }
        KEXPECT_EQ(cfg_dword(0x7C), uartbar, "%s", c.name);
        KEXPECT_EQ(cfg_dword(0x9C), miscr, "%s", c.name);
        // The exit gives back what init kept, and nothing else.
        q->exit(&dev);
        r = request_region(c.base, 32, "serial_pci test");
        KEXPECT(r != nullptr, "%s: window still claimed after the exit", c.name);
        if (r)
            release_region(c.base, 32);
    }
}

// BYT: the port is 8-bit memory with fixed type and place, 64-byte FIFO
// and transmit load, automatic flow control, the termios hook, and the
// transmit-overflow interrupt masked; the hook's clock for a line rate and
// its flow-control override. The BAR's registers are a buffer in memory.
KTEST(serial_pci, byt_port_and_clock)
{
    static struct pci_dev dev;
    static const bar_spec mem_bar[6] = { { MEM, 4096 } };
    make_dev(&dev, 0x8086, 0x0F0A, 0x070002, mem_bar);
    static one_port_priv u;
    fresh_priv(u, &dev);
    u8 *regs = (u8 *)kzalloc(4096, GFP_KERNEL);
    KASSERT(regs);
    u.priv.remapped_bar[0] = regs;
    static struct uart_8250_port up;
    memset(&up, 0, sizeof(up));
    static const struct pciserial_board byt = { 0, 1, 2764800, 128, 2, 0 };
    const struct pci_serial_quirk *q = find_quirk(&dev);
    KASSERT(q && q->setup && !q->init);
    KEXPECT_EQ(q->setup(&u.priv, &byt, &up, 0), 0);
    KEXPECT(up.port.membase == regs);
    KEXPECT_EQ(up.port.iotype, UPIO_MEM);
    KEXPECT_EQ(up.port.type, PORT_16550A);
    KEXPECT_EQ(up.port.flags & (UPF_FIXED_PORT | UPF_FIXED_TYPE), UPF_FIXED_PORT | UPF_FIXED_TYPE);
    KEXPECT_EQ(up.port.fifosize, 64u);
    KEXPECT_EQ(up.tx_loadsz, 64u);
    KEXPECT_EQ(up.capabilities, 0x900);
    KEXPECT(up.port.set_termios != nullptr);
    KEXPECT(up.dma == nullptr);
    u32 v;
    memcpy(&v, regs + 0x820, 4);
    KEXPECT_EQ(v, 2u);

    static const struct {
        tcflag_t speed;
        bool crtscts;
        unsigned int clock;
        u32 divider;            // (N << 16) | (M << 1)
    } rates[] = {
        { B115200, false, 44236800, (15625u << 16) | (6912u << 1) },
        { B3000000, true, 48000000, (100u << 16) | (48u << 1) },
        { B4000000, false, 64000000, (100u << 16) | (64u << 1) },
        { B1000000, true, 64000000, (100u << 16) | (64u << 1) },
    };
    for (const auto &r : rates) {
        struct ktermios t = {};
        t.c_cflag = r.speed | CS8 | CREAD | (r.crtscts ? CRTSCTS : 0);
        u32 general = r.crtscts ? 0x10 : 0x18;  // other bits kept
        memcpy(regs + 0x808, &general, 4);
        byt_set_clock(&up.port, &t);
        KEXPECT_EQ(up.port.uartclk, r.clock, "speed %#x", r.speed);
        memcpy(&v, regs + 0x800, 4);
        KEXPECT_EQ(v, r.divider | 1u | (1u << 31), "speed %#x", r.speed);
        memcpy(&v, regs + 0x808, 4);
        KEXPECT_EQ(v, r.crtscts ? 0x18u : 0x10u, "speed %#x", r.speed);
    }
    kfree(regs);
}
