// In-kernel tests of the inode cache on a scratch super block: defaults,
// the hash and its lookups, the final drop and the LRU, bulk release at
// unmount, numbers, link counts, racing lookups with several CPUs, and the
// set-user-ID bit a truncation drops.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/fs.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include <tovra/kernel.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/file.h>
#include <tovra/ktest_fs.h>
#include <tovra/namei.h>
#include <uapi/tovra/fcntl.h>
#include "scratch_sb_ktest.h"
#include "inode_internal.h"

using namespace scratch_ktest;

namespace {

bool on_sb_list(struct super_block *sb, struct inode *inode)
{
    struct inode *i;
    spin_lock(&inode_sb_list_lock);
    bool found = false;
    list_for_each_entry(i, &sb->s_inodes, i_sb_list)
        if (i == inode)
            found = true;
    spin_unlock(&inode_sb_list_lock);
    return found;
}

} // namespace

KTEST(inode, new_inode_defaults)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *inode = new_inode(sb);
    KASSERT(inode);
    KEXPECT_EQ(inode->i_nlink, 1);
    KEXPECT_EQ(atomic_read(&inode->i_count), 1);
    KEXPECT(inode->i_mapping == &inode->i_data && inode->i_data.host == inode);
    KEXPECT(inode->i_acl == ACL_NOT_CACHED && inode->i_default_acl == ACL_NOT_CACHED);
    KEXPECT(inode->i_op && inode->i_fop && inode->i_data.a_ops, "empty tables, never NULL");
    KEXPECT_EQ(inode->i_state, 0);
    KEXPECT_EQ(inode->i_blkbits, 12);
    KEXPECT(inode_unhashed(inode));
    KEXPECT(on_sb_list(sb, inode));
    KEXPECT_EQ(i_size_read(inode), 0);
    i_size_write(inode, 0x123456789LL);
    KEXPECT_EQ(i_size_read(inode), 0x123456789LL);

    struct inode *pseudo = new_inode_pseudo(sb);
    KASSERT(pseudo);
    KEXPECT(!on_sb_list(sb, pseudo) && list_empty(&pseudo->i_sb_list));

    iput(nullptr);
    // Unhashed: the last reference frees at once.
    iput(inode);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    KEXPECT(!on_sb_list(sb, inode));
    iput(pseudo);
    KEXPECT_EQ(atomic_read(&calls.evicted), 2);
    kill_sb(sb);
}

KTEST(inode, iget_publishes_and_caches)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *inode = iget_locked(sb, 77);
    KASSERT(inode);
    KEXPECT(inode->i_state & I_NEW);
    KEXPECT_EQ(inode->i_ino, 77);
    KEXPECT(!inode_unhashed(inode) && on_sb_list(sb, inode));
    KEXPECT(ilookup5_nowait(sb, 77, [](struct inode *i, void *) { return (int)(i->i_ino == 77); },
                            nullptr) == inode, "the unwaiting lookup sees it while new");
    iput(inode);
    inode->i_mode = S_IFREG | 0600;
    unlock_new_inode(inode);
    KEXPECT(!(inode->i_state & I_NEW));

    struct inode *again = iget_locked(sb, 77);
    KEXPECT(again == inode);
    KEXPECT_EQ(atomic_read(&inode->i_count), 2);
    iput(again);
    KEXPECT(ilookup(sb, 78) == nullptr);

    // Hashed and linked: cached on the LRU when unused.
    iput(inode);
    KEXPECT_EQ(atomic_read(&calls.evicted), 0);
    KEXPECT(inode->i_state & I_REFERENCED);
    KEXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1);

    // Found again from the cache: the scan drops it from the LRU lazily.
    struct inode *cached = ilookup(sb, 77);
    KEXPECT(cached == inode);
    KEXPECT_EQ(prune_icache_sb(sb, 10, 0), 1);
    KEXPECT_EQ(list_lru_count(&sb->s_inode_lru), 0);
    KEXPECT_EQ(atomic_read(&calls.evicted), 0);
    iput(cached);

    // Second chance, then freed.
    KEXPECT_EQ(prune_icache_sb(sb, 1, 0), 0);
    KEXPECT(!(inode->i_state & I_REFERENCED));
    KEXPECT_EQ(prune_icache_sb(sb, 1, 0), 1);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    KEXPECT(ilookup(sb, 77) == nullptr);

    // No links left: dropped at the last reference.
    inode = iget_locked(sb, 79);
    KASSERT(inode);
    unlock_new_inode(inode);
    clear_nlink(inode);
    iput(inode);
    KEXPECT_EQ(atomic_read(&calls.evicted), 2);
    KEXPECT(ilookup(sb, 79) == nullptr);
    kill_sb(sb);
}

