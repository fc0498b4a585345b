// Audit records and their delivery: the record buffer, the time-stamp and
// serial header, the text encoders, the backlog, rate and lost accounting,
// the failure modes, the delivery thread "kauditd", and the start-up with
// its boot options. The control protocol is in audit_control.cpp.

#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/kthread.h>
#include <tovra/freezer.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/security.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/fs_inode.h>
#include <tovra/mm_types.h>
#include <tovra/rwsem.h>
#include <tovra/tty.h>
#include <tovra/kdev_t.h>
#include <tovra/namei.h>
#include <tovra/kstrtox.h>
#include <tovra/export.h>

// Builds audit records as netlink messages and delivers them to a user-space daemon, or to the
// kernel log while none is registered. audit_log_start applies the filter and the backlog limit
// and writes the header, the other audit_log functions append text, and audit_log_end applies the
// rate limit and queues the message. The kauditd thread takes messages off the queue and sends
// them, those from the hold queue first. Losses are counted in audit_log_lost, which passes them
// to audit_panic for the configured reaction. The daemon's pid, port and socket change together
// under audit_sock_lock. No record can start before audit_init has set audit_initialized to 1.
#define AUDIT_BUFSIZ 1024
#define AUDIT_MAXFREE 64            // spare buffers kept
#define AUDIT_BACKLOG_WAIT_TIME (60 * HZ)

extern "C" {

// 0 until audit_init succeeds, then 1; -1 if the boot option turned auditing off. audit_log_start
// refuses records unless it is 1.
int audit_initialized;
// The boot-time choice. It becomes audit_enabled, and it also decides whether undelivered records
// are held for a later daemon.
u32 audit_default;
atomic_t audit_lost = ATOMIC_INIT(0);
// Finished records waiting for kauditd. The backlog limit is measured against the length of this
// queue.
struct sk_buff_head audit_skb_queue;
// Records that found no daemon or whose send failed, kept for the next one. It has the same limit
// as the main queue, but counted separately.
struct sk_buff_head audit_skb_hold_queue;
struct task_struct *kauditd_task;

u32 audit_enabled;
u32 audit_ever_enabled;
u32 audit_failure = AUDIT_FAIL_PRINTK;
// 0 means no limit, here and for audit_backlog_limit.
u32 audit_rate_limit;
u32 audit_backlog_limit = 64;
u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME;
// 0 while no daemon is registered. It is written under audit_sock_lock; code that reads it without
// the lock gets a hint that may be out of date, and kauditd_send_skb decides.
int audit_pid;
u32 audit_nlk_portid;
struct sock *audit_sock;

} // extern "C"

extern "C" {

// The wait in force: 0 after an overflow until a record starts again.
static u32 audit_backlog_wait_time_actual = AUDIT_BACKLOG_WAIT_TIME;

// The delivery thread sleeps on the first queue until a record comes; makers of records sleep on
// the second until there is room.
DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);

// Spare record buffers; the lock guards the list and its count.
DEFINE_RAW_SPINLOCK(audit_freelist_lock);
LIST_HEAD(audit_freelist);
int audit_freelist_count;

static DEFINE_RAW_SPINLOCK(audit_serial_lock);
static unsigned int audit_serial_counter;

// Rate limit: messages since the last reset and its tick.
static DEFINE_RAW_SPINLOCK(audit_rate_lock);
static unsigned int audit_rate_messages;
static unsigned long audit_rate_last;

// The tick of the last lost-record report.
static DEFINE_RAW_SPINLOCK(audit_lost_lock);
static unsigned long audit_lost_last;

static bool gfp_may_sleep(gfp_t gfp) { return (gfp & __GFP_WAIT) != 0; }

// Tests only: called by the delivery thread with each record it is about
// to send, before it looks up the daemon.
void (*kauditd_send_hook)(struct sk_buff *skb);

// The socket the delivery thread is sending through, if any: a namespace's
// end releases its socket only once the thread is done with it.
static DEFINE_SPINLOCK(audit_sock_lock);
// Set by the delivery thread just before a send and cleared just after, so that audit_sock_forget
// can tell when its socket is no longer in use.
static struct sock *audit_sock_busy;
static DECLARE_WAIT_QUEUE_HEAD(audit_sock_idle);

} // extern "C"

