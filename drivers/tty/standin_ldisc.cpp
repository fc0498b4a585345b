// STANDIN(18): weak stand-in for N_TTY's operations table that the
// discipline code uses, until its owner's definition is on the integration
// branch.
#include <tovra/tty.h>
#include <tovra/compiler.h>

extern "C" {

// STANDIN(18) ntty: tty_ldisc_N_TTY
__weak struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
};

} // extern "C"
