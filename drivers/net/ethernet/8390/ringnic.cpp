// NS8390 Ethernet core: the chip's registers, its receive ring in the
// board's buffer memory, its two transmit buffers, its interrupts, the
// multicast hash and its error tallies. Board drivers supply the bus work
// (reset, ring-header reads, buffer-memory copies) and the page map.
// Built into the test image, the parameters keep the module's name.
#ifndef MODULE
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#endif
#include "ringnic.h"
#include <tovra/etherdevice.h>
#include <tovra/skbuff.h>
#include <tovra/crc32.h>
#include <tovra/bitrev.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <x86/io.h>

MODULE_DESCRIPTION("NS8390 Ethernet core library");
MODULE_LICENSE("GPL");

namespace {

const char banner[] = "ringnic.cpp: NS8390 core v1.10 2026-12-18\n";

// base_addr is an unsigned long, while x86 port I/O takes a 16-bit port number, so the sum of base
// and register offset is narrowed here.
inline u8 ei_inb(unsigned long port)
{
    return inb((u16)port);
}

inline void ei_outb(u8 val, unsigned long port)
{
    outb(val, (u16)port);
}

// The private area starts with struct ei_device; extra bytes asked for through __alloc_ei_netdev
// lie behind it.
inline struct ei_device *ei_dev(struct net_device *dev)
{
    return (struct ei_device *)netdev_priv(dev);
}

} // namespace

extern "C" {

// Module-wide level, tested only for the banner in ethdev_setup. The gated messages of a running
// device test the msg_enable in its own ei_device instead.
static u32 msg_enable;
extern int version_printed;
int version_printed;

// The hash bit of one multicast address: the top six bits of the
// big-endian Ethernet CRC.
static void make_mc_bits(u8 *bits, const u8 *addr)
{
    // The bit-reversed little-endian CRC equals the big-endian one. Its top three bits choose the
    // filter byte and the next three the bit in it: a CRC of 0xac000000 starts 101 011, so bit 3
    // of byte 5 is set (bits[5] |= 0x08).
    u32 crc = bitrev32(crc32_le(~0u, addr, ETH_ALEN));
    bits[crc >> 29] |= (u8)(1 << ((crc >> 26) & 7));
}

// Called with page_lock held (or the chip otherwise owned).
static void do_set_multicast_list(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);

    if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
        // make_mc_bits only ORs bits in, so the old filter has to be cleared first or addresses
        // that left the list would still pass.
        memset(ei_local->mcfilter, 0, 8);
        if (!netdev_mc_empty(dev)) {
            struct netdev_hw_addr *ha;
            netdev_for_each_mc_addr(ha, dev)
                make_mc_bits(ei_local->mcfilter, ha->addr);
        }
    } else {
        // Both flags end with a filter that rejects no hash value; they differ only in the receive
        // configuration written at the end.
        memset(ei_local->mcfilter, 0xff, 8);
    }

    // On a running device the receiver first goes back to the plain configuration, so the 0x08
    // multicast bit is off while the filter bytes are replaced one by one.
    if (netif_running(dev))
        ei_outb(E8390_RXCONFIG, e8390_base + EN0_RXCR);
    // The filter sits on register page 1, where its last byte has the same offset (0x0f) as the
    // interrupt mask on page 0. Code that uses page 0 registers relies on page_lock and on the
    // switch back below.
    ei_outb(E8390_NODMA + E8390_PAGE1, e8390_base + E8390_CMD);
    for (int i = 0; i < 8; i++)
        ei_outb(ei_local->mcfilter[i], e8390_base + EN1_MULT + i);
    ei_outb(E8390_NODMA + E8390_PAGE0, e8390_base + E8390_CMD);

    // 0x18 contains the 0x08 multicast bit as well, so promiscuous mode also takes multicast
    // frames, through the all-ones filter loaded above.
    if (dev->flags & IFF_PROMISC)
        ei_outb(E8390_RXCONFIG | 0x18, e8390_base + EN0_RXCR);
    else if (dev->flags & IFF_ALLMULTI || !netdev_mc_empty(dev))
        ei_outb(E8390_RXCONFIG | 0x08, e8390_base + EN0_RXCR);
    else
        ei_outb(E8390_RXCONFIG, e8390_base + EN0_RXCR);
}

