// The task side of user namespaces: creating and freeing them, joining one
// through /proc/<pid>/ns/user, and the /proc map files. Apart from
// user_namespace.cpp, which stays free of task code.
#include <tovra/user_namespace.h>
#include <tovra/proc_ns.h>
#include <tovra/proc_fs.h>
#include <tovra/cred.h>
#include <tovra/key.h>
#include <tovra/capability.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/mm_types.h>
#include <tovra/fs_struct.h>
#include <tovra/fs_file.h>
#include <tovra/mount.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/uaccess.h>
#include <tovra/rcupdate.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <x86/page_types.h>

extern "C" {

// Creates, joins and frees user namespaces and serves their ID map files. A new namespace takes
// over the reference its creator's credentials held on the parent, and free_user_ns walks that
// chain upwards as counts reach zero. Map text goes through parse_id_map, a permission check and a
// translation through the parent's map before map_write publishes it. From then on lower_first
// holds global IDs, which the show functions turn back into the reader's view. Writers share
// id_map_mutex; readers take no lock and rely on the extent count being stored last.
static struct kmem_cache *user_ns_cachep;
// Serialises the writes of every ID map.
DEFINE_MUTEX(id_map_mutex);

// Credentials that enter ns hold every capability there and nothing of the
// namespace they leave.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
    // The securebits and capability sets were earned in the old namespace, so none is carried
    // over.
    cred->securebits = 0;
    cred->cap_inheritable = CAP_EMPTY_SET;
    cred->cap_permitted = CAP_FULL_SET;
    cred->cap_effective = CAP_FULL_SET;
    cred->cap_bset = CAP_FULL_SET;
    key_put(cred->request_key_auth);
    // The credentials' reference was just dropped, so the pointer must not stay behind.
    cred->request_key_auth = nullptr;
    // Only the pointer is set. Each caller settles the references: create_user_ns moves the old
    // one to the parent link, userns_install drops it and takes a new one.
    cred->user_ns = user_ns;
}

// Builds a child of the namespace in new_cred and switches new_cred to it. On failure new_cred is
// unchanged and still owns its reference to the old namespace, so the caller can simply drop it.
int create_user_ns(struct cred *new_cred)
{
    struct user_namespace *parent_ns = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    // Bounds the nesting and so the walks along the parents: a parent at level 32 may still have a
    // child at level 33, which may have none.
    if (parent_ns->level > 32)
        return -EUSERS;
    // A chrooted caller could otherwise leave its root in the new namespace.
    if (current_chrooted())
        return -EPERM;
    // The owner and group are kept as global IDs, and the parent must be able to name both.
    if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
        return -EPERM;
    // Zeroed memory gives all three maps no extents, so no ID is mapped until the map files are
    // written.
    auto *ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
    if (!ns)
        return -ENOMEM;
    int ret = proc_alloc_inum(&ns->proc_inum);
    if (ret) {
        kmem_cache_free(user_ns_cachep, ns);
        return ret;
    }
    // This first reference belongs to new_cred.
    atomic_set(&ns->count, 1);
    ns->parent = parent_ns;     // the credentials' reference moves here
    ns->level = parent_ns->level + 1;
    ns->owner = owner;
    ns->group = group;
    set_cred_user_ns(new_cred, ns);
    return 0;
}

// Without CLONE_NEWUSER it returns 0 and leaves *new_cred untouched, so the caller must have
// initialised it. On success the caller owns the prepared credentials, which are not yet in force.
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
    if (!(unshare_flags & CLONE_NEWUSER))
        return 0;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    int err = create_user_ns(cred);
    if (err) {
        // Also releases the parent reference, which create_user_ns leaves with the credentials
        // when it fails.
        put_cred(cred);
        return err;
    }
    *new_cred = cred;
    return 0;
}

// Called once the count has reached zero. Each namespace holds one reference on its parent, so
// freeing it may free the parent too; the loop does this without recursion.
void free_user_ns(struct user_namespace *ns)
{
    do {
        // The initial namespace is static: an unbalanced put must not free it.
        if (WARN_ON(!ns->parent))
            return;
        // Read before the free, since ns is gone afterwards.
        struct user_namespace *parent = ns->parent;
        proc_free_inum(ns->proc_inum);
        kmem_cache_free(user_ns_cachep, ns);
        ns = parent;
    } while (atomic_dec_and_test(&ns->count));
}
EXPORT_SYMBOL(free_user_ns);

static void *userns_get(struct task_struct *task)
{
    // The read lock keeps the task's credentials in place until the reference on their namespace
    // is taken.
    rcu_read_lock();
    struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return user_ns;
}

static void userns_put(void *ns)
{
    put_user_ns((struct user_namespace *)ns);
}

