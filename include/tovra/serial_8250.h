#pragma once
// The 8250/16450/16550 UART driver: 32 port slots behind the serial core
// ("serial", "ttyS", major 4, minors 64-95), the legacy PC ports, ports
// other bus drivers register, and the serial consoles.
#include <tovra/types.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/timer.h>
#include <tovra/serial_core.h>
#include <uapi/tovra/serial_reg.h>

#include <tovra/dmaengine.h>

// DMA of a port, supplied by the driver that registers it: the channel
// filter with its parameter per direction, the slave configurations, the
// channels taken at start-up, the receive buffer and the mapped transmit
// ring.
struct uart_8250_dma {
    dma_filter_fn fn;
    void *rx_param;
    void *tx_param;
    int rx_chan_id;
    int tx_chan_id;
    struct dma_slave_config rxconf;
    struct dma_slave_config txconf;
    struct dma_chan *rxchan;
    struct dma_chan *txchan;
    dma_addr_t rx_addr;
    dma_addr_t tx_addr;
    dma_cookie_t rx_cookie;
    dma_cookie_t tx_cookie;
    void *rx_buf;
    size_t rx_size;
    size_t tx_size;
    unsigned char tx_running : 1;
};
struct ktermios;
struct platform_device;

#define UART_NR 32              // port slots
#define CONFIG_SERIAL_8250_RUNTIME_UARTS 4

// Capability bits (uart_8250_port.capabilities, serial8250_config.flags).
#define UART_CAP_FIFO   0x100   // FIFO present
#define UART_CAP_EFR    0x200   // enhanced feature register
#define UART_CAP_SLEEP  0x400   // sleep mode in IER bit 4
#define UART_CAP_AFE    0x800   // automatic RTS/CTS (MCR bit 5)
#define UART_CAP_UUE    0x1000  // unit enable (IER bit 6) must stay set
#define UART_CAP_RTOIE  0x2000  // receive time-out interrupt (IER bit 4)
#define UART_CAP_HFIFO  0x4000  // check LSR after each transmitted character
#define UART_NATSEMI    0x8     // NatSemi SuperIO

// Bug bits (uart_8250_port.bugs).
#define UART_BUG_QUOT   0x1     // divisor low byte 0 must be raised by 1
#define UART_BUG_TXEN   0x2     // no THRE interrupt when enabled empty
#define UART_BUG_NOMSR  0x4     // no modem-status register
#define UART_BUG_THRE   0x8     // THRE not reasserted: backup timer
#define UART_BUG_PARITY 0x10    // parity disturbs the receive trigger

// Platform device ids of this driver's devices.
enum {
    PLAT8250_DEV_LEGACY = -1,
};

// One slot of the driver. The serial-core port comes first so that the
// core's port pointer converts back (up_to_u8250p).
struct uart_8250_port {
    struct uart_port port;
    struct timer_list timer;        // polling timer, or backup timer (THRE bug)
    struct list_head list;          // in the chain of ports sharing the interrupt
    u16 capabilities;
    u16 bugs;
    unsigned int tx_loadsz;         // characters written per transmit interrupt
    unsigned char acr;              // shadow of the 16C950 ACR
    unsigned char ier;              // shadow of IER
    unsigned char lcr;              // shadow of LCR as the line settings wrote it
    unsigned char mcr;              // always ORed into MCR
    unsigned char mcr_mask;         // mask of the bits derived from mctrl
    unsigned char mcr_force;        // bits forced on
    unsigned char cur_iotype;       // iotype the access hooks were chosen for; 0xff none
    unsigned char lsr_saved_flags;  // LSR error bits read outside the receive path
    unsigned char msr_saved_flags;  // MSR deltas read outside the interrupt path
    struct uart_8250_dma *dma;
    int (*dl_read)(struct uart_8250_port *up);
    void (*dl_write)(struct uart_8250_port *up, int value);
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
    return container_of(up, struct uart_8250_port, port);
}

// One row of the type table uart_config, indexed by port type.
struct serial8250_config {
    const char *name;
    unsigned short fifo_size;
    unsigned short tx_loadsz;
    unsigned char fcr;
    unsigned int flags;             // capability bits
};

// Platform data of a "serial8250" device: ended by an entry with flags 0.
struct plat_serial8250_port {
    unsigned long iobase;
    void *membase;
    resource_size_t mapbase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    void *private_data;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char hub6;
    unsigned int flags;
    unsigned int type;
    unsigned int (*serial_in)(struct uart_port *port, int offset);
    void (*serial_out)(struct uart_port *port, int offset, int value);
    void (*set_termios)(struct uart_port *port, struct ktermios *termios,
                        struct ktermios *old);
    int (*handle_irq)(struct uart_port *port);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *port);
};

extern "C" {
extern struct uart_8250_port serial8250_ports[UART_NR];
extern unsigned int nr_uarts;
extern const struct serial8250_config uart_config[];

// A line number, -EINVAL for a zero clock, -ENOSPC without a free slot.
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
                                               unsigned short *capabilities));

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
                               struct ktermios *old);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);

// 0 when IIR shows no interrupt, else 1 once serviced.
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
// These three run with the port's lock held.
unsigned int serial8250_modem_status(struct uart_8250_port *up);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
// DMA of a port with `dma`: taken at start-up (0, -ENODEV, -ENOMEM) and
// released at shutdown; a receive (0 when DMA took it, else an error that
// sends the caller to the character loop) and a transmit (0 or -EBUSY)
// under the port's lock.
int serial8250_request_dma(struct uart_8250_port *p);
void serial8250_release_dma(struct uart_8250_port *p);
int serial8250_rx_dma(struct uart_8250_port *p, unsigned int iir);
int serial8250_tx_dma(struct uart_8250_port *p);

int early_serial_setup(struct uart_port *port);
int serial8250_console_init(void);
int serial8250_init(void);
void serial8250_exit(void);

// Before the machine ends: waits (bounded) until the console line's transmit
// ring and the chip are empty; with interrupts off it sends the rest itself.
void serial8250_console_drain(void);
}