// Programs the chip from a stopped state and forgets any frame held in the transmit buffers. With
// startp zero it ends there, stopped and with interrupts masked, which is what ei_close wants;
// otherwise it goes on to unmask and start. It takes no lock: the caller must own the chip.
static void __NS8390_init(struct net_device *dev, int startp)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    int endcfg = ei_local->word16 ? (0x48 | ENDCFG_WTS | (ei_local->bigendian ? ENDCFG_BOS : 0))
                                  : 0x48;

    // The chip stays stopped until the ring pointers, address and masks are consistent; starting
    // it earlier would let it store frames through stale pointers.
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_STOP, e8390_base + E8390_CMD);
    ei_outb((u8)endcfg, e8390_base + EN0_DCFG);
    ei_outb(0x00, e8390_base + EN0_RCNTLO);
    ei_outb(0x00, e8390_base + EN0_RCNTHI);
    ei_outb(E8390_RXOFF, e8390_base + EN0_RXCR);
    ei_outb(E8390_TXOFF, e8390_base + EN0_TXCR);
    ei_outb(ei_local->tx_start_page, e8390_base + EN0_TPSR);
    ei_local->tx1 = ei_local->tx2 = 0;
    ei_outb(ei_local->rx_start_page, e8390_base + EN0_STARTPG);
    // The boundary register holds the page before the next one to read. With a ring from 0x46 to
    // 0x80 it becomes 0x7f; ei_receive adds one, gets 0x80, wraps to 0x46 and finds it equal to
    // the chip's current page, so the ring starts empty.
    ei_outb((u8)(ei_local->stop_page - 1), e8390_base + EN0_BOUNDARY);
    ei_local->current_page = ei_local->rx_start_page;
    ei_outb(ei_local->stop_page, e8390_base + EN0_STOPPG);
    // Status bits are cleared by writing ones to them.
    ei_outb(0xff, e8390_base + EN0_ISR);
    ei_outb(0x00, e8390_base + EN0_IMR);

    ei_outb(E8390_NODMA + E8390_PAGE1 + E8390_STOP, e8390_base + E8390_CMD);
    for (int i = 0; i < 6; i++) {
        ei_outb(dev->dev_addr[i], e8390_base + EN1_PHYS + i);
        // The read-back is a diagnostic that runs only with the probe message bit set; a mismatch
        // is logged and setup continues.
        if ((ei_local->msg_enable & NETIF_MSG_PROBE) &&
            ei_inb(e8390_base + EN1_PHYS + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    // The chip's write page must match the software's current_page and the boundary set above, or
    // the first walk would read pages no frame was written to.
    ei_outb(ei_local->rx_start_page, e8390_base + EN1_CURPAG);
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_STOP, e8390_base + E8390_CMD);

    ei_local->txing = 0;
    ei_local->tx1 = ei_local->tx2 = 0;
    if (startp) {
        // Leftover status bits are dropped before the mask opens, so that the first interrupt
        // reports something new.
        ei_outb(0xff, e8390_base + EN0_ISR);
        ei_outb(ENISR_ALL, e8390_base + EN0_IMR);
        ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, e8390_base + E8390_CMD);
        ei_outb(E8390_TXCONFIG, e8390_base + EN0_TXCR);
        ei_outb(E8390_RXCONFIG, e8390_base + EN0_RXCR);
        // The filter bytes have not been loaded up to this point; this call writes them and
        // chooses the final receive configuration.
        do_set_multicast_list(dev);
    }
}

// Called with page_lock held.
static void NS8390_trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
    unsigned long e8390_base = dev->base_addr;

    // The length and start-page registers exist under these offsets on page 0 only.
    ei_outb(E8390_NODMA + E8390_PAGE0, e8390_base + E8390_CMD);
    if (ei_inb(e8390_base + E8390_CMD) & E8390_TRANS) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // The byte count is split over two registers: 1514 (0x05ea) goes out as 0xea and 0x05.
    ei_outb(length & 0xff, e8390_base + EN0_TCNTLO);
    ei_outb((u8)(length >> 8), e8390_base + EN0_TCNTHI);
    ei_outb((u8)start_page, e8390_base + EN0_TPSR);
    ei_outb(E8390_NODMA + E8390_TRANS + E8390_START, e8390_base + E8390_CMD);
}

