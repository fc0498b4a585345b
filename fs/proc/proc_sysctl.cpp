// /proc/sys: the sysctl registry (headers, directories made on demand,
// per-directory name trees, table sets and their links) and the files
// that serve it.
#include <tovra/sysctl.h>
#include <tovra/kernel.h>
#include <tovra/completion.h>
#include <tovra/init.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/libfs.h>
#include <tovra/namei.h>
#include <tovra/nsproxy.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/rcupdate.h>
#include <tovra/readdir.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/stacktrace.h>
#include <tovra/string.h>
#include "internal.h"
#include "sysctl_internal.h"

extern "C" {

// Guards every used/count/nreg counter, every directory tree and every
// unregistering field. Released around allocations and waits.
DEFINE_SPINLOCK(sysctl_lock);

// Optional callback, run by scan for each entry at or past the reader's position while that
// entry's header is still in use. It sees links before they are followed. Null means no call.
void (*proc_sys_readdir_entry_hook)(struct ctl_table_header *head, struct ctl_table *entry);

// One directory entry with an empty name, then the terminator. The top directory of each table set
// uses this same array, and the empty name is why paths built by dir_path begin with "/".
struct ctl_table root_table[] = {
    { .procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
    {},
};

struct ctl_table_root sysctl_table_root;

extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

} // extern "C"

namespace {

// Non-NULL: unregistration finished, nobody waits.
struct completion *const UNREGISTERED = reinterpret_cast<struct completion *>(1);

// The set of the global tables. Comparing a header's set with this one is how the link code tells
// a global table from one that needs links.
struct ctl_table_set *root_set()
{
    return &sysctl_table_root.default_set;
}

// A header has three counters. used is the number of callers working with its table right now, and
// unregistering waits for it to reach 0. count keeps the memory, with one for the registration and
// one for each inode. nreg is the number of registrations: for a directory its creator plus the
// headers below it, and at 0 the header is taken down. node may be null for a top directory, which
// has no parent tree to be linked in.
void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
                 struct ctl_table_set *set, struct ctl_node *node, struct ctl_table *table)
{
    head->ctl_table = table;
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    if (node)
        for (struct ctl_table *entry = table; entry->procname; entry++, node++)
            node->header = head;
}

// The global root is set up on first use: registrations may come before
// /proc itself.
void root_setup_once()
{
    static bool done;
    // The unlocked test is the common path. It is repeated under the lock because two first
    // callers can both get past it, and a second init_header would reset counters already in use.
    if (READ_ONCE(done))
        return;
    spin_guard g(&sysctl_lock);
    if (done)
        return;
    init_header(&sysctl_table_root.default_set.dir.header, &sysctl_table_root, root_set(),
                nullptr, root_table);
    WRITE_ONCE(done, true);
}

// The len bytes at name against an entry's terminated name: bytes compared
// unsigned, and a name that is a prefix of the other sorts first. The
// entry's length is found by the walk itself, not measured beforehand.
int namecmp(const char *name, size_t len, const char *procname)
{
    // For len 2, "ab" against "abc" matches twice and then finds 'c' at procname[2], giving -1.
    // "abc" against "ab" meets the terminator at i = 2 and gives 1. The walk never reads past
    // procname's terminator.
    for (size_t i = 0; i < len; i++) {
        unsigned char a = (unsigned char)name[i], b = (unsigned char)procname[i];
        if (!b)
            return 1;
        if (a != b)
            return a < b ? -1 : 1;
    }
    return procname[len] ? -1 : 0;
}

// Nodes and table entries are parallel arrays, so a node's offset from the start of its header's
// nodes is also its entry's index. No back pointer per entry is needed.
struct ctl_table *node_entry(struct ctl_node *n)
{
    return &n->header->ctl_table[n - n->header->node];
}

// Under sysctl_lock.
struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
                             const char *name, size_t namelen)
{
    // Ordered by namecmp, as in insert_entry; the two must agree or names that are present would
    // be missed. *phead is written only on a hit.
    struct rb_node *node = dir->root.rb_node;
    while (node) {
        struct ctl_node *cn = rb_entry(node, struct ctl_node, node);
        struct ctl_table *entry = node_entry(cn);
        int cmp = namecmp(name, namelen, entry->procname);
        if (cmp < 0) {
            node = node->rb_left;
        } else if (cmp > 0) {
            node = node->rb_right;
        } else {
            *phead = cn->header;
            return entry;
        }
    }
    return nullptr;
}

// The directory chain of dir, from the empty top name, each followed by "/".
void dir_path(char *buf, size_t size, struct ctl_dir *dir)
{
    buf[0] = 0;
    if (!dir)
        return;
    // The walk goes from the leaf up, so names are collected first and printed in reverse: root,
    // net, ipv4 becomes "/net/ipv4/". With more than 32 levels the topmost names are left out, and
    // a small buffer cuts the tail.
    const char *names[32];
    int n = 0;
    for (struct ctl_dir *d = dir; d && n < 32; d = d->header.parent)
        names[n++] = d->header.ctl_table[0].procname;
    size_t len = 0;
    while (n-- && len < size)
        len += scnprintf(buf + len, size - len, "%s/", names[n]);
}

