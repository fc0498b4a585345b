#pragma once
// Line disciplines: the registry of discipline kinds, the per-terminal
// instance, the reference protocol that keeps a discipline from changing
// while it is in use, and the line-discipline semaphore behind it.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock_types.h>
#include <tovra/user_ptr.h>

struct tty_struct;
struct file;
struct ktermios;
struct module;
struct poll_table_struct;
struct task_struct;
struct lock_class_key;
struct file_operations;

// N_TTY is the built-in discipline; others may register under 1..29.
#ifndef N_TTY
#define N_TTY 0
#endif

#define NR_LDISCS       30    // valid numbers are 0..29
#define TTY_LDISC_MAGIC 0x5403

// count: low 16 bits count active holders and attempts in progress; the
// whole value drops by 0x10000 for every waiter and for an active writer.
#define LDSEM_UNLOCKED     0L
#define LDSEM_ACTIVE_MASK  0x0000FFFFL
#define LDSEM_ACTIVE_BIAS  1L
#define LDSEM_WAIT_BIAS    (-0x10000L)
#define LDSEM_READ_BIAS    LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS   (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

struct ld_semaphore {
    long count;                 // signed 32 bits on this machine
    raw_spinlock_t wait_lock;   // guards the two lists and wait_readers
    unsigned int wait_readers;  // readers queued on read_wait
    struct list_head read_wait;
    struct list_head write_wait;
};
static_assert(sizeof(long) == 4);

struct tty_ldisc_ops {
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(struct tty_struct *tty);
    void (*close)(struct tty_struct *tty);
    void (*flush_buffer)(struct tty_struct *tty);
    ssize_t (*chars_in_buffer)(struct tty_struct *tty);
    ssize_t (*read)(struct tty_struct *tty, struct file *file, user_ptr<unsigned char> buf,
                    size_t nr);
    ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf,
                     size_t nr);
    int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd,
                         unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
    unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
    int (*hangup)(struct tty_struct *tty);
    // The caller bounds count by receive_room; all of it must be taken.
    void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
    void (*write_wakeup)(struct tty_struct *tty);
    void (*dcd_change)(struct tty_struct *tty, unsigned int status);
    void (*fasync)(struct tty_struct *tty, int on);
    // Returns how many of the count bytes were taken.
    int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
    struct module *owner;
    int refcount;   // instances and lookups in progress, under tty_ldiscs_lock
};

struct tty_ldisc {
    struct tty_ldisc_ops *ops;
    struct tty_struct *tty;
};

extern "C" {
// Semaphore. Down calls return 1 when the lock is held, 0 on time-out;
// timeouts are in jiffies, MAX_SCHEDULE_TIMEOUT meaning no limit.
void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

// Registry.
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
void tty_ldisc_begin(void);
extern struct tty_ldisc_ops tty_ldisc_N_TTY;   // N_TTY's table, defined by N_TTY

// References of a terminal's discipline. ref_wait may sleep; ref never does
// and returns nullptr while a change, hangup or release holds the discipline.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);

// Changing, setting up and tearing down.
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_hangup(struct tty_struct *tty);   // terminal lock held
void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
void tty_ldisc_flush(struct tty_struct *tty);

// The terminal lock, and the pair form (lower address first).
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_pair(struct tty_struct *tty, struct tty_struct *tty2);
void tty_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2);

// /proc/tty/ldiscs.
extern const struct file_operations tty_ldiscs_proc_fops;
}

#define init_ldsem(sem) __init_ldsem((sem), #sem, nullptr)
