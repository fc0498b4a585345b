// Generic netlink: the family registry with id and multicast-group
// allocation, request dispatch, message and notification helpers, and the
// controller family "nlctrl".
#include "af_netlink.h"
#include <tovra/genetlink.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/capability.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kmod.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/net_namespace.h>
#include <tovra/rwsem.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/socket.h>

extern "C" {

// Two locks guard the registry. Changing it takes both, through genl_lock_all, so holding either
// one keeps the family chains stable for a reader. genl_rcv holds cb_lock for reading around a
// batch, and genl_rcv_msg adds this mutex for families without parallel_ops. Where both are
// needed, cb_lock comes first.
DEFINE_MUTEX(genl_mutex);       // non-parallel handlers and registration
DECLARE_RWSEM(cb_lock);         // read: every batch of requests; write: registry changes

constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;
constexpr unsigned int GENL_MIN_ID = GENL_ID_CTRL;
constexpr unsigned int GENL_MAX_ID = 1023;

// Families are hashed by id alone, so a lookup by name has to walk all the chains.
struct list_head family_ht[GENL_FAM_TAB_SIZE];

// Group numbers 0 and 1, the controller's 16 and the fixed-id families' 17
// and 18 are never handed out.
unsigned long mc_group_start = 0x3 | (1UL << GENL_ID_CTRL) | (1UL << GENL_ID_VFS_DQUOT) |
                               (1UL << GENL_ID_PMCRAID);
// This points at the static word until a reservation outgrows it, then at a heap array. The two
// cases need different growth code, as the static word must not reach krealloc.
unsigned long *mc_groups = &mc_group_start;
// The size is counted in longs, not bits; sockets are sized from this value times BITS_PER_LONG.
unsigned long mc_groups_longs = 1;

// The search for a free id starts here. It is read and moved with the registry locked.
unsigned int id_gen_idx = GENL_MIN_ID;

// The order matches the receive path, which takes cb_lock in genl_rcv and the mutex later. Taking
// them the other way round could deadlock against a running request.
static void genl_lock_all()
{
    down_write(&cb_lock);
    genl_lock();
}

static void genl_unlock_all()
{
    genl_unlock();
    up_write(&cb_lock);
}

// The low four bits pick the chain: ids 19 and 35 both land on chain 3. The mask leaves 0 to 15
// unchanged, so callers that walk the whole table can pass a chain index as the id.
static struct list_head *genl_family_chain(unsigned int id)
{
    return &family_ht[id & GENL_FAM_TAB_MASK];
}

static struct genl_family *genl_family_find_byid(unsigned int id)
{
    struct genl_family *f;
    list_for_each_entry(f, genl_family_chain(id), family_list)
        if (f->id == id)
            return f;
    return nullptr;
}

static struct genl_family *genl_family_find_byname(const char *name)
{
    for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
        struct genl_family *f;
        list_for_each_entry(f, genl_family_chain(i), family_list)
            if (strcmp(f->name, name) == 0)
                return f;
    }
    return nullptr;
}

// A linear search that can stop at the first match, since genl_validate_ops rejects tables with a
// repeated cmd. An unregistered family has n_ops 0 and so matches nothing.
static const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
    for (unsigned int i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == cmd)
            return &family->ops[i];
    return nullptr;
}

// 0 when every id is taken.
static unsigned int genl_generate_id()
{
    // One pass tries each of the 1008 ids from 16 to 1023 once, wherever the search starts. The
    // index is not advanced on success: the next call finds that id registered and steps on. With
    // the controller on 16, and 17 and 18 skipped, the first generated id is 19.
    for (unsigned int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
        if (id_gen_idx != GENL_ID_VFS_DQUOT && id_gen_idx != GENL_ID_PMCRAID &&
            !genl_family_find_byid(id_gen_idx))
            return id_gen_idx;
        if (++id_gen_idx > GENL_MAX_ID)
            id_gen_idx = GENL_MIN_ID;
    }
    return 0;
}

