// UARTs on PCI cards: the card's layout comes from its ID row (a board
// number), or is guessed from its BARs for cards matched by class only;
// card-specific set-up runs through the first matching quirk row; each UART
// becomes an 8250 port.
#include "8250.h"
#include <tovra/8250_pci.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/printk.h>
#include <tovra/ioport.h>
#include <tovra/termios.h>
#include <uapi/tovra/serial.h>
#include <x86/io.h>

extern "C" {

// Each name is an index into pci_boards: an ID row carries it in driver_data, and
// pciserial_init_one uses it to pick the layout at the same position. A new name therefore needs a
// row in the same place. Where name and row say different things, the row decides. pbn_default has
// a second use: its row is the starting point for cards whose layout is guessed.
enum pci_board_num_t {
    pbn_default,
    pbn_b0_1_115200,
    pbn_b0_2_115200,
    pbn_b0_4_115200,
    pbn_b0_5_115200,
    pbn_b0_8_115200,
    pbn_b0_1_921600,
    pbn_b0_2_921600,
    pbn_b0_4_921600,
    pbn_b0_2_1130000,
    pbn_b0_4_1152000,
    pbn_b0_2_1152000_200,
    pbn_b0_4_1152000_200,
    pbn_b0_8_1152000_200,
    pbn_b0_2_1843200,
    pbn_b0_4_1843200,
    pbn_b0_2_1843200_200,
    pbn_b0_4_1843200_200,
    pbn_b0_8_1843200_200,
    pbn_b0_1_4000000,
    pbn_b0_bt_1_115200,
    pbn_b0_bt_2_115200,
    pbn_b0_bt_4_115200,
    pbn_b0_bt_8_115200,
    pbn_b0_bt_1_460800,
    pbn_b0_bt_2_460800,
    pbn_b0_bt_4_460800,
    pbn_b0_bt_1_921600,
    pbn_b0_bt_2_921600,
    pbn_b0_bt_4_921600,
    pbn_b0_bt_8_921600,
    pbn_b1_1_115200,
    pbn_b1_2_115200,
    pbn_b1_4_115200,
    pbn_b1_8_115200,
    pbn_b1_16_115200,
    pbn_b1_1_921600,
    pbn_b1_2_921600,
    pbn_b1_4_921600,
    pbn_b1_8_921600,
    pbn_b1_2_1250000,
    pbn_b1_bt_1_115200,
    pbn_b1_bt_2_115200,
    pbn_b1_bt_4_115200,
    pbn_b1_bt_2_921600,
    pbn_b1_1_1382400,
    pbn_b1_2_1382400,
    pbn_b1_4_1382400,
    pbn_b1_8_1382400,
    pbn_b2_1_115200,
    pbn_b2_2_115200,
    pbn_b2_4_115200,
    pbn_b2_8_115200,
    pbn_b2_1_460800,
    pbn_b2_4_460800,
    pbn_b2_8_460800,
    pbn_b2_16_460800,
    pbn_b2_1_921600,
    pbn_b2_4_921600,
    pbn_b2_8_921600,
    pbn_b2_8_1152000,
    pbn_b2_bt_1_115200,
    pbn_b2_bt_2_115200,
    pbn_b2_bt_4_115200,
    pbn_b2_bt_2_921600,
    pbn_b2_bt_4_921600,
    pbn_b3_2_115200,
    pbn_b3_4_115200,
    pbn_b3_8_115200,
    pbn_b4_bt_2_921600,
    pbn_b4_bt_4_921600,
    pbn_b4_bt_8_921600,
    pbn_panacom,
    pbn_panacom2,
    pbn_panacom4,
    pbn_plx_romulus,
    pbn_oxsemi,
    pbn_oxsemi_1_4000000,
    pbn_oxsemi_2_4000000,
    pbn_oxsemi_4_4000000,
    pbn_oxsemi_8_4000000,
    pbn_intel_i960,
    pbn_sgi_ioc3,
    pbn_computone_4,
    pbn_computone_6,
    pbn_computone_8,
    pbn_sbsxrsio,
    pbn_exar_XR17C152,
    pbn_exar_XR17C154,
    pbn_exar_XR17C158,
    pbn_exar_XR17V352,
    pbn_exar_XR17V354,
    pbn_exar_XR17V358,
    pbn_exar_ibm_saturn,
    pbn_pasemi_1682M,
    pbn_ni8430_2,
    pbn_ni8430_4,
    pbn_ni8430_8,
    pbn_ni8430_16,
    pbn_ADDIDATA_PCIe_1_3906250,
    pbn_ADDIDATA_PCIe_2_3906250,
    pbn_ADDIDATA_PCIe_4_3906250,
    pbn_ADDIDATA_PCIe_8_3906250,
    pbn_ce4100_1_115200,
    pbn_byt,
    pbn_omegapci,
    pbn_NETMOS9900_2s_115200,
    pbn_brcm_trumanage,
    pbn_fintek_4,
    pbn_fintek_8,
    pbn_fintek_12,
};

// The fields are flags, port count, base baud, bytes between UARTs, register shift and the offset
// of the first UART. pbn_plx_romulus reads as BAR 2, 4 ports at 921600, 32 bytes apart, shift 2,
// first at 3. Its port 1 starts at 3 + 32 = 35, and that port's register 2 sits 2 << 2 = 8 bytes
// further, at 43. A count may be higher than what a card carries, since the first port whose
// set-up refuses ends the list.
extern const struct pciserial_board pci_boards[] = {
    [pbn_default] = { 0x0, 1, 115200, 8, 0, 0 },
    [pbn_b0_1_115200] = { 0x0, 1, 115200, 8, 0, 0 },
    [pbn_b0_2_115200] = { 0x0, 2, 115200, 8, 0, 0 },
    [pbn_b0_4_115200] = { 0x0, 4, 115200, 8, 0, 0 },
    [pbn_b0_5_115200] = { 0x0, 5, 115200, 8, 0, 0 },
    [pbn_b0_8_115200] = { 0x0, 8, 115200, 8, 0, 0 },
    [pbn_b0_1_921600] = { 0x0, 1, 921600, 8, 0, 0 },
    [pbn_b0_2_921600] = { 0x0, 2, 921600, 8, 0, 0 },
    [pbn_b0_4_921600] = { 0x0, 4, 921600, 8, 0, 0 },
    [pbn_b0_2_1130000] = { 0x0, 2, 1130000, 8, 0, 0 },
    [pbn_b0_4_1152000] = { 0x0, 4, 1152000, 8, 0, 0 },
    [pbn_b0_2_1152000_200] = { 0x0, 2, 1152000, 512, 0, 0 },
    [pbn_b0_4_1152000_200] = { 0x0, 4, 1152000, 512, 0, 0 },
    [pbn_b0_8_1152000_200] = { 0x0, 8, 1152000, 512, 0, 0 },
    [pbn_b0_2_1843200] = { 0x0, 2, 1843200, 8, 0, 0 },
    [pbn_b0_4_1843200] = { 0x0, 4, 1843200, 8, 0, 0 },
    [pbn_b0_2_1843200_200] = { 0x0, 2, 1843200, 512, 0, 0 },
    [pbn_b0_4_1843200_200] = { 0x0, 4, 1843200, 512, 0, 0 },
    [pbn_b0_8_1843200_200] = { 0x0, 8, 1843200, 512, 0, 0 },
    [pbn_b0_1_4000000] = { 0x0, 1, 4000000, 8, 0, 0 },
    [pbn_b0_bt_1_115200] = { 0x8, 1, 115200, 8, 0, 0 },
    [pbn_b0_bt_2_115200] = { 0x8, 2, 115200, 8, 0, 0 },
    [pbn_b0_bt_4_115200] = { 0x8, 4, 115200, 8, 0, 0 },
    [pbn_b0_bt_8_115200] = { 0x8, 8, 115200, 8, 0, 0 },
    [pbn_b0_bt_1_460800] = { 0x8, 1, 460800, 8, 0, 0 },
    [pbn_b0_bt_2_460800] = { 0x8, 2, 460800, 8, 0, 0 },
    [pbn_b0_bt_4_460800] = { 0x8, 4, 460800, 8, 0, 0 },
    [pbn_b0_bt_1_921600] = { 0x8, 1, 921600, 8, 0, 0 },
    [pbn_b0_bt_2_921600] = { 0x8, 2, 921600, 8, 0, 0 },
    [pbn_b0_bt_4_921600] = { 0x8, 4, 921600, 8, 0, 0 },
    [pbn_b0_bt_8_921600] = { 0x8, 8, 921600, 8, 0, 0 },
    [pbn_b1_1_115200] = { 0x1, 1, 115200, 8, 0, 0 },
    [pbn_b1_2_115200] = { 0x1, 2, 115200, 8, 0, 0 },
    [pbn_b1_4_115200] = { 0x1, 4, 115200, 8, 0, 0 },
    [pbn_b1_8_115200] = { 0x1, 8, 115200, 8, 0, 0 },
    [pbn_b1_16_115200] = { 0x1, 16, 115200, 8, 0, 0 },
    [pbn_b1_1_921600] = { 0x1, 1, 921600, 8, 0, 0 },
    [pbn_b1_2_921600] = { 0x1, 2, 921600, 8, 0, 0 },
    [pbn_b1_4_921600] = { 0x1, 4, 921600, 8, 0, 0 },
    [pbn_b1_8_921600] = { 0x1, 8, 921600, 8, 0, 0 },
    [pbn_b1_2_1250000] = { 0x1, 2, 1250000, 8, 0, 0 },
    [pbn_b1_bt_1_115200] = { 0x9, 1, 115200, 8, 0, 0 },
    [pbn_b1_bt_2_115200] = { 0x9, 2, 115200, 8, 0, 0 },
    [pbn_b1_bt_4_115200] = { 0x9, 4, 115200, 8, 0, 0 },
    [pbn_b1_bt_2_921600] = { 0x9, 2, 921600, 8, 0, 0 },
    [pbn_b1_1_1382400] = { 0x1, 1, 1382400, 8, 0, 0 },
    [pbn_b1_2_1382400] = { 0x1, 2, 1382400, 8, 0, 0 },
    [pbn_b1_4_1382400] = { 0x1, 4, 1382400, 8, 0, 0 },
    [pbn_b1_8_1382400] = { 0x1, 8, 1382400, 8, 0, 0 },
    [pbn_b2_1_115200] = { 0x2, 1, 115200, 8, 0, 0 },
    [pbn_b2_2_115200] = { 0x2, 2, 115200, 8, 0, 0 },
    [pbn_b2_4_115200] = { 0x2, 4, 115200, 8, 0, 0 },
    [pbn_b2_8_115200] = { 0x2, 8, 115200, 8, 0, 0 },
    [pbn_b2_1_460800] = { 0x2, 1, 460800, 8, 0, 0 },
    [pbn_b2_4_460800] = { 0x2, 4, 460800, 8, 0, 0 },
    [pbn_b2_8_460800] = { 0x2, 8, 460800, 8, 0, 0 },
    [pbn_b2_16_460800] = { 0x2, 16, 460800, 8, 0, 0 },
    [pbn_b2_1_921600] = { 0x2, 1, 921600, 8, 0, 0 },
    [pbn_b2_4_921600] = { 0x2, 4, 921600, 8, 0, 0 },
    [pbn_b2_8_921600] = { 0x2, 8, 921600, 8, 0, 0 },
    [pbn_b2_8_1152000] = { 0x2, 8, 1152000, 8, 0, 0 },
    [pbn_b2_bt_1_115200] = { 0xa, 1, 115200, 8, 0, 0 },
    [pbn_b2_bt_2_115200] = { 0xa, 2, 115200, 8, 0, 0 },
    [pbn_b2_bt_4_115200] = { 0xa, 4, 115200, 8, 0, 0 },
    [pbn_b2_bt_2_921600] = { 0xa, 2, 921600, 8, 0, 0 },
    [pbn_b2_bt_4_921600] = { 0xa, 4, 921600, 8, 0, 0 },
    [pbn_b3_2_115200] = { 0x3, 2, 115200, 8, 0, 0 },
    [pbn_b3_4_115200] = { 0x3, 4, 115200, 8, 0, 0 },
    [pbn_b3_8_115200] = { 0x3, 8, 115200, 8, 0, 0 },
    [pbn_b4_bt_2_921600] = { 0x4, 2, 921600, 8, 0, 0 },
    [pbn_b4_bt_4_921600] = { 0x4, 4, 921600, 8, 0, 0 },
    [pbn_b4_bt_8_921600] = { 0x4, 8, 921600, 8, 0, 0 },
    [pbn_panacom] = { 0x2, 2, 921600, 1024, 7, 0 },
    [pbn_panacom2] = { 0xa, 2, 921600, 1024, 7, 0 },
    [pbn_panacom4] = { 0xa, 4, 921600, 1024, 7, 0 },
    [pbn_plx_romulus] = { 0x2, 4, 921600, 32, 2, 3 },
    [pbn_oxsemi] = { 0x100, 32, 115200, 8, 0, 0 },
    [pbn_oxsemi_1_4000000] = { 0x0, 1, 4000000, 512, 0, 4096 },
    [pbn_oxsemi_2_4000000] = { 0x0, 2, 4000000, 512, 0, 4096 },
    [pbn_oxsemi_4_4000000] = { 0x0, 4, 4000000, 512, 0, 4096 },
    [pbn_oxsemi_8_4000000] = { 0x0, 8, 4000000, 512, 0, 4096 },
    [pbn_intel_i960] = { 0x0, 32, 921600, 32, 2, 65536 },
    [pbn_sgi_ioc3] = { 0x80, 1, 458333, 8, 0, 131448 },
    [pbn_computone_4] = { 0x0, 4, 921600, 64, 2, 512 },
    [pbn_computone_6] = { 0x0, 6, 921600, 64, 2, 512 },
    [pbn_computone_8] = { 0x0, 8, 921600, 64, 2, 512 },
    [pbn_sbsxrsio] = { 0x0, 8, 460800, 256, 4, 0 },
    [pbn_exar_XR17C152] = { 0x0, 2, 921600, 512, 0, 0 },
    [pbn_exar_XR17C154] = { 0x0, 4, 921600, 512, 0, 0 },
    [pbn_exar_XR17C158] = { 0x0, 8, 921600, 512, 0, 0 },
    [pbn_exar_XR17V352] = { 0x0, 2, 7812500, 1024, 0, 0 },
    [pbn_exar_XR17V354] = { 0x0, 4, 7812500, 1024, 0, 0 },
    [pbn_exar_XR17V358] = { 0x0, 8, 7812500, 1024, 0, 0 },
    [pbn_exar_ibm_saturn] = { 0x0, 1, 921600, 512, 0, 0 },
    [pbn_pasemi_1682M] = { 0x0, 1, 8333333, 0, 0, 0 },
    [pbn_ni8430_2] = { 0x0, 2, 3686400, 16, 0, 2048 },
    [pbn_ni8430_4] = { 0x0, 4, 3686400, 16, 0, 2048 },
    [pbn_ni8430_8] = { 0x0, 8, 3686400, 16, 0, 2048 },
    [pbn_ni8430_16] = { 0x0, 16, 3686400, 16, 0, 2048 },
    [pbn_ADDIDATA_PCIe_1_3906250] = { 0x0, 1, 3906250, 512, 0, 4096 },
    [pbn_ADDIDATA_PCIe_2_3906250] = { 0x0, 2, 3906250, 512, 0, 4096 },
    [pbn_ADDIDATA_PCIe_4_3906250] = { 0x0, 4, 3906250, 512, 0, 4096 },
    [pbn_ADDIDATA_PCIe_8_3906250] = { 0x0, 8, 3906250, 512, 0, 4096 },
    [pbn_ce4100_1_115200] = { 0x8, 2, 921600, 0, 2, 0 },
    [pbn_byt] = { 0x0, 1, 2764800, 128, 2, 0 },
    [pbn_omegapci] = { 0x0, 8, 115200, 512, 0, 0 },
    [pbn_NETMOS9900_2s_115200] = { 0x0, 2, 115200, 0, 0, 0 },
    [pbn_brcm_trumanage] = { 0x0, 1, 115200, 0, 2, 0 },
    [pbn_fintek_4] = { 0x0, 4, 115200, 8, 0, 64 },
    [pbn_fintek_8] = { 0x0, 8, 115200, 8, 0, 64 },
    [pbn_fintek_12] = { 0x0, 12, 115200, 8, 0, 64 },
};
// The highest index is pbn_fintek_12 at 110, hence 111 rows. pciserial_init_one checks driver_data
// against this same size, so a name added at the end without its row would have its cards refused
// at probe.
static_assert(ARRAY_SIZE(pci_boards) == 111);

// Never guessed: functions of other kinds that carry a serial class.
extern const struct { u16 vendor, device; } blacklist[] = {
    { 0x10B9, 0x5457 }, { 0x1057, 0x3052 }, { 0x1543, 0x3052 }, { 0x4348, 0x7053 },
};

// Only logs: the caller still decides whether the card is refused. pci_siig_init and
// pci_netmos_init go on to return -ENODEV, while the redundant-entry message in pciserial_init_one
// changes nothing. The four IDs printed are the ones that ID rows and quirk rows are matched on.
static void moan_device(const char *str, struct pci_dev *dev)
{
    dev_err(&dev->dev,
            "%s: %s\nPlease send the output of lspci -vv, this\n"
            "message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
            "manufacturer and name of serial board or\n"
            "modem board to serial-boards@tovra.invalid.\n",
            pci_name(dev), str, dev->vendor, dev->device,
            dev->subsystem_vendor, dev->subsystem_device);
}

// A memory BAR of the card, mapped once for the binding's life.
static u8 __iomem *serial_map_bar(struct serial_private *priv, int bar)
{
    // The bar must be 0 to 5; setup_port tests that before it calls here, other callers pass a BAR
    // they know.
    struct pci_dev *dev = priv->dev;
    // The pointer is kept in priv, so ports sharing a BAR share one mapping and a set-up that
    // writes card registers first gets the same address setup_port uses later. A failed mapping
    // leaves the slot null, so the next call tries again. pciserial_remove_ports undoes the
    // mappings.
    if (!priv->remapped_bar[bar])
        priv->remapped_bar[bar] = ioremap_nocache(pci_resource_start(dev, bar),
                                                  (unsigned long)pci_resource_len(dev, bar));
    return (u8 __iomem *)priv->remapped_bar[bar];
}

// Fills in where one UART's registers are, and nothing else: clock, interrupt, type and flags stay
// as the caller or the template left them. Set-ups that want another iotype or regshift must
// therefore write it after this call. A nonzero return makes pciserial_init_ports stop adding
// ports.
static int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar,
                      int offset, int regshift)
{
    struct pci_dev *dev = priv->dev;
    // Several set-ups compute the BAR from the port index and rely on this test to end the list.
    // pci_netmos_9900_setup asks for BAR 3 * idx, so its port 2 would need BAR 6 and is turned
    // down here.
    if (bar < 0 || bar >= 6)
        return -EINVAL;
    // The test below is on the last of the eight registers, 7 << regshift past the first. With
    // shift 0 and a 32-byte BAR, offset 24 ends at 31 and passes, while offset 32 ends at 39 and
    // is refused. With shift 2 the last register is 28 bytes in, so a UART takes 32 bytes. The sum
    // is made in 64 bits so that a large offset cannot wrap round to a small one.
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        // Registers past the end of the BAR would be reached through
        // whatever is mapped after it: a card that counts more ports than
        // its BAR holds stops at the first one outside.
        if ((u64)(unsigned int)offset + (7u << regshift) >= (u64)pci_resource_len(dev, bar))
            return -EINVAL;
        // The mapping covers the whole BAR, which is why membase below is its start plus the
        // offset.
        if (!serial_map_bar(priv, bar))
            return -ENOMEM;
        port->port.iotype = UPIO_MEM;
        port->port.iobase = 0;
        // mapbase is the physical address and membase the mapped one; both carry the same offset
        // and must move together.
        port->port.mapbase = pci_resource_start(dev, bar) + (unsigned int)offset;
        port->port.membase = (unsigned char __iomem *)priv->remapped_bar[bar] + offset;
        port->port.regshift = (unsigned char)regshift;
    } else {
        // The memory fields are cleared on purpose: the port structure is shared by the card's
        // ports in turn, so values left by an earlier port would otherwise remain. The shift is
        // forced to 0 whatever the board row says, so registers behind an I/O BAR are one byte
        // apart.
        port->port.iotype = UPIO_PORT;
        port->port.iobase = (unsigned long)pci_resource_start(dev, bar) + (unsigned int)offset;
        port->port.mapbase = 0;
        port->port.membase = nullptr;
        port->port.regshift = 0;
    }
    return 0;
}

