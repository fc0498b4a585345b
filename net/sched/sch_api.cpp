// Traffic-control configuration of queueing disciplines and classes: the
// registry of kinds, handles and lookup, creation, change and grafting
// with their notifications, the qdisc and class messages, /proc/net/psched.
#include <tovra/pkt_sched.h>
#include <tovra/sch_generic.h>
#include <tovra/pkt_cls.h>
#include <tovra/gen_stats.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/hrtimer.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/net_namespace.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

// Nanoseconds per scheduler tick of this system.
constexpr u32 PSCHED_TICK_NS = 64;

// Size tables change only under the routing-netlink lock.
struct qdisc_size_table *rcu_dereference_protected_rtnl(struct qdisc_size_table *p)
{
    return rcu_dereference_protected(p, rtnl_is_locked());
}

// The kinds, a singly linked list through next; the default kind.
extern "C" { DEFINE_RWLOCK(qdisc_mod_lock); }
extern "C" { struct Qdisc_ops *qdisc_base; }

// Looks a kind up by name; the caller holds qdisc_mod_lock. A hit comes with a reference on its
// module, which the caller takes over. A kind whose module is going away counts as not found.
struct Qdisc_ops *qdisc_lookup_default(const char *name)
{
    for (struct Qdisc_ops *q = qdisc_base; q; q = q->next)
        if (strcmp(name, q->id) == 0)
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

bool tc_qdisc_dump_ignore(const struct Qdisc *q) { return q->flags & QDISC_F_BUILTIN; }

// The list holds the qdiscs below the root but not the root itself, hence the separate test. A
// built-in root is not returned by handle, though its list is still searched. No reference is
// taken on the result.
struct Qdisc *qdisc_match_from_root(struct Qdisc *root, u32 handle)
{
    if (!(root->flags & QDISC_F_BUILTIN) && root->handle == handle)
        return root;
    struct Qdisc *q;
    list_for_each_entry(q, &root->list, list)
        if (q->handle == handle)
            return q;
    return nullptr;
}

// The class is used only between get and put, and the leaf comes back without a reference of its
// own. nullptr covers three cases: a classless p, an unknown classid and a class with no leaf.
struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid)
{
    const struct Qdisc_class_ops *cops = p->ops->cl_ops;
    if (!cops)
        return nullptr;
    unsigned long cl = cops->get(p, classid);
    if (!cl)
        return nullptr;
    struct Qdisc *leaf = cops->leaf(p, cl);
    cops->put(p, cl);
    return leaf;
}

// 0 when all 32768 candidates are taken on this device.
u32 qdisc_alloc_handle(struct net_device *dev)
{
    // Shared by the devices and kept between calls, so a freed handle is not handed out again at
    // once. Each step raises the major number by one: the first candidate is 0x80010000. On
    // reaching the major number of TC_HANDLE_ROOT the counter wraps to 0x80000000, so that value
    // is not given out.
    static u32 autohandle = TC_H_MAKE(0x80000000U, 0);
    for (int i = 0x8000; i > 0; i--) {
        autohandle += TC_H_MAKE(0x10000U, 0);
        if (autohandle == TC_H_MAKE(TC_HANDLE_ROOT, 0))
            autohandle = TC_H_MAKE(0x80000000U, 0);
        if (!qdisc_lookup(dev, autohandle))
            return autohandle;
        cond_resched();
    }
    return 0;
}

int qdisc_dump_stab(struct sk_buff *skb, struct qdisc_size_table *stab)
{
    struct nlattr *nest = nla_nest_start(skb, TCA_STAB);
    if (!nest)
        return -1;
    if (nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts) < 0) {
        nla_nest_cancel(skb, nest);
        return -1;
    }
    nla_nest_end(skb, nest);
    return 0;
}

void tcmsg_put(struct tcmsg *tcm, int ifindex, u32 parent, u32 handle, u32 info)
{
    tcm->tcm_family = 0;
    tcm->tcm__pad1 = 0;
    tcm->tcm__pad2 = 0;
    tcm->tcm_ifindex = ifindex;
    tcm->tcm_parent = parent;
    tcm->tcm_handle = handle;
    tcm->tcm_info = info;
}

// Appends one qdisc message to skb, which may already hold others. Success returns the total
// length of skb, which is above zero; failure returns -1 and cuts skb back to where this message
// began, so earlier ones survive. tcm_info carries the reference count.
extern "C" int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq,
                  u16 flags, int event)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
    if (!nlh)
        return -1;
    auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
    tcmsg_put(tcm, qdisc_dev(q)->ifindex, clid, q->handle, (u32)atomic_read(&q->refcnt));
    struct gnet_dump d;
    struct qdisc_size_table *stab;
    if (nla_put_string(skb, TCA_KIND, q->ops->id) < 0)
        goto fail;
    if (q->ops->dump && q->ops->dump(q, skb) < 0)
        goto fail;
    // gnet_stats_copy_queue below reads qstats, so the live queue length is stored there first;
    // otherwise an outdated one would be reported.
    q->qstats.qlen = q->q.qlen;
    stab = rcu_dereference_protected_rtnl(q->stab);
    if (stab && qdisc_dump_stab(skb, stab) < 0)
        goto fail;
    // d carries the state of the statistics section from start to finish. The kind's dump_stats
    // and the copies write through it, so they have to stay between the two calls.
    if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS,
                                     qdisc_root_sleeping_lock(q), &d) < 0)
        goto fail;
    if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
        goto fail;
    if (gnet_stats_copy_basic(&d, &q->bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, &q->bstats, &q->rate_est) < 0 ||
        gnet_stats_copy_queue(&d, &q->qstats) < 0 || gnet_stats_finish_copy(&d) < 0)
        goto fail;
    // The length is known only once the attributes are in. It counts from b, the start of this
    // message, not from the start of skb.
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    return (int)skb->len;
fail:
    nlmsg_trim(skb, b);
    return -1;
}

