// Audit rules: the wire form parsed and checked into the kernel form, the
// six filter lists and the inode hash, adding, deleting and listing rules,
// the system-call classes, and the rebuild of label rules after a policy load.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/kthread.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/security.h>
#include <tovra/namei.h>
#include <tovra/export.h>

// Turns a rule request into a change of the stored rules, and also lists and rebuilds them.
// audit_rule_change parses the request and passes it to audit_add_rule or audit_del_rule, which
// both look for an equal rule with audit_find_rule. A stored rule sits on two lists: rule.list on
// audit_rules_list, walked for listing and rebuilding, and the entry's own list on a filter list
// or inode bucket, changed with RCU calls. Changes happen under audit_filter_mutex, and a removed
// or replaced entry is freed through call_rcu.
#define LH(a, i) LIST_HEAD_INIT(a[i])
#define LH6(a) LH(a, 0), LH(a, 1), LH(a, 2), LH(a, 3), LH(a, 4), LH(a, 5)
#define LH8(a, b) LH(a, b + 0), LH(a, b + 1), LH(a, b + 2), LH(a, b + 3), \
                  LH(a, b + 4), LH(a, b + 5), LH(a, b + 6), LH(a, b + 7)

extern "C" {

struct list_head audit_filter_list[AUDIT_NR_FILTERS] = { LH6(audit_filter_list) };
// Holds rules from the inode buckets as well as from the filter lists, so one walk here reaches
// both kinds.
struct list_head audit_rules_list[AUDIT_NR_FILTERS] = { LH6(audit_rules_list) };
struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS] = {
    LH8(audit_inode_hash, 0), LH8(audit_inode_hash, 8),
    LH8(audit_inode_hash, 16), LH8(audit_inode_hash, 24),
};
// The four LH8 groups give 4 * 8 = 32 heads that point to themselves. With more buckets the rest
// would be zeroed, and a walk of one would follow a null pointer.
static_assert(AUDIT_INODE_BUCKETS == 32);
DEFINE_MUTEX(audit_filter_mutex);
int audit_n_rules;
int audit_signals;

// Exit-rule priorities: prepended rules count up, appended ones down.
u64 prio_high = 0x7ffffffffffffffeULL;
// Both counters are stepped before use: the first prepended rule gets 0x7fffffffffffffff and the
// first appended one 0x7ffffffffffffffe. They move apart from there, so a prepended exit rule has
// a larger value than an appended one.
u64 prio_low = 0x7fffffffffffffffULL;

// The equal stored rule, or NULL; *p is where a new rule of this kind goes.
// Called with audit_filter_mutex held.
static struct audit_entry *audit_find_rule(struct audit_entry *entry, struct list_head **p)
{
    if (entry->rule.inode_f) {
        *p = &audit_inode_hash[audit_hash_ino(entry->rule.inode_f->val)];
    } else if (entry->rule.watch) {
        // A freshly parsed watch has no inode yet (ino is still -1), so its bucket can't be
        // computed and all of them are searched. The null left in *p is replaced by
        // audit_add_watch, which picks the bucket after the path lookup.
        for (int h = 0; h < AUDIT_INODE_BUCKETS; h++) {
            struct audit_entry *e;
            list_for_each_entry(e, &audit_inode_hash[h], list)
                if (!audit_compare_rule(&entry->rule, &e->rule))
                    return e;
        }
        *p = nullptr;
        return nullptr;
    } else {
        *p = &audit_filter_list[entry->rule.listnr];
    }
    struct audit_entry *e;
    list_for_each_entry(e, *p, list)
        if (!audit_compare_rule(&entry->rule, &e->rule))
            return e;
    return nullptr;
}

// The answer must be the same when a rule is counted and when it is uncounted, or audit_signals
// drifts, so a listed rule's mask must not change.
static bool audit_match_signal(struct audit_entry *entry)
{
    const u32 *sig = classes[AUDIT_CLASS_SIGNAL];
    if (!sig)
        return false;
    for (int w = 0; w < AUDIT_BITMASK_SIZE; w++)
        if (entry->rule.mask[w] & sig[w])
            return true;
    return false;
}

