// In-kernel tests of Marvessa with the policy builder's blobs: loading,
// replacing and removing profiles, their control-file entries and hashes,
// enforce and complain modes against real opens, links and renames,
// namespaces, and replacement while confined threads on every CPU open
// files.
#include <tovra/ktest.h>
#include <tovra/kprobes.h>
#include <tovra/binfmts.h>
#include "../../kernel/ktest/uprog.h"
#include <tovra/moduleparam.h>
#include <tovra/ktest_audit.h>
#include <tovra/common_audit.h>
#include <tovra/user_namespace.h>
#include <tovra/sched/signal.h>
#include <tovra/cpumask.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/resource.h>
#include <tovra/marvessa.h>
#include <tovra/completion.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/ramfs.h>
#include <tovra/fs_struct.h>
#include <tovra/ktest_fs.h>
#include <tovra/nsproxy.h>
#include "../../fs/mount.h"
#include <tovra/fs_iops.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <uapi/tovra/fcntl.h>
#include <marvessa_ktest_blobs.h>
#include "cxt.h"

namespace {

// The unpacker reads a private copy, as the control files hand it over.
ssize_t load(const unsigned char *blob, size_t size, bool noreplace)
{
    void *copy = kmemdup(blob, size, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    ssize_t rc = mz_replace_profiles(copy, size, noreplace);
    kfree(copy);
    return rc;
}

ssize_t remove(const char *name)
{
    char buf[64];
    strlcpy(buf, name, sizeof(buf));
    return mz_remove_profiles(buf, strlen(buf));
}

#define LOAD(blob, noreplace) load(blob, sizeof(blob), noreplace)

int try_open(const char *path, int flags)
{
    struct file *f = filp_open(path, flags, 0600);
    if (IS_ERR(f))
        return PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}

bool make_file(const char *path)
{
    struct file *f = filp_open(path, O_CREAT | O_RDWR, 0600);
    if (IS_ERR(f))
        return false;
    filp_close(f, nullptr);
    return true;
}

// Confines the calling thread by the named profile (none: unconfined).
int confine(const char *name)
{
    struct mz_profile *p = mz_lookup_profile(root_ns, name ? name : "unconfined");
    if (!p)
        return -ENOENT;
    int rc = mz_replace_current_profile(p);
    mz_put_profile(p);
    return rc;
}

// Whether a queued record holds the text.
bool record_holds(const char *part)
{
    bool found = false;
    unsigned long flags;
    spin_lock_irqsave(&audit_skb_queue.lock, flags);
    for (struct sk_buff *skb = audit_skb_queue.next;
         skb != (struct sk_buff *)&audit_skb_queue && !found; skb = skb->next) {
        auto *nlh = (struct nlmsghdr *)skb->data;
        found = nlh->nlmsg_type == AUREC_TSM_AUDIT &&
                strnstr((const char *)nlmsg_data(nlh), part, nlh->nlmsg_len);
    }
    spin_unlock_irqrestore(&audit_skb_queue.lock, flags);
    return found;
}

} // namespace

KTEST(marvessa, load_replace_remove_and_entries)
{
    KASSERT(marvessa_enabled);
    KEXPECT_EQ(LOAD(mz_kt_enforce, true), (ssize_t)sizeof(mz_kt_enforce));
    // The load file refuses what exists; the replace file replaces it.
    {
        audit_collect collect;
        KEXPECT_EQ(LOAD(mz_kt_enforce, true), (ssize_t)-EEXIST);
        KEXPECT(record_holds("operation=\"profile_replace\" info=\"profile can not be replaced\""));
    }
    struct mz_profile *old = mz_lookup_profile(root_ns, "kt_enf");
    KASSERT(old);
    KEXPECT(old->dents[MZFS_PROF_DIR] && old->dents[MZFS_PROF_NAME]);
    KEXPECT(mz_hash_size() == 0 || (old->hash && old->dents[MZFS_PROF_HASH]));
    KEXPECT(!strncmp(old->dirname, "kt_enf.", 7), "dirname %s", old->dirname);
    KEXPECT_EQ(LOAD(mz_kt_enforce_v2, false), (ssize_t)sizeof(mz_kt_enforce_v2));
    KEXPECT(profile_invalid(old));
    struct mz_profile *now = mz_lookup_profile(root_ns, "kt_enf");
    struct mz_profile *newest = mz_get_newest_profile(old);
    KEXPECT(now && now == newest && now != old);
    // The entries moved to the new version; the hash is the new blob's.
    KEXPECT(now && now->dents[MZFS_PROF_DIR] && !old->dents[MZFS_PROF_DIR]);
    if (mz_hash_size() && now && old->hash && now->hash)
        KEXPECT(memcmp(old->hash, now->hash, mz_hash_size()) != 0);
    mz_put_profile(newest);
    mz_put_profile(now);
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
    KEXPECT(!mz_lookup_profile(root_ns, "kt_enf"));
    // A holder of the removed profile is now unconfined.
    newest = mz_get_newest_profile(old);
    KEXPECT(newest == root_ns->unconfined);
    mz_put_profile(newest);
    mz_put_profile(old);
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)-ENOENT);
    KEXPECT_EQ(remove(""), (ssize_t)-ENOENT);
}

// A task may learn a null profile under the version of its profile it
// found, while an administrator replaces or removes that profile: the null
// profile joins the newest version's children, or (the profile being gone)
// forwards where the profile's tasks went.
KTEST(marvessa, null_profiles_of_a_retired_parent)
{
    KASSERT(marvessa_enabled);
    KEXPECT_EQ(LOAD(mz_kt_enforce, true), (ssize_t)sizeof(mz_kt_enforce));
    struct mz_profile *old = mz_lookup_profile(root_ns, "kt_enf");
    KASSERT(old);
    KEXPECT_EQ(LOAD(mz_kt_enforce_v2, false), (ssize_t)sizeof(mz_kt_enforce_v2));
    struct mz_profile *now = mz_lookup_profile(root_ns, "kt_enf");
    KASSERT(now && now != old);

    struct mz_profile *learned = mz_new_null_profile(old, 0);
    KASSERT(learned);
    KEXPECT(!profile_invalid(learned));
    KEXPECT(rcu_access_pointer(learned->parent) == now);
    struct mz_profile *found = mz_find_child(now, learned->base.name);
    KEXPECT(found == learned, "%s not among the newest version's children", learned->base.hname);
    mz_put_profile(found);
    mz_put_profile(now);

    // Removing the profile takes its learned child with it.
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
    KEXPECT(profile_invalid(learned));
    struct mz_profile *newest = mz_get_newest_profile(learned);
    KEXPECT(newest == root_ns->unconfined);
    mz_put_profile(newest);
    mz_put_profile(learned);

    struct mz_profile *late = mz_new_null_profile(old, 1);
    KASSERT(late);
    KEXPECT(profile_invalid(late));
    KEXPECT(list_empty(&late->base.list));
    newest = mz_get_newest_profile(late);
    KEXPECT(newest == root_ns->unconfined);
    mz_put_profile(newest);
    mz_put_profile(late);
    mz_put_profile(old);
}

KTEST(marvessa, parents_hats_and_namespaces)
{
    KEXPECT_EQ(LOAD(mz_kt_orphan, true), (ssize_t)-ENOENT);
    KEXPECT_EQ(LOAD(mz_kt_family, true), (ssize_t)sizeof(mz_kt_family));
    struct mz_profile *hat = mz_lookup_profile(root_ns, "kt_fam//h");
    KASSERT(hat);
    KEXPECT(hat->flags & PFLAG_HAT);
    KEXPECT(hat->parent && !strcmp(hat->parent->base.hname, "kt_fam"));
    mz_put_profile(hat);
    // Removing the parent removes its hats.
    KEXPECT_EQ(remove("kt_fam"), (ssize_t)6);
    KEXPECT(!mz_lookup_profile(root_ns, "kt_fam//h"));

    KEXPECT_EQ(LOAD(mz_kt_ns, true), (ssize_t)sizeof(mz_kt_ns));
    KEXPECT(!mz_lookup_profile(root_ns, "kt_in_ns"));
    struct mz_namespace *ns = mz_find_namespace(root_ns, "ktns");
    KASSERT(ns);
    KEXPECT(!strcmp(ns->base.hname, "root//ktns"), "%s", ns->base.hname);
    KEXPECT(!strcmp(mz_ns_name(root_ns, ns), "ktns"));
    KEXPECT(!strcmp(mz_ns_name(ns, root_ns), "---"));
    struct mz_profile *p = mz_lookup_profile(ns, "kt_in_ns");
    KEXPECT(p && p->ns == ns);
    mz_put_profile(p);
    mz_put_profile(ns->unconfined);
    KEXPECT_EQ(remove(":ktns:"), (ssize_t)6);
    KEXPECT(!mz_find_namespace(root_ns, "ktns"));
    KEXPECT_EQ(remove(":ktns:"), (ssize_t)-ENOENT);
}

namespace {

// Removers of one namespace that start together: the case's thread and
// one bound thread on each other CPU of the set.
struct ns_removal {
    atomic_t go;                // the round the removers may start
    atomic_t done;              // removals finished
    atomic_t removed;           // removals that succeeded
    atomic_t other;             // results neither success nor -ENOENT
    int rounds;
    bool share_cpu;             // one CPU: wait by yielding to the case
};

void remove_ktns(struct ns_removal *r)
{
    ssize_t rc = remove(":ktns:");
    if (rc == 6)
        atomic_inc(&r->removed);
    else if (rc != -ENOENT)
        atomic_inc(&r->other);
}

int ns_remover(void *data)
{
    auto *r = static_cast<struct ns_removal *>(data);
    for (int round = 1; round <= r->rounds; round++) {
        while (atomic_read(&r->go) < round) {
            if (r->share_cpu)
                yield();
            else
                cpu_relax();
        }
        remove_ktns(r);
        atomic_inc(&r->done);
    }
    return wait_for_stop();
}

} // namespace