// A run of n free group numbers, marked in use. The bitmap grows when the
// run would not end inside it, so that marking never writes past it.
static int genl_allocate_reserve_groups(unsigned int n_groups, unsigned int *first_id)
{
    unsigned int start = 0, id;
    bool fits;
    // With only the reserved bits set, a run of 3 starts at 2. A run of 15 from 2 would reach 16,
    // which is taken, so the search restarts there, finds 19 free and takes 19 to 33.
    do {
        unsigned int nbits = (unsigned int)(mc_groups_longs * BITS_PER_LONG);
        id = (unsigned int)(start == 0 ? find_first_zero_bit(mc_groups, nbits)
                                       : find_next_zero_bit(mc_groups, nbits, start));
        fits = true;
        // Only bits inside the current bitmap can be tested. When no zero bit is left, id equals
        // nbits, the loop body never runs, and the run is placed wholly in the new space.
        for (unsigned int i = id; i < min(id + n_groups, nbits); i++) {
            if (test_bit(i, mc_groups)) {
                start = i;
                fits = false;
                break;
            }
        }
        // The run may start in the old bitmap and end in the new part. With 64-bit longs, 8 groups
        // from 60 need 68 bits, hence two longs. No further search is needed, because the added
        // bits are zero. Nothing has been marked yet, so a failed allocation leaves the bitmap as
        // it was.
        if (fits && id + n_groups > nbits) {
            unsigned long new_longs = BITS_TO_LONGS(id + n_groups);
            size_t nlen = new_longs * sizeof(unsigned long);
            unsigned long *new_groups;
            if (mc_groups == &mc_group_start) {
                new_groups = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
                if (!new_groups)
                    return -ENOMEM;
                new_groups[0] = mc_group_start;
            } else {
                new_groups = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
                if (!new_groups)
                    return -ENOMEM;
                // krealloc does not clear the added space, and stray set bits there would look
                // like groups in use.
                for (unsigned long i = mc_groups_longs; i < new_longs; i++)
                    new_groups[i] = 0;
            }
            mc_groups = new_groups;
            mc_groups_longs = new_longs;
        }
    } while (!fits);
    for (unsigned int i = id; i < id + n_groups; i++)
        __set_bit(i, mc_groups);
    *first_id = id;
    return 0;
}

// Defined this early because the group assignment below recognises the controller by its address.
// Static storage starts it zeroed, so parallel_ops stays false and its handlers run under
// genl_mutex.
static struct genl_family genl_ctrl;

// Sets mcgrp_offset, the number of the family's first group; the others follow it consecutively.
// The caller holds both registry locks, which protect the bitmap. A family without groups returns
// at once and keeps its mcgrp_offset untouched.
static int genl_validate_assign_mc_groups(struct genl_family *family)
{
    unsigned int n_groups = family->n_mcgrps;
    unsigned int first_id = 0;
    bool groups_allocated = false;

    if (!n_groups)
        return 0;
    for (unsigned int i = 0; i < n_groups; i++) {
        const struct genl_multicast_group *grp = &family->mcgrps[i];
        if (WARN_ON(grp->name[0] == '\0'))
            return -EINVAL;
        // The name must end within its array, because it is later put into controller messages as
        // a C string.
        if (WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr))
            return -EINVAL;
    }

    int err = 0;
    // These families have fixed group numbers, already marked in the initial bitmap, so nothing is
    // allocated. Each has room for exactly one group: a second one at 17 would run into 18.
    if (family == &genl_ctrl) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_VFS_DQUOT) {
        first_id = GENL_ID_VFS_DQUOT;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_PMCRAID) {
        first_id = GENL_ID_PMCRAID;
        BUG_ON(n_groups != 1);
    } else {
        groups_allocated = true;
        err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
    }
    family->mcgrp_offset = first_id;

    // Before the initial namespace's generic socket exists, it is created
    // with the bitmap's size.
    if (!init_net.genl_sock)
        return 0;

    netlink_table_grab();
    // Sockets must be able to hold group numbers as high as the bitmap now reaches. A
    // namespace-aware family may be used in any namespace, so each existing socket is resized;
    // other families need only the initial one.
    if (family->netnsok) {
        struct net *net;
        rcu_read_lock();
        for_each_net_rcu(net) {
            if (!net->genl_sock)    // its set-up reads the bitmap's size
                continue;
            err = __netlink_change_ngroups(net->genl_sock,
                                           (unsigned int)(mc_groups_longs * BITS_PER_LONG));
            if (err)
                break;
        }
        rcu_read_unlock();
    } else {
        err = __netlink_change_ngroups(init_net.genl_sock,
                                       (unsigned int)(mc_groups_longs * BITS_PER_LONG));
    }
    netlink_table_ungrab();

    // Only numbers taken from the allocator go back. Fixed ones must stay marked, or a later
    // search could hand them to another family.
    if (groups_allocated && err) {
        for (unsigned int i = 0; i < n_groups; i++)
            __clear_bit(family->mcgrp_offset + i, mc_groups);
    }
    return err;
}

