// STANDIN(18): weak stand-ins for the open-path calls of the job-control
// area (ttyjob) that /dev/ptmx uses, until their owner's definitions are on
// the integration branch. Until then /dev/ptmx refuses to open.
#include <tovra/tty.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(18) ttyjob
__weak int tty_alloc_file(struct file *filp) { return -ENODEV; }
__weak void tty_add_file(struct tty_struct *tty, struct file *filp) {}
__weak void tty_free_file(struct file *filp) {}
__weak struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    return static_cast<struct tty_struct *>(ERR_PTR(-ENODEV));
}
}