// Under sysctl_lock.
int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    // head->parent must already be set, since the tree being searched is the parent's. Each entry
    // has its own node there, so the files of several headers can share one directory.
    struct rb_node *node = &head->node[entry - head->ctl_table].node;
    struct rb_node **p = &head->parent->root.rb_node;
    struct rb_node *parent = nullptr;
    const char *name = entry->procname;
    size_t namelen = strlen(name);

    while (*p) {
        parent = *p;
        struct ctl_table *pe = node_entry(rb_entry(parent, struct ctl_node, node));
        int cmp = namecmp(name, namelen, pe->procname);
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            // A name taken by any header in this directory is refused before anything is linked,
            // so the tree is unchanged and the caller only undoes its earlier entries.
            char path[128];
            dir_path(path, sizeof(path), head->parent);
            pr_err("sysctl duplicate entry: %s/%s\n", path, name);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    rb_erase(&head->node[entry - head->ctl_table].node, &head->parent->root);
}

// Takes out the whole table, so each entry must be in the tree. A partly inserted header goes
// through erase_entry instead.
void erase_header(struct ctl_table_header *head)
{
    for (struct ctl_table *entry = head->ctl_table; entry->procname; entry++)
        erase_entry(head, entry);
}

// Under sysctl_lock. A success must be matched by one unuse_table, or unregistration waits
// forever. Once unregistering is set no new user gets in, so used can only fall.
bool use_table(struct ctl_table_header *p)
{
    if (unlikely(p->unregistering))
        return false;
    p->used++;
    return true;
}

// Under sysctl_lock. The last user to leave wakes the task waiting in start_unregistering. The
// completion is on that task's stack, and it needs this lock before it can return.
void unuse_table(struct ctl_table_header *p)
{
    if (!--p->used && unlikely(p->unregistering))
        complete(p->unregistering);
}

// Under sysctl_lock; dropped while waiting for the users to leave.
void start_unregistering(struct ctl_table_header *p)
{
    if (unlikely(p->used)) {
        struct completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        // Leaving users need the lock to drop their use. Meanwhile the entries stay in the tree,
        // but use_table already refuses them because unregistering is set.
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    }
    // Whatever pointer stood there, nobody waits on it from here on.
    p->unregistering = UNREGISTERED;
    erase_header(p);
}

} // namespace

extern "C" {
static void drop_sysctl_table(struct ctl_table_header *header);
}

namespace {

// A directory's header is embedded in its ctl_dir and its table is that one directory entry, so
// the header found leads straight to the ctl_dir. The result carries no extra registration; it
// holds only while the lock is kept or the caller has its own.
struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return static_cast<struct ctl_dir *>(ERR_PTR(-ENOENT));
    if (!S_ISDIR(entry->mode))
        return static_cast<struct ctl_dir *>(ERR_PTR(-ENOTDIR));
    return container_of(head, struct ctl_dir, header);
}

} // namespace

extern "C" {

// Under sysctl_lock.
static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
    // The directory with the same path in another set. The recursion climbs to the top, which has
    // no parent and maps to set->dir, then looks up one name per level on the way back. For
    // net/ipv4 it finds "net" in the set's top directory and "ipv4" in that. A missing level gives
    // -ENOENT.
    if (!dir->header.parent)
        return &set->dir;
    struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.ctl_table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

} // extern "C"

namespace {

// A directory can stand for a directory in any set. A link counts only when it leads to the same
// root, because its data is the root whose lookup picks the target set.
bool link_matches(struct ctl_table *link, struct ctl_table *entry, struct ctl_table_root *root)
{
    return (S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
           (S_ISLNK(link->mode) && link->data == root);
}

// Whether dir already links every entry of table; if so each link header
// gets one more registration. Under sysctl_lock.
bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
    struct ctl_table_header *head;
    // Checking and counting are separate passes, so a mismatch at the last entry leaves no earlier
    // link with an extra registration. The lock is held throughout, so the second pass finds what
    // the first one did.
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        struct ctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
        if (!link || !link_matches(link, entry, link_root))
            return false;
    }
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        find_entry(&head, dir, entry->procname, strlen(entry->procname));
        head->nreg++;
    }
    return true;
}

struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table *table,
                                   struct ctl_table_root *link_root)
{
    size_t nr_entries = 0, name_bytes = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    }
    // One block holds the header, a node per entry, the link table with its zeroed terminator and
    // copies of the names. The names are copied because links may be shared and can outlive the
    // table they were made for.
    auto *links = static_cast<struct ctl_table_header *>(
        kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries +
                    sizeof(struct ctl_table) * (nr_entries + 1) + name_bytes,
                GFP_KERNEL));
    if (!links)
        return nullptr;
    auto *node = reinterpret_cast<struct ctl_node *>(links + 1);
    auto *link_table = reinterpret_cast<struct ctl_table *>(node + nr_entries);
    char *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
    struct ctl_table *link = link_table;
    for (struct ctl_table *entry = table; entry->procname; link++, entry++) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link->procname = link_name;
        link->mode = S_IFLNK | S_IRWXUGO;
        link->data = link_root;
        link_name += len;
    }
    // The links belong to the directory they are placed in, so they take its root and set. Only
    // each entry's data names the root to follow.
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    // One registration per entry, because put_links drops one for each name it removes. With three
    // links the header goes away at the third drop.
    links->nreg = (int)nr_entries;
    return links;
}

} // namespace

