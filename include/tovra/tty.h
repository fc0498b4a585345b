#pragma once

// ---- ntty: the standard line discipline (drivers/tty/n_tty.cpp) ----
#include <tovra/types.h>

struct tty_struct;
struct tty_ldisc_ops;

extern "C" {
// Operations table of discipline 0; registered by the registry at start-up.
extern struct tty_ldisc_ops tty_ldisc_N_TTY;

// Copies the standard discipline's table into another discipline's table
// and clears owner, refcount and flags, so it can override single entries.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

// 1 when the current task blocks sig or ignores it. Job-control checks use it.
int is_ignored(int sig);

// Drops all buffered input and echo state; takes termios_rwsem for writing
// (it is also the discipline's flush_buffer operation).
void n_tty_flush_buffer(struct tty_struct *tty);

// Reports a read flush to a packet-mode pseudo-terminal partner.
void n_tty_packet_mode_flush(struct tty_struct *tty);
}
// ---- end ntty ----
