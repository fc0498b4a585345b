// Audit records in the kernel: the text encoders and their growth, the
// backlog reserve of callers that cannot sleep, records held for the first
// daemon, serials and queueing from every CPU, tree chunks replaced
// under lookups from every CPU, a watch added while its directory goes or
// moves, a daemon that registers while a send to the one before fails, and
// one that unregisters after the delivery thread took a record for it. The
// delivery thread is stopped for each record case so that the queues hold
// what the case made.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/audit.h>
#include <tovra/ktest_audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/sort.h>
#include <tovra/timer.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/ktest_fs.h>
#include <tovra/fsnotify_backend.h>
#include <tovra/security.h>
#include <tovra/net_namespace.h>
#include <tovra/net.h>
#include "../net/netlink/af_netlink.h"

namespace {

// The text of a record under construction after its "audit(...): " header.
const char *body(struct audit_buffer *ab, int *len)
{
    auto *nlh = (struct nlmsghdr *)ab->skb->data;
    const char *t = (const char *)nlmsg_data(nlh);
    int total = (int)ab->skb->len - NLMSG_HDRLEN;
    const char *p = (const char *)memchr(t, ' ', (size_t)total);
    *len = p ? total - (int)(p + 1 - t) : 0;
    return p ? p + 1 : t;
}

// A record that never reaches the log.
void discard(struct audit_buffer *ab)
{
    kfree_skb(ab->skb);
    ab->skb = nullptr;
    audit_log_end(ab);
}

} // namespace

KTEST(audit, encoders_quote_or_hex)
{
    audit_quiet q;
    struct {
        const char *in;
        size_t len;
        const char *out;
    } cases[] = {
        { "abc", 3, "\"abc\"" },
        { "a b", 3, "612062" },
        { "a\"b", 3, "612262" },
        { "~!", 2, "\"~!\"" },
        { "\x7f", 1, "7F" },
        { "\xc3\xa9", 2, "C3A9" },
        { "tab\there", 8, "7461620968657265" },
        { "nul\0in", 6, "6E756C00696E" },
    };
    for (auto &c : cases) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
        KASSERT(ab);
        audit_log_n_untrustedstring(ab, c.in, c.len);
        int len;
        const char *t = body(ab, &len);
        KEXPECT(len == (int)strlen(c.out) && !memcmp(t, c.out, (size_t)len), "%s: got %.*s",
                c.out, len, t);
        discard(ab);
    }
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KASSERT(ab);
    static const unsigned char bytes[] = { 0x0A, 0xFF };
    audit_log_n_hex(ab, bytes, 2);
    audit_log_key(ab, nullptr);
    audit_log_key(ab, "k 1");
    int len;
    const char *t = body(ab, &len);
    static const char want[] = "0AFF key=(null) key=6B2031";
    KEXPECT(len == (int)sizeof(want) - 1 && !memcmp(t, want, (size_t)len), "got %.*s", len, t);
    discard(ab);
}

KTEST(audit, records_grow_past_their_first_room)
{
    audit_quiet q;
    static char text[3000];
    memset(text, 'x', sizeof(text) - 1);
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KASSERT(ab);
    audit_log_format(ab, "%s", text);
    int len;
    const char *t = body(ab, &len);
    KEXPECT_EQ(len, (int)sizeof(text) - 1, "formatted text kept whole");
    KEXPECT(t[len - 1] == 'x' && t[0] == 'x');
    static unsigned char raw[2500];
    memset(raw, 0xAB, sizeof(raw));
    audit_log_n_hex(ab, raw, sizeof(raw));
    audit_log_n_string(ab, text, 2000);
    t = body(ab, &len);
    KEXPECT_EQ(len, (int)sizeof(text) - 1 + 5000 + 2002, "hex and quoted text appended whole");
    KEXPECT(t[sizeof(text) - 1] == 'A' && t[sizeof(text) - 1 + 4999] == 'B');
    KEXPECT(t[len - 1] == '"' && t[len - 2002] == '"');
    discard(ab);
}