extern "C" {
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header);
}

namespace {

// Under sysctl_lock; dropped around the allocation.
int insert_links(struct ctl_table_header *head)
{
    // Global tables are found directly and need no links.
    if (head->set == root_set())
        return 0;
    struct ctl_dir *core_parent = xlate_dir(root_set(), head->parent);
    // Without a matching directory in the global set there is nowhere to put links, and the table
    // is registered without them.
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head->ctl_table, head->root))
        return 0;

    // Keeps the directory from being torn down while the lock is released for the allocation; the
    // drop at the end gives it back.
    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    struct ctl_table_header *links = new_links(core_parent, head->ctl_table, head->root);
    spin_lock(&sysctl_lock);

    int err = -ENOMEM;
    if (links) {
        err = 0;
        // Asked again because another task may have linked the same names while the lock was free.
        // In that case its links are shared and the new block is discarded.
        if (get_links(core_parent, head->ctl_table, head->root)) {
            kfree(links);
        } else {
            // This calls back into insert_header, but the links are in the global set, so its own
            // insert_links returns at once and the recursion ends.
            err = insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    drop_sysctl_table(&core_parent->header);
    return err;
}

} // namespace

extern "C" {

// Under sysctl_lock.
static void put_links(struct ctl_table_header *header)
{
    struct ctl_dir *parent = header->parent;
    // Global tables never had links, so nothing is to be given back.
    if (header->set == root_set())
        return;
    struct ctl_dir *core_parent = xlate_dir(root_set(), parent);
    if (IS_ERR(core_parent))
        return;
    for (struct ctl_table *entry = header->ctl_table; entry->procname; entry++) {
        struct ctl_table_header *link_head;
        const char *name = entry->procname;
        struct ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
        // Drops what get_links or new_links counted for this name. A matching directory loses one
        // registration in the same way, and the header itself goes only when its last one is
        // dropped.
        if (link && link_matches(link, entry, header->root)) {
            drop_sysctl_table(link_head);
        } else {
            char path[128];
            dir_path(path, sizeof(path), parent);
            pr_err("sysctl link missing during unregister: %s/%s\n", path, name);
        }
    }
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Under sysctl_lock.
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
    // The new header holds a registration on its directory for as long as it stays there, which is
    // why drop_sysctl_table goes on to the parent. The parent pointer is set before the steps
    // below, as insert_links and insert_entry both read it.
    dir->header.nreg++;
    header->parent = dir;
    int err = insert_links(header);
    if (!err) {
        struct ctl_table *entry;
        // entry stays at the one that failed, which marks where the undo loop has to stop.
        for (entry = header->ctl_table; entry->procname; entry++) {
            err = insert_entry(header, entry);
            if (err)
                break;
        }
        if (!err)
            return 0;
        // Only what went in comes out again.
        for (struct ctl_table *e = header->ctl_table; e != entry; e++)
            erase_entry(header, e);
        put_links(header);
    }
    // Clearing the parent makes a later drop of this header treat it as never inserted, so it is
    // freed without touching a tree or links.
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Under sysctl_lock.
static void drop_sysctl_table(struct ctl_table_header *header)
{
    // The parent is read first, since the header may be given up for freeing before the parent's
    // turn comes.
    struct ctl_dir *parent = header->parent;
    if (--header->nreg)
        return;
    // A header without a parent is in no tree and has no links, for example a directory made by
    // get_subdir that lost the race. It only loses its memory reference.
    if (parent) {
        put_links(header);
        start_unregistering(header);
    }
    // Inodes may still hold count, in which case the last sysctl_head_put frees the header. The
    // free waits for a grace period because dentry comparison reads headers under RCU.
    if (!--header->count)
        kfree_rcu(header, rcu);
    // Removing the last table in a directory takes the directory with it, and so on upwards. The
    // recursion stops at the first level with registrations left; a set's top directory keeps its
    // initial one.
    if (parent)
        drop_sysctl_table(&parent->header);
}

} // extern "C"

namespace {

// Directory, node, a two-entry table and the name share one allocation. The second table entry
// stays zeroed as the terminator. The name is copied because the caller passes a piece of a longer
// path without a terminator.
struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, size_t namelen)
{
    auto *dir = static_cast<struct ctl_dir *>(
        kzalloc(sizeof(struct ctl_dir) + sizeof(struct ctl_node) + sizeof(struct ctl_table) * 2 +
                    namelen + 1,
                GFP_KERNEL));
    if (!dir)
        return nullptr;
    auto *node = reinterpret_cast<struct ctl_node *>(dir + 1);
    auto *table = reinterpret_cast<struct ctl_table *>(node + 1);
    char *new_name = reinterpret_cast<char *>(table + 2);
    memcpy(new_name, name, namelen);
    new_name[namelen] = 0;
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    init_header(&dir->header, set->dir.header.root, set, node, table);
    return dir;
}

// The subdirectory name of dir, made when missing, with one registration
// for the caller; the caller's registration on dir moves to it. Takes
// sysctl_lock itself.
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
    struct ctl_table_set *set = dir->header.set;
    struct ctl_dir *subdir, *made = nullptr;
    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    // Only a missing name leads to a new directory. Another error, such as -ENOTDIR for a name
    // already used by a file, goes straight to the report.
    if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
        // The allocation may sleep, so the lock is released. dir stays because the caller still
        // holds a registration on it.
        spin_unlock(&sysctl_lock);
        made = new_dir(set, name, namelen);
        spin_lock(&sysctl_lock);
        subdir = static_cast<struct ctl_dir *>(ERR_PTR(-ENOMEM));
        if (made) {
            // Another task may have made it meanwhile.
            subdir = find_subdir(dir, name, namelen);
            if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
                int err = insert_header(dir, &made->header);
                subdir = err ? static_cast<struct ctl_dir *>(ERR_PTR(err)) : made;
            }
        }
    }
    if (!IS_ERR(subdir)) {
        // A directory made here goes from nreg 1 to 2, and the drop of made below brings it to 1,
        // the caller's. A directory that was already there gains one.
        subdir->header.nreg++;
    } else {
        char path[128];
        dir_path(path, sizeof(path), dir);
        pr_err("sysctl could not get directory: %s/%.*s %ld\n", path, (int)namelen, name,
               PTR_ERR(subdir));
    }
    // Gives up the caller's hold on dir, also on failure. On success the subdirectory's own
    // registration keeps dir.
    drop_sysctl_table(&dir->header);
    // If made was not used, this was its only registration and it is freed here.
    if (made)
        drop_sysctl_table(&made->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

// Handlers that work directly on the entry's data and maxlen, so sysctl_check_table insists on
// both for them. Other handlers may leave them empty.
bool is_vec_handler(proc_handler *h)
{
    return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax ||
           h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
           h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

void check_failed(const char *path, struct ctl_table *entry, const char *what)
{
    pr_err("sysctl table check failed: %s/%s %s\n", path, entry->procname, what);
}

// Every bad entry is reported before the table is refused.
int sysctl_check_table(const char *path, struct ctl_table *table)
{
    int err = 0;
    for (; table->procname; table++) {
        // A registered table is flat. Nested tables are split into one header per directory by
        // __register_sysctl_paths before they get here.
        if (table->child) {
            check_failed(path, table, "Not a file");
            err = -EINVAL;
        }
        if (table->proc_handler && is_vec_handler(table->proc_handler)) {
            if (!table->data) {
                check_failed(path, table, "No data");
                err = -EINVAL;
            }
            if (!table->maxlen) {
                check_failed(path, table, "No maxlen");
                err = -EINVAL;
            }
        }
        if (!table->proc_handler) {
            check_failed(path, table, "No proc_handler");
            err = -EINVAL;
        }
        // Only read and write bits are accepted: 0644 passes, while 0755 & 0666 is 0644 and
        // differs, so it is refused. This also keeps out directory and link types, which the
        // registry sets itself on its own entries.
        if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode) {
            char what[32];
            snprintf(what, sizeof(what), "bogus .mode 0%o", table->mode);
            check_failed(path, table, what);
            err = -EINVAL;
        }
    }
    return err;
}

// A root without a lookup callback has a single set for everybody; otherwise the callback picks
// one by the given namespaces.
struct ctl_table_set *lookup_header_set(struct ctl_table_root *root, struct nsproxy *namespaces)
{
    struct ctl_table_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root, namespaces);
    return set;
}