// Drops the remaining members of the family's groups in each namespace that has a socket. This
// must happen before the registry is unlocked, or the next family given these numbers would
// inherit the old listeners.
static void genl_unregister_mc_groups(struct genl_family *family)
{
    struct net *net;
    netlink_table_grab();
    rcu_read_lock();
    for_each_net_rcu(net) {
        if (!net->genl_sock)
            continue;
        for (unsigned int i = 0; i < family->n_mcgrps; i++)
            __netlink_clear_multicast_users(net->genl_sock, family->mcgrp_offset + i);
    }
    rcu_read_unlock();
    netlink_table_ungrab();
}

// Each operation needs at least one handler, and each cmd may appear once. Comparing an entry only
// with those after it covers every pair. An empty table is valid.
static int genl_validate_ops(const struct genl_family *family)
{
    if (WARN_ON(family->n_ops && !family->ops))
        return -EINVAL;
    for (unsigned int i = 0; i < family->n_ops; i++) {
        const struct genl_ops *op = &family->ops[i];
        if (op->dumpit == nullptr && op->doit == nullptr)
            return -EINVAL;
        for (unsigned int j = i + 1; j < family->n_ops; j++)
            if (op->cmd == family->ops[j].cmd)
                return -EINVAL;
    }
    return 0;
}

static void genl_ctrl_event(int event, struct genl_family *family,
                     const struct genl_multicast_group *grp, unsigned int grp_id);

} // extern "C"

extern "C" {

void genl_lock(void)
{
    mutex_lock(&genl_mutex);
}
EXPORT_SYMBOL(genl_lock);

void genl_unlock(void)
{
    mutex_unlock(&genl_mutex);
}
EXPORT_SYMBOL(genl_unlock);

struct sock *genl_sock_of(struct net *net)
{
    return net->genl_sock;
}
EXPORT_SYMBOL(genl_sock_of);

// Checks the family, gives it an id, a parse buffer and group numbers, then links it into the
// table. The steps that can fail come before the linking, so an error never has to take a visible
// family out again.
int __genl_register_family(struct genl_family *family)
{
    int err = -EINVAL;
    // Zero passes this check, while 1 to 15 are refused. The upper bound of 1023 matches the range
    // that genl_generate_id searches.
    if (family->id && family->id < GENL_MIN_ID)
        return -EINVAL;
    if (family->id > GENL_MAX_ID)
        return -EINVAL;
    err = genl_validate_ops(family);
    if (err)
        return err;

    genl_lock_all();
    // Names must be unique as well as ids, since ctrl_getfamily can look a family up by name
    // alone.
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }
    if (family->id == GENL_ID_GENERATE) {
        unsigned int newid = genl_generate_id();
        if (!newid) {
            err = -ENOMEM;
            goto errout_locked;
        }
        family->id = newid;
    } else if (genl_family_find_byid(family->id)) {
        err = -EEXIST;
        goto errout_locked;
    }

    // Handlers under genl_mutex run one at a time and can share one attribute array. Parallel
    // families would overwrite each other's entries, so they get an array per request instead. The
    // extra slot is there because attribute types index the array from 0 to maxattr inclusive.
    if (family->maxattr && !family->parallel_ops) {
        family->attrbuf = (struct nlattr **)kmalloc_array(family->maxattr + 1,
                                                          sizeof(struct nlattr *), GFP_KERNEL);
        if (family->attrbuf == nullptr) {
            err = -ENOMEM;
            goto errout_locked;
        }
    } else {
        family->attrbuf = nullptr;
    }

    err = genl_validate_assign_mc_groups(family);
    if (err) {
        kfree(family->attrbuf);
        family->attrbuf = nullptr;
        goto errout_locked;
    }

    list_add_tail(&family->family_list, genl_family_chain(family->id));
    genl_unlock_all();

    // Events go out after unlocking, with the family already findable, so a listener can query it
    // at once. The family event precedes those for its groups.
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i],
                        family->mcgrp_offset + i);
    return 0;