KTEST(audit, callers_that_cannot_sleep_go_five_over_the_limit)
{
    audit_quiet q;
    audit_pid = 0x3fffffff;     // a daemon that is not this task: records queue
    audit_backlog_limit = 64;
    int lost = atomic_read(&audit_lost);
    int made = 0;
    while (made < 100) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUREC_CONFIG_CHANGE);
        if (!ab)
            break;
        audit_log_end(ab);
        made++;
    }
    KEXPECT_EQ(made, 70, "refused once more than 69 wait");
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_queue), 70);
    KEXPECT_EQ(atomic_read(&audit_lost), lost + 1);
    KEXPECT_EQ(audit_backlog_wait_in_force(), 0u, "nobody waits after an overflow");
    // A caller that may sleep does not wait now either.
    KEXPECT(!audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE));
    KEXPECT_EQ(atomic_read(&audit_lost), lost + 2);
    // Room again: the next start restores the configured wait.
    skb_queue_purge(&audit_skb_queue);
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KEXPECT(ab);
    audit_log_end(ab);
    KEXPECT_EQ(audit_backlog_wait_in_force(), audit_backlog_wait_time);
    // A limit near the top of its range, as a status request may set it:
    // the reserve on top of it does not wrap to a handful of records.
    skb_queue_purge(&audit_skb_queue);
    static const u32 limits[] = { ~0u, ~0u - 4 };
    for (u32 limit : limits) {
        audit_backlog_limit = limit;
        int started = 0;
        for (int i = 0; i < 12; i++) {
            struct audit_buffer *atomic_ab = audit_log_start(nullptr, GFP_ATOMIC,
                                                             AUREC_CONFIG_CHANGE);
            if (!atomic_ab)
                break;
            audit_log_end(atomic_ab);
            started++;
        }
        KEXPECT_EQ(started, 12, "limit %u", limit);
        skb_queue_purge(&audit_skb_queue);
    }
}

KTEST(audit, records_held_for_the_first_daemon)
{
    audit_quiet q;
    audit_pid = 0;
    audit_default = 1;
    audit_backlog_limit = 2;
    int lost = atomic_read(&audit_lost);
    static const int types[] = { AUREC_CONFIG_CHANGE, AUREC_END_OF_EVENT, AUREC_CONFIG_CHANGE };
    for (int type : types) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, type);
        KASSERT(ab);
        audit_log_format(ab, "held");
        audit_log_end(ab);
    }
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_hold_queue), 2, "kept up to the backlog limit");
    struct sk_buff *second = audit_skb_hold_queue.next->next;
    KEXPECT_EQ(((struct nlmsghdr *)second->data)->nlmsg_type, (u16)AUREC_END_OF_EVENT,
               "end-of-event records are kept too");
    auto *nlh = (struct nlmsghdr *)second->data;
    KEXPECT_EQ(nlh->nlmsg_len, second->len - NLMSG_HDRLEN, "the length field is the text's");
    KEXPECT(atomic_read(&audit_lost) <= lost + 3);
    // Without the boot choice nothing is kept.
    skb_queue_purge(&audit_skb_hold_queue);
    audit_default = 0;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    audit_log_end(ab);
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_hold_queue), 0);
}

namespace {

constexpr int SERIAL_ROUNDS = 200;
constexpr int SERIAL_WORKERS = 8;

struct serial_arg {
    struct completion done;
};

int serial_worker(void *p)
{
    auto *a = (serial_arg *)p;
    for (int i = 0; i < SERIAL_ROUNDS; i++) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUREC_CONFIG_CHANGE);
        if (ab)
            audit_log_format(ab, "cpu=%d", smp_processor_id());
        audit_log_end(ab);
    }
    complete(&a->done);
    return 0;
}

u32 serial_of(struct sk_buff *skb)
{
    const char *t = (const char *)nlmsg_data((struct nlmsghdr *)skb->data);
    const char *c = (const char *)memchr(t, ':', skb->len - NLMSG_HDRLEN);
    u32 v = 0;
    for (c = c ? c + 1 : t; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (u32)(*c - '0');
    return v;
}

int cmp_u32(const void *a, const void *b)
{
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return x < y ? -1 : x > y;
}

} // namespace

