// Policy-routing rules: each family's ordered rule list per namespace, the
// lookup over it, the routing-netlink messages that change and list it, and
// the rules' interface names following devices as they come and go.
#include <tovra/fib_rules.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/module.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/socket.h>

// Builds one rule with a count of one, which is the list's own reference. The rule goes to the
// tail whatever its pref, so callers must add defaults in ascending pref order: insertion in
// fib_nl_newrule stops at the first larger pref and relies on a sorted list.
extern "C" int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
    // rule_size covers the family's larger rule type, which begins with struct fib_rule;
    // allocating only the base struct would leave no room for the family's fields.
    auto *r = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    atomic_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->fr_net = hold_net(ops->fro_net);
    // -1 means no suppression value is set. Zeroed memory would not do, because 0 is a value a
    // request can carry.
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // The list is not visible to others yet: no lock, no RCU publication.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}
EXPORT_SYMBOL(fib_default_rule_add);

// Rules added without a preference go just before the second rule.
extern "C" u32 fib_default_rule_pref(struct fib_rules_ops *ops)
{
    // With prefs 0, 32766 and 32767 the second rule gives 32765, and the next call gives 32764. An
    // empty list, a single rule or a second rule with pref 0 gives 0, which also avoids wrapping
    // below zero.
    if (!list_empty(&ops->rules_list)) {
        struct list_head *pos = ops->rules_list.next;
        if (pos->next != &ops->rules_list) {
            struct fib_rule *rule = list_entry(pos->next, struct fib_rule, list);
            if (rule->pref)
                return rule->pref - 1;
        }
    }
    return 0;
}
EXPORT_SYMBOL(fib_default_rule_pref);

// RCU callback that ends a rule's life: a lookup may still be standing on an unlinked rule, so its
// memory and its namespace reference go only after the grace period.
extern "C" void fib_rule_put_rcu(struct callback_head *head)
{
    struct fib_rule *rule = container_of(head, struct fib_rule, rcu);
    release_net(rule->fr_net);
    kfree(rule);
}
EXPORT_SYMBOL(fib_rule_put_rcu);

// The family's rule type with a reference on its module, or null.
static struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
    // The module reference is taken inside the read section, while the entry cannot be freed. It
    // keeps the family's callbacks loaded after the unlock, and the caller must give it back with
    // rules_ops_put. A module that refuses the reference looks the same as an unknown family.
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (ops->family == family) {
            if (!try_module_get(ops->owner))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

static void rules_ops_put(struct fib_rules_ops *ops)
{
    if (ops)
        module_put(ops->owner);
}

// Called once a change is in the list, so that families which cache lookup results drop those made
// under the old rules. The hook is optional.
static void flush_route_cache(struct fib_rules_ops *ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

// Each namespace gets its own copy of the template, with its own rule list and goto counters. The
// result is the copy or an ERR_PTR, never null, so callers must test it with IS_ERR.
extern "C" struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl,
                                                    struct net *net)
{
    // These callbacks are called elsewhere without a null check, so a template lacking one is
    // refused here. The optional ones are tested at each use.
    if (tmpl->rule_size < (int)sizeof(struct fib_rule) || !tmpl->match || !tmpl->configure ||
        !tmpl->compare || !tmpl->fill || !tmpl->action)
        return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
    // Copied before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
    auto *ops = (struct fib_rules_ops *)kmemdup(tmpl, sizeof(struct fib_rules_ops), GFP_KERNEL);
    if (!ops)
        return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = net;

    spin_lock(&net->rules_mod_lock);
    struct fib_rules_ops *o;
    list_for_each_entry(o, &net->rules_ops, list) {
        // One entry per family and namespace. The check and the insertion share one lock hold,
        // otherwise two registrations could both find the family free. The copy was never
        // published, so a plain kfree is enough.
        if (o->family == ops->family) {
            spin_unlock(&net->rules_mod_lock);
            kfree(ops);
            return (struct fib_rules_ops *)ERR_PTR(-EEXIST);
        }
    }
    hold_net(net);
    list_add_tail_rcu(&ops->list, &net->rules_ops);
    spin_unlock(&net->rules_mod_lock);
    return ops;
}
EXPORT_SYMBOL_GPL(fib_rules_register);

static void fib_rules_ops_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct fib_rules_ops, rcu));
}