errout_locked:
    genl_unlock_all();
    return err;
}
EXPORT_SYMBOL(__genl_register_family);

// Returns -ENOENT and changes nothing when no registered family has both this id and this name.
int genl_unregister_family(struct genl_family *family)
{
    genl_lock_all();
    // A family not registered (any more) owns no group numbers: those it
    // had may be another family's by now, with members of their own.
    struct genl_family *rc, *found = nullptr;
    list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
        if (family->id == rc->id && strcmp(rc->name, family->name) == 0) {
            found = rc;
            break;
        }
    }
    if (found == nullptr) {
        genl_unlock_all();
        return -ENOENT;
    }

    genl_unregister_mc_groups(family);
    for (unsigned int i = 0; i < family->n_mcgrps; i++) {
        unsigned int grp_id = family->mcgrp_offset + i;
        // Number 1 is reserved from the start, so its bit stays set for the family that uses it.
        if (grp_id != 1)
            __clear_bit(grp_id, mc_groups);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], grp_id);
    }
    list_del(&found->family_list);
    // With no operations left, the DELFAMILY message below carries no operations list.
    family->n_ops = 0;
    genl_unlock_all();
    // Taking cb_lock for writing waited for running request batches to finish, and later ones
    // cannot find the family. No request can therefore still be parsing into this array.
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}
EXPORT_SYMBOL(genl_unregister_family);

// Returns the address just after the generic header, where the family's own header begins.
// nlmsg_put reserves hdrsize bytes for it, but only the generic header is filled in here. A null
// return means the message did not fit.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family,
                  int flags, u8 cmd)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, (int)family->id,
                                     (int)(GENL_HDRLEN + family->hdrsize), flags);
    if (nlh == nullptr)
        return nullptr;
    struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
    hdr->cmd = cmd;
    hdr->version = (u8)family->version;
    hdr->reserved = 0;
    return (char *)hdr + GENL_HDRLEN;
}
EXPORT_SYMBOL(genlmsg_put);

// The sizes nest: the payload is enlarged for the generic header, then for the netlink header. The
// caller therefore passes only the size of its own data.
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags)
{
    return netlink_alloc_skb(info->dst_sk, (unsigned int)nlmsg_total_size(genlmsg_total_size((int)payload)),
                             info->snd_portid, flags);
}
EXPORT_SYMBOL_GPL(genlmsg_new_unicast);

void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid,
                 u32 group, struct nlmsghdr *nlh, gfp_t flags)
{
    struct sock *sk = net->genl_sock;
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    // The group is an index within the family, not a global number: index 2 with offset 19 means
    // group 21. An index past the end would reach another family's listeners. The buffer is
    // consumed on this path too, so callers must not free it.
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return;
    }
    nlmsg_notify(sk, skb, portid, family->mcgrp_offset + group, report, flags);
}
EXPORT_SYMBOL(genl_notify);

} // extern "C"

