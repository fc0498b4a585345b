// STANDIN(18): weak stand-ins for the line-discipline layer (ldisc) and the
// open/release/job-control/settings code (ttyjob) that the terminal core
// calls, until their owners' definitions are on the integration branch.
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

// STANDIN(18) ttyjob
__weak int tty_open(struct inode *inode, struct file *filp) { return -ENODEV; }
__weak int tty_release(struct inode *inode, struct file *filp) { return 0; }
__weak int tty_fasync(int fd, struct file *filp, int on) { return 0; }
__weak void do_tty_hangup(struct work_struct *work) {}
__weak void do_SAK_work(struct work_struct *work) {}
__weak int tty_check_change(struct tty_struct *tty) { return 0; }
__weak void tty_wait_until_sent(struct tty_struct *tty, long timeout) {}
__weak void __proc_set_tty(struct task_struct *task, struct tty_struct *tty) {}
__weak void session_clear_tty(struct pid *session) {}
__weak void no_tty(void) {}
__weak void tty_vhangup(struct tty_struct *tty) {}
__weak struct pid *tty_get_pgrp(struct tty_struct *tty) { return nullptr; }
__weak speed_t tty_termios_baud_rate(const struct ktermios *termios) { return 38400; }
__weak speed_t tty_termios_input_baud_rate(const struct ktermios *termios) { return 38400; }
}