// Failures are logged too: callers pass !err, so res=1 means success. The GFP_KERNEL allocation
// may sleep, and the callers come here after audit_filter_mutex has been released.
static void audit_log_rule_change(const char *action, const char *key, u32 listnr, int res)
{
    if (audit_enabled == AUDIT_OFF)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "auid=%u ses=%u", audit_current_loginuid(), audit_current_sessionid());
    audit_log_task_context(ab);
    audit_log_format(ab, " op=");
    audit_log_string(ab, action);
    audit_log_key(ab, key);
    audit_log_format(ab, " list=%d res=%d", (int)listnr, res);
    audit_log_end(ab);
}

// Undoes the counting in audit_add_rule, with the same two tests. It is for a rule that leaves the
// lists for good; one replaced by a copy is not passed here, as the copy takes over its place in
// the counts. Call it with audit_filter_mutex held and before the entry goes to call_rcu.
void audit_rule_unlisted(struct audit_krule *r)
{
    if (r->listnr != AULIST_USER && r->listnr != AULIST_EXCLUDE)
        audit_n_rules--;
    if (audit_match_signal(container_of(r, struct audit_entry, rule)))
        audit_signals--;
}

// A watch's parent directory, dropped when the rule's add returns: after
// every path of it has released audit_filter_mutex.
struct parent_path_ref {
    struct path path = {};
    ~parent_path_ref()
    {
        // A null dentry means that no lookup was made or that it failed, as audit_add_watch clears
        // the path on a lookup error.
        if (path.dentry)
            path_put(&path);
    }
};

// On success the entry belongs to the lists. On an error it is still the caller's to free, but its
// tree reference is already gone.
static int audit_add_rule(struct audit_entry *entry)
{
    struct audit_krule *r = &entry->rule;
    struct audit_tree *tree = r->tree;
    struct audit_watch *watch = r->watch;
    struct list_head *list;
    parent_path_ref parent;
    int err = 0;

    mutex_lock(&audit_filter_mutex);
    if (audit_find_rule(entry, &list)) {
        mutex_unlock(&audit_filter_mutex);
        err = -EEXIST;
        goto drop;
    }
    if (watch) {
        // Drops and retakes the mutex; chooses the bucket.
        err = audit_add_watch(r, &list, &parent.path);
        if (err) {
            mutex_unlock(&audit_filter_mutex);
            goto drop;
        }
    }
    if (tree) {
        err = audit_add_tree_rule(r);
        if (err) {
            mutex_unlock(&audit_filter_mutex);
            tree = nullptr;     // attachment released it
            goto drop;
        }
    }
    // Set before list_add_rcu makes the rule visible to readers. Rules outside the exit list keep
    // this largest value.
    r->prio = ~0ULL;
    if (r->listnr == AULIST_EXIT)
        r->prio = (r->flags & AULIST_PREPEND) ? ++prio_high : --prio_low;
    if (r->flags & AULIST_PREPEND) {
        list_add(&r->list, &audit_rules_list[r->listnr]);
        list_add_rcu(&entry->list, list);
        // The flag has done its work in choosing the priority and the end of the list, and the
        // stored rule does not carry it.
        r->flags &= ~AULIST_PREPEND;
    } else {
        list_add_tail(&r->list, &audit_rules_list[r->listnr]);
        list_add_tail_rcu(&entry->list, list);
    }
    if (r->listnr != AULIST_USER && r->listnr != AULIST_EXCLUDE)
        audit_n_rules++;
    if (audit_match_signal(entry))
        audit_signals++;
    mutex_unlock(&audit_filter_mutex);
    return 0;

drop:
    if (tree)
        audit_put_tree(tree);
    return err;
}