// Takes the family out of the namespace list first, so new requests cannot find it, then empties
// its rules. The struct itself is freed by RCU callback, since a reader walking the namespace list
// may still hold a pointer to it.
extern "C" void fib_rules_unregister(struct fib_rules_ops *ops)
{
    struct net *net = ops->fro_net;
    spin_lock(&net->rules_mod_lock);
    list_del_rcu(&ops->list);
    spin_unlock(&net->rules_mod_lock);

    struct fib_rule *rule, *tmp;
    // The safe iterator has already saved the next entry, so dropping the current rule does not
    // break the walk.
    list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
        list_del_rcu(&rule->list);
        if (ops->delete_)
            ops->delete_(rule);
        fib_rule_put(rule);
    }
    release_net(net);
    call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}
EXPORT_SYMBOL_GPL(fib_rules_unregister);

// Runs the generic tests first and asks the family's match only if they pass. Inversion applies to
// the combined result, so a rule with FIB_RULE_INVERT also matches when an interface or mark test
// fails.
static int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl,
                          int flags)
{
    int ret = 0;
    // Index 0 means the rule names no interface. A detached rule holds -1, which is nonzero and so
    // still compared, and fails against a real device index instead of matching everything.
    if (rule->iifindex && rule->iifindex != fl->flowi_iif)
        goto out;
    if (rule->oifindex && rule->oifindex != fl->flowi_oif)
        goto out;
    // Only bits set in the mask count. With mark 0x10 and mask 0xF0, a flow mark of 0x1F differs
    // by 0x0F, which masks to 0 and passes; 0x20 differs by 0x30 and fails. A zero mask passes any
    // mark.
    if ((rule->mark ^ fl->flowi_mark) & rule->mark_mask)
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Walks the rules in list order until an action gives a final answer. -EAGAIN from the action, or
// a result the family suppresses, moves on to the next rule; any other result, errors included,
// ends the lookup with arg->rule set. Unless FIB_LOOKUP_NOREF is passed, the caller then owns a
// reference on that rule.
extern "C" int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags,
                                struct fib_lookup_arg *arg)
{
    int err = -ESRCH;
    rcu_read_lock();
    struct list_head *head = &ops->rules_list;
    for (struct list_head *pos = rcu_dereference(head->next); pos != head;
         pos = rcu_dereference(pos->next)) {
        struct fib_rule *rule = list_entry(pos, struct fib_rule, list);
        for (;;) {
            if (!fib_rule_match(rule, ops, fl, flags))
                goto next;
            if (rule->action == FR_ACT_GOTO) {
                // Straight to the target, skipping the rules in between.
                struct fib_rule *target = rcu_dereference(rule->ctarget);
                // An unresolved goto behaves like a rule that did not match.
                if (!target)
                    goto next;
                rule = target;
                // Moving the cursor too makes the walk continue after the target. The target must
                // still match the flow itself. Since fib_nl_newrule accepts only targets with a
                // larger pref, jumps go forward and the loop ends.
                pos = &rule->list;
                continue;
            }
            if (rule->action == FR_ACT_NOP)
                goto next;
            err = ops->action(rule, fl, flags, arg);
            if (!err && ops->suppress && ops->suppress(rule, arg))
                goto next;
            if (err != -EAGAIN) {
                // A rule being deleted may already have a count of zero. It must not be revived,
                // so the lookup fails with -ESRCH instead of handing out a dying rule.
                if ((arg->flags & FIB_LOOKUP_NOREF) || atomic_inc_not_zero(&rule->refcnt))
                    arg->rule = rule;
                else
                    err = -ESRCH;
                goto out;
            }
            goto next;
        }
    next:;
    }
    // Running off the end must overwrite err, which may still hold -EAGAIN, or 0 from a suppressed
    // result.
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL_GPL(fib_rules_lookup);

// A nonzero prefix length needs an address of exactly the family's size and may not exceed its
// bits: with addr_size 4, length 24 passes and 33 is refused. Length 0 skips these checks.
static int validate_rulemsg(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
    if (frh->src_len)
        if (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) ||
            nla_len(tb[FRA_SRC]) != ops->addr_size)
            return -EINVAL;
    if (frh->dst_len)
        if (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) ||
            nla_len(tb[FRA_DST]) != ops->addr_size)
            return -EINVAL;
    return 0;
}

// Upper bound for one message, counting optional attributes as present. Each u32 takes 8 bytes
// with its attribute header, so the seven take 56. An attribute added to fib_nl_fill_rule must be
// added here, or notifications can fail with -EMSGSIZE.
static size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
    size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) +
                     nla_total_size(IFNAMSIZ) +     // FRA_IIFNAME
                     nla_total_size(IFNAMSIZ) +     // FRA_OIFNAME
                     nla_total_size(4) +            // FRA_PRIORITY
                     nla_total_size(4) +            // FRA_TABLE
                     nla_total_size(4) +            // FRA_SUPPRESS_PREFIXLEN
                     nla_total_size(4) +            // FRA_SUPPRESS_IFGROUP
                     nla_total_size(4) +            // FRA_FWMARK
                     nla_total_size(4) +            // FRA_FWMASK
                     nla_total_size(4);             // FRA_GOTO
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    return payload;
}

