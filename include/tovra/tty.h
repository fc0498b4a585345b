#pragma once

// --- ttyjob: open, release, hang-up, controlling terminals, settings ---
#include <tovra/termios.h>

struct tty_struct;
struct tty_driver;
struct file;
struct inode;
struct pid;
struct task_struct;
struct work_struct;

extern "C" {
// Opening and closing (file operations of every terminal device).
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
int tty_fasync(int fd, struct file *filp, int on);
// Creates, installs and opens the discipline of a new terminal; returned
// locked (tty_lock). Error pointer on failure.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void release_tty(struct tty_struct *tty, int idx);           // tty_mutex held
int tty_alloc_file(struct file *filp);
void tty_add_file(struct tty_struct *tty, struct file *filp);
void tty_free_file(struct file *filp);

// Hang-up: tty_hangup queues it, tty_vhangup does it now.
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void __tty_hangup(struct tty_struct *tty, int exit_session);
void do_tty_hangup(struct work_struct *work);
int tty_hung_up_p(struct file *filp);

// Secure attention key.
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void do_SAK_work(struct work_struct *work);

// Controlling terminals and job control.
void disassociate_ctty(int on_exit);
void no_tty(void);
void __proc_set_tty(struct task_struct *task, struct tty_struct *tty);  // siglock held
void proc_clear_tty(struct task_struct *task);
void session_clear_tty(struct pid *session);                           // tasklist read-locked
struct tty_struct *get_current_tty(void);   // referenced, or null
struct pid *tty_get_pgrp(struct tty_struct *tty);   // referenced, or null
int tty_check_change(struct tty_struct *tty);       // 0, -EIO or -ERESTARTSYS

// Settings, flow and queue control; the driver wrappers of disciplines.
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);      // 0 done, 1 retry
int tty_unthrottle_safe(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);     // 0: no limit
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int tty_mode_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
}
// --- end ttyjob ---