// Puts up to two messages into one buffer: the removal of old, then new_, flagged NLM_F_REPLACE if
// there was an old one. Built-in qdiscs are left out, and if nothing remains the buffer is freed
// and -EINVAL returned. The callers here ignore the result, so a failed notification does not undo
// a change already made.
int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid,
                 struct Qdisc *old, struct Qdisc *new_)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (old && !tc_qdisc_dump_ignore(old) &&
        tc_fill_qdisc(skb, old, clid, portid, n->nlmsg_seq, 0, RTM_DELQDISC) < 0)
        goto fail;
    if (new_ && !tc_qdisc_dump_ignore(new_) &&
        tc_fill_qdisc(skb, new_, clid, portid, n->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
        goto fail;
    // rtnetlink_send takes over skb, so only the paths that do not reach it free the buffer.
    if (skb->len)
        return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
fail:
    kfree_skb(skb);
    return -EINVAL;
}

void notify_and_destroy(struct net *net, struct sk_buff *skb, struct nlmsghdr *n, u32 clid,
                        struct Qdisc *old, struct Qdisc *new_)
{
    // Notification comes first because it still reads the kind, handle and statistics of old,
    // which qdisc_destroy may release.
    if (new_ || old)
        qdisc_notify(net, skb, n, clid, old, new_);
    if (old)
        qdisc_destroy(old);
}

// Loop check before grafting an existing qdisc under p.
struct check_loop_arg {
    // Embedded so that check_loop_fn, which is handed just the walker, can get at p and depth
    // through container_of.
    struct qdisc_walker w;
    struct Qdisc *p;
    int depth;
};

int check_loop(struct Qdisc *q, struct Qdisc *p, int depth);

// Meeting p below q means the graft would close a ring. The depth limit also refuses a tree
// without a ring if it is too deep: check_loop starts at depth 0, so a leaf found under a qdisc at
// depth 8 gives -ELOOP.
int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
    auto *arg = container_of(w, struct check_loop_arg, w);
    struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
    if (!leaf)
        return 0;
    if (leaf == arg->p || arg->depth > 7)
        return -ELOOP;
    return check_loop(leaf, arg->p, arg->depth + 1);
}

// A classless q has nothing beneath it and ends the recursion. The outcome of the walk is read
// from the walker's stop field, since walk's own result is not used.
int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops)
        return 0;
    struct check_loop_arg arg = {};
    arg.w.fn = check_loop_fn;
    arg.p = p;
    arg.depth = depth;
    cops->walk(q, &arg.w);
    return arg.w.stop ? -ELOOP : 0;
}

// A request without TCA_STAB leaves stab null and so takes away the table the qdisc had. Options
// for a kind without a change function are refused with -EINVAL, while a request without options
// passes even then.
int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
    // The size table is checked before the options change, so that a
    // refused table leaves the qdisc as it was.
    struct qdisc_size_table *stab = nullptr;
    if (tca[TCA_STAB]) {
        stab = qdisc_get_stab(tca[TCA_STAB]);
        if (IS_ERR(stab))
            return (int)PTR_ERR(stab);
    }
    if (tca[TCA_OPTIONS]) {
        int err = sch->ops->change ? sch->ops->change(sch, tca[TCA_OPTIONS]) : -EINVAL;
        if (err) {
            qdisc_put_stab(stab);
            return err;
        }
    }
    struct qdisc_size_table *ostab = rcu_dereference_protected_rtnl(sch->stab);
    // The new table is published before the old one is given up, so sch->stab does not name a
    // table already released.
    rcu_assign_pointer(sch->stab, stab);
    qdisc_put_stab(ostab);
    // A failed replacement is ignored: the change above cannot be undone.
    if (tca[TCA_RATE] && !(sch->flags & QDISC_F_MQROOT))
        (void)gen_replace_estimator(&sch->bstats, &sch->rate_est, qdisc_root_sleeping_lock(sch),
                                    tca[TCA_RATE]);
    return 0;
}

// How every qdisc and class request starts: the capability (gets need
// none), the attributes, the device.
int tc_request_start(struct sk_buff *skb, struct nlmsghdr *n, bool get, struct nlattr **tca,
                     struct net_device **devp)
{
    if (!get && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (int err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr); err < 0)
        return err;
    // __dev_get_by_index takes no reference, so the device is good only while the routing-netlink
    // lock is held. Whoever drops the lock has to look it up again.
    auto *tcm = (struct tcmsg *)nlmsg_data(n);
    *devp = __dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
    return *devp ? 0 : -ENODEV;
}

