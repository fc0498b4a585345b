#pragma once
// NE2000-compatible boards: the NS8390 at the board's I/O base, its buffer
// memory reached through the chip's remote DMA on the data port, the
// station-address PROM at buffer address 0: reset, ring-header reads and
// buffer copies for the core library. Included by the PCI and ISA front
// ends (each module carries its own copy).
#include "ringnic.h"
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>
#include <tovra/etherdevice.h>
#include <tovra/interrupt.h>
#include <x86/io.h>

constexpr int NE_CMD = 0x00;
constexpr int NE_DATAPORT = 0x10;
constexpr int NE_RESET = 0x1f;
constexpr int NE_IO_EXTENT = 0x20;
// 16 KiB of buffer memory at 0x4000: 12 transmit pages, then the ring.
constexpr unsigned char NESM_START_PG = 0x40;
constexpr unsigned char NESM_STOP_PG = 0x80;

// The front ends' drivers (the in-kernel suite unbinds and rebinds them).
struct pci_driver;
struct isa_driver;
extern struct pci_driver ne2k_pci_driver;
extern struct isa_driver ne2k_isa_driver;

namespace {

inline int ne2k_reset(unsigned long ioaddr);

inline struct ei_device *ei_dev(struct net_device *dev)
{
    return (struct ei_device *)netdev_priv(dev);
}

// Remote DMA of count bytes at buffer address addr, read or write.
inline void ne2k_dma_setup(unsigned long ioaddr, int count, int addr, int dir)
{
    outb(E8390_NODMA + E8390_PAGE0 + E8390_START, (u16)(ioaddr + NE_CMD));
    outb(ENISR_RDC, (u16)(ioaddr + EN0_ISR));
    outb((u8)(count & 0xff), (u16)(ioaddr + EN0_RCNTLO));
    outb((u8)(count >> 8), (u16)(ioaddr + EN0_RCNTHI));
    outb((u8)(addr & 0xff), (u16)(ioaddr + EN0_RSARLO));
    outb((u8)(addr >> 8), (u16)(ioaddr + EN0_RSARHI));
    outb((u8)(dir + E8390_START), (u16)(ioaddr + NE_CMD));
}

inline void ne2k_read(unsigned long ioaddr, bool word16, void *buf, int count)
{
    u16 port = (u16)(ioaddr + NE_DATAPORT);
    if (word16) {
        insw(port, buf, (unsigned long)count >> 1);
        if (count & 1)
            ((unsigned char *)buf)[count - 1] = inb(port);
    } else {
        insb(port, buf, (unsigned long)count);
    }
}

// Takes the board's DMA channel; false (and a message) when a transfer is
// already running, which only a caller that broke the page_lock rule sees.
inline bool ne2k_dma_begin(struct net_device *dev, const char *what)
{
    struct ei_device *ei = ei_dev(dev);
    if (ei->dmaing) {
        netdev_err(dev, "DMAing conflict in %s [DMAstat:%d][irqlock:%d]\n", what, ei->dmaing,
                   ei->irqlock);
        return false;
    }
    ei->dmaing |= 1;
    return true;
}

inline void ne2k_reset_8390(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    if (ne2k_reset(dev->base_addr))
        netdev_err(dev, "reset did not complete\n");
    ei->txing = 0;
    ei->dmaing = 0;
}

inline void ne2k_get_8390_hdr(struct net_device *dev, struct e8390_pkt_hdr *hdr, int ring_page)
{
    struct ei_device *ei = ei_dev(dev);
    // A header that could not be read is all zeros: the library drops it
    // as a corrupt ring entry.
    memset(hdr, 0, sizeof(*hdr));
    if (!ne2k_dma_begin(dev, "ne2k_get_8390_hdr"))
        return;
    ne2k_dma_setup(dev->base_addr, (int)sizeof(*hdr), ring_page << 8, E8390_RREAD);
    ne2k_read(dev->base_addr, ei->word16, hdr, (int)sizeof(*hdr));
    outb(ENISR_RDC, (u16)(dev->base_addr + EN0_ISR));
    ei->dmaing &= ~1;
    hdr->count = le16_to_cpu(hdr->count);
}

inline void ne2k_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
    struct ei_device *ei = ei_dev(dev);
    if (!ne2k_dma_begin(dev, "ne2k_block_input"))
        return;
    ne2k_dma_setup(dev->base_addr, count, ring_offset, E8390_RREAD);
    ne2k_read(dev->base_addr, ei->word16, skb->data, count);
    outb(ENISR_RDC, (u16)(dev->base_addr + EN0_ISR));
    ei->dmaing &= ~1;
}