// Retires the buffer that was on the wire, starts the other one if it is loaded, then books the
// result. In tx1 and tx2, zero means free, a positive value is the length of a loaded frame that
// waits, and -1 means the frame is being sent. Runs with page_lock held.
static void ei_tx_intr(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    // Read before the next frame is triggered, since a new transmission replaces the status of the
    // finished one.
    int status = ei_inb(e8390_base + EN0_TSR);

    // Acknowledged before the other buffer is started; done afterwards, it could wipe out the
    // completion of that second frame.
    ei_outb(ENISR_TX, e8390_base + EN0_ISR);
    ei_local->txqueue--;

    if (ei_local->tx1 < 0) {
        // lasttx names the buffer sent last: 1 or 2 when this handler started it, -1 or -2 when
        // ei_start_xmit did. Other values here only bring a log line.
        if (ei_local->lasttx != 1 && ei_local->lasttx != -1)
            pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei_local->name, ei_local->lasttx,
                   ei_local->tx1);
        ei_local->tx1 = 0;
        if (ei_local->tx2 > 0) {
            ei_local->txing = 1;
            // The second buffer begins six pages in, the same place that ei_start_xmit reaches
            // with TX_PAGES / 2.
            NS8390_trigger_send(dev, (unsigned int)ei_local->tx2, ei_local->tx_start_page + 6);
            dev->trans_start = jiffies;
            ei_local->tx2 = -1;
            ei_local->lasttx = 2;
        } else {
            // 20, like 10 in the other branch, records that the transmitter went idle after this
            // buffer. With txing cleared, the next ei_start_xmit has to start the chip itself.
            ei_local->lasttx = 20;
            ei_local->txing = 0;
        }
    } else if (ei_local->tx2 < 0) {
        if (ei_local->lasttx != 2 && ei_local->lasttx != -2)
            pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei_local->name, ei_local->lasttx,
                   ei_local->tx2);
        ei_local->tx2 = 0;
        if (ei_local->tx1 > 0) {
            ei_local->txing = 1;
            NS8390_trigger_send(dev, (unsigned int)ei_local->tx1, ei_local->tx_start_page);
            dev->trans_start = jiffies;
            ei_local->tx1 = -1;
            ei_local->lasttx = 1;
        } else {
            ei_local->lasttx = 10;
            ei_local->txing = 0;
        }
    }

    if (status & ENTSR_COL)
        dev->stats.collisions++;
    if (status & ENTSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        // An abort means the chip gave up after 16 collisions, so they are added as a block.
        if (status & ENTSR_ABT) {
            dev->stats.tx_aborted_errors++;
            dev->stats.collisions += 16;
        }
        if (status & ENTSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (status & ENTSR_FU)
            dev->stats.tx_fifo_errors++;
        if (status & ENTSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (status & ENTSR_OWC)
            dev->stats.tx_window_errors++;
    }
    // One buffer has just become free, so a queue that was stopped with both in use can take a
    // frame again.
    netif_wake_queue(dev);
}

// Handles a transmit error interrupt. After an abort or a FIFO underrun the frame is finished, so
// ei_tx_intr frees its buffer, starts the next and does all the counting. For other errors only
// the tallies change, and tx1, tx2 and txing stay as they are.
static void ei_tx_err(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    u8 txsr = ei_inb(e8390_base + EN0_TSR);
    u8 tx_was_aborted = txsr & (ENTSR_ABT + ENTSR_FU);

    ei_outb(ENISR_TX_ERR, e8390_base + EN0_ISR);
    if (tx_was_aborted) {
        ei_tx_intr(dev);
    } else {
        dev->stats.tx_errors++;
        if (txsr & ENTSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (txsr & ENTSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (txsr & ENTSR_OWC)
            dev->stats.tx_window_errors++;
    }
}

// Walks the ring: at most nine frames. The chip's header is trusted only
// as far as the checks below allow: a length outside the Ethernet frame
// sizes or a next page that does not follow from it drops the entry (or,
// for the next page, everything pending), and only pkt_len bytes, within
// one maximal frame, are ever copied.
// The receive bits are acknowledged once the walk finds the ring empty, and
// the ring is looked at again after that: a frame written after the
// acknowledgement raises them anew, one written before it is walked now.
// Acknowledged after the walk instead, a frame landing between the last
// look and the acknowledgement would wait without a bit, as would the rest
// of a ring left at the bound; and a ring full of such frames takes no more
// from the wire, so the chip would never interrupt again.
static void ei_receive(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    int num_rx_pages = ei_local->stop_page - ei_local->rx_start_page;
    struct e8390_pkt_hdr rx_frame;
    int budget = 9;
    bool acked = false;

    for (;;) {
        // The chip's write page is read anew on each turn, so frames that arrive during the walk
        // are picked up too. It lives on page 1, while the boundary read next needs page 0.
        ei_outb(E8390_NODMA + E8390_PAGE1, e8390_base + E8390_CMD);
        unsigned char rxing_page = ei_inb(e8390_base + EN1_CURPAG);
        ei_outb(E8390_NODMA + E8390_PAGE0, e8390_base + E8390_CMD);

        // The boundary trails the read position by one page, and stop_page is the first page
        // behind the ring, so reaching it wraps to the start.
        unsigned char this_frame = (unsigned char)(ei_inb(e8390_base + EN0_BOUNDARY) + 1);
        if (this_frame >= ei_local->stop_page)
            this_frame = ei_local->rx_start_page;

        if ((ei_local->msg_enable & NETIF_MSG_RX_STATUS) && this_frame != ei_local->current_page &&
            (this_frame != 0x0 || rxing_page != 0xFF))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei_local->current_page);

        // Equal pointers mean an empty ring. The first time leads to the acknowledgement and one
        // more look; the walk ends only when the ring is found empty after that.
        if (this_frame == rxing_page) {
            if (acked)
                return;
            ei_outb(ENISR_RX + ENISR_RX_ERR, e8390_base + EN0_ISR);
            acked = true;
            // The frames the ring held at the acknowledgement lost their
            // bit: at most one a page, all walked before leaving.
            budget = num_rx_pages;
            continue;
        }
        // At the bound the bits are still up (or, after the acknowledgement,
        // raised by every frame left): the handler comes back for the rest.
        if (budget-- == 0)
            return;

        // A page is 256 bytes, so page 0x50 begins at offset 0x5000 and its frame data, behind the
        // four-byte header, at 0x5004.
        int current_offset = this_frame << 8;
        ei_local->get_8390_hdr(dev, &rx_frame, this_frame);

        int pkt_len = rx_frame.count - (int)sizeof(struct e8390_pkt_hdr);
        int pkt_stat = rx_frame.status;
        // The expected next page follows from the size. A 300-byte entry at page 0x50 gives 0x50 +
        // 1 + 1 = 0x52. In a ring of 58 pages from 0x46 to 0x80, the same entry at 0x7f gives
        // 0x81, and less 58 that is 0x47, the page after the wrapped tail. One page more is
        // accepted as well.
        int next_frame = (u8)(this_frame + 1 + (rx_frame.count >> 8));

        // Only a frame that wraps may lead to a lower page, and that one is
        // still in the ring: a next page below the ring's start is no
        // header the chip wrote, and would lead the walk out of the ring.
        if (rx_frame.next < ei_local->rx_start_page ||
            (rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
             rx_frame.next != next_frame - num_rx_pages &&
             rx_frame.next != next_frame + 1 - num_rx_pages)) {
            // With a bad link the following headers cannot be found, so the read position jumps to
            // the chip's write page and everything in between is given up.
            ei_local->current_page = rxing_page;
            ei_outb((u8)(ei_local->current_page - 1), e8390_base + EN0_BOUNDARY);
            dev->stats.rx_errors++;
            continue;
        }

        // A bad length drops only this entry: its next page has passed the check above, so the
        // walk can go on from there.
        if (pkt_len < 60 || pkt_len > 1518) {
            netif_dbg(ei_local, rx_status, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n",
                      rx_frame.count, rx_frame.status, rx_frame.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((pkt_stat & 0x0F) == ENRSR_RXOK) {
            // Two spare bytes in front put the IP header, which follows the 14-byte Ethernet
            // header, on a 16-byte offset.
            struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)pkt_len + 2);
            if (!skb) {
                netif_err(ei_local, rx_err, dev, "Couldn't allocate a sk_buff of size %d\n",
                          pkt_len);
                dev->stats.rx_dropped++;
                // The frame waits for the next one's interrupt; a bit left
                // up would only bring the handler straight back.
                ei_outb(ENISR_RX + ENISR_RX_ERR, e8390_base + EN0_ISR);
                return;
            }
            skb_reserve(skb, 2);
            skb_put(skb, (unsigned int)pkt_len);
            // The offset is not folded back at the ring's end. For an entry that wraps,
            // block_input gets a start and a length that reach past stop_page and has to continue
            // at the ring's start.
            ei_local->block_input(dev, pkt_len, skb, current_offset + (int)sizeof(rx_frame));
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            // From netif_rx on the buffer belongs to the stack, so the tallies use pkt_len and the
            // saved status instead of the skb.
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += (unsigned long)pkt_len;
            if (pkt_stat & ENRSR_PHY)
                dev->stats.multicast++;
        } else {
            netif_err(ei_local, rx_err, dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n",
                      rx_frame.status, rx_frame.next, rx_frame.count);
            dev->stats.rx_errors++;
            if (pkt_stat & ENRSR_FO)
                dev->stats.rx_fifo_errors++;
        }
        next_frame = rx_frame.next;

        // A next page equal to stop_page passes the link check, because that is the unwrapped form
        // of the ring's start; it is folded here.
        if (next_frame >= ei_local->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei_local->rx_start_page;
        }
        ei_local->current_page = (unsigned char)next_frame;
        // Moving the boundary gives the pages back to the chip. It must come after block_input, or
        // the chip could overwrite a frame that is still being copied.
        ei_outb((u8)(next_frame - 1), e8390_base + EN0_BOUNDARY);
    }
}

// Recovers from a full ring in a fixed order: stop the chip, drain the ring with the transmitter
// in loopback, then restore it and repeat a transmission that the stop cut off. Runs with
// page_lock held.
static void ei_rx_overrun(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    int must_resend = 0;

    // Sampled before the stop command, as this is the only record that a frame was on its way out.
    unsigned char was_txing = ei_inb(e8390_base + E8390_CMD) & E8390_TRANS;
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_STOP, e8390_base + E8390_CMD);

    netif_dbg(ei_local, rx_err, dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // Gives a reception or transmission in progress time to end before the chip is set up again.
    mdelay(10);
    ei_outb(0x00, e8390_base + EN0_RCNTLO);
    ei_outb(0x00, e8390_base + EN0_RCNTHI);

    if (was_txing) {
        // If neither transmit bit is up, the frame was cut off without a result and no completion
        // would ever come for it. With a bit up, the interrupt loop handles the completion as
        // usual.
        unsigned char tx_completed = ei_inb(e8390_base + EN0_ISR) & (ENISR_TX + ENISR_TX_ERR);
        if (!tx_completed)
            must_resend = 1;
    }

    // Loopback keeps the chip off the wire while it is started again and the ring is emptied.
    ei_outb(E8390_TXOFF, e8390_base + EN0_TXCR);
    ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, e8390_base + E8390_CMD);

    ei_receive(dev);
    ei_outb(ENISR_OVER, e8390_base + EN0_ISR);

    ei_outb(E8390_TXCONFIG, e8390_base + EN0_TXCR);
    // Only the command is repeated: the page and length registers still hold the values from
    // NS8390_trigger_send.
    if (must_resend)
        ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START + E8390_TRANS, e8390_base + E8390_CMD);
}