// Shared by notifications and dumps. It writes the whole rule or, when space runs out, cancels the
// partial message so that skb keeps only complete ones.
static int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq,
                            int type, int flags, struct fib_rules_ops *ops)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof(*frh));
    frh->family = (u8)ops->family;
    // The header field has 8 bits, so table 1000 is cut to 232 here; FRA_TABLE below carries the
    // full number.
    frh->table = (u8)rule->table;
    frh->action = rule->action;
    frh->flags = rule->flags;
    if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
        nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
        goto nla_put_failure;
    // The unresolved and detached bits are worked out for each message from the current pointer
    // and indexes and set only in the header, not in rule->flags.
    if (rule->action == FR_ACT_GOTO && !rcu_dereference_raw(rule->ctarget))
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
            goto nla_put_failure;
        if (rule->iifindex == -1)
            frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (rule->oifname[0]) {
        if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
            goto nla_put_failure;
        if (rule->oifindex == -1)
            frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    // Zero values are left out. The mask is also sent when only the mark is set, because a reader
    // that saw a mark alone would assume a full mask.
    if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
        goto nla_put_failure;
    if (rule->suppress_ifgroup != -1 &&
        nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells the family's netlink group about a change that has already been made, so a failure is not
// returned to the requester; it is flagged on the listeners' sockets, which lets them know they
// missed something.
static void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops,
                               struct nlmsghdr *nlh, u32 pid)
{
    struct net *net = ops->fro_net;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (skb) {
        err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
        if (err >= 0) {
            // rtnl_notify takes over the buffer, so it is freed here only when filling failed.
            rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
            return;
        }
        // The size estimate is wrong if this happens.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// An interface name attribute: the index of that device now, or -1.
static int fib_rule_ifname(struct net *net, const struct nlattr *nla, char *name)
{
    // The name is stored even when no such device exists, so that attach_rules can match it when
    // the device appears.
    nla_strlcpy(name, nla, IFNAMSIZ);
    struct net_device *dev = __dev_get_by_name(net, name);
    return dev ? dev->ifindex : -1;
}

// The checks both change requests share: the header, the family's rule
// type (with a module reference, dropped again on failure), the attributes
// by its policy and the prefix lengths. 0 or a negative errno.
static int fib_nl_rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb,
                               struct fib_rules_ops **opsp)
{
    // The length is checked before the header is read, since the family used for the lookup comes
    // from it.
    if (nlmsg_len(nlh) < (int)sizeof(struct fib_rule_hdr))
        return -EINVAL;
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    struct fib_rules_ops *ops = lookup_rules_ops(sock_net(skb->sk), frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
    if (!err)
        err = validate_rulemsg(frh, tb, ops);
    if (err) {
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

// Builds the rule completely, links it in pref order, then repairs goto rules and sends the
// notification. Every failure happens before the rule is linked, so error paths can free it
// directly.
extern "C" int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rule *rule = nullptr, *r, *last = nullptr;
    bool unresolved = false;
    int err;

    struct fib_rules_ops *ops;
    err = fib_nl_rule_request(skb, nlh, tb, &ops);
    if (err)
        return err;
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);

    rule = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL);
    if (!rule) {
        err = -ENOMEM;
        goto errout;
    }
    rule->fr_net = hold_net(net);
    if (tb[FRA_PRIORITY])
        rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IIFNAME])
        rule->iifindex = fib_rule_ifname(net, tb[FRA_IIFNAME], rule->iifname);
    if (tb[FRA_OIFNAME])
        rule->oifindex = fib_rule_ifname(net, tb[FRA_OIFNAME], rule->oifname);
    // A mark of 0 without FRA_FWMASK leaves the mask at 0, so the rule does not test the mark at
    // all. An explicit mask, read afterwards, replaces the full one.
    if (tb[FRA_FWMARK]) {
        rule->mark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->mark)
            rule->mark_mask = 0xFFFFFFFF;   // compare all bits unless a mask says otherwise
    }
    if (tb[FRA_FWMASK])
        rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    rule->action = frh->action;
    // The state bits describe the rule as it is now; a request that echoes
    // a dumped rule back must not freeze them.
    rule->flags = frh->flags & ~(FIB_RULE_UNRESOLVED | FIB_RULE_IIF_DETACHED |
                                 FIB_RULE_OIF_DETACHED);
    rule->table = frh_get_table(frh, tb);
    rule->suppress_prefixlen =
        tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
    rule->suppress_ifgroup =
        tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;
    // Must come before the goto check, which compares the target with the final pref. An explicit
    // priority of 0 is kept, as the test is for the attribute and not its value.
    if (!tb[FRA_PRIORITY] && ops->default_pref)
        rule->pref = ops->default_pref(ops);

    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->action != FR_ACT_GOTO)
            goto errout_free;
        rule->target = nla_get_u32(tb[FRA_GOTO]);
        // Backward and self jumps could loop for ever.
        if (rule->target <= rule->pref)
            goto errout_free;
        // Takes the first rule with the target pref. A pref that does not exist yet is accepted:
        // the rule is linked as unresolved and wired up when such a rule is added.
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->pref == rule->target) {
                // No barrier is needed because the new rule is still private; list_add_rcu
                // publishes it later together with this pointer.
                RCU_INIT_POINTER(rule->ctarget, r);
                break;
            }
        }
        if (!rcu_dereference_raw(rule->ctarget))
            unresolved = true;
    } else if (rule->action == FR_ACT_GOTO) {
        goto errout_free;
    }

    err = ops->configure(rule, skb, frh, tb);
    if (err < 0)
        goto errout_free;

    // Finds the last rule whose pref is not larger, so a new rule goes after existing ones with
    // the same pref. With prefs 0, 100, 100, 200, a new 100 becomes the fourth entry.
    list_for_each_entry(r, &ops->rules_list, list) {
        if (r->pref > rule->pref)
            break;
        last = r;
    }
    // Raises the count from zero to one for the list, and must precede publication: a lookup that
    // met a zero count would refuse the rule.
    fib_rule_get(rule);
    if (last)
        list_add_rcu(&rule->list, &last->list);
    else
        list_add_rcu(&rule->list, &ops->rules_list);

    if (ops->unresolved_rules) {
        // Goto rules waiting for this preference now point at the new rule.
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->action == FR_ACT_GOTO && r->target == rule->pref &&
                !rcu_dereference_raw(r->ctarget)) {
                // Readers can already reach r, so the pointer needs publication ordering. The
                // count of waiting rules lets the scan stop early, and skips it altogether when
                // none wait.
                rcu_assign_pointer(r->ctarget, rule);
                if (--ops->unresolved_rules == 0)
                    break;
            }
        }
    }
    if (rule->action == FR_ACT_GOTO)
        ops->nr_goto_rules++;
    if (unresolved)
        ops->unresolved_rules++;

    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;