// Turns a board row and a port index into a BAR and an offset. With FL_BASE_BARS each port has a
// BAR of its own at the same offset; without it the ports lie side by side in one BAR. For
// pbn_b0_4_115200 port 3 is at BAR 0, offset 3 * 8 = 24; for pbn_b0_bt_4_115200 it is at BAR 3,
// offset 0.
static int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags);
    unsigned int offset = board->first_offset;
    if (board->flags & FL_BASE_BARS)
        bar += (unsigned int)idx;
    else
        offset += (unsigned int)idx * board->uart_offset;
    // For rows whose port count is just a ceiling: the length of the BAR says how many UARTs there
    // are. With first_offset 0 and shift 0, a 32-byte BAR gives 32 >> 3 = 4 ports, and with shift
    // 2 each UART takes 32 bytes, so the same BAR gives 1.
    if (board->flags & FL_REGION_SZ_CAP) {
        // The BAR number may have grown past 5 by adding the index, so the length is not asked for
        // then; a length of 0 leads to no ports.
        resource_size_t len = bar < 6 ? pci_resource_len(priv->dev, bar) : 0;
        unsigned int maxnr = len > board->first_offset
            ? (unsigned int)((len - board->first_offset) >> (board->reg_shift + 3)) : 0;
        // The positive 1 means "no more ports" rather than an error. pciserial_init_ports treats
        // any nonzero value alike, keeping the ports registered so far.
        if ((unsigned int)idx >= maxnr)
            return 1;
    }
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// BYT: the UART's private registers after its 16550 ones. The channels of
// its DMA controller are not described: the kernel has no DMA engine, so
// the port runs without DMA.
#define BYT_PRV_CLK 0x800
// The clock register holds the enable bit at 0, M from bit 1, N from bit 16 and the update bit at
// 31. M and N thus have 15 bits each; the largest values used, 6912 and 15625, are below 32768 and
// do not run into their neighbours.
#define BYT_PRV_CLK_EN (1u << 0)
#define BYT_PRV_CLK_M_VAL_SHIFT 1
#define BYT_PRV_CLK_N_VAL_SHIFT 16
#define BYT_PRV_CLK_UPDATE (1u << 31)
#define BYT_GENERAL_REG 0x808
#define BYT_GENERAL_DIS_RTS_N_OVERRIDE (1u << 3)
#define BYT_TX_OVF_INT 0x820
#define BYT_TX_OVF_INT_MASK (1u << 1)

// Sets the UART's input clock to suit the requested speed and stores the result in uartclk. The
// values used agree with M / N of 100 MHz: 64 / 100 gives 64 MHz, 48 / 100 gives 48 MHz and 6912 /
// 15625 gives 44.2368 MHz. If a ratio is changed, uartclk must change with it, or the speed on the
// line no longer matches what was asked for.
void byt_set_clock(struct uart_port *p, const struct ktermios *termios)
{
    unsigned int m, n;
    switch (tty_termios_baud_rate(termios)) {
    // These three speeds divide 64 MHz evenly with 16 clocks to a bit: 64000000 / 16 is 4000000,
    // so the divisors are 4, 2 and 1.
    case 1000000:
    case 2000000:
    case 4000000:
        m = 64;
        n = 100;
        p->uartclk = 64000000;
        break;
    // 48000000 / 16 is exactly 3000000, which 64 MHz could not reach with a whole divisor.
    case 3000000:
        m = 48;
        n = 100;
        p->uartclk = 48000000;
        break;
    // The common speeds: 44236800 / 16 is 2764800, the base baud of the pbn_byt row, and 2764800 /
    // 115200 is a divisor of 24. Speeds not named above also end up here.
    default:
        m = 6912;
        n = 15625;
        p->uartclk = 44236800;
    }
    // For the default ratio this is 6912 << 1 = 0x3600 and 15625 << 16 = 0x3D090000, together
    // 0x3D093600, with the enable and update bits still clear.
    u32 reg = (m << BYT_PRV_CLK_M_VAL_SHIFT) | (n << BYT_PRV_CLK_N_VAL_SHIFT);
    // The ratio is written first without the enable and update bits, then once more with both, so
    // the new M and N are already in the register when the update is asked for.
    writel(reg, p->membase + BYT_PRV_CLK);
    writel(reg | BYT_PRV_CLK_EN | BYT_PRV_CLK_UPDATE, p->membase + BYT_PRV_CLK);
    // Read, changed and written back, so the other bits of the general register keep their values.
    // The override bit follows CRTSCTS in both directions: it is cleared first, then set again
    // when hardware flow control is wanted.
    reg = readl(p->membase + BYT_GENERAL_REG);
    reg &= ~BYT_GENERAL_DIS_RTS_N_OVERRIDE;
    if (termios->c_cflag & CRTSCTS)
        reg |= BYT_GENERAL_DIS_RTS_N_OVERRIDE;
    writel(reg, p->membase + BYT_GENERAL_REG);
}

// The clock must come first: it may change uartclk, and the speed set by serial8250_do_set_termios
// has to be worked out from the new value. In the other order the first change from 115200 to
// 4000000 would be computed with the 44.2368 MHz clock.
static void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
    byt_set_clock(p, termios);
    serial8250_do_set_termios(p, termios, old);
}

// A BAR that is not memory leaves no registers to reach.
static int byt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250_port *port, int idx)
{
    // The two quirk rows that lead here carry just these IDs; a row added for another device must
    // extend this test as well, or its port is refused.
    if (priv->dev->device != 0x0F0A && priv->dev->device != 0x0F0C)
        return -EINVAL;
    // Comes before the register write below because it maps the BAR and fills in membase.
    int ret = pci_default_setup(priv, board, port, idx);
    if (ret)
        return ret;
    if (!port->port.membase)
        return -EINVAL;
    // The type is given rather than probed, together with UPF_FIXED_TYPE. The FIFO size and the
    // transmit load are set by hand to match, and the capabilities name automatic flow control,
    // which byt_set_clock supports on the RTS side.
    port->port.iotype = UPIO_MEM;
    port->port.type = PORT_16550A;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    // Installed per port, so that each later change of speed also reprograms the clock; the plain
    // 8250 routine knows nothing of these private registers.
    port->port.set_termios = byt_set_termios;
    port->port.fifosize = 64;
    port->tx_loadsz = 64;
    port->capabilities = UART_CAP_FIFO | UART_CAP_AFE;
    writel(BYT_TX_OVF_INT_MASK, port->port.membase + BYT_TX_OVF_INT);
    return 0;
}