extern "C" {

// The system stops only in the AUDIT_FAIL_PANIC mode with a daemon registered. Otherwise the call
// returns, so callers must still handle the failure themselves.
void audit_panic(const char *message)
{
    switch (audit_failure) {
    case AUDIT_FAIL_SILENT:
        break;
    case AUDIT_FAIL_PRINTK:
        if (printk_ratelimit())
            pr_err("audit: %s\n", message);
        break;
    case AUDIT_FAIL_PANIC:
        // Without a daemon nobody could be told why the system stopped.
        if (audit_pid)
            panic("audit: %s\n", message);
        break;
    }
}
EXPORT_SYMBOL(audit_panic);

// The loss is counted even when the report is suppressed. Outside the panic mode, a nonzero rate
// limit allows one report per second or so; in the panic mode each loss has to reach audit_panic.
void audit_log_lost(const char *message)
{
    atomic_inc(&audit_lost);
    bool report = true;
    if (audit_failure != AUDIT_FAIL_PANIC && audit_rate_limit != 0) {
        unsigned long now = jiffies;
        raw_spin_guard_irqsave g(&audit_lost_lock);
        // The unsigned difference stays right when jiffies wraps. A loss exactly HZ ticks after
        // the last report is still silent.
        if (now - audit_lost_last <= (unsigned long)HZ)
            report = false;
        else
            audit_lost_last = now;
    }
    if (!report)
        return;
    if (printk_ratelimit())
        pr_warn("audit: audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
                (unsigned)atomic_read(&audit_lost), audit_rate_limit, audit_backlog_limit);
    audit_panic(message);
}
EXPORT_SYMBOL(audit_log_lost);

// Serials wrap around but skip 0: after 4294967295 comes 1.
unsigned int audit_serial(void)
{
    raw_spin_guard_irqsave g(&audit_serial_lock);
    if (++audit_serial_counter == 0)
        ++audit_serial_counter;
    return audit_serial_counter;
}

} // extern "C"

extern "C" {

// Whether one more record fits in the rate; counts it.
static bool audit_rate_check()
{
    if (audit_rate_limit == 0)
        return true;
    unsigned long now = jiffies;
    raw_spin_guard_irqsave g(&audit_rate_lock);
    // With a limit of 5, four messages pass after a reset. The fifth and later ones pass only when
    // more than HZ ticks have gone by since that reset, and the one that does starts the count
    // again at 0.
    if (++audit_rate_messages < audit_rate_limit)
        return true;
    // The period is looked at only once the count has reached the limit, so it runs from the last
    // reset and not over fixed seconds.
    if (now - audit_rate_last > (unsigned long)HZ) {
        audit_rate_messages = 0;
        audit_rate_last = now;
        return true;
    }
    return false;
}

// Accepts null. The message is freed if the buffer still owns it, and the small structure is kept
// for reuse while fewer than 64 are spare.
static void audit_buffer_free(struct audit_buffer *ab)
{
    if (!ab)
        return;
    kfree_skb(ab->skb);     // null once handed on
    ab->skb = nullptr;
    {
        raw_spin_guard_irqsave g(&audit_freelist_lock);
        if (audit_freelist_count <= AUDIT_MAXFREE - 1) {
            ++audit_freelist_count;
            list_add(&ab->list, &audit_freelist);
            return;
        }
    }
    kfree(ab);
}

// Just the structure is recycled; the message is allocated anew, because audit_log_end gives the
// previous one away. Returns null when either allocation fails.
static struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp, int type)
{
    struct audit_buffer *ab = nullptr;
    {
        raw_spin_guard_irqsave g(&audit_freelist_lock);
        if (!list_empty(&audit_freelist)) {
            ab = list_first_entry(&audit_freelist, struct audit_buffer, list);
            list_del(&ab->list);
            --audit_freelist_count;
        }
    }
    if (!ab) {
        ab = (struct audit_buffer *)kmalloc(sizeof(*ab), gfp);
        if (!ab)
            return nullptr;
    }
    ab->ctx = ctx;
    ab->gfp_mask = gfp;
    ab->skb = nlmsg_new(AUDIT_BUFSIZ, gfp);
    // The header goes in with an empty payload. audit_log_end fills in the length once the text is
    // complete.
    if (!ab->skb || !nlmsg_put(ab->skb, 0, 0, type, 0, 0)) {
        audit_buffer_free(ab);
        return nullptr;
    }
    return ab;
}