// Serves the chip under page_lock for both the interrupt and ei_poll. Status is read again on each
// pass, so events raised during the work are handled without a new interrupt.
static irqreturn_t __ei_interrupt(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    int interrupts, nr_serviced = 0;

    spin_lock(&ei_local->page_lock);

    // ei_start_xmit sets irqlock while it has the chip masked and is using it; a call that comes
    // in then must leave the registers alone.
    if (ei_local->irqlock) {
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
                   ei_inb(e8390_base + EN0_ISR), ei_inb(e8390_base + EN0_IMR));
        spin_unlock(&ei_local->page_lock);
        return IRQ_NONE;
    }

    ei_outb(E8390_NODMA + E8390_PAGE0, e8390_base + E8390_CMD);
    netif_dbg(ei_local, intr, dev, "interrupt(isr=%#2.2x)\n", ei_inb(e8390_base + EN0_ISR));

    // nr_serviced grows only on a non-zero status, so a call that finds nothing pending returns
    // IRQ_NONE. Eleven passes do work; a twelfth non-zero status ends the loop with interrupts
    // still set.
    while ((interrupts = ei_inb(e8390_base + EN0_ISR)) != 0 && ++nr_serviced < 12) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb((u8)interrupts, e8390_base + EN0_ISR);
            interrupts = 0;
            break;
        }
        // ei_rx_overrun walks the ring itself, so the plain receive branch is skipped in that
        // pass.
        if (interrupts & ENISR_OVER)
            ei_rx_overrun(dev);
        else if (interrupts & (ENISR_RX + ENISR_RX_ERR))
            ei_receive(dev);

        if (interrupts & ENISR_TX)
            ei_tx_intr(dev);
        else if (interrupts & ENISR_TX_ERR)
            ei_tx_err(dev);

        if (interrupts & ENISR_COUNTERS) {
            // The chip clears these small counters when they are read, so each value is an
            // increment to add, and a read that was thrown away would lose errors.
            dev->stats.rx_frame_errors += ei_inb(e8390_base + EN0_COUNTER0);
            dev->stats.rx_crc_errors += ei_inb(e8390_base + EN0_COUNTER1);
            dev->stats.rx_missed_errors += ei_inb(e8390_base + EN0_COUNTER2);
            ei_outb(ENISR_COUNTERS, e8390_base + EN0_ISR);
        }
        if (interrupts & ENISR_RDC)
            ei_outb(ENISR_RDC, e8390_base + EN0_ISR);

        ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, e8390_base + E8390_CMD);
    }

    if (interrupts && (ei_local->msg_enable & NETIF_MSG_INTR)) {
        ei_outb(E8390_NODMA + E8390_PAGE0 + E8390_START, e8390_base + E8390_CMD);
        // All ones is also what a card that no longer answers reads as, so that value brings no
        // warning.
        if (interrupts != 0xFF)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
        ei_outb(ENISR_ALL, e8390_base + EN0_ISR);
    }
    spin_unlock(&ei_local->page_lock);
    return nr_serviced > 0 ? IRQ_HANDLED : IRQ_NONE;
}