// Two writers (then four) remove one namespace at once: each found it
// before taking the parent's lock, and the second must not unlink and put
// it again.
KTEST(marvessa, a_namespace_removed_by_writers_at_once_goes_once)
{
    unsigned int cpus = num_online_cpus();
    static const unsigned int writers[] = { 2, 4 };
    for (unsigned int n : writers) {
        if (n > cpus && n != 2)
            break;
        static struct ns_removal r;
        atomic_set(&r.go, 0);
        atomic_set(&r.done, 0);
        atomic_set(&r.removed, 0);
        atomic_set(&r.other, 0);
        r.rounds = 100;
        r.share_cpu = cpus == 1;
        struct task_struct *tasks[3];
        unsigned int helpers = n - 1;
        for (unsigned int i = 0; i < helpers; i++) {
            tasks[i] = kthread_create(ns_remover, &r, "mzkt-rm/%u", i);
            KASSERT(!IS_ERR(tasks[i]));
            // One CPU: the helper shares it and races by preemption.
            kthread_bind(tasks[i], cpus > 1 ? (i + 1) % cpus : 0);
            wake_up_process(tasks[i]);
        }
        int bad_rounds = 0;
        for (int round = 1; round <= r.rounds; round++) {
            int removed = atomic_read(&r.removed);
            KASSERT(LOAD(mz_kt_ns, true) == (ssize_t)sizeof(mz_kt_ns));
            atomic_set(&r.go, round);
            remove_ktns(&r);
            KASSERT(sleep_until([&] { return atomic_read(&r.done) == round * (int)helpers; }, 60));
            if (atomic_read(&r.removed) != removed + 1)
                bad_rounds++;
        }
        for (unsigned int i = 0; i < helpers; i++)
            kthread_stop(tasks[i]);
        KEXPECT_EQ(bad_rounds, 0, "%u writers: rounds without exactly one removal", n);
        KEXPECT_EQ(atomic_read(&r.other), 0, "%u writers", n);
        KEXPECT(!mz_find_namespace(root_ns, "ktns"));
    }
}

// A load that names one profile twice, or takes one existing profile both
// by its name and by a rename, is refused whole: the second retirement
// would unlink the profile again. The profile stays as it was.
KTEST(marvessa, a_profile_named_twice_in_one_load_is_refused)
{
    struct {
        const unsigned char *blob;
        size_t size;
    } const cases[] = {
        { mz_kt_dup_twice, sizeof(mz_kt_dup_twice) },
        { mz_kt_dup_by_rename, sizeof(mz_kt_dup_by_rename) },
        { mz_kt_dup_self_rename, sizeof(mz_kt_dup_self_rename) },
    };
    auto exists = [](const char *name) {
        struct mz_profile *p = mz_lookup_profile(root_ns, name);
        mz_put_profile(p);
        return p != nullptr;
    };
    KASSERT(LOAD(mz_kt_dup_one, true) == (ssize_t)sizeof(mz_kt_dup_one));
    struct mz_profile *before = mz_lookup_profile(root_ns, "kt_dup");
    KASSERT(before);
    for (const auto &c : cases) {
        audit_collect collect;
        KEXPECT_EQ(load(c.blob, c.size, false), (ssize_t)-EEXIST);
        KEXPECT(record_holds("info=\"profile named twice in one load\""));
        KEXPECT(!profile_invalid(before));
        struct mz_profile *now = mz_lookup_profile(root_ns, "kt_dup");
        KEXPECT(now == before);
        mz_put_profile(now);
    }
    KEXPECT(!exists("kt_dup2"));
    mz_put_profile(before);
    KEXPECT_EQ(remove("kt_dup"), (ssize_t)6);
    // Without a profile of that name the twice-named load is refused too.
    KEXPECT_EQ(load(cases[0].blob, cases[0].size, false), (ssize_t)-EEXIST);
    KEXPECT(!exists("kt_dup"));
}

namespace {

ssize_t removed_in_window;

void remove_found_ns(struct mz_namespace *ns)
{
    WRITE_ONCE(mz_detail::replace_ns_found_hook, nullptr);
    removed_in_window = remove(":ktns:");
}

// A thread of the root namespace removes the test's namespace.
int ns_remove_thread(void *data)
{
    removed_in_window = remove(":ktns:");
    complete(static_cast<struct completion *>(data));
    return 0;
}

} // namespace

// A load found its namespace, and the namespace is removed before the load
// takes its lock: the load goes into a namespace made anew instead of the
// destroyed one (whose directory is gone, so the load failed).
KTEST(marvessa, a_load_into_a_namespace_removed_meanwhile_makes_it_anew)
{
    KASSERT(LOAD(mz_kt_ns, true) == (ssize_t)sizeof(mz_kt_ns));
    struct mz_namespace *old = mz_find_namespace(root_ns, "ktns");
    KASSERT(old);
    removed_in_window = 0;
    WRITE_ONCE(mz_detail::replace_ns_found_hook, remove_found_ns);
    ssize_t rc = LOAD(mz_kt_ns, false);
    WRITE_ONCE(mz_detail::replace_ns_found_hook, nullptr);
    KEXPECT_EQ(removed_in_window, (ssize_t)6);
    KEXPECT_EQ(rc, (ssize_t)sizeof(mz_kt_ns));
    KEXPECT(profile_invalid(old->unconfined));
    KEXPECT(list_empty(&old->base.profiles), "the removed namespace took no profile");
    mz_put_profile(old->unconfined);
    struct mz_namespace *ns = mz_find_namespace(root_ns, "ktns");
    KEXPECT(ns && ns != old);
    if (ns) {
        struct mz_profile *p = mz_lookup_profile(ns, "kt_in_ns");
        KEXPECT(p && p->dents[MZFS_PROF_DIR]);
        // A task confined in the namespace, which goes: its load without
        // a namespace name goes where its profile forwards, the root.
        KEXPECT_EQ(p ? mz_replace_current_profile(p) : -ENOENT, 0);
        mz_put_profile(p);
        mz_put_profile(ns->unconfined);
    }
    struct completion done;
    init_completion(&done);
    removed_in_window = 0;
    if (!IS_ERR(kthread_run(ns_remove_thread, &done, "mzkt-nsrm")))
        wait_for_completion(&done);
    KEXPECT_EQ(removed_in_window, (ssize_t)6);
    KEXPECT_EQ(LOAD(mz_kt_dup_one, true), (ssize_t)sizeof(mz_kt_dup_one));
    KEXPECT_EQ(confine(nullptr), 0);
    struct mz_profile *dup = mz_lookup_profile(root_ns, "kt_dup");
    KEXPECT(dup);
    mz_put_profile(dup);
    KEXPECT_EQ(remove("kt_dup"), (ssize_t)6);
}

// The directories of one load: a hat listed before its parent gets its
// directory under the parent's; a load that fails late removes its new
// directories children first, so none stays behind.
KTEST(marvessa, a_loads_directories_are_made_parents_first_and_removed_children_first)
{
    KASSERT(LOAD(mz_kt_child_first, true) == (ssize_t)sizeof(mz_kt_child_first));
    struct mz_profile *cf = mz_lookup_profile(root_ns, "kt_cf");
    struct mz_profile *hat = mz_lookup_profile(root_ns, "kt_cf//h");
    KEXPECT(cf && hat && hat->dents[MZFS_PROF_DIR] && cf->dents[MZFS_PROF_PROFS] &&
            hat->dents[MZFS_PROF_DIR]->d_parent == cf->dents[MZFS_PROF_PROFS]);
    mz_put_profile(hat);
    mz_put_profile(cf);
    KEXPECT_EQ(remove("kt_cf"), (ssize_t)5);

    KASSERT(LOAD(mz_kt_np, true) == (ssize_t)sizeof(mz_kt_np));
    struct mz_profile *np = mz_lookup_profile(root_ns, "kt_np");
    KASSERT(np);
    // The learned profile's name is the one the blob names.
    int saved = atomic_read(&root_ns->uniq_null);
    atomic_set(&root_ns->uniq_null, 0xfffe);
    struct mz_profile *null = mz_new_null_profile(np, 1);
    atomic_set(&root_ns->uniq_null, saved);
    KEXPECT(null && !strcmp(null->base.hname, "kt_np//null-ffff"));
    {
        ktest_console_capture capture;
        KEXPECT_EQ(LOAD(mz_kt_dir_leak, true), (ssize_t)-ENOENT);
        KEXPECT(!capture.contains("not removed"), "%s", capture.finish());
    }
    KEXPECT(!mz_lookup_profile(root_ns, "kt_lk"));
    mz_put_profile(null);
    mz_put_profile(np);
    KEXPECT_EQ(remove("kt_np"), (ssize_t)5);
}

// A profile that takes another's place under a new name: the old one's
// files go (they named its own forwarding record), the new one keeps its
// own, and the old one's hat is listed under the new one.
KTEST(marvessa, a_rename_leaves_the_new_profiles_files)
{
    KASSERT(LOAD(mz_kt_rename_src, false) > 0);
    struct mz_profile *src = mz_lookup_profile(root_ns, "kt_rsrc");
    KASSERT(src);
    KASSERT(LOAD(mz_kt_rename_new, false) > 0);
    KEXPECT(profile_invalid(src));
    for (struct dentry *d : src->dents)
        KEXPECT(!d, "the renamed profile's entries are gone");
    mz_put_profile(src);
    struct mz_profile *now = mz_lookup_profile(root_ns, "kt_rnew");
    KASSERT(now);
    struct dentry *dir = now->dents[MZFS_PROF_DIR];
    KEXPECT(dir && !strncmp((const char *)dir->d_name.name, "kt_rnew.", 8), "%s",
            dir ? (const char *)dir->d_name.name : "(none)");
    struct mz_profile *hat = mz_find_child(now, "h");
    KEXPECT(hat && hat->dents[MZFS_PROF_DIR] && now->dents[MZFS_PROF_PROFS] &&
            hat->dents[MZFS_PROF_DIR]->d_parent == now->dents[MZFS_PROF_PROFS]);
    mz_put_profile(hat);
    mz_put_profile(now);
    KEXPECT_EQ(remove("kt_rnew"), (ssize_t)7);
}