// Creates, replaces, moves or changes a qdisc, depending on the flags and on what sits at the
// requested place. tcm_parent names the place and tcm_handle the qdisc. The first half settles p
// and q, then either falls through to a change of parameters or jumps: create_n_graft makes a new
// qdisc, graft puts q, with its reference already taken, into place.
extern "C" int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
replay:
    // A replay looks everything up afresh: qdisc_create had dropped the lock, so dev, p and q of
    // the round before may be gone.
    struct nlattr *tca[TCA_MAX + 1];
    struct net_device *dev;
    int err = tc_request_start(skb, n, false, tca, &dev);
    if (err)
        return err;
    auto *tcm = (struct tcmsg *)nlmsg_data(n);
    u32 clid = tcm->tcm_parent;
    struct Qdisc *q = nullptr, *p = nullptr;

    if (clid) {
        if (clid == TC_HANDLE_ROOT) {
            q = dev->qdisc;
        } else if (clid == TC_HANDLE_INGRESS) {
            if (dev_ingress_queue_create(dev))
                q = dev_ingress_queue(dev)->qdisc_sleeping;
        } else {
            p = qdisc_lookup(dev, TC_H_MAJ(clid));
            if (!p)
                return -ENOENT;
            q = qdisc_leaf(p, clid);
        }
        // qdisc_create gives its qdiscs a handle, so 0 marks one put there by default. Such a
        // place counts as empty, and filling it needs no NLM_F_REPLACE.
        if (q && q->handle == 0)
            q = nullptr;
        // A handle equal to the occupant's skips this block and changes its parameters. With 1: at
        // the root, a request for 1: changes it. One for 2: needs NLM_F_REPLACE, and then moves an
        // existing 2: here or, with NLM_F_CREATE, makes a new one.
        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                if (q && !(n->nlmsg_flags & NLM_F_REPLACE))
                    return -EEXIST;
                if (TC_H_MIN(tcm->tcm_handle))
                    return -EINVAL;
                q = qdisc_lookup(dev, tcm->tcm_handle);
                if (!q)
                    goto create_n_graft;
                if (n->nlmsg_flags & NLM_F_EXCL)
                    return -EEXIST;
                if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
                    return -EINVAL;
                if (q == p || (p && check_loop(q, p, 0)))
                    return -ELOOP;
                // The ingress qdisc runs under its own lock on the receive
                // side, the others under the root's on the transmit side:
                // neither is grafted onto the other side.
                if (clid == TC_HANDLE_INGRESS || (q->flags & QDISC_F_INGRESS))
                    return -EINVAL;
                // The qdisc gains another place and needs a reference for it. If the graft fails,
                // qdisc_destroy at the end gives this one back.
                atomic_inc(&q->refcnt);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            // The place is taken and the request names no handle. With create and replace both
            // set, a new qdisc is made if NLM_F_EXCL is set as well or the kind differs. Otherwise
            // the occupant goes on to the checks below and may be changed.
            if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_REPLACE) &&
                ((n->nlmsg_flags & NLM_F_EXCL) ||
                 (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
                goto create_n_graft;
        }
    } else {
        // Without a parent there is no place to graft to, so this path can change an existing
        // qdisc but not make one.
        if (!tcm->tcm_handle)
            return -EINVAL;
        q = qdisc_lookup(dev, tcm->tcm_handle);
    }

    // Change the parameters of q.
    if (!q)
        return -ENOENT;
    if (n->nlmsg_flags & NLM_F_EXCL)
        return -EEXIST;
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
        return -EINVAL;
    err = qdisc_change(q, tca);
    if (err == 0)
        qdisc_notify(net, skb, n, clid, nullptr, q);
    return err;

create_n_graft:
    if (!(n->nlmsg_flags & NLM_F_CREATE))
        return -ENOENT;
    // The parent value is passed as the handle too, because qdisc_create recognises an ingress
    // qdisc by its handle.
    if (clid == TC_HANDLE_INGRESS) {
        if (dev_ingress_queue(dev))
            q = qdisc_create(dev, dev_ingress_queue(dev), p, tcm->tcm_parent, tcm->tcm_parent,
                             tca, &err);
        else
            return -ENOENT;
    } else {
        struct netdev_queue *dev_queue;
        // A classful parent may pick the queue from the request; otherwise the child uses its
        // parent's. A root qdisc is created for the first transmit queue, and qdisc_graft brings
        // it to the others.
        if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
            dev_queue = p->ops->cl_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = netdev_get_tx_queue(dev, 0);
        q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
    }
    if (!q) {
        // qdisc_create answers -EAGAIN after loading the kind's module with the lock dropped. The
        // next round looks the kind up again.
        if (err == -EAGAIN)
            goto replay;
        return err;
    }
graft:
    err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
    // Gives back the one reference held here, whether it came from qdisc_create or from the
    // atomic_inc above.
    if (err) {
        qdisc_destroy(q);
        return err;
    }
    return 0;
}