// Under sysctl_lock: swaps a link for its target in the caller's set, with
// the target's header in use instead of the link's.
int sysctl_follow_link_locked(struct ctl_table_header **phead, struct ctl_table **pentry,
                              struct nsproxy *namespaces)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    auto *root = static_cast<struct ctl_table_root *>(entry->data);
    struct ctl_table_set *set = lookup_header_set(root, namespaces);
    // The link sits in the global tree, so its directory is mapped to the same path in the chosen
    // set before the name is looked up there.
    struct ctl_dir *dir = xlate_dir(set, head->parent);
    if (IS_ERR(dir))
        return (int)PTR_ERR(dir);
    const char *procname = entry->procname;
    head = nullptr;
    entry = find_entry(&head, dir, procname, strlen(procname));
    // On failure the link's header stays in use and the caller's pointers are unchanged, so the
    // caller always finishes whatever *phead names.
    if (!entry || !use_table(head))
        return -ENOENT;
    // Comes after the target has been taken, so that some header is in use for the caller at each
    // moment.
    unuse_table(*phead);
    *phead = head;
    *pentry = entry;
    return 0;
}

int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry,
                       struct nsproxy *namespaces)
{
    spin_guard g(&sysctl_lock);
    return sysctl_follow_link_locked(phead, pentry, namespaces);
}

// Marks the header in use so its table can be read without the lock. Pair it with
// sysctl_head_finish; the error pointer for a table on its way out must not be finished.
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    spin_guard g(&sysctl_lock);
    if (!use_table(head))
        return static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
    return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_guard g(&sysctl_lock);
    unuse_table(head);
}

// The inode of /proc/sys itself is not made by proc_sys_make_inode and has no header, so it stands
// for the global top directory.
struct ctl_table_header *grab_header(struct inode *inode)
{
    struct ctl_table_header *head = PROC_I(inode)->sysctl;
    if (!head) {
        root_setup_once();
        head = &sysctl_table_root.default_set.dir.header;
    }
    return sysctl_head_grab(head);
}

struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
                               const char *name, size_t namelen)
{
    struct ctl_table_header *head;
    // Finding and marking happen under one lock, so the header cannot be unregistered between the
    // two. A null result covers both an absent name and one that is going away.
    spin_guard g(&sysctl_lock);
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    return entry;
}

// Under sysctl_lock.
struct ctl_node *first_usable_entry(struct rb_node *node)
{
    // Steps over headers that are being unregistered, whose nodes remain in the tree until their
    // users have left. The header returned is in use for the caller.
    for (; node; node = rb_next(node)) {
        struct ctl_node *cn = rb_entry(node, struct ctl_node, node);
        if (use_table(cn->header))
            return cn;
    }
    return nullptr;
}

void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead,
                 struct ctl_table **pentry)
{
    // The iteration holds a use on the current header only. Running off the end leaves *phead null
    // with nothing to finish; a caller that stops early has to finish the header itself.
    struct ctl_node *cn;
    {
        spin_guard g(&sysctl_lock);
        cn = first_usable_entry(rb_first(&dir->root));
    }
    *phead = cn ? cn->header : nullptr;
    *pentry = cn ? node_entry(cn) : nullptr;
}

// The header of the current entry is in use, so its node is still linked.
void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_node *cn = &head->node[*pentry - head->ctl_table];
    {
        spin_guard g(&sysctl_lock);
        // Dropping the use before stepping is possible because the lock is kept across both:
        // erasing the node needs this lock too.
        unuse_table(head);
        cn = first_usable_entry(rb_next(&cn->node));
    }
    *phead = cn ? cn->header : nullptr;
    *pentry = cn ? node_entry(cn) : nullptr;
}

// The owner is always global root and the group is global root's group. For mode 0644, root gets
// 0644 >> 6 = 6 and may write, while another user is left with the low bits, 4, and gets -EACCES
// for a write. Bits of op other than read, write and execute are ignored.
int test_perm(int mode, int op)
{
    if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
    struct ctl_table_root *root = head->root;
    // A root may compute the mode per caller; otherwise the table's own mode counts.
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

// The event number itself is kept in the file's private pointer, so nothing is allocated or freed
// for it.
void *poll_event(struct ctl_table_poll *poll)
{
    return reinterpret_cast<void *>((unsigned long)atomic_read(&poll->event));
}

} // namespace

extern "C" {

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                  struct ctl_table *table)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    {
        // The inode keeps the header's memory through count, not through used. An open file or
        // cached dentry therefore does not hold up unregistration; each later operation has to
        // grab the header again. sysctl_head_put is the counterpart.
        spin_guard g(&sysctl_lock);
        head->count++;
    }
    struct proc_inode *ei = PROC_I(inode);
    ei->sysctl = head;
    ei->sysctl_entry = table;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
    inode->i_mode = table->mode;
    // A table's mode has no file type for plain entries, so the type is added here. Links have
    // been swapped for their targets by the callers.
    if (!S_ISDIR(table->mode)) {
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_mode |= S_IFDIR;
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
    }
    return inode;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static ssize_t proc_sys_call_handler(struct file *filp, user_ptr<void> buf, size_t count,
                              loff_t *ppos, int write)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    // Only the pointer is fetched here. What it points to may be read only after the grab is known
    // to have worked, since the table can be gone otherwise.
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return PTR_ERR(head);
    ssize_t error = -EPERM;
    // The descriptor may have been opened by someone else.
    if (!table || sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
        goto out;
    error = -EINVAL;
    if (!table->proc_handler)
        goto out;
    {
        // The handler gets the size by pointer and leaves the number of bytes handled in it, which
        // becomes the result when it reports no error. The header stays in use during the call, so
        // unregistration waits for a running handler.
        size_t res = count;
        int err = table->proc_handler(table, write, buf, &res, ppos);
        error = err ? err : (ssize_t)res;
    }
out:
    sysctl_head_finish(head);
    return error;
}

} // extern "C"