extern "C" {

// Sending lags one namespace behind the walk: each earlier one gets a clone, and the last gets the
// original, which saves a copy. The buffer is used up whatever the result. The caller must hold
// the RCU read lock, so flags must not allow sleeping.
static int genlmsg_mcast(struct sk_buff *skb, u32 portid, unsigned long group, gfp_t flags)
{
    struct net *net, *prev = nullptr;
    int err;
    // Every namespace gets its copy; one without listeners does not stop
    // the delivery to those after it.
    for_each_net_rcu(net) {
        if (!net->genl_sock)
            continue;
        if (prev) {
            struct sk_buff *tmp = skb_clone(skb, flags);
            if (!tmp) {
                err = -ENOMEM;
                goto error;
            }
            err = nlmsg_multicast(prev->genl_sock, tmp, portid, (unsigned int)group, flags);
            if (err && err != -ESRCH)
                goto error;
        }
        prev = net;
    }
    // No namespace had a socket, so the buffer was never passed on and is freed here.
    if (!prev) {
        kfree_skb(skb);
        return -ESRCH;
    }
    return nlmsg_multicast(prev->genl_sock, skb, portid, (unsigned int)group, flags);
error:
    kfree_skb(skb);
    return err;
}

} // extern "C"

extern "C" int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb,
                                       u32 portid, unsigned int group, gfp_t flags)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    rcu_read_lock();
    int err = genlmsg_mcast(skb, portid, family->mcgrp_offset + group, flags);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(genlmsg_multicast_allns);

// ---- Receive ----
extern "C" {

// Netlink calls this for later parts of a dump too, when the reader asks for more and genl_rcv_msg
// no longer holds the mutex. The wrapper therefore takes it for each part. The operation arrives
// in cb->data, set when the dump was started.
static int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
    const struct genl_ops *ops = (const struct genl_ops *)cb->data;
    genl_lock();
    int rc = ops->dumpit(skb, cb);
    genl_unlock();
    return rc;
}

static int genl_lock_done(struct netlink_callback *cb)
{
    const struct genl_ops *ops = (const struct genl_ops *)cb->data;
    int rc = 0;
    if (ops->done) {
        genl_lock();
        rc = ops->done(cb);
        genl_unlock();
    }
    return rc;
}

// Runs one request: checks namespace, length, command and permission, then starts a dump or parses
// the attributes and calls doit. For families without parallel_ops it is entered and left with
// genl_mutex held.
static int genl_family_rcv_msg(struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    // A family that is not namespace-aware lives in the initial one only.
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;

    int hdrlen = (int)(GENL_HDRLEN + family->hdrsize);
    // The generic and family headers must both be present before either is read. With no family
    // header the minimum is 20 bytes: 16 for netlink and 4 for the generic header.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;

    struct genlmsghdr *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
    const struct genl_ops *ops = genl_get_cmd(hdr->cmd, family);
    if (ops == nullptr)
        return -EOPNOTSUPP;
    if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    // NLM_F_DUMP consists of two bits, so both are compared. A request with only one of them set
    // is handled as an ordinary doit call.
    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (ops->dumpit == nullptr)
            return -EOPNOTSUPP;
        if (!family->parallel_ops) {
            struct netlink_dump_control c = {
                .dump = genl_lock_dumpit,
                .done = genl_lock_done,
                .data = (void *)ops,
                .module = family->module,
                .min_dump_alloc = 0,
            };
            // Starting a dump already produces its first part through genl_lock_dumpit, which
            // takes genl_mutex. Keeping the mutex here would deadlock. The family cannot vanish
            // meanwhile, because genl_rcv still holds cb_lock. The mutex is taken again because
            // genl_rcv_msg will release it.
            genl_unlock();
            int rc = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
            genl_lock();
            return rc;
        }
        struct netlink_dump_control c = {
            .dump = ops->dumpit,
            .done = ops->done,
            .data = nullptr,
            .module = family->module,
            .min_dump_alloc = 0,
        };
        return __netlink_dump_start(net->genl_sock, skb, nlh, &c);
    }

    if (ops->doit == nullptr)
        return -EOPNOTSUPP;

    struct nlattr **attrbuf = nullptr;
    int err;
    if (family->maxattr && family->parallel_ops) {
        attrbuf = (struct nlattr **)kmalloc_array(family->maxattr + 1, sizeof(struct nlattr *),
                                                  GFP_KERNEL);
        if (attrbuf == nullptr)
            return -ENOMEM;
    } else {
        // This is the shared array, or null for a family with maxattr 0. In the null case parsing
        // is skipped and the handler sees null attrs.
        attrbuf = family->attrbuf;
    }
    if (attrbuf) {
        err = nlmsg_parse(nlh, hdrlen, attrbuf, (int)family->maxattr, ops->policy);
        if (err < 0)
            goto out;
    }

    {
        // The enclosing block keeps info out of the scope of the label below; C++ does not allow a
        // goto to jump past an initialised variable into its scope.
        struct genl_info info = {
            .snd_seq = nlh->nlmsg_seq,
            .snd_portid = NETLINK_CB(skb).portid,
            .nlhdr = nlh,
            .genlhdr = hdr,
            .userhdr = (char *)hdr + GENL_HDRLEN,
            .attrs = attrbuf,
            ._net = net,
            .user_ptr = { nullptr, nullptr },
            .dst_sk = skb->sk,
        };
        // A failing pre_doit skips both doit and post_doit, so it must undo its own partial work.
        // Once doit has run, post_doit follows even if doit failed.
        if (family->pre_doit) {
            err = family->pre_doit(ops, skb, &info);
            if (err)
                goto out;
        }
        err = ops->doit(skb, &info);
        if (family->post_doit)
            family->post_doit(ops, skb, &info);
    }
