// The store client: one request in flight at a time over the shared ring,
// replies taken by the reader thread "xenbus", watch callbacks run one at a
// time in the thread "xenwatch".
#include "xenbus_wire.h"
#include "xenbus_comms.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/atomic.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/ratelimit.h>
#include <tovra/xen/xenbus.h>
#include <stdarg.h>

namespace {
constexpr gfp_t msg_gfp = GFP_NOIO | __GFP_HIGH;
} // namespace

struct xs_stored_msg {
    struct list_head list;
    struct xsd_sockmsg hdr;
    union {
        struct {
            char *body;
        } reply;
        struct {
            struct xenbus_watch *handle;
            const char **vec;
            unsigned int vec_size;
        } watch;
    } u;
};

// Lock order: transaction_mutex, watch_mutex, request_mutex, response_mutex.
struct xs_handle {
    struct list_head reply_list;            // guarded by reply_lock
    spinlock_t reply_lock;
    wait_queue_head_t reply_waitq;
    struct mutex request_mutex;             // one request in flight
    struct mutex response_mutex;            // one message read from the ring
    struct mutex transaction_mutex;
    atomic_t transaction_count;
    wait_queue_head_t transaction_wq;
    struct rw_semaphore watch_mutex;        // readers (un)register, suspend writes
    // The request id of the request in flight, and whether one is; a reply
    // that matches neither is the other end's mistake and is dropped.
    bool awaiting;                          // guarded by reply_lock
    u32 awaited_req_id;
    // The ring was reset while a reply was awaited: that reply is lost.
    bool reply_lost;                        // guarded by reply_lock
};

extern "C" {
xs_handle xs_state = {
    .reply_list = LIST_HEAD_INIT(xs_state.reply_list),
    .reply_lock = __SPIN_LOCK_UNLOCKED(xs_state.reply_lock),
    .reply_waitq = __WAIT_QUEUE_HEAD_INITIALIZER(xs_state.reply_waitq),
    .request_mutex = __MUTEX_INITIALIZER(xs_state.request_mutex),
    .response_mutex = __MUTEX_INITIALIZER(xs_state.response_mutex),
    .transaction_mutex = __MUTEX_INITIALIZER(xs_state.transaction_mutex),
    .transaction_count = ATOMIC_INIT(0),
    .transaction_wq = __WAIT_QUEUE_HEAD_INITIALIZER(xs_state.transaction_wq),
    .watch_mutex = __RWSEM_INITIALIZER(xs_state.watch_mutex),
    .awaiting = false,
    .awaited_req_id = 0,
    .reply_lost = false,
};

LIST_HEAD(watches);                         // guarded by watches_lock
DEFINE_SPINLOCK(watches_lock);
LIST_HEAD(watch_events);                    // guarded by watch_events_lock
DEFINE_SPINLOCK(watch_events_lock);
DECLARE_WAIT_QUEUE_HEAD(watch_events_waitq);
DEFINE_MUTEX(xenwatch_mutex);               // held while a callback runs
}

namespace {
// The watch whose callback runs now (guarded by watch_events_lock); its
// end wakes running_watch_done.
struct xenbus_watch *running_watch;
DECLARE_WAIT_QUEUE_HEAD(running_watch_done);

bool watch_not_running(struct xenbus_watch *w)
{
    spin_guard g(&watch_events_lock);
    return running_watch != w;
}
} // namespace

