// The syslog actions: one shared, consuming reader position (the system
// call and /proc/kmsg), read-all from the clear mark, and the console level.
#include <tovra/kernel.h>
#include <tovra/syslog.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/mutex.h>
#include <tovra/uaccess.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include "internal.h"

extern "C" {
// The console level before the console-off action; -1 when none is saved.
int saved_console_loglevel = -1;
}

// The console-level actions test the saved level and then change it and
// the level: two callers interleaving would save the minimum as the level
// to restore, for good.
static DEFINE_MUTEX(syslog_level_mutex);

namespace {

// Formatting buffer of a reader: one record with its prefix.
constexpr size_t SYSLOG_TEXT_MAX = LOG_LINE_MAX + PREFIX_MAX;
// Rounds of read-all that may be spoiled by the ring moving under it.
constexpr int READ_ALL_ATTEMPTS = 10;
// Read-all lets interrupts in after this many records.
constexpr int READ_ALL_BATCH = 6;

class logbuf_guard_irq {
public:
    logbuf_guard_irq() { raw_spin_lock_irq(&logbuf_lock); }
    ~logbuf_guard_irq() { raw_spin_unlock_irq(&logbuf_lock); }
    logbuf_guard_irq(const logbuf_guard_irq &) = delete;
    logbuf_guard_irq &operator=(const logbuf_guard_irq &) = delete;
    void drop() { raw_spin_unlock_irq(&logbuf_lock); }
    void retake() { raw_spin_lock_irq(&logbuf_lock); }
};

// Records the syslog reader lost to overwriting are skipped. Caller holds
// logbuf_lock.
void syslog_catch_up_locked()
{
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = (enum log_flags)0;
        syslog_partial = 0;
    }
}

bool syslog_has_unread()
{
    logbuf_guard_irq g;
    return syslog_seq != log_next_seq;
}

bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

// Consuming read: whole records while they fit; a record larger than what
// is left of the first call's room is delivered in parts.
int syslog_print(user_ptr<char> buf, int size)
{
    char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
    if (!text)
        return -ENOMEM;

    int len = 0;
    while (size > 0) {
        size_t n, skip;
        {
            logbuf_guard_irq g;
            syslog_catch_up_locked();
            if (syslog_seq == log_next_seq)
                break;

            skip = syslog_partial;
            struct printk_log *msg = log_from_idx(syslog_idx);
            n = msg_print_text(msg, syslog_prev, true, text, SYSLOG_TEXT_MAX);
            if (skip > n)       // the record's text changed (time stamps toggled)
                skip = n;
            if (n - skip <= (size_t)size) {
                syslog_idx = log_next(syslog_idx);
                syslog_seq++;
                syslog_prev = (enum log_flags)msg->flags;
                n -= skip;
                syslog_partial = 0;
            } else if (!len) {
                n = size;
                syslog_partial += n;
            } else {
                n = 0;
            }
        }
        if (!n)
            break;
        if (copy_to_user(buf, text + skip, n)) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += n;
        size -= n;
        buf += n;
    }
    kfree(text);
    return len;
}

// One step of a walk over the ring; returns false when the walk's
// position was overwritten while the lock was dropped.
struct ring_walk {
    u64 seq;
    u32 idx;
    enum log_flags prev;
    int steps;

    void start(u64 s, u32 i)
    {
        seq = s;
        idx = i;
        prev = (enum log_flags)0;
    }
    struct printk_log *advance()
    {
        struct printk_log *msg = log_from_idx(idx);
        idx = log_next(idx);
        seq++;
        prev = (enum log_flags)msg->flags;
        return msg;
    }
    // Lets interrupts in now and then; false when the clear mark fell
    // behind the ring meanwhile.
    bool breathe(logbuf_guard_irq &g)
    {
        if (++steps % READ_ALL_BATCH)
            return true;
        g.drop();
        g.retake();
        return clear_seq >= log_first_seq && seq >= log_first_seq;
    }
};

