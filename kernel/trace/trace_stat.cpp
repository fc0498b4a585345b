// Statistics files under trace_stat/: each provider's entries are walked
// once at open, sorted by its comparison, and printed in that order.
#include <tovra/trace.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/rbtree.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>

namespace {

struct stat_node {
    struct rb_node node;
    void *stat;
};

struct stat_session {
    struct list_head session_list;
    struct tracer_stat *ts;          // none once unregistered; under stat_mutex
    struct rb_root stat_root;
    struct mutex stat_mutex;         // guards the snapshot across a read
    struct dentry *file;
    // The registration and each open file; under all_stat_sessions_mutex.
    // A file opened before its provider went keeps the session, never the
    // provider, which may leave with its module.
    int refs;
};

} // namespace

extern "C" {

LIST_HEAD(all_stat_sessions);
DEFINE_MUTEX(all_stat_sessions_mutex);
struct dentry *stat_dir;

static void __reset_stat_session(struct stat_session *session)
{
    struct rb_node *n = session->stat_root.rb_node;
    // Children first, without recursion: climb back through the parents.
    while (n) {
        if (n->rb_left) {
            n = n->rb_left;
            continue;
        }
        if (n->rb_right) {
            n = n->rb_right;
            continue;
        }
        struct rb_node *parent = rb_parent(n);
        if (parent) {
            if (parent->rb_left == n)
                parent->rb_left = nullptr;
            else
                parent->rb_right = nullptr;
        }
        struct stat_node *snode = rb_entry(n, struct stat_node, node);
        if (session->ts && session->ts->stat_release)
            session->ts->stat_release(snode->stat);
        kfree(snode);
        n = parent;
    }
    session->stat_root = RB_ROOT;
}

} // extern "C"

namespace {

void reset_stat_session(struct stat_session *session)
{
    mutex_guard g(&session->stat_mutex);
    __reset_stat_session(session);
}

void free_session(struct stat_session *session)
{
    mutex_destroy(&session->stat_mutex);
    kfree(session);
}

// all_stat_sessions_mutex held.
void put_session_locked(struct stat_session *session)
{
    lockdep_assert_held(&all_stat_sessions_mutex);
    if (--session->refs == 0)
        free_session(session);
}

// all_stat_sessions_mutex held. Removes the file and lets go of the
// provider; the memory goes with the last open file.
void destroy_session(struct stat_session *session)
{
    lockdep_assert_held(&all_stat_sessions_mutex);
    debugfs_remove(session->file);
    session->file = nullptr;
    {
        mutex_guard g(&session->stat_mutex);
        __reset_stat_session(session);
        session->ts = nullptr;
    }
    put_session_locked(session);
}

} // namespace