namespace {

atomic_t next_token = ATOMIC_INIT(0);

struct task_struct *xenwatch_task;
struct task_struct *xenbus_task;

void free_msg(xs_stored_msg *msg)
{
    if (msg->hdr.type == XS_WATCH_EVENT)
        kfree(msg->u.watch.vec);
    else
        kfree(msg->u.reply.body);
    kfree(msg);
}

char *join(const char *dir, const char *name)
{
    if (!name[0])
        return kasprintf(msg_gfp, "%s", dir);
    return kasprintf(msg_gfp, "%s/%s", dir, name);
}

// Waits for the reply to the request in flight. Called with request_mutex.
// -EIO when the ring broke and lost it.
void *read_reply(u32 *type, unsigned int *len)
{
    xs_stored_msg *msg;
    for (;;) {
        spin_lock(&xs_state.reply_lock);
        if (!list_empty(&xs_state.reply_list) || xs_state.reply_lost)
            break;
        spin_unlock(&xs_state.reply_lock);
        wait_event(xs_state.reply_waitq,
                   !list_empty(&xs_state.reply_list) || READ_ONCE(xs_state.reply_lost));
    }
    if (xs_state.reply_lost) {
        xs_state.reply_lost = false;
        xs_state.awaiting = false;
        spin_unlock(&xs_state.reply_lock);
        *type = XS_ERROR;
        return ERR_PTR(-EIO);
    }
    msg = list_first_entry(&xs_state.reply_list, xs_stored_msg, list);
    list_del(&msg->list);
    xs_state.awaiting = false;
    spin_unlock(&xs_state.reply_lock);

    *type = msg->hdr.type;
    if (len)
        *len = msg->hdr.len;
    void *body = msg->u.reply.body;
    kfree(msg);
    return body;
}

void expect_reply(u32 req_id)
{
    spin_guard g(&xs_state.reply_lock);
    xs_state.awaiting = true;
    xs_state.awaited_req_id = req_id;
}

// The reader reset a corrupt ring: a reply in flight will never come.
void reply_lost()
{
    {
        spin_guard g(&xs_state.reply_lock);
        if (!xs_state.awaiting || !list_empty(&xs_state.reply_list))
            return;
        xs_state.reply_lost = true;
    }
    wake_up(&xs_state.reply_waitq);
}

void reply_abandoned()
{
    spin_guard g(&xs_state.reply_lock);
    xs_state.awaiting = false;
}

void transaction_start()
{
    mutex_lock(&xs_state.transaction_mutex);
    atomic_inc(&xs_state.transaction_count);
    mutex_unlock(&xs_state.transaction_mutex);
}

void transaction_end()
{
    if (atomic_dec_and_test(&xs_state.transaction_count))
        wake_up(&xs_state.transaction_wq);
}

} // namespace

struct kvec_part {
    const void *base;
    size_t len;
};

extern "C" {
static void *xs_talkv(struct xenbus_transaction t, enum xsd_sockmsg_type type, const kvec_part *iovec,
               unsigned int num_vecs, unsigned int *len)
{
    struct xsd_sockmsg msg = { .type = (u32)type, .req_id = 0, .tx_id = t.id, .len = 0 };
    for (unsigned int i = 0; i < num_vecs; i++)
        msg.len += iovec[i].len;
    if (msg.len > XENSTORE_PAYLOAD_MAX)
        return ERR_PTR(-E2BIG);

    mutex_lock(&xs_state.request_mutex);
    expect_reply(msg.req_id);
    int err = xb_write(&msg, sizeof(msg));
    for (unsigned int i = 0; !err && i < num_vecs; i++)
        err = xenbus::xb_write_rest(iovec[i].base, iovec[i].len);
    if (err) {
        reply_abandoned();
        mutex_unlock(&xs_state.request_mutex);
        return ERR_PTR(err);
    }
    u32 rtype;
    void *ret = read_reply(&rtype, len);
    mutex_unlock(&xs_state.request_mutex);
    if (IS_ERR(ret))
        return ret;

    if (rtype == XS_ERROR) {
        err = xenbus::error_errno((const char *)ret);
        kfree(ret);
        return ERR_PTR(err);
    }
    if (rtype != (u32)type) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("xenbus: unexpected type [%d], expected [%d]\n", rtype, type);
        kfree(ret);
        return ERR_PTR(-EINVAL);
    }
    return ret;
}
}