KTEST(marvessa, enforce_and_complain_modes_answer_opens)
{
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw") && make_file("/mzkt_other"));
    KASSERT(LOAD(mz_kt_enforce, false) > 0);
    KASSERT(LOAD(mz_kt_complain, false) > 0);
    struct case_ {
        const char *profile;
        const char *path;
        int flags;
        int want;
    } cases[] = {
        { "kt_enf", "/mzkt_ro", O_RDONLY, 0 },
        { "kt_enf", "/mzkt_ro", O_RDWR, -EACCES },
        { "kt_enf", "/mzkt_ro", O_WRONLY | O_APPEND, -EACCES },
        { "kt_enf", "/mzkt_rw", O_RDWR, 0 },
        { "kt_enf", "/mzkt_other", O_RDONLY, -EACCES },
        { "kt_cmp", "/mzkt_ro", O_RDWR, 0 },      // complain: allowed and recorded
        { "kt_cmp", "/mzkt_other", O_RDONLY, 0 },
        { nullptr, "/mzkt_other", O_RDWR, 0 },
    };
    for (const auto &c : cases) {
        KASSERT(confine(c.profile) == 0);
        KEXPECT_EQ(try_open(c.path, c.flags), c.want, "%s %s %#x", c.profile, c.path, c.flags);
    }
    // Quiet audit drops the records, not the decisions.
    WRITE_ONCE(mz_g_audit, AUDIT_QUIET);
    for (const auto &c : cases) {
        KEXPECT_EQ(confine(c.profile), 0);
        KEXPECT_EQ(try_open(c.path, c.flags), c.want, "quiet: %s %s %#x", c.profile, c.path, c.flags);
    }
    WRITE_ONCE(mz_g_audit, AUDIT_NORMAL);
    // What an unconfined task opened is not checked again.
    KASSERT(confine(nullptr) == 0);
    struct file *inherited = filp_open("/mzkt_other", O_RDWR, 0);
    KASSERT(!IS_ERR(inherited));
    KASSERT(confine("kt_enf") == 0);
    KEXPECT_EQ(security_file_permission(inherited, MAY_WRITE), 0);
    KEXPECT_EQ(security_file_permission(inherited, MAY_READ), 0);
    filp_close(inherited, nullptr);
    // A file opened for reading is checked again when written.
    KASSERT(confine("kt_enf") == 0);
    struct file *f = filp_open("/mzkt_ro", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(security_file_permission(f, MAY_READ), 0);
    KEXPECT_EQ(security_file_permission(f, MAY_WRITE), -EACCES);
    // Replacing the profile while it confines this thread: the next check
    // uses the new version, which allows the write.
    KEXPECT_EQ(try_open("/mzkt_ro", O_RDWR), -EACCES);
    KEXPECT(LOAD(mz_kt_enforce_v2, false) > 0);
    KEXPECT_EQ(try_open("/mzkt_ro", O_RDWR), 0);
    KEXPECT_EQ(security_file_permission(f, MAY_WRITE), 0);
    // Removal leaves the thread unconfined.
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
    KEXPECT_EQ(try_open("/mzkt_other", O_RDWR), 0);
    filp_close(f, nullptr);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_cmp"), (ssize_t)6);
}

// A kernel-internal mount is in no namespace: its objects are named
// inside their file system and checked by that name, not refused as
// disconnected.
KTEST(marvessa, paths_are_named_by_mount_root_and_namespace)
{
    KASSERT(LOAD(mz_kt_internal, false) > 0);
    struct vfsmount *m = kern_mount(&ramfs_fs_type);
    KASSERT(!IS_ERR(m));
    struct inode *dir = m->mnt_root->d_inode;
    mutex_lock(&dir->i_mutex);
    struct dentry *d = lookup_one_len("mzkt_internal", m->mnt_root, 13);
    int rc = IS_ERR(d) ? PTR_ERR(d) : vfs_create(dir, d, S_IFREG | 0600, true);
    mutex_unlock(&dir->i_mutex);
    KASSERT(rc == 0, "create: %d", rc);
    struct path p = { m, d };
    char *buffer;
    const char *name, *info;
    KEXPECT_EQ(mz_path_name(&p, PATH_MEDIATE_DELETED, &buffer, &name, &info), 0, "%s", info ? info : "");
    KEXPECT(name && !strcmp(name, "/mzkt_internal"), "%s", name ? name : "(none)");
    kfree(buffer);
    struct mz_profile *prof = mz_lookup_profile(root_ns, "kt_int");
    KASSERT(prof);
    struct path_cond cond = { d->d_inode->i_uid, d->d_inode->i_mode };
    KEXPECT_EQ(mz_path_perm(OP_OPEN, prof, &p, 0, MZ_MAY_READ, &cond), 0);
    mz_put_profile(prof);
    dput(d);
    kern_unmount(m);
    KEXPECT_EQ(remove("kt_int"), (ssize_t)6);

    // A profile naming by the task's root: /mzkt_jail/mzkt_chr is
    // "/mzkt_chr" under a root of /mzkt_jail; a file outside that root is
    // disconnected, which the profile's namespace-connect flag accepts.
    KASSERT(ktest_fs::ensure_dir("/mzkt_jail") == 0);
    KASSERT(make_file("/mzkt_jail/mzkt_chr"));
    struct path jail, old_root, in, out;
    KASSERT(kern_path("/mzkt_jail", 0, &jail) == 0);
    KASSERT(kern_path("/mzkt_jail/mzkt_chr", 0, &in) == 0);
    KASSERT(kern_path("/mzkt_ro", 0, &out) == 0 || (make_file("/mzkt_ro") && kern_path("/mzkt_ro", 0, &out) == 0));
    get_fs_root(current->fs, &old_root);
    set_fs_root(current->fs, &jail);
    prof = mz_lookup_profile(root_ns, "kt_chroot");
    KEXPECT(prof);
    struct {
        struct path *p;
        const char *want;
    } names[] = { { &in, "/mzkt_chr" }, { &out, "/mzkt_ro" } };
    for (const auto &n : names) {
        int e = mz_path_name(n.p, prof ? prof->path_flags : 0, &buffer, &name, &info);
        KEXPECT(!e && name && !strcmp(name, n.want), "%s: %d %s", n.want, e, name ? name : "(none)");
        kfree(buffer);
    }
    if (prof) {
        struct path_cond c2 = { in.dentry->d_inode->i_uid, in.dentry->d_inode->i_mode };
        KEXPECT_EQ(mz_path_perm(OP_OPEN, prof, &in, 0, MZ_MAY_READ, &c2), 0);
        mz_put_profile(prof);
    }
    set_fs_root(current->fs, &old_root);
    path_put(&old_root);
    path_put(&in);
    path_put(&out);
    path_put(&jail);
    KEXPECT_EQ(remove("kt_chroot"), (ssize_t)9);

    // A mount of another mount namespace is not reachable from this one:
    // disconnected, named without its leading "/" and refused.
    struct mnt_namespace *other = copy_mnt_ns(CLONE_NEWNS, current->nsproxy->mnt_ns, &init_user_ns, nullptr);
    KASSERT(!IS_ERR(other));
    struct path theirs = { &other->root->mnt, other->root->mnt.mnt_root };
    rc = mz_path_name(&theirs, PATH_MEDIATE_DELETED, &buffer, &name, &info);
    KEXPECT_EQ(rc, -EACCES, "%s", name ? name : "(none)");
    KEXPECT(info && !strcmp(info, "Failed name lookup - disconnected path"), "%s", info ? info : "");
    kfree(buffer);
    KEXPECT_EQ(mz_path_name(&theirs, PATH_MEDIATE_DELETED | PATH_CONNECT_PATH, &buffer, &name, &info), 0);
    kfree(buffer);
    put_mnt_ns(other);
}

KTEST(marvessa, links_and_renames)
{
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw"));
    KASSERT(LOAD(mz_kt_enforce, false) > 0);
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    struct dentry *rw, *ro, *ln, *sub;
    {
        mutex_lock(&root.dentry->d_inode->i_mutex);
        rw = lookup_one_len("mzkt_rw", root.dentry, 7);
        ro = lookup_one_len("mzkt_ro", root.dentry, 7);
        ln = lookup_one_len("mzkt_ln", root.dentry, 7);
        sub = lookup_one_len("mzkt_sub", root.dentry, 8);
        mutex_unlock(&root.dentry->d_inode->i_mutex);
    }
    KASSERT(!IS_ERR(rw) && !IS_ERR(ro) && !IS_ERR(ln) && !IS_ERR(sub));
    KASSERT(rw->d_inode && ro->d_inode && !ln->d_inode && !sub->d_inode);
    KASSERT(confine("kt_enf") == 0);
    // A pair rule without the subset flag gives the link name only LINK.
    KEXPECT_EQ(security_path_link(rw, &root, ln), 0);
    // No pair rule for this target.
    KEXPECT_EQ(security_path_link(ro, &root, ln), -EACCES);
    // With the subset flag the link may not give more than the target has.
    KEXPECT_EQ(security_path_link(ro, &root, sub), -EACCES);
    // A name without LINK.
    KEXPECT_EQ(security_path_link(rw, &root, rw), -EACCES);
    // Renaming needs delete at the source and create at the destination.
    KEXPECT_EQ(security_path_rename(&root, rw, &root, rw), 0);
    KEXPECT_EQ(security_path_rename(&root, ro, &root, rw), -EACCES);
    KEXPECT_EQ(security_path_rename(&root, rw, &root, ln), -EACCES);
    KEXPECT_EQ(security_path_unlink(&root, ro), -EACCES);
    KEXPECT_EQ(security_path_unlink(&root, rw), 0);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(security_path_unlink(&root, ro), 0);
    dput(rw);
    dput(ro);
    dput(ln);
    dput(sub);
    path_put(&root);
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
}

namespace {

struct race {
    struct completion done;
    atomic_t failures;
    atomic_t running;
};

struct worker {
    struct race *r;
    bool replacer;
};

int race_thread(void *data)
{
    auto *w = static_cast<struct worker *>(data);
    struct race *r = w->r;
    bool replacer = w->replacer;
    if (!replacer && confine("kt_enf"))
        atomic_inc(&r->failures);
    for (int i = 0; i < 150; i++) {
        if (replacer) {
            const unsigned char *b = (i & 1) ? mz_kt_enforce_v2 : mz_kt_enforce;
            size_t n = (i & 1) ? sizeof(mz_kt_enforce_v2) : sizeof(mz_kt_enforce);
            if (load(b, n, false) != (ssize_t)n)
                atomic_inc(&r->failures);
        } else {
            // Both versions allow these and refuse the last.
            if (try_open("/mzkt_rw", O_RDWR) || try_open("/mzkt_ro", O_RDONLY) ||
                try_open("/mzkt_other", O_RDONLY) != -EACCES)
                atomic_inc(&r->failures);
        }
    }
    if (!replacer)
        confine(nullptr);
    if (atomic_dec_and_test(&r->running))
        complete(&r->done);
    return 0;
}

} // namespace

KTEST(marvessa, replacement_while_confined_threads_open)
{
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw") && make_file("/mzkt_other"));
    KASSERT(LOAD(mz_kt_enforce, false) > 0);
    static struct race race;
    static struct worker workers[32];
    struct race *shared = &race;
    init_completion(&shared->done);
    atomic_set(&shared->failures, 0);
    unsigned int cpus = num_online_cpus();
    unsigned int threads = cpus < 2 ? 2 : cpus;
    if (threads > ARRAY_SIZE(workers))
        threads = ARRAY_SIZE(workers);
    atomic_set(&shared->running, (int)threads);
    for (unsigned int i = 0; i < threads; i++) {
        workers[i] = { shared, (i % 2) == 0 };
        struct task_struct *t = kthread_create(race_thread, &workers[i], "mzkt/%u", i);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, i % cpus);
        wake_up_process(t);
    }
    wait_for_completion(&shared->done);
    KEXPECT_EQ(atomic_read(&shared->failures), 0);
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
}

