// The kernel connector over NETLINK_CONNECTOR: sending a service's message
// to its multicast group, handing messages from user space to the service's
// callback, and /proc/net/connector.
#include <tovra/connector.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/net_namespace.h>
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/netlink.h>

extern "C" {

// Joins the connector's netlink socket to the callback registry through this one device, which
// cn_init fills and cn_fini empties. Outgoing messages pass through cn_netlink_send to a multicast
// group. Incoming packets enter at cn_rx_skb, which checks their lengths, and go on to
// cn_call_callback, which finds the entry under queue_lock and runs it after letting the lock go.
// Registration is refused with -EAGAIN until cn_init has set cn_already_initialized.
static struct cn_dev cdev;
int cn_already_initialized;

// A group of 0 asks for the group registered under msg->id and gives -ENODEV if there is none; any
// other group is used without a look at the registry. With no listener in the group the call ends
// in -ESRCH before anything is allocated.
int cn_netlink_send(struct cn_msg *msg, u32 group, gfp_t gfp_mask)
{
    struct cn_dev *dev = &cdev;
    if (!group) {
        bool found = false;
        spin_lock_bh(&dev->cbdev->queue_lock);
        struct cn_callback_entry *pos;
        list_for_each_entry(pos, &dev->cbdev->queue_list, callback_entry) {
            if (cn_cb_equal(&pos->id.id, &msg->id)) {
                found = true;
                group = pos->group;
                break;
            }
        }
        spin_unlock_bh(&dev->cbdev->queue_lock);
        if (!found)
            return -ENODEV;
    }
    if (!netlink_has_listeners(dev->nls, group))
        return -ESRCH;

    // msg->len counts the data behind the header, and the caller must have it contiguous with the
    // header: 4 bytes of data make 20 + 4 = 24 bytes to copy.
    size_t size = sizeof(*msg) + msg->len;
    struct sk_buff *skb = nlmsg_new(size, gfp_mask);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)size, 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    memcpy(nlmsg_data(nlh), msg, size);
    NETLINK_CB(skb).dst_group = group;
    // The broadcast consumes the buffer whatever it returns, so there is no kfree_skb after it.
    return netlink_broadcast(dev->nls, skb, 0, group, gfp_mask);
}
EXPORT_SYMBOL_GPL(cn_netlink_send);

// Hands the message to the callback of its identifier; none drops it.
static int cn_call_callback(struct sk_buff *skb)
{
    struct cn_dev *dev = &cdev;
    auto *msg = (struct cn_msg *)nlmsg_data((struct nlmsghdr *)skb->data);
    struct netlink_skb_parms *nsp = &NETLINK_CB(skb);
    struct cn_callback_entry *cbq = nullptr;
    spin_lock_bh(&dev->cbdev->queue_lock);
    struct cn_callback_entry *i;
    list_for_each_entry(i, &dev->cbdev->queue_list, callback_entry) {
        if (cn_cb_equal(&i->id.id, &msg->id)) {
            // Taken under queue_lock, so a cn_del_callback that comes right after can unlink the
            // entry but not free it before the callback returns.
            atomic_inc(&i->refcnt);
            cbq = i;
            break;
        }
    }
    spin_unlock_bh(&dev->cbdev->queue_lock);
    if (!cbq)
        return -ENODEV;
    // Runs without the lock, so a callback may sleep, as one that answers with a GFP_KERNEL send
    // does. msg and nsp point into skb, which is why the buffer is freed afterwards.
    cbq->callback(msg, nsp);
    kfree_skb(skb);
    cn_queue_release_callback(cbq);
    return 0;
}

// The netlink input: only the first message of the packet is looked at.
// Its payload must hold a connector header and fit the packet, and the data
// length the header claims must fit the payload.
void cn_rx_skb(struct sk_buff *skb)
{
    // This extra reference is dropped by cn_call_callback when it returns 0 and by the kfree_skb
    // at the end in every other case; the caller's own reference is untouched.
    skb = skb_get(skb);
    if (skb->len >= (unsigned int)NLMSG_HDRLEN) {
        auto *nlh = (struct nlmsghdr *)skb->data;
        int len = nlmsg_len(nlh);
        // For example, a 24-byte payload whose header claims 100 data bytes would need 20 + 100 =
        // 120 bytes, so it is dropped.
        if (nlh->nlmsg_len >= (u32)NLMSG_HDRLEN && len >= (int)sizeof(struct cn_msg) &&
            len <= CONNECTOR_MAX_MSG_SIZE && skb->len >= nlh->nlmsg_len &&
            sizeof(struct cn_msg) + ((struct cn_msg *)nlmsg_data(nlh))->len <= (size_t)len) {
            if (cn_call_callback(skb) == 0)
                return;
        }
    }
    kfree_skb(skb);
}

static int cn_proc_show(struct seq_file *m, void *v)
{
    (void)v;
    struct cn_queue_dev *dev = cdev.cbdev;
    seq_printf(m, "Name            ID\n");
    spin_lock_bh(&dev->queue_lock);
    struct cn_callback_entry *cbq;
    list_for_each_entry(cbq, &dev->queue_list, callback_entry) {
        seq_printf(m, "%-15s %u:%u\n", cbq->id.name, cbq->id.id.idx, cbq->id.id.val);
    }
    spin_unlock_bh(&dev->queue_lock);
    return 0;
}

static int cn_proc_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return single_open(file, cn_proc_show, nullptr);
}

static const struct file_operations cn_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cn_proc_open,
    .release = single_release,
};

int cn_add_callback(struct cb_id *id, const char *name,
                    void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp))
{
    if (!cn_already_initialized)
        return -EAGAIN;
    return cn_queue_add_callback(cdev.cbdev, name, id, callback);
}
EXPORT_SYMBOL_GPL(cn_add_callback);

void cn_del_callback(struct cb_id *id)
{
    cn_queue_del_callback(cdev.cbdev, id);
}
EXPORT_SYMBOL_GPL(cn_del_callback);

int __init cn_init(void)
{
    struct cn_dev *dev = &cdev;
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = CN_NETLINK_USERS + 0xf;
    cfg.input = cn_rx_skb;
    dev->input = cn_rx_skb;
    dev->nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, &cfg);
    if (!dev->nls)
        return -EIO;
    dev->cbdev = cn_queue_alloc_dev("cqueue", dev->nls);
    if (!dev->cbdev) {
        netlink_kernel_release(dev->nls);
        return -EINVAL;
    }
    // Set after the registry exists, since cn_add_callback uses cdev.cbdev as soon as this is
    // nonzero.
    cn_already_initialized = 1;
    proc_create("connector", S_IRUGO, init_net.proc_net, &cn_file_ops);
    return 0;
}
subsys_initcall(cn_init);

void cn_fini(void)
{
    struct cn_dev *dev = &cdev;
    // Cleared first so that new registrations are refused while the registry is drained.
    cn_already_initialized = 0;
    remove_proc_entry("connector", init_net.proc_net);
    cn_queue_free_dev(dev->cbdev);
    dev->cbdev = nullptr;
    netlink_kernel_release(dev->nls);
    dev->nls = nullptr;
}

} // extern "C"