// Port I/O of the set-ups that probe a card's registers; the suite puts
// simulated registers behind it.
static const struct serial_pci_io serial_pci_real_io = {
    .inb = [](u16 port) -> u8 { return inb(port); },
    .outb = [](u8 v, u16 port) { outb(v, port); },
    .inl = [](u16 port) -> u32 { return inl(port); },
    .outl = [](u32 v, u16 port) { outl(v, port); },
};
// Each function reads this pointer when it starts, so a replacement takes effect from the next
// call and must stay valid while one is running. The Intel port's kt_serial_in uses inb directly
// and does not pass through it.
const struct serial_pci_io *serial_pci_io = &serial_pci_real_io;

// ITE 887x: the chip decodes a legacy I/O window of its own, found by
// trying the places it may be put.
#define ITE_887x_IOSIZE 32
// Offsets in the chip's PCI configuration space. There is one POSIO register per decoded window, 4
// bytes apart: the first is for the chip's own window, the following ones, at 0x64 and 0x68, for
// its UARTs.
#define ITE_887x_POSIO0 0x60
#define ITE_887x_POSIO_ENABLE_32 0xE5000000u    // enabled, full speed, 32 ports
#define ITE_887x_POSIO_ENABLE_8 0xE3000000u     // enabled, full speed, 8 ports
// INTCBAR is given the same base as the first window. UARTBAR holds one 16-bit port address per
// UART, and MISCR carries their enable and interrupt routing bits.
#define ITE_887x_INTCBAR 0x78
#define ITE_887x_UARTBAR 0x7C
#define ITE_887x_MISCR 0x9C
// The configuration address of PCI BAR 1. UART i takes its ports from BAR 1 + i, which fits the
// pbn_b1_bt_1_115200 row this card is listed with.
#define ITE_887x_PS0BAR 0x14

// Tried in this order; the first range that is both free and answered by the chip wins.
static const u16 ite887x_bases[] = { 0x2A0, 0x2C0, 0x220, 0x240, 0x1E0, 0x200, 0x280 };

// Finds a place for the chip's window, reads from it which model this is, and switches on its
// UARTs. A positive return replaces the port count of the board row. On success the I/O region
// stays reserved until pci_ite887x_exit; after a failure the exit is not called by
// pciserial_init_ports, so whatever was reserved must be released here.
static int pci_ite887x_init(struct pci_dev *dev)
{
    const struct serial_pci_io *io = serial_pci_io;
    u16 base = 0;
    for (u16 b : ite887x_bases) {
        // The range is reserved before the chip is told to decode it, so that it is never placed
        // over ports another driver has claimed.
        if (!request_region(b, ITE_887x_IOSIZE, "ite887x"))
            continue;
        // The base sits in the low 16 bits under the enable bits: for 0x2A0 the register becomes
        // 0xE50002A0. pci_ite887x_exit relies on that to find the base again.
        pci_write_config_dword(dev, ITE_887x_POSIO0, ITE_887x_POSIO_ENABLE_32 | b);
        pci_write_config_dword(dev, ITE_887x_INTCBAR, b);
        // An I/O read nobody answers gives 0xFF on a PC, so another value means the chip has taken
        // the window. Otherwise the region is handed back and the next base is tried.
        if (io->inb(b) != 0xFF) {
            base = b;
            break;
        }
        release_region(b, ITE_887x_IOSIZE);
    }
    if (!base) {
        dev_err(&dev->dev, "ite887x: could not find iobase\n");
        return -ENODEV;
    }
    int ports;
    // The low four bits of this register tell the models apart: 0x6 has one UART, 0x8 and 0xE have
    // two.
    switch (io->inb((u16)(base + 0x18)) & 0x0F) {
    case 0x2:
    case 0xA:
        ports = 0;      // parallel port only
        break;
    case 0x6:
        ports = 1;
        break;
    case 0x8:
    case 0xE:
        ports = 2;
        break;
    default:
        moan_device("Unknown ITE887x", dev);
        ports = -ENODEV;
    }
    // Does not run when ports is 0 or negative, so the failure case from the switch passes
    // straight through.
    for (int i = 0; i < ports; i++) {
        u32 ioport, uartbar, miscr;
        pci_read_config_dword(dev, ITE_887x_PS0BAR + 4 * i, &ioport);
        // Keeps just the address bits 15 to 8 of the BAR: the flag bits at the bottom would
        // otherwise be mixed into the registers written below.
        ioport &= 0x0000FF00;
        // UART 0 gets the window register at 0x64 and UART 1 the one at 0x68, since 0x60 belongs
        // to the chip's own window.
        pci_write_config_dword(dev, ITE_887x_POSIO0 + 4 * (i + 1), ITE_887x_POSIO_ENABLE_8 | ioport);
        pci_read_config_dword(dev, ITE_887x_UARTBAR, &uartbar);
        // Each UART owns 16 bits of this register. For UART 1 with ports at 0xE100, bits 31 to 16
        // are cleared and become 0xE100 while UART 0's half is untouched.
        uartbar &= ~(0xFFFFu << (16 * i));
        uartbar |= ioport << (16 * i);
        pci_write_config_dword(dev, ITE_887x_UARTBAR, uartbar);
        pci_read_config_dword(dev, ITE_887x_MISCR, &miscr);
        // UART 0 clears bits 15 to 12 and sets bit 23; UART 1 clears bits 11 to 8 and sets bit 22.
        // The register is read afresh on each pass, so the second keeps what the first wrote.
        miscr &= ~(0xFu << (12 - 4 * i));     // no interrupt routing
        miscr |= 1u << (23 - i);               // UART enabled
        pci_write_config_dword(dev, ITE_887x_MISCR, miscr);
    }
    if (ports <= 0) {
        // The window is given up: forgetting it keeps the exit from
        // releasing it a second time.
        release_region(base, ITE_887x_IOSIZE);
        // With zero here pci_ite887x_exit sees no base and releases nothing.
        pci_write_config_dword(dev, ITE_887x_POSIO0, 0);
    }
    return ports;
}

// No variable remembers the window; the base is read back from the chip, where init left it. This
// also runs on suspend, after which the resume's init searches for a window from the start.
static void pci_ite887x_exit(struct pci_dev *dev)
{
    u32 posio;
    pci_read_config_dword(dev, ITE_887x_POSIO0, &posio);
    if (posio & 0xFFFF)
        release_region(posio & 0xFFFF, ITE_887x_IOSIZE);
}

// Quatech: the cards with an AMCC bridge need its interrupt enabled.
extern const struct {
    // The PCI device number; the vendor was already matched by the quirk row.
    u16 devid;
    // Whether the bridge registers at 0x38 and 0x3C behind BAR 0 have to be set up.
    bool amcc;
} quatech_cards[] = {
    { 0x0010, true }, { 0x0020, true }, { 0x0181, false }, { 0x0030, true }, { 0x01B1, false },
    { 0x0050, true }, { 0x0060, true }, { 0x0120, true }, { 0x0130, true }, { 0x0140, true },
    { 0x0150, true }, { 0x01E0, false }, { 0x0170, false }, { 0x0180, false }, { 0x0190, false },
    { 0x01A0, false }, { 0x01B0, false }, { 0x01C0, false }, { 0x0278, false },
};

// Looks the card up and prepares its bridge if it has one. The return is 0 on each path, so the
// port count comes from the board row, and a device missing from the table is reported but still
// used.
static int pci_quatech_init(struct pci_dev *dev)
{
    const struct serial_pci_io *io = serial_pci_io;
    for (const auto &card : quatech_cards) {
        if (card.devid != dev->device)
            continue;
        u16 base = (u16)pci_resource_start(dev, 0);
        // A base of 0 means BAR 0 has no address; the writes would then go to low system ports, so
        // they are skipped.
        if (card.amcc && base) {
            // Sets one bit of the register at 0x38 and keeps the others.
            io->outl(io->inl((u16)(base + 0x38)) | 0x00002000, (u16)(base + 0x38));
            // Bit 24 at 0x3C is pulsed: written as 1, then as 0, with the remaining bits as they
            // were read. The second write uses the first reading rather than a new one.
            u32 tmp = io->inl((u16)(base + 0x3C));
            io->outl(tmp | 0x01000000, (u16)(base + 0x3C));
            io->outl(tmp & ~0x01000000u, (u16)(base + 0x3C));
        }
        return 0;
    }
    pr_err("quatech: unknown port type '0x%04X'.\n", dev->device);
    return 0;
}

// The option register is the scratch register while LCR holds 0xBF.
#define QUATECH_LCR_OPTION 0xBF
// Two bits, so four clock settings; quatech_clock turns them into a frequency.
#define QOPR_CLOCK_RATE_MASK 0x03
#define QOPR_HAS_QMCR 0x20      // with LCR 0xBF only: a modem-control option register
#define QOPR_SELECT_QMCR 0x10   // MCR reads and writes the option register instead

// Reads the option register by borrowing the scratch register's address. LCR also holds the line
// format, so it is saved before and put back after, and nothing else may use the UART in between.
// The base is an I/O port address, not an offset.
static u8 quatech_rqopr(u16 base)
{
    const struct serial_pci_io *io = serial_pci_io;
    u8 lcr = io->inb((u16)(base + UART_LCR));
    io->outb(QUATECH_LCR_OPTION, (u16)(base + UART_LCR));
    u8 val = io->inb((u16)(base + UART_SCR));
    io->outb(lcr, (u16)(base + UART_LCR));
    return val;
}

// The write twin of quatech_rqopr, with the same save and restore of LCR.
static void quatech_wqopr(u16 base, u8 qopr)
{
    const struct serial_pci_io *io = serial_pci_io;
    u8 lcr = io->inb((u16)(base + UART_LCR));
    io->outb(QUATECH_LCR_OPTION, (u16)(base + UART_LCR));
    io->outb(qopr, (u16)(base + UART_SCR));
    io->outb(lcr, (u16)(base + UART_LCR));
}

// Reads (write false) or writes the modem-control option register.
static u8 quatech_qmcr(u16 base, bool write, u8 qmcr)
{
    // Two switches are nested here: LCR 0xBF uncovers the option register, and a bit in the option
    // register puts the modem-control option register in the place of MCR. They are undone in
    // reverse order, because the option register can only be reached while LCR still holds 0xBF.
    const struct serial_pci_io *io = serial_pci_io;
    u8 lcr = io->inb((u16)(base + UART_LCR));
    io->outb(QUATECH_LCR_OPTION, (u16)(base + UART_LCR));
    u8 qopr = io->inb((u16)(base + UART_SCR));
    // The saved qopr is written back later without the select bit being changed in it, so MCR
    // means the ordinary modem-control register again afterwards.
    io->outb(qopr | QOPR_SELECT_QMCR, (u16)(base + UART_SCR));
    if (write)
        io->outb(qmcr, (u16)(base + UART_MCR));
    else
        qmcr = io->inb((u16)(base + UART_MCR));
    io->outb(qopr, (u16)(base + UART_SCR));
    io->outb(lcr, (u16)(base + UART_LCR));
    // After a read this is the register's value; after a write it is simply the argument.
    return qmcr;
}

// The bit is an option bit only if it is not also set in the plain scratch
// register (LCR 0x80).
static bool quatech_has_qmcr(u16 base)
{
    // A UART without option registers has one scratch register whatever LCR holds, so both reads
    // see the same bit and the answer is false. Reading 0x20 under 0xBF and 0x00 under 0x80 gives
    // true; 0x20 both times gives false. Nothing but LCR is written, and it is restored on both
    // paths.
    const struct serial_pci_io *io = serial_pci_io;
    u8 lcr = io->inb((u16)(base + UART_LCR));
    io->outb(QUATECH_LCR_OPTION, (u16)(base + UART_LCR));
    bool has = false;
    if (io->inb((u16)(base + UART_SCR)) & QOPR_HAS_QMCR) {
        io->outb(0x80, (u16)(base + UART_LCR));
        has = !(io->inb((u16)(base + UART_SCR)) & QOPR_HAS_QMCR);
    }
    io->outb(lcr, (u16)(base + UART_LCR));
    return has;
}

// Whether bits 7-6 of the option register take every value: only then is
// it there.
static bool quatech_has_qopr(u16 base, u8 qopr)
{
    // Four patterns because a plain register or a fixed value can agree with one of them by
    // chance, but not with the whole set unless both bits can be written.
    static const u8 values[] = { 0x00, 0x40, 0x80, 0xC0 };
    for (u8 v : values) {
        // The low six bits are taken from the caller's reading, so the clock bits are not
        // disturbed by the test. Bits 7 and 6 are left at the last pattern tried; the caller must
        // write qopr back, as quatech_clock does.
        quatech_wqopr(base, (u8)((qopr & 0x3F) | v));
        if ((quatech_rqopr(base) & 0xC0) != v)
            return false;
    }
    return true;
}

// The fastest clock the card's rate bits take; they are left at it.
static unsigned int quatech_clock(u16 base)
{
    // The first reading is the value to go back to: each later write is built from it, with just
    // the rate bits changed.
    u8 qopr = quatech_rqopr(base);
    unsigned int clock = 1843200;
    u8 rate = 0;
    // No option register: the scratch register is put back as found, and the clock is the ordinary
    // 1.8432 MHz.
    if (!quatech_has_qopr(base, qopr)) {
        quatech_wqopr(base, qopr);
        return clock;
    }
    // First the rate bits are cleared. If they do not read back as zero they cannot be controlled,
    // and the clock stays at the base value with rate 0.
    quatech_wqopr(base, qopr & ~QOPR_CLOCK_RATE_MASK);
    if (!(quatech_rqopr(base) & QOPR_CLOCK_RATE_MASK)) {
        // Then both bits are set, and the ones that stick show the highest rate the card accepts.
        // Reading back 3 gives 14745600, which is 921600 baud at 16 clocks to a bit; reading back
        // 1 gives 3686400.
        quatech_wqopr(base, qopr | QOPR_CLOCK_RATE_MASK);
        rate = quatech_rqopr(base) & QOPR_CLOCK_RATE_MASK;
        // Each entry is twice the one before it, so the index is a shift count: 1843200 << 3 is
        // 14745600. The mask limits the index to 0 to 3.
        static const unsigned int clocks[] = { 1843200, 3686400, 7372800, 14745600 };
        clock = clocks[rate];
    }
    // Leaves the card running at the rate that is returned. If the two disagreed, each speed on
    // the port would be off by the same factor.
    quatech_wqopr(base, (u8)((qopr & ~QOPR_CLOCK_RATE_MASK) | rate));
    return clock;
}