namespace {

struct hat_run {
    struct completion done;
    struct task_struct *other;
    int results[12];
    char attr[3][48];
};

int write_attr(struct task_struct *task, const char *text)
{
    char buf[64];
    size_t n = strlcpy(buf, text, sizeof(buf));
    return security_setprocattr(task, (char *)"current", buf, n);
}

void read_attr(char *out, size_t size)
{
    char *v = nullptr;
    int n = security_getprocattr(current, (char *)"current", &v);
    if (n > 0)
        strlcpy(out, v, size < (size_t)n + 1 ? size : (size_t)n + 1);
    else
        snprintf(out, size, "error %d", n);
    kfree(v);
}

// In a thread of its own: a wrong token kills the task that gave it.
int hat_thread(void *data)
{
    auto *h = static_cast<struct hat_run *>(data);
    int *r = h->results;
    r[0] = write_attr(current, "changehat 1234^h");       // unconfined: refused
    r[1] = confine("kt_fam");
    r[2] = write_attr(current, "changehat 1234^nothere");
    r[3] = write_attr(current, "changehat 1234^h");
    read_attr(h->attr[0], sizeof(h->attr[0]));
    r[4] = write_attr(current, "changehat 99^");          // wrong token
    read_attr(h->attr[1], sizeof(h->attr[1]));
    r[5] = write_attr(current, "changehat 1234^");
    read_attr(h->attr[2], sizeof(h->attr[2]));
    r[6] = write_attr(current, "changehat zz");
    r[7] = write_attr(current, "changehat 0^");
    r[8] = write_attr(current, "changehat    ");
    r[9] = write_attr(h->other, "changehat 1234^h");
    r[10] = write_attr(current, "bogus 1");
    r[11] = confine(nullptr);
    complete(&h->done);
    return 0;
}

} // namespace

KTEST(marvessa, change_hat_tokens_and_attr_text)
{
    KASSERT(LOAD(mz_kt_family, false) > 0);
    static struct hat_run h;
    memset(&h, 0, sizeof(h));
    init_completion(&h.done);
    h.other = current;
    struct task_struct *t = kthread_run(hat_thread, &h, "mzkt-hat");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&h.done);
    int want[] = { -EPERM, 0, -ENOENT, 16, -EACCES, 15, -EINVAL, -EINVAL, -EINVAL, -EACCES,
                   -EINVAL, 0 };
    for (size_t i = 0; i < ARRAY_SIZE(want); i++)
        KEXPECT_EQ(h.results[i], want[i], "step %zu", i);
    KEXPECT(!strcmp(h.attr[0], "kt_fam//h (enforce)\n"), "%s", h.attr[0]);
    // The refused return leaves the task in its hat and the policy loaded.
    KEXPECT(!strcmp(h.attr[1], "kt_fam//h (enforce)\n"), "%s", h.attr[1]);
    KEXPECT(!strcmp(h.attr[2], "kt_fam (enforce)\n"), "%s", h.attr[2]);
    struct mz_profile *p = mz_lookup_profile(root_ns, "kt_fam//h");
    KEXPECT(p && !profile_invalid(p));
    mz_put_profile(p);
    KEXPECT_EQ(remove("kt_fam"), (ssize_t)6);
}

namespace {

struct reparent_run {
    struct completion done;
    int confined;
    int rc;
    ssize_t loaded;
    char attr[48];
};

struct reparent_run *reparent;

// The hat's parent is replaced by a version without the hat: the hat is
// re-parented and the old parent's last reference but change_hat's goes.
void replace_parent_of_hat(void)
{
    WRITE_ONCE(mz_detail::change_hat_root_hook, nullptr);
    reparent->loaded = LOAD(mz_kt_family_v2, false);
    synchronize_rcu();
    rcu_barrier();
}

int reparent_thread(void *data)
{
    auto *r = static_cast<struct reparent_run *>(data);
    // Put into the hat directly: no previous profile holds its parent.
    r->confined = confine("kt_fam//h");
    WRITE_ONCE(mz_detail::change_hat_root_hook, replace_parent_of_hat);
    r->rc = write_attr(current, "changehat 1234^h2");
    WRITE_ONCE(mz_detail::change_hat_root_hook, nullptr);
    read_attr(r->attr, sizeof(r->attr));
    confine(nullptr);
    complete(&r->done);
    return 0;
}

} // namespace

// change_hat searches the hats of the hat's parent; a replacement of the
// parent meanwhile drops the parent the hat had, and change_hat holds it
// itself: the search finds the old version emptied, -ECHILD, instead of
// reading freed memory.
KTEST(marvessa, change_hat_holds_the_parent_it_searches)
{
    KASSERT(LOAD(mz_kt_family, false) > 0);
    static struct reparent_run r;
    memset(&r, 0, sizeof(r));
    init_completion(&r.done);
    reparent = &r;
    struct task_struct *t = kthread_run(reparent_thread, &r, "mzkt-reparent");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&r.done);
    KEXPECT_EQ(r.confined, 0);
    KEXPECT_EQ(r.loaded, (ssize_t)sizeof(mz_kt_family_v2));
    KEXPECT_EQ(r.rc, -ECHILD);
    KEXPECT(!strcmp(r.attr, "kt_fam//h (enforce)\n"), "%s", r.attr);
    struct mz_profile *h2 = mz_lookup_profile(root_ns, "kt_fam//h2");
    struct mz_profile *h = mz_lookup_profile(root_ns, "kt_fam//h");
    KEXPECT(h2 && h, "the old hat moved to the new version beside the new one");
    mz_put_profile(h2);
    mz_put_profile(h);
    KEXPECT_EQ(remove("kt_fam"), (ssize_t)6);
}

// A task's bad change_hat input is told with the module's prefix, and a
// task writing it in a loop cannot flood the log: the kernel's message
// rate limit holds the lines back (other users of the limit may have taken
// some, so only an upper bound is sure).
KTEST(marvessa, bad_change_hat_input_is_told_prefixed_and_rate_limited)
{
    constexpr int writes = 30;
    ktest_console_capture capture;
    for (int i = 0; i < writes; i++) {
        KEXPECT_EQ(write_attr(current, "changehat zz"), -EINVAL);
        KEXPECT_EQ(write_attr(current, "changehat 0^"), -EINVAL);
    }
    const char *text = capture.finish();
    static const char *const lines[] = { "change_hat: Invalid input 'zz'",
                                         "change_hat: Invalid input, NULL hat and NULL magic" };
    int told = 0, unprefixed = 0;
    for (const char *line : lines) {
        for (const char *at = strstr(text, line); at; at = strstr(at + 1, line)) {
            told++;
            if (at - text < 10 || strncmp(at - 10, "Marvessa: ", 10))
                unprefixed++;
        }
    }
    KEXPECT_EQ(unprefixed, 0);
    KEXPECT(told <= 10, "%d of %d bad writes told", told, 2 * writes);
}