KTEST(inode, insert_locked_refuses_a_live_twin)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *a = new_inode(sb);
    struct inode *b = new_inode(sb);
    KASSERT(a && b);
    a->i_ino = b->i_ino = 500;
    KEXPECT_EQ(insert_inode_locked(a), 0);
    KEXPECT(a->i_state & I_NEW);
    unlock_new_inode(a);
    KEXPECT_EQ(insert_inode_locked(b), -EBUSY);
    KEXPECT(inode_unhashed(b));
    struct inode *found = ilookup(sb, 500);
    KEXPECT(found == a);
    iput(found);
    // Once the first is gone the number is free again.
    remove_inode_hash(a);
    KEXPECT_EQ(insert_inode_locked(b), 0);
    unlock_new_inode(b);
    clear_nlink(a);
    clear_nlink(b);
    iput(a);
    iput(b);
    KEXPECT_EQ(atomic_read(&calls.evicted), 2);
    kill_sb(sb);
}

KTEST(inode, numbers)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    // One CPU hands out consecutive numbers, never 0, never twice.
    unsigned int prev = 0;
    bool ok = true;
    migrate_disable();
    for (int i = 0; i < 3000; i++) {
        unsigned int n = get_next_ino();
        if (n == 0 || n == prev || (prev && (prev & 1023) && n != prev + 1))
            ok = false;
        prev = n;
    }
    migrate_enable();
    KEXPECT(ok, "last %u", prev);

    // Above the reservation, skipping numbers in use on this super block.
    const ino_t reserved = 0x70000000;
    ino_t first = iunique(sb, reserved);
    KEXPECT(first > reserved);
    struct inode *busy = new_inode(sb);
    KASSERT(busy);
    busy->i_ino = first + 1;
    insert_inode_hash(busy);
    KEXPECT_EQ(iunique(sb, reserved), first + 2, "the hashed number is skipped");
    clear_nlink(busy);
    iput(busy);
    kill_sb(sb);
}

KTEST(inode, link_counts_keep_the_remove_count)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *inode = new_inode(sb);
    KASSERT(inode);
    set_nlink(inode, 2);
    drop_nlink(inode);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    drop_nlink(inode);
    KEXPECT_EQ(inode->i_nlink, 0);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
    clear_nlink(inode);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1, "already 0: counted once");
    inode->i_state |= I_LINKABLE;
    inc_nlink(inode);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    set_nlink(inode, 0);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
    set_nlink(inode, 3);
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    clear_nlink(inode);
    iput(inode);    // destroying an unlinked inode gives its count back
    KEXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    kill_sb(sb);
}

KTEST(inode, unmount_releases_or_reports_busy)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *clean = iget_locked(sb, 10);
    struct inode *dirty = iget_locked(sb, 11);
    struct inode *used = iget_locked(sb, 12);
    KASSERT(clean && dirty && used);
    unlock_new_inode(clean);
    unlock_new_inode(dirty);
    unlock_new_inode(used);
    mark_inode_dirty(dirty);
    KEXPECT((dirty->i_state & I_DIRTY) == I_DIRTY);
    KEXPECT(atomic_read(&calls.dirtied) >= 1, "the file system is told");
    iput(clean);
    iput(dirty);
    KEXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1, "a dirty inode is not on the LRU");

    KEXPECT_EQ(invalidate_inodes(sb, false), 1);
    KEXPECT(ilookup5_nowait(sb, 11, [](struct inode *i, void *) { return (int)(i->i_ino == 11); },
                            nullptr) == dirty, "the dirty one stays");
    iput(dirty);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1, "the clean one went");
    KEXPECT_EQ(invalidate_inodes(sb, true), 1, "still busy: one is in use");
    KEXPECT_EQ(atomic_read(&calls.evicted), 2);

    // Released while the super block is going away: freed, not cached.
    sb->s_flags &= ~MS_ACTIVE;
    iput(used);
    KEXPECT_EQ(atomic_read(&calls.evicted), 3);
    kill_sb(sb);
}