out:
    // Only the per-request array is freed. The shared one belongs to the family until it is
    // unregistered.
    if (family->parallel_ops)
        kfree(attrbuf);
    return err;
}

// The message type is the family id. Parallel families run under cb_lock alone, so their handlers
// must do their own locking.
static int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
    if (family == nullptr)
        return -ENOENT;
    if (family->parallel_ops)
        return genl_family_rcv_msg(family, skb, nlh);
    genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh);
    genl_unlock();
    return err;
}

static void genl_rcv(struct sk_buff *skb)
{
    down_read(&cb_lock);
    netlink_rcv_skb(skb, &genl_rcv_msg);
    up_read(&cb_lock);
}

// ---- The controller ----

// The groups nest: one nest per group (types 1, 2, ...) with its number
// (first + index) and name. Non-zero when it does not fit.
static int ctrl_put_groups(struct sk_buff *skb, const struct genl_multicast_group *grps,
                           unsigned int n, unsigned int first)
{
    struct nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    // Nests left open on failure need no clean-up here: both callers cancel the whole message. On
    // success, a family with offset 19 and two groups yields nest 1 with id 19 and nest 2 with id
    // 20.
    if (nla_grps == nullptr)
        return -EMSGSIZE;
    for (unsigned int i = 0; i < n; i++) {
        struct nlattr *nest = nla_nest_start(skb, (int)i + 1);
        if (nest == nullptr || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, first + i) ||
            nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grps[i].name))
            return -EMSGSIZE;
        nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_grps);
    return 0;
}