// Tries whether the modem-control option register keeps anything: it is filled with ones and read
// back, and a nonzero result means the bits exist. The former value is restored before returning.
static bool quatech_rs422(u16 base)
{
    // Asked first because without the register the accesses in quatech_qmcr would reach the
    // ordinary MCR and switch real modem lines.
    if (!quatech_has_qmcr(base))
        return false;
    u8 qmcr = quatech_qmcr(base, false, 0);
    quatech_qmcr(base, true, 0xFF);
    bool rs422 = quatech_qmcr(base, false, 0) != 0;
    quatech_qmcr(base, true, qmcr);
    return rs422;
}

// The measured clock replaces the base_baud * 16 of the template. It survives pci_default_setup,
// which sets the address but not uartclk, while the iobase stored here is overwritten with the
// port's own address. The probing goes to the start of the board's BAR, whatever the index.
static int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    u16 base = (u16)pci_resource_start(priv->dev, FL_GET_BASE(board->flags));
    port->port.iobase = base;
    port->port.uartclk = quatech_clock(base);
    if (quatech_rs422(base))
        pr_warn("quatech: software control of RS422 features not currently supported.\n");
    return pci_default_setup(priv, board, port, idx);
}

// The local processor's firmware must have started.
static int pci_inteli960ni_init(struct pci_dev *dev)
{
    // Bit 12 of the subsystem ID must be set for the card to be driven at all; no port is
    // registered otherwise.
    if (!(dev->subsystem_device & 0x1000))
        return -ENODEV;
    u32 oldval;
    pci_read_config_dword(dev, 0x44, &oldval);
    // This exact value in configuration register 0x44 is taken as the sign that the firmware is
    // not running. Another value lets the card through, and the 0 returned then keeps the port
    // count of the board row.
    if (oldval == 0x00001000L) {
        dev_dbg(&dev->dev, "Local i960 firmware missing\n");
        return -ENODEV;
    }
    return 0;
}

// Each port has its own BAR, numbered like the port, with the registers at its start; flags and
// spacing of the row are not used.
static int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
                               struct uart_8250_port *port, int idx)
{
    int ret = setup_port(priv, port, idx, 0, (int)board->reg_shift);
    // Must follow setup_port, which has just written iotype and regshift for byte-wide memory.
    // Here the registers are 32 bits wide and 4 bytes apart. The fields are written even when
    // setup_port failed; that does no harm because the returned error ends the loop before the
    // port is registered.
    port->port.iotype = UPIO_MEM32;
    port->port.type = PORT_XSCALE;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    port->port.regshift = 2;
    return ret;
}

// The bridge chip's registers, in a short-lived mapping of BAR 0; nullptr
// (reported) when BAR 0 is not memory.
static u8 __iomem *map_bridge_bar(struct pci_dev *dev, const char *what, unsigned long len)
{
    // A bridge behind an I/O BAR cannot be mapped as memory. The message names the caller's
    // complaint, and what a null return means is left to the caller: pci_siig10x_init fails,
    // pci_ni8430_init carries on without the set-up.
    if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM)) {
        moan_device(what, dev);
        return nullptr;
    }
    unsigned long size = (unsigned long)pci_resource_len(dev, 0);
    // A length of 0 asks for the whole BAR. Otherwise the smaller of the two is mapped: 0x80 of a
    // 0x1000-byte BAR maps 0x80 bytes. The caller must unmap it; this mapping is not kept in priv.
    return (u8 __iomem *)ioremap_nocache(pci_resource_start(dev, 0), len && len < size ? len : size);
}

// One 32-bit bridge register changed through a short mapping, read back so
// that the posted write lands; nothing (reported) without a memory BAR 0.
static void bridge_update32(struct pci_dev *dev, const char *what, unsigned long len,
                            unsigned int reg, u32 clear, u32 set)
{
    // The quirk hooks that use this get a pci_dev and no serial_private, hence a mapping made and
    // dropped within the call.
    u8 __iomem *p = map_bridge_bar(dev, what, len);
    if (!p)
        return;
    // Bits are cleared before others are set, so a bit in both masks ends up set. With clear ~0u
    // nothing of the old value is left and the register simply becomes set, which the PLX and MITE
    // callers use.
    writel((readl(p + reg) & ~clear) | set, p + reg);
    (void)readl(p + reg);
    iounmap(p);
}

// The same bit is set by pci_ni8420_init and cleared by pci_ni8420_exit.
constexpr unsigned int NI8420_INT_ENABLE_REG = 0x38, NI8420_INT_ENABLE_BIT = 0x2000;
constexpr unsigned int PLX9050_INTCSR = 0x4c;

// Switches the card's interrupt on through the bridge. It returns 0 even when BAR 0 is not memory,
// so the ports are still tried, with the count of the board row.
static int pci_ni8420_init(struct pci_dev *dev)
{
    bridge_update32(dev, "no memory in bar", 0, NI8420_INT_ENABLE_REG, 0, NI8420_INT_ENABLE_BIT);
    return 0;
}

// Runs after the ports are unregistered or suspended, so no port still waits for the interrupt
// that goes away here.
static void pci_ni8420_exit(struct pci_dev *dev)
{
    bridge_update32(dev, "no memory in bar", 0, NI8420_INT_ENABLE_REG, NI8420_INT_ENABLE_BIT, 0);
}

// Register offsets of the bridge, from the start of BAR 0.
constexpr unsigned int MITE_IOWBSR1 = 0xC4, MITE_IOWCR1 = 0xF4, MITE_LCIMR1 = 0x08,
                       MITE_LCIMR2 = 0x10;

// Opens the bridge's window to the UARTs and sets its interrupt registers. It runs before the
// first port is set up, and again on resume. Without a mapping it gives up quietly with 0.
static int pci_ni8430_init(struct pci_dev *dev)
{
    u8 __iomem *p = map_bridge_bar(dev, "no memory in bar", 0);
    if (!p)
        return 0;
    // The window the UARTs sit in: base, enabled, size code 0xA.
    u32 device_window = ((u32)(pci_resource_start(dev, 0) + 0x800) & 0xffffff00) | 0x8a;
    // For BAR 0 at 0xFEB00000 the value is 0xFEB00800 with 0x8a in the low byte, so 0xFEB0088A.
    // The 0x800 added is the same 2048 that the pbn_ni8430 rows have as first_offset, and the two
    // must stay equal.
    writel(device_window, p + MITE_IOWBSR1);
    // Clears bit 0 and keeps the rest of the register.
    writel(readl(p + MITE_IOWCR1) & ~1u, p + MITE_IOWCR1);
    writel(0x1000000, p + MITE_LCIMR1);
    writel(0x80000000u, p + MITE_LCIMR2);
    iounmap(p);
    return 0;
}

// Turns on one port's transceiver and then describes the port as usual. For the pbn_ni8430 rows
// port 1 is at 2048 + 16 = 0x810, and the register written below is at 0x81F, the last byte of
// that port's 16.
static int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250_port *port, int idx)
{
    // Limits the access below to the ports the row declares; 1 ends the list without an error.
    if ((unsigned int)idx >= board->num_ports)
        return 1;
    unsigned int bar = FL_GET_BASE(board->flags);
    // The mapping is needed before setup_port would make it; it is cached, so setup_port finds the
    // same one.
    u8 __iomem *p = serial_map_bar(priv, (int)bar);
    if (!p)
        return -ENOMEM;
    unsigned int offset = board->first_offset + (unsigned int)idx * board->uart_offset;
    // The port's transceiver is off until asked for.
    writeb(readb(p + offset + 0x0f) | 0x08, p + offset + 0x0f);
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// A plain write of the value, since the clear mask covers the whole register. It goes to the
// interrupt register that init wrote last.
static void pci_ni8430_exit(struct pci_dev *dev)
{
    bridge_update32(dev, "no memory in bar", 0, MITE_LCIMR2, ~0u, 0x40000000);
}

// Picks the interrupt setting for the bridge by card. 0x14D4 cards and subsystem vendor 0xD84D get
// 0x43, device 0x10B5:0x106A gets 0x5b, and the others, such as subsystem 0x11A9:0x5334, keep
// 0x41.
static int pci_plx9050_init(struct pci_dev *dev)
{
    u32 irq_config = 0x41;
    if (dev->vendor == 0x14D4 || dev->subsystem_vendor == 0xD84D)
        irq_config = 0x43;
    else if (dev->vendor == 0x10B5 && dev->device == 0x106A)
        irq_config = 0x5b;
    // The 0x80 bytes mapped are enough to hold the register at 0x4c. The clear mask of ~0u makes
    // this a full overwrite.
    bridge_update32(dev, "no memory in bar 0", 0x80, PLX9050_INTCSR, ~0u, irq_config);
    return 0;
}

// Zeroes the register, so the bridge passes no interrupts on once the ports are gone.
static void pci_plx9050_exit(struct pci_dev *dev)
{
    bridge_update32(dev, "no memory in bar 0", 0x80, PLX9050_INTCSR, ~0u, 0);
}

constexpr unsigned int OCT_REG_CR_OFF = 0x500;

// Resets the card's UARTs and enables their interrupts. Unlike the NI set-ups it fails when BAR 0
// cannot be mapped, and then no port is registered. On resume it runs before the ports are
// resumed, so the reset does not wipe out settings they have just restored.
static int sbs_init(struct pci_dev *dev)
{
    u8 __iomem *p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
    if (!p)
        return -ENOMEM;
    // The reset is held for 50 microseconds and released by the write of 0; the interrupt enable
    // comes last because it must not be part of the reset sequence.
    writeb(0x10, p + OCT_REG_CR_OFF);   // reset the UARTs
    udelay(50);
    writeb(0x0, p + OCT_REG_CR_OFF);
    writeb(0x4, p + OCT_REG_CR_OFF);    // their interrupts on
    iounmap(p);
    return 0;
}

// The eight UARTs lie in two groups of four. With the row's spacing of 256, ports 0 to 3 are at
// 0x000 to 0x300, and port 4 is at 4 * 0x100 + 0xC00 = 0x1000, port 7 at 0x1300.
static int sbs_setup(struct serial_private *priv, const struct pciserial_board *board,
                     struct uart_8250_port *port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    if (idx < 4) {
        offset += (unsigned int)idx * board->uart_offset;
    } else if (idx < 8) {
        offset += (unsigned int)idx * board->uart_offset + 0xC00;
    } else {
        // Just a stop for larger counts: the pbn_sbsxrsio row has 8 ports.
        return 1;
    }
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Clears the register that init left at 0x4, so the interrupts are off. A failed mapping is passed
// over because an exit cannot report it.
static void sbs_exit(struct pci_dev *dev)
{
    u8 __iomem *p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
    if (p) {
        writeb(0, p + OCT_REG_CR_OFF);
        iounmap(p);
    }
}

// SIIG cards keep a bridge setting that must be cleared for the UARTs.
static int pci_siig10x_init(struct pci_dev *dev)
{
    // Each mask clears a single bit: 0xffdf bit 5, 0xf7ff bit 11, 0xfffb bit 2. The low three bits
    // of the device number do not matter, so 0x1030, 0x1031 and 0x1032 share one case.
    u16 mask;
    switch (dev->device & 0xfff8) {
    case 0x1000:
        mask = 0xffdf;
        break;
    case 0x1030:
        mask = 0xf7ff;
        break;
    default:
        mask = 0xfffb;
        break;
    }
    u8 __iomem *p = map_bridge_bar(dev, "no memory in bar 0", 0x80);
    if (!p)
        return -ENOMEM;
    // A 16-bit change of one bit; the other bits must stay as the card set them.
    writew(readw(p + 0x28) & mask, p + 0x28);
    iounmap(p);
    return 0;
}

// The same idea as pci_siig10x_init, but the setting is bit 4 of a configuration byte, so no BAR
// is mapped.
static int pci_siig20x_init(struct pci_dev *dev)
{
    u8 data;
    pci_read_config_byte(dev, 0x6f, &data);
    pci_write_config_byte(dev, 0x6f, data & 0xef);
    // Dropping the low two bits covers 0x2030 to 0x2033 and 0x2060 to 0x2063, which have a second
    // such byte at 0x73.
    if ((dev->device & 0xfffc) == 0x2030 || (dev->device & 0xfffc) == 0x2060) {
        pci_read_config_byte(dev, 0x73, &data);
        pci_write_config_byte(dev, 0x73, data & 0xef);
    }
    return 0;
}

// The high byte of the device number separates the two card families. The quirk row matches the
// whole vendor, so other devices also come here and are refused after a report.
static int pci_siig_init(struct pci_dev *dev)
{
    unsigned int type = dev->device & 0xff00;
    if (type == 0x1000)
        return pci_siig10x_init(dev);
    if (type == 0x2000)
        return pci_siig20x_init(dev);
    moan_device("Unknown SIIG card", dev);
    return -ENODEV;
}

// Ports 0 to 3 have a BAR each, counted from the row's base BAR; from port 4 on they share BAR 4,
// 8 bytes apart. An eight-port card with base 0 thus has port 3 in BAR 3, port 4 at BAR 4 offset 0
// and port 7 at BAR 4 offset 24.
static int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250_port *port, int idx)
{
    int bar = (int)FL_GET_BASE(board->flags) + idx, offset = 0;
    if (idx > 3) {
        bar = 4;
        offset = (idx - 4) * 8;
    }
    return setup_port(priv, port, bar, offset, 0);
}

// The Exar chips of these boards: multipurpose I/O off (port 0's turn),
// 8X mode off, trigger table D, and the FIFO trigger levels.
static int exar_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx, bool fastcom, u8 trigger)
{
    // Mapped here because the chip registers are written before pci_default_setup describes the
    // port. The rows of these cards name BAR 0 too, so that call reuses the mapping.
    u8 __iomem *p = serial_map_bar(priv, 0);
    if (!p)
        return -ENOMEM;
    port->port.flags |= UPF_EXAR_EFR;
    // The multipurpose pins belong to the chip, not to one UART, so they are set once, while the
    // first port is prepared.
    if (idx == 0) {
        if (fastcom) {
            // The Fastcom boards' multipurpose pins drive their transceivers.
            u16 dev_id = priv->dev->device;
            bool fastcom_4 = dev_id == 0x0002 || dev_id == 0x0004;
            // Devices 0x0002 and 0x0004 take one set of pin values; the other Fastcom devices sent
            // here, 0x000A and 0x000B, take the second.
            writeb(fastcom_4 ? 0x78 : 0x00, p + 0x90);
            writeb(fastcom_4 ? 0x00 : 0xc0, p + 0x92);
            writeb(fastcom_4 ? 0x00 : 0xc0, p + 0x93);
            writeb(0x00, p + 0x8f);
            writeb(0x00, p + 0x91);
            writeb(0x00, p + 0x94);
        } else {
            // Twelve registers, 0x8f to 0x9a inclusive, are zeroed.
            for (unsigned int r = 0x8f; r <= 0x9a; r++)
                writeb(0x00, p + r);
        }
    }
    writeb(0x00, p + 0x88);     // 8X mode off
    writeb(0xc0, p + 0x08);     // trigger table D
    writeb(trigger, p + 0x0a);  // transmit trigger
    writeb(trigger, p + 0x0b);  // receive trigger
    return pci_default_setup(priv, board, port, idx);
}