namespace {

// An entry of the control tree, looked up through a mount of securityfs.
struct dentry *lookup_ctl(struct vfsmount *mnt, const char *const *names, int n)
{
    struct dentry *d = dget(mnt->mnt_root);
    for (int i = 0; i < n; i++) {
        mutex_lock(&d->d_inode->i_mutex);
        struct dentry *next = lookup_one_len(names[i], d, (int)strlen(names[i]));
        mutex_unlock(&d->d_inode->i_mutex);
        dput(d);
        if (IS_ERR(next))
            return next;
        if (!next->d_inode) {
            dput(next);
            return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
        }
        d = next;
    }
    return d;
}

// A file of the control tree, opened through a mount of securityfs.
struct file *open_ctl(struct vfsmount *mnt, const char *const *names, int n, int flags)
{
    struct dentry *d = lookup_ctl(mnt, names, n);
    if (IS_ERR(d))
        return reinterpret_cast<struct file *>(d);
    struct path path = { mnt, d };
    struct file *f = dentry_open(&path, flags, current_cred());
    dput(d);
    return f;
}

ssize_t write_ctl(struct vfsmount *mnt, const char *name, const void *data, size_t size, loff_t pos)
{
    const char *names[] = { "marvessa", name };
    struct file *f = open_ctl(mnt, names, 2, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds_guard ds;
    ssize_t rc = vfs_write(f, user_ptr<const char>((unsigned long)data), size, &pos);
    filp_close(f, nullptr);
    return rc;
}

ssize_t read_ctl(struct vfsmount *mnt, const char *const *names, int n, char *buf, size_t size)
{
    struct file *f = open_ctl(mnt, names, n, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds_guard ds;
    loff_t pos = 0;
    ssize_t rc = vfs_read(f, user_ptr<char>((unsigned long)buf), size - 1, &pos);
    filp_close(f, nullptr);
    if (rc >= 0)
        buf[rc] = '\0';
    return rc;
}

} // namespace

KTEST(marvessa, control_files_load_list_and_show_profiles)
{
    struct file_system_type *type = get_fs_type("securityfs");
    KASSERT(type);
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
    KASSERT(!IS_ERR(mnt));
    KEXPECT_EQ(write_ctl(mnt, ".replace", mz_kt_enforce, sizeof(mz_kt_enforce), 1), (ssize_t)-ESPIPE);
    KEXPECT_EQ(write_ctl(mnt, ".load", mz_kt_enforce, sizeof(mz_kt_enforce), 0),
               (ssize_t)sizeof(mz_kt_enforce));
    KEXPECT_EQ(write_ctl(mnt, ".load", mz_kt_family, sizeof(mz_kt_family), 0),
               (ssize_t)sizeof(mz_kt_family));
    KEXPECT_EQ(write_ctl(mnt, ".load", mz_kt_enforce, sizeof(mz_kt_enforce), 0), (ssize_t)-EEXIST);
    // Without the policy administration capability nothing changes.
    {
        struct cred *weak = prepare_creds();
        KASSERT(weak);
        cap_lower(weak->cap_effective, CAP_MAC_ADMIN);
        const struct cred *old = override_creds(weak);
        KEXPECT_EQ(write_ctl(mnt, ".replace", mz_kt_enforce_v2, sizeof(mz_kt_enforce_v2), 0),
                   (ssize_t)-EACCES);
        KEXPECT_EQ(write_ctl(mnt, ".remove", "kt_enf", 6, 0), (ssize_t)-EACCES);
        revert_creds(old);
        put_cred(weak);
        struct mz_profile *q = mz_lookup_profile(root_ns, "kt_enf");
        KEXPECT(q && !profile_invalid(q));
        mz_put_profile(q);
    }
    // A blob cut short is refused whole.
    KEXPECT_EQ(write_ctl(mnt, ".replace", mz_kt_enforce_v2, sizeof(mz_kt_enforce_v2) - 3, 0),
               (ssize_t)-EPROTO);
    static char buf[512];
    const char *list[] = { "marvessa", "profiles" };
    KEXPECT(read_ctl(mnt, list, 2, buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "kt_enf (enforce)\n") && strstr(buf, "kt_fam (enforce)\nkt_fam//h (enforce)\n"),
            "%s", buf);
    struct mz_profile *p = mz_lookup_profile(root_ns, "kt_enf");
    KASSERT(p);
    char dir[32];
    strlcpy(dir, p->dirname, sizeof(dir));
    char hex[48] = "";
    for (unsigned int i = 0; p->hash && i < mz_hash_size() && i < 20; i++)
        snprintf(hex + 2 * i, 3, "%.2x", p->hash[i]);
    mz_put_profile(p);
    const char *name[] = { "marvessa", "policy", "profiles", dir, "name" };
    const char *mode[] = { "marvessa", "policy", "profiles", dir, "mode" };
    const char *sha1[] = { "marvessa", "policy", "profiles", dir, "sha1" };
    KEXPECT(read_ctl(mnt, name, 5, buf, sizeof(buf)) > 0 && !strcmp(buf, "kt_enf\n"), "%s", buf);
    if (mz_hash_size()) {
        KEXPECT_EQ(read_ctl(mnt, sha1, 5, buf, sizeof(buf)), (ssize_t)41);
        KEXPECT(!strncmp(buf, hex, 40), "%s vs %s", buf, hex);
    }
    // A mode file opened before a replacement shows the new version.
    struct file *f = open_ctl(mnt, mode, 5, O_RDONLY);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(write_ctl(mnt, ".replace", mz_kt_enforce_v2, sizeof(mz_kt_enforce_v2), 0),
               (ssize_t)sizeof(mz_kt_enforce_v2));
    {
        kernel_ds_guard ds;
        loff_t pos = 0;
        ssize_t n = vfs_read(f, user_ptr<char>((unsigned long)buf), sizeof(buf) - 1, &pos);
        KEXPECT_EQ(n, (ssize_t)8);
    }
    filp_close(f, nullptr);
    if (mz_hash_size()) {
        KEXPECT_EQ(read_ctl(mnt, sha1, 5, buf, sizeof(buf)), (ssize_t)41);
        KEXPECT(strncmp(buf, hex, 40), "the new version has its own hash");
    }
    KEXPECT_EQ(write_ctl(mnt, ".remove", "kt_enf", 6, 0), (ssize_t)6);
    KEXPECT_EQ(write_ctl(mnt, ".remove", "kt_fam\n", 7, 0), (ssize_t)7);
    KEXPECT_EQ(read_ctl(mnt, name, 5, buf, sizeof(buf)), (ssize_t)-ENOENT);
    // Each kind of value file prints its value and a newline.
    static const struct {
        const char *path[4];
        int n;
        const char *text;
    } values[] = {
        { { "marvessa", "features", "domain", "change_hat" }, 4, "yes\n" },
        { { "marvessa", "features", "policy", "set_load" }, 4, "yes\n" },
        { { "marvessa", "features", "file", "mask" }, 4, "create read write exec append mmap_exec link lock\n" },
        { { "marvessa", "features", "capability" }, 3, "0xffffff\n" },
        { { "marvessa", "features", "rlimit", "mask" }, 4,
          "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice rtprio rttime\n" },
    };
    for (const auto &v : values) {
        const ssize_t n = read_ctl(mnt, v.path, v.n, buf, sizeof(buf));
        KEXPECT(n == (ssize_t)strlen(v.text) && !strcmp(buf, v.text), "%s: %zd %s", v.path[v.n - 1], n, buf);
    }
    static char caps[1024];
    const char *caps_path[] = { "marvessa", "features", "caps", "mask" };
    const ssize_t n = read_ctl(mnt, caps_path, 4, caps, sizeof(caps));
    KEXPECT(n > 0 && !strncmp(caps, "chown dac_override ", 19) && strstr(caps, " setpcap tovra_immutable ") &&
                !strcmp(caps + n - 15, " block_suspend\n"),
            "%s", caps);
    mntput(mnt);
    put_filesystem(type);
}

// A profile file found by a lookup before its profile is removed and gone
// may still be opened: the open fails, and a file opened before shows
// nothing, whichever of the profile's pieces have been freed by then.
KTEST(marvessa, profile_files_outlived_by_their_profile)
{
    struct file_system_type *type = get_fs_type("securityfs");
    KASSERT(type);
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
    KASSERT(!IS_ERR(mnt));
    static char buf[64];
    for (int open_first = 0; open_first < 2; open_first++) {
        KASSERT(write_ctl(mnt, ".load", mz_kt_enforce, sizeof(mz_kt_enforce), 0) ==
                (ssize_t)sizeof(mz_kt_enforce));
        struct mz_profile *p = mz_lookup_profile(root_ns, "kt_enf");
        KASSERT(p);
        char dir[32];
        strlcpy(dir, p->dirname, sizeof(dir));
        mz_put_profile(p);
        const char *mode[] = { "marvessa", "policy", "profiles", dir, "mode" };
        struct dentry *d = lookup_ctl(mnt, mode, 5);
        KASSERT(!IS_ERR(d));
        struct path path = { mnt, d };
        struct file *before = open_first ? dentry_open(&path, O_RDONLY, current_cred()) : nullptr;
        KEXPECT(!IS_ERR(before));
        KEXPECT_EQ(write_ctl(mnt, ".remove", "kt_enf", 6, 0), (ssize_t)6);
        // The profile's last reference went with the removal: let it be freed.
        rcu_barrier();
        rcu_barrier();
        struct file *after = dentry_open(&path, O_RDONLY, current_cred());
        KEXPECT_EQ(PTR_ERR_OR_ZERO(after), -ENOENT, "opened first: %d", open_first);
        if (!IS_ERR(after))
            filp_close(after, nullptr);
        if (!IS_ERR_OR_NULL(before)) {
            kernel_ds_guard ds;
            loff_t pos = 0;
            KEXPECT_EQ(vfs_read(before, user_ptr<char>((unsigned long)buf), sizeof(buf) - 1, &pos),
                       (ssize_t)0);
            filp_close(before, nullptr);
        }
        dput(d);
    }
    mntput(mnt);
    put_filesystem(type);
}

KTEST(marvessa, change_profile_by_rule)
{
    KASSERT(LOAD(mz_kt_enforce, false) > 0);
    KASSERT(LOAD(mz_kt_complain, false) > 0);
    KASSERT(LOAD(mz_kt_family, false) > 0);
    static char attr[48];
    struct step {
        const char *write;
        int want;
        const char *attr;
    } steps[] = {
        { "changeprofile nothere", -ENOENT, "unconfined\n" },
        { "changeprofile    ", -EINVAL, "unconfined\n" },
        { "changeprofile :nons:kt_enf", -ENOENT, "unconfined\n" },
        { "permprofile kt_enf", 0, "unconfined\n" },
        { "changeprofile kt_enf", 0, "kt_enf (enforce)\n" },
        { "changeprofile kt_fam", -EACCES, "kt_enf (enforce)\n" },   // no rule
        { "changeprofile kt_cmp", 0, "kt_cmp (complain)\n" },
    };
    for (const auto &st : steps) {
        int rc = write_attr(current, st.write);
        KEXPECT_EQ(rc, st.want ? st.want : (int)strlen(st.write), "%s", st.write);
        read_attr(attr, sizeof(attr));
        KEXPECT(!strcmp(attr, st.attr), "%s: %s", st.write, attr);
    }
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
    KEXPECT_EQ(remove("kt_cmp"), (ssize_t)6);
    KEXPECT_EQ(remove("kt_fam"), (ssize_t)6);
}

namespace {

// The exec hook on a prepared exec of path by the calling thread, as the
// loader calls it; the new credential is dropped at the end.
class fake_exec {
public:
    explicit fake_exec(const char *path, int unsafe = 0)
    {
        // Opened as the loader opens it, inside the exec.
        current->in_execve = 1;
        bprm_.file = open_exec(path);
        current->in_execve = 0;
        bprm_.cred = prepare_creds();
        bprm_.filename = path;
        bprm_.interp = path;
        bprm_.unsafe = unsafe;
    }
    ~fake_exec()
    {
        if (bprm_.cred)
            abort_creds(bprm_.cred);
        if (!IS_ERR_OR_NULL(bprm_.file)) {
            allow_write_access(bprm_.file);
            fput(bprm_.file);
        }
    }
    fake_exec(const fake_exec &) = delete;
    fake_exec &operator=(const fake_exec &) = delete;
    bool ready() const { return !IS_ERR_OR_NULL(bprm_.file) && bprm_.cred; }
    long open_error() const { return IS_ERR(bprm_.file) ? PTR_ERR(bprm_.file) : 0; }
    int run() { return marvessa_bprm_set_creds(&bprm_); }
    // The profile the new program would run under.
    const char *target() const { return mz_cred_profile(bprm_.cred)->base.hname; }
    struct mz_profile *profile() const { return mz_cred_profile(bprm_.cred); }
    const struct mz_task_cxt *cxt() const
    {
        return static_cast<const struct mz_task_cxt *>(bprm_.cred->security);
    }
    bool scrubbed() { return marvessa_bprm_secureexec(&bprm_) == 1; }

private:
    struct tovra_binprm bprm_ = {};
};

int write_attr_named(const char *attr, const char *text)
{
    char buf[64];
    size_t n = strlcpy(buf, text, sizeof(buf));
    return security_setprocattr(current, (char *)attr, buf, n);
}

int read_attr_named(const char *attr, char *out, size_t size)
{
    char *v = nullptr;
    int n = security_getprocattr(current, (char *)attr, &v);
    if (n > 0)
        strlcpy(out, v, size < (size_t)n + 1 ? size : (size_t)n + 1);
    kfree(v);
    return n;
}

const char *const exec_files[] = { "/mzkt_ix", "/mzkt_px", "/mzkt_pxu", "/mzkt_pmiss",
                                   "/mzkt_pix", "/mzkt_pux", "/mzkt_byname", "/mzkt_noexec",
                                   "/mzkt_onx", "/mzkt_prog" };

// Leaves the calling thread unconfined at the end of a case, however it ends.
struct unconfined_at_end {
    ~unconfined_at_end() { confine(nullptr); }
};

// Programs: executable by their owner, as exec opens them.
bool make_programs()
{
    for (const char *path : exec_files) {
        // Read-only: a writer that is still closing would make the exec busy.
        struct file *f = filp_open(path, O_CREAT | O_RDONLY, 0700);
        if (IS_ERR(f))
            return false;
        filp_close(f, nullptr);
    }
    return true;
}

} // namespace

KTEST(marvessa, exec_transitions_follow_the_rules)
{
    unconfined_at_end guard;
    KASSERT(make_programs());
    KASSERT(LOAD(mz_kt_exec, false) > 0);
    KASSERT(LOAD(mz_kt_complain, false) > 0);
    static const struct {
        const char *path;
        int want;
        const char *target;
        bool scrubbed;
    } cases[] = {
        { "/mzkt_ix", 0, "kt_exec", false },          // inherit: environment kept
        { "/mzkt_px", 0, "kt_target", true },         // table entry 0
        { "/mzkt_pxu", 0, "kt_target", false },       // the same, marked unsafe
        { "/mzkt_pmiss", -ENOENT, "kt_exec", false },  // entry 1 names nothing loaded
        { "/mzkt_pix", 0, "kt_exec", false },         // ... falling back to inherit
        { "/mzkt_pux", 0, "unconfined", true },       // ... or to unconfined
        { "/mzkt_byname", 0, "/mzkt_byname", true },  // the profile of that name
        { "/mzkt_noexec", -EACCES, "kt_exec", false }, // no exec rule
        { "/mzkt_prog", -EACCES, "kt_exec", false },   // no rule at all
    };
    for (const auto &c : cases) {
        KASSERT(confine("kt_exec") == 0);
        fake_exec e(c.path);
        KASSERT(e.ready(), "%s open %ld", c.path, e.open_error());
        KEXPECT_EQ(e.run(), c.want, "%s", c.path);
        KEXPECT(!strcmp(e.target(), c.target), "%s runs under %s", c.path, e.target());
        KEXPECT_EQ(e.scrubbed(), c.scrubbed, "%s", c.path);
    }
    {
        // No new privileges: a transition the policy decides is refused.
        fake_exec e("/mzkt_px", LSM_UNSAFE_NO_NEW_PRIVS);
        KASSERT(e.ready());
        KEXPECT_EQ(e.run(), -EPERM);
        KEXPECT(!strcmp(e.target(), "kt_exec"), "%s", e.target());
    }
    // Complain mode learns: the program runs under a new null profile.
    KASSERT(confine("kt_cmp") == 0);
    {
        fake_exec e("/mzkt_noexec");
        KASSERT(e.ready());
        KEXPECT_EQ(e.run(), 0);
        struct mz_profile *p = e.profile();
        KEXPECT(!strncmp(p->base.hname, "kt_cmp//null-", 13), "%s", p->base.hname);
        KEXPECT((p->flags & PFLAG_NULL) && !(p->flags & PFLAG_HAT) && p->mode == MARVESSA_COMPLAIN);
        KEXPECT(!e.scrubbed());
    }
    // Unconfined: the best attachment by name, else nothing changes.
    KASSERT(confine(nullptr) == 0);
    {
        fake_exec a("/mzkt_byname"), b("/mzkt_prog");
        KASSERT(a.ready() && b.ready());
        KEXPECT_EQ(a.run(), 0);
        KEXPECT(!strcmp(a.target(), "/mzkt_byname"), "%s", a.target());
        KEXPECT_EQ(b.run(), 0);
        KEXPECT(!strcmp(b.target(), "unconfined"), "%s", b.target());
    }
    KEXPECT_EQ(remove("kt_exec"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_target"), (ssize_t)9);
    KEXPECT_EQ(remove("/mzkt_byname"), (ssize_t)12);
    KEXPECT_EQ(remove("kt_cmp"), (ssize_t)6);
}

KTEST(marvessa, onexec_is_taken_at_the_next_exec_when_allowed)
{
    unconfined_at_end guard;
    KASSERT(make_programs());
    KASSERT(LOAD(mz_kt_exec, false) > 0);
    static char attr[48];
    KASSERT(confine(nullptr) == 0);
    KEXPECT_EQ(read_attr_named("exec", attr, sizeof(attr)), -EINVAL);
    KEXPECT_EQ(read_attr_named("prev", attr, sizeof(attr)), -EINVAL);
    KEXPECT_EQ(write_attr_named("exec", "bogus kt_target"), -EINVAL);
    KEXPECT_EQ(write_attr_named("exec", "exec kt_target"), 14);
    KEXPECT(read_attr_named("exec", attr, sizeof(attr)) > 0 && !strcmp(attr, "kt_target (enforce)\n"),
            "%s", attr);
    // Nothing changes until the exec.
    read_attr(attr, sizeof(attr));
    KEXPECT(!strcmp(attr, "unconfined\n"), "%s", attr);
    {
        fake_exec e("/mzkt_prog");
        KASSERT(e.ready(), "open %ld", e.open_error());
        KEXPECT_EQ(e.run(), 0);
        KEXPECT(!strcmp(e.target(), "kt_target"), "%s", e.target());
        KEXPECT(!e.cxt()->onexec && !e.cxt()->previous, "cleared");
    }
    // A confined task needs the onexec rule, and the exec's own rule
    // must let that program take it.
    KASSERT(confine("kt_exec") == 0);
    KEXPECT_EQ(write_attr_named("exec", "exec kt_exec"), -EACCES);
    KEXPECT_EQ(write_attr_named("exec", "exec kt_target"), 14);
    {
        fake_exec ok("/mzkt_onx"), refused("/mzkt_ix");
        KASSERT(ok.ready() && refused.ready());
        KEXPECT_EQ(ok.run(), 0);
        KEXPECT(!strcmp(ok.target(), "kt_target"), "%s", ok.target());
        KEXPECT_EQ(refused.run(), -EACCES);
        KEXPECT(!strcmp(refused.target(), "kt_exec"), "%s", refused.target());
    }
    // The exec rule names the targets it may take: this one is not among them.
    KEXPECT_EQ(write_attr_named("exec", "exec /mzkt_byname"), 17);
    {
        fake_exec e("/mzkt_onx");
        KASSERT(e.ready());
        KEXPECT_EQ(e.run(), -EACCES);
        KEXPECT(!strcmp(e.target(), "kt_exec"), "%s", e.target());
    }
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_exec"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_target"), (ssize_t)9);
    KEXPECT_EQ(remove("/mzkt_byname"), (ssize_t)12);
}

namespace {

// Keeps the calling thread on its CPU: the capability audit cache is per CPU.
class on_this_cpu {
public:
    on_this_cpu() : saved_(current->cpus_allowed)
    {
        set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
    }
    ~on_this_cpu() { set_cpus_allowed_ptr(current, &saved_); }
    on_this_cpu(const on_this_cpu &) = delete;
    on_this_cpu &operator=(const on_this_cpu &) = delete;

private:
    struct cpumask saved_;
};

const struct kernel_param *param(const char *name)
{
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, name))
            return kp;
    return nullptr;
}

int set_param(const char *name, const char *val)
{
    const struct kernel_param *kp = param(name);
    return kp ? kp->ops->set(val, kp) : -ENOENT;
}

} // namespace