// Grows the record by extra bytes of tail room; 0, or the room is unchanged.
static int audit_expand(struct audit_buffer *ab, int extra)
{
    struct sk_buff *skb = ab->skb;
    int oldtail = skb_tailroom(skb);
    // This may move the data, so callers fetch the tail pointer again after an expansion.
    if (pskb_expand_head(skb, 0, extra, ab->gfp_mask) != 0) {
        audit_log_lost("out of memory in audit_expand");
        return 0;
    }
    int newtail = skb_tailroom(skb);
    // Adds the gained room to truesize by hand, so that the memory charged for the message matches
    // its new size.
    skb->truesize += (unsigned)(newtail - oldtail);
    return newtail;
}

// Hands a record on: to the daemon's queue, or to the kernel log and the
// hold queue while none listens.
static void audit_hold_skb(struct sk_buff *skb)
{
    // Takes over the record in both branches: it is either queued or freed. A backlog limit of 0
    // lets the hold queue grow without bound.
    if (audit_default &&
        (!audit_backlog_limit || skb_queue_len(&audit_skb_hold_queue) < audit_backlog_limit))
        skb_queue_tail(&audit_skb_hold_queue, skb);
    else
        kfree_skb(skb);
}

static void audit_printk_skb(struct sk_buff *skb)
{
    struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
    // An end-of-event record is not printed, but it is still held for a later daemon.
    if (nlh->nlmsg_type != AUREC_END_OF_EVENT) {
        // The text has no terminating NUL, so the print is bounded by nlmsg_len, which
        // audit_log_end set to the length of the text alone.
        if (printk_ratelimit())
            pr_notice("audit: type=%d %.*s\n", nlh->nlmsg_type, (int)nlh->nlmsg_len,
                      (const char *)nlmsg_data(nlh));
        else
            audit_log_lost("printk limit exceeded\n");
    }
    audit_hold_skb(skb);
}

// Sends one record to the daemon registered now. False when none is: the
// record is still the caller's. Whether a daemon listens is judged here,
// under the lock its registration takes, never from an earlier look.
static bool kauditd_send_skb(struct sk_buff *skb)
{
    if (auto hook = READ_ONCE(kauditd_send_hook))
        hook(skb);
    struct sock *sk;
    u32 portid;
    int pid;
    {
        spin_guard g(&audit_sock_lock);
        sk = audit_sock;
        portid = audit_nlk_portid;
        pid = audit_pid;
        if (!pid || !sk)
            return false;
        // Marked busy under the same lock that guards audit_sock. audit_sock_forget therefore
        // either clears the socket before it is picked up here or sees it busy and waits.
        audit_sock_busy = sk;
    }
    // netlink_unicast uses up one reference even when it fails. The extra one keeps the record
    // alive so that it can be held after an error.
    skb_get(skb);
    int err = netlink_unicast(sk, skb, portid, 0);
    {
        spin_guard g(&audit_sock_lock);
        audit_sock_busy = nullptr;
    }
    wake_up_all(&audit_sock_idle);
    if (err < 0) {
        // Only the daemon this went to is gone: one that registered while
        // the send waited stays. It is still registered while the loss is
        // reported, as a panic on loss needs.
        auto still_registered = [&] {
            return audit_pid == pid && audit_nlk_portid == portid && audit_sock == sk;
        };
        bool gone;
        {
            // Compares pid, port and socket with the values used for the send, so that a daemon
            // which registered in the meantime is not taken for the one that failed.
            spin_guard g(&audit_sock_lock);
            gone = still_registered();
        }
        if (gone) {
            pr_err("audit: *NO* daemon at audit_pid=%d\n", pid);
            audit_log_lost("auditd disappeared\n");
            // The lock was free during the report, so the registration is compared again before it
            // is cleared.
            spin_guard g(&audit_sock_lock);
            if (still_registered()) {
                audit_pid = 0;
                audit_sock = nullptr;
            }
        }
        // The failed record is kept if the hold queue takes it, and true is returned because the
        // caller no longer owns it.
        audit_hold_skb(skb);
    } else {
        consume_skb(skb);
    }
    return true;
}

static void flush_hold_queue()
{
    // A quick look to skip the work; whether a daemon is really there is settled for each record
    // in kauditd_send_skb.
    if (!audit_default || !READ_ONCE(audit_pid))
        return;
    while (struct sk_buff *skb = skb_dequeue(&audit_skb_hold_queue)) {
        // Taken just as the daemon went: it is not kept again.
        if (!kauditd_send_skb(skb))
            kfree_skb(skb);
    }
}