// Joins the namespace by giving the current task new credentials; nsproxy plays no part, as the
// user namespace hangs on the credentials.
static int userns_install(struct nsproxy *nsproxy, void *ns)
{
    (void)nsproxy;
    auto *user_ns = (struct user_namespace *)ns;
    // Joining the present namespace again would hand back a full capability set the task may have
    // given up.
    if (user_ns == current_user_ns())
        return -EINVAL;
    // Threads and sharers of the file-system context would straddle two
    // namespaces (sharers of the space, not passing references to it).
    if (current->mm && !current_is_single_threaded())
        return -EINVAL;
    if (current->fs->users != 1)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    // The current credentials still hold the old namespace, so dropping the copy's reference
    // cannot free it here.
    put_user_ns(cred->user_ns);
    set_cred_user_ns(cred, get_user_ns(user_ns));
    return commit_creds(cred);
}

static unsigned int userns_inum(void *ns)
{
    return ((struct user_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations userns_operations = {
    .name = "user",
    .type = CLONE_NEWUSER,
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .inum = userns_inum,
};

// ---- /proc/<pid>/uid_map, gid_map, projid_map ----

// The opener sees lower IDs in its own namespace, or in the parent's when
// it opened the file from inside the namespace shown.
static struct user_namespace *map_lower_ns(struct seq_file *seq)
{
    // An opener already in the parent or elsewhere keeps its own view. The initial namespace has
    // no parent and shows its own IDs.
    auto *ns = (struct user_namespace *)seq->private_;
    return seq->user_ns == ns && ns->parent ? ns->parent : seq->user_ns;
}

// Prints the first ID inside, the first ID as the opener sees it, and the length. A lower ID with
// no mapping for the opener prints as 4294967295.
static int uid_m_show(struct seq_file *seq, void *v)
{
    auto *extent = (struct uid_gid_extent *)v;
    uid_t lower = from_kuid(map_lower_ns(seq), KUIDT_INIT(extent->lower_first));
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

static int gid_m_show(struct seq_file *seq, void *v)
{
    auto *extent = (struct uid_gid_extent *)v;
    gid_t lower = from_kgid(map_lower_ns(seq), KGIDT_INIT(extent->lower_first));
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

static int projid_m_show(struct seq_file *seq, void *v)
{
    auto *extent = (struct uid_gid_extent *)v;
    projid_t lower = from_kprojid(map_lower_ns(seq), kprojid_t{extent->lower_first});
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

// The file position is the index of an extent, not a byte offset. An unwritten map has no extents,
// so its file reads as empty.
static void *m_start(struct seq_file *seq, loff_t *ppos, struct uid_gid_map *map)
{
    (void)seq;
    u32 n = READ_ONCE(map->nr_extents);
    smp_rmb();
    return *ppos >= 0 && *ppos < (loff_t)n ? &map->extent[*ppos] : nullptr;
}

static void *uid_m_start(struct seq_file *seq, loff_t *ppos)
{
    return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->uid_map);
}

static void *gid_m_start(struct seq_file *seq, loff_t *ppos)
{
    return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->gid_map);
}

static void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
    return m_start(seq, ppos, &((struct user_namespace *)seq->private_)->projid_map);
}

static void *m_next(struct seq_file *seq, void *v, loff_t *pos)
{
    (void)v;
    (*pos)++;
    // Going through the operations table lets the three files share this function, each with its
    // own start.
    return seq->op->start(seq, pos);
}

// Nothing to release, since m_start takes no lock.
static void m_stop(struct seq_file *seq, void *v)
{
    (void)seq;
    (void)v;
}

const struct seq_operations proc_uid_seq_operations = {
    .start = uid_m_start, .stop = m_stop, .next = m_next, .show = uid_m_show,
};
const struct seq_operations proc_gid_seq_operations = {
    .start = gid_m_start, .stop = m_stop, .next = m_next, .show = gid_m_show,
};
const struct seq_operations proc_projid_seq_operations = {
    .start = projid_m_start, .stop = m_stop, .next = m_next, .show = projid_m_show,
};

// The whole range [id, id + count - 1] inside one extent: its kernel IDs'
// first, or -1.
static u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
    // The same order as in map_extents: count first, then the extents it covers.
    u32 n = READ_ONCE(map->nr_extents);
    smp_rmb();
    u32 last = id + count - 1;
    for (u32 i = 0; i < n && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent *e = &map->extent[i];
        // Testing the first and last ID is enough because parse_id_map has refused wrapping
        // ranges. With a parent extent { 0, 100000, 65536 }, 1000 with count 10 gives 101000;
        // 65530 with count 10 ends at 65539 and is refused. A range that spans two extents is
        // refused even if they adjoin.
        if (id >= e->first && last - e->first < e->count)
            return id - e->first + e->lower_first;
    }
    return (u32)-1;
}

// Asks both the writing task and the opener of the file, so passing an open descriptor to a more
// privileged task adds no rights.
static bool idmap_privileged(const struct file *file, struct user_namespace *ns, int cap_setid)
{
    return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

// Anyone may map the one ID it acts with on files (and any project ID);
// anything else needs the capability in the parent, for writer and opener.
static bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
                                const struct uid_gid_map *new_map)
{
    if (cap_setid >= 0 && idmap_privileged(file, ns, cap_setid))
        return true;
    // lower_first is still the parent's ID, as map_write translates it only after this check. An
    // opener with file-system user ID 1000 in the initial namespace may thus write "0 1000 1", but
    // not "0 1000 2" without the capability.
    if (new_map->nr_extents == 1 && new_map->extent[0].count == 1) {
        u32 id = new_map->extent[0].lower_first;
        if (cap_setid == CAP_SETUID &&
            uid_eq(make_kuid(ns->parent, id), file->f_cred->fsuid))
            return true;
        if (cap_setid == CAP_SETGID &&
            gid_eq(make_kgid(ns->parent, id), file->f_cred->fsgid))
            return true;
    }
    // Reached with a negative cap_setid only for project IDs, which any map may use.
    return cap_setid < 0;
}

static ssize_t map_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos,
                         int cap_setid, struct uid_gid_map *map,
                         struct uid_gid_map *parent_map)
{
    auto *seq = (struct seq_file *)file->private_data;
    auto *ns = (struct user_namespace *)seq->private_;
    // The file must have been opened from the namespace itself or from its parent.
    if (!ns->parent || (seq->user_ns != ns && seq->user_ns != ns->parent))
        return -EPERM;
    mutex_guard g(&id_map_mutex);
    // A map is written once: a second write fails with -EPERM. The mutex makes this test and the
    // later store one step against other writers.
    if (map->nr_extents != 0)
        return -EPERM;
    if (cap_setid >= 0 && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
        return -EPERM;
    auto *page = (char *)__get_free_page(GFP_TEMPORARY);
    if (!page)
        return -ENOMEM;
    ssize_t ret = -EINVAL;
    struct uid_gid_map new_map;
    // The whole map has to come in one write at offset 0, and count stays below a page to leave
    // room for the null byte.
    if (*ppos != 0 || count >= PAGE_SIZE)
        goto out;
    ret = -EFAULT;
    if (copy_from_user(page, buf, count))
        goto out;
    page[count] = 0;
    ret = parse_id_map(page, &new_map);
    if (ret)
        goto out;
    ret = -EPERM;
    if (!new_idmap_permitted(file, ns, cap_setid, &new_map))
        goto out;
    // Replaces the parent's IDs by global ones, so a later lookup needs a single step however deep
    // the nesting is. One range the parent does not cover whole fails the entire write, and the
    // live map is still untouched.
    for (u32 i = 0; i < new_map.nr_extents; i++) {
        struct uid_gid_extent *e = &new_map.extent[i];
        e->lower_first = map_id_range_down(parent_map, e->lower_first, e->count);
        if (e->lower_first == (u32)-1)
            goto out;
    }
    // Dropping groups got from outside could open what a group denies.
    if (cap_setid == CAP_SETGID && !idmap_privileged(file, ns, CAP_SETGID))
        WRITE_ONCE(ns->setgroups_denied, true);
    // The count is still 0 here, so readers ignore the extents while they are copied.
    memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
    // Lock-free readers never see a count that covers unwritten extents.
    smp_wmb();
    WRITE_ONCE(map->nr_extents, new_map.nr_extents);
    *ppos = (loff_t)count;
    ret = (ssize_t)count;
out:
    free_page((unsigned long)page);
    return ret;
}

static struct user_namespace *map_file_ns(struct file *file)
{
    return (struct user_namespace *)((struct seq_file *)file->private_data)->private_;
}

ssize_t proc_uid_map_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *ppos)
{
    struct user_namespace *ns = map_file_ns(file);
    // Tested before the call because the parent's map is addressed in its arguments; the initial
    // namespace has no parent and its map is fixed.
    if (!ns->parent)
        return -EPERM;
    return map_write(file, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
}

ssize_t proc_gid_map_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *ppos)
{
    struct user_namespace *ns = map_file_ns(file);
    if (!ns->parent)
        return -EPERM;
    return map_write(file, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
}

ssize_t proc_projid_map_write(struct file *file, user_ptr<const char> buf, size_t size,
                              loff_t *ppos)
{
    struct user_namespace *ns = map_file_ns(file);
    if (!ns->parent)
        return -EPERM;
    // Project IDs need no capability: -1 says so to map_write.
    return map_write(file, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
}

static int __init user_namespaces_init(void)
{
    // SLAB_PANIC makes a failure fatal at boot, which is why the result is not checked.
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0,
                                       SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(user_namespaces_init);

} // extern "C"
