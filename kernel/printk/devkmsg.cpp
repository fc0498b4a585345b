// /dev/kmsg: one structured record per read, each opener with its own
// position; writes add records at the user facility.
#include <tovra/kernel.h>
#include <tovra/syslog.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/math64.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/fs.h>
#include <tovra/uio.h>
#include <tovra/uaccess.h>
#include <tovra/kstrtox.h>
#include <tovra/export.h>
#include <uapi/tovra/fcntl.h>
#include "internal.h"

namespace {

constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;

// Appends to a fixed buffer; what does not fit is dropped.
struct record_text {
    char *buf;
    size_t size;
    size_t len;

    void put(char c)
    {
        if (len < size)
            buf[len++] = c;
    }
    // Control bytes, bytes past '~' and the backslash are written as \xNN.
    void put_escaped(unsigned char c)
    {
        if (c < ' ' || c > '~' || c == '\\')
            len += scnprintf(buf + len, size - len, "\\x%02x", c);
        else
            put((char)c);
    }
};

} // namespace

extern "C" {

// One reader of /dev/kmsg; lock keeps its reads in order.
struct devkmsg_user {
    u64 seq;
    u32 idx;
    enum log_flags prev;
    struct mutex lock;
    char buf[CONSOLE_EXT_LOG_MAX];
};

static bool devkmsg_at_end(const struct devkmsg_user *user)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    bool end = user->seq == log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return end;
}

// Formats the record at the reader's position into its buffer and moves on.
// Caller holds logbuf_lock.
static size_t devkmsg_format_locked(struct devkmsg_user *user)
{
    const struct printk_log *msg = log_from_idx(user->idx);
    u64 ts_usec = msg->ts_nsec;
    do_div(ts_usec, 1000);

    // 'c' opens a line of fragments, '+' continues one, '-' is a whole line.
    char cont = '-';
    if ((msg->flags & LOG_CONT) && !(user->prev & LOG_CONT))
        cont = 'c';
    else if ((msg->flags & LOG_CONT) ||
             ((user->prev & LOG_CONT) && !(msg->flags & LOG_PREFIX)))
        cont = '+';

    record_text t = { user->buf, sizeof(user->buf), 0 };
    t.len = scnprintf(t.buf, t.size, "%u,%llu,%llu,%c;", (unsigned)(msg->facility << 3) | msg->level,
                      (unsigned long long)user->seq, (unsigned long long)ts_usec, cont);
    user->prev = (enum log_flags)msg->flags;

    const unsigned char *text = (const unsigned char *)log_text(msg);
    for (u16 i = 0; i < msg->text_len; i++)
        t.put_escaped(text[i]);
    t.put('\n');

    if (msg->dict_len) {
        const unsigned char *dict = (const unsigned char *)log_dict(msg);
        bool line = true;
        for (u16 i = 0; i < msg->dict_len; i++) {
            if (line) {
                t.put(' ');
                line = false;
            }
            if (!dict[i]) {
                t.put('\n');
                line = true;
                continue;
            }
            t.put_escaped(dict[i]);
        }
        t.put('\n');
    }

    user->idx = log_next(user->idx);
    user->seq++;
    return t.len;
}

static ssize_t devkmsg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return -EBADF;

    if (int err = mutex_lock_interruptible(&user->lock))
        return err;

    ssize_t ret;
    size_t len = 0;
    unsigned long flags;
    for (;;) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        if (user->seq != log_next_seq)
            break;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            goto out;
        }
        if (int err = wait_event_interruptible(log_wait, !devkmsg_at_end(user))) {
            ret = err;
            goto out;
        }
    }

    if (user->seq < log_first_seq) {
        // Overwritten before this reader came: say so once, go on at the oldest.
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        ret = -EPIPE;
        goto out;
    }
    len = devkmsg_format_locked(user);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    if (len > count)
        ret = -EINVAL;
    else if (copy_to_user(buf, user->buf, len))
        ret = -EFAULT;
    else
        ret = (ssize_t)len;
out:
    mutex_unlock(&user->lock);
    return ret;
}

static ssize_t devkmsg_writev(struct kiocb *iocb, const struct iovec *iv, unsigned long count,
                              loff_t pos)
{
    size_t len = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (iv[i].iov_len > LOG_LINE_MAX || len + iv[i].iov_len > LOG_LINE_MAX)
            return -EINVAL;
        len += iv[i].iov_len;
    }

    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;

    char *p = buf;
    for (unsigned long i = 0; i < count; i++) {
        if (copy_from_user(p, iv[i].iov_base, iv[i].iov_len)) {
            kfree(buf);
            return -EFAULT;
        }
        p += iv[i].iov_len;
    }
    buf[len] = '\0';

    // "<N>" gives level N & 7 and, when N >> 3 is set, facility N >> 3;
    // anything else is the user facility at the default level.
    int level = LOGLEVEL_DEFAULT;
    int facility = 1;
    char *line = buf;
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp != line + 1 && endp[0] == '>') {
            level = (int)(u & 7);
            // A facility the record's byte cannot hold would wrap, to the
            // kernel's own 0 among others: such writers stay user messages.
            if ((u >> 3) && (u >> 3) <= 0xff)
                facility = (int)(u >> 3);
            line = endp + 1;
        }
    }
    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(buf);
    return (ssize_t)len;
}

static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return -EBADF;
    if (offset)
        return -ESPIPE;

    loff_t ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    switch (whence) {
    case SEEK_SET:
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        break;
    case SEEK_DATA:
        // Where read-all starts: the clear mark.
        user->idx = clear_idx;
        user->seq = clear_seq;
        break;
    case SEEK_END:
        user->idx = log_next_idx;
        user->seq = log_next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

static unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return POLLERR | POLLNVAL;

    poll_wait(file, &log_wait, wait);

    unsigned int ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    if (user->seq < log_next_seq) {
        // Records were lost under this reader.
        if (user->seq < log_first_seq)
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        else
            ret = POLLIN | POLLRDNORM;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

static int devkmsg_open(struct inode *inode, struct file *file)
{
    // Writers need no position and no right to read.
    if ((file->f_flags & O_ACCMODE) == O_WRONLY)
        return 0;

    if (int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER))
        return err;

    auto *user = (struct devkmsg_user *)kmalloc(sizeof(struct devkmsg_user), GFP_KERNEL);
    if (!user)
        return -ENOMEM;
    mutex_init(&user->lock);
    user->prev = (enum log_flags)0;

    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    file->private_data = user;
    return 0;
}

static int devkmsg_release(struct inode *inode, struct file *file)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return 0;
    mutex_destroy(&user->lock);
    kfree(user);
    return 0;
}

const struct file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .aio_write = devkmsg_writev,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

} // extern "C"
