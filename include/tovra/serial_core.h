#pragma once
// The serial core: turns a UART driver into a terminal driver. A driver
// describes itself in a uart_driver and each port in a uart_port with its
// uart_ops; the core keeps one uart_state per line (transmit ring, the
// line's tty_port, power state) and gives drivers helpers for their
// interrupt paths, speed math and consoles.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/tty_port.h>
#include <uapi/tovra/serial.h>
#include <uapi/tovra/ioctls.h>

// The line's tty_port is suspended with its port (uart_suspend_port).
#ifndef ASYNCB_SUSPENDED
#define ASYNCB_SUSPENDED 30
#define ASYNC_SUSPENDED (1U << ASYNCB_SUSPENDED)
#endif

struct module;
struct console;
struct device;
struct ktermios;
struct tty_driver;
struct tty_struct;
struct uart_port;
struct uart_state;

// Power states handed to the pm operations.
enum uart_pm_state {
    UART_PM_STATE_ON = 0,
    UART_PM_STATE_OFF = 3,
    UART_PM_STATE_UNDEFINED = 4,    // set when a port is bound
};

// A ring of bytes; the size is a power of two known to the user.
struct circ_buf {
    char *buf;
    int head;                       // next write index
    int tail;                       // next read index
};

#define CIRC_CNT(head, tail, size)   (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))

#define UART_XMIT_SIZE 4096         // one page per open line
#define WAKEUP_CHARS   256          // drivers wake writers below this many pending

// Access methods (iotype); 2 to 5 are memory-mapped.
#define UPIO_PORT   0
#define UPIO_HUB6   1
#define UPIO_MEM    2
#define UPIO_MEM32  3
#define UPIO_MEM4K  4               // memory-mapped, claims a 4096-byte window
#define UPIO_MEMX   5

// Probe flags of config_port.
#define UART_CONFIG_TYPE 0x1
#define UART_CONFIG_IRQ  0x2

// Port flags (uart_port.flags).
typedef u32 upf_t;
#define UPF_FOURPORT        0x00000002u
#define UPF_SAK             0x00000004u
#define UPF_SPD_HI          0x00000010u
#define UPF_SPD_VHI         0x00000020u
#define UPF_SPD_CUST        0x00000030u
#define UPF_SPD_SHI         0x00001000u
#define UPF_SPD_WARP        0x00001010u
#define UPF_SPD_MASK        0x00001030u
#define UPF_SKIP_TEST       0x00000040u
#define UPF_AUTO_IRQ        0x00000080u
#define UPF_HARDPPS_CD      0x00000800u
#define UPF_LOW_LATENCY     0x00002000u
#define UPF_BUGGY_UART      0x00004000u
#define UPF_NO_TXEN_TEST    0x00008000u
#define UPF_MAGIC_MULTIPLIER 0x00010000u
#define UPF_HARD_FLOW       0x00200000u
#define UPF_SOFT_FLOW       0x00400000u
#define UPF_CONS_FLOW       0x00800000u
#define UPF_SHARE_IRQ       0x01000000u
#define UPF_EXAR_EFR        0x02000000u
#define UPF_BUG_THRE        0x04000000u
#define UPF_FIXED_TYPE      0x08000000u
#define UPF_BOOT_AUTOCONF   0x10000000u
#define UPF_FIXED_PORT      0x20000000u
#define UPF_DEAD            0x40000000u
#define UPF_IOREMAP         0x80000000u
#define UPF_CHANGE_MASK     0x00017FFFu // a privileged settings request may change these
#define UPF_USR_MASK        0x00003030u // an unprivileged one only these

// Counters of one port; the order is the counter request's.
struct uart_icount {
    u32 cts;
    u32 dsr;
    u32 rng;
    u32 dcd;
    u32 rx;
    u32 tx;
    u32 frame;
    u32 overrun;
    u32 parity;
    u32 brk;
    u32 buf_overrun;
};