// Serves both RTM_GETQDISC and RTM_DELQDISC: q is found and checked alike, then either reported or
// removed by grafting nothing in its place. Reading works with a handle alone, but a deletion must
// name the parent. A handle given along with a parent, and a kind if given, must agree with what
// is found.
extern "C" int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tca[TCA_MAX + 1];
    struct net_device *dev;
    if (int err = tc_request_start(skb, n, n->nlmsg_type == RTM_GETQDISC, tca, &dev); err)
        return err;
    auto *tcm = (struct tcmsg *)nlmsg_data(n);
    u32 clid = tcm->tcm_parent;
    struct Qdisc *q = nullptr, *p = nullptr;
    if (clid) {
        if (clid == TC_HANDLE_ROOT) {
            q = dev->qdisc;
        } else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_HANDLE_INGRESS)) {
            if (struct netdev_queue *dq = dev_ingress_queue(dev))
                q = dq->qdisc_sleeping;
        } else {
            p = qdisc_lookup(dev, TC_H_MAJ(clid));
            if (!p)
                return -ENOENT;
            q = qdisc_leaf(p, clid);
        }
        if (!q)
            return -ENOENT;
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
            return -EINVAL;
    } else {
        q = qdisc_lookup(dev, tcm->tcm_handle);
        if (!q)
            return -ENOENT;
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
        return -EINVAL;
    if (n->nlmsg_type == RTM_DELQDISC) {
        if (!clid)
            return -EINVAL;
        if (q->handle == 0)
            return -ENOENT;
        return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
    }
    qdisc_notify(net, skb, n, clid, nullptr, q);
    return 0;
}

int tc_dump_qdisc_root(struct Qdisc *root, struct sk_buff *skb, struct netlink_callback *cb,
                       int *q_idx_p, int s_q_idx)
{
    if (!root)
        return 0;
    int q_idx = *q_idx_p, ret = 0;
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    // Built-in qdiscs are counted though nothing is written for them, so a position means the same
    // in the next call. If the message is full, q_idx does not move on and the dump resumes with
    // this very qdisc.
    auto one = [&](struct Qdisc *q) {
        if (q_idx >= s_q_idx && !tc_qdisc_dump_ignore(q) &&
            tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
            return false;
        q_idx++;
        return true;
    };
    if (!one(root)) {
        ret = -1;
    } else {
        struct Qdisc *q;
        list_for_each_entry(q, &root->list, list) {
            if (!one(q)) {
                ret = -1;
                break;
            }
        }
    }
    *q_idx_p = q_idx;
    return ret;
}

// args[0] keeps the position of the device and args[1] that of the qdisc where the next call
// resumes. If the message fills up at the third qdisc of the second device, they become 1 and 2. A
// call that has nothing left to write returns 0, which ends the dump.
extern "C" int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int idx = 0, s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1], q_idx = s_q_idx;
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        if (idx < s_idx) {
            idx++;
            continue;
        }
        // The saved qdisc position belongs to the device where the last call stopped; later
        // devices start from their first qdisc.
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0)
            break;
        // q_idx runs on from the transmit tree into the ingress tree, so a single number places a
        // qdisc in either.
        struct netdev_queue *dq = dev_ingress_queue(dev);
        if (dq && tc_dump_qdisc_root(dq->qdisc_sleeping, skb, cb, &q_idx, s_q_idx) < 0)
            break;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return (int)skb->len;
}

// Keeps to the same contract as tc_fill_qdisc: the total length of skb, or -1 with skb cut back.
// The header first names the qdisc as both parent and handle; the class's dump gets tcm after that
// and can put in its own values.
extern "C" int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq,
                   u16 flags, int event)
{
    const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
    if (!nlh)
        return -1;
    auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
    tcmsg_put(tcm, qdisc_dev(q)->ifindex, q->handle, q->handle, 0);
    struct gnet_dump d;
    if (nla_put_string(skb, TCA_KIND, q->ops->id) < 0)
        goto fail;
    if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
        goto fail;
    if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS,
                                     qdisc_root_sleeping_lock(q), &d) < 0)
        goto fail;
    if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
        goto fail;
    if (gnet_stats_finish_copy(&d) < 0)
        goto fail;
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    return (int)skb->len;
fail:
    nlmsg_trim(skb, b);
    return -1;
}

int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q,
                  unsigned long cl, int event)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    // The echo's length is no result of the request.
    int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