// Held records are older, so they are sent before the next one is taken from the main queue. A
// record that finds no daemon goes to the kernel log and, if the settings allow, to the hold
// queue.
static int kauditd_thread(void *)
{
    set_freezable();
    while (!kthread_should_stop()) {
        flush_hold_queue();
        struct sk_buff *skb = skb_dequeue(&audit_skb_queue);
        if (skb) {
            // The counterpart of the test in wait_for_auditd: waiters sleep while the queue is
            // longer than the limit. They wait exclusively, so each record taken releases one of
            // them and not the whole crowd.
            if (!audit_backlog_limit || skb_queue_len(&audit_skb_queue) <= audit_backlog_limit)
                wake_up(&audit_backlog_wait);
            if (!kauditd_send_skb(skb))
                audit_printk_skb(skb);
            continue;
        }
        DECLARE_WAITQUEUE(wait, current);
        // The state is set and the wait entry added before the queue is tested. A record queued
        // after the test then makes the thread runnable again, and schedule() does not sleep
        // through it.
        set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&kauditd_wait, &wait);
        if (!skb_queue_len(&audit_skb_queue) && !kthread_should_stop()) {
            try_to_freeze();
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&kauditd_wait, &wait);
    }
    return 0;
}

// Sleeps up to timeout ticks for room in the queue.
static void wait_for_auditd(unsigned long timeout)
{
    DECLARE_WAITQUEUE(wait, current);
    set_current_state(TASK_UNINTERRUPTIBLE);
    // Queued before the length is tested, so that a wake-up in between is not missed.
    add_wait_queue_exclusive(&audit_backlog_wait, &wait);
    if (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit)
        schedule_timeout((long)timeout);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&audit_backlog_wait, &wait);
}

} // extern "C"

extern "C" {

// Does nothing if the thread exists already. After a failure kauditd_task stays null, so a later
// call can try again.
int audit_kauditd_start(void)
{
    if (kauditd_task)
        return 0;
    struct task_struct *t = kthread_run(kauditd_thread, nullptr, "kauditd");
    if (IS_ERR(t)) {
        kauditd_task = nullptr;
        return (int)PTR_ERR(t);
    }
    kauditd_task = t;
    return 0;
}

// All three values change under one lock, so a send never combines one daemon's port with
// another's socket. A pid of 0 means that no daemon is registered.
void audit_daemon_register(int pid, u32 portid, struct sock *sk)
{
    spin_guard g(&audit_sock_lock);
    audit_pid = pid;
    audit_nlk_portid = portid;
    audit_sock = sk;
}

// Clearing comes first, so that no new send can pick up sk, and then a send already under way is
// waited for. The caller may release the socket afterwards. It must be able to sleep.
void audit_sock_forget(struct sock *sk)
{
    {
        spin_guard g(&audit_sock_lock);
        if (sk == audit_sock) {
            audit_pid = 0;
            audit_sock = nullptr;
        }
    }
    // A send through sk fails at once: the daemon's own socket, which kept
    // the namespace alive, is closed.
    wait_event(audit_sock_idle, READ_ONCE(audit_sock_busy) != sk);
}

u32 audit_backlog_wait_in_force(void) { return audit_backlog_wait_time_actual; }

void audit_backlog_wait_set(u32 ticks) { audit_backlog_wait_time_actual = ticks; }

// Returns null when auditing is not running, the type is filtered out, the backlog is full or
// memory is short. The caller owns a returned buffer and must pass it to audit_log_end.
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
    if (audit_initialized != 1)
        return nullptr;
    if (audit_filter_type(type))
        return nullptr;
    // Callers that cannot wait get five places beyond the limit. With a limit of 64, a caller that
    // may sleep is held up once 65 records are queued, the others once 70 are.
    int reserve = 5;
    if (gfp_may_sleep(gfp_mask)) {
        // Removing the flag also keeps the buffer allocation below from sleeping. The daemon
        // empties the queue, so if it slept here nothing would make room.
        if (audit_pid && audit_pid == current->pid)
            gfp_mask &= ~__GFP_WAIT;    // the daemon never waits for itself
        else
            reserve = 0;
    }
    unsigned long start = jiffies;
    // The limit is any value a status request set: its reserve must not wrap.
    while (audit_backlog_limit &&
           skb_queue_len(&audit_skb_queue) > (u64)audit_backlog_limit + (u64)reserve) {
        // Measured from the first look at the queue, so repeated wake-ups do not extend the total
        // wait. If the wait is 60 seconds and the caller is woken after 10 without finding room,
        // 50 remain. The signed result turns negative once the time is up, even across a jiffies
        // wrap.
        long remain = (long)(start + audit_backlog_wait_time_actual - jiffies);
        if (gfp_may_sleep(gfp_mask) && audit_backlog_wait_time_actual && remain > 0) {
            wait_for_auditd((unsigned long)remain);
            continue;
        }
        if (audit_rate_check() && printk_ratelimit())
            pr_warn("audit: audit_backlog=%d > audit_backlog_limit=%d\n",
                    (int)skb_queue_len(&audit_skb_queue), (int)audit_backlog_limit);
        audit_log_lost("backlog limit exceeded");
        // Later callers now fail at once instead of each waiting the full time, until a record
        // gets through and the configured wait is restored below.
        audit_backlog_wait_time_actual = 0;
        // Releases one sleeper. If the queue is still too long, it finds the wait at 0, gives up
        // too and wakes the next.
        wake_up(&audit_backlog_wait);
        return nullptr;
    }
    audit_backlog_wait_time_actual = audit_backlog_wait_time;

    struct audit_buffer *ab = audit_buffer_alloc(ctx, gfp_mask, type);
    if (!ab) {
        audit_log_lost("out of memory in audit_log_start");
        return nullptr;
    }
    // A record made during an audited call joins the call's event.
    struct timespec t;
    unsigned int serial;
    if (!ctx || !auditsc_get_stamp(ctx, &t, &serial)) {
        getnstimeofday(&t);
        serial = audit_serial();
    }
    // Milliseconds are the whole part of tv_nsec / 1000000: 1500 s and 7250000 ns with serial 42
    // give "audit(1500.007:42): ".
    audit_log_format(ab, "audit(%lu.%03lu:%u): ", (unsigned long)t.tv_sec,
                     (unsigned long)(t.tv_nsec / 1000000), serial);
    return ab;
}
EXPORT_SYMBOL(audit_log_start);

