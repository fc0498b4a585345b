// Extended matches: a small tree language of match kinds joined by AND, OR
// and inversion, with containers for sub-expressions, that classifiers
// embed. The kinds themselves are modules.
#include <tovra/pkt_cls.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/export.h>

// The match kinds, guarded by ematch_mod_lock.
extern "C" {
LIST_HEAD(ematch_ops);
DEFINE_RWLOCK(ematch_mod_lock);
}

namespace {

struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
    struct tcf_ematch_ops *found = nullptr;
    read_lock(&ematch_mod_lock);
    struct tcf_ematch_ops *e;
    list_for_each_entry(e, &ematch_ops, link) {
        if (e->kind == kind) {
            if (try_module_get(e->owner))
                found = e;
            break;
        }
    }
    read_unlock(&ematch_mod_lock);
    return found;
}

bool em_is_container(const struct tcf_ematch *em) { return !em->ops; }
bool em_is_simple(const struct tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }

// Whether a sequence ends after a match with this result.
bool em_early_end(const struct tcf_ematch *em, int result)
{
    int rel = em->flags & TCF_EM_REL_MASK;
    return rel == TCF_EM_REL_END || (result == 0 && rel == TCF_EM_REL_AND) ||
           (result != 0 && rel == TCF_EM_REL_OR);
}

int em_match(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info)
{
    int r = em->ops->match(skb, em, info);
    return (em->flags & TCF_EM_INVERT) ? !r : r;
}

// On failure the match holds no module reference and nothing to free.
int tcf_em_validate(struct tcf_proto *tp, const struct tcf_ematch_tree_hdr *tree_hdr,
                    struct tcf_ematch *em, const struct nlattr *nla, int idx)
{
    struct tcf_ematch_hdr hdr;
    memcpy(&hdr, nla_data(nla), sizeof(hdr));
    int data_len = nla_len(nla) - (int)sizeof(hdr);
    unsigned char *data = (unsigned char *)nla_data(nla) + sizeof(hdr);

    if (!TCF_EM_REL_VALID(hdr.flags))
        return -EINVAL;

    if (hdr.kind == TCF_EM_CONTAINER) {
        if (data_len < (int)sizeof(u32))
            return -EINVAL;
        u32 ref;
        memcpy(&ref, data, sizeof(ref));
        // Forward jumps only: no loops.
        if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
            return -EINVAL;
        em->data = ref;
    } else {
        struct tcf_ematch_ops *ops = tcf_em_lookup(hdr.kind);
        if (!ops) {
            if (int err = tc_module_missing("ematch-kind-%u", hdr.kind); err < 0)
                return err;
            ops = tcf_em_lookup(hdr.kind);
            if (ops) {
                // Everything looked up before the unlock may be gone: replay.
                module_put(ops->owner);
                return -EAGAIN;
            }
            return -ENOENT;
        }
        int err = 0;
        if (ops->datalen && data_len < ops->datalen) {
            err = -EINVAL;
        } else if (ops->change) {
            err = ops->change(tp, data, data_len, em);
        } else if (data_len > 0) {
            if (hdr.flags & TCF_EM_SIMPLE) {
                if (data_len < (int)sizeof(u32)) {
                    err = -EINVAL;
                } else {
                    u32 v;
                    memcpy(&v, data, sizeof(v));
                    em->data = v;
                }
            } else {
                void *copy = kmemdup(data, data_len, GFP_KERNEL);
                if (!copy)
                    err = -ENOBUFS;
                else
                    em->data = (unsigned long)copy;
            }
        }
        if (err < 0) {
            em->data = 0;
            module_put(ops->owner);
            return err;
        }
        em->ops = ops;
    }
    em->matchid = hdr.matchid;
    em->flags = hdr.flags;
    em->datalen = (unsigned int)data_len;
    return 0;
}

} // namespace