namespace {

// A refused fill ends the directory walk.
bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx,
                         struct ctl_table_header *head, struct ctl_table *table)
{
    struct dentry *dir = file->f_path.dentry;
    struct qstr qname = QSTR_INIT(table->procname, strlen(table->procname));
    // Listing also fills the dentry cache, so the inode number shown is the one a later lookup of
    // the cached name gives.
    struct dentry *child = d_hash_and_lookup(dir, &qname);
    if (IS_ERR(child))
        return false;
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return false;
        struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
        if (!inode) {
            dput(child);
            return false;
        }
        d_set_d_op(child, &proc_sys_dentry_operations);
        d_add(child, inode);
    }
    struct inode *inode = child->d_inode;
    // A cached name without an inode has nothing to show; it is skipped and the walk goes on.
    if (!inode) {
        dput(child);
        return true;
    }
    unsigned long ino = inode->i_ino;
    // The file type bits moved down are the directory entry type: 0100000 >> 12 is 8 for a regular
    // file, 0040000 >> 12 is 4 for a directory.
    unsigned int type = inode->i_mode >> 12;
    dput(child);
    return dir_emit(ctx, table->procname, (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx,
                              struct ctl_table_header *head, struct ctl_table *table)
{
    // A link whose table is going away is skipped like one without a
    // target: ending the walk here would end the listing early.
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return true;
    bool ret = true;
    // A link without a target in the reader's namespaces is not listed.
    if (!sysctl_follow_link(&head, &table, current->nsproxy))
        ret = proc_sys_fill_cache(file, ctx, head, table);
    // After a successful follow, head is the target's header and no longer the link's, so this
    // releases whichever is in use.
    sysctl_head_finish(head);
    return ret;
}

bool scan(struct ctl_table_header *head, struct ctl_table *table, loff_t *pos,
          struct file *file, struct dir_context *ctx)
{
    // Every entry is counted, including those skipped. With ctx->pos at 4, the entries at 2 and 3
    // are passed over and the third is the first one shown.
    if ((*pos)++ < ctx->pos)
        return true;
    if (auto hook = READ_ONCE(proc_sys_readdir_entry_hook))
        hook(head, table);
    bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(file, ctx, head, table)
                                    : proc_sys_fill_cache(file, ctx, head, table);
    // The position advances only past an entry that was dealt with. A refused one is tried again
    // on the next call.
    if (res)
        ctx->pos = *pos;
    return res;
}

} // namespace

extern "C" {

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_table_header *head = grab_header(file_inode(file));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
    if (dir_emit_dots(file, ctx)) {
        // Positions 0 and 1 belong to "." and "..", which dir_emit_dots has produced.
        loff_t pos = 2;
        struct ctl_table_header *h;
        struct ctl_table *entry;
        for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
            if (!scan(h, entry, &pos, file, ctx)) {
                // Leaving the loop early skips next_entry, which would have dropped this use.
                sysctl_head_finish(h);
                break;
            }
        }
    }
    sysctl_head_finish(head);
    return 0;
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry,
                                      unsigned int flags)
{
    struct ctl_table_header *head = grab_header(dir);
    if (IS_ERR(head))
        return static_cast<struct dentry *>(ERR_CAST(head));
    struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
    // Stays null when the name is not found, and sysctl_head_finish accepts that at the end.
    struct ctl_table_header *h = nullptr;
    struct dentry *err = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    struct ctl_table *p = lookup_entry(&h, ctl_dir, (const char *)dentry->d_name.name,
                                       dentry->d_name.len);
    if (p) {
        int ret = 0;
        // The link is resolved in the namespaces of the task doing the lookup. The inode is then
        // tied to the target's header, and proc_sys_compare decides for later lookups whether the
        // cached name fits them.
        if (S_ISLNK(p->mode))
            ret = sysctl_follow_link(&h, &p, current->nsproxy);
        if (ret) {
            err = static_cast<struct dentry *>(ERR_PTR(ret));
        } else {
            struct inode *inode = proc_sys_make_inode(dir->i_sb, h, p);
            if (!inode) {
                err = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
            } else {
                err = nullptr;
                // The operations are set before d_add makes the dentry visible, so that no lookup
                // compares it by name alone.
                d_set_d_op(dentry, &proc_sys_dentry_operations);
                d_add(dentry, inode);
            }
        }
    }
    sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

static ssize_t proc_sys_read(struct file *filp, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, user_ptr_cast<void>(buf), count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, user_ptr<const char> buf, size_t count,
                              loff_t *ppos)
{
    // The handlers take a writable pointer for both directions; a write
    // only ever reads through it.
    return proc_sys_call_handler(filp, user_ptr<void>(buf.addr()), count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    // Remembers the event number at open time, so poll reports only changes made after it.
    if (table && table->poll)
        filp->private_data = poll_event(table->poll);
    sysctl_head_finish(head);
    return 0;
}

static unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    unsigned int ret = DEFAULT_POLLMASK;
    if (table && table->proc_handler && table->poll) {
        unsigned long event = (unsigned long)filp->private_data;
        // The waiter is queued before the event number is read. In the other order a notification
        // between the two would be missed, as proc_sys_poll_notify raises the number first and
        // then wakes.
        poll_wait(filp, &table->poll->wait, wait);
        if (event != (unsigned long)atomic_read(&table->poll->event)) {
            // The new number is stored, so one change is reported once per open file.
            filp->private_data = poll_event(table->poll);
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
    // Nothing under /proc/sys runs.
    if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    // The registry's lock sleeps: the lock-free walk asks again with references.
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    int error;
    // An inode without a table entry is the top directory: it can be read and searched but not
    // written.
    if (!table)
        error = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask);
    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    // Mode and ownership come from the table, so changing them on the inode is refused.
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    if (int error = inode_change_ok(inode, attr); error)
        return error;
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

static int proc_sys_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    generic_fillattr(inode, stat);
    // The permission bits are taken from the table afresh, as they may have changed since the
    // inode was made; only the file type is kept from the inode.
    if (table)
        stat->mode = (stat->mode & S_IFMT) | table->mode;
    sysctl_head_finish(head);
    return 0;
}

// Takes no lock and no reference. The inode may be missing during a lock-free walk, so callers
// have to handle null.
static struct ctl_table_header *dentry_header(const struct dentry *dentry)
{
    struct inode *inode = READ_ONCE(dentry->d_inode);
    return inode ? READ_ONCE(PROC_I(inode)->sysctl) : nullptr;
}

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct ctl_table_header *head = dentry_header(dentry);
    // Zero makes the VFS drop the cached name and look it up again, so a name whose table was
    // unregistered and registered anew gets the new header.
    return head && !READ_ONCE(head->unregistering);
}

// Non-zero tells the VFS not to keep the dentry once its last reference is gone, so names of dead
// tables do not linger in the cache.
static int proc_sys_delete(const struct dentry *dentry)
{
    struct ctl_table_header *head = dentry_header(dentry);
    return head && READ_ONCE(head->unregistering);
}

// Headers are freed after a grace period, and every dentry lookup runs
// under RCU: reading one here needs no lock.
static int proc_sys_compare(const struct dentry *parent, const struct dentry *dentry,
                            unsigned int len, const char *str, const struct qstr *name)
{
    // Zero means a match, as the VFS expects, so each reason to reject the dentry returns
    // non-zero.
    if (name->len != len || memcmp(name->name, str, len))
        return 1;
    struct ctl_table_header *head = dentry_header(dentry);
    if (!head || READ_ONCE(head->unregistering))
        return 1;
    struct ctl_table_set *set = head->set;
    // Tables of several namespaces can be cached under one parent with the same name. is_seen
    // picks the one belonging to the caller's namespace; sets without it are visible to everybody.
    return set->is_seen && !set->is_seen(set);
}

const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const struct dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// Gives back the count taken in proc_sys_make_inode. A header that has already been unregistered
// is freed here when its last inode goes.
void sysctl_head_put(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_guard g(&sysctl_lock);
    if (!--head->count)
        kfree_rcu(head, rcu);
}

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table)
{
    root_setup_once();
    struct ctl_table_root *root = set->dir.header.root;
    size_t nr_entries = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++)
        nr_entries++;

    // The caller's table is used in place, not copied, so it has to stay until the header is
    // unregistered. Only the header and its nodes are allocated.
    auto *header = static_cast<struct ctl_table_header *>(
        kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries,
                GFP_KERNEL));
    if (!header)
        return nullptr;
    auto *node = reinterpret_cast<struct ctl_node *>(header + 1);
    init_header(header, root, set, node, table);
    if (sysctl_check_table(path, table))
        goto fail;

    {
        struct ctl_dir *dir = &set->dir;
        // The walk's registration moves down the path with get_subdir.
        {
            spin_guard g(&sysctl_lock);
            dir->header.nreg++;
        }
        const char *nextname;
        // Walks the path piece by piece; empty pieces are skipped, so "net//ipv4/" gives "net" and
        // "ipv4". An empty path leaves dir at the set's top.
        for (const char *name = path; name; name = nextname) {
            size_t namelen;
            nextname = strchr(name, '/');
            if (nextname) {
                namelen = (size_t)(nextname - name);
                nextname++;
            } else {
                namelen = strlen(name);
            }
            if (namelen == 0)
                continue;
            dir = get_subdir(dir, name, namelen);
            // get_subdir has already given up the registration on the previous directory, so only
            // the header is left to free.
            if (IS_ERR(dir))
                goto fail;
        }
        spin_lock(&sysctl_lock);
        int err = insert_header(dir, header);
        // insert_header took a registration of its own on dir, so the one from the walk is dropped
        // in either case. After a failed insert this may remove directories made just for this
        // path.
        drop_sysctl_table(&dir->header);
        spin_unlock(&sysctl_lock);
        if (!err)
            return header;
    }
