#pragma once
// Shared between the serial core's files; not for UART drivers.
struct uart_driver;
struct uart_state;
struct uart_port;
struct tty_struct;
struct ktermios;

namespace serial_internal {

// c_cflag of a console line from its parsed options (uart_set_options).
unsigned int console_cflag(int baud, int parity, int bits, int flow);

// The waits of uart_wait_until_sent, in ticks: the sleep between looks at
// the transmitter and the longest wait in all, from the port's transmit
// timeout and FIFO size (not 0) and the caller's timeout (0 or less: none).
// The limit fits jiffies + offset comparisons.
struct send_wait {
    unsigned long char_time, limit;
};
send_wait wait_until_sent_bounds(unsigned int port_timeout, unsigned int fifosize, int timeout);

// Line mutex held for the three below.
int startup(struct tty_struct *tty, struct uart_state *state, bool raise_lines);
void shutdown(struct tty_struct *tty, struct uart_state *state);
void change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old);

bool is_console(struct uart_port *port);
void change_pm(struct uart_state *state, int pm_state);

}

// Tests: called once the /proc listing has taken a line's port.
extern void (*uart_proc_line_hook)(struct uart_state *state);
