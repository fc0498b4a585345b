#pragma once
// Terminals: one open line of a terminal driver, with its line discipline,
// settings, window size, job-control state and open files.
// Lock order: tty_mutex, ldisc_sem (write side, lower address first),
// the terminal lock (pairs lower address first), termios_rwsem, ctrl_lock;
// a caller's siglock nests inside the terminal lock and outside ctrl_lock.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/user_ptr.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/termbits.h>
#include <tovra/termios.h>
#include <tovra/tty_driver.h>
#include <tovra/tty_ldisc.h>
#include <tovra/tty_port.h>

struct device;
struct class_;
struct file_operations;
struct file;
struct inode;
struct pid;
struct fasync_struct;
struct termiox;
struct task_struct;
struct poll_table_struct;

// --- Terminal core: objects, drivers, read/write/ioctl dispatch ---

#define TTY_MAGIC               0x5401
#ifndef TTY_LDISC_MAGIC
#define TTY_LDISC_MAGIC         0x5403
#endif
#define TTY_MAGIC_FREED         0xDEADDEAD

// Bits of tty_struct.flags, changed with atomic bit operations.
#define TTY_THROTTLED           0
#define TTY_IO_ERROR            1
#define TTY_OTHER_CLOSED        2
#define TTY_EXCLUSIVE           3
#define TTY_DO_WRITE_WAKEUP     5
#define TTY_CLOSING             7
#define TTY_LDISC_OPEN          11
#define TTY_PTY_LOCK            16
#define TTY_NO_WRITE_SPLIT      17
#define TTY_HUPPED              18
#define TTY_HUPPING             21
#define TTY_LDISC_HALTED        22

// tty_struct.flow_change
#define TTY_FLOW_NO_CHANGE      0
#define TTY_THROTTLE_SAFE       1
#define TTY_UNTHROTTLE_SAFE     2

// Write chunks handed to the line discipline.
#define TTY_WRITE_CHUNK         2048
#define TTY_WRITE_CHUNK_NOSPLIT 65536
#define TTY_WRITE_BUF_MIN       1024

#define TTY_NAME_LEN            64

struct tty_struct {
    int magic;                          // TTY_MAGIC while valid
    struct kref kref;                   // the last put queues the release work
    struct device *dev;                 // class device, referenced
    struct tty_driver *driver;          // referenced
    const struct tty_operations *ops;
    int index;
    struct ld_semaphore ldisc_sem;      // guards ldisc
    struct tty_ldisc *ldisc;
    struct mutex atomic_write_lock;     // one writer at a time; guards write_buf/write_cnt
    struct mutex legacy_mutex;          // the terminal lock (tty_lock)
    struct mutex throttle_mutex;
    struct rw_semaphore termios_rwsem;  // guards termios
    struct mutex winsize_mutex;         // guards winsize
    spinlock_t ctrl_lock;               // pgrp, session, stopped, ctrl_status
    struct ktermios termios;
    struct ktermios termios_locked;
    struct termiox *termiox;
    char name[TTY_NAME_LEN];
    struct pid *pgrp;
    struct pid *session;
    unsigned long flags;
    int count;                          // opens
    struct winsize winsize;
    unsigned long stopped:1,
                  hw_stopped:1,
                  flow_stopped:1,
                  packet:1;
    unsigned char ctrl_status;          // TIOCPKT_* status for the peer
    unsigned int receive_room;
    int flow_change;
    struct tty_struct *link;            // pseudo-terminal partner
    struct fasync_struct *fasync;
    int alt_speed;
    wait_queue_head_t write_wait;
    wait_queue_head_t read_wait;
    struct work_struct hangup_work;     // hangup, and at the last put the release
    void *disc_data;
    void *driver_data;
    struct list_head tty_files;         // tty_file_private entries, under tty_files_lock
    unsigned long closing:1;
    unsigned char *write_buf;
    int write_cnt;
    struct work_struct SAK_work;
    struct tty_port *port;
};

// Private data of each open terminal file.
struct tty_file_private {
    struct tty_struct *tty;
    struct file *file;
    struct list_head list;
};

extern "C" {
extern struct mutex tty_mutex;
extern spinlock_t tty_files_lock;
extern struct class_ *tty_class;
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
// Console redirection (TIOCCONS): the target file, referenced.
extern spinlock_t redirect_lock;
extern struct file *redirect;

// Objects and drivers.
struct tty_struct *alloc_tty_struct(void);
void initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx);
void deinitialize_tty_struct(struct tty_struct *tty);
void free_tty_struct(struct tty_struct *tty);
int tty_init_termios(struct tty_struct *tty);
void tty_free_termios(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int check_tty_count(struct tty_struct *tty, const char *routine);
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty);
struct tty_struct *tty_pair_get_pty(struct tty_struct *tty);
void tty_default_fops(struct file_operations *fops);
dev_t tty_devnum(struct tty_struct *tty);
ssize_t tty_line_name(struct tty_driver *driver, int index, char *p);
const char *tty_name(const struct tty_struct *tty, char *buf);
char *tty_devnode(struct device *dev, umode_t *mode);
int tty_class_init(void);
int tty_init(void);
void console_init(void);
// The terminal of an open terminal file.
struct tty_struct *file_tty(struct file *file);

// File operations and the paths behind them.
ssize_t tty_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *file, user_ptr<const char> buf, size_t count,
                             loff_t *ppos);
unsigned int tty_poll(struct file *file, struct poll_table_struct *wait);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_put_char(struct tty_struct *tty, unsigned char ch);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int send_break(struct tty_struct *tty, unsigned int duration);

// Test hook: sees every byte user space writes through /dev/console files,
// in the writer's context with the terminal's write lock held; NULL
// removes it.
typedef void (*console_dev_tap_t)(const char *buf, size_t len);
void console_dev_set_tap(console_dev_tap_t tap);
}

static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
    if (tty)
        kref_get(&tty->kref);
    return tty;
}

// --- end of the terminal core ---

// --- Open, release, hang-up, controlling terminals, settings ---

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
// --- end of open, hang-up and settings ---

// ---- N_TTY: the standard line discipline (drivers/tty/n_tty.cpp) ----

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
// ---- end of N_TTY ----
