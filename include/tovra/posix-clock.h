#pragma once
// Clocks behind character devices: a driver's clock opened as a device
// file is reached through the POSIX clock and timer calls with the id
// (~fd << 3) | 3. The object lives while files are open, also after the
// driver unregistered it.
#include <tovra/types.h>
#include <tovra/cdev.h>
#include <tovra/kobject.h>
#include <tovra/kref.h>
#include <tovra/rwsem.h>
#include <tovra/time.h>
#include <tovra/user_ptr.h>

struct file;
struct k_itimer;
struct itimerspec;
struct timex;
struct vm_area_struct;
struct poll_table_struct;
struct module;
struct posix_clock;

struct posix_clock_operations {
    struct module *owner;
    int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
    int (*clock_gettime)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_getres)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_settime)(struct posix_clock *pc, const struct timespec *ts);
    int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
    int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
    void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec *tsp);
    int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags,
                         struct itimerspec *tsp, struct itimerspec *old);
    int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
    long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
    int (*open)(struct posix_clock *pc, fmode_t f_mode);
    unsigned int (*poll)(struct posix_clock *pc, struct file *file,
                         struct poll_table_struct *wait);
    int (*release)(struct posix_clock *pc);
    ssize_t (*read)(struct posix_clock *pc, unsigned int flags, user_ptr<char> buf, size_t cnt);
};

struct posix_clock {
    struct posix_clock_operations ops;
    struct cdev cdev;
    struct kref kref;           // one for the registration, one per open file
    struct rw_semaphore rwsem;  // readers: every operation; writer: unregistration
    bool zombie;                // the driver unregistered it
    void (*release)(struct posix_clock *clk);
    // Parent of cdev: an open file's cdev reference outlives the file's
    // release, so release runs only when both kref and cdev let go.
    struct kobject kobj;
};

extern "C" {
int posix_clock_register(struct posix_clock *clk, dev_t devid);
void posix_clock_unregister(struct posix_clock *clk);
}