namespace {

void *xs_single(struct xenbus_transaction t, enum xsd_sockmsg_type type, const char *string,
                unsigned int *len)
{
    kvec_part v = { string, strlen(string) + 1 };
    return xs_talkv(t, type, &v, 1, len);
}

int xs_error(void *reply)
{
    if (IS_ERR(reply))
        return PTR_ERR(reply);
    kfree(reply);
    return 0;
}

// The reply's names become one allocation: the pointers, then the strings.
char **split(char *strings, unsigned int len, unsigned int *num)
{
    char **ret = (char **)kmalloc(xenbus::directory_size(strings, len, num), msg_gfp);
    if (ret)
        xenbus::directory_fill(ret, strings, len, *num);
    kfree(strings);
    return ret ? ret : (char **)ERR_PTR(-ENOMEM);
}

// The store path a watch node may report: the node itself or below it.
bool path_under(const char *path, const char *node)
{
    size_t n = strlen(node);
    // A user's watch may name the empty path: no byte before it is read.
    return !strncmp(path, node, n) &&
           (path[n] == '\0' || path[n] == '/' || (n && node[n - 1] == '/'));
}

struct xenbus_watch *find_watch_locked(u32 id)
{
    struct xenbus_watch *w;
    list_for_each_entry(w, &watches, list)
        if (w->token_id == id)
            return w;
    return nullptr;
}

int xs_watch(const char *path, u32 id)
{
    char token[xenbus::token_len];
    xenbus::format_token(token, id);
    kvec_part v[2] = { { path, strlen(path) + 1 }, { token, strlen(token) + 1 } };
    return xs_error(xs_talkv(XBT_NIL, XS_WATCH, v, 2, nullptr));
}

int xs_unwatch(const char *path, u32 id)
{
    char token[xenbus::token_len];
    xenbus::format_token(token, id);
    kvec_part v[2] = { { path, strlen(path) + 1 }, { token, strlen(token) + 1 } };
    return xs_error(xs_talkv(XBT_NIL, XS_UNWATCH, v, 2, nullptr));
}

// Reads one message off the ring, with response_mutex held. -EINVAL for
// a body larger than a message can be: only its header was consumed.
int process_msg_locked()
{
    auto *msg = (xs_stored_msg *)kmalloc(sizeof(xs_stored_msg), msg_gfp);
    if (!msg)
        return -ENOMEM;
    if (int err = xb_read(&msg->hdr, sizeof(msg->hdr)); err) {
        kfree(msg);
        return err;
    }
    if (msg->hdr.len > XENSTORE_PAYLOAD_MAX) {
        kfree(msg);
        return -EINVAL;
    }
    char *body = (char *)kmalloc(msg->hdr.len + 1, msg_gfp);
    if (!body) {
        kfree(msg);
        return -ENOMEM;
    }
    if (int err = xb_read(body, msg->hdr.len); err) {
        kfree(body);
        kfree(msg);
        return err;
    }
    body[msg->hdr.len] = '\0';

    if (msg->hdr.type == XS_WATCH_EVENT) {
        unsigned int n = xenbus::count_strings(body, msg->hdr.len);
        const char **vec = nullptr;
        if (n >= 2)
            vec = (const char **)kmalloc(n * sizeof(char *) + msg->hdr.len + 1, msg_gfp);
        if (!vec) {
            kfree(body);
            kfree(msg);
            return n >= 2 ? -ENOMEM : 0;
        }
        char *copy = (char *)&vec[n];
        memcpy(copy, body, msg->hdr.len + 1);
        kfree(body);
        xenbus::split_strings(copy, msg->hdr.len, vec, n);
        msg->u.watch.vec = vec;
        msg->u.watch.vec_size = n;

        u32 id;
        bool queued = false;
        {
            spin_guard g(&watches_lock);
            struct xenbus_watch *w = nullptr;
            if (xenbus::parse_token(vec[XS_WATCH_TOKEN], &id))
                w = find_watch_locked(id);
            if (w && path_under(vec[XS_WATCH_PATH], w->node)) {
                msg->u.watch.handle = w;
                spin_guard ge(&watch_events_lock);
                list_add_tail(&msg->list, &watch_events);
                queued = true;
            }
        }
        if (queued)
            wake_up(&watch_events_waitq);
        else
            free_msg(msg);
        return 0;
    }

    msg->u.reply.body = body;
    bool wanted;
    {
        spin_guard g(&xs_state.reply_lock);
        wanted = xs_state.awaiting && list_empty(&xs_state.reply_list) &&
                 msg->hdr.req_id == xs_state.awaited_req_id;
        if (wanted)
            list_add_tail(&msg->list, &xs_state.reply_list);
    }
    if (!wanted) {
        pr_warn("xenbus: dropping reply [%u] with request id %u nobody waits for\n",
                msg->hdr.type, msg->hdr.req_id);
        free_msg(msg);
        return 0;
    }
    wake_up(&xs_state.reply_waitq);
    return 0;
}

int process_msg()
{
    for (;;) {
        if (int err = xb_wait_for_data_to_read(); err)
            return err;
        mutex_lock(&xs_state.response_mutex);
        if (xb_data_to_read())
            break;
        // A resume emptied the ring between the wake-up and the lock.
        mutex_unlock(&xs_state.response_mutex);
    }
    int err = process_msg_locked();
    mutex_unlock(&xs_state.response_mutex);
    if (err == -EIO)
        reply_lost();
    return err;
}

int xenbus_thread(void *)
{
    while (!kthread_should_stop()) {
        int err = process_msg();
        if (err == -EINTR || err == -ERESTARTSYS)
            continue;
        if (err)
            pr_warn("xenbus: error %d while reading message\n", err);
    }
    return 0;
}

int xenwatch_thread(void *)
{
    for (;;) {
        wait_event_interruptible(watch_events_waitq,
                                 !list_empty(&watch_events) || kthread_should_stop());
        if (kthread_should_stop())
            break;
        mutex_lock(&xenwatch_mutex);
        xs_stored_msg *msg = nullptr;
        {
            spin_guard g(&watch_events_lock);
            if (!list_empty(&watch_events)) {
                msg = list_first_entry(&watch_events, xs_stored_msg, list);
                list_del(&msg->list);
                running_watch = msg->u.watch.handle;
            }
        }
        if (msg) {
            struct xenbus_watch *w = msg->u.watch.handle;
            w->callback(w, msg->u.watch.vec, msg->u.watch.vec_size);
            free_msg(msg);
            {
                spin_guard g(&watch_events_lock);
                running_watch = nullptr;
            }
            wake_up_all(&running_watch_done);
        }
        mutex_unlock(&xenwatch_mutex);
    }
    return 0;
}

} // namespace