fail:
    kfree(header);
    dump_stack();
    return nullptr;
}
EXPORT_SYMBOL(__register_sysctl_table);

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
    root_setup_once();
    return __register_sysctl_table(root_set(), path, table);
}
EXPORT_SYMBOL(register_sysctl);

} // extern "C"

namespace {

constexpr size_t SYSCTL_PATH_MAX = 4096;

char *append_path(const char *path, char *pos, const char *name)
{
    size_t namelen = strlen(name);
    // Room is needed for the slash and the terminator. At offset 4000 a name of 93 bytes gives
    // 4095 and fits; 94 gives 4096 and is refused. Nothing is written on refusal.
    if ((size_t)(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = 0;
    return pos + namelen + 1;
}

// The number of headers register_leaf_sysctl_tables will make: one for each level that has files
// or is empty. A table with one file, a directory of two files and an empty directory gives 1 + 1
// + 1 = 3. Unregistration counts again, so the nesting of the table must not change in between.
int count_subheaders(struct ctl_table *table)
{
    if (!table || !table->procname)
        return 1;
    int nr_subheaders = 0;
    int has_files = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

// On failure the caller unregisters the sub-headers made so far.
int register_leaf_sysctl_tables(char *path, char *pos, struct ctl_table_header ***subheader,
                                struct ctl_table_set *set, struct ctl_table *table)
{
    int nr_files = 0, nr_dirs = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }

    struct ctl_table *files = table;
    struct ctl_table *copy = nullptr;
    // A level with both files and directories cannot be registered as it is, because
    // sysctl_check_table refuses entries with a child. The files are copied to a table of their
    // own.
    if (nr_dirs && nr_files) {
        copy = static_cast<struct ctl_table *>(
            kcalloc((size_t)nr_files + 1, sizeof(struct ctl_table), GFP_KERNEL));
        if (!copy)
            return -ENOMEM;
        struct ctl_table *n = copy;
        for (struct ctl_table *entry = table; entry->procname; entry++)
            if (!entry->child)
                *n++ = *entry;
        files = copy;
    }

    // A level with directories only gets no header, since the paths of its children create it. An
    // empty level gets one, which keeps the empty directory in existence.
    if (nr_files || !nr_dirs) {
        struct ctl_table_header *header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(copy);
            return -ENOMEM;
        }
        // Unregistration frees the copy through it.
        header->ctl_table_arg = copy;
        **subheader = header;
        (*subheader)++;
    }

    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (!entry->child)
            continue;
        char *child_pos = append_path(path, pos, entry->procname);
        if (!child_pos)
            return -ENAMETOOLONG;
        int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        // Cuts the shared path buffer back to this level, so the next child is not appended to its
        // sibling's path.
        pos[0] = 0;
        if (err)
            return err;
    }
    return 0;
}

} // namespace