// Setup callback run by alloc_netdev_mqs, so page_lock is ready before a board driver gets the
// device.
static void ethdev_setup(struct net_device *dev)
{
    struct ei_device *ei_local = ei_dev(dev);

    // The counter moves only when the driver message bit is set, and the banner appears only for
    // the first device set up that way.
    if ((msg_enable & NETIF_MSG_DRV) && (version_printed++ == 0))
        pr_info("%s", banner);
    ether_setup(dev);
    spin_lock_init(&ei_local->page_lock);
}

// Exported form for board drivers. It takes no page_lock, so the caller must hold it or otherwise
// have the chip to itself.
void NS8390_init(struct net_device *dev, int startp)
{
    __NS8390_init(dev, startp);
}
EXPORT_SYMBOL(NS8390_init);

int ei_open(struct net_device *dev)
{
    struct ei_device *ei_local = ei_dev(dev);
    unsigned long flags;

    // A timeout chosen by the board driver is kept; only an unset or negative one is replaced.
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = TX_TIMEOUT;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    __NS8390_init(dev, 1);
    netif_start_queue(dev);
    // Under the lock: irqlock shares a word with txing, which a transmit
    // on another CPU changes under it.
    ei_local->irqlock = 0;
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    return 0;
}
EXPORT_SYMBOL(ei_open);

