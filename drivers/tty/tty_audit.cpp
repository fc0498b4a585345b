// Terminal input auditing: the bytes a process reads from its terminals are
// gathered per process in one buffer and written out as one audit record
// whenever the buffer fills, the terminal or input mode changes, a line ends,
// a character is pushed into the input, or the process exits.
#include <tovra/auditsc.h>
#include <tovra/audit.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/tty_driver.h>
#include <tovra/user_namespace.h>

#define TTY_AUDIT_BUF_SIZE 4096     // the line discipline's read buffer

struct tty_audit_buf {
    atomic_t count;
    struct mutex mutex;             // everything below
    int major, minor;               // where the data came from
    unsigned icanon : 1;
    size_t valid;
    unsigned char *data;            // TTY_AUDIT_BUF_SIZE bytes
};

namespace {

struct tty_audit_buf *buf_alloc(int major, int minor, unsigned icanon)
{
    auto *buf = (struct tty_audit_buf *)kmalloc(sizeof(struct tty_audit_buf), GFP_KERNEL);
    if (!buf)
        return nullptr;
    buf->data = (unsigned char *)kmalloc(TTY_AUDIT_BUF_SIZE, GFP_KERNEL);
    if (!buf->data) {
        kfree(buf);
        return nullptr;
    }
    atomic_set(&buf->count, 1);
    mutex_init(&buf->mutex);
    buf->major = major;
    buf->minor = minor;
    buf->icanon = icanon;
    buf->valid = 0;
    return buf;
}

void buf_free(struct tty_audit_buf *buf)
{
    WARN_ON(buf->valid != 0);
    kfree(buf->data);
    kfree(buf);
}

void buf_put(struct tty_audit_buf *buf)
{
    if (atomic_dec_and_test(&buf->count))
        buf_free(buf);
}

void log_data(const char *description, int major, int minor, const unsigned char *data,
              size_t size)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_TTY);
    if (!ab)
        return;
    struct task_struct *tsk = current;
    audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
                     (unsigned)task_pid_nr(tsk), from_kuid(&init_user_ns, current_uid()),
                     from_kuid(&init_user_ns, audit_get_loginuid(tsk)),
                     audit_get_sessionid(tsk), major, minor);
    char name[TASK_COMM_LEN];
    memcpy(name, tsk->comm, TASK_COMM_LEN);
    name[TASK_COMM_LEN - 1] = 0;
    audit_log_untrustedstring(ab, name);
    audit_log_format(ab, " data=");
    audit_log_n_hex(ab, data, size);
    audit_log_end(ab);
}

// Caller holds buf->mutex. Data gathered while auditing is off is dropped.
void buf_push(struct tty_audit_buf *buf)
{
    if (buf->valid == 0)
        return;
    if (audit_enabled)
        log_data("tty", buf->major, buf->minor, buf->data, buf->valid);
    buf->valid = 0;
}

int tty_major(const struct tty_struct *tty) { return tty->driver->major; }
int tty_minor(const struct tty_struct *tty) { return tty->driver->minor_start + tty->index; }

// The process's buffer, referenced; made when missing. NULL when the
// process does not audit terminals or no buffer can be had.
struct tty_audit_buf *buf_get(struct tty_struct *tty, unsigned icanon)
{
    struct signal_struct *sig = current->signal;
    spinlock_t *siglock = &current->sighand->siglock;
    spin_lock_irq(siglock);
    if (!sig->audit_tty) {
        spin_unlock_irq(siglock);
        return nullptr;
    }
    if (struct tty_audit_buf *buf = sig->tty_audit_buf) {
        atomic_inc(&buf->count);
        spin_unlock_irq(siglock);
        return buf;
    }
    spin_unlock_irq(siglock);

    struct tty_audit_buf *fresh = buf_alloc(tty_major(tty), tty_minor(tty), icanon);
    if (!fresh) {
        audit_log_lost("out of memory in TTY auditing");
        return nullptr;
    }
    struct tty_audit_buf *buf = nullptr;
    spin_lock_irq(siglock);
    if (sig->audit_tty) {
        buf = sig->tty_audit_buf;
        if (!buf) {
            sig->tty_audit_buf = buf = fresh;
            fresh = nullptr;
        }
        atomic_inc(&buf->count);
    }
    spin_unlock_irq(siglock);
    if (fresh)
        buf_free(fresh);
    return buf;
}

} // namespace