// Formats straight into the free tail room and, if the text does not fit, enlarges the message and
// formats again. When memory runs out the text is left out and the record stays as it was.
void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
    if (!ab || !ab->skb)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    if (avail == 0) {
        avail = audit_expand(ab, AUDIT_BUFSIZ);
        if (!avail)
            return;
    }
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args);
    // vsnprintf returns the length the whole text would need. With 100 bytes free, a text of 120
    // adds 1024 bytes, while one of 1500 adds 1401 and so gets the 1501 it needs.
    if (len >= avail) {
        // The NUL vsnprintf wrote is not part of the record, but needs room.
        avail = audit_expand(ab, len - avail + 1 > AUDIT_BUFSIZ ? len - avail + 1 : AUDIT_BUFSIZ);
        if (!avail) {
            va_end(copy);
            return;
        }
        len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, copy);
    }
    va_end(copy);
    // Bytes join the record only through skb_put, so a text that was cut short never becomes part
    // of it.
    if (len > 0 && len < avail)
        skb_put(skb, (unsigned)len);
}

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
    if (!ab)
        return;
    va_list args;
    va_start(args, fmt);
    audit_log_vformat(ab, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

// Uses up the buffer in each case, so the caller must not touch it afterwards. A record over the
// rate is counted as lost and freed with the buffer.
void audit_log_end(struct audit_buffer *ab)
{
    if (!ab)
        return;
    if (!audit_rate_check()) {
        audit_log_lost("rate limit exceeded");
    } else if (ab->skb) {
        struct nlmsghdr *nlh = (struct nlmsghdr *)ab->skb->data;
        // Readers take nlmsg_len as the text length.
        nlh->nlmsg_len = ab->skb->len - NLMSG_HDRLEN;
        // If the daemon leaves after this look, kauditd finds none and prints the record itself.
        if (audit_pid) {
            skb_queue_tail(&audit_skb_queue, ab->skb);
            wake_up_interruptible(&kauditd_wait);
        } else {
            audit_printk_skb(ab->skb);
        }
        // The message now belongs to a queue or has been freed; clearing the pointer stops
        // audit_buffer_free from freeing it a second time.
        ab->skb = nullptr;
    }
    audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
    struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
    if (!ab)
        return;
    va_list args;
    va_start(args, fmt);
    audit_log_vformat(ab, fmt, args);
    va_end(args);
    audit_log_end(ab);
}
EXPORT_SYMBOL(audit_log);

// Writes two capital digits per byte without quotes, which sets the value apart from the quoted
// form: "a b" becomes 612062.
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
    if (!ab || !ab->skb || !len)
        return;
    static const char hex[] = "0123456789ABCDEF";
    struct sk_buff *skb = ab->skb;
    // Keeps 2 * len within an int: twice 0x3fffffff is 0x7ffffffe.
    if (len > 0x3fffffff)
        return;
    int need = (int)(2 * len);
    int avail = skb_tailroom(skb);
    if (avail <= need) {
        // Rounds the shortfall up to whole steps of AUDIT_BUFSIZ. With 3000 bytes needed and 500
        // free, 2500 / 1024 + 1 gives 3 steps, or 3072 more bytes.
        avail = audit_expand(ab, AUDIT_BUFSIZ * (((need - avail) / AUDIT_BUFSIZ) + 1));
        if (avail <= need)
            return;
    }
    char *out = (char *)skb_tail_pointer(skb);
    for (size_t i = 0; i < len; i++) {
        *out++ = hex[buf[i] >> 4];
        *out++ = hex[buf[i] & 0xf];
    }
    skb_put(skb, (unsigned)need);
}