KTEST(marvessa, capabilities_are_limited_and_audited_once_per_cpu)
{
    unconfined_at_end guard;
    KASSERT(LOAD(mz_kt_task, false) > 0);
    on_this_cpu pin;
    {
        audit_collect records;
        KASSERT(confine("kt_task") == 0);
        const struct cred *cred = current_cred();
        KEXPECT_EQ(security_capable(cred, &init_user_ns, CAP_CHOWN), 0);
        KEXPECT_EQ(security_capable(cred, &init_user_ns, CAP_SYS_ADMIN), -EPERM);
        KEXPECT_EQ(security_capable(cred, &init_user_ns, CAP_SYS_ADMIN), -EPERM);
        KEXPECT_EQ(security_capable(cred, &init_user_ns, CAP_KILL), -EPERM);
        KEXPECT_EQ(security_capable_noaudit(cred, &init_user_ns, CAP_NET_ADMIN), -EPERM);
        // One record for the repeated denial, none for the quiet or
        // unaudited ones.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "marvessa=\"DENIED\" operation=\"capable\" "
                                                  "profile=\"kt_task\" capname=\"sys_admin\""),
                   1);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "capname=\"kill\""), 0);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "capname=\"net_admin\""), 0);
        // capget reports no more than the profile allows.
        kernel_cap_t eff, inh, perm;
        KEXPECT_EQ(security_capget(current, &eff, &inh, &perm), 0);
        KEXPECT(eff.cap[0] == (0x80001u & cred->cap_effective.cap[0]) && eff.cap[1] == 0,
                "effective %#x %#x", eff.cap[0], eff.cap[1]);
        KEXPECT_EQ(confine(nullptr), 0);
    }
    // Complain mode allows what it records; unknown mode names are refused.
    KEXPECT_EQ(set_param("marvessa.mode", "bogus"), -EINVAL);
    KEXPECT_EQ(set_param("marvessa.audit", "noisy"), -EINVAL);
    KEXPECT_EQ(set_param("marvessa.mode", "complain"), 0);
    KASSERT(confine("kt_task") == 0);
    KEXPECT_EQ(security_capable(current_cred(), &init_user_ns, CAP_SYS_BOOT), 0);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(set_param("marvessa.mode", "enforce\n"), 0);
    KASSERT(confine("kt_task") == 0);
    KEXPECT_EQ(security_capable(current_cred(), &init_user_ns, CAP_SYS_BOOT), -EPERM);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_task"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_bare"), (ssize_t)7);
}