// Creates, changes, deletes or reports a class. The qdisc is worked out first from the major
// numbers, then the class is fetched with get, and only a create or change request passes the
// switch and reaches cops->change. A class found by get stays held until after the notification
// that reads it, so each way out from there ends in a put.
extern "C" int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tca[TCA_MAX + 1];
    struct net_device *dev;
    if (int err = tc_request_start(skb, n, n->nlmsg_type == RTM_GETTCLASS, tca, &dev); err)
        return err;
    auto *tcm = (struct tcmsg *)nlmsg_data(n);

    // Either number may lack its major part. With pid 0x00000002 and clid 0x00010005, qid becomes
    // 0x00010000 and pid 0x00010002. Two different major numbers are refused, and none at all
    // means the device's root qdisc. TC_HANDLE_ROOT as parent is a marker and is not compared.
    u32 pid = tcm->tcm_parent, clid = tcm->tcm_handle, qid = TC_H_MAJ(clid);
    if (pid != TC_HANDLE_ROOT) {
        u32 qid1 = TC_H_MAJ(pid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc->handle;
        }
        if (pid)
            pid = TC_H_MAKE(qid, pid);
    } else if (qid == 0) {
        qid = dev->qdisc->handle;
    }

    struct Qdisc *q = qdisc_lookup(dev, qid);
    if (!q)
        return -ENOENT;
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;

    // Without a class number, a request with the root as parent addresses the qdisc's own handle.
    // Otherwise clid stays 0, no class is looked up, and a create request reaches change with clid
    // 0.
    if (clid == 0) {
        if (pid == TC_HANDLE_ROOT)
            clid = qid;
    } else {
        clid = TC_H_MAKE(qid, clid);
    }
    unsigned long cl = clid ? cops->get(q, clid) : 0;
    int err;
    if (cl == 0) {
        err = -ENOENT;
        if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
            return err;
    } else {
        switch (n->nlmsg_type) {
        case RTM_NEWTCLASS:
            if (n->nlmsg_flags & NLM_F_EXCL) {
                cops->put(q, cl);
                return -EEXIST;
            }
            break;
        case RTM_DELTCLASS:
            err = cops->delete_ ? cops->delete_(q, cl) : -EOPNOTSUPP;
            if (err == 0)
                tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
            cops->put(q, cl);
            return err;
        case RTM_GETTCLASS:
            err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
            cops->put(q, cl);
            return err;
        default:
            cops->put(q, cl);
            return -EINVAL;
        }
    }
    // Going in, new_cl is the class to modify, or 0 if there is none yet; coming back, it is the
    // class to report. The put below belongs to cl, the one that get returned, and is skipped for
    // a new class.
    unsigned long new_cl = cl;
    err = cops->change ? cops->change(q, clid, pid, tca, &new_cl) : -EOPNOTSUPP;
    if (err == 0)
        tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS);
    if (cl)
        cops->put(q, cl);
    return err;
}

struct qdisc_dump_args {
    struct qdisc_walker w;
    struct sk_buff *skb;
    struct netlink_callback *cb;
};

// Returns -1 once the class no longer fits into the message. tc_dump_tclass_qdisc learns of this
// from the walker's stop field.
int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
    auto *a = container_of(arg, struct qdisc_dump_args, w);
    return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq,
                          NLM_F_MULTI, RTM_NEWTCLASS);
}

// t_p counts the qdiscs passed over too, so that positions agree between calls. Passed over are
// those finished earlier, built-in or classless ones, and those that are not the qdisc named by
// the request's parent. After a stop the position stays put, and the next call returns to the same
// qdisc.
int tc_dump_tclass_qdisc(struct Qdisc *q, struct sk_buff *skb, struct tcmsg *tcm,
                         struct netlink_callback *cb, int *t_p, int s_t)
{
    if (tc_qdisc_dump_ignore(q) || *t_p < s_t || !q->ops->cl_ops ||
        (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    // args[1] is the class position within the qdisc where the last call stopped. Beyond that
    // qdisc it must be cleared, or the next one would lose its first classes. With args 2 and 5,
    // qdisc 2 resumes at class position 5 and qdisc 3 starts at 0.
    if (*t_p > s_t)
        memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    struct qdisc_dump_args arg = {};
    arg.w.fn = qdisc_class_dump;
    arg.skb = skb;
    arg.cb = cb;
    arg.w.skip = (int)cb->args[1];
    q->ops->cl_ops->walk(q, &arg.w);
    cb->args[1] = arg.w.count;
    if (arg.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

int tc_dump_tclass_root(struct Qdisc *root, struct sk_buff *skb, struct tcmsg *tcm,
                        struct netlink_callback *cb, int *t_p, int s_t)
{
    if (!root)
        return 0;
    if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
        return -1;
    struct Qdisc *q;
    list_for_each_entry(q, &root->list, list)
        if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
            return -1;
    return 0;
}

extern "C" int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb)
{
    if (nlmsg_len(cb->nlh) < (int)sizeof(struct tcmsg))
        return 0;
    auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
    // Unlike __dev_get_by_index, this takes a reference, which dev_put below returns. An unknown
    // device ends the dump quietly instead of failing it.
    struct net_device *dev = dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
    if (!dev)
        return 0;
    int s_t = (int)cb->args[0], t = 0;
    // The ingress tree is visited only if the transmit tree went through completely. After a stop,
    // t already names the qdisc to resume at, so the second result need not be looked at.
    if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) == 0) {
        if (struct netdev_queue *dq = dev_ingress_queue(dev))
            tc_dump_tclass_root(dq->qdisc_sleeping, skb, tcm, cb, &t, s_t);
    }
    cb->args[0] = t;
    dev_put(dev);
    return (int)skb->len;
}

int psched_show(struct seq_file *seq, void *v)
{
    struct timespec ts;
    hrtimer_get_res(CLOCK_MONOTONIC, &ts);
    // Keeps the division below from dividing by zero. With a resolution of 1 ns the line reads
    // 000003e8 00000040 000f4240 3b9aca00; with 4 ms the last number is 000000fa, that is 250.
    long res = ts.tv_nsec > 0 ? ts.tv_nsec : 1;
    seq_printf(seq, "%08x %08x %08x %08x\n", (u32)NSEC_PER_USEC, PSCHED_TICK_NS,
               1000000u, (u32)(NSEC_PER_SEC / res));
    return 0;
}

int psched_open(struct inode *inode, struct file *file)
{
    return single_open(file, psched_show, nullptr);
}

const struct file_operations psched_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = psched_open,
    .release = single_release,
};