int ei_close(struct net_device *dev)
{
    struct ei_device *ei_local = ei_dev(dev);
    unsigned long flags;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    // Zero leaves the chip stopped with its interrupts masked.
    __NS8390_init(dev, 0);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    netif_stop_queue(dev);
    return 0;
}
EXPORT_SYMBOL(ei_close);

// Logs the state of a stuck transmitter, then resets the board and programs the chip afresh.
// Frames still in the two buffers are lost, since initialisation marks both free; that is also why
// the queue can be woken at the end.
void ei_tx_timeout(struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    unsigned long flags;

    dev->stats.tx_errors++;
    int elapsed = (int)(jiffies - dev->trans_start);

    spin_lock_irqsave(&ei_local->page_lock, flags);
    int txsr = ei_inb(e8390_base + EN0_TSR);
    int isr = ei_inb(e8390_base + EN0_ISR);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);

    netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
               (txsr & ENTSR_ABT) ? "excess collisions." : (isr) ? "lost interrupt?" : "cable problem?",
               txsr, isr, elapsed);

    // With no status bit up and no packet ever sent, bit 0 of interface_num flips before the
    // reset, so repeated timeouts of this kind alternate between two values.
    if (!isr && !dev->stats.tx_packets)
        ei_local->interface_num ^= 1;

    // The nosync form does not wait for a handler already running; taking page_lock next does, and
    // the disabled line keeps a new one out during the reset.
    disable_irq_nosync((unsigned int)dev->irq);
    spin_lock(&ei_local->page_lock);
    ei_local->reset_8390(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei_local->page_lock);
    enable_irq((unsigned int)dev->irq);
    netif_wake_queue(dev);
}
EXPORT_SYMBOL(ei_tx_timeout);

