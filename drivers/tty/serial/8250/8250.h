#pragma once
// Internals shared by the 8250 driver's files.
#include <tovra/serial_8250.h>
#include <tovra/serial_core.h>
#include <tovra/spinlock.h>
#include <tovra/irqreturn.h>
#include <tovra/pause_point.h>

struct console;

static inline unsigned int serial_in(struct uart_8250_port *up, int offset)
{
    return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
    up->port.serial_out(&up->port, offset, value);
}

static inline int serial_dl_read(struct uart_8250_port *up)
{
    return up->dl_read(up);
}

static inline void serial_dl_write(struct uart_8250_port *up, int value)
{
    up->dl_write(up, value);
}

// The number after "ttyS" in this driver's messages.
static inline int serial_index(struct uart_port *port)
{
    return (int)port->line;
}

// The port's register lock. It is a sleeping lock; where sleeping is not
// allowed (interrupts off, an oops, a SysRq key) the console only tries it.
class port_lock_guard {
public:
    explicit port_lock_guard(struct uart_port *port) : port_(port) { spin_lock(&port_->lock); }
    ~port_lock_guard() { spin_unlock(&port_->lock); }
    port_lock_guard(const port_lock_guard &) = delete;
    port_lock_guard &operator=(const port_lock_guard &) = delete;
private:
    struct uart_port *port_;
};

extern "C" {
extern const struct uart_ops serial8250_pops;
extern struct uart_driver serial8250_reg;
extern struct console serial8250_console;
extern unsigned int skip_txen_test;
extern unsigned long probe_rsa[4];
extern unsigned int probe_rsa_count;

void set_io_from_upio(struct uart_8250_port *up);
void serial8250_fill_from_type(struct uart_8250_port *up);
void serial8250_timeout(unsigned long data);
void serial8250_backup_timeout(unsigned long data);
int serial8250_default_handle_irq(struct uart_port *port);
int exar_handle_irq(struct uart_port *port);
void serial8250_clear_fifos(struct uart_8250_port *p);
void wait_for_xmitr(struct uart_8250_port *up, int bits);
unsigned int serial_icr_read(struct uart_8250_port *up, int offset);
void serial_icr_write(struct uart_8250_port *up, int offset, int value);
int serial8250_request_std_resource(struct uart_8250_port *up);
void serial8250_release_std_resource(struct uart_8250_port *up);
int serial8250_request_rsa_resource(struct uart_8250_port *up);
void serial8250_release_rsa_resource(struct uart_8250_port *up);
void serial8250_config_port(struct uart_port *port, int flags);
int size_fifo(struct uart_8250_port *up);
unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p);
// Interrupt chains, in 8250_core.cpp.
int serial_link_irq_chain(struct uart_8250_port *up);
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
void serial_unlink_irq_chain(struct uart_8250_port *up);
// The handler of a chain, and the chain record of a line (its cookie), or
// nullptr: for the tests.
irqreturn_t serial8250_interrupt(int irq, void *dev_id);
void *serial8250_irq_chain(int irq);
unsigned int serial8250_poll_interval(struct uart_8250_port *up);
// Slots, in 8250_core.cpp.
void serial8250_console_ports_init(void);
int serial8250_find_port(struct uart_port *p);
// The early console's hand-over, in 8250_early.cpp.
int serial8250_find_port_for_earlycon(void);
#define EARLYCON_OPTIONS_LEN 16
int early_serial8250_parse(struct uart_port *port, char *opts, unsigned int *baud,
                           const char *options);
unsigned int early_serial8250_divisor(unsigned int uartclk, unsigned int baud);
}
// Tests only: start_tx has found THRI off under the port lock.
extern pause_point_of<struct uart_8250_port *> start_tx_pause;