inline void ne2k_block_output(struct net_device *dev, int count, const unsigned char *buf, int start_page)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned long ioaddr = dev->base_addr;
    // 16-bit transfers move whole words: the last byte's partner goes too.
    if (ei->word16 && (count & 1))
        count++;
    if (!ne2k_dma_begin(dev, "ne2k_block_output"))
        return;
    ne2k_dma_setup(ioaddr, count, start_page << 8, E8390_RWRITE);
    if (ei->word16)
        outsw((u16)(ioaddr + NE_DATAPORT), buf, (unsigned long)count >> 1);
    else
        outsb((u16)(ioaddr + NE_DATAPORT), buf, (unsigned long)count);
    int spins = 0;
    while (!(inb((u16)(ioaddr + EN0_ISR)) & ENISR_RDC) && ++spins < 2000)
        udelay(1);
    if (spins >= 2000) {
        netdev_warn(dev, "timeout waiting for Tx RDC\n");
        ne2k_reset_8390(dev);
        NS8390_init(dev, 1);
        return;
    }
    outb(ENISR_RDC, (u16)(ioaddr + EN0_ISR));
    ei->dmaing &= ~1;
}

// Resets the board; 0, or -ENODEV when the chip never reported the reset.
inline int ne2k_reset(unsigned long ioaddr)
{
    outb(inb((u16)(ioaddr + NE_RESET)), (u16)(ioaddr + NE_RESET));
    int spins = 0;
    while (!(inb((u16)(ioaddr + EN0_ISR)) & ENISR_RESET) && ++spins < 2000)
        udelay(10);
    outb(ENISR_RESET, (u16)(ioaddr + EN0_ISR));
    return spins < 2000 ? 0 : -ENODEV;
}

// Stops the chip in loopback and reads the station-address PROM with
// 16-bit transfers into prom[0..15]; prom[14] and prom[15] carry the board
// signature 0x57.
inline void ne2k_read_prom(unsigned long ioaddr, unsigned char prom[16])
{
    static const struct { u8 value, offset; } program_seq[] = {
        {E8390_NODMA + E8390_PAGE0 + E8390_STOP, E8390_CMD},
        {0x49, EN0_DCFG},           // 16-bit transfers
        {0x00, EN0_RCNTLO},
        {0x00, EN0_RCNTHI},
        {0x00, EN0_IMR},
        {0xFF, EN0_ISR},
        {E8390_RXOFF, EN0_RXCR},
        {E8390_TXOFF, EN0_TXCR},
        {32, EN0_RCNTLO},
        {0x00, EN0_RCNTHI},
        {0x00, EN0_RSARLO},
        {0x00, EN0_RSARHI},
        {E8390_RREAD + E8390_START, E8390_CMD},
    };
    for (const auto &s : program_seq)
        outb(s.value, (u16)(ioaddr + s.offset));
    // Each PROM byte fills a word; the low byte is the one.
    for (int i = 0; i < 16; i++)
        prom[i] = (unsigned char)inw((u16)(ioaddr + NE_DATAPORT));
    outb(ENISR_RDC, (u16)(ioaddr + EN0_ISR));
}

// Fills the page map and the board callbacks of an NE2000 in 16-bit mode.
inline void ne2k_setup_board(struct net_device *dev, const char *name)
{
    struct ei_device *ei = ei_dev(dev);
    ei->name = name;
    ei->tx_start_page = NESM_START_PG;
    ei->stop_page = NESM_STOP_PG;
    ei->rx_start_page = NESM_START_PG + TX_PAGES;
    ei->word16 = 1;
    ei->reset_8390 = ne2k_reset_8390;
    ei->get_8390_hdr = ne2k_get_8390_hdr;
    ei->block_input = ne2k_block_input;
    ei->block_output = ne2k_block_output;
}

// Opening takes the board's line (its request flags in the private area's
// priv word: shared for PCI) before the library starts the chip.
inline int ne2k_open(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    int ret = request_irq((unsigned int)dev->irq, ei_interrupt, ei->priv, dev->name, dev);
    if (ret)
        return ret;
    return ei_open(dev);
}

inline int ne2k_close(struct net_device *dev)
{
    ei_close(dev);
    free_irq((unsigned int)dev->irq, dev);
    return 0;
}

// The library's operations with the board's open and close.
const struct net_device_ops ne2k_netdev_ops = {
    .ndo_open = ne2k_open,
    .ndo_stop = ne2k_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

} // namespace