KTEST(audit, serials_unique_from_every_cpu)
{
    audit_quiet q;
    audit_pid = 0x3fffffff;
    audit_backlog_limit = 0;    // everything queues
    static serial_arg args[SERIAL_WORKERS];
    struct task_struct *tasks[SERIAL_WORKERS];
    int n = locking_ktest::make_bound_per_cpu(tasks, SERIAL_WORKERS, 2, [&](int i, int) {
        init_completion(&args[i].done);
        return kthread_create(serial_worker, &args[i], "auditser/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&args[i].done);
    int total = n * SERIAL_ROUNDS;
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_queue), total, "%d workers on %u CPUs", n,
               num_online_cpus());
    u32 *seen = (u32 *)kcalloc((size_t)total, sizeof(u32), GFP_KERNEL);
    KASSERT(seen);
    int count = 0;
    while (struct sk_buff *skb = skb_dequeue(&audit_skb_queue)) {
        if (count < total)
            seen[count++] = serial_of(skb);
        kfree_skb(skb);
    }
    sort(seen, (size_t)count, sizeof(u32), cmp_u32, nullptr);
    int dupes = 0;
    for (int i = 1; i < count; i++)
        dupes += seen[i] == seen[i - 1] || !seen[i];
    KEXPECT_EQ(dupes, 0, "every record has a serial of its own");
    KEXPECT_EQ(seen[count - 1] - seen[0], (u32)(count - 1), "serials are consecutive");
    kfree(seen);
}

// ---- Tree watches ----

namespace {

// A rule of the exit list, every call, on the tree of path, with a key.
struct tree_rule {
    alignas(4) unsigned char raw[sizeof(struct audit_rule_data) + 64];
    size_t size;
    void set(const char *path, const char *key, u32 field = AUFIELD_DIR)
    {
        memset(raw, 0, sizeof(raw));
        auto *d = (struct audit_rule_data *)raw;
        d->flags = AULIST_EXIT;
        d->action = AUACT_ALWAYS;
        for (u32 &m : d->mask)
            m = ~0u;
        u32 pl = (u32)strlen(path), kl = (u32)strlen(key);
        d->field_count = 2;
        d->fields[0] = field;
        d->fieldflags[0] = AUDIT_EQUAL;
        d->values[0] = pl;
        d->fields[1] = AUFIELD_FILTERKEY;
        d->fieldflags[1] = AUDIT_EQUAL;
        d->values[1] = kl;
        memcpy(d->buf, path, pl);
        memcpy(d->buf + pl, key, kl);
        d->buflen = pl + kl;
        size = sizeof(*d) + pl + kl;
    }
    // As a control message would: under the command mutex.
    int change(int type)
    {
        mutex_guard g(&audit_cmd_mutex);
        return audit_rule_change(type, 0, 0, raw, size);
    }
};

// The tree of the rule with key, or none. Only its address is used later.
struct audit_tree *tree_of(const char *key)
{
    mutex_guard g(&audit_filter_mutex);
    struct audit_krule *r;
    list_for_each_entry(r, &audit_rules_list[AULIST_EXIT], list)
        if (r->filterkey && !strcmp(r->filterkey, key))
            return r->tree;
    return nullptr;
}

// -1 when inode has no chunk, else whether tree owns it.
int owns(struct inode *inode, struct audit_tree *tree)
{
    rcu_read_lock();
    struct audit_chunk *c = audit_tree_lookup(inode);
    rcu_read_unlock();
    if (!c)
        return -1;
    int m = audit_tree_match(c, tree);
    audit_put_chunk(c);
    return m;
}

// Pruning runs in its own thread: waits for what it must reach. The bound
// is a hang guard only.
bool wait_owns(struct inode *inode, struct audit_tree *tree, int want)
{
    for (int i = 0; i < 1000; i++) {
        if (owns(inode, tree) == want)
            return true;
        msleep(1);
    }
    return false;
}

constexpr int TREE_READERS = 4;

struct tree_reader {
    struct inode *inode;
    int *stop;
    long found;
    struct completion done;
};

// Takes and drops the chunk on the inode while it is being replaced, in
// bursts that leave the console and the prune thread their share.
int tree_reader_fn(void *p)
{
    auto *a = (tree_reader *)p;
    while (!READ_ONCE(*a->stop)) {
        for (int i = 0; i < 256; i++) {
            rcu_read_lock();
            struct audit_chunk *c = audit_tree_lookup(a->inode);
            rcu_read_unlock();
            if (c) {
                a->found++;
                audit_put_chunk(c);
            }
        }
        msleep(1);
    }
    complete(&a->done);
    return 0;
}

} // namespace

// Two paths of one inode make two trees on one chunk: adding and deleting
// the second replaces the chunk under lookups from every CPU; rules of one
// path share their tree; the last deletion prunes every mark.
KTEST(audit, tree_chunks_replaced_under_lookups_and_pruned)
{
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    struct inode *ri = root.dentry->d_inode;
    static int stop;
    static tree_reader readers[TREE_READERS];
    struct task_struct *tasks[TREE_READERS];
    stop = 0;
    int n = locking_ktest::make_bound_per_cpu(tasks, TREE_READERS, 1, [&](int i, int) {
        readers[i] = {};
        readers[i].inode = ri;
        readers[i].stop = &stop;
        init_completion(&readers[i].done);
        return kthread_create(tree_reader_fn, &readers[i], "audittree/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);

    static tree_rule a, a2, b, d;
    a.set("/", "ktree-a");
    a2.set("/", "ktree-a2");
    b.set("//", "ktree-b");
    d.set("///", "ktree-d");
    KEXPECT_EQ(a.change(AUMSG_RULE_ADD), 0);
    struct audit_tree *ta = tree_of("ktree-a");
    KEXPECT(ta && owns(ri, ta) == 1);
    for (int i = 0; i < 24; i++) {
        KEXPECT_EQ(b.change(AUMSG_RULE_ADD), 0, "round %d", i);
        struct audit_tree *tb = tree_of("ktree-b");
        KEXPECT(tb && tb != ta && owns(ri, tb) == 1 && owns(ri, ta) == 1, "round %d", i);
        KEXPECT_EQ(b.change(AUMSG_RULE_DEL), 0, "round %d", i);
        bool pruned = wait_owns(ri, tb, 0);
        KEXPECT(pruned, "round %d: the second tree pruned", i);
        KEXPECT_EQ(owns(ri, ta), 1, "round %d: the first kept", i);
        if (!pruned)
            break;
    }

    KEXPECT_EQ(a2.change(AUMSG_RULE_ADD), 0);
    KEXPECT(tree_of("ktree-a2") == ta, "one tree per path");
    KEXPECT_EQ(a.change(AUMSG_RULE_DEL), 0);
    // Pruning goes oldest first: once a later tree is pruned, a wrongly
    // pruned first one would be too.
    KEXPECT_EQ(d.change(AUMSG_RULE_ADD), 0);
    struct audit_tree *td = tree_of("ktree-d");
    KEXPECT_EQ(d.change(AUMSG_RULE_DEL), 0);
    KEXPECT(wait_owns(ri, td, 0));
    KEXPECT_EQ(owns(ri, ta), 1, "the tree outlives one of its two rules");
    KEXPECT_EQ(a2.change(AUMSG_RULE_DEL), 0);
    KEXPECT(wait_owns(ri, ta, -1), "no chunk left on the inode");

    WRITE_ONCE(stop, 1);
    long found = 0;
    for (int i = 0; i < n; i++) {
        wait_for_completion(&readers[i].done);
        found += readers[i].found;
    }
    KEXPECT(found > 0, "%d readers on %u CPUs", n, num_online_cpus());
    path_put(&root);
}

namespace {

bool rule_listed(const char *key)
{
    mutex_guard g(&audit_filter_mutex);
    struct audit_krule *r;
    list_for_each_entry(r, &audit_rules_list[AULIST_EXIT], list)
        if (r->filterkey && !strcmp(r->filterkey, key))
            return true;
    return false;
}

struct watch_adder {
    tree_rule rule;
    int ret;
    atomic_t done;
};

int add_watch_rule(void *arg)
{
    auto *a = (watch_adder *)arg;
    a->ret = a->rule.change(AUMSG_RULE_ADD);
    atomic_set(&a->done, 1);
    return 0;
}

} // namespace

// A watch whose directory is removed while its rule is added, between the
// lookup and the attachment: the add's reference on the directory is then
// the last, and dropping it ends the directory, whose news reaches the
// watch's new mark, which takes the rule lock. The add must drop it after
// that lock, not deadlock on itself; the directory's end then removes the
// rule.
KTEST(audit, a_watch_whose_directory_goes_while_it_is_added)
{
    const char *const dirname = "/ktest-auditwatch";
    KASSERT(ktest_fs::make_dir(dirname) == 0);
    struct path dir;
    KASSERT(kern_path(dirname, 0, &dir) == 0);
    struct inode *inode = dir.dentry->d_inode;
    static watch_adder adder;
    adder.rule.set("/ktest-auditwatch/f", "kwatch-gone", AUFIELD_WATCH);
    adder.ret = 1;
    atomic_set(&adder.done, 0);

    // The adder's lookup waits on the directory's lock, held here, and then
    // on the rule lock, taken here before the directory's is let go.
    mutex_lock(&inode->i_mutex);
    struct task_struct *t = kthread_run(add_watch_rule, &adder, "auditwatch");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_blocked_on_or_done(t, &inode->i_mutex.lock, &adder.done);
    mutex_lock(&audit_filter_mutex);
    mutex_unlock(&inode->i_mutex);
    locking_ktest::wait_until_blocked_on_or_done(t, &audit_filter_mutex.lock, &adder.done);
    KEXPECT(!atomic_read(&adder.done), "the add waits for the rule lock");
    path_put(&dir);
    long err;
    {
        ktest_fs::kernel_ds ds;
        err = sys_rmdir(as_user_ptr(dirname));
    }
    mutex_unlock(&audit_filter_mutex);
    KEXPECT_EQ(err, 0L, "the directory removed");
    KASSERT(sleep_until([] { return atomic_read(&adder.done) != 0; }, 30), "the add returns");
    KEXPECT_EQ(adder.ret, 0);
    KEXPECT(sleep_until([] { return !rule_listed("kwatch-gone"); }, 30),
            "the directory's end removes the rule");
}

namespace {

// The group of the first mark on inode: for a directory made by the case
// and watched, the watches' group.
struct fsnotify_group *first_mark_group(struct inode *inode)
{
    spin_guard g(&inode->i_lock);
    struct hlist_node *n = inode->i_fsnotify_marks.first;
    return n ? hlist_entry(n, struct fsnotify_mark, i.i_list)->group : nullptr;
}

// Whether the watch of the rule with key knows the file at path.
bool watch_knows(const char *key, const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return false;
    struct inode *inode = p.dentry->d_inode;
    bool known = false;
    {
        mutex_guard g(&audit_filter_mutex);
        struct audit_krule *r;
        list_for_each_entry(r, &audit_rules_list[AULIST_EXIT], list)
            if (r->filterkey && !strcmp(r->filterkey, key))
                known = r->watch && audit_watch_compare(r->watch, inode->i_ino, inode->i_sb->s_dev);
    }
    path_put(&p);
    return known;
}

struct dir_mover {
    const char *from, *to;
    long ret;
    atomic_t done;
};

int move_dir(void *arg)
{
    auto *m = (dir_mover *)arg;
    {
        ktest_fs::kernel_ds ds;
        m->ret = sys_rename(as_user_ptr(m->from), as_user_ptr(m->to));
    }
    atomic_set(&m->done, 1);
    return 0;
}

} // namespace

// A watch added while its directory moves: the move's handler takes the
// directory's watches off under the rule lock and destroys its mark after
// that lock. A watch added in between must not join the going mark: it
// would never hear of its file, and the deletion of its rule would drop
// the parent's last reference under itself.
KTEST(audit, a_watch_added_while_its_directory_moves)
{
    KASSERT(ktest_fs::ensure_dir("/ktest-awmove") == 0);
    KASSERT(ktest_fs::make_dir("/ktest-awmove/d") == 0);
    static tree_rule old_rule;
    old_rule.set("/ktest-awmove/d/f", "kwmove-old", AUFIELD_WATCH);
    KASSERT(old_rule.change(AUMSG_RULE_ADD) == 0);
    struct path dir;
    KASSERT(kern_path("/ktest-awmove/d", 0, &dir) == 0);
    struct fsnotify_group *group = first_mark_group(dir.dentry->d_inode);
    path_put(&dir);
    KASSERT(group);

    static dir_mover mover;
    mover.from = "/ktest-awmove/d";
    mover.to = "/ktest-awmove/e";
    mover.ret = 1;
    atomic_set(&mover.done, 0);
    static watch_adder adder;
    adder.rule.set("/ktest-awmove/e/f", "kwmove-new", AUFIELD_WATCH);
    adder.ret = 1;
    atomic_set(&adder.done, 0);

    // The move's handler waits for the group's mark lock, held here, with
    // the rule lock let go and the old rule gone; the add runs meanwhile.
    mutex_lock(&group->mark_mutex);
    struct task_struct *t = kthread_run(move_dir, &mover, "awmove");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_blocked_on_or_done(t, &group->mark_mutex.lock, &mover.done);
    KEXPECT(!atomic_read(&mover.done), "the move waits to destroy the mark");
    KEXPECT(!rule_listed("kwmove-old"), "the move removed the old rule");
    t = kthread_run(add_watch_rule, &adder, "awadd");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_blocked_on_or_done(t, &group->mark_mutex.lock, &adder.done);
    mutex_unlock(&group->mark_mutex);
    KASSERT(sleep_until([] { return atomic_read(&mover.done) && atomic_read(&adder.done); }, 30),
            "the move and the add return");
    KEXPECT_EQ(mover.ret, 0L);
    KEXPECT_EQ(adder.ret, 0);

    struct file *f = filp_open("/ktest-awmove/e/f", O_CREAT | O_WRONLY, 0644);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    KEXPECT(watch_knows("kwmove-new", "/ktest-awmove/e/f"), "the new watch hears of its file");
    KEXPECT_EQ(adder.rule.change(AUMSG_RULE_DEL), 0);
    KEXPECT(!rule_listed("kwmove-new"));
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_unlink(as_user_ptr("/ktest-awmove/e/f")), 0L);
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktest-awmove/e")), 0L);
    }
}

namespace {

// The security module's side of a signal-info reply: each context handed
// out and given back is counted; handing one out stands for a signaller
// of the daemon, recorded meanwhile, whose task has no security id.
// Other callers of the module meanwhile are passed to the real one.
struct secctx_watch {
    static constexpr u32 SID = 1234;
    static int to_secctx(u32 secid, char **secdata, u32 *seclen)
    {
        if (secid != SID)
            return real->secid_to_secctx(secid, secdata, seclen);
        WRITE_ONCE(audit_sig_sid, 0u);
        *secdata = (char *)kmemdup("ktest_ctx", 9, GFP_KERNEL);
        if (!*secdata)
            return -ENOMEM;
        *seclen = 9;
        WRITE_ONCE(ours, *secdata);
        atomic_inc(&handed_out);
        return 0;
    }
    static void release(char *secdata, u32 seclen)
    {
        if (!secdata || secdata != READ_ONCE(ours)) {
            real->release_secctx(secdata, seclen);
            return;
        }
        atomic_inc(&given_back);
        kfree(secdata);
    }
    static inline struct security_operations ops;
    static inline struct security_operations *real;
    static inline char *ours;
    static inline atomic_t handed_out, given_back;
};

} // namespace

// The sender of the last signal is read once per reply: a new signaller
// recorded meanwhile neither leaks the context already handed out nor
// leaves the reply's context bytes unwritten.
KTEST(audit, signal_info_reads_the_signaller_once)
{
    struct sock *nlsk = audit_get_sock(&init_net);
    KASSERT(nlsk);
    struct sk_buff *skb = nlmsg_new(0, GFP_KERNEL);
    KASSERT(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, AUMSG_SIGNAL_INFO, 0, 0);
    KASSERT(nlh);
    // The reply goes to a port nobody holds, and is dropped.
    NETLINK_CB(skb).sk = nlsk;
    NETLINK_CB(skb).portid = 0x7ffffff1;
    NETLINK_CB(skb).flags = NETLINK_SKB_DST;

    struct security_operations *saved = security_ops;
    secctx_watch::ops = *saved;
    secctx_watch::real = saved;
    secctx_watch::ours = nullptr;
    secctx_watch::ops.secid_to_secctx = secctx_watch::to_secctx;
    secctx_watch::ops.release_secctx = secctx_watch::release;
    atomic_set(&secctx_watch::handed_out, 0);
    atomic_set(&secctx_watch::given_back, 0);
    u32 saved_sid = audit_sig_sid;
    audit_sig_sid = secctx_watch::SID;
    WRITE_ONCE(security_ops, &secctx_watch::ops);
    int err;
    {
        mutex_guard g(&audit_cmd_mutex);
        err = audit_receive_msg(skb, nlh);
    }
    WRITE_ONCE(security_ops, saved);
    audit_sig_sid = saved_sid;
    kfree_skb(skb);

    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(atomic_read(&secctx_watch::handed_out), 1);
    KEXPECT_EQ(atomic_read(&secctx_watch::given_back), 1, "the context handed out is given back");
}

// ---- The daemon's registration against the delivery thread ----

namespace {

// An audit socket of the kernel's own, bound to a port of its own.
struct audit_peer {
    struct socket *sock = nullptr;
    u32 portid = 0;
    audit_peer()
    {
        if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &sock)) {
            sock = nullptr;
            return;
        }
        struct sockaddr_nl a = {};
        a.nl_family = AF_NETLINK;
        int len = sizeof(a);
        if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)) ||
            kernel_getsockname(sock, (struct sockaddr *)&a, &len)) {
            release();
            return;
        }
        portid = a.nl_pid;
    }
    ~audit_peer() { release(); }
    void release()
    {
        if (sock)
            sock_release(sock);
        sock = nullptr;
    }
    // Asks the kernel to take pid as the daemon, reached at this port.
    int register_daemon(u32 pid)
    {
        struct {
            struct nlmsghdr h;
            struct audit_status s;
        } m = {};
        m.h.nlmsg_len = NLMSG_LENGTH(sizeof(m.s));
        m.h.nlmsg_type = AUMSG_STATUS_SET;
        m.h.nlmsg_flags = NLM_F_REQUEST;
        m.s.mask = AUDIT_STATUS_PID;
        m.s.pid = pid;
        struct sockaddr_nl kernel = {};
        kernel.nl_family = AF_NETLINK;
        struct msghdr msg = {};
        msg.msg_name = &kernel;
        msg.msg_namelen = sizeof(kernel);
        struct kvec v = { &m, m.h.nlmsg_len };
        int sent = kernel_sendmsg(sock, &msg, &v, 1, v.iov_len);
        return sent < 0 ? sent : 0;
    }
    unsigned int queued() const { return skb_queue_len(&sock->sk->sk_receive_queue); }
    audit_peer(const audit_peer &) = delete;
    audit_peer &operator=(const audit_peer &) = delete;
};