extern "C" {

int tcf_em_register(struct tcf_ematch_ops *ops)
{
    if (!ops->match)
        return -EINVAL;
    int err = 0;
    write_lock(&ematch_mod_lock);
    struct tcf_ematch_ops *e;
    list_for_each_entry(e, &ematch_ops, link) {
        if (e->kind == ops->kind) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        list_add_tail(&ops->link, &ematch_ops);
    write_unlock(&ematch_mod_lock);
    return err;
}
EXPORT_SYMBOL(tcf_em_register);

void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
    write_lock(&ematch_mod_lock);
    list_del(&ops->link);
    write_unlock(&ematch_mod_lock);
}
EXPORT_SYMBOL(tcf_em_unregister);

int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
    memset(tree, 0, sizeof(*tree));
    if (!nla)
        return 0;

    static const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
        [TCA_EMATCH_TREE_UNSPEC] = {},
        [TCA_EMATCH_TREE_HDR] = { .type = NLA_UNSPEC, .len = sizeof(struct tcf_ematch_tree_hdr) },
        [TCA_EMATCH_TREE_LIST] = { .type = NLA_NESTED, .len = 0 },
    };
    struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
    if (int err = nla_parse_nested(tb, TCA_EMATCH_TREE_MAX, nla, em_policy); err < 0)
        return err;
    struct nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR], *rt_list = tb[TCA_EMATCH_TREE_LIST];
    if (!rt_hdr || !rt_list || nla_len(rt_hdr) != (int)sizeof(struct tcf_ematch_tree_hdr))
        return -EINVAL;

    memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
    u16 n = tree->hdr.nmatches;
    // At least one element, so that an empty tree has an array to free.
    tree->matches = (struct tcf_ematch *)kcalloc(n ? n : 1, sizeof(struct tcf_ematch), GFP_KERNEL);
    if (!tree->matches) {
        tree->hdr.nmatches = 0;
        return -EINVAL;
    }

    int err = 0, idx = 0;
    const struct nlattr *rt_match;
    int rem;
    nla_for_each_nested(rt_match, rt_list, rem) {
        if (nla_type(rt_match) != idx + 1 || idx >= n ||
            nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr)) {
            err = -EINVAL;
            break;
        }
        err = tcf_em_validate(tp, &tree->hdr, &tree->matches[idx], rt_match, idx);
        if (err < 0)
            break;
        idx++;
    }
    if (!err && idx != n)
        err = -EINVAL;
    if (err)
        tcf_em_tree_destroy(tp, tree);
    return err;
}
EXPORT_SYMBOL(tcf_em_tree_validate);

void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree)
{
    if (!tree->matches)
        return;
    for (int i = 0; i < tree->hdr.nmatches; i++) {
        struct tcf_ematch *em = &tree->matches[i];
        if (!em->ops)
            continue;
        if (em->ops->destroy)
            em->ops->destroy(tp, em);
        else if (!em_is_simple(em))
            kfree((void *)em->data);
        module_put(em->ops->owner);
    }
    tree->hdr.nmatches = 0;
    kfree(tree->matches);
    tree->matches = nullptr;
}
EXPORT_SYMBOL(tcf_em_tree_destroy);

int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
    struct nlattr *top = nla_nest_start(skb, tlv);
    if (!top)
        return -1;
    if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr) < 0)
        goto fail;
    {
        struct nlattr *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
        if (!list)
            goto fail;
        for (int i = 0; i < tree->hdr.nmatches; i++) {
            struct tcf_ematch *em = &tree->matches[i];
            struct tcf_ematch_hdr hdr = {};
            hdr.matchid = em->matchid;
            hdr.kind = em->ops ? (u16)em->ops->kind : TCF_EM_CONTAINER;
            hdr.flags = em->flags;
            auto *start = (struct nlattr *)skb_tail_pointer(skb);
            if (nla_put(skb, i + 1, sizeof(hdr), &hdr) < 0)
                goto fail;
            if (em->ops && em->ops->dump) {
                if (em->ops->dump(skb, em) < 0)
                    goto fail;
            } else if (em_is_container(em) || em_is_simple(em)) {
                u32 u = (u32)em->data;
                if (nla_put_nohdr(skb, sizeof(u), &u) < 0)
                    goto fail;
            } else if (em->datalen > 0) {
                if (nla_put_nohdr(skb, (int)em->datalen, (void *)em->data) < 0)
                    goto fail;
            }
            start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
        }
        nla_nest_end(skb, list);
    }
    nla_nest_end(skb, top);
    return 0;
fail:
    nla_nest_cancel(skb, top);
    return -1;
}
EXPORT_SYMBOL(tcf_em_tree_dump);

// Never recursive: containers push their index on a bounded stack. A budget
// of steps bounds trees whose shared sub-expressions would otherwise be
// evaluated an exponential number of times.
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
    int stack[NET_EMATCH_STACK];
    int stackp = 0, match_idx = 0, res = 0;
    const int n = tree->hdr.nmatches;
    long budget = (long)n * NET_EMATCH_STACK;

    for (;;) {
        while (match_idx < n) {
            if (--budget < 0) {
                if (net_ratelimit())
                    pr_warn("tc ematch: tree needs too many steps\n");
                return -1;
            }
            struct tcf_ematch *cur = &tree->matches[match_idx];
            if (em_is_container(cur)) {
                if (stackp >= NET_EMATCH_STACK) {
                    if (net_ratelimit())
                        pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
                    return -1;
                }
                stack[stackp++] = match_idx;
                match_idx = (int)cur->data;
                continue;
            }
            res = em_match(skb, cur, info);
            if (em_early_end(cur, res))
                break;
            match_idx++;
        }
        // Back in the enclosing sequences: each container ends its own
        // sequence by the same rule, applied to the sub-expression's result.
        for (;;) {
            if (stackp == 0)
                return res;
            match_idx = stack[--stackp];
            if (!em_early_end(&tree->matches[match_idx], res))
                break;
        }
        match_idx++;
    }
}
EXPORT_SYMBOL(__tcf_em_tree_match);

} // extern "C"