// Port operations a UART driver supplies. Unless said, the core calls them
// with the port's lock held.
struct uart_ops {
    unsigned int (*tx_empty)(struct uart_port *port);   // without lock; TIOCSER_TEMT or 0
    void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(struct uart_port *port);
    void (*stop_tx)(struct uart_port *port);
    void (*start_tx)(struct uart_port *port);
    void (*throttle)(struct uart_port *port);
    void (*unthrottle)(struct uart_port *port);
    void (*send_xchar)(struct uart_port *port, char ch);
    void (*stop_rx)(struct uart_port *port);
    void (*enable_ms)(struct uart_port *port);
    void (*break_ctl)(struct uart_port *port, int ctl);     // line mutex only
    int (*startup)(struct uart_port *port);                 // line mutex only
    void (*shutdown)(struct uart_port *port);               // line mutex only
    void (*flush_buffer)(struct uart_port *port);
    void (*set_termios)(struct uart_port *port, struct ktermios *termios,
                        struct ktermios *old);
    void (*set_ldisc)(struct uart_port *port, int ldisc);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
    const char *(*type)(struct uart_port *port);
    void (*release_port)(struct uart_port *port);
    int (*request_port)(struct uart_port *port);
    void (*config_port)(struct uart_port *port, int flags);
    int (*verify_port)(struct uart_port *port, struct serial_struct *ser);
    int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

// One port, owned by its UART driver.
struct uart_port {
    spinlock_t lock;                // registers, xmit, icount, mctrl, x_char, stopped bits
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(struct uart_port *port, int offset);
    void (*serial_out)(struct uart_port *port, int offset, int value);
    void (*set_termios)(struct uart_port *port, struct ktermios *termios,
                        struct ktermios *old);
    int (*handle_irq)(struct uart_port *port);
    void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *port);
    unsigned int irq;               // 0: polled
    unsigned long irqflags;
    unsigned int uartclk;           // Hz; base baud is uartclk / 16
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;           // UPIO_*
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    struct uart_state *state;
    struct uart_icount icount;
    struct console *cons;
    unsigned long sysrq;            // jiffies deadline of an armed SysRq; 0 none
    upf_t flags;
    unsigned int mctrl;             // TIOCM_* outputs
    unsigned int timeout;           // jiffies to send a full FIFO, plus slack
    unsigned int type;              // PORT_*
    const struct uart_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    phys_addr_t mapbase;
    struct device *dev;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char irq_wake;
    void *private_data;
};

// One line of a UART driver.
struct uart_state {
    struct tty_port port;           // mutex: the line mutex; lock: open counts
    enum uart_pm_state pm_state;
    struct circ_buf xmit;           // UART_XMIT_SIZE bytes, or none while closed
    struct uart_port *uart_port;    // the bound port, or none
};

// One UART driver.
struct uart_driver {
    struct module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    struct console *cons;
    struct uart_state *state;       // nr lines, while registered
    struct tty_driver *tty_driver;
};

static inline int uart_circ_chars_pending(const struct circ_buf *c)
{
    return CIRC_CNT(c->head, c->tail, UART_XMIT_SIZE);
}

static inline int uart_circ_chars_free(const struct circ_buf *c)
{
    return CIRC_SPACE(c->head, c->tail, UART_XMIT_SIZE);
}

static inline bool uart_circ_empty(const struct circ_buf *c)
{
    return c->head == c->tail;
}

static inline void uart_circ_clear(struct circ_buf *c)
{
    c->head = c->tail = 0;
}

extern "C" {
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
                                struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);

// Interrupt-path helpers; called with the port's lock held.
void uart_write_wakeup(struct uart_port *port);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);
// True while the line's terminal is stopped (by a STOP character, a stop
// request or hardware flow control): drivers then send nothing from the ring.
bool uart_tx_stopped(struct uart_port *port);

// Console helpers.
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *port, int ch));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
                     int bits, int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);

int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);
}