// Same steps for the plain Exar chips, with the trigger level at 128.
static int pci_xr17v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
                              struct uart_8250_port *port, int idx)
{
    return exar_setup(priv, board, port, idx, false, 128);
}

// The Fastcom variant: board-specific pin values and a trigger level of 32.
static int pci_fastcom335_setup(struct serial_private *priv, const struct pciserial_board *board,
                                struct uart_8250_port *port, int idx)
{
    return exar_setup(priv, board, port, idx, true, 32);
}

// Oxford's PCI Express chips say how many UARTs they carry.
static int pci_oxsemi_tornado_init(struct pci_dev *dev)
{
    // For vendor 0x1415 just the devices 0xCxxx have the count register: 0xC158 goes on, 0x9501
    // returns 0 and keeps its row's count. Devices of the other vendors that use this init are not
    // filtered by number.
    if (dev->vendor == 0x1415 && (dev->device & 0xF000) != 0xC000)
        return 0;
    u8 __iomem *p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
    if (!p)
        return -ENOMEM;
    int number_uarts = 0;
    // The count at byte 4 is believed only when the first word identifies the chip. If it does
    // not, the 0 returned leaves the row's count in force. The registers read here lie below the
    // first UART, which the pbn_oxsemi_N_4000000 rows put at 4096.
    if (readl(p) == 0x07000200) {
        number_uarts = readb(p + 4);
        dev_dbg(&dev->dev, "%d ports detected on Oxford PCI Express device\n", number_uarts);
    }
    iounmap(p);
    return number_uarts;
}

// The card has no BAR to look the UARTs up in; instead each one is told its I/O address through an
// 8-byte block in configuration space. Port 3 has its block at 0x40 + 24 = 0x58 and is given the
// I/O address 0xE018. setup_port is therefore not used, and the address fields are filled in at
// the end by hand.
static int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250_port *port, int idx)
{
    struct pci_dev *pdev = priv->dev;
    // Index 11 is the last: its block starts at 0x98 and its ports at 0xE058.
    if (idx < 0 || idx > 11)
        return -EINVAL;
    u8 config_base = (u8)(0x40 + 0x08 * idx);
    unsigned long iobase = 0xE000 + 0x08 * (unsigned long)idx;
    // Used in the debug message and nowhere else.
    unsigned long ciobase = idx < 4 ? (unsigned long)pci_resource_start(pdev, 3) + 8 * idx : 0;
    dev_dbg(&pdev->dev, "%s: idx=%d iobase=0x%lx ciobase=0x%lx config_base=0x%2x\n",
            "pci_fintek_setup", idx, iobase, ciobase, config_base);
    pci_write_config_byte(pdev, config_base + 0x00, 0x01);     // enable
    pci_write_config_byte(pdev, config_base + 0x01, 0x33);
    // The address is written as two bytes, low one first: 0xE018 goes out as 0x18 and 0xE0.
    pci_write_config_byte(pdev, config_base + 0x04, (u8)(iobase & 0xff));
    pci_write_config_byte(pdev, config_base + 0x05, (u8)((iobase & 0xff00) >> 8));
    // The UART must raise the same interrupt that the port template was given, which also comes
    // from the device.
    pci_write_config_byte(pdev, config_base + 0x06, (u8)pdev->irq);
    port->port.iotype = UPIO_PORT;
    port->port.iobase = iobase;
    port->port.mapbase = 0;
    port->port.membase = nullptr;
    port->port.regshift = 0;
    return 0;
}

// Two UARTs to a BAR, starting with the row's base BAR. For the pbn_b1_8_115200 row port 0 is at
// BAR 1 offset 0, port 5 at BAR 3 offset 8 and port 7 at BAR 4 offset 8.
static int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
                                   struct uart_8250_port *port, int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags), in_bar;
    if (idx < 2) {
        in_bar = (unsigned int)idx;
    } else if (idx < 4) {
        bar += 1;
        in_bar = (unsigned int)idx - 2;
    } else if (idx < 6) {
        bar += 2;
        in_bar = (unsigned int)idx - 4;
    } else {
        bar += 3;
        in_bar = (unsigned int)idx - 6;
    }
    return setup_port(priv, port, (int)bar, (int)(board->first_offset + in_bar * board->uart_offset),
                      (int)board->reg_shift);
}

// The first four ports have a BAR each; the rest share BAR 4. Port 5 with the usual spacing of 8
// is at BAR 4, offset 8. The 4 is fixed and does not move with the row's base BAR.
static int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board,
                         struct uart_8250_port *port, int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags), offset = board->first_offset;
    if (idx < 4) {
        bar += (unsigned int)idx;
    } else {
        bar = 4;
        offset += (unsigned int)(idx - 4) * board->uart_offset;
    }
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// The number of UARTs follows from the subsystem ID, as one PCI device number covers several
// cards. An ID not listed gives 0, which keeps the count of the board row.
static int pci_hp_diva_init(struct pci_dev *dev)
{
    switch (dev->subsystem_device) {
    case 0x1049: case 0x1223: case 0x1226: case 0x1282:
        return 3;
    case 0x104A:
        return 2;
    case 0x104B:
        return 4;
    case 0x1227: case 0x132A:
        return 1;
    default:
        return 0;
    }
}

// The UARTs do not lie in an unbroken row, so some indexes are moved up before the offset is
// computed. idx is changed locally; the caller's port number stays the same.
static int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    unsigned int offset = board->first_offset;
    unsigned int bar = FL_GET_BASE(board->flags);
    switch (priv->dev->subsystem_device) {
    // This card has no fourth UART at the fourth place: indexes 0, 1, 2, 3 become 0, 1, 2, 4.
    case 0x104B:
        if (idx == 3)
            idx++;
        break;
    // Indexes 0, 1, 2 become 0, 2, 4. The order of the two tests matters, because the second looks
    // at the value the first may have raised: 2 becomes 3, then 4.
    case 0x1282:
        if (idx > 0)
            idx++;
        if (idx > 2)
            idx++;
        break;
    default:
        break;
    }
    // From place 3 on there is a gap of 0x18 bytes. With a spacing of 8, place 4 is at 0x18 + 32 =
    // 0x38, while place 2 is still at 16.
    if (idx > 2)
        offset = 0x18;
    offset += (unsigned int)idx * board->uart_offset;
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Sets the flag that leaves out the transmit-enable test at start-up, then goes on as usual.
// kt_serial_setup also ends here, so that port gets the flag too.
static int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_NO_TXEN_TEST;
    dev_dbg(&priv->dev->dev,
            "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
            priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor,
            priv->dev->subsystem_device);
    return pci_default_setup(priv, board, port, idx);
}

// This UART's IER reads 0 at times: the shadow holds what was written.
static unsigned int kt_serial_in(struct uart_port *p, int offset)
{
    // A real zero does no harm: the shadow is then zero as well. If IER was last written as 0x05
    // and reads 0, the caller gets 0x05, so a read, change and write of the register does not lose
    // enabled interrupts. Other registers are passed through unchanged.
    struct uart_8250_port *up = up_to_u8250p(p);
    unsigned int val = inb((u16)(p->iobase + (unsigned int)offset));
    if (offset == UART_IER && val == 0)
        val = up->ier;
    return val;
}

// Hooked in as the port's handler for a received break: it clears the FIFOs and sets them up
// again.
static void kt_handle_break(struct uart_port *p)
{
    serial8250_clear_and_reinit_fifos(up_to_u8250p(p));
}

// Adds this UART's own register read and break handler to the template, marks its transmit
// interrupt as unreliable with UART_BUG_THRE, and leaves the address to skip_tx_en_setup.
static int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
                           struct uart_8250_port *port, int idx)
{
    port->bugs |= UART_BUG_THRE;
    port->port.serial_in = kt_serial_in;
    port->port.handle_break = kt_handle_break;
    return skip_tx_en_setup(priv, board, port, idx);
}

// Replaces the clock derived from the row's base baud; 14745600 / 16 gives a highest speed of
// 921600.
static int pci_pericom_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    port->port.uartclk = 14745600;
    return pci_default_setup(priv, board, port, idx);
}

// Ports 0 and 1 are in BAR 1 and BAR 2, the rest in BAR 4. Port 2 starts at offset 0 there, and
// with a spacing of 8 port 7 is at 5 * 8 = 40. The base BAR in the row's flags is not used.
static int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
                                 struct uart_8250_port *port, int idx)
{
    unsigned int bar, offset = board->first_offset;
    if (idx < 2) {
        bar = 1 + (unsigned int)idx;
    } else {
        bar = 4;
        offset = (unsigned int)(idx - 2) * board->uart_offset;
    }
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Subsystem IDs grouped by number of ports. The 0 at the end stops the search in pci_timedia_init,
// so each list must keep it and 0 cannot be a listed ID.
static const unsigned short timedia_single_port[] = { 0x4025, 0x4027, 0x4028, 0x5025, 0x5027, 0 };
static const unsigned short timedia_dual_port[] = {
    0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037, 0x5078,
    0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137,
    0x9138, 0x9237, 0x9238, 0xA079, 0xB079, 0xC079, 0xD079, 0,
};
static const unsigned short timedia_quad_port[] = {
    0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256, 0x8257, 0x9056, 0x9156,
    0x9157, 0x9158, 0x9159, 0x9256, 0x9257, 0xA056, 0xA157, 0xA158, 0xA159, 0xB056, 0xB157, 0,
};
static const unsigned short timedia_eight_port[] = {
    0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166, 0x9167, 0x9168, 0xA066, 0xA167,
    0xA168, 0,
};
// Pairs each list with the port count it stands for.
extern const struct { int num; const unsigned short *ids; } timedia_data[] = {
    { 1, timedia_single_port }, { 2, timedia_dual_port },
    { 4, timedia_quad_port }, { 8, timedia_eight_port },
};

static int pci_timedia_probe(struct pci_dev *dev)
{
    // A combined serial and parallel card: its own driver takes it.
    if ((dev->subsystem_device & 0x00F0) >= 0x70) {
        // Reached for a second-lowest hex digit of 7 or more: 0x4079 is passed over, 0x4055 is
        // taken. This runs as a probe, before the device is enabled, so there is nothing to undo.
        dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n",
                 dev->subsystem_device);
        return -ENODEV;
    }
    return 0;
}

// Looks the subsystem ID up in the four lists; the count found replaces the 1 in the card's board
// row. An unlisted ID gives 0 and the row's count stays.
static int pci_timedia_init(struct pci_dev *dev)
{
    for (const auto &t : timedia_data)
        for (const unsigned short *id = t.ids; *id; id++)
            if (*id == dev->subsystem_device)
                return t.num;
    return 0;
}

// Two UARTs each in BAR 0 and BAR 1, then one to a BAR: port 3 is at BAR 1 offset 8, port 4 in BAR
// 2 and port 7 in BAR 5. An index of 8 would ask for BAR 6, which setup_port refuses.
static int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    switch (idx) {
    case 0:
        break;
    case 1:
        offset = board->uart_offset;
        break;
    case 2:
        bar = 1;
        break;
    case 3:
        bar = 1;
        offset = board->uart_offset;
        break;
    default:
        bar = (unsigned int)idx - 2;
        break;
    }
    return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Marks the port as an Exar one; unlike exar_setup it writes no registers of the chip.