errout_free:
    release_net(rule->fr_net);
    kfree(rule);
errout:
    rules_ops_put(ops);
    return err;
}

// Deletes at most one rule: the first in list order that agrees with every criterion the request
// gives. Criteria left out match anything, so a vague request removes the earliest candidate.
extern "C" int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[FRA_MAX + 1];
    struct fib_rule *rule, *tmp;
    int err;

    struct fib_rules_ops *ops;
    err = fib_nl_rule_request(skb, nlh, tb, &ops);
    if (err)
        return err;
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);

    list_for_each_entry(rule, &ops->rules_list, list) {
        if (frh->action && frh->action != rule->action)
            continue;
        if (frh_get_table(frh, tb) && frh_get_table(frh, tb) != rule->table)
            continue;
        if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
            continue;
        if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
            continue;
        if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
            continue;
        if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
            continue;
        if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
            continue;
        // The family compares its own fields last, after the cheaper generic tests.
        if (!ops->compare(rule, frh, tb))
            continue;

        // A permanent rule that matches ends the request with -EPERM; later rules that would also
        // match are not tried.
        if (rule->flags & FIB_RULE_PERMANENT) {
            err = -EPERM;
            goto errout;
        }
        list_del_rcu(&rule->list);
        if (rule->action == FR_ACT_GOTO) {
            // Counted down before the scan below, so removing the last goto rule skips it. A goto
            // rule cannot be its own target, so nothing is missed.
            ops->nr_goto_rules--;
            if (!rcu_dereference_raw(rule->ctarget))
                ops->unresolved_rules--;
        }
        // Goto rules that jumped here wait for a new target.
        if (ops->nr_goto_rules > 0) {
            list_for_each_entry(tmp, &ops->rules_list, list) {
                if (rcu_dereference_raw(tmp->ctarget) == rule) {
                    // The pointer must be cleared before the list's reference is dropped, or later
                    // lookups would jump to freed memory. Storing null needs no ordering.
                    RCU_INIT_POINTER(tmp->ctarget, nullptr);
                    ops->unresolved_rules++;
                }
            }
        }
        // Sent while the list's reference still keeps the rule valid, and before the family's
        // delete hook runs, because filling the message reads the rule.
        notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
        if (ops->delete_)
            ops->delete_(rule);
        fib_rule_put(rule);
        flush_route_cache(ops);
        rules_ops_put(ops);
        return 0;
    }
    err = -ENOENT;