// Copies the frame into a free transmit buffer and starts it if the chip is idle; otherwise
// ei_tx_intr starts it later. For example, 1000 bytes go to buffer one and out at once (tx1 = -1);
// 60 more set tx2 = 60 and stop the queue. The first completion sets tx1 = 0, sends buffer two
// (tx2 = -1) and wakes the queue.
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
    unsigned long e8390_base = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    int send_length = (int)skb->len, output_page;
    unsigned long flags;
    unsigned char buf[ETH_ZLEN];
    const unsigned char *data = skb->data;

    // Short frames are padded with zeros up to the Ethernet minimum, so a 42-byte frame goes out
    // as 60 bytes and no stale memory reaches the wire.
    if (skb->len < ETH_ZLEN) {
        memset(buf, 0, ETH_ZLEN);
        memcpy(buf, data, skb->len);
        send_length = ETH_ZLEN;
        data = buf;
    }

    if (irqs_disabled()) {
        // netpoll, with interrupts off: the sleeping page_lock may only be
        // tried, and is then held from the mask on.
        if (!spin_trylock(&ei_local->page_lock))
            return NETDEV_TX_BUSY;
        ei_outb(0x00, e8390_base + EN0_IMR);
        disable_irq_nosync((unsigned int)dev->irq);
    } else {
        // The mask needs the lock: if another CPU had page 1 selected, this write would land in
        // the last multicast filter byte.
        spin_lock_irqsave(&ei_local->page_lock, flags);
        ei_outb(0x00, e8390_base + EN0_IMR);
        spin_unlock_irqrestore(&ei_local->page_lock, flags);

        disable_irq_nosync((unsigned int)dev->irq);
        spin_lock(&ei_local->page_lock);
    }
    // Tells __ei_interrupt to back off until the copy and the start are done.
    ei_local->irqlock = 1;

    if (ei_local->tx1 == 0) {
        output_page = ei_local->tx_start_page;
        ei_local->tx1 = (short)send_length;
        if ((ei_local->msg_enable & NETIF_MSG_TX_QUEUED) && ei_local->tx2 > 0)
            netdev_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei_local->tx2,
                       ei_local->lasttx, ei_local->txing);
    } else if (ei_local->tx2 == 0) {
        // Each half is six pages, 1536 bytes, enough for a full 1514-byte frame.
        output_page = ei_local->tx_start_page + TX_PAGES / 2;
        ei_local->tx2 = (short)send_length;
        if ((ei_local->msg_enable & NETIF_MSG_TX_QUEUED) && ei_local->tx1 > 0)
            netdev_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei_local->tx1,
                       ei_local->lasttx, ei_local->txing);
    } else {
        netif_dbg(ei_local, tx_err, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n",
                  ei_local->tx1, ei_local->tx2, ei_local->lasttx);
        // This exit must undo the whole setup: irqlock, chip mask, lock and interrupt line. The
        // skb is not freed, because after NETDEV_TX_BUSY it still belongs to the caller.
        ei_local->irqlock = 0;
        netif_stop_queue(dev);
        ei_outb(ENISR_ALL, e8390_base + EN0_IMR);
        spin_unlock(&ei_local->page_lock);
        enable_irq((unsigned int)dev->irq);
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    // The data must be in place before the trigger below. It may come from the stack buffer, and
    // the skb is freed later on, so block_output must not keep the pointer.
    ei_local->block_output(dev, send_length, data, output_page);

    if (!ei_local->txing) {
        ei_local->txing = 1;
        NS8390_trigger_send(dev, (unsigned int)send_length, output_page);
        if (output_page == ei_local->tx_start_page) {
            // The length gives way to -1, the mark by which ei_tx_intr recognises the buffer to
            // retire.
            ei_local->tx1 = -1;
            ei_local->lasttx = -1;
        } else {
            ei_local->tx2 = -1;
            ei_local->lasttx = -2;
        }
    } else {
        ei_local->txqueue++;
    }

    // Non-zero means loaded or being sent, so the queue stops only when neither buffer could take
    // another frame.
    if (ei_local->tx1 && ei_local->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    // Cleared before the chip is unmasked and the lock dropped, so that the interrupt for events
    // held back meanwhile is not turned away.
    ei_local->irqlock = 0;
    ei_outb(ENISR_ALL, e8390_base + EN0_IMR);
    spin_unlock(&ei_local->page_lock);
    enable_irq((unsigned int)dev->irq);

    skb_tx_timestamp(skb);
    dev_consume_skb_any(skb);
    // Uses the saved length, since the skb is already released; padding is therefore counted.
    dev->stats.tx_bytes += (unsigned long)send_length;
    return NETDEV_TX_OK;
}
EXPORT_SYMBOL(ei_start_xmit);

// dev_id has to be the net_device, so board drivers must pass that pointer when they request the
// interrupt.
irqreturn_t ei_interrupt(int irq, void *dev_id)
{
    return __ei_interrupt((struct net_device *)dev_id);
}
EXPORT_SYMBOL(ei_interrupt);

// netpoll polls with interrupts off, where waiting for the interrupt thread
// and the receive walk (which allocates and takes sleeping locks) are not
// allowed: the chip is served by its interrupt thread then.
void ei_poll(struct net_device *dev)
{
    if (irqs_disabled())
        return;
    // Unlike the nosync form, this waits for a running handler to finish before the chip is
    // polled.
    disable_irq((unsigned int)dev->irq);
    __ei_interrupt(dev);
    enable_irq((unsigned int)dev->irq);
}
EXPORT_SYMBOL(ei_poll);

// Adds the chip's error counters to the running totals. A closed device returns the totals without
// touching the chip.
struct net_device_stats *ei_get_stats(struct net_device *dev)
{
    unsigned long ioaddr = dev->base_addr;
    struct ei_device *ei_local = ei_dev(dev);
    unsigned long flags;

    if (!netif_running(dev))
        return &dev->stats;

    // The lock keeps page 0 selected, as on page 1 these three offsets are multicast filter bytes,
    // and it keeps the interrupt handler from updating the same totals at once.
    spin_lock_irqsave(&ei_local->page_lock, flags);
    dev->stats.rx_frame_errors += ei_inb(ioaddr + EN0_COUNTER0);
    dev->stats.rx_crc_errors += ei_inb(ioaddr + EN0_COUNTER1);
    dev->stats.rx_missed_errors += ei_inb(ioaddr + EN0_COUNTER2);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

void ei_set_multicast_list(struct net_device *dev)
{
    struct ei_device *ei_local = ei_dev(dev);
    unsigned long flags;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
}
EXPORT_SYMBOL(ei_set_multicast_list);

const struct net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};
EXPORT_SYMBOL(ei_netdev_ops);

// size is the board driver's own private space in bytes, added behind struct ei_device. A failed
// allocation returns null, which callers must check.
struct net_device *__alloc_ei_netdev(int size)
{
    struct net_device *dev =
        alloc_netdev_mqs((int)sizeof(struct ei_device) + size, "eth%d", ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

// Nothing to set up at load: the module only offers its exported functions to board drivers.
int __init ns8390_module_init(void)
{
    return 0;
}
module_init(ns8390_module_init);

void __exit ns8390_module_exit(void)
{
}
module_exit(ns8390_module_exit);

} // extern "C"

// Mode 0444 makes the parameter readable in sysfs but not writable, so it is set at load time.
module_param(msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see tovra/netdevice.h for bitmap)");
MODULE_INFO(parmtype, "msg_enable:uint");