void log_record(const char *text)
{
    if (struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE)) {
        audit_log_format(ab, "%s", text);
        audit_log_end(ab);
    }
}

} // namespace

// The delivery thread waits to send to a daemon whose queue is full while
// a second daemon registers; then the first one's socket closes. The failed
// send unregisters only the daemon it went to: the second one keeps its
// place and gets the records that follow.
KTEST(audit, a_failed_send_leaves_a_daemon_registered_meanwhile)
{
    int saved_pid;
    u32 saved_portid;
    struct sock *saved_sock;
    {
        audit_quiet q;      // no delivery thread yet: nothing queued is sent
        saved_pid = q.pid;
        saved_portid = audit_nlk_portid;
        saved_sock = audit_sock;
    }
    const u32 first_pid = 0x3ffffff0, second_pid = 0x3ffffff1;
    audit_peer first, second;
    KASSERT(first.sock && second.sock);
    struct netlink_sock *full = nlk_sk(first.sock->sk);
    set_bit(NETLINK_CONGESTED, &full->state);
    int err = first.register_daemon(first_pid);
    KASSERT(err == 0, "%d", err);
    KEXPECT_EQ(audit_pid, (int)first_pid);
    log_record("to the first daemon");
    KEXPECT(sleep_until([&] { return waitqueue_active(&full->wait); }, 60),
            "the delivery thread never waited for the full queue");
    KEXPECT_EQ(second.register_daemon(second_pid), 0);
    first.release();
    log_record("to the second daemon");
    KEXPECT(sleep_until([&] { return second.queued() > 0 || READ_ONCE(audit_pid) == 0; }, 60));
    KEXPECT_EQ(READ_ONCE(audit_pid), (int)second_pid, "the second daemon was unregistered");
    KEXPECT_EQ(audit_nlk_portid, second.portid);
    KEXPECT(second.queued() > 0);

    audit_daemon_register(saved_pid, saved_portid, saved_sock);
    audit_quiet q;          // stops the delivery thread before the socket goes
}