extern "C" {

void tty_audit_fork(struct signal_struct *sig)
{
    sig->audit_tty = current->signal->audit_tty;
    sig->audit_tty_log_passwd = current->signal->audit_tty_log_passwd;
    sig->tty_audit_buf = nullptr;
}

void tty_audit_exit(void)
{
    spinlock_t *siglock = &current->sighand->siglock;
    spin_lock_irq(siglock);
    struct tty_audit_buf *buf = current->signal->tty_audit_buf;
    current->signal->tty_audit_buf = nullptr;
    spin_unlock_irq(siglock);
    if (!buf)
        return;
    mutex_lock(&buf->mutex);
    buf_push(buf);
    mutex_unlock(&buf->mutex);
    buf_put(buf);
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
    spinlock_t *siglock = &current->sighand->siglock;
    spin_lock_irq(siglock);
    unsigned auditing = current->signal->audit_tty;
    struct tty_audit_buf *buf = current->signal->tty_audit_buf;
    if (buf)
        atomic_inc(&buf->count);
    spin_unlock_irq(siglock);

    int major = tty_major(tty), minor = tty_minor(tty);
    if (buf) {
        mutex_lock(&buf->mutex);
        if (buf->major == major && buf->minor == minor)
            buf_push(buf);
        mutex_unlock(&buf->mutex);
        buf_put(buf);
    }
    if (auditing && audit_enabled) {
        unsigned char c = (unsigned char)ch;
        log_data("ioctl=TIOCSTI", major, minor, &c, 1);
    }
}

int tty_audit_push_current(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    struct sighand_struct *sighand = lock_task_sighand(tsk, &flags);
    if (!sighand)
        return -ESRCH;
    if (!tsk->signal->audit_tty) {
        unlock_task_sighand(tsk, &flags);
        return -EPERM;
    }
    struct tty_audit_buf *buf = tsk->signal->tty_audit_buf;
    if (buf)
        atomic_inc(&buf->count);
    unlock_task_sighand(tsk, &flags);
    if (!buf)
        return 0;
    mutex_lock(&buf->mutex);
    buf_push(buf);
    mutex_unlock(&buf->mutex);
    buf_put(buf);
    return 0;
}

void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon)
{
    if (size == 0)
        return;
    spinlock_t *siglock = &current->sighand->siglock;
    spin_lock_irq(siglock);
    unsigned log_passwd = current->signal->audit_tty_log_passwd;
    spin_unlock_irq(siglock);
    // Canonical input without echo is a password: kept only when asked.
    if (icanon && !(tty->termios.c_lflag & ECHO) && !log_passwd)
        return;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return;

    struct tty_audit_buf *buf = buf_get(tty, icanon);
    if (!buf)
        return;
    mutex_lock(&buf->mutex);
    int major = tty_major(tty), minor = tty_minor(tty);
    if (buf->major != major || buf->minor != minor || buf->icanon != icanon) {
        buf_push(buf);
        buf->major = major;
        buf->minor = minor;
        buf->icanon = icanon;
    }
    const unsigned char *p = (const unsigned char *)data;
    do {
        size_t run = min(size, TTY_AUDIT_BUF_SIZE - buf->valid);
        memcpy(buf->data + buf->valid, p, run);
        buf->valid += run;
        p += run;
        size -= run;
        if (buf->valid == TTY_AUDIT_BUF_SIZE)
            buf_push(buf);
    } while (size != 0);
    mutex_unlock(&buf->mutex);
    buf_put(buf);
}

void tty_audit_push(struct tty_struct *tty)
{
    spinlock_t *siglock = &current->sighand->siglock;
    spin_lock_irq(siglock);
    if (!current->signal->audit_tty) {
        spin_unlock_irq(siglock);
        return;
    }
    struct tty_audit_buf *buf = current->signal->tty_audit_buf;
    if (buf)
        atomic_inc(&buf->count);
    spin_unlock_irq(siglock);
    if (!buf)
        return;
    mutex_lock(&buf->mutex);
    if (buf->major == tty_major(tty) && buf->minor == tty_minor(tty))
        buf_push(buf);
    mutex_unlock(&buf->mutex);
    buf_put(buf);
}

} // extern "C"