// Describes the family in a message of the controller's own type, so the id in the header is the
// controller's and the described one is an attribute. A message that overflows is cut back to its
// start, leaving earlier messages in the buffer intact.
static int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags,
                   struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (hdr == nullptr)
        return -1;

    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
        nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;

    if (family->n_ops) {
        struct nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (nla_ops == nullptr)
            goto nla_put_failure;
        for (unsigned int i = 0; i < family->n_ops; i++) {
            const struct genl_ops *ops = &family->ops[i];
            // The capability bits are worked out from the handlers present and added to a copy, so
            // the operation table itself is not changed.
            u32 op_flags = ops->flags;
            if (ops->dumpit)
                op_flags |= GENL_CMD_CAP_DUMP;
            if (ops->doit)
                op_flags |= GENL_CMD_CAP_DO;
            if (ops->policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            struct nlattr *nest = nla_nest_start(skb, (int)i + 1);
            if (nest == nullptr)
                goto nla_put_failure;
            if (nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
                nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }

    if (family->n_mcgrps &&
        ctrl_put_groups(skb, family->mcgrps, family->n_mcgrps, family->mcgrp_offset))
        goto nla_put_failure;
    return genlmsg_end(skb, hdr);

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

static int ctrl_fill_mcgrp_info(struct genl_family *family, const struct genl_multicast_group *grp,
                         unsigned int grp_id, u32 portid, u32 seq, u32 flags,
                         struct sk_buff *skb, u8 cmd)
{
    void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
    if (hdr == nullptr)
        return -1;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
        goto nla_put_failure;
    // A single group is sent as a list of one, so its nest type is 1 whatever its index in the
    // family.
    if (ctrl_put_groups(skb, grp, 1, grp_id))
        goto nla_put_failure;
    return genlmsg_end(skb, hdr);

nla_put_failure:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Resumes from the chain and position saved in cb->args. The registry may change between two parts
// of a dump, so the position is only a count, not a pointer.
static int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
    unsigned int chains_to_skip = (unsigned int)cb->args[0];
    int fams_to_skip = (int)cb->args[1];
    struct net *net = sock_net(skb->sk);
    unsigned int i;
    int n = 0;

    for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
        n = 0;
        struct genl_family *rt;
        list_for_each_entry(rt, genl_family_chain(i), family_list) {
            if (!rt->netnsok && !net_eq(net, &init_net))
                continue;
            // The count includes the family that did not fit. If the third fails, 3 is saved; the
            // next call skips 1 and 2 and retries the third. Families hidden from this namespace
            // are not counted.
            if (++n < fams_to_skip)
                continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                               NLM_F_MULTI, skb, CTRL_CMD_NEWFAMILY) < 0)
                goto errout;
        }
        // The saved position applies only to the chain where the dump stopped; later chains start
        // from their first family.
        fams_to_skip = 0;
    }
errout:
    // After the last chain the index is 16, so the next call adds nothing and returns a length of
    // 0, which ends the dump.
    cb->args[0] = i;
    cb->args[1] = n;
    return (int)skb->len;
}

// Failure comes back as an error pointer, never null, so callers test with IS_ERR. The caller owns
// the returned buffer.
static struct sk_buff *ctrl_build_family_msg(struct genl_family *family, u32 portid, int seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return (struct sk_buff *)ERR_PTR(-ENOBUFS);
    int err = ctrl_fill_info(family, portid, (u32)seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return skb;
}

static struct sk_buff *ctrl_build_mcgrp_msg(struct genl_family *family,
                                     const struct genl_multicast_group *grp,
                                     unsigned int grp_id, u32 portid, int seq, u8 cmd)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (skb == nullptr)
        return (struct sk_buff *)ERR_PTR(-ENOBUFS);
    int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, (u32)seq, 0, skb, cmd);
    if (err < 0) {
        nlmsg_free(skb);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return skb;
}

// A name may have at most GENL_NAMSIZ - 1 characters before its terminator. The NUL-string type
// lets ctrl_getfamily use the attribute directly as a C string.
static const struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    [CTRL_ATTR_UNSPEC] = {},
    [CTRL_ATTR_FAMILY_ID] = { .type = NLA_U16, .len = 0 },
    [CTRL_ATTR_FAMILY_NAME] = { .type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1 },
    [CTRL_ATTR_VERSION] = {},
    [CTRL_ATTR_HDRSIZE] = {},
    [CTRL_ATTR_MAXATTR] = {},
    [CTRL_ATTR_OPS] = {},
    [CTRL_ATTR_MCAST_GROUPS] = {},
};

// Looks up by id, by name or both; when both are given, the result of the name lookup replaces the
// other. With neither, the answer is -EINVAL.
static int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
    struct genl_family *res = nullptr;
    int err = -EINVAL;

    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        u16 id = nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]);
        res = genl_family_find_byid(id);
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        // The name is fetched before the locks are dropped. The attrs array is shared by the
        // controller's requests and may be refilled by another one, while this pointer leads into
        // the request's own buffer.
        const char *name = (const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]);
        res = genl_family_find_byname(name);
        if (res == nullptr) {
            // Loading a module may register a family, which needs both locks, so holding either
            // here would deadlock. They are retaken in the usual order, and the lookup is repeated
            // because the registry may have changed.
            genl_unlock();
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
            down_read(&cb_lock);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (res == nullptr)
        return err;
    // A family that this namespace cannot use is reported just like one that does not exist.
    if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
        return -ENOENT;

    struct sk_buff *msg = ctrl_build_family_msg(res, info->snd_portid, (int)info->snd_seq,
                                                CTRL_CMD_NEWFAMILY);
    if (IS_ERR(msg))
        return (int)PTR_ERR(msg);
    return genlmsg_reply(msg, info);
}