// Does no escaping, so the text must not contain a quote; audit_log_n_untrustedstring checks that
// first. For "abc" it asks for 6 bytes and adds 5.
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
    if (!ab || !ab->skb || slen > 0x3fffffff)
        return;
    struct sk_buff *skb = ab->skb;
    int need = (int)slen + 3;   // two quotes and a NUL that is not kept
    int avail = skb_tailroom(skb);
    if (avail < need) {
        avail = audit_expand(ab, need);
        if (avail < need)
            return;
    }
    char *out = (char *)skb_tail_pointer(skb);
    *out++ = '"';
    memcpy(out, string, slen);
    out[slen] = '"';
    skb_put(skb, (unsigned)slen + 2);
}

// A space counts too, being below 0x21, as do the quote, DEL and all bytes from 0x80 up.
int audit_string_contains_control(const char *string, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)string[i];
        if (c == '"' || c < 0x21 || c > 0x7e)
            return 1;
    }
    return 0;
}

// For text chosen by users, which must not be able to end its field and add others. my-file is
// written in quotes, while a name with a space, my file, becomes 6D792066696C65.
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
    if (audit_string_contains_control(string, len))
        audit_log_n_hex(ab, (const unsigned char *)string, len);
    else
        audit_log_n_string(ab, string, len);
}

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
    audit_log_n_untrustedstring(ab, string, strlen(string));
}

// Needs a context that suits the buffer's allocation flags. If the path cannot be produced, a
// fixed marker takes its place, so the field is still there.
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
    if (!ab)
        return;
    if (prefix)
        audit_log_format(ab, "%s", prefix);
    char *pathname = (char *)kmalloc(PATH_MAX + 11, ab->gfp_mask);
    if (!pathname) {
        audit_log_string(ab, "<no_memory>");
        return;
    }
    // d_path builds the name from the end of the buffer, so p points somewhere inside it; the
    // start, pathname, is what has to be freed.
    char *p = d_path(path, pathname, PATH_MAX + 11);
    if (IS_ERR(p))
        audit_log_string(ab, "<too_long>");
    else
        audit_log_untrustedstring(ab, p);
    kfree(pathname);
}

// A missing key is written without quotes, so it differs from a key whose text is really (null).
void audit_log_key(struct audit_buffer *ab, const char *key)
{
    audit_log_format(ab, " key=");
    if (key)
        audit_log_untrustedstring(ab, key);
    else
        audit_log_format(ab, "(null)");
}

// The high word comes first, so both words read as one 64-bit number: bit 33 alone gives
// 0000000200000000.
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
    audit_log_format(ab, " %s=%08x%08x", prefix, cap->cap[1], cap->cap[0]);
}

// Empty sets are left out, and a file with neither set adds nothing at all.
void audit_log_fcaps(struct audit_buffer *ab, struct audit_names *name)
{
    const struct audit_cap_data *c = &name->fcap;
    bool p = !cap_isclear(c->permitted), i = !cap_isclear(c->inheritable);
    if (p)
        audit_log_cap(ab, "cap_fp", &c->permitted);
    if (i)
        audit_log_cap(ab, "cap_fi", &c->inheritable);
    if (p || i)
        audit_log_format(ab, " cap_fe=%d cap_fver=%x", c->fE, name->fcap_ver);
}