int xenbus::send_reset_watches()
{
    return xs_error(xs_single(XBT_NIL, XS_RESET_WATCHES, "", nullptr));
}

extern "C" {

int xenwatch_pid;

void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg)
{
    if (msg->len > XENSTORE_PAYLOAD_MAX - sizeof(*msg))
        return ERR_PTR(-E2BIG);
    if (msg->type == XS_TRANSACTION_START)
        transaction_start();

    mutex_lock(&xs_state.request_mutex);
    expect_reply(msg->req_id);
    u32 req_type = msg->type;
    int err = xb_write(msg, sizeof(*msg) + msg->len);
    if (err) {
        reply_abandoned();
        msg->type = XS_ERROR;
        mutex_unlock(&xs_state.request_mutex);
        if (req_type == XS_TRANSACTION_START)
            transaction_end();
        return ERR_PTR(err);
    }
    void *ret = read_reply(&msg->type, &msg->len);
    mutex_unlock(&xs_state.request_mutex);

    // An ending transaction is gone at the store whatever the answer (a
    // refused commit too): the count drops for every reply to an end. An
    // end whose reply the ring lost stays counted: its caller still holds
    // it and ends it again. A start stays counted only when answered as a
    // start: an error or a daemon answering out of turn opened nothing the
    // caller can end, and a count left behind would hold every suspend.
    if ((req_type == XS_TRANSACTION_END && !IS_ERR(ret)) ||
        (req_type == XS_TRANSACTION_START && msg->type != XS_TRANSACTION_START))
        transaction_end();
    return ret;
}