int psched_net_init(struct net *net)
{
    if (!proc_create("psched", 0, net->proc_net, &psched_fops))
        return -ENOMEM;
    return 0;
}

void psched_net_exit(struct net *net)
{
    remove_proc_entry("psched", net->proc_net);
}

struct pernet_operations psched_net_ops = {
    .init = psched_net_init,
    .exit = psched_net_exit,
};

} // namespace

extern "C" {

// Adds a kind unless its id is taken (-EEXIST) or its callbacks do not fit together (-EINVAL).
// Missing queue functions are written into the caller's structure, which must therefore be
// writable; it is linked, not copied, and has to exist until it is unregistered.
int register_qdisc(struct Qdisc_ops *qops)
{
    int rc = -EEXIST;
    write_lock(&qdisc_mod_lock);
    struct Qdisc_ops *q, **qp;
    // A full pass leaves qp at the null next of the last entry, or at qdisc_base if the list is
    // empty, so storing through it appends.
    for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
        if (strcmp(qops->id, q->id) == 0)
            goto out;
    rc = -EINVAL;
    if (!qops->enqueue)
        qops->enqueue = noop_qdisc_ops.enqueue;
    // Tested before dequeue gets its default. A kind that dequeues must bring its own peek, while
    // one with neither takes both from noop_qdisc_ops; once the default is in, the two cases could
    // no longer be told apart.
    if (!qops->peek) {
        if (qops->dequeue)
            goto out;
        qops->peek = noop_qdisc_ops.peek;
    }
    if (!qops->dequeue)
        qops->dequeue = noop_qdisc_ops.dequeue;
    if (const struct Qdisc_class_ops *cops = qops->cl_ops) {
        // These four are called without a test, for instance in qdisc_leaf and check_loop. graft,
        // change, delete_, dump and dump_stats are tested where they are used and may be missing.
        if (!(cops->get && cops->put && cops->walk && cops->leaf))
            goto out;
        if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf))
            goto out;
    }
    qops->next = nullptr;
    *qp = qops;
    rc = 0;
out:
    write_unlock(&qdisc_mod_lock);
    return rc;
}
EXPORT_SYMBOL(register_qdisc);

int unregister_qdisc(struct Qdisc_ops *qops)
{
    int err = -ENOENT;
    write_lock(&qdisc_mod_lock);
    struct Qdisc_ops *q, **qp;
    // Compares addresses, not ids: another structure with the same id is not removed and gives
    // -ENOENT.
    for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
        if (q == qops)
            break;
    if (q) {
        *qp = q->next;
        q->next = nullptr;
        err = 0;
    }
    write_unlock(&qdisc_mod_lock);
    return err;
}
EXPORT_SYMBOL(unregister_qdisc);

// The module reference is taken under the lock, while the kind is still in the list. It goes to
// the caller; qdisc_create gives it back when it fails. nullptr also stands for a request without
// a kind.
const struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind)
{
    if (!kind)
        return nullptr;
    struct Qdisc_ops *q;
    read_lock(&qdisc_mod_lock);
    for (q = qdisc_base; q; q = q->next) {
        if (nla_strcmp(kind, q->id) == 0) {
            if (!try_module_get(q->owner))
                q = nullptr;
            break;
        }
    }
    read_unlock(&qdisc_mod_lock);
    return q;
}

void qdisc_get_default(char *name, size_t len)
{
    read_lock(&qdisc_mod_lock);
    // Copied under the lock, since the default may be exchanged as soon as it is released. An id
    // that does not fit into len is cut short.
    strlcpy(name, default_qdisc_ops->id, len);
    read_unlock(&qdisc_mod_lock);
}

const struct Qdisc_ops *qdisc_default_ops_get(void)
{
    // Under the lock the default cannot be exchanged, and the reference on its module dropped,
    // between reading the pointer and taking a new reference.
    read_lock(&qdisc_mod_lock);
    const struct Qdisc_ops *ops = default_qdisc_ops;
    if (!try_module_get(ops->owner))
        ops = nullptr;
    read_unlock(&qdisc_mod_lock);
    return ops;
}
EXPORT_SYMBOL(qdisc_default_ops_get);