extern "C" {

static int insert_stat(struct rb_root *root, void *stat, int (*cmp)(void *, void *))
{
    auto *data = static_cast<struct stat_node *>(kzalloc(sizeof(struct stat_node), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    data->stat = stat;
    struct rb_node **n = &root->rb_node, *parent = nullptr;
    while (*n) {
        struct stat_node *that = rb_entry(*n, struct stat_node, node);
        parent = *n;
        if (cmp(stat, that->stat) >= 0)
            n = &(*n)->rb_left;
        else
            n = &(*n)->rb_right;
    }
    rb_link_node(&data->node, parent, n);
    rb_insert_color(&data->node, root);
    return 0;
}

static int dummy_cmp(void *p1, void *p2)
{
    return -1;
}

} // extern "C"

namespace {

int stat_seq_init(struct stat_session *session)
{
    struct rb_root *root = &session->stat_root;
    mutex_guard g(&session->stat_mutex);
    struct tracer_stat *ts = session->ts;
    if (!ts)
        return -ENODEV;
    __reset_stat_session(session);
    if (!ts->stat_cmp)
        ts->stat_cmp = dummy_cmp;
    void *stat = ts->stat_start(ts);
    if (!stat)
        return 0;
    int ret = insert_stat(root, stat, ts->stat_cmp);
    if (ret)
        return ret;
    for (int i = 1;; i++) {
        stat = ts->stat_next(stat, i);
        if (!stat)
            break;
        ret = insert_stat(root, stat, ts->stat_cmp);
        if (ret) {
            __reset_stat_session(session);
            return ret;
        }
    }
    return 0;
}

} // namespace

extern "C" {

static void *stat_seq_start(struct seq_file *s, loff_t *pos)
{
    auto *session = static_cast<struct stat_session *>(s->private_);
    mutex_lock(&session->stat_mutex);
    if (!session->ts)
        return nullptr;
    if (!*pos && session->ts->stat_headers)
        return SEQ_START_TOKEN;
    int n = (int)*pos;
    if (session->ts->stat_headers)
        n--;
    struct rb_node *node = rb_first(&session->stat_root);
    for (int i = 0; node && i < n; i++)
        node = rb_next(node);
    return node;
}

static void *stat_seq_next(struct seq_file *s, void *p, loff_t *pos)
{
    auto *session = static_cast<struct stat_session *>(s->private_);
    (*pos)++;
    if (p == SEQ_START_TOKEN)
        return rb_first(&session->stat_root);
    return rb_next(static_cast<struct rb_node *>(p));
}

static void stat_seq_stop(struct seq_file *s, void *p)
{
    auto *session = static_cast<struct stat_session *>(s->private_);
    mutex_unlock(&session->stat_mutex);
}

static int stat_seq_show(struct seq_file *s, void *v)
{
    auto *session = static_cast<struct stat_session *>(s->private_);
    if (v == SEQ_START_TOKEN)
        return session->ts->stat_headers(s);
    struct stat_node *l = container_of(static_cast<struct rb_node *>(v), struct stat_node, node);
    return session->ts->stat_show(s, l->stat);
}

} // extern "C"

namespace {

const struct seq_operations trace_stat_seq_ops = {
    .start = stat_seq_start,
    .stop = stat_seq_stop,
    .next = stat_seq_next,
    .show = stat_seq_show,
};

// The registered session of this file with a reference, or none when its
// provider went while the file was being opened (i_private may then be
// stale: it is only compared).
struct stat_session *get_session(struct inode *inode)
{
    mutex_guard g(&all_stat_sessions_mutex);
    struct stat_session *node;
    list_for_each_entry (node, &all_stat_sessions, session_list) {
        if (node == inode->i_private && node->file && node->file->d_inode == inode) {
            node->refs++;
            return node;
        }
    }
    return nullptr;
}

void put_session(struct stat_session *session)
{
    mutex_guard g(&all_stat_sessions_mutex);
    put_session_locked(session);
}

} // namespace

extern "C" {

static int tracing_stat_open(struct inode *inode, struct file *file)
{
    struct stat_session *session = get_session(inode);
    if (!session)
        return -ENODEV;
    int ret = stat_seq_init(session);
    if (ret) {
        put_session(session);
        return ret;
    }
    ret = seq_open(file, &trace_stat_seq_ops);
    if (ret) {
        reset_stat_session(session);
        put_session(session);
        return ret;
    }
    static_cast<struct seq_file *>(file->private_data)->private_ = session;
    return 0;
}

static int tracing_stat_release(struct inode *i, struct file *f)
{
    auto *session = static_cast<struct stat_session *>(
        static_cast<struct seq_file *>(f->private_data)->private_);
    reset_stat_session(session);
    int ret = seq_release(i, f);
    put_session(session);
    return ret;
}

} // extern "C"

namespace {

const struct file_operations tracing_stat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tracing_stat_open,
    .release = tracing_stat_release,
};

int tracing_stat_init()
{
    struct dentry *d_tracing = tracing_init_dentry();
    if (!d_tracing)
        return 0;
    stat_dir = debugfs_create_dir("trace_stat", d_tracing);
    if (!stat_dir)
        pr_warn("Could not create debugfs 'trace_stat' entry\n");
    return 0;
}

int init_stat_file(struct stat_session *session)
{
    if (!stat_dir && tracing_stat_init())
        return -ENODEV;
    session->file = debugfs_create_file(session->ts->name, 0644, stat_dir, session,
                                        &tracing_stat_fops);
    if (!session->file)
        return -ENOMEM;
    return 0;
}

} // namespace

extern "C" {

int register_stat_tracer(struct tracer_stat *trace)
{
    if (!trace || !trace->stat_start || !trace->stat_next || !trace->stat_show)
        return -EINVAL;
    mutex_guard g(&all_stat_sessions_mutex);
    struct stat_session *node;
    list_for_each_entry (node, &all_stat_sessions, session_list) {
        if (node->ts == trace)
            return -EINVAL;
    }
    auto *session = static_cast<struct stat_session *>(
        kzalloc(sizeof(struct stat_session), GFP_KERNEL));
    if (!session)
        return -ENOMEM;
    session->ts = trace;
    session->refs = 1;
    INIT_LIST_HEAD(&session->session_list);
    mutex_init(&session->stat_mutex);
    if (init_stat_file(session)) {
        free_session(session);
        return -ENOMEM;
    }
    list_add_tail(&session->session_list, &all_stat_sessions);
    return 0;
}

void unregister_stat_tracer(struct tracer_stat *trace)
{
    mutex_guard g(&all_stat_sessions_mutex);
    struct stat_session *node, *tmp;
    list_for_each_entry_safe (node, tmp, &all_stat_sessions, session_list) {
        if (node->ts == trace) {
            list_del(&node->session_list);
            destroy_session(node);
        }
    }
}

} // extern "C"
