// UARTs on PCI cards. The layout guess and the quirk choices run on made-up
// devices; the binding cases need QEMU's "pci-serial", "pci-serial-2x" and
// "pci-serial-4x" boards (the run made for them says "s8250_pci_required"; elsewhere they
// pass over): their lines, addresses and interrupts, and unbinding, which
// must give the I/O ranges back.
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
        { "set-up not built: refused", 0x1283, 0x8872, 0, 0, 0x070002, 0, -ENODEV },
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
    static union {
        struct serial_private priv;
        char room[sizeof(struct serial_private) + sizeof(int)];
    } u;
    memset(&u, 0, sizeof(u));
    u.priv.dev = &dev;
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

