// STANDIN(18): weak stand-ins for the line-discipline layer (ldisc) that
// the terminal core calls, until its owner's definitions are on the
// integration branch.
// Until then no terminal can be opened.
#include <tovra/tty.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(18) ldisc
__weak void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key) {}
__weak void tty_ldisc_begin(void) {}
__weak void tty_ldisc_init(struct tty_struct *tty) {}
__weak void tty_ldisc_deinit(struct tty_struct *tty) {}
__weak struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty) { return nullptr; }
__weak struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty) { return nullptr; }
__weak void tty_ldisc_deref(struct tty_ldisc *ld) {}
__weak int tty_set_ldisc(struct tty_struct *tty, int disc) { return -EINVAL; }
__weak void tty_lock(struct tty_struct *tty) {}
__weak void tty_unlock(struct tty_struct *tty) {}
__weak void tty_buffer_flush(struct tty_struct *tty) {}
__weak extern const struct file_operations tty_ldiscs_proc_fops = {};

}