void audit_log_secctx(struct audit_buffer *ab, u32 secid)
{
    if (!ab)
        return;
    char *secctx;
    u32 len;
    if (security_secid_to_secctx(secid, &secctx, &len) != 0) {
        audit_panic("Cannot convert secid to context");
        return;
    }
    audit_log_format(ab, " obj=%s", secctx);
    security_release_secctx(secctx, len);
}

// Describes the current task. A secid of 0 or an -EINVAL from the conversion counts as having no
// context and returns 0; other errors go through audit_panic and are returned.
int audit_log_task_context(struct audit_buffer *ab)
{
    u32 sid;
    security_task_getsecid(current, &sid);
    if (!sid)
        return 0;
    char *ctx = nullptr;
    u32 len;
    int err = security_secid_to_secctx(sid, &ctx, &len);
    if (err) {
        if (err == -EINVAL)
            return 0;
        audit_panic("error in audit_log_task_context");
        return err;
    }
    audit_log_format(ab, " subj=%s", ctx);
    security_release_secctx(ctx, len);
    return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

void audit_log_session_info(struct audit_buffer *ab)
{
    audit_log_format(ab, " auid=%u ses=%u", audit_current_loginuid(), audit_current_sessionid());
}

// The pid, parent, terminal, name and executable are those of tsk, but the credentials, login id,
// session and security context are those of current. The fields belong together when tsk is
// current. It may sleep on mmap_sem.
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk)
{
    if (!ab)
        return;
    char tty[64] = "(none)";
    {
        // The lock keeps the terminal from being detached from the signal structure while its name
        // is copied.
        spin_guard g(&tsk->sighand->siglock);
        if (tsk->signal && tsk->signal->tty)
            tty_name(tsk->signal->tty, tty);
    }
    pid_t ppid = 0;
    {
        // The parent may exit at any moment, so it is read inside an RCU section and only while
        // tsk is still alive; otherwise ppid stays 0.
        rcu_read_lock();
        if (pid_alive(tsk))
            ppid = task_tgid_nr(rcu_dereference(tsk->real_parent));
        rcu_read_unlock();
    }
    const struct cred *cred = current_cred();
    audit_log_format(ab,
                     " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u"
                     " egid=%u sgid=%u fsgid=%u tty=%s ses=%u",
                     ppid, tsk->pid, audit_current_loginuid(),
                     from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
                     from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
                     from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
                     from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid),
                     tty, audit_current_sessionid());
    char comm[TASK_COMM_LEN];
    audit_log_format(ab, " comm=");
    // A task can choose its own name, so the copy is encoded like any other untrusted text.
    audit_log_untrustedstring(ab, get_task_comm(comm, tsk));
    if (struct mm_struct *mm = tsk->mm) {
        down_read(&mm->mmap_sem);
        if (mm->exe_file)
            audit_log_d_path(ab, " exe=", &mm->exe_file->f_path);
        up_read(&mm->mmap_sem);
    } else {
        audit_log_format(ab, " exe=(null)");
    }
    audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

// Takes a snapshot, so that the record can be written later without the inode. File capabilities
// are read through the dentry; without one, or if there are none, they stay zero and
// audit_log_fcaps prints nothing.
void audit_copy_inode(struct audit_names *name, const struct dentry *dentry,
                      const struct inode *inode)
{
    name->ino = inode->i_ino;
    name->dev = inode->i_sb->s_dev;
    name->mode = inode->i_mode;
    name->uid = inode->i_uid;
    name->gid = inode->i_gid;
    name->rdev = inode->i_rdev;
    security_inode_getsecid(inode, &name->osid);
    memset(&name->fcap, 0, sizeof(name->fcap));
    name->fcap_ver = 0;
    struct cpu_vfs_cap_data caps;
    if (dentry && get_vfs_caps_from_disk(dentry, &caps) == 0) {
        name->fcap.permitted = caps.permitted;
        name->fcap.inheritable = caps.inheritable;
        name->fcap.fE = (caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE) ? 1 : 0;
        // Moves the revision from the top byte down to a small number.
        name->fcap_ver = (caps.magic_etc & VFS_CAP_REVISION_MASK) >> 24;
    }
}