static int pci_xr17c154_setup(struct serial_private *priv, const struct pciserial_board *board,
                              struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_EXAR_EFR;
    return pci_default_setup(priv, board, port, idx);
}

// A pause of 100 ms before the ports are touched, on binding and on each resume. It sleeps, so
// both must run in process context.
static int pci_xircom_init(struct pci_dev *)
{
    msleep(100);
    return 0;
}

// Works out the port count from the IDs; 0 keeps the count of the board row and a negative value
// refuses the card.
static int pci_netmos_init(struct pci_dev *dev)
{
    // The low digit of the subsystem ID holds the number of serial ports on these cards: 0x3004
    // means four, 0x1000 none.
    unsigned int num_serial = dev->subsystem_device & 0xF;
    // These are left to their board rows: 0x9865 with subsystem 0x3004, for example, has a row
    // with four ports.
    if (dev->device == 0x9865 || dev->device == 0x9901 ||
        (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299))
        return 0;
    if (dev->device == 0x9900 || dev->device == 0x9904 || dev->device == 0x9912 ||
        dev->device == 0x9922) {
        // The programming interface, the lowest byte of the class code, tells a function that is a
        // single UART (2) from one that may carry several (0). The latter is accepted for 0x9900
        // alone, with the count from the subsystem ID: 0x3002 gives two ports.
        unsigned int pi = dev->class_ & 0xFF;
        if (pi == 2)
            return 1;
        if (pi == 0 && dev->device == 0x9900) {
            if (num_serial == 0) {
                dev_err(&dev->dev, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
                return -ENODEV;
            }
            return (int)num_serial;
        }
        moan_device("unknown NetMos/Mostech program interface", dev);
        return -ENODEV;
    }
    // Other devices of this vendor must state their count; guessing it would risk registering
    // ports that do not exist.
    if (num_serial == 0) {
        moan_device("unknown NetMos/Mostech device", dev);
        return -ENODEV;
    }
    return (int)num_serial;
}

// For subsystem IDs 0x30xx the UARTs are three BARs apart: port 0 in BAR 0, port 1 in BAR 3. A
// third would need BAR 6 and is refused, so two is the most this layout gives. Device 0x9865 and
// other subsystem IDs follow their board row.
static int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
                                 struct uart_8250_port *port, int idx)
{
    if (priv->dev->device != 0x9865 && (priv->dev->subsystem_device & 0xFF00) == 0x3000)
        return setup_port(priv, port, 3 * idx, 0, 0);
    return pci_default_setup(priv, board, port, idx);
}

// Refuses the device: pciserial_init_ports returns this error before a port is set up, so the
// setup named in these quirk rows is not reached.
static int pci_eg20t_init(struct pci_dev *)
{
    return -ENODEV;
}

// The UARTs lie 8 bytes apart in BAR 2, whatever BAR and spacing the row names: port 7 is at
// offset 56.
static int pci_omegapci_setup(struct serial_private *priv, const struct pciserial_board *board,
                              struct uart_8250_port *port, int idx)
{
    return setup_port(priv, port, 2, idx * 8, (int)board->reg_shift);
}

// The type is stated instead of probed; UPF_FIXED_TYPE goes with it.
static int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board,
                               struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_FIXED_TYPE;
    port->port.type = PORT_16550A;
    return pci_default_setup(priv, board, port, idx);
}

static int pci_asix_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250_port *port, int idx)
{
    port->bugs |= UART_BUG_PARITY;
    return pci_default_setup(priv, board, port, idx);
}

// Fixes the port type on top of the default set-up. setup_port does not write type or flags, so
// the values stand.
static int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
                                    struct uart_8250_port *port, int idx)
{
    int ret = pci_default_setup(priv, board, port, idx);
    port->port.type = PORT_TRUMANAGE;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    return ret;
}