// The parsed entry is only a pattern: the equal stored entry is unlinked, while the parsed one
// never joins a list and stays with the caller, apart from its tree reference.
static int audit_del_rule(struct audit_entry *entry)
{
    struct audit_tree *tree = entry->rule.tree;
    struct list_head *list;
    int err = 0;

    mutex_lock(&audit_filter_mutex);
    struct audit_entry *e = audit_find_rule(entry, &list);
    if (!e) {
        err = -ENOENT;
    } else {
        // The stored rule's watch is the attached one; the parsed rule has a separate watch. If
        // this was the last rule on it, the watch is unlinked too, and the last watch of a
        // directory takes the mark with it.
        if (e->rule.watch)
            audit_remove_watch_rule(&e->rule);
        if (e->rule.tree)
            audit_remove_tree_rule(&e->rule);
        // A reader may be standing on this entry, so its forward pointer stays usable and the
        // memory waits for a grace period.
        list_del_rcu(&e->list);
        list_del(&e->rule.list);
        audit_rule_unlisted(&e->rule);
        call_rcu(&e->rcu, audit_free_rule_rcu);
    }
    mutex_unlock(&audit_filter_mutex);
    if (tree)
        audit_put_tree(tree);   // the parsed rule's
    return err;
}

// A type other than AUMSG_RULE_ADD is handled as a delete. Only a successful add hands the entry
// over; otherwise it is freed at the bottom.
int audit_rule_change(int type, u32 portid, int seq, void *data, size_t datasz)
{
    struct audit_entry *entry =
        audit_data_to_entry((const struct audit_rule_data *)data, datasz);
    if (IS_ERR(entry))
        return (int)PTR_ERR(entry);
    // A parsed watch starts with two references, its own and the rule's. The audit_put_watch calls
    // below drop the first of them.
    struct audit_watch *watch = entry->rule.watch;
    u32 listnr = entry->rule.listnr;
    int err;
    if (type == AUMSG_RULE_ADD) {
        // Once added the rule may go at any time: its key is logged from a copy.
        char *key = nullptr;
        if (entry->rule.filterkey && !(key = kstrdup(entry->rule.filterkey, GFP_KERNEL))) {
            err = -ENOMEM;
            // audit_add_rule drops the tree reference when it fails, but it is not reached on this
            // branch.
            if (entry->rule.tree)
                audit_put_tree(entry->rule.tree);   // never attached
        } else {
            err = audit_add_rule(entry);
        }
        audit_log_rule_change("add rule", key ? key : entry->rule.filterkey, listnr, !err);
        kfree(key);
        if (!err)
            return 0;   // an attached watch keeps its own reference on its parent's list
        if (watch)
            audit_put_watch(watch);     // never attached: its own reference
    } else {
        err = audit_del_rule(entry);
        audit_log_rule_change("remove rule", entry->rule.filterkey, listnr, !err);
        if (watch)
            audit_put_watch(watch);
    }
    audit_free_rule(entry);
    return err;
}