int qdisc_set_default(const char *name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    write_lock(&qdisc_mod_lock);
    struct Qdisc_ops *ops = qdisc_lookup_default(name);
    if (!ops) {
        // Loading a module sleeps, which is not allowed under this lock. The list may have changed
        // in the meantime, so the lookup is repeated.
        write_unlock(&qdisc_mod_lock);
        request_module("sch_%s", name);
        write_lock(&qdisc_mod_lock);
        ops = qdisc_lookup_default(name);
    }
    if (ops) {
        // The reference from the lookup now belongs to default_qdisc_ops, and the one of the
        // previous default is released. Setting the present default again takes one and returns
        // one.
        module_put(default_qdisc_ops->owner);
        default_qdisc_ops = ops;
    }
    write_unlock(&qdisc_mod_lock);
    return ops ? 0 : -ENOENT;
}

// Searches the transmit tree first, then the ingress one. The result carries no reference; a
// caller that keeps it, as tc_modify_qdisc does for a graft, has to take one.
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
    struct Qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
    if (q)
        return q;
    if (struct netdev_queue *dq = dev_ingress_queue(dev))
        q = qdisc_match_from_root(dq->qdisc_sleeping, handle);
    return q;
}

void qdisc_list_add(struct Qdisc *q)
{
    // The root is the head of the list and the ingress qdisc lies outside it, so neither is added.
    // qdisc_list_del applies the same test, which means parent must not change while a qdisc is
    // listed.
    if (q->parent != TC_HANDLE_ROOT && !(q->flags & QDISC_F_INGRESS)) {
        struct Qdisc *root = qdisc_dev(q)->qdisc;
        WARN_ON_ONCE(root == &noop_qdisc);
        list_add_tail(&q->list, &root->list);
    }
}
EXPORT_SYMBOL(qdisc_list_add);

void qdisc_list_del(struct Qdisc *q)
{
    if (q->parent != TC_HANDLE_ROOT && !(q->flags & QDISC_F_INGRESS))
        list_del(&q->list);
}
EXPORT_SYMBOL(qdisc_list_del);

// Makes a qdisc that is configured and listed but attached to nothing yet; that is left to
// qdisc_graft. On failure the result is nullptr and *errp tells why, while on success *errp is not
// written. A handle of 0 asks for a free one. The routing-netlink lock is held on entry and return
// but may be dropped in between.
struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue,
                           struct Qdisc *p, u32 parent, u32 handle, struct nlattr **tca, int *errp)
{
    struct nlattr *kind = tca[TCA_KIND];
    const struct Qdisc_ops *ops = qdisc_lookup_ops(kind);
    int err = -ENOENT;
    if (!ops && kind) {
        char name[16];
        // A name that would be cut short is not requested, since it would ask for a different
        // module. If the kind is still missing after the load, the function returns without using
        // dev or p again, which may be gone by then.
        if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
            rtnl_unlock();
            request_module("sch_%s", name);
            rtnl_lock();
            ops = qdisc_lookup_ops(kind);
            if (ops) {
                // Replay the request: what was looked up may be gone.
                module_put(ops->owner);
                *errp = -EAGAIN;
                return nullptr;
            }
        }
    }
    if (!ops) {
        *errp = -ENOENT;
        return nullptr;
    }
    struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        *errp = (int)PTR_ERR(sch);
        return nullptr;
    }
    sch->parent = parent;
    if (handle == TC_HANDLE_INGRESS) {
        sch->flags |= QDISC_F_INGRESS;
        handle = TC_H_MAKE(TC_HANDLE_INGRESS, 0);
    } else {
        if (handle == 0) {
            handle = qdisc_alloc_handle(dev);
            if (handle == 0) {
                err = -ENOMEM;
                goto free;
            }
        }
        if (dev->num_tx_queues <= 1)
            sch->flags |= QDISC_F_ONETXQUEUE;
    }
    sch->handle = handle;
    // A failed init skips ops->destroy, so a kind's init has to release what it took before it
    // returns an error. Failures after this point do go through destroy.
    if (ops->init && (err = ops->init(sch, tca[TCA_OPTIONS])) != 0)
        goto free;
    if (tca[TCA_STAB]) {
        struct qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
        if (IS_ERR(stab)) {
            err = (int)PTR_ERR(stab);
            goto destroy;
        }
        rcu_assign_pointer(sch->stab, stab);
    }
    if (tca[TCA_RATE]) {
        err = -EOPNOTSUPP;
        if (sch->flags & QDISC_F_MQROOT)
            goto destroy;
        spinlock_t *root_lock;
        // The estimator needs the lock that covers the counters. A child of an ordinary parent
        // uses the root's; a root, an ingress qdisc or a child of a multiqueue parent uses its
        // own.
        if (sch->parent != TC_HANDLE_ROOT && !(sch->flags & QDISC_F_INGRESS) &&
            (!p || !(p->flags & QDISC_F_MQROOT)))
            root_lock = qdisc_root_sleeping_lock(sch);
        else
            root_lock = qdisc_lock(sch);
        err = gen_new_estimator(&sch->bstats, &sch->rate_est, root_lock, tca[TCA_RATE]);
        if (err)
            goto destroy;
    }
    // Listed last, when nothing can fail any more, so the error paths below need not unlink it.
    qdisc_list_add(sch);
    return sch;

destroy:
    qdisc_put_stab(rcu_dereference_protected_rtnl(sch->stab));
    if (ops->destroy)
        ops->destroy(sch);