// Searched from the top, and the first match is used, so a row with wildcards must stand below the
// narrower rows of its vendor. The listed 0x1093 devices get the NI8420 functions because they
// come before the row that takes the rest of that vendor. The columns are the four IDs, then
// probe, init, setup and exit; setup is called without a test and must not be null. The final row
// must stay last and match everything.
extern const struct pci_serial_quirk pci_serial_quirks[] = {
    { 0x10E8, 0x818E, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, addidata_apci7800_setup, nullptr },
    { 0x14DB, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, afavlab_setup, nullptr },
    { 0x103C, 0x1048, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr },
    { 0x8086, 0x1960, 0xE4BF, PCI_ANY_ID, nullptr, pci_inteli960ni_init, pci_default_setup, nullptr },
    { 0x8086, 0x1062, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
    { 0x8086, 0x108F, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
    { 0x8086, 0x1085, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, skip_tx_en_setup, nullptr },
    { 0x8086, 0x2E66, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, ce4100_serial_setup, nullptr },
    { 0x8086, 0x1D3D, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, kt_serial_setup, nullptr },
    { 0x8086, 0x0F0A, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, byt_serial_setup, nullptr },
    { 0x8086, 0x0F0C, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, byt_serial_setup, nullptr },
    { 0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ite887x_init, pci_default_setup, pci_ite887x_exit },
    { 0x1093, 0xD2B0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD150, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD140, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD130, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD270, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD250, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD1F1, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD1F0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD1E0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD1D0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD1A0, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, 0xD190, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit },
    { 0x1093, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit },
    // The exit has nothing to undo.
    { 0x135C, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_quatech_init, pci_quatech_setup, nullptr },
    { 0x14D4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
    { 0x14D4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
    { 0x12D8, 0x7952, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_pericom_setup, nullptr },
    { 0x12D8, 0x7954, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_pericom_setup, nullptr },
    { 0x12D8, 0x7958, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_pericom_setup, nullptr },
    { 0x10B5, 0x9030, 0x155F, PCI_ANY_ID, nullptr, nullptr, pci_default_setup, nullptr },
    { 0x10B5, 0x9050, 0xD84D, 0x4055, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
    { 0x10B5, 0x9050, 0x11A9, 0x5334, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
    { 0x10B5, 0x106A, 0x10B5, 0x106A, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit },
    { 0x124B, 0x0001, 0x124B, 0x0108, nullptr, sbs_init, sbs_setup, sbs_exit },
    { 0x124B, 0x0001, 0x124B, 0x0208, nullptr, sbs_init, sbs_setup, sbs_exit },
    { 0x124B, 0x0001, 0x124B, 0x0308, nullptr, sbs_init, sbs_setup, sbs_exit },
    { 0x124B, 0x0001, 0x124B, 0x0408, nullptr, sbs_init, sbs_setup, sbs_exit },
    { 0x131F, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_siig_init, pci_siig_setup, nullptr },
    { 0x14D2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, titan_400l_800l_setup, nullptr },
    { 0x14D2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, titan_400l_800l_setup, nullptr },
    { 0x1409, 0x7168, 0x1409, PCI_ANY_ID, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr },
    { 0x1409, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_timedia_setup, nullptr },
    { 0x1FD4, 0x1999, 0x1FD4, PCI_ANY_ID, nullptr, pci_timedia_init, pci_timedia_setup, nullptr },
    { 0x13A8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
    { 0x13A8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
    { 0x13A8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17c154_setup, nullptr },
    { 0x13A8, 0x0352, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x13A8, 0x0354, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x13A8, 0x0358, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x115D, 0x0103, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_xircom_init, pci_default_setup, nullptr },
    { 0x9710, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr },
    { 0x1415, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
    { 0x1522, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
    { 0x114F, 0x00F6, 0x1014, PCI_ANY_ID, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr },
    { 0x8086, 0x8811, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x8086, 0x8812, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x8086, 0x8813, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x8086, 0x8814, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10DB, 0x8027, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10DB, 0x8028, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10DB, 0x8029, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10DB, 0x800C, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10DB, 0x800D, PCI_ANY_ID, PCI_ANY_ID, nullptr, pci_eg20t_init, pci_default_setup, nullptr },
    { 0x10B5, 0xC001, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_omegapci_setup, nullptr },
    { 0x4348, 0x7053, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
    { 0x4348, 0x3453, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
    { 0x4348, 0x5046, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
    { 0x4348, 0x3253, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_wch_ch353_setup, nullptr },
    { 0x9710, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_asix_setup, nullptr },
    { 0x18F7, 0x0004, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
    { 0x18F7, 0x0002, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
    { 0x18F7, 0x000A, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
    { 0x18F7, 0x000B, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fastcom335_setup, nullptr },
    { 0x18F7, 0x0022, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x18F7, 0x0020, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x18F7, 0x0021, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_xr17v35x_setup, nullptr },
    { 0x14E4, 0x160A, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_brcm_trumanage_setup, nullptr },
    { 0x1C29, 0x1104, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fintek_setup, nullptr },
    { 0x1C29, 0x1108, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fintek_setup, nullptr },
    { 0x1C29, 0x1112, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_fintek_setup, nullptr },
    { PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_default_setup, nullptr },
};
static_assert(ARRAY_SIZE(pci_serial_quirks) == 83);

// The wildcard counts on the table's side only; a device ID is compared as it is.
static bool quirk_id_matches(u32 quirk_id, u32 dev_id)
{
    return quirk_id == PCI_ANY_ID || quirk_id == dev_id;
}

const struct pci_serial_quirk *find_quirk(struct pci_dev *dev)
{
    // The search has no end test, because the last row stops it; without that row it would run off
    // the table. The result therefore needs no null check. The same device finds the same row each
    // time, which pciserial_remove_ports relies on.
    const struct pci_serial_quirk *q = pci_serial_quirks;
    // The last row matches every device.
    for (;; q++)
        if (quirk_id_matches(q->vendor, dev->vendor) && quirk_id_matches(q->device, dev->device) &&
            quirk_id_matches(q->subvendor, dev->subsystem_vendor) &&
            quirk_id_matches(q->subdevice, dev->subsystem_device))
            return q;
}

// Works out a layout from the BARs for a card nobody has listed. Only flags and num_ports are
// written; the caller must have filled in baud, spacing and shift, and pciserial_init_one does so
// from pbn_default. Returns 0 for a layout and -ENODEV for none, in which case board is unchanged.
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
    // The class code has three bytes: 0x070002 is a serial controller (0x0700) with programming
    // interface 2. Interfaces above 6 are turned down.
    unsigned int cls = dev->class_ >> 8;
    if ((cls != PCI_CLASS_COMMUNICATION_SERIAL && cls != PCI_CLASS_COMMUNICATION_MODEM) ||
        (dev->class_ & 0xFF) > 6)
        return -ENODEV;
    for (const auto &b : blacklist)
        if (dev->vendor == b.vendor && dev->device == b.device)
            return -ENODEV;

    // First reading: one I/O BAR with the UARTs side by side. First count what kinds of BAR there
    // are.
    int num_iomem = 0, num_port = 0, first_port = -1;
    for (int i = 0; i < 6; i++) {
        if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
        if (pci_resource_flags(dev, i) & IORESOURCE_MEM)
            num_iomem++;
    }
    // More than one memory BAR suggests a card that does something else as well, so it is not
    // taken here. A single 32-byte I/O BAR gives 32 / 8 = 4 ports.
    if (num_iomem <= 1 && num_port == 1) {
        board->flags = (unsigned int)first_port;
        board->num_ports = (unsigned int)(pci_resource_len(dev, first_port) / 8);
        return 0;
    }

    // Several 8-byte I/O BARs in a row: one UART each.
    first_port = -1;
    num_port = 0;
    // The run must have no gap: a BAR counts only if it directly follows those counted. With
    // 8-byte BARs 0, 1 and 3, the third is left out, as 0 + 2 is not 3, and the card has two
    // ports. That keeps the rule of pci_default_setup, BAR base + idx, true for each port.
    for (int i = 0; i < 6; i++) {
        if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
            (first_port == -1 || first_port + num_port == i)) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
    }
    // A single 8-byte BAR is not enough here: the card already failed the first test, so it has
    // further BARs that are unexplained.
    if (num_port > 1) {
        board->flags = (unsigned int)first_port | FL_BASE_BARS;
        board->num_ports = (unsigned int)num_port;
        return 0;
    }
    return -ENODEV;
}

// Compares the layout apart from the flags, so the choice of BAR is not looked at. Used just to
// report ID rows that guessing would have made unnecessary.
static bool serial_pci_matches(const struct pciserial_board *board,
                               const struct pciserial_board *guessed)
{
    return board->num_ports == guessed->num_ports && board->base_baud == guessed->base_baud &&
           board->uart_offset == guessed->uart_offset && board->reg_shift == guessed->reg_shift &&
           board->first_offset == guessed->first_offset;
}

// Registers a card's UARTs and returns the record that the remove, suspend and resume functions
// need, or an error pointer, never null. The card's init runs first, then setup and registration
// for each port in turn. Fewer ports than expected, even none, is still a success; what was
// registered is in priv->nr. The caller must have enabled the device.
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
    unsigned int nr_ports = board->num_ports;
    const struct pci_serial_quirk *quirk = find_quirk(dev);
    // The init has three kinds of answer: negative refuses the card, 0 keeps the row's port count
    // and a positive number replaces it. A row with 1 port and an init returning 4 gives four
    // ports. After a refusal exit is not called, so an init that fails must clean up after itself.
    if (quirk->init) {
        int rc = quirk->init(dev);
        if (rc < 0)
            return (struct serial_private *)ERR_PTR(rc);
        if (rc)
            nr_ports = (unsigned int)rc;
    }

    // The line numbers are an array at the end of the structure, so room for nr_ports of them is
    // added. The zeroing also matters for remapped_bar, whose null entries mean "not mapped yet".
    auto *priv = (struct serial_private *)kzalloc(sizeof(struct serial_private) + sizeof(int) * nr_ports,
                                                  GFP_KERNEL);
    // The init has already succeeded here, so its effects are taken back before reporting the
    // failure.
    if (!priv) {
        if (quirk->exit)
            quirk->exit(dev);
        return (struct serial_private *)ERR_PTR(-ENOMEM);
    }
    priv->dev = dev;
    priv->quirk = quirk;

    // One template for all ports: what one port's set-up leaves stays for
    // the next unless that one overwrites it.
    struct uart_8250_port uart = {};
    // uartclk is set from the row as base baud times 16, so 115200 gives 1843200; some set-ups
    // replace it.
    uart.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
    uart.port.uartclk = board->base_baud * 16;
    uart.port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
    uart.port.dev = &dev->dev;

    unsigned int i;
    for (i = 0; i < nr_ports; i++) {
        // Any nonzero value ends the loop, an error as well as the plain "no more ports". The
        // ports before it stay registered.
        if (quirk->setup(priv, board, &uart, (int)i))
            break;
        dev_dbg(&dev->dev, "Setup PCI port: port %lx, irq %d, type %d\n",
                uart.port.iobase, (int)uart.port.irq, (int)uart.port.iotype);
        // Keeps the line number given to the port; the later functions address the port through
        // it.
        priv->line[i] = serial8250_register_8250_port(&uart);
        if (priv->line[i] < 0) {
            dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n",
                    uart.port.iobase, (int)uart.port.irq, (int)uart.port.iotype, priv->line[i]);
            break;
        }
    }
    // A failed registration is not counted: its line is never unregistered.
    priv->nr = i;
    return priv;
}
EXPORT_SYMBOL_GPL(pciserial_init_ports);

// The reverse of pciserial_init_ports, and its order matters: the ports are unregistered while
// their registers are still mapped, then the mappings go, then the card's exit switches off the
// bridge, and priv is freed last because the exit still needs priv->dev. priv must not be used
// afterwards.
void pciserial_remove_ports(struct serial_private *priv)
{
    for (unsigned int i = 0; i < priv->nr; i++)
        serial8250_unregister_port(priv->line[i]);
    for (auto &bar : priv->remapped_bar) {
        if (bar)
            iounmap(bar);
        bar = nullptr;
    }
    // The quirk is looked up again: the card may be shared with another driver's table.
    const struct pci_serial_quirk *quirk = find_quirk(priv->dev);
    if (quirk->exit)
        quirk->exit(priv->dev);
    kfree(priv);
}
EXPORT_SYMBOL_GPL(pciserial_remove_ports);

// Stops the ports first and then lets the card's exit run, so that the bridge is not switched off
// under a port in use. The mappings and priv are kept for pciserial_resume_ports.
void pciserial_suspend_ports(struct serial_private *priv)
{
    for (unsigned int i = 0; i < priv->nr; i++)
        if (priv->line[i] >= 0)
            serial8250_suspend_port(priv->line[i]);
    // The exit is the same one that removal uses; the init on resume brings back what it undid.
    if (priv->quirk->exit)
        priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL_GPL(pciserial_suspend_ports);

void pciserial_resume_ports(struct serial_private *priv)
{
    // The card is set up again before its ports come back.
    if (priv->quirk->init)
        (void)priv->quirk->init(priv->dev);
    // The result of init is ignored: the number of ports was settled when the card was bound, and
    // the loop goes by priv->nr.
    for (unsigned int i = 0; i < priv->nr; i++)
        if (priv->line[i] >= 0)
            serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL_GPL(pciserial_resume_ports);

// Binds a card: the probe may decline it, then the board row is chosen or guessed, and
// pciserial_init_ports does the rest. From the successful enable on, each failure path must
// disable the device again.
static int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent)
{
    const struct pci_serial_quirk *quirk = find_quirk(dev);
    // Asked before the device is enabled, so a card meant for another driver is left as it was.
    if (quirk->probe) {
        int rc = quirk->probe(dev);
        if (rc)
            return rc;
    }
    // driver_data need not come from the table in this file, as the PCI core allows IDs to be
    // added at run time; an index outside pci_boards would read past its end.
    if (ent->driver_data >= ARRAY_SIZE(pci_boards)) {
        dev_err(&dev->dev, "invalid driver_data: %ld\n", (long)ent->driver_data);
        return -EINVAL;
    }
    const struct pciserial_board *board = &pci_boards[ent->driver_data];

    // The state is saved while the device is freshly enabled, so that serial8250_io_slot_reset has
    // something to write back after a reset.
    int rc = pci_enable_device(dev);
    pci_save_state(dev);
    if (rc)
        return rc;

    // Lives on the stack, and board may point to it. That is sound because pciserial_init_ports
    // uses the board during the call and does not keep it in priv.
    struct pciserial_board tmp;
    // Cards that matched by class alone. The default row supplies 115200 baud and a spacing of 8,
    // and the guess adds the BAR and the number of ports.
    if (ent->driver_data == pbn_default) {
        tmp = *board;
        rc = serial_pci_guess_board(dev, &tmp);
        if (rc) {
            pci_disable_device(dev);
            return rc;
        }
        board = &tmp;
    } else {
        // A listed card: the guess is made as a check and its result is not used. If it gives the
        // same layout, a message says the row could be dropped, and the binding goes on with the
        // listed board.
        tmp = pci_boards[pbn_default];
        if (serial_pci_guess_board(dev, &tmp) == 0 && serial_pci_matches(board, &tmp))
            moan_device("Redundant entry in serial pci_table.", dev);
    }

    struct serial_private *priv = pciserial_init_ports(dev, board);
    if (IS_ERR(priv)) {
        pci_disable_device(dev);
        return (int)PTR_ERR(priv);
    }
    // The other callbacks fetch priv from here. Until this point it is not set, which is why
    // several of them test it.
    pci_set_drvdata(dev, priv);
    return 0;
}

// The ports go first, while the device still answers; the device is disabled last.
static void pciserial_remove_one(struct pci_dev *dev)
{
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    pciserial_remove_ports(priv);
    pci_set_drvdata(dev, nullptr);
    pci_disable_device(dev);
}

// The ports and the bridge are stopped before the configuration is saved and the power lowered,
// since they cannot be reached afterwards. The device stays enabled in the core's count, which the
// resume depends on.
static int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state)
{
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    if (priv)
        pciserial_suspend_ports(priv);
    pci_save_state(dev);
    pci_set_power_state(dev, pci_choose_state(dev, state));
    return 0;
}

// Undoes the suspend in reverse: full power first, as the configuration cannot be written without
// it, then the saved configuration, then decoding, and the ports last.
static int pciserial_resume_one(struct pci_dev *dev)
{
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    (void)pci_set_power_state(dev, PCI_D0);
    pci_restore_state(dev);
    if (priv) {
        // The binding's enable reference still stands (suspend keeps it):
        // only the decoding is set up again, so that removal's disable
        // still balances the probe's enable.
        if (pci_reenable_device(dev))
            dev_err(&dev->dev, "Unable to re-enable ports, trying to continue.\n");
        pciserial_resume_ports(priv);
    }
    return 0;
}

// The first step of PCI error recovery. If the channel is lost for good, nothing on the card is
// touched and the driver gives it up. Otherwise the ports are suspended, the device is disabled
// and a reset is asked for; serial8250_io_slot_reset and serial8250_io_resume follow.
static pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev, pci_channel_state_t state)
{
    if (state == pci_channel_io_perm_failure)
        return PCI_ERS_RESULT_DISCONNECT;
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    if (priv)
        pciserial_suspend_ports(priv);
    // Balanced by the enable in serial8250_io_slot_reset.
    pci_disable_device(dev);
    return PCI_ERS_RESULT_NEED_RESET;
}

// Brings the device back after the reset, without starting the ports yet: that waits for
// serial8250_io_resume. If the enable fails, the card is given up.
static pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev)
{
    if (pci_enable_device(dev))
        return PCI_ERS_RESULT_DISCONNECT;
    // The reset cleared the configuration, so the saved copy is written back. It is then saved
    // again, so that a copy is at hand for another recovery.
    pci_restore_state(dev);
    pci_save_state(dev);
    return PCI_ERS_RESULT_RECOVERED;
}

// Called once recovery is complete; the card's init and then the ports run as after a suspend.
static void serial8250_io_resume(struct pci_dev *dev)
{
    auto *priv = (struct serial_private *)pci_get_drvdata(dev);
    if (priv)
        pciserial_resume_ports(priv);
}

// The two steps without a function are not needed here, because the error callback asks for a
// reset straight away.
extern const struct pci_error_handlers serial8250_err_handler = {
    .error_detected = serial8250_io_error_detected,
    .mmio_enabled = nullptr,
    .link_reset = nullptr,
    .slot_reset = serial8250_io_slot_reset,
    .resume = serial8250_io_resume,
};

// Rows with subsystem IDs come before the plain rows of the same device,
// and the class rows last: the most specific row wins.
extern const struct pci_device_id serial_pci_tbl[] = {
    { 0x13FE, 0x3620, 0x3620, 0x0001, 0, 0, pbn_b2_8_921600 },
    { 0x10B5, 0x9030, 0x155F, 0xF010, 0, 0, pbn_b2_8_921600 },
    { 0x11B0, 0x0001, 0x12C4, 0x0001, 0, 0, pbn_b1_8_1382400 },
    { 0x11B0, 0x0002, 0x12C4, 0x0001, 0, 0, pbn_b1_8_1382400 },
    { 0x11B0, 0x0001, 0x12C4, 0x0002, 0, 0, pbn_b1_4_1382400 },
    { 0x11B0, 0x0002, 0x12C4, 0x0002, 0, 0, pbn_b1_4_1382400 },
    { 0x11B0, 0x0001, 0x12C4, 0x0003, 0, 0, pbn_b1_2_1382400 },
    { 0x11B0, 0x0002, 0x12C4, 0x0003, 0, 0, pbn_b1_2_1382400 },
    { 0x11B0, 0x0002, 0x12C4, 0x0004, 0, 0, pbn_b1_8_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x0005, 0, 0, pbn_b1_8_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x0009, 0, 0, pbn_b1_8_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x000A, 0, 0, pbn_b1_8_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x0006, 0, 0, pbn_b1_4_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x0007, 0, 0, pbn_b1_4_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x000B, 0, 0, pbn_b1_4_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x0008, 0, 0, pbn_b1_2_921600 },
    { 0x11B0, 0x0002, 0x12C4, 0x000C, 0, 0, pbn_b1_2_1250000 },
    { 0x1415, 0x9501, 0x12C4, 0x0201, 0, 0, pbn_b0_2_1843200 },
    { 0x1415, 0x9501, 0x12C4, 0x0202, 0, 0, pbn_b0_4_1843200 },
    { 0x1415, 0x9501, 0x14DB, 0x2150, 0, 0, pbn_b0_4_1152000 },
    { 0x1415, 0x9501, 0x131F, 0x2050, 0, 0, pbn_b0_4_1152000 },
    { 0x13A8, 0x0152, 0x12C4, 0x0300, 0, 0, pbn_b0_2_1843200_200 },
    { 0x13A8, 0x0152, 0x12C4, 0x0310, 0, 0, pbn_b0_2_1843200_200 },
    { 0x13A8, 0x0152, 0x12C4, 0x0320, 0, 0, pbn_b0_2_1843200_200 },
    { 0x13A8, 0x0152, 0x12C4, 0x0330, 0, 0, pbn_b0_2_1843200_200 },
    { 0x13A8, 0x0154, 0x12C4, 0x0301, 0, 0, pbn_b0_4_1843200_200 },
    { 0x13A8, 0x0154, 0x12C4, 0x0311, 0, 0, pbn_b0_4_1843200_200 },
    { 0x13A8, 0x0154, 0x12C4, 0x0321, 0, 0, pbn_b0_4_1843200_200 },
    { 0x13A8, 0x0154, 0x12C4, 0x0331, 0, 0, pbn_b0_4_1843200_200 },
    { 0x13A8, 0x0158, 0x12C4, 0x0302, 0, 0, pbn_b0_8_1843200_200 },
    { 0x13A8, 0x0158, 0x12C4, 0x0312, 0, 0, pbn_b0_8_1843200_200 },
    { 0x13A8, 0x0158, 0x12C4, 0x0322, 0, 0, pbn_b0_8_1843200_200 },
    { 0x13A8, 0x0158, 0x12C4, 0x0332, 0, 0, pbn_b0_8_1843200_200 },
    { 0x13A8, 0x0152, 0x1014, 0x03D4, 0, 0, pbn_exar_ibm_saturn },
    { 0x10B5, 0x9050, 0x10B5, 0x1588, 0, 0, pbn_b2_8_115200 },
    { 0x10B5, 0x9050, 0x12E0, 0x0021, 0, 0, pbn_b2_8_460800 },
    { 0x10B5, 0x9050, 0x124D, 0xF010, 0, 0, pbn_b2_8_460800 },
    { 0x10B5, 0x9030, 0x155F, 0xF001, 0, 0, pbn_b2_4_921600 },
    { 0x10B5, 0x9050, 0x10B5, 0x1584, 0, 0, pbn_b2_4_115200 },
    { 0x10B5, 0x9030, 0x12FE, 0x0111, 0, 0, pbn_b2_4_115200 },
    { 0x10B5, 0x9050, 0xD84D, 0x4055, 0, 0, pbn_b2_4_115200 },
    { 0x10B5, 0x9050, 0x11A9, 0x5334, 0, 0, pbn_panacom },
    { 0x10B5, 0x9050, 0x12E0, 0x0031, 0, 0, pbn_b2_4_460800 },
    { 0x10B5, 0x9050, 0x124D, 0xF001, 0, 0, pbn_b2_4_460800 },
    { 0x10B5, 0x9050, 0x12E0, 0x0011, 0, 0, pbn_b2_16_460800 },
    { 0x10B5, 0x9050, 0x12E0, 0x0041, 0, 0, pbn_b2_16_460800 },
    { 0x10B5, 0x106A, 0x10B5, 0x106A, 0, 0, pbn_plx_romulus },
    { 0x1522, 0x0100, 0x1522, 0x0800, 0, 0, pbn_b0_8_115200 },
    { 0x1522, 0x0100, 0x1522, 0x1D00, 0, 0, pbn_b0_8_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2600, 0, 0, pbn_b0_8_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2700, 0, 0, pbn_b0_8_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3C00, 0, 0, pbn_b0_8_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3D00, 0, 0, pbn_b0_8_115200 },
    { 0x11CB, 0x9501, 0x11CB, 0xA004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x1600, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x1600, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x16FF, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x1700, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x1700, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1982, 0x17FF, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
    { 0x1415, 0x950A, 0x131F, 0x2500, 0, 0, pbn_b0_2_115200 },
    { 0x1415, 0x950A, 0x131F, 0x2530, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0200, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0400, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0600, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0C00, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2200, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2300, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3200, 0, 0, pbn_b0_2_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3300, 0, 0, pbn_b0_2_115200 },
    { 0x1415, 0x950B, 0x1415, 0x0001, 0, 0, pbn_b0_1_921600 },
    { 0x1522, 0x0100, 0x1522, 0x0300, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0500, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0700, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x0D00, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2400, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2500, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3400, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3500, 0, 0, pbn_b0_4_115200 },
    { 0x1522, 0x4000, 0x1522, 0x4001, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1522, 0x4000, 0x1522, 0x4002, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x114F, 0x00F6, 0x1014, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x1522, 0x4000, 0x1522, 0x4004, 0, 0, pbn_oxsemi_4_4000000 },
    { 0x1522, 0x4000, 0x1522, 0x4008, 0, 0, pbn_oxsemi_8_4000000 },
    { 0x124B, 0x0001, 0x124B, 0x0108, 0, 0, pbn_sbsxrsio },
    { 0x124B, 0x0001, 0x124B, 0x0208, 0, 0, pbn_sbsxrsio },
    { 0x124B, 0x0001, 0x124B, 0x0308, 0, 0, pbn_sbsxrsio },
    { 0x124B, 0x0001, 0x124B, 0x0408, 0, 0, pbn_sbsxrsio },
    { 0x127A, 0x1004, 0x1048, 0x1500, 0, 0, pbn_b1_1_115200 },
    { 0x103C, 0x1048, 0x103C, 0x1301, 0, 0, pbn_b1_1_115200 },
    { 0x8E0E, 0x0302, 0x8E0E, 0x0001, 0, 0, pbn_computone_4 },
    { 0x8E0E, 0x0302, 0x8E0E, 0x0002, 0, 0, pbn_computone_8 },
    { 0x8E0E, 0x0302, 0x8E0E, 0x0003, 0, 0, pbn_computone_6 },
    { 0x1409, 0x7168, 0x1409, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_921600 },
    { 0x1FD4, 0x1999, 0x1FD4, PCI_ANY_ID, 0x070000, 0xFFFF00, pbn_b0_bt_1_921600 },
    { 0x1FD4, 0x1999, 0x1FD4, PCI_ANY_ID, 0x070200, 0xFFFF00, pbn_b0_bt_1_921600 },
    { 0x9710, 0x9835, 0x1014, 0x0299, 0, 0, pbn_b0_bt_2_115200 },
    { 0x9710, 0x9865, 0xA000, 0x3002, 0, 0, pbn_b0_bt_2_115200 },
    { 0x8086, 0x1960, 0xE4BF, PCI_ANY_ID, 0, 0, pbn_intel_i960 },
    { 0x1522, 0x0100, 0x1522, 0x2000, 0, 0, pbn_b0_1_115200 },
    { 0x1522, 0x0100, 0x1522, 0x2100, 0, 0, pbn_b0_1_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3000, 0, 0, pbn_b0_1_115200 },
    { 0x1522, 0x0100, 0x1522, 0x3100, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9901, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9912, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9922, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9904, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9900, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x9710, 0x9865, 0xA000, 0x1000, 0, 0, pbn_b0_1_115200 },
    { 0x10A9, 0x0003, 0xFF00, 0x0000, 0, 0, pbn_sgi_ioc3 },
    { 0x9710, 0x9900, 0xA000, 0x3002, 0, 0, pbn_NETMOS9900_2s_115200 },
    { 0x9710, 0x9865, 0xA000, 0x3004, 0, 0, pbn_b0_bt_4_115200 },
    { 0x8086, 0x0F0A, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xFF0000, pbn_byt },
    { 0x8086, 0x0F0C, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xFF0000, pbn_byt },
    { 0x10B5, 0x1076, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_921600 },
    { 0x135E, 0x7101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_1_115200 },
    { 0x135E, 0x7201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
    { 0x135E, 0x7202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
    { 0x10B5, 0xA001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
    { 0x15AA, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
    { 0x135E, 0x7402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
    { 0x135E, 0x7401, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
    { 0x135E, 0x7801, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
    { 0x135E, 0x7804, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
    { 0x135E, 0x7803, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_460800 },
    { 0x10B5, 0x1103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
    { 0x131F, 0x1030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
    { 0x131F, 0x1031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
    { 0x131F, 0x1032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
    { 0x10B5, 0x1077, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_921600 },
    { 0x135C, 0x0170, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
    { 0x135C, 0x01A0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
    { 0x135A, 0x0DC0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
    { 0x14D4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom4 },
    { 0x14D4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom2 },
    { 0x135C, 0x0010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
    { 0x135C, 0x0040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
    { 0x135C, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
    { 0x135C, 0x0140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
    { 0x135C, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
    { 0x135C, 0x0030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
    { 0x135C, 0x0130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
    { 0x135C, 0x0150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
    { 0x135C, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
    { 0x135C, 0x01B1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
    { 0x135C, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
    { 0x135C, 0x01B0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
    { 0x135A, 0x0D80, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
    { 0x135C, 0x0050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
    { 0x135C, 0x0060, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
    { 0x1093, 0xD150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
    { 0x1093, 0xD1F0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
    { 0x10E8, 0x818E, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
    { 0x135C, 0x0190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
    { 0x135C, 0x01C0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
    { 0x103C, 0x1290, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
    { 0x135C, 0x01E0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
    { 0x15B8, 0x700F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
    { 0x14D2, 0xA003, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA007, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA310, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA312, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA314, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x14D2, 0xA315, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
    { 0x1415, 0x9505, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x1415, 0x9521, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x14D2, 0xA306, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x131F, 0x2030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x131F, 0x2031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x131F, 0x2032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
    { 0x15B8, 0x7001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
    { 0x15B8, 0x700A, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
    { 0x15B8, 0x700D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
    { 0x1415, 0x950A, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1130000 },
    { 0x14D2, 0xA001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
    { 0x131F, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
    { 0x131F, 0x2001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
    { 0x131F, 0x2002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
    { 0x1415, 0x9501, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
    { 0x15B8, 0x7000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
    { 0x15B8, 0x7009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
    { 0x15B8, 0x700C, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
    { 0x1415, 0x9538, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_1152000 },
    { 0x1415, 0xC101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC105, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC124, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC141, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC144, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC145, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
    { 0x1415, 0xC11B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC11F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC138, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC13D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC40B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC40F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC41B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC41F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC42B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC42F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC43B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC43F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC44B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC44F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC45B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC45F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC46B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC46F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC47B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC47F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC48B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC48F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC49B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC49F, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4AB, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4AF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4BB, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4BF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4CB, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC4CF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x14D2, 0xA010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
    { 0x1415, 0xC158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x1415, 0xC15D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x14D2, 0xA012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x14D2, 0xA016, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x14D2, 0xA017, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
    { 0x1415, 0xC208, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
    { 0x1415, 0xC20D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
    { 0x14D2, 0xA013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
    { 0x1415, 0xC308, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
    { 0x1415, 0xC30D, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
    { 0x14D2, 0xA014, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
    { 0x11C1, 0x0480, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_115200 },
    { 0x14D2, 0xA005, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_921600 },
    { 0x14D2, 0x8010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_921600 },
    { 0x14D2, 0x8020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_921600 },
    { 0x14D2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
    { 0x131F, 0x2050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
    { 0x131F, 0x2051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
    { 0x131F, 0x2052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
    { 0x14D2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
    { 0x131F, 0x2080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
    { 0x131F, 0x2081, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
    { 0x131F, 0x2082, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
    { 0x14D2, 0x8028, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_2_921600 },
    { 0x14D2, 0x8048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_4_921600 },
    { 0x14D2, 0x8088, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_8_921600 },
    { 0x131F, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
    { 0x131F, 0x1001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
    { 0x131F, 0x1002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
    { 0x131F, 0x1050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
    { 0x131F, 0x1051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
    { 0x131F, 0x1052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
    { 0x1415, 0x9511, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi },
    { 0x14DB, 0x2180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
    { 0x14DB, 0x2182, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
    { 0x1407, 0x0100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x1407, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x1407, 0x0102, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x1407, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x1407, 0x0121, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x5372, 0x6872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x4348, 0x5046, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x4348, 0x3253, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
    { 0x1407, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
    { 0x1407, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
    { 0x1407, 0x0200, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
    { 0x1407, 0x0201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
    { 0x1407, 0x0202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
    { 0x1407, 0x0500, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_115200 },
    { 0x1407, 0x0600, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_460800 },
    { 0x1028, 0x0012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
    { 0x1028, 0x0008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
    { 0x115D, 0x0103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x115D, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x151F, 0x0000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x15B8, 0x7002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x15B8, 0x700B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x15B8, 0x700E, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
    { 0x103C, 0x1048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_5_115200 },
    { 0x6666, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_2_115200 },
    { 0x6666, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_4_115200 },
    { 0x6666, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_8_115200 },
    { 0x13A8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C152 },
    { 0x13A8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C154 },
    { 0x13A8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C158 },
    { 0x13A8, 0x0352, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
    { 0x18F7, 0x0022, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
    { 0x13A8, 0x0354, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
    { 0x18F7, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
    { 0x13A8, 0x0358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
    { 0x18F7, 0x0021, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
    { 0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_1_115200 },
    { 0x1959, 0xA004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pasemi_1682M },
    { 0x1093, 0xD2B0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
    { 0x1093, 0xD1F1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
    { 0x1093, 0xD140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
    { 0x1093, 0xD270, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
    { 0x1093, 0xD1E0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
    { 0x1093, 0xD1A0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
    { 0x1093, 0xD130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
    { 0x1093, 0xD250, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
    { 0x1093, 0xD1D0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
    { 0x1093, 0xD190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
    { 0x1093, 0x7080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
    { 0x1093, 0x70DB, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
    { 0x1093, 0x70E8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
    { 0x1093, 0x70EA, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
    { 0x1093, 0x70DD, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
    { 0x1093, 0x70DF, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
    { 0x1093, 0x70EC, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
    { 0x1093, 0x70EE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
    { 0x1093, 0x70E2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
    { 0x1093, 0x70E4, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
    { 0x1093, 0x70E6, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
    { 0x1093, 0x70E7, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
    { 0x15B8, 0x7012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_4_3906250 },
    { 0x15B8, 0x7011, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_2_3906250 },
    { 0x15B8, 0x7010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_1_3906250 },
    { 0x15B8, 0x7013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_8_3906250 },
    { 0x4348, 0x3453, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_115200 },
    { 0x8086, 0x2E66, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ce4100_1_115200 },
    { 0x10B5, 0xC001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_omegapci },
    { 0x14E4, 0x160A, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_brcm_trumanage },
    { 0x18F7, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1152000_200 },
    { 0x18F7, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
    { 0x18F7, 0x000A, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
    { 0x18F7, 0x000B, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_1152000_200 },
    { 0x1C29, 0x1104, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_4 },
    { 0x1C29, 0x1108, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_8 },
    { 0x1C29, 0x1112, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_12 },
    { PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xFFFF00, pbn_default },
    { PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070300, 0xFFFF00, pbn_default },
    { PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070200, 0xFFFF00, pbn_default },
    { 0, 0, 0, 0, 0, 0, 0 }
};

// Ties the callbacks to the ID table. The driver_data of the matching row reaches
// pciserial_init_one as its board number. Suspend and resume have no early or late part, so the
// ports are handled in the ordinary phase.
struct pci_driver serial_pci_driver = {
    .node = {},
    .name = "serial",
    .id_table = serial_pci_tbl,
    .probe = pciserial_init_one,
    .remove = pciserial_remove_one,
    .suspend = pciserial_suspend_one,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .resume = pciserial_resume_one,
    .shutdown = nullptr,
    .sriov_configure = nullptr,
    .err_handler = &serial8250_err_handler,
    .driver = {},
    .dynids = {},
};

// Registration lets the PCI core call pciserial_init_one for cards already present, so the tables
// and callbacks must be ready by now. The core's error code is passed on.
static int serial_pci_driver_init(void)
{
    return pci_register_driver(&serial_pci_driver);
}
module_init(serial_pci_driver_init);

// Unregistering makes the core call pciserial_remove_one for each card still bound, which takes
// the ports away and disables the cards.
static void serial_pci_driver_exit(void)
{
    pci_unregister_driver(&serial_pci_driver);
}
module_exit(serial_pci_driver_exit);

} // extern "C"