char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node,
                        unsigned int *num)
{
    char *path = join(dir, node);
    if (!path)
        return (char **)ERR_PTR(-ENOMEM);
    unsigned int len;
    char *strings = (char *)xs_single(t, XS_DIRECTORY, path, &len);
    kfree(path);
    if (IS_ERR(strings))
        return (char **)strings;
    return split(strings, len, num);
}

int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node)
{
    unsigned int n;
    char **d = xenbus_directory(t, dir, node, &n);
    if (IS_ERR(d))
        return 0;
    kfree(d);
    return 1;
}

void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *len)
{
    char *path = join(dir, node);
    if (!path)
        return ERR_PTR(-ENOMEM);
    void *ret = xs_single(t, XS_READ, path, len);
    kfree(path);
    return ret;
}

int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node, const char *string)
{
    char *path = join(dir, node);
    if (!path)
        return -ENOMEM;
    kvec_part v[2] = { { path, strlen(path) + 1 }, { string, strlen(string) } };
    int ret = xs_error(xs_talkv(t, XS_WRITE, v, 2, nullptr));
    kfree(path);
    return ret;
}

int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node)
{
    char *path = join(dir, node);
    if (!path)
        return -ENOMEM;
    int ret = xs_error(xs_single(t, XS_MKDIR, path, nullptr));
    kfree(path);
    return ret;
}

int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node)
{
    char *path = join(dir, node);
    if (!path)
        return -ENOMEM;
    int ret = xs_error(xs_single(t, XS_RM, path, nullptr));
    kfree(path);
    return ret;
}

int xenbus_transaction_start(struct xenbus_transaction *t)
{
    transaction_start();
    char *id_str = (char *)xs_single(XBT_NIL, XS_TRANSACTION_START, "", nullptr);
    if (IS_ERR(id_str)) {
        transaction_end();
        return PTR_ERR(id_str);
    }
    t->id = simple_strtoul(id_str, nullptr, 0);
    kfree(id_str);
    return 0;
}

int xenbus_transaction_end(struct xenbus_transaction t, int abort)
{
    int err = xs_error(xs_single(t, XS_TRANSACTION_END, abort ? "F" : "T", nullptr));
    transaction_end();
    return err;
}

int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
    char *val = (char *)xenbus_read(t, dir, node, nullptr);
    if (IS_ERR(val))
        return PTR_ERR(val);
    va_list ap;
    va_start(ap, fmt);
    int ret = vsscanf(val, fmt, ap);
    va_end(ap);
    kfree(val);
    return ret == 0 ? -ERANGE : ret;
}

int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *buf = kvasprintf(GFP_NOIO | __GFP_HIGH, fmt, ap);
    va_end(ap);
    if (!buf)
        return -ENOMEM;
    int ret = xenbus_write(t, dir, node, buf);
    kfree(buf);
    return ret;
}

int xenbus_gather(struct xenbus_transaction t, const char *dir, ...)
{
    va_list ap;
    int ret = 0;
    va_start(ap, dir);
    while (ret == 0) {
        const char *name = va_arg(ap, const char *);
        if (!name)
            break;
        const char *fmt = va_arg(ap, const char *);
        void *result = va_arg(ap, void *);
        char *p = (char *)xenbus_read(t, dir, name, nullptr);
        if (IS_ERR(p)) {
            ret = PTR_ERR(p);
            break;
        }
        if (fmt) {
            if (sscanf(p, fmt, result) == 0)
                ret = -EINVAL;
            kfree(p);
        } else {
            *(char **)result = p;
        }
    }
    va_end(ap);
    return ret;
}