static bool lock_seen_open;

// The boot switch reads a decimal number; anything else keeps the choice.
KTEST(marvessa, boot_switch_reads_a_decimal_number)
{
    const struct {
        const char *text;
        bool before, after;
    } cases[] = {
        { "1", false, true },   { "0", true, false },   { "00", true, false },
        { "010", false, true }, { "08", false, true },  { "4294967295", false, true },
        { "0x0", true, true },  { "0x1", false, false }, { "", true, true },
        { "1x", false, false }, { "-1", false, false }, { "4294967296", true, true },
    };
    for (auto &c : cases) {
        bool enabled = c.before;
        mz_parse_boot_switch(c.text, &enabled);
        KEXPECT_EQ(enabled, c.after, "\"%s\" from %d", c.text, c.before);
    }
}

KTEST(marvessa, parameters_need_the_admin_and_the_lock_stays)
{
    static char buf[32];
    const struct kernel_param *kp = param("marvessa.enabled");
    KASSERT(kp);
    KEXPECT(kp->ops->get(buf, kp) == 1 && buf[0] == 'Y');
    KEXPECT_EQ(kp->perm, 0444);
    KEXPECT_EQ(param("marvessa.path_max")->perm, 0600);
    KEXPECT_EQ(set_param("marvessa.lock_policy", "1"), 0);
    KEXPECT(!mz_may_manage_policy(OP_PROFILE_LOAD));
    // The refused clear never shows the lock open, not even while its text
    // is parsed: a policy load on another CPU would get through then.
    struct kretprobe rp = {};
    rp.kp.symbol_name = "param_set_bool";
    rp.handler = [](struct kretprobe_instance *, struct pt_regs *) {
        if (!READ_ONCE(mz_g_lock_policy))
            lock_seen_open = true;
        return 0;
    };
    KASSERT(register_kretprobe(&rp) == 0);
    lock_seen_open = false;
    KEXPECT_EQ(set_param("marvessa.lock_policy", "0"), -EACCES);
    KEXPECT_EQ(set_param("marvessa.lock_policy", "N"), -EACCES);
    unregister_kretprobe(&rp);
    KEXPECT(!lock_seen_open, "the lock read open during a refused clear");
    KEXPECT(mz_g_lock_policy);
    KEXPECT_EQ(set_param("marvessa.lock_policy", "1"), 0);
    KEXPECT_EQ(set_param("marvessa.lock_policy", "bogus"), -EINVAL);
    KEXPECT(mz_g_lock_policy);
    // Only a new boot unlocks it; the suite needs policy loads after this.
    mz_g_lock_policy = false;
    // Without CAP_MAC_ADMIN every parameter but "enabled" is refused.
    struct cred *c = prepare_creds();
    KASSERT(c);
    cap_lower(c->cap_effective, CAP_MAC_ADMIN);
    const struct cred *old = override_creds(c);
    KEXPECT_EQ(set_param("marvessa.debug", "1"), -EPERM);
    KEXPECT_EQ(param("marvessa.mode")->ops->get(buf, param("marvessa.mode")), -EPERM);
    KEXPECT(kp->ops->get(buf, kp) == 1);
    revert_creds(old);
    put_cred(c);
    KEXPECT(!mz_g_debug);
}

KTEST(marvessa, ptrace_and_resource_limits_between_profiles)
{
    unconfined_at_end guard;
    KASSERT(LOAD(mz_kt_task, false) > 0);
    KASSERT(make_file("/mzkt_ro"));
    // A thread under kt_bare: without sys_ptrace it may not trace others.
    static struct completion ready, go;
    init_completion(&ready);
    init_completion(&go);
    struct task_struct *t = kthread_run(
        [](void *) -> int {
            confine("kt_bare");
            complete(&ready);
            wait_for_completion(&go);
            return 0;
        },
        nullptr, "mzkt-bare");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wait_for_completion(&ready);
    KEXPECT_EQ(mz_ptrace(current, t), 0, "unconfined tracer");
    KASSERT(confine("kt_task") == 0);
    KEXPECT_EQ(mz_ptrace(current, t), 0, "sys_ptrace allowed");
    KEXPECT_EQ(mz_ptrace(t, current), -EPERM, "kt_bare traces kt_task");
    // Limits: the profile caps the hard limit of open files at 64.
    struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
    struct rlimit up = { 32, 128 }, down = { 32, 64 };
    KEXPECT_EQ(security_task_setrlimit(current, RLIMIT_NOFILE, &up), -EACCES);
    KEXPECT_EQ(security_task_setrlimit(current, RLIMIT_NOFILE, &down), 0);
    KEXPECT_EQ(security_task_setrlimit(current, RLIMIT_STACK, &up), 0, "not controlled");
    KEXPECT_EQ(security_task_setrlimit(t, RLIMIT_STACK, &up), -EACCES, "another profile's task");
    // Exec into the profile lowers the hard limit and the soft one with it.
    struct mz_profile *p = mz_lookup_profile(root_ns, "kt_task");
    KASSERT(p);
    current->signal->rlim[RLIMIT_NOFILE] = (struct rlimit){ 1024, 4096 };
    __mz_transition_rlimits(root_ns->unconfined, p);
    KEXPECT_EQ(current->signal->rlim[RLIMIT_NOFILE].rlim_max, 64ul);
    KEXPECT_EQ(current->signal->rlim[RLIMIT_NOFILE].rlim_cur, 64ul);
    current->signal->rlim[RLIMIT_NOFILE] = saved;
    mz_put_profile(p);
    complete(&go);
    kthread_stop(t);
    put_task_struct(t);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_task"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_bare"), (ssize_t)7);
}

KTEST(marvessa, metadata_lock_and_mapping_hooks)
{
    unconfined_at_end guard;
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw") && make_file("/mzkt_other"));
    KASSERT(LOAD(mz_kt_task, false) > 0);
    KASSERT(confine("kt_task") == 0);
    struct path ro, rw, other;
    KASSERT(kern_path("/mzkt_ro", 0, &ro) == 0);
    KASSERT(kern_path("/mzkt_rw", 0, &rw) == 0);
    KASSERT(kern_path("/mzkt_other", 0, &other) == 0);
    KEXPECT_EQ(security_path_chmod(&rw, 0600), 0);
    KEXPECT_EQ(security_path_chmod(&ro, 0600), -EACCES);
    KEXPECT_EQ(security_path_chown(&ro, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID), -EACCES);
    KEXPECT_EQ(security_path_truncate(&rw), 0);
    KEXPECT_EQ(security_path_truncate(&ro), -EACCES);
    // Reading attributes is never refused, even of a file no rule names.
    KEXPECT_EQ(security_inode_getattr(ro.mnt, ro.dentry), 0);
    KEXPECT_EQ(security_inode_getattr(other.mnt, other.dentry), 0);
    struct file *f = filp_open("/mzkt_ro", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(security_file_lock(f, F_RDLCK), -EACCES, "no lock rule");
    KEXPECT_EQ(security_mmap_file(f, PROT_READ, MAP_SHARED), 0);
    KEXPECT_EQ(security_mmap_file(f, PROT_READ | PROT_WRITE, MAP_PRIVATE), 0);
    KEXPECT_EQ(security_mmap_file(f, PROT_READ | PROT_WRITE, MAP_SHARED), -EACCES);
    KEXPECT_EQ(security_mmap_file(f, PROT_EXEC, MAP_PRIVATE), -EACCES);
    filp_close(f, nullptr);
    path_put(&ro);
    path_put(&rw);
    path_put(&other);
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_task"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_bare"), (ssize_t)7);
}