// The reply is queued in full under the mutex and then handed to a thread, so sending does not
// hold up rule changes. With no rules stored, NLMSG_DONE is the only message.
int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
    auto *dest = (struct audit_netlink_list *)kmalloc(sizeof(struct audit_netlink_list),
                                                      GFP_KERNEL);
    if (!dest)
        return -ENOMEM;
    dest->q = (struct sk_buff_head *)kmalloc(sizeof(struct sk_buff_head), GFP_KERNEL);
    if (!dest->q) {
        kfree(dest);
        return -ENOMEM;
    }
    // This call leaves the queue's lock uninitialised, so only the lockless queue calls may
    // follow. The queue is private until the thread starts.
    __skb_queue_head_init(dest->q);
    dest->portid = NETLINK_CB(request_skb).portid;
    dest->net = get_net(sock_net(NETLINK_CB(request_skb).sk));
    {
        mutex_guard g(&audit_filter_mutex);
        for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
            struct audit_krule *r;
            list_for_each_entry(r, &audit_rules_list[i], list) {
                size_t size;
                struct audit_rule_data *data = audit_krule_to_data(r, &size);
                if (!data)
                    break;
                struct sk_buff *skb = audit_make_reply(dest->portid, seq, AUMSG_RULE_LIST, 0, 1,
                                                       data, (int)size);
                kfree(data);
                if (!skb)
                    break;
                __skb_queue_tail(dest->q, skb);
            }
        }
    }
    if (struct sk_buff *done = audit_make_reply(dest->portid, seq, NLMSG_DONE, 1, 1, nullptr, 0))
        __skb_queue_tail(dest->q, done);
    struct task_struct *t = kthread_run(audit_send_list, dest, "audit_send_list");
    // No thread took over dest, so the queued messages, the namespace reference and both
    // allocations are released here.
    if (IS_ERR(t)) {
        __skb_queue_purge(dest->q);
        put_net(dest->net);
        kfree(dest->q);
        kfree(dest);
        return (int)PTR_ERR(t);
    }
    return 0;
}

// A rule that can't be copied is removed and the walk goes on; the first such error is returned.
int audit_update_tsm_rules(void)
{
    mutex_guard g(&audit_filter_mutex);
    int err = 0;
    for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
        struct audit_krule *r, *n;
        list_for_each_entry_safe(r, n, &audit_rules_list[i], list) {
            if (!security_audit_rule_known(r))
                continue;
            struct audit_entry *entry = container_of(r, struct audit_entry, rule);
            struct audit_entry *nentry = audit_dupe_rule(r);
            if (IS_ERR(nentry)) {
                if (!err)
                    err = (int)PTR_ERR(nentry);
                audit_panic("error updating TSM filters");
                if (r->watch)
                    list_del(&r->rlist);
                else if (r->tree)
                    audit_remove_tree_rule(r);
                list_del_rcu(&entry->list);
                list_del(&r->list);
                audit_rule_unlisted(r);
            } else {
                // rlist ties the rule to its watch or tree, and the copy takes over that link. A
                // rule with neither has none to move.
                if (r->watch || r->tree)
                    list_replace_init(&r->rlist, &nentry->rule.rlist);
                // The copy takes the old entry's exact place, so rule order is kept and a reader
                // meets one or the other. The counts stay as they are.
                list_replace_rcu(&entry->list, &nentry->list);
                list_replace(&r->list, &nentry->rule.list);
            }
            call_rcu(&entry->rcu, audit_free_rule_rcu);
        }
    }
    return err;
}

} // extern "C"

// The classes of the i386 calls; 0xFFFFFFFF ends each list.
#define DIR_WRITE_CALLS 38, 39, 40, 8, 9, 10, 83, 14, 296, 297, 301, 302, 303, 304
static const unsigned dir_class[] = { DIR_WRITE_CALLS, ~0u };
static const unsigned chattr_class[] = { 15, 94, 182, 16, 95, 226, 227, 228, 235, 236,
                                         237, 298, 306, 212, 207, 198, 9, 303, ~0u };
static const unsigned read_class[] = { 85, 131, 232, 233, 234, 229, 230, 231, 305, ~0u };
// Contains the whole directory class plus further calls. Classes may overlap: 131 is in the read
// class as well.
static const unsigned write_class[] = { DIR_WRITE_CALLS, 51, 87, 131, 92, 193, 93, 194, ~0u };
static const unsigned signal_class[] = { 37, 270, 238, ~0u };

extern "C" {

static int __init audit_classes_init(void)
{
    audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
    audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
    audit_register_class(AUDIT_CLASS_READ, read_class);
    audit_register_class(AUDIT_CLASS_WRITE, write_class);
    // audit_match_signal looks this class up and reports no match while its entry in classes is
    // null.
    audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
    return 0;
}
device_initcall(audit_classes_init);

} // extern "C"