static void genl_ctrl_event(int event, struct genl_family *family,
                     const struct genl_multicast_group *grp, unsigned int grp_id)
{
    // The controller itself is registered before any socket exists, so no event is sent for it.
    if (!init_net.genl_sock)
        return;
    struct sk_buff *msg;
    switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
        msg = ctrl_build_family_msg(family, 0, 0, (u8)event);
        break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
        msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, (u8)event);
        break;
    default:
        return;
    }
    // Events are best effort: if the message cannot be built, listeners miss it and the registry
    // change stands.
    if (IS_ERR(msg))
        return;
    if (!family->netnsok) {
        genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
    } else {
        rcu_read_lock();
        // The RCU read section forbids sleeping, hence GFP_ATOMIC, whereas the single-namespace
        // case above may use GFP_KERNEL. Both calls pass group index 0, the controller's only
        // group.
        genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
        rcu_read_unlock();
    }
}

// No GENL_ADMIN_PERM flag is set, so unprivileged processes can look families up and list them.
static const struct genl_ops genl_ctrl_ops[] = {
    {
        .policy = ctrl_policy,
        .doit = ctrl_getfamily,
        .dumpit = ctrl_dumpfamily,
        .done = nullptr,
        .cmd = CTRL_CMD_GETFAMILY,
        .internal_flags = 0,
        .flags = 0,
    },
};

static const struct genl_multicast_group genl_ctrl_groups[] = {
    { .name = "notify" },
};

// Creates the namespace's socket, with genl_rcv as the entry point for its requests.
// NL_CFG_F_NONROOT_RECV lets unprivileged sockets join groups. Failure is fatal only for the
// initial namespace; for others it is returned as -ENOMEM.
static int genl_pernet_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {
        .groups = (unsigned int)(mc_groups_longs * BITS_PER_LONG),
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = genl_rcv,
        .cb_mutex = nullptr,
        .bind = nullptr,
        .compare = nullptr,
    };
    net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
    if (!net->genl_sock && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!net->genl_sock)
        return -ENOMEM;
    return 0;
}

static void genl_pernet_exit(struct net *net)
{
    netlink_kernel_release(net->genl_sock);
    // The walks over namespaces take a null socket as a sign to skip this one.
    net->genl_sock = nullptr;
}

static struct pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
};

static int __init genl_init()
{
    // Registration walks these chains at once to check for duplicates, so the heads must be set up
    // first.
    for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++)
        INIT_LIST_HEAD(&family_ht[i]);

    genl_ctrl.id = GENL_ID_CTRL;
    strlcpy(genl_ctrl.name, "nlctrl", sizeof(genl_ctrl.name));
    genl_ctrl.version = 0x2;
    genl_ctrl.maxattr = CTRL_ATTR_MAX;
    // Without this, genl_family_rcv_msg would refuse controller requests from other namespaces.
    genl_ctrl.netnsok = true;
    int err = genl_register_family_with_ops_groups(&genl_ctrl, genl_ctrl_ops,
                                                   ARRAY_SIZE(genl_ctrl_ops), genl_ctrl_groups,
                                                   ARRAY_SIZE(genl_ctrl_groups));
    if (err < 0)
        goto problem;
    // This comes after the controller, so that lookups are answered as soon as a socket can
    // receive. Registering also runs the init hook for namespaces that already exist, which
    // creates the initial one's socket.
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        goto problem;
    return 0;
problem:
    panic("GENL: Cannot register controller: %d\n", err);
}
subsys_initcall(genl_init);

} // extern "C"