free:
    // Never initialised or already torn down: no destroy, no reset.
    dev_put(dev);
    // sch lies padded bytes into its allocation, and kfree needs the start of it.
    kfree((char *)sch - sch->padded);
    module_put(ops->owner);
    *errp = err;
    return nullptr;
}

// Puts new_ at the place named by parent and classid, or empties the place if new_ is null. On
// success the caller's reference on new_ passes to that place, and the displaced qdisc is reported
// and released. On error new_ still belongs to the caller.
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb,
                struct nlmsghdr *n, u32 classid, struct Qdisc *new_, struct Qdisc *old)
{
    struct net *net = dev_net(dev);
    if (parent) {
        const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
        int err = -EOPNOTSUPP;
        if (cops && cops->graft) {
            unsigned long cl = cops->get(parent, classid);
            if (cl) {
                // The displaced qdisc comes back through old, which is then reported and destroyed
                // instead of what the caller passed in.
                err = cops->graft(parent, cl, new_, &old);
                cops->put(parent, cl);
            } else {
                err = -ENOENT;
            }
        }
        if (!err)
            notify_and_destroy(net, skb, n, classid, old, new_);
        return err;
    }

    unsigned int num_q = dev->num_tx_queues;
    bool ingress = false;
    if ((old && (old->flags & QDISC_F_INGRESS)) || (new_ && (new_->flags & QDISC_F_INGRESS))) {
        num_q = 1;
        ingress = true;
        if (!dev_ingress_queue(dev))
            return -ENOENT;
    }
    // A running device is stopped for the exchange and started again once the new qdisc is in
    // place. The -ENOENT above comes earlier and so leaves the device running.
    if (dev->flags & IFF_UP)
        dev_deactivate(dev);
    // A qdisc of the tree becoming the root: it and the qdiscs listed beside
    // it under the old root are listed under it from now on, not under the
    // root that goes.
    if (!ingress && new_ && new_->parent != TC_HANDLE_ROOT) {
        // Unlinking has to come before parent is set to TC_HANDLE_ROOT, after which qdisc_list_del
        // would pass the qdisc by. The list of a built-in old root is not taken over.
        list_del_init(&new_->list);
        if (!(dev->qdisc->flags & QDISC_F_BUILTIN))
            list_splice_init(&dev->qdisc->list, &new_->list);
        new_->parent = TC_HANDLE_ROOT;
    }
    // A kind with attach connects itself to the queues, so the loop below is skipped with num_q =
    // 0.
    if (new_ && new_->ops->attach) {
        new_->ops->attach(new_);
        num_q = 0;
    }
    for (unsigned int i = 0; i < num_q; i++) {
        struct netdev_queue *dq = ingress ? dev_ingress_queue(dev) : netdev_get_tx_queue(dev, i);
        struct Qdisc *prev = dev_graft_qdisc(dq, new_);
        // Each transmit queue holds a reference, and so does dev->qdisc. The one passed in serves
        // queue 0 and the others add theirs: a new qdisc on 4 queues goes from 1 to 4, and to 5
        // with the one for dev->qdisc below.
        if (new_ && i > 0)
            atomic_inc(&new_->refcnt);
        // On the transmit side the queue's reference to its former qdisc is dropped at once. The
        // ingress one is kept in old, because it still has to be reported before it is destroyed.
        if (!ingress)
            qdisc_destroy(prev);
        else
            old = prev;
    }
    if (!ingress) {
        // This releases the reference that dev->qdisc held on the old root, and must come before
        // the pointer is overwritten. With attach no further reference is added: the one passed in
        // serves dev->qdisc.
        notify_and_destroy(net, skb, n, classid, dev->qdisc, new_);
        if (new_ && !new_->ops->attach)
            atomic_inc(&new_->refcnt);
        dev->qdisc = new_ ? new_ : &noop_qdisc;
    } else {
        notify_and_destroy(net, skb, n, classid, old, new_);
    }
    if (dev->flags & IFF_UP)
        dev_activate(dev);
    return 0;
}

} // extern "C"

extern "C" int __init pktsched_init(void)
{
    // Done first because it is the one step whose failure is handled; returning here leaves no
    // kind and no message handler registered.
    if (int err = register_pernet_subsys(&psched_net_ops); err) {
        pr_err("pktsched_init: cannot initialize per netns operations\n");
        return err;
    }
    register_qdisc(&pfifo_fast_ops);
    register_qdisc(&pfifo_qdisc_ops);
    register_qdisc(&bfifo_qdisc_ops);
    register_qdisc(&pfifo_head_drop_qdisc_ops);
    register_qdisc(&mq_qdisc_ops);
    register_qdisc(&blackhole_qdisc_ops);
    // The kinds are in the list before the handlers accept requests for them. RTM_GETQDISC and
    // RTM_GETTCLASS alone have a dump function; deletions share the handler of the matching get.
    rtnl_register(0, RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr);
    rtnl_register(0, RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr);
    rtnl_register(0, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr);
    rtnl_register(0, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr);
    rtnl_register(0, RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr);
    rtnl_register(0, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr);
    return 0;
}
subsys_initcall(pktsched_init);