int register_xenbus_watch(struct xenbus_watch *watch)
{
    down_read(&xs_state.watch_mutex);
    {
        spin_guard g(&watches_lock);
        struct xenbus_watch *w;
        list_for_each_entry(w, &watches, list)
            BUG_ON(w == watch);
        // Skip numbers still in use once the counter has wrapped.
        do
            watch->token_id = (u32)atomic_inc_return(&next_token);
        while (find_watch_locked(watch->token_id));
        list_add(&watch->list, &watches);
    }
    int err = xs_watch(watch->node, watch->token_id);
    if (err) {
        spin_guard g(&watches_lock);
        list_del(&watch->list);
    }
    up_read(&xs_state.watch_mutex);
    return err;
}

void unregister_xenbus_watch(struct xenbus_watch *watch)
{
    down_read(&xs_state.watch_mutex);
    {
        spin_guard g(&watches_lock);
        BUG_ON(find_watch_locked(watch->token_id) != watch);
        list_del(&watch->list);
    }
    int err = xs_unwatch(watch->node, watch->token_id);
    if (err)
        pr_warn("xenbus: Failed to release watch %s: %i\n", watch->node, err);
    up_read(&xs_state.watch_mutex);

    // A callback of this watch may be queued or running; the watch thread
    // itself must not wait for its own callback. Only this watch's callback
    // is waited for: a driver leaving with its device locked would
    // otherwise wait for another watch's callback that waits for that
    // device's lock. The watch is off the list, so no event joins the
    // queue; once it is purged and no callback of it runs, none will.
    for (;;) {
        {
            spin_guard g(&watch_events_lock);
            xs_stored_msg *msg, *tmp;
            list_for_each_entry_safe(msg, tmp, &watch_events, list) {
                if (msg->u.watch.handle != watch)
                    continue;
                list_del(&msg->list);
                free_msg(msg);
            }
            if (running_watch != watch || current->pid == xenwatch_pid)
                return;
        }
        wait_event(running_watch_done, watch_not_running(watch));
    }
}

void xs_suspend(void)
{
    mutex_lock(&xs_state.transaction_mutex);
    wait_event(xs_state.transaction_wq, atomic_read(&xs_state.transaction_count) == 0);
    down_write(&xs_state.watch_mutex);
    mutex_lock(&xs_state.request_mutex);
    mutex_lock(&xs_state.response_mutex);
}

void xs_resume(void)
{
    xb_init_comms();
    mutex_unlock(&xs_state.response_mutex);
    mutex_unlock(&xs_state.request_mutex);
    mutex_unlock(&xs_state.transaction_mutex);

    // The watch list cannot change: watch_mutex is still held for writing.
    struct xenbus_watch *w;
    list_for_each_entry(w, &watches, list)
        if (int err = xs_watch(w->node, w->token_id); err)
            pr_warn("xenbus: re-registering watch %s failed: %i\n", w->node, err);
    up_write(&xs_state.watch_mutex);
}

void xs_suspend_cancel(void)
{
    mutex_unlock(&xs_state.response_mutex);
    mutex_unlock(&xs_state.request_mutex);
    up_write(&xs_state.watch_mutex);
    mutex_unlock(&xs_state.transaction_mutex);
}

int xs_init(void)
{
    if (int err = xb_init_comms(); err)
        return err;
    struct task_struct *task = kthread_run(xenwatch_thread, nullptr, "xenwatch");
    if (IS_ERR(task))
        return PTR_ERR(task);
    xenwatch_task = task;
    xenwatch_pid = task->pid;
    task = kthread_run(xenbus_thread, nullptr, "xenbus");
    if (IS_ERR(task))
        return PTR_ERR(task);
    xenbus_task = task;
    xenbus::reset_stale_watches();
    return 0;
}

} // extern "C"
