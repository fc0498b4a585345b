// Ferrowan hook core: the hook tables, the verdict loop, the per-family
// helpers, queueing to a handler and re-injection, the socket-option
// ranges, the per-namespace /proc/net/ferrowan directory.
#include <tovra/ferrowan.h>
#include <tovra/bottom_half.h>
#include <tovra/dst.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/module.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>

extern "C" {

// Lists of registered hooks by family and point; readers under RCU.
struct list_head hx_hooks[HXPROTO_NUMPROTO][HX_MAX_HOOKS];
EXPORT_SYMBOL(hx_hooks);
struct static_key hx_hooks_needed[HXPROTO_NUMPROTO][HX_MAX_HOOKS];
EXPORT_SYMBOL(hx_hooks_needed);
// Serialises changes of hx_hooks.
DEFINE_MUTEX(hx_hook_mutex);

const struct hx_afinfo __rcu *hx_afinfo[HXPROTO_NUMPROTO];
EXPORT_SYMBOL(hx_afinfo);
// Serialises changes of hx_afinfo.
DEFINE_MUTEX(afinfo_mutex);

const struct hx_queue_handler __rcu *queue_handler;

LIST_HEAD(hx_sockopts);
// Guards hx_sockopts; never held across a range's own functions.
DEFINE_MUTEX(hx_sockopt_mutex);

void (*ip_ct_attach)(struct sk_buff *, struct sk_buff *) __rcu;
EXPORT_SYMBOL(ip_ct_attach);
void (*hx_ct_destroy)(struct hx_conntrack *) __rcu;
EXPORT_SYMBOL(hx_ct_destroy);
void (*hx_nat_decode_session_hook)(struct sk_buff *, struct flowi *) __rcu;
EXPORT_SYMBOL(hx_nat_decode_session_hook);
void *hxq_ct_hook __rcu;
EXPORT_SYMBOL(hxq_ct_hook);
void *hxq_ct_nat_hook __rcu;
EXPORT_SYMBOL(hxq_ct_nat_hook);
const void *hx_ipv6_ops __rcu;
EXPORT_SYMBOL(hx_ipv6_ops);
DEFINE_PER_CPU(struct xt_write_lock_t, xt_write_lock);
EXPORT_SYMBOL(xt_write_lock);

// ---- Hook registration -------------------------------------------------------------

int hx_register_hook(struct hx_hook_ops *reg)
{
    if (int err = mutex_lock_interruptible(&hx_hook_mutex); err < 0)
        return err;
    struct list_head *head = &hx_hooks[reg->pf][reg->hooknum];
    struct hx_hook_ops *elem;
    // Before the first larger priority: equal ones keep their order.
    list_for_each_entry(elem, head, list) {
        if (reg->priority < elem->priority)
            break;
    }
    list_add_rcu(&reg->list, elem->list.prev);
    mutex_unlock(&hx_hook_mutex);
    static_key_slow_inc(&hx_hooks_needed[reg->pf][reg->hooknum]);
    return 0;
}
EXPORT_SYMBOL(hx_register_hook);

void hx_unregister_hook(struct hx_hook_ops *reg)
{
    mutex_lock(&hx_hook_mutex);
    list_del_rcu(&reg->list);
    mutex_unlock(&hx_hook_mutex);
    static_key_slow_dec(&hx_hooks_needed[reg->pf][reg->hooknum]);
    synchronize_net();
}
EXPORT_SYMBOL(hx_unregister_hook);

int hx_register_hooks(struct hx_hook_ops *reg, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        if (int err = hx_register_hook(&reg[i]); err) {
            while (i-- > 0)
                hx_unregister_hook(&reg[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(hx_register_hooks);

void hx_unregister_hooks(struct hx_hook_ops *reg, unsigned int n)
{
    while (n-- > 0)
        hx_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(hx_unregister_hooks);

} // extern "C"

// ---- The verdict loop ---------------------------------------------------------------

extern "C" {

// Runs the hooks of head after *elemp whose priority is at least thresh;
// the first verdict other than accept, with *elemp at its hook, or accept at
// the end. Under RCU.
static unsigned int hx_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
                        struct net_device *indev, struct net_device *outdev,
                        struct hx_hook_ops **elemp, hx_okfn_t okfn, int thresh)
{
    (void)hook;
    list_for_each_entry_continue_rcu((*elemp), head, list) {
        if (thresh > (*elemp)->priority)
            continue;
        unsigned int verdict;
        do {
            verdict = (*elemp)->hook(*elemp, skb, indev, outdev, okfn);
        } while (verdict == HX_REPEAT);
        if (verdict != HX_ACCEPT)
            return verdict;
    }
    return HX_ACCEPT;
}

// Releases what a queued entry holds.
static void hx_queue_entry_release_refs(struct hx_queue_entry *entry)
{
    if (entry->indev)
        dev_put(entry->indev);
    if (entry->outdev)
        dev_put(entry->outdev);
    module_put(entry->elem->owner);
}

// Hands skb to the queue handler: 0, or -ESRCH (no handler), -ENOENT (no
// family helpers), -ENOMEM, -ECANCELED (the hook's module is going away),
// or the handler's error; on an error skb is still the caller's.
static int hx_queue(struct sk_buff *skb, struct hx_hook_ops *elem, u8 pf, unsigned int hook,
                    struct net_device *indev, struct net_device *outdev, hx_okfn_t okfn,
                    unsigned int queuenum)
{
    rcu_read_lock();
    int err;
    const struct hx_queue_handler *qh = rcu_dereference(queue_handler);
    const struct hx_afinfo *afinfo = rcu_dereference(hx_afinfo[pf]);
    struct hx_queue_entry *entry;
    if (!qh) {
        err = -ESRCH;
        goto out;
    }
    if (!afinfo) {
        err = -ENOENT;
        goto out;
    }
    entry = (struct hx_queue_entry *)kmalloc(sizeof(*entry) + afinfo->route_key_size,
                                             GFP_ATOMIC);
    if (!entry) {
        err = -ENOMEM;
        goto out;
    }
    *entry = (struct hx_queue_entry){
        .skb = skb,
        .elem = elem,
        .pf = pf,
        .size = (u16)(sizeof(*entry) + afinfo->route_key_size),
        .hook = hook,
        .indev = indev,
        .outdev = outdev,
        .okfn = okfn,
    };
    if (!try_module_get(elem->owner)) {
        kfree(entry);
        err = -ECANCELED;
        goto out;
    }
    if (indev)
        dev_hold(indev);
    if (outdev)
        dev_hold(outdev);
    skb_dst_force(skb);
    if (afinfo->saveroute)
        afinfo->saveroute(skb, entry);
    err = qh->outfn(entry, queuenum);
    if (err < 0) {
        hx_queue_entry_release_refs(entry);
        kfree(entry);
        goto out;
    }
    err = 0;
out:
    rcu_read_unlock();
    return err;
}

// Whether a failed queueing lets the remaining hooks run.
static bool queue_continues(int err, unsigned int verdict)
{
    return err == -ECANCELED || (err == -ESRCH && (verdict & HX_VERDICT_FLAG_QUEUE_BYPASS));
}

int hx_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                 struct net_device *outdev, hx_okfn_t okfn, int thresh)
{
    int ret = 0;
    rcu_read_lock();
    struct list_head *head = &hx_hooks[pf][hook];
    struct hx_hook_ops *elem = list_entry(head, struct hx_hook_ops, list);
    for (;;) {
        unsigned int verdict = hx_iterate(head, skb, hook, indev, outdev, &elem, okfn, thresh);
        if (verdict == HX_ACCEPT || verdict == HX_STOP) {
            ret = 1;
        } else if ((verdict & HX_VERDICT_MASK) == HX_DROP) {
            kfree_skb(skb);
            ret = -(int)(verdict >> HX_VERDICT_QBITS);
            if (ret == 0)
                ret = -EPERM;
        } else if ((verdict & HX_VERDICT_MASK) == HX_QUEUE) {
            int err = hx_queue(skb, elem, pf, hook, indev, outdev, okfn,
                               verdict >> HX_VERDICT_QBITS);
            if (err < 0) {
                if (queue_continues(err, verdict))
                    continue;
                kfree_skb(skb);
            }
        }
        break;
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(hx_hook_slow);

// ---- Family helpers and the queue handler ------------------------------------------

int hx_register_afinfo(const struct hx_afinfo *afinfo)
{
    if (int err = mutex_lock_interruptible(&afinfo_mutex); err < 0)
        return err;
    rcu_assign_pointer(hx_afinfo[afinfo->family], afinfo);
    mutex_unlock(&afinfo_mutex);
    return 0;
}
EXPORT_SYMBOL(hx_register_afinfo);

void hx_unregister_afinfo(const struct hx_afinfo *afinfo)
{
    mutex_lock(&afinfo_mutex);
    RCU_INIT_POINTER(hx_afinfo[afinfo->family], nullptr);
    mutex_unlock(&afinfo_mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(hx_unregister_afinfo);

void hx_register_queue_handler(const struct hx_queue_handler *qh)
{
    WARN_ON_ONCE(rcu_access_pointer(queue_handler));
    rcu_assign_pointer(queue_handler, qh);
}
EXPORT_SYMBOL(hx_register_queue_handler);

void hx_unregister_queue_handler(void)
{
    RCU_INIT_POINTER(queue_handler, nullptr);
    synchronize_rcu();
}
EXPORT_SYMBOL(hx_unregister_queue_handler);

void hx_reinject(struct hx_queue_entry *entry, unsigned int verdict)
{
    struct sk_buff *skb = entry->skb;
    struct hx_hook_ops *elem = entry->elem;
    rcu_read_lock();

    // A repeat runs the queueing hook again: the loop continues after the
    // entry before it.
    if (verdict == HX_REPEAT) {
        elem = list_entry(elem->list.prev, struct hx_hook_ops, list);
        verdict = HX_ACCEPT;
    }
    if (verdict == HX_ACCEPT) {
        const struct hx_afinfo *afinfo = rcu_dereference(hx_afinfo[entry->pf]);
        if (!afinfo || (afinfo->reroute && afinfo->reroute(skb, entry) < 0))
            verdict = HX_DROP;
    }
    struct list_head *head = &hx_hooks[entry->pf][entry->hook];
    for (;;) {
        if (verdict == HX_ACCEPT)
            verdict = hx_iterate(head, skb, entry->hook, entry->indev, entry->outdev, &elem,
                                 entry->okfn, INT_MIN);
        switch (verdict & HX_VERDICT_MASK) {
        case HX_ACCEPT:
        case HX_STOP:
            local_bh_disable();
            entry->okfn(skb);
            local_bh_enable();
            break;
        case HX_QUEUE: {
            int err = hx_queue(skb, elem, entry->pf, entry->hook, entry->indev, entry->outdev,
                               entry->okfn, verdict >> HX_VERDICT_QBITS);
            if (err < 0) {
                if (queue_continues(err, verdict)) {
                    verdict = HX_ACCEPT;
                    continue;
                }
                kfree_skb(skb);
            }
            break;
        }
        case HX_STOLEN:
            break;
        default:
            kfree_skb(skb);
        }
        break;
    }
    // Only now: the remaining hooks and the continuation were handed the
    // entry's devices, which a device going away frees once the last
    // reference is dropped.
    hx_queue_entry_release_refs(entry);
    rcu_read_unlock();
    kfree(entry);
}
EXPORT_SYMBOL(hx_reinject);

// ---- Socket-option ranges -----------------------------------------------------------

static bool ranges_overlap(int a, int b, int c, int d)
{
    return b > c && a < d;
}

int hx_register_sockopt(struct hx_sockopt_ops *reg)
{
    if (int err = mutex_lock_interruptible(&hx_sockopt_mutex); err < 0)
        return -EINTR;
    int ret = 0;
    struct hx_sockopt_ops *ops;
    list_for_each_entry(ops, &hx_sockopts, list) {
        if (ops->pf != reg->pf)
            continue;
        if (ranges_overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
            ranges_overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)) {
            pr_debug("hx_sock overlap: %u-%u/%u-%u v %u-%u/%u-%u\n", ops->set_optmin,
                     ops->set_optmax, ops->get_optmin, ops->get_optmax, reg->set_optmin,
                     reg->set_optmax, reg->get_optmin, reg->get_optmax);
            ret = -EBUSY;
            break;
        }
    }
    if (!ret)
        list_add(&reg->list, &hx_sockopts);
    mutex_unlock(&hx_sockopt_mutex);
    return ret;
}
EXPORT_SYMBOL(hx_register_sockopt);

void hx_unregister_sockopt(struct hx_sockopt_ops *reg)
{
    mutex_lock(&hx_sockopt_mutex);
    list_del(&reg->list);
    mutex_unlock(&hx_sockopt_mutex);
}
EXPORT_SYMBOL(hx_unregister_sockopt);

} // extern "C"

namespace {

enum class sockopt_dir : u8 { get, set };

// Finds the range serving val and runs its function with the registry
// unlocked; the owner's reference keeps the range alive meanwhile.
int hx_sockopt(struct sock *sk, u8 pf, int val, user_ptr<char> opt, int *len, unsigned int setlen,
               sockopt_dir dir)
{
    if (mutex_lock_interruptible(&hx_sockopt_mutex) != 0)
        return -EINTR;
    struct hx_sockopt_ops *ops;
    list_for_each_entry(ops, &hx_sockopts, list) {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner))
            break;
        bool in = dir == sockopt_dir::get ? val >= ops->get_optmin && val < ops->get_optmax
                                          : val >= ops->set_optmin && val < ops->set_optmax;
        if (in) {
            mutex_unlock(&hx_sockopt_mutex);
            int ret = dir == sockopt_dir::get ? ops->get(sk, val, opt, len)
                                              : ops->set(sk, val, opt, setlen);
            module_put(ops->owner);
            return ret;
        }
        module_put(ops->owner);
    }
    mutex_unlock(&hx_sockopt_mutex);
    return -ENOPROTOOPT;
}

} // namespace

extern "C" {

int hx_setsockopt(struct sock *sk, u8 pf, int val, user_ptr<char> opt, unsigned int len)
{
    return hx_sockopt(sk, pf, val, opt, nullptr, len, sockopt_dir::set);
}
EXPORT_SYMBOL(hx_setsockopt);

int hx_getsockopt(struct sock *sk, u8 pf, int val, user_ptr<char> opt, user_ptr<int> len)
{
    int klen;
    if (get_user(klen, len))
        return -EFAULT;
    int ret = hx_sockopt(sk, pf, val, opt, &klen, 0, sockopt_dir::get);
    if (ret >= 0 && put_user(klen, len))
        return -EFAULT;
    return ret;
}
EXPORT_SYMBOL(hx_getsockopt);

// ---- Small helpers ------------------------------------------------------------------

int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
    if (writable_len > skb->len)
        return 0;
    if (!skb_cloned(skb)) {
        if (writable_len <= skb_headlen(skb))
            return 1;
    } else if (!skb_header_cloned(skb) && skb_headroom(skb) + writable_len <= skb->hdr_len) {
        // Only the payload is shared and the header part covers len.
        return 1;
    }
    unsigned int pull = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return 0;
    return pull == 0 || __pskb_pull_tail(skb, (int)pull) != nullptr;
}
EXPORT_SYMBOL(skb_make_writable);

void hx_ct_attach(struct sk_buff *to, const struct sk_buff *from)
{
    if (!from->hxct)
        return;
    rcu_read_lock();
    void (*attach)(struct sk_buff *, struct sk_buff *) = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(to, const_cast<struct sk_buff *>(from));
    rcu_read_unlock();
}
EXPORT_SYMBOL(hx_ct_attach);

void hx_conntrack_destroy(struct hx_conntrack *nfct)
{
    rcu_read_lock();
    void (*destroy)(struct hx_conntrack *) = rcu_dereference(hx_ct_destroy);
    // A tracking object exists only while its module's hook is registered.
    BUG_ON(destroy == nullptr);
    destroy(nfct);
    rcu_read_unlock();
}
EXPORT_SYMBOL(hx_conntrack_destroy);

// ---- Start-up and the per-namespace directory --------------------------------------

static int ferrowan_net_init(struct net *net)
{
    // Files below find their namespace in the directory's data.
    net->hx.proc_ferrowan = proc_mkdir_data("ferrowan", 0, net->proc_net, net);
    if (!net->hx.proc_ferrowan) {
        if (!net_eq(net, &init_net))
            pr_err("cannot create ferrowan proc entry");
        return -ENOMEM;
    }
    return 0;
}

static void ferrowan_net_exit(struct net *net)
{
    remove_proc_entry("ferrowan", net->proc_net);
}

static struct pernet_operations ferrowan_net_ops = {
    .init = ferrowan_net_init,
    .exit = ferrowan_net_exit,
};

int __init ferrowan_init(void)
{
    for (auto &pf : hx_hooks)
        for (struct list_head &head : pf)
            INIT_LIST_HEAD(&head);
    if (int err = register_pernet_subsys(&ferrowan_net_ops); err < 0)
        return err;
    if (int err = hx_log_init(); err < 0) {
        unregister_pernet_subsys(&ferrowan_net_ops);
        return err;
    }
    return 0;
}

} // extern "C"
