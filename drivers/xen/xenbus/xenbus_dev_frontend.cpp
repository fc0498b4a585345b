// /dev/xen/xenbus: whole store messages from user space through the
// kernel's own connection. Each open file keeps its transactions and
// watches, and ends or removes them when closed.
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/uaccess.h>
#include <tovra/fs_file.h>
#include <tovra/miscdevice.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include <uapi/tovra/fcntl.h>

namespace {

struct xenbus_transaction_holder {
    struct list_head list;
    struct xenbus_transaction handle;
};

struct read_buffer {
    struct list_head list;
    unsigned int cons;
    unsigned int len;
    char msg[];
};

struct xenbus_file_priv;

struct watch_adapter {
    struct list_head list;
    struct xenbus_watch watch;
    struct xenbus_file_priv *dev_data;
    char *token;
};

struct xenbus_file_priv {
    struct mutex msgbuffer_mutex;           // guards the message being written
    struct list_head transactions;          // also under msgbuffer_mutex
    struct list_head watches;               // also under msgbuffer_mutex
    xenbus::msg_buffer u;
    struct mutex reply_mutex;               // guards read_buffers
    struct list_head read_buffers;
    wait_queue_head_t read_waitq;
};

void free_watch_adapter(watch_adapter *w)
{
    kfree(w->watch.node);
    kfree(w->token);
    kfree(w);
}

// Queues len bytes; called with reply_mutex. -ENOMEM leaves `staging`
// holding what was queued so far for the caller to drop.
int queue_reply(struct list_head *queue, const void *data, unsigned int len)
{
    if (!len)
        return 0;
    auto *rb = (read_buffer *)kmalloc(sizeof(read_buffer) + len, GFP_KERNEL);
    if (!rb)
        return -ENOMEM;
    rb->cons = 0;
    rb->len = len;
    memcpy(rb->msg, data, len);
    list_add_tail(&rb->list, queue);
    return 0;
}

void queue_cleanup(struct list_head *list)
{
    while (!list_empty(list)) {
        auto *rb = list_first_entry(list, read_buffer, list);
        list_del(&rb->list);
        kfree(rb);
    }
}

void watch_fired(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
    auto *adap = container_of(watch, watch_adapter, watch);
    const char *path = vec[XS_WATCH_PATH], *token = adap->token;
    unsigned int path_len = strlen(path) + 1, tok_len = strlen(token) + 1;
    unsigned int body_len = path_len + tok_len;
    for (unsigned int i = 2; i < len; i++)
        body_len += strlen(vec[i]) + 1;
    struct xsd_sockmsg hdr = { XS_WATCH_EVENT, 0, 0, body_len };

    LIST_HEAD(staging);
    int ret = queue_reply(&staging, &hdr, sizeof(hdr));
    if (!ret)
        ret = queue_reply(&staging, path, path_len);
    if (!ret)
        ret = queue_reply(&staging, token, tok_len);
    for (unsigned int i = 2; !ret && i < len; i++)
        ret = queue_reply(&staging, vec[i], strlen(vec[i]) + 1);

    struct xenbus_file_priv *u = adap->dev_data;
    mutex_guard g(&u->reply_mutex);
    if (ret) {
        queue_cleanup(&staging);
        return;
    }
    list_splice_tail(&staging, &u->read_buffers);
    wake_up(&u->read_waitq);
}

// Called with reply_mutex.
int xenbus_command_reply_locked(struct xenbus_file_priv *u, unsigned int msg_type)
{
    struct {
        struct xsd_sockmsg hdr;
        char body[3];
    } msg = { { msg_type, 0, 0, 3 }, { 'O', 'K', '\0' } };
    int ret = queue_reply(&u->read_buffers, &msg, sizeof(msg.hdr) + msg.hdr.len);
    wake_up(&u->read_waitq);
    return ret;
}

// Called with msgbuffer_mutex.
int xenbus_write_transaction(unsigned int msg_type, struct xenbus_file_priv *u)
{
    xenbus_transaction_holder *trans = nullptr;
    if (msg_type == XS_TRANSACTION_START) {
        trans = (xenbus_transaction_holder *)kmalloc(sizeof(*trans), GFP_KERNEL);
        if (!trans)
            return -ENOMEM;
    } else if (msg_type == XS_TRANSACTION_END) {
        // Only this file's transactions: another file's id is not ours to end.
        bool ours = false;
        xenbus_transaction_holder *t;
        list_for_each_entry(t, &u->transactions, list)
            ours |= t->handle.id == u->u.u.msg.tx_id;
        if (!ours)
            return -ESRCH;
    }

    struct xsd_sockmsg *msg = &u->u.u.msg;
    char *reply = (char *)xenbus_dev_request_and_reply(msg);
    if (IS_ERR(reply)) {
        kfree(trans);
        return PTR_ERR(reply);
    }

    if (msg_type == XS_TRANSACTION_START) {
        if (msg->type == XS_TRANSACTION_START) {
            trans->handle.id = simple_strtoul(reply, nullptr, 0);
            list_add(&trans->list, &u->transactions);
        } else {
            kfree(trans);
        }
    } else if (msg_type == XS_TRANSACTION_END) {
        xenbus_transaction_holder *t, *tmp;
        list_for_each_entry_safe(t, tmp, &u->transactions, list)
            if (t->handle.id == u->u.u.msg.tx_id) {
                list_del(&t->list);
                kfree(t);
                break;
            }
    }

    LIST_HEAD(staging);
    int ret = queue_reply(&staging, msg, sizeof(*msg));
    if (!ret)
        ret = queue_reply(&staging, reply, msg->len);
    {
        mutex_guard g(&u->reply_mutex);
        if (ret)
            queue_cleanup(&staging);
        else
            list_splice_tail(&staging, &u->read_buffers);
        wake_up(&u->read_waitq);
    }
    kfree(reply);
    return ret;
}

// Called with msgbuffer_mutex.
int xenbus_write_watch(unsigned int msg_type, struct xenbus_file_priv *u)
{
    const char *path, *token;
    if (xenbus::parse_watch_body(u->u.u.buffer + sizeof(u->u.u.msg), u->u.u.msg.len, &path, &token))
        return -EILSEQ;

    if (msg_type == XS_WATCH) {
        auto *w = (watch_adapter *)kzalloc(sizeof(watch_adapter), GFP_KERNEL);
        if (!w)
            return -ENOMEM;
        w->watch.node = kasprintf(GFP_KERNEL, "%s", path);
        w->token = kasprintf(GFP_KERNEL, "%s", token);
        if (!w->watch.node || !w->token) {
            free_watch_adapter(w);
            return -ENOMEM;
        }
        w->watch.callback = watch_fired;
        w->dev_data = u;
        // The store sends a first event at once; its callback waits for
        // reply_mutex, so the reader sees "OK" before that event.
        mutex_guard g(&u->reply_mutex);
        if (int err = register_xenbus_watch(&w->watch); err) {
            free_watch_adapter(w);
            return err;
        }
        list_add(&w->list, &u->watches);
        return xenbus_command_reply_locked(u, msg_type);
    } else {
        watch_adapter *w, *tmp;
        list_for_each_entry_safe(w, tmp, &u->watches, list)
            if (!strcmp(w->token, token) && !strcmp(w->watch.node, path)) {
                unregister_xenbus_watch(&w->watch);
                list_del(&w->list);
                free_watch_adapter(w);
                break;
            }
    }
    mutex_guard g(&u->reply_mutex);
    return xenbus_command_reply_locked(u, msg_type);
}

ssize_t xenbus_file_write(struct file *filp, user_ptr<const char> ubuf, size_t len, loff_t *)
{
    auto *u = (xenbus_file_priv *)filp->private_data;
    if (!len)
        return 0;
    mutex_guard g(&u->msgbuffer_mutex);
    if (int err = xenbus::msg_reserve(&u->u, len); err)
        return err;
    if (copy_from_user(u->u.u.buffer + u->u.len, ubuf, len))
        return -EFAULT;
    u->u.len += len;
    xenbus::msg_state state;
    if (int err = xenbus::msg_check(&u->u, &state); err)
        return err;
    if (state == xenbus::msg_state::incomplete)
        return len;

    unsigned int msg_type = u->u.u.msg.type;
    int ret;
    switch (msg_type) {
    case XS_WATCH:
    case XS_UNWATCH:
        ret = xenbus_write_watch(msg_type, u);
        break;
    default:
        ret = xenbus_write_transaction(msg_type, u);
        break;
    }
    u->u.len = 0;
    return ret ? ret : (ssize_t)len;
}

ssize_t xenbus_file_read(struct file *filp, user_ptr<char> ubuf, size_t len, loff_t *)
{
    auto *u = (xenbus_file_priv *)filp->private_data;
    mutex_lock(&u->reply_mutex);
    while (list_empty(&u->read_buffers)) {
        mutex_unlock(&u->reply_mutex);
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (int ret = wait_event_interruptible(u->read_waitq, !list_empty(&u->read_buffers)); ret)
            return ret;
        mutex_lock(&u->reply_mutex);
    }
    size_t i = 0;
    while (i < len && !list_empty(&u->read_buffers)) {
        auto *rb = list_first_entry(&u->read_buffers, read_buffer, list);
        size_t sz = min(len - i, (size_t)(rb->len - rb->cons));
        unsigned long missing = copy_to_user(ubuf + i, &rb->msg[rb->cons], sz);
        i += sz - missing;
        rb->cons += sz - missing;
        if (missing) {
            mutex_unlock(&u->reply_mutex);
            return i ? (ssize_t)i : -EFAULT;
        }
        if (rb->cons == rb->len) {
            list_del(&rb->list);
            kfree(rb);
        }
    }
    mutex_unlock(&u->reply_mutex);
    return i;
}

unsigned int xenbus_file_poll(struct file *file, poll_table *wait)
{
    auto *u = (xenbus_file_priv *)file->private_data;
    poll_wait(file, &u->read_waitq, wait);
    return list_empty(&u->read_buffers) ? 0 : POLLIN | POLLRDNORM;
}

int xenbus_file_open(struct inode *, struct file *filp)
{
    if (xen_store_evtchn == 0)
        return -ENOENT;
    auto *u = (xenbus_file_priv *)kzalloc(sizeof(xenbus_file_priv), GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    mutex_init(&u->msgbuffer_mutex);
    mutex_init(&u->reply_mutex);
    INIT_LIST_HEAD(&u->transactions);
    INIT_LIST_HEAD(&u->watches);
    INIT_LIST_HEAD(&u->read_buffers);
    init_waitqueue_head(&u->read_waitq);
    filp->private_data = u;
    return 0;
}

int xenbus_file_release(struct inode *, struct file *filp)
{
    auto *u = (xenbus_file_priv *)filp->private_data;
    xenbus_transaction_holder *trans, *tmp;
    list_for_each_entry_safe(trans, tmp, &u->transactions, list) {
        xenbus_transaction_end(trans->handle, 1);
        list_del(&trans->list);
        kfree(trans);
    }
    watch_adapter *w, *wtmp;
    list_for_each_entry_safe(w, wtmp, &u->watches, list) {
        unregister_xenbus_watch(&w->watch);
        list_del(&w->list);
        free_watch_adapter(w);
    }
    queue_cleanup(&u->read_buffers);
    kfree(u);
    return 0;
}

const struct file_operations xen_xenbus_fops = {
    .llseek = no_llseek,
    .read = xenbus_file_read,
    .write = xenbus_file_write,
    .poll = xenbus_file_poll,
    .open = xenbus_file_open,
    .release = xenbus_file_release,
};

struct miscdevice xenbus_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "xen/xenbus",
    .fops = &xen_xenbus_fops,
};

} // namespace

extern "C" {

static int __init xenbus_dev_frontend_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    int err = misc_register(&xenbus_dev);
    if (err)
        pr_err("xenbus_dev_frontend: Could not register xenbus frontend device\n");
    return err;
}
device_initcall(xenbus_dev_frontend_init);

} // extern "C"