errout:
    rules_ops_put(ops);
    return err;
}

// Drops the module reference taken for ops. 0, or -1 when a rule did not
// fit (cb->args[1] then says where to resume).
static int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
    long idx = 0;
    int err = 0;
    struct fib_rule *rule;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
        // Skips rules sent in earlier rounds. If the sixth rule does not fit, the break leaves idx
        // at 5, and the next call skips five and starts with that one.
        if (idx >= cb->args[1]) {
            if (fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                 RTM_NEWRULE, NLM_F_MULTI, ops) < 0) {
                err = -1;
                break;
            }
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

// Called repeatedly until it adds nothing to skb. args[0] remembers the family position for an
// unspecific dump, and args[1] the rule position within the family.
extern "C" int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int family = nlmsg_len(cb->nlh) >= 1 ? ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family
                                         : AF_UNSPEC;
    if (family != AF_UNSPEC) {
        struct fib_rules_ops *ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        return (int)skb->len;
    }

    long idx = 0;
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list) {
        if (idx >= cb->args[0] && try_module_get(ops->owner)) {
            // On a full buffer the break leaves idx on this family and args[1] on the rule that
            // did not fit. A family that was finished resets args[1], so the next one starts at
            // its first rule.
            if (dump_rules(skb, cb, ops) < 0)
                break;
            cb->args[1] = 0;
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}

// Only rules whose index is -1 are touched. Rules that name no interface hold 0 and stay
// unrestricted.
static void attach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
            rule->iifindex = dev->ifindex;
        if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
            rule->oifindex = dev->ifindex;
    }
}

// Compares by index, not by name, so it also works after the device has been renamed. The stored
// name stays, and a later device of that name picks the rule up again.
static void detach_rules(struct list_head *rules, struct net_device *dev)
{
    struct fib_rule *rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == dev->ifindex)
            rule->iifindex = -1;
        if (rule->oifindex == dev->ifindex)
            rule->oifindex = -1;
    }
}

extern "C" int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    struct fib_rules_ops *ops;

    // The walks below change rules and use plain list iterators, so they depend on RTNL to keep
    // out other writers.
    ASSERT_RTNL();
    switch (event) {
    case NETDEV_REGISTER:
        list_for_each_entry(ops, &net->rules_ops, list)
            attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_CHANGENAME:
        list_for_each_entry(ops, &net->rules_ops, list) {
            // Detach must come first. When eth0 becomes eth1, rules for eth0 go to -1 and rules
            // waiting for eth1 then get the index; the other order would clear the indexes just
            // attached.
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
        }
        break;
    case NETDEV_UNREGISTER:
        list_for_each_entry(ops, &net->rules_ops, list)
            detach_rules(&ops->rules_list, dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

static struct notifier_block fib_rules_notifier = {
    .notifier_call = fib_rules_event,
};

// Runs for every namespace, so that its family list and lock are usable before any family
// registers there.
static int fib_rules_net_init(struct net *net)
{
    INIT_LIST_HEAD(&net->rules_ops);
    spin_lock_init(&net->rules_mod_lock);
    return 0;
}

static struct pernet_operations fib_rules_net_ops = {
    .init = fib_rules_net_init,
};

extern "C" int __init fib_rules_init(void)
{
    // Registered for PF_UNSPEC, so one set of handlers serves the families; each handler picks the
    // family from the message header.
    rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);

    // Must come before the notifier: registering a notifier replays events for existing devices,
    // and fib_rules_event then walks the rules_ops lists initialised here.
    int err = register_pernet_subsys(&fib_rules_net_ops);
    if (err < 0)
        goto fail;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0)
        goto fail_unregister;
    return 0;

// Undoes the steps in reverse and falls through, so a notifier failure also removes the message
// handlers.
fail_unregister:
    unregister_pernet_subsys(&fib_rules_net_ops);
fail:
    rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
    rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
    rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
    return err;
}
subsys_initcall(fib_rules_init);