namespace {

// Holds the delivery thread with the record marked "gone before its send"
// until the case has unregistered the daemon.
struct send_pause {
    static inline struct completion reached, go;
    static void hook(struct sk_buff *skb)
    {
        auto *nlh = (struct nlmsghdr *)skb->data;
        if (!strnstr((const char *)nlmsg_data(nlh), "gone before its send", nlh->nlmsg_len))
            return;
        complete(&reached);
        wait_for_completion(&go);
    }
};

} // namespace

// The daemon unregisters after the delivery thread took a record for it but
// before the send: the record goes to the kernel log like any record made
// without a daemon, not silently away.
KTEST(audit, a_record_whose_daemon_went_before_the_send_is_printed)
{
    int saved_pid;
    u32 saved_portid;
    struct sock *saved_sock;
    u32 saved_default;
    {
        audit_quiet q;
        saved_pid = q.pid;
        saved_portid = audit_nlk_portid;
        saved_sock = audit_sock;
        saved_default = audit_default;
    }
    audit_default = 0;          // nothing is held for a later daemon
    audit_peer d;
    KASSERT(d.sock);
    init_completion(&send_pause::reached);
    init_completion(&send_pause::go);
    WRITE_ONCE(kauditd_send_hook, send_pause::hook);
    bool printed = false;
    bool paused = false;
    int lost = atomic_read(&audit_lost);
    if (d.register_daemon(0x3ffffff2) == 0) {
        ktest_console_capture cap;
        log_record("gone before its send");
        paused = wait_for_completion_timeout(&send_pause::reached, 60 * HZ) != 0;
        audit_daemon_register(0, 0, nullptr);
        complete(&send_pause::go);
        // Printed, or counted lost when the kernel log's own limit refused it.
        printed = paused && sleep_until([&] {
            return cap.contains("gone before its send") || atomic_read(&audit_lost) != lost;
        }, 30);
    }
    WRITE_ONCE(kauditd_send_hook, nullptr);
    KEXPECT(paused, "the delivery thread never took the record");
    KEXPECT(printed, "the record vanished without a word");

    audit_default = saved_default;
    audit_daemon_register(saved_pid, saved_portid, saved_sock);
    audit_quiet q;
}