// A real exec: the program runs under the profile its exec rule names and
// may open only what that profile allows ("tessik open PATH" exits 0 when
// it opened PATH, 4 when refused with another error than EPERM).
KTEST(marvessa, a_program_runs_under_the_profile_its_exec_rule_names)
{
    unconfined_at_end guard;
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw"));
    KASSERT(LOAD(mz_kt_exec, false) > 0);
    KASSERT(confine("kt_exec") == 0);
    static const struct {
        const char *path;
        int exit_code;
    } runs[] = { { "/mzkt_ro", 0 }, { "/mzkt_rw", 4 } };
    for (const auto &run : runs) {
        const char *argv[] = { "tessik", "open", run.path, nullptr };
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT_EQ(r.error, 0, "%s", run.path);
        KEXPECT_EQ((r.status >> 8) & 0xff, run.exit_code, "%s: status %#x", run.path, r.status);
    }
    KEXPECT_EQ(confine(nullptr), 0);
    KEXPECT_EQ(remove("kt_exec"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_target"), (ssize_t)9);
    KEXPECT_EQ(remove("/mzkt_byname"), (ssize_t)12);
}

namespace {

// The queued record whose text after "audit(...): " is exactly want, with
// "%P" standing for the calling task's " pid=... comm=..." fields.
bool record_is(const char *want)
{
    static char full[320];
    size_t n = 0;
    for (const char *w = want; *w && n + 1 < sizeof(full); w++) {
        if (w[0] == '%' && w[1] == 'P') {
            n += scnprintf(full + n, sizeof(full) - n, " pid=%d comm=\"%s\"",
                           task_tgid_nr(current), current->comm);
            w++;
        } else {
            full[n++] = *w;
        }
    }
    full[n] = '\0';
    bool found = false;
    unsigned long flags;
    spin_lock_irqsave(&audit_skb_queue.lock, flags);
    for (struct sk_buff *skb = audit_skb_queue.next;
         skb != (struct sk_buff *)&audit_skb_queue && !found; skb = skb->next) {
        auto *nlh = (struct nlmsghdr *)skb->data;
        if (nlh->nlmsg_type != AUREC_TSM_AUDIT)
            continue;
        const char *t = (const char *)nlmsg_data(nlh);
        const char *body = strnstr(t, "): ", nlh->nlmsg_len);
        if (!body)
            continue;
        body += 3;
        size_t len = nlh->nlmsg_len - (size_t)(body - t);
        found = len == n && !memcmp(body, full, n);
    }
    spin_unlock_irqrestore(&audit_skb_queue.lock, flags);
    if (!found) {
        spin_lock_irqsave(&audit_skb_queue.lock, flags);
        for (struct sk_buff *skb = audit_skb_queue.next;
             skb != (struct sk_buff *)&audit_skb_queue; skb = skb->next) {
            auto *nlh = (struct nlmsghdr *)skb->data;
            if (nlh->nlmsg_type == AUREC_TSM_AUDIT)
                pr_info("queued: %.*s\n", (int)nlh->nlmsg_len, (const char *)nlmsg_data(nlh));
        }
        spin_unlock_irqrestore(&audit_skb_queue.lock, flags);
    }
    return found;
}

struct hat_records {
    struct completion done;
    bool unconfined, wrong_token;
};

// A wrong token kills the task that gave it: a thread of its own.
int hat_record_thread(void *data)
{
    auto *h = static_cast<struct hat_records *>(data);
    write_attr(current, "changehat 1234^h");
    h->unconfined = record_is("marvessa=\"DENIED\" operation=\"change_hat\" info=\"unconfined\" "
                              "error=-1 fsuid=0 ouid=0%P");
    confine("kt_fam");
    write_attr(current, "changehat 1234^h");
    write_attr(current, "changehat 99^h");
    h->wrong_token = record_is("marvessa=\"KILLED\" operation=\"change_hat\" "
                               "profile=\"kt_fam//h\" fsuid=0 ouid=0 target=\"kt_fam//h\"%P");
    confine(nullptr);
    complete(&h->done);
    return 0;
}

} // namespace

KTEST(marvessa, records_of_files_links_renames_execs_and_hats)
{
    unconfined_at_end guard;
    KASSERT(make_file("/mzkt_ro") && make_file("/mzkt_rw") && make_programs());
    KASSERT(LOAD(mz_kt_enforce, false) > 0);
    KASSERT(LOAD(mz_kt_complain, false) > 0);
    KASSERT(LOAD(mz_kt_exec, false) > 0);
    KASSERT(LOAD(mz_kt_family, false) > 0);
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    struct dentry *rw, *ro, *ln;
    mutex_lock(&root.dentry->d_inode->i_mutex);
    rw = lookup_one_len("mzkt_rw", root.dentry, 7);
    ro = lookup_one_len("mzkt_ro", root.dentry, 7);
    ln = lookup_one_len("mzkt_ln", root.dentry, 7);
    mutex_unlock(&root.dentry->d_inode->i_mutex);
    KASSERT(!IS_ERR(rw) && !IS_ERR(ro) && !IS_ERR(ln));
    enum act { OPEN_RDWR, LINK, RENAME, RENAME_DEST, EXEC };
    static const struct {
        const char *profile;
        act what;
        const char *arg;
        const char *record;
    } cases[] = {
        { "kt_enf", OPEN_RDWR, "/mzkt_ro",
          "marvessa=\"DENIED\" operation=\"open\" profile=\"kt_enf\" name=\"/mzkt_ro\""
          " requested_mask=\"rw\" denied_mask=\"w\" fsuid=0 ouid=0%P" },
        { "kt_cmp", OPEN_RDWR, "/mzkt_ro",
          "marvessa=\"ALLOWED\" operation=\"open\" profile=\"kt_cmp\" name=\"/mzkt_ro\""
          " requested_mask=\"rw\" denied_mask=\"w\" fsuid=0 ouid=0%P" },
        { "kt_enf", LINK, nullptr,
          "marvessa=\"DENIED\" operation=\"link\" info=\"target restricted\" error=-13 "
          "profile=\"kt_enf\" name=\"/mzkt_ln\" requested_mask=\"l\" denied_mask=\"l\" "
          "fsuid=0 ouid=0 target=\"/mzkt_ro\"%P" },
        { "kt_enf", RENAME, nullptr,
          "marvessa=\"DENIED\" operation=\"rename_src\" profile=\"kt_enf\" name=\"/mzkt_ro\""
          " requested_mask=\"rwd\" denied_mask=\"wd\" fsuid=0 ouid=0%P" },
        { "kt_enf", RENAME_DEST, nullptr,
          "marvessa=\"DENIED\" operation=\"rename_dest\" profile=\"kt_enf\" name=\"/mzkt_ln\""
          " requested_mask=\"wc\" denied_mask=\"wc\" fsuid=0 ouid=0%P" },
        { "kt_exec", EXEC, "/mzkt_noexec",
          "marvessa=\"DENIED\" operation=\"exec\" profile=\"kt_exec\" name=\"/mzkt_noexec\""
          " requested_mask=\"x\" denied_mask=\"x\" fsuid=0 ouid=0%P" },
        { "kt_exec", EXEC, "/mzkt_pmiss",
          "marvessa=\"DENIED\" operation=\"exec\" info=\"profile not found\" error=-2 "
          "profile=\"kt_exec\" name=\"/mzkt_pmiss\" requested_mask=\"x\" denied_mask=\"x\" fsuid=0 ouid=0%P" },
    };
    for (const auto &c : cases) {
        audit_collect records;
        KASSERT(confine(c.profile) == 0);
        switch (c.what) {
        case OPEN_RDWR:
            try_open(c.arg, O_RDWR);
            break;
        case LINK:
            security_path_link(ro, &root, ln);
            break;
        case RENAME:
            security_path_rename(&root, ro, &root, rw);
            break;
        case RENAME_DEST:
            security_path_rename(&root, rw, &root, ln);
            break;
        case EXEC: {
            fake_exec e(c.arg);
            KASSERT(e.ready());
            e.run();
            break;
        }
        }
        KEXPECT(record_is(c.record), "%s", c.record);
        KEXPECT_EQ(confine(nullptr), 0);
    }
    dput(rw);
    dput(ro);
    dput(ln);
    path_put(&root);
    {
        audit_collect records;
        static struct hat_records h;
        init_completion(&h.done);
        struct task_struct *t = kthread_run(hat_record_thread, &h, "mzkt-hatrec");
        KASSERT(!IS_ERR(t));
        wait_for_completion(&h.done);
        KEXPECT(h.unconfined && h.wrong_token);
    }
    KEXPECT_EQ(remove("kt_enf"), (ssize_t)6);
    KEXPECT_EQ(remove("kt_cmp"), (ssize_t)6);
    KEXPECT_EQ(remove("kt_fam"), (ssize_t)6);
    KEXPECT_EQ(remove("kt_exec"), (ssize_t)7);
    KEXPECT_EQ(remove("kt_target"), (ssize_t)9);
    KEXPECT_EQ(remove("/mzkt_byname"), (ssize_t)12);
}

// The user program: the archive's profiles through the control files,
// confined children in both modes, replacement and removal under them,
// and the denials' records as the audit daemon reads them.
KTEST(marvessa, user_program)
{
    uprog_ktest_program(__kt, "marvessa");
    struct mz_profile *p = mz_lookup_profile(root_ns, "mzu_enf");
    KEXPECT(!p, "the program's profiles are gone");
    mz_put_profile(p);
}