// ---- Several CPUs ----

namespace {

// An unmount's evict_inodes held after it found an inode unused, before it
// locks it, while a lookup takes a reference.
struct evict_race {
    struct super_block *sb;
    struct inode *inode;
    struct task_struct *evictor;
    atomic_t held;
    atomic_t go;
    atomic_t done;
};

evict_race *the_evict_race;

void hold_unused(struct inode *inode)
{
    evict_race *r = READ_ONCE(the_evict_race);
    if (!r || current != r->evictor || inode != r->inode)
        return;
    atomic_set(&r->held, 1);
    // Preemptible: on one CPU the lookup runs while this spins.
    (void)spin_until([r] { return atomic_read(&r->go) != 0; }, 60);
}

int evict_unused_thread(void *arg)
{
    auto *r = (evict_race *)arg;
    evict_inodes(r->sb);
    atomic_set(&r->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A lookup that takes a reference between evict_inodes' first look at the
// count and its lock keeps the inode: it is not evicted under the holder.
KTEST(inode, unmount_leaves_an_inode_looked_up_meanwhile)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    struct inode *inode = iget_locked(sb, 77);
    KASSERT(inode);
    unlock_new_inode(inode);
    iput(inode);
    KEXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1, "cached unused");
    sb->s_flags &= ~MS_ACTIVE;

    static evict_race r;
    r = {};
    r.sb = sb;
    r.inode = inode;
    struct task_struct *t = kthread_create(evict_unused_thread, &r, "ievunused");
    KASSERT(!IS_ERR(t));
    r.evictor = t;
    WRITE_ONCE(the_evict_race, &r);
    WRITE_ONCE(evict_inodes_unused_hook, hold_unused);
    wake_up_process(t);
    KEXPECT(sleep_until([&] { return atomic_read(&r.held) != 0; }, 60));
    struct inode *found = ilookup(sb, 77);
    KEXPECT(found == inode);
    atomic_set(&r.go, 1);
    KEXPECT(sleep_until([&] { return atomic_read(&r.done) != 0; }, 60));
    kthread_stop(t);
    WRITE_ONCE(evict_inodes_unused_hook, nullptr);
    WRITE_ONCE(the_evict_race, nullptr);

    bool kept = atomic_read(&calls.evicted) == 0;
    KEXPECT(kept, "evicted while referenced");
    if (!kept)
        return;     // the inode is gone; touching it would fault
    KEXPECT(!(inode->i_state & I_FREEING));
    // The holder's last reference frees it, the super block being inactive.
    iput(found);
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    kill_sb(sb);
}

namespace {

struct race {
    struct super_block *sb;
    atomic_t go;
    struct inode *got[2];
    atomic_t done;
};

struct race_arg {
    race *r;
    int idx;
};

int iget_thread(void *arg)
{
    auto *a = (struct race_arg *)arg;
    while (!atomic_read(&a->r->go))
        cpu_relax();
    struct inode *inode = iget_locked(a->r->sb, 4242);
    if (inode && (inode->i_state & I_NEW)) {
        // The winner fills it slowly; the loser must wait for it.
        msleep(20);
        inode->i_mode = S_IFREG | 0600;
        unlock_new_inode(inode);
    }
    a->r->got[a->idx] = inode;
    atomic_inc(&a->r->done);
    return locking_ktest::wait_for_stop();
}

void slow_evict(struct inode *inode)
{
    atomic_inc(&calls.evicted);
    msleep(50);
    clear_inode(inode);
}

const struct super_operations slow_sops = { .evict_inode = slow_evict };

struct evict_arg {
    struct inode *inode;
    atomic_t started;
};

int evict_thread(void *arg)
{
    auto *e = (struct evict_arg *)arg;
    atomic_set(&e->started, 1);
    clear_nlink(e->inode);
    iput(e->inode);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(inode, racing_igets_end_with_one_inode)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    for (int round = 0; round < 8; round++) {
        race r = {};
        r.sb = sb;
        race_arg args[2] = { { &r, 0 }, { &r, 1 } };
        struct task_struct *t[2];
        for (int i = 0; i < 2; i++) {
            t[i] = kthread_run(iget_thread, &args[i], "iget/%d", i);
            KASSERT(!IS_ERR(t[i]));
        }
        atomic_set(&r.go, 1);
        while (atomic_read(&r.done) < 2)
            msleep(1);
        kthread_stop(t[0]);
        kthread_stop(t[1]);
        KEXPECT(r.got[0] && r.got[0] == r.got[1], "round %d", round);
        KEXPECT(r.got[0] && !(r.got[0]->i_state & I_NEW) && r.got[0]->i_mode == (S_IFREG | 0600));
        KEXPECT_EQ(atomic_read(&r.got[0]->i_count), 2);
        clear_nlink(r.got[0]);
        iput(r.got[0]);
        iput(r.got[1]);
        KEXPECT(ilookup(sb, 4242) == nullptr);
    }
    kill_sb(sb);
}

KTEST(inode, lookup_waits_out_a_dying_inode)
{
    struct super_block *sb = new_sb();
    KASSERT(sb);
    sb->s_op = &slow_sops;
    struct inode *inode = iget_locked(sb, 900);
    KASSERT(inode);
    unlock_new_inode(inode);

    evict_arg e = { inode, {} };
    struct task_struct *t = kthread_run(evict_thread, &e, "ievict");
    KASSERT(!IS_ERR(t));
    while (!atomic_read(&e.started))
        msleep(1);
    // Let the evictor reach its slow file-system step.
    while (atomic_read(&calls.evicted) == 0)
        msleep(1);
    struct inode *found = ilookup(sb, 900);
    KEXPECT(found == nullptr, "never the dying inode");
    KEXPECT_EQ(atomic_read(&calls.evicted), 1);
    iput(found);
    kthread_stop(t);

    // And a new one of that number can be made at once.
    struct inode *fresh = iget_locked(sb, 900);
    KASSERT(fresh);
    KEXPECT(fresh->i_state & I_NEW);
    unlock_new_inode(fresh);
    clear_nlink(fresh);
    iput(fresh);
    kill_sb(sb);
}

namespace {

struct truncater {
    struct path path;
    long result;
    atomic_t done;
};

// Truncates as a writer who may not keep a set-user-ID bit.
int truncate_without_fsetid(void *p)
{
    auto *t = (truncater *)p;
    struct cred *cred = prepare_creds();
    if (cred) {
        cap_lower(cred->cap_effective, CAP_FSETID);
        const struct cred *old = override_creds(cred);
        t->result = vfs_truncate(&t->path, 0);
        revert_creds(old);
        put_cred(cred);
    } else {
        t->result = -ENOMEM;
    }
    atomic_inc(&t->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The owner makes a file set-user-ID while a truncation by another writer
// waits for the inode's lock: the truncation, changing the contents after
// the bit was set, must drop it, so the question belongs under that lock.
KTEST(inode, truncate_drops_a_set_user_id_bit_set_while_it_waits)
{
    ktest_fs::mounted_fs fs("/ktest_trunc", "tmpfs");
    KASSERT(fs.ok());
    struct file *f = filp_open("/ktest_trunc/f", O_CREAT | O_RDWR, 0755);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    flush_delayed_fput();
    static truncater t;
    t.result = 1;
    atomic_set(&t.done, 0);
    KASSERT(kern_path("/ktest_trunc/f", LOOKUP_FOLLOW, &t.path) == 0);
    struct inode *inode = t.path.dentry->d_inode;

    mutex_lock(&inode->i_mutex);
    struct task_struct *task = kthread_run(truncate_without_fsetid, &t, "ktest_trunc");
    KASSERT(!IS_ERR(task));
    locking_ktest::wait_until_blocked_on_or_done(task, &inode->i_mutex.lock, &t.done);
    struct iattr ia = {};
    ia.ia_valid = ATTR_MODE;
    ia.ia_mode = (umode_t)(inode->i_mode | S_ISUID);
    KEXPECT_EQ(notify_change(t.path.dentry, &ia, nullptr), 0);
    mutex_unlock(&inode->i_mutex);

    KEXPECT(sleep_until([&] { return atomic_read(&t.done) != 0; }, 30), "the truncation ended");
    KEXPECT_EQ(t.result, 0L);
    KEXPECT(!(inode->i_mode & S_ISUID), "mode %o", (unsigned)inode->i_mode);
    kthread_stop(task);
    path_put(&t.path);
}