extern "C" {

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
                                                 const struct ctl_path *path,
                                                 struct ctl_table *table)
{
    // The table as passed in is kept, since the loop below may move table further down and
    // unregistration has to count the original.
    struct ctl_table *ctl_table_arg = table;
    int nr_subheaders = count_subheaders(table);
    struct ctl_table_header *header = nullptr;
    char *new_path = static_cast<char *>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
    if (!new_path)
        return nullptr;
    char *pos = new_path;
    pos[0] = 0;
    for (const struct ctl_path *component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    // A lone directory entry at the top is only more path.
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }
    // With a single header the caller gets that one directly. Peeling off lone directories does
    // not change the count.
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->ctl_table_arg = ctl_table_arg;
    } else {
        // This header is only a holder for the list of sub-headers behind it. It is never inserted
        // in a tree, so it is freed directly.
        header = static_cast<struct ctl_table_header *>(
            kzalloc(sizeof(*header) + sizeof(struct ctl_table_header *) * nr_subheaders,
                    GFP_KERNEL));
        if (!header)
            goto out;
        auto **subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
        struct ctl_table_header **subheader = subheaders;
        header->ctl_table_arg = ctl_table_arg;
        // subheader points behind the last header made, so the loop undoes just those, newest
        // first.
        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
            while (subheader > subheaders) {
                struct ctl_table_header *subh = *(--subheader);
                // Read before unregistering, since that may free the sub-header. The copy is freed
                // afterwards, when no user can still be in the table; it is null when no copy was
                // made.
                struct ctl_table *copy = subh->ctl_table_arg;
                unregister_sysctl_table(subh);
                kfree(copy);
            }
            kfree(header);
            header = nullptr;
        }
    }
out:
    // Directories keep their own copies of the names, so the path buffer is not needed past this
    // point.
    kfree(new_path);
    return header;
}
EXPORT_SYMBOL(__register_sysctl_paths);

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
                                               struct ctl_table *table)
{
    root_setup_once();
    return __register_sysctl_paths(root_set(), path, table);
}
EXPORT_SYMBOL(register_sysctl_paths);

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    // A lone terminator: no leading path, so the table's own nesting gives all the directories.
    static const struct ctl_path null_path[] = { {} };
    return register_sysctl_paths(null_path, table);
}
EXPORT_SYMBOL(register_sysctl_table);

void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (!header)
        return;
    // Recounting the table given at registration tells the two kinds of header apart: more than
    // one means a holder with a list behind it. Sub-headers carry null or a flat copy here, both
    // counting as 1, so the recursion goes one level deep.
    int nr_subheaders = count_subheaders(header->ctl_table_arg);
    if (unlikely(nr_subheaders > 1)) {
        auto **subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
        for (int i = nr_subheaders - 1; i >= 0; i--) {
            struct ctl_table_header *subh = subheaders[i];
            struct ctl_table *copy = subh->ctl_table_arg;
            unregister_sysctl_table(subh);
            kfree(copy);
        }
        kfree(header);
        return;
    }
    spin_guard g(&sysctl_lock);
    // May sleep with the lock released until running handlers have finished, so it must not be
    // called from a handler of the same table. On return no user is left in the table, and the
    // caller may free it.
    drop_sysctl_table(header);
}
EXPORT_SYMBOL(unregister_sysctl_table);

int register_sysctl_root(struct ctl_table_root *root)
{
    return 0;
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *))
{
    // Clears the directory tree as well, so a set must be empty when it is set up again. Its top
    // directory has no node and no parent, which is where xlate_dir ends its climb.
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(struct ctl_table_set *set)
{
    // Each table of the set has to be unregistered before this; an entry still in the tree would
    // point into a set that is going away.
    WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

int __init proc_sys_init(void)
{
    root_setup_once();
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (proc_sys_root) {
        // From here on lookups and listings below "sys" go to the registry instead of the ordinary
        // proc tree, starting from the inode without a header that grab_header maps to the global
        // top.
        proc_sys_root->proc_iops = &proc_sys_dir_operations;
        proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
        proc_sys_root->nlink = 0;
    }
    return sysctl_init();
}

} // extern "C"
