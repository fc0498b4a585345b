#pragma once
// 8250 UARTs on PCI cards: the layout of a card, the per-card state, and the
// port set-up the drivers of combined serial and parallel cards share.
#include <tovra/types.h>

struct pci_dev;
struct uart_8250_port;
struct serial_private;
struct uart_port;
struct ktermios;

// Bits of pciserial_board.flags.
#define FL_BASE_MASK        0x0007  // the first BAR
#define FL_BASE_BARS        0x0008  // one BAR per port instead of one offset per port
#define FL_NOIRQ            0x0080  // polled: the card's interrupt is unusable
#define FL_REGION_SZ_CAP    0x0100  // the BAR's size caps the port count
#define FL_GET_BASE(x)      ((x) & FL_BASE_MASK)

struct pciserial_board {
    unsigned int flags;
    unsigned int num_ports;
    unsigned int base_baud;
    unsigned int uart_offset;
    unsigned int reg_shift;
    unsigned int first_offset;
};

struct pci_serial_quirk {
    u32 vendor, device, subvendor, subdevice;
    int (*probe)(struct pci_dev *dev);
    int (*init)(struct pci_dev *dev);
    int (*setup)(struct serial_private *priv, const struct pciserial_board *board,
                 struct uart_8250_port *port, int idx);
    void (*exit)(struct pci_dev *dev);
};

struct serial_private {
    struct pci_dev *dev;
    unsigned int nr;                    // ports registered
    void __iomem *remapped_bar[6];      // each mapped once, on first use
    const struct pci_serial_quirk *quirk;
    int line[];                         // 8250 line of each port, < 0 failed
};

// Port I/O of the card set-ups that probe registers.
struct serial_pci_io {
    u8 (*inb)(u16 port);
    void (*outb)(u8 v, u16 port);
    u32 (*inl)(u16 port);
    void (*outl)(u32 v, u16 port);
};

extern "C" {
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);

// For the tests: the layout guess of a class-matched card (0 or a negative
// error; board is filled in), and the quirk a device gets.
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);
const struct pci_serial_quirk *find_quirk(struct pci_dev *dev);
extern struct pci_driver serial_pci_driver;
extern const struct serial_pci_io *serial_pci_io;
// The BYT UART's clock divider and flow-control override for a line
// setting, as its termios hook programs them.
void byt_set_clock(struct uart_port *p, const struct ktermios *termios);
}
