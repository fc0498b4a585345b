#pragma once
// The NS8390 core library's view of a board: the private area of every
// 8390-family network device, the chip's registers and the library's
// exported entry points (module "ringnic").
#include <tovra/netdevice.h>
#include <tovra/interrupt.h>
#include <tovra/spinlock.h>
#include <tovra/types.h>
#include <tovra/jiffies.h>

// The header the chip writes in front of every frame in its receive ring.
struct e8390_pkt_hdr {
    u8 status;
    u8 next;    // page of the next frame's header
    u16 count;  // bytes of this entry, header included
};
static_assert(sizeof(struct e8390_pkt_hdr) == 4);

struct ei_device {
    const char *name;
    void (*reset_8390)(struct net_device *dev);
    void (*get_8390_hdr)(struct net_device *dev, struct e8390_pkt_hdr *hdr, int ring_page);
    void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
    void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
    unsigned long rmem_start;
    unsigned long rmem_end;
    void __iomem *mem;
    unsigned char mcfilter[8];
    unsigned open : 1;
    unsigned word16 : 1;
    unsigned bigendian : 1;
    unsigned txing : 1;
    unsigned irqlock : 1;
    unsigned dmaing : 1;
    unsigned char tx_start_page, rx_start_page, stop_page;
    unsigned char current_page;
    unsigned char interface_num;
    unsigned char txqueue;
    short tx1, tx2;
    short lasttx;
    unsigned char reg0;
    unsigned char reg5;
    unsigned char saved_irq;
    u32 *reg_offset;
    spinlock_t page_lock;
    unsigned long priv;
    u32 msg_enable;
};

// Pages of the transmit area: two buffers of six pages each.
constexpr int TX_PAGES = 12;
// Transmit watchdog when the board sets none: 200 ms.
constexpr int TX_TIMEOUT = 20 * HZ / 100;

// Registers (offsets from base_addr); page 0 unless noted.
constexpr int E8390_CMD = 0x00;
constexpr int EN0_STARTPG = 0x01;   // write
constexpr int EN0_STOPPG = 0x02;    // write
constexpr int EN0_BOUNDARY = 0x03;
constexpr int EN0_TSR = 0x04;       // read
constexpr int EN0_TPSR = 0x04;      // write
constexpr int EN0_TCNTLO = 0x05;    // write
constexpr int EN0_TCNTHI = 0x06;    // write
constexpr int EN0_ISR = 0x07;
constexpr int EN0_RSARLO = 0x08;    // remote start address (board use)
constexpr int EN0_RSARHI = 0x09;
constexpr int EN0_RCNTLO = 0x0a;
constexpr int EN0_RCNTHI = 0x0b;
constexpr int EN0_RXCR = 0x0c;      // write
constexpr int EN0_TXCR = 0x0d;      // write
constexpr int EN0_COUNTER0 = 0x0d;  // read: frame-alignment errors
constexpr int EN0_DCFG = 0x0e;      // write
constexpr int EN0_COUNTER1 = 0x0e;  // read: CRC errors
constexpr int EN0_IMR = 0x0f;       // write
constexpr int EN0_COUNTER2 = 0x0f;  // read: missed frames
constexpr int EN1_PHYS = 0x01;      // page 1: station address 0-5
constexpr int EN1_CURPAG = 0x07;    // page 1: current page
constexpr int EN1_MULT = 0x08;      // page 1: multicast filter 0-7

// Command register.
constexpr int E8390_STOP = 0x01;
constexpr int E8390_START = 0x02;
constexpr int E8390_TRANS = 0x04;
constexpr int E8390_RREAD = 0x08;
constexpr int E8390_RWRITE = 0x10;
constexpr int E8390_NODMA = 0x20;
constexpr int E8390_PAGE0 = 0x00;
constexpr int E8390_PAGE1 = 0x40;

// Interrupt status and mask.
constexpr int ENISR_RX = 0x01;
constexpr int ENISR_TX = 0x02;
constexpr int ENISR_RX_ERR = 0x04;
constexpr int ENISR_TX_ERR = 0x08;
constexpr int ENISR_OVER = 0x10;
constexpr int ENISR_COUNTERS = 0x20;
constexpr int ENISR_RDC = 0x40;
constexpr int ENISR_RESET = 0x80;
constexpr int ENISR_ALL = 0x3f;

// Transmit status.
constexpr int ENTSR_PTX = 0x01;
constexpr int ENTSR_COL = 0x04;
constexpr int ENTSR_ABT = 0x08;
constexpr int ENTSR_CRS = 0x10;
constexpr int ENTSR_FU = 0x20;
constexpr int ENTSR_CDH = 0x40;
constexpr int ENTSR_OWC = 0x80;

// Receive status.
constexpr int ENRSR_RXOK = 0x01;
constexpr int ENRSR_FO = 0x08;
constexpr int ENRSR_PHY = 0x20;

// Receive, transmit and data configuration.
constexpr int E8390_RXCONFIG = 0x04;
constexpr int E8390_RXOFF = 0x20;
constexpr int E8390_TXCONFIG = 0x00;
constexpr int E8390_TXOFF = 0x02;
constexpr int ENDCFG_WTS = 0x01;
constexpr int ENDCFG_BOS = 0x02;

extern "C" {
extern const struct net_device_ops ei_netdev_ops;
struct net_device *__alloc_ei_netdev(int size);
void NS8390_init(struct net_device *dev, int startp);
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
void ei_tx_timeout(struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);
void ei_poll(struct net_device *dev);
}

static inline struct net_device *alloc_ei_netdev(void)
{
    return __alloc_ei_netdev(0);
}