// Read-all: the newest records since the clear mark that fit, unconsumed.
// text is a formatting buffer of SYSLOG_TEXT_MAX bytes.
int syslog_print_all_text(user_ptr<char> buf, int size, bool clear, char *text)
{
    logbuf_guard_irq g;
    int len = 0;
    if (buf) {
        ring_walk w = {};
        int attempt = 0;
        bool stable = false;
        while (!stable) {
            if (attempt++ == READ_ALL_ATTEMPTS)
                return -EBUSY;
            if (clear_seq < log_first_seq) {
                clear_seq = log_first_seq;
                clear_idx = log_first_idx;
            }

            // The size of everything since the clear mark.
            size_t total = 0;
            w.start(clear_seq, clear_idx);
            stable = true;
            while (w.seq < log_next_seq) {
                enum log_flags prev = w.prev;
                total += msg_print_text(log_from_idx(w.idx), prev, true, nullptr, 0);
                w.advance();
                if (!w.breathe(g)) {
                    stable = false;
                    break;
                }
            }
            if (!stable)
                continue;

            // Drop the oldest until the rest fits.
            w.start(clear_seq, clear_idx);
            while (total > (size_t)size && w.seq < log_next_seq) {
                enum log_flags prev = w.prev;
                total -= msg_print_text(log_from_idx(w.idx), prev, true, nullptr, 0);
                w.advance();
                if (!w.breathe(g)) {
                    stable = false;
                    break;
                }
            }
        }

        u64 end_seq = log_next_seq;
        while (len >= 0 && w.seq < end_seq) {
            enum log_flags prev = w.prev;
            struct printk_log *msg = w.advance();
            size_t textlen = msg_print_text(msg, prev, true, text, SYSLOG_TEXT_MAX);
            // Records lost meanwhile make room for newer ones, which must
            // not run past the caller's buffer.
            if (textlen > (size_t)(size - len))
                break;

            g.drop();
            if (copy_to_user(buf + len, text, textlen))
                len = -EFAULT;
            else
                len += textlen;
            g.retake();

            if (w.seq < log_first_seq)
                w.start(log_first_seq, log_first_idx);
        }
    }

    if (clear) {
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    return len;
}


// Bytes the syslog reader has not consumed yet.
int syslog_size_unread(bool from_file)
{
    logbuf_guard_irq g;
    syslog_catch_up_locked();
    if (syslog_seq == log_next_seq)
        return 0;
    if (from_file) {
        // The reader of /proc/kmsg only asks whether there is anything.
        int diff = (int)(log_next_idx - syslog_idx);
        return diff > 0 ? diff : 1;
    }

    size_t total = 0;
    u64 seq = syslog_seq;
    u32 idx = syslog_idx;
    enum log_flags prev = syslog_prev;
    while (seq < log_next_seq) {
        struct printk_log *msg = log_from_idx(idx);
        total += msg_print_text(msg, prev, true, nullptr, 0);
        prev = (enum log_flags)msg->flags;
        idx = log_next(idx);
        seq++;
    }
    return (int)(total - syslog_partial);
}

} // namespace

extern "C" {

int dmesg_restrict;

static int syslog_print_all(user_ptr<char> buf, int size, bool clear)
{
    char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    int len = syslog_print_all_text(buf, size, clear, text);
    kfree(text);
    return len;
}

int check_syslog_permissions(int type, bool from_file)
{
    // /proc/kmsg checked its caller at open.
    if (from_file && type != SYSLOG_ACTION_OPEN)
        return 0;

    if (!syslog_action_restricted(type))
        return security_syslog(type);
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static int warned;
        if (!xchg(&warned, 1))
            printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN "
                                "but no CAP_SYSLOG (deprecated).\n",
                   current->comm, task_pid_nr(current));
        return 0;
    }
    return -EPERM;
}

int do_syslog(int type, user_ptr<char> buf, int len, bool from_file)
{
    if (int err = check_syslog_permissions(type, from_file))
        return err;
    if (int err = security_syslog(type))
        return err;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ: {
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        if (int err = wait_event_interruptible(log_wait, syslog_has_unread()))
            return err;
        return syslog_print(buf, len);
    }
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(VERIFY_WRITE, buf, len))
            return -EFAULT;
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR: {
        int err = syslog_print_all(nullptr, 0, true);
        return err < 0 ? err : 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF: {
        mutex_guard g(&syslog_level_mutex);
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    }
    case SYSLOG_ACTION_CONSOLE_ON: {
        mutex_guard g(&syslog_level_mutex);
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    }
    case SYSLOG_ACTION_CONSOLE_LEVEL: {
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        mutex_guard g(&syslog_level_mutex);
        console_loglevel = len;
        saved_console_loglevel = -1;
        return 0;
    }
    case SYSLOG_ACTION_SIZE_UNREAD:
        return syslog_size_unread(from_file);
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len;
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, user_ptr<char> buf, int len)
{
    return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}
long SyS_syslog(int type, user_ptr<char> buf, int len) __attribute__((alias("sys_syslog")));

} // extern "C"
