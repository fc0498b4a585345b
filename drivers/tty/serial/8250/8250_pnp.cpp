// The plug-and-play driver "serial": UARTs and modems that the firmware or
// ISA plug-and-play describes become 8250 ports.
#include "8250.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/pnp.h>
#include <tovra/string.h>
#include <uapi/tovra/serial.h>

namespace {

// Matches plug-and-play devices against an id table and registers a port with the 8250 driver for
// each one that passes the probe. The probe vets catch-all ids by name and address, turns the
// device's resources into a port description, and registers it. The line number it gets back is
// kept in the device's driver data, which is the only state the remove, suspend and resume
// handlers use. Nothing is bound until serial8250_pnp_init registers the driver table, and
// serial8250_pnp_exit undoes that.
constexpr unsigned long UNKNOWN_DEV = 0x3000;   // to be recognised by name and resources
constexpr unsigned long CIR_PORT = 0x0800;      // consumer infrared on the third I/O range

}  // namespace

extern "C" {

// The second member of a row reaches the probe as driver_data: 0 accepts the device on its id
// alone, the two flags above choose the other paths. A const object has internal linkage in C++,
// so the extern is what lets other files see the table.
extern const struct pnp_device_id pnp_dev_table[] = {
    {"AAC000F", 0}, {"ADC0001", 0}, {"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0},
    {"AKY1021", 0}, {"AZT4001", 0}, {"BDP3336", 0}, {"BRI0A49", 0}, {"BRI1400", 0},
    {"BRI3400", 0}, {"BRI0A49", 0}, {"BDP3336", 0}, {"CPI4050", 0}, {"CTL3001", 0},
    {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0}, {"DMB2001", 0}, {"ETT0002", 0},
    {"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0}, {"GVC000F", 0},
    {"GVC0303", 0}, {"HAY0001", 0}, {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0},
    {"HAY5674", 0}, {"HAY5675", 0}, {"HAYF000", 0}, {"HAYF001", 0}, {"IBM0033", 0},
    {"PNP4972", 0}, {"IXDC801", 0}, {"IXDC901", 0}, {"IXDD801", 0}, {"IXDD901", 0},
    {"IXDF401", 0}, {"IXDF801", 0}, {"IXDF901", 0}, {"KOR4522", 0}, {"KORF661", 0},
    {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0}, {"MNP0281", 0}, {"MNP0336", 0},
    {"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0}, {"MNP0502", 0},
    {"MOT1105", 0}, {"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0},
    {"MOT1501", 0}, {"MOT1502", 0}, {"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0},
    {"MOT150F", 0}, {"MOT1510", 0}, {"MOT1550", 0}, {"MOT1560", 0}, {"MOT1580", 0},
    {"MOT15B0", 0}, {"MOT15F0", 0}, {"MVX00A1", 0}, {"MVX00F2", 0}, {"nEC8241", 0},
    {"PMC2430", 0}, {"PNP0500", 0}, {"PNP0501", 0}, {"PNPC000", 0}, {"PNPC001", 0},
    {"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0}, {"PNPC101", 0}, {"PNPC102", 0},
    {"PNPC103", 0}, {"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0},
    {"PNPC108", 0}, {"PNPC109", 0}, {"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0},
    {"PNPC10D", 0}, {"PNPC10E", 0}, {"PNPC10F", 0}, {"PNP2000", 0}, {"ROK0030", 0},
    {"ROK0100", 0}, {"ROK4120", 0}, {"ROK4920", 0}, {"RSS00A0", 0}, {"RSS0262", 0},
    {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1381", 0}, {"SUP1421", 0}, {"SUP1590", 0},
    {"SUP1620", 0}, {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0}, {"UAC000F", 0},
    {"USR0000", 0}, {"USR0002", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0007", 0},
    {"USR0009", 0}, {"USR2002", 0}, {"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0},
    {"USR3050", 0}, {"USR3070", 0}, {"USR3080", 0}, {"USR3090", 0}, {"USR9100", 0},
    {"USR9160", 0}, {"USR9170", 0}, {"USR9180", 0}, {"USR9190", 0}, {"WACFXXX", 0},
    {"FPI2002", 0}, {"FUJ02B2", 0}, {"FUJ02B3", 0}, {"FUJ02B4", 0}, {"FUJ02B6", 0},
    {"FUJ02B7", 0}, {"FUJ02B8", 0}, {"FUJ02B9", 0}, {"FUJ02BC", 0}, {"FUJ02E5", 0},
    {"FUJ02E6", 0}, {"FUJ02E7", 0}, {"FUJ02E9", 0}, {"LTS0001", 0}, {"WCI0003", 0},
    {"PNPCXXX", UNKNOWN_DEV}, {"PNPDXXX", UNKNOWN_DEV}, {"WEC1022", CIR_PORT},
    {"", 0},
};
// Adding or dropping an id stops the build until 153 is changed to match; the 1 is the closing
// row.
static_assert(ARRAY_SIZE(pnp_dev_table) == 153 + 1);

extern const char *const modem_names[] = {
    "MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
    "33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400",
    "V.90", "V.34", "V.32",
};

static bool check_name(const char *name)
{
    // The search is case-sensitive and matches anywhere in the name, which is why several
    // spellings of a word are listed. "Fast 33600 Fax" passes on "Fax", while "fAX" matches
    // nothing.
    for (const char *frag : modem_names)
        if (strstr(name, frag))
            return true;
    return false;
}

static bool check_resources(struct pnp_dev *dev)
{
    static const resource_size_t base[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
    // Asks whether the device could be set to each base with 8 ports, not whether it sits there
    // now. One possible base is enough, so the order of the list does not change the answer.
    for (resource_size_t b : base)
        if (pnp_possible_config(dev, IORESOURCE_IO, b, 8))
            return true;
    return false;
}

// An unknown device is a serial port when its name says modem and it can
// sit at one of the PC's four serial addresses.
static int serial_pnp_guess_board(struct pnp_dev *dev)
{
    // Either name will do, the device's own or that of its card. The card pointer is tested first
    // because a device need not belong to a card.
    if (!(check_name(dev->name) || (dev->card && check_name(dev->card->name))))
        return -ENODEV;
    return check_resources(dev) ? 0 : -ENODEV;
}

static int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
    const unsigned long flags = dev_id->driver_data;
    // The two flags share no bits, so an infrared id skips the guess and goes straight to its
    // resources.
    if (flags & UNKNOWN_DEV) {
        int ret = serial_pnp_guess_board(dev);
        if (ret < 0)
            return ret;
    }

    struct uart_8250_port uart;
    // Fields not set below must read as 0: an irq left at 0 makes startup poll the port by timer,
    // and zero FIFO size and capabilities are later filled in from the port type.
    memset(&uart, 0, sizeof(uart));
    struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    if (pnp_resource_enabled(irq))
        uart.port.irq = (unsigned int)irq->start;
    struct resource *cir = pnp_get_resource(dev, IORESOURCE_IO, 2);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    struct resource *mem = pnp_get_resource(dev, IORESOURCE_MEM, 0);
    // The third I/O range wins for infrared. When it is not enabled, such a device falls through
    // to the first I/O range and then to memory, like the others.
    if ((flags & CIR_PORT) && pnp_resource_enabled(cir)) {
        uart.port.iobase = (unsigned long)cir->start;
        uart.port.iotype = UPIO_PORT;
    } else if (pnp_resource_enabled(io)) {
        uart.port.iobase = (unsigned long)io->start;
        uart.port.iotype = UPIO_PORT;
    } else if (pnp_resource_enabled(mem)) {
        uart.port.mapbase = mem->start;
        uart.port.iotype = UPIO_MEM;
        // A plain assignment, so the flags added with |= further down must stay after it.
        uart.port.flags = UPF_IOREMAP;
    } else {
        return -ENODEV;
    }
    if (flags & CIR_PORT) {
        uart.port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
        uart.port.type = PORT_8250_CIR;
    }
    uart.port.flags |= UPF_SKIP_TEST | UPF_BOOT_AUTOCONF;
    if (pnp_resource_enabled(irq) && (irq->flags & IORESOURCE_IRQ_SHAREABLE))
        uart.port.flags |= UPF_SHARE_IRQ;
    uart.port.uartclk = 1843200;
    uart.port.dev = &dev->dev;

    const int line = serial8250_register_8250_port(&uart);
    // An infrared port keeps its slot for its own driver.
    if (line < 0 || (flags & CIR_PORT))
        return -ENODEV;
    dev_set_drvdata(&dev->dev, (void *)((long)line + 1));
    return 0;
}

static long pnp_line(struct pnp_dev *dev)
{
    return (long)dev_get_drvdata(&dev->dev);
}

static void serial_pnp_remove(struct pnp_dev *dev)
{
    // Driver data of 0 means no line was recorded, and then there is nothing to unregister.
    if (long line = pnp_line(dev))
        serial8250_unregister_port((int)(line - 1));
}

static int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t state)
{
    long line = pnp_line(dev);
    if (!line)
        return -ENODEV;
    serial8250_suspend_port((int)(line - 1));
    return 0;
}

static int serial_pnp_resume(struct pnp_dev *dev)
{
    long line = pnp_line(dev);
    if (!line)
        return -ENODEV;
    serial8250_resume_port((int)(line - 1));
    return 0;
}

struct pnp_driver serial_pnp_driver = {
    .name = "serial",
    .id_table = pnp_dev_table,
    .flags = 0,
    .probe = serial_pnp_probe,
    .remove = serial_pnp_remove,
    .shutdown = nullptr,
    .suspend = serial_pnp_suspend,
    .resume = serial_pnp_resume,
    .driver = {},
};

int serial8250_pnp_init(void)
{
    return pnp_register_driver(&serial_pnp_driver);
}

void serial8250_pnp_exit(void)
{
    pnp_unregister_driver(&serial_pnp_driver);
}

} // extern "C"