// A given path takes precedence over the name stored in n. call_panic may be null; otherwise it is
// set to 2 when the security context cannot be converted, leaving the reaction to the caller.
void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
                    int record_num, int *call_panic)
{
    struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, AUREC_PATH);
    if (!ab)
        return;
    audit_log_format(ab, "item=%d", record_num);
    if (path) {
        audit_log_d_path(ab, " name=", path);
    } else if (n->name) {
        // -1 stands for the whole name, 0 for the working directory, and any other value for that
        // many leading bytes: with 5, /tmp/a is logged as /tmp/.
        switch (n->name_len) {
        case -1:
            audit_log_format(ab, " name=");
            audit_log_untrustedstring(ab, n->name->name);
            break;
        case 0:
            if (context && context->pwd.dentry)
                audit_log_d_path(ab, " name=", &context->pwd);
            else
                audit_log_format(ab, " name=(null)");
            break;
        default:
            audit_log_format(ab, " name=");
            audit_log_n_untrustedstring(ab, n->name->name, (size_t)n->name_len);
            break;
        }
    } else {
        audit_log_format(ab, " name=(null)");
    }
    // An inode number of -1 marks an entry for which no inode data was collected.
    if (n->ino != (unsigned long)-1)
        audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x",
                         n->ino, MAJOR(n->dev), MINOR(n->dev), n->mode,
                         from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid),
                         MAJOR(n->rdev), MINOR(n->rdev));
    if (n->osid) {
        char *ctx = nullptr;
        u32 len;
        if (security_secid_to_secctx(n->osid, &ctx, &len)) {
            audit_log_format(ab, " osid=%u", n->osid);
            if (call_panic)
                *call_panic = 2;
        } else {
            audit_log_format(ab, " obj=%s", ctx);
            security_release_secctx(ctx, len);
        }
    }
    // Indexed by n->type, so the order must follow the AUDIT_TYPE constants. Values outside the
    // table are logged as UNKNOWN.
    static const char *const types[] = { "UNKNOWN", "NORMAL", "PARENT", "DELETE", "CREATE" };
    audit_log_format(ab, " nametype=%s", n->type <= AUDIT_TYPE_CHILD_CREATE && n->type
                                             ? types[n->type] : types[0]);
    audit_log_fcaps(ab, n);
    audit_log_end(ab);
}

// Writes two records, the denial and then the path of the link. The zeroed name is allocated
// first, so without memory for it neither is written.
void audit_log_link_denied(const char *operation, const struct path *link)
{
    auto *name = (struct audit_names *)kzalloc(sizeof(struct audit_names), GFP_NOFS);
    if (!name)
        return;
    struct audit_context *ctx = current->audit_context;
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUREC_LINK_DENIED);
    if (ab) {
        audit_log_format(ab, "op=%s", operation);
        audit_log_task_info(ab, current);
        audit_log_format(ab, " res=0");
        audit_log_end(ab);
        name->type = AUDIT_TYPE_NORMAL;
        audit_copy_inode(name, link->dentry, link->dentry->d_inode);
        audit_log_name(ctx, name, link, 0, nullptr);
    }
    kfree(name);
}

// ---- Boot options and start-up ----

static int __init audit_enable(char *str)
{
    // Base 0 also accepts hexadecimal and octal. A value of 0 sets audit_initialized to -1, which
    // makes audit_init return early and so lasts until the next boot.
    long val = simple_strtol(str, nullptr, 0);
    audit_default = val != 0;
    if (!audit_default)
        audit_initialized = -1;
    pr_info("audit: %s\n", audit_default ? "enabled (after initialization)"
                                         : "disabled (until reboot)");
    return 1;
}
__setup("audit=", audit_enable);

static int __init audit_backlog_limit_set(char *str)
{
    pr_info("audit: audit_backlog_limit: ");
    u32 limit;
    // On a parse error the limit keeps its earlier value. 0 is accepted and removes the limit.
    if (kstrtouint(str, 0, &limit) == 0) {
        audit_backlog_limit = limit;
        pr_cont("%d\n", (int)limit);
    } else {
        pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
    }
    return 1;
}
__setup("audit_backlog_limit=", audit_backlog_limit_set);

static int __init audit_init(void)
{
    if (audit_initialized == -1)
        return 0;
    pr_info("audit: initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
    // Both queues must be usable before audit_initialized lets records in.
    skb_queue_head_init(&audit_skb_queue);
    skb_queue_head_init(&audit_skb_hold_queue);
    if (int err = audit_net_register(); err)
        return err;
    // Set before the first record below, which audit_log_start would otherwise refuse. If the
    // registration above fails, it stays 0 and auditing remains off.
    audit_initialized = 1;
    audit_enabled = audit_default;
    audit_ever_enabled |= audit_default != 0;
    audit_log(nullptr, GFP_KERNEL, AUREC_KERNEL_START, "initialized");
    return 0;
}
device_initcall(audit_init);

} // extern "C"
