// The identifier tables under message queues, semaphore sets and shared
// memory: slot allocation with sequence numbers, lookup by key under the
// table's rwsem, permission checks, lock-free lookup by identifier under
// RCU, and objects freed only after a grace period.
#include <tovra/ipc.h>
#include <tovra/ipc_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/nsproxy.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/auditsc.h>

namespace {

// In front of every object, so that the object starts a cache line of its own.
struct alignas(64) ipc_rcu {
    struct callback_head rcu;
    // Starts at 1 for the creator; the put that brings it to 0 queues the RCU callback.
    atomic_t refcount;
};

// Valid only for pointers that came from ipc_rcu_alloc, since it steps back over the header placed
// there.
ipc_rcu *container_of_obj(void *obj) { return (ipc_rcu *)obj - 1; }

// The first object whose key matches, locked; NULL when none.
kern_ipc_perm *ipc_findkey(ipc_ids *ids, key_t key)
{
    // Counting the objects met ends the scan early: with in_use 2 and slots 0 and 5 filled, it
    // stops after slot 5. The caller holds the rwsem so that in_use and the slots agree.
    int total = 0;
    for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
        auto *ipc = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, id);
        if (!ipc)
            continue;
        total++;
        if (ipc->key != key)
            continue;
        // Both the RCU read lock and the object lock stay held on return; the caller drops them
        // with ipc_unlock.
        rcu_read_lock();
        ipc_lock_object(ipc);
        return ipc;
    }
    return nullptr;
}

int ipc_check_perms(ipc_namespace *ns, kern_ipc_perm *ipcp, const ipc_ops *ops,
                    ipc_params *params)
{
    // Turns the bare -1 of ipcperms into -EACCES. When associate also agrees, the result is the
    // full identifier, sequence part included, not the slot.
    if (ipcperms(ns, ipcp, (short)params->flg))
        return -EACCES;
    int err = ops->associate(ipcp, params->flg);
    return err ? err : ipcp->id;
}

} // namespace

extern "C" {

void ipc_init_ids(struct ipc_ids *ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    // A negative next_id means no particular identifier is requested, so ipc_addid chooses both
    // slot and sequence number itself.
    ids->next_id = -1;
    init_rwsem(&ids->rwsem);
    idr_init(&ids->ipcs_idr);
}

// Gives the highest used slot, not an identifier, and -1 for an empty table. A full table needs no
// scan, as its last slot must be taken.
int ipc_get_maxid(struct ipc_ids *ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == IPCMNI)
        return IPCMNI - 1;
    int max_id = -1, total = 0;
    for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
        if (idr_find(&ids->ipcs_idr, id)) {
            max_id = id;
            total++;
        }
    }
    return max_id;
}

// Enters a new object under the rwsem held for writing. On success the slot is returned with the
// object's spinlock and the RCU read lock still held, and the caller must release both; on failure
// neither is held.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int size)
{
    if (size > IPCMNI)
        size = IPCMNI;
    if (ids->in_use >= size)
        return -ENOSPC;
    // Memory is set aside here, where sleeping is still allowed, because the allocation below runs
    // under a spinlock and has to use GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    spin_lock_init(&new_perm->lock);
    new_perm->deleted = false;
    new_perm->cuid = new_perm->uid = current_euid();
    new_perm->gid = new_perm->cgid = current_egid();
    rcu_read_lock();
    // Taken before the object can be found, so whoever looks it up early waits on the lock until
    // the creator has finished.
    spin_lock(&new_perm->lock);
    // A requested next_id of 3 * SEQ_MULTIPLIER + 5 starts the search at slot 5 and gives sequence
    // 3. If slot 5 is taken, the next free one above it is used, so the request is a preference,
    // not a guarantee.
    int start = ids->next_id < 0 ? 0 : ids->next_id % SEQ_MULTIPLIER;
    // The slot is reserved empty and filled once the object's identity is
    // complete: lookups by slot take no lock.
    int id = idr_alloc(&ids->ipcs_idr, nullptr, start, IPCMNI, GFP_NOWAIT);
    idr_preload_end();
    if (id < 0) {
        spin_unlock(&new_perm->lock);
        rcu_read_unlock();
        return id;
    }
    if (ids->next_id < 0) {
        new_perm->seq = ids->seq++;     // 16 bits: 65535 wraps to 0
    } else {
        new_perm->seq = (unsigned long)(ids->next_id / SEQ_MULTIPLIER);
        // The request serves one creation only. A failed allocation returns earlier and leaves it
        // pending.
        ids->next_id = -1;
    }
    new_perm->id = ipc_buildid(id, (int)new_perm->seq);
    idr_replace(&ids->ipcs_idr, new_perm, id);
    ids->in_use++;
    return id;
}

// The caller holds the rwsem for writing and the object's lock. Memory is not released here; that
// is left to the reference count.
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm)
{
    idr_remove(&ids->ipcs_idr, perm->id % SEQ_MULTIPLIER);
    ids->in_use--;
    // Lookups take no lock, so someone may already have this pointer and be waiting for its
    // spinlock. The flag tells them, once they get it, that the object is gone.
    perm->deleted = true;
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
           struct ipc_params *params)
{
    // Held for writing across both search and creation; otherwise two callers with the same key
    // could each find nothing and create a duplicate.
    down_write(&ids->rwsem);
    int err;
    // IPC_PRIVATE is never searched for, so each such call makes a new object even without
    // IPC_CREAT.
    if (params->key == IPC_PRIVATE) {
        err = ops->getnew(ns, params);
    } else if (kern_ipc_perm *ipcp = ipc_findkey(ids, params->key); !ipcp) {
        err = (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
    } else {
        if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL))
            err = -EEXIST;
        else if (ops->more_checks && (err = ops->more_checks(ipcp, params)) != 0)
            ;
        else
            err = ipc_check_perms(ns, ipcp, ops, params);
        // Pairs with the locks ipc_findkey left held, on the error results as well as on success.
        ipc_unlock(ipcp);
    }
    up_write(&ids->rwsem);
    return err;
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, short flag)
{
    audit_ipc_obj(perm);
    // Folds the owner, group and other bits of the request into the low three. With mode 0640, a
    // group member asking 0040 requests 4 and is granted 4; asking 0020 requests 2, which is
    // missing, so CAP_IPC_OWNER is needed.
    int requested = (flag >> 6) | (flag >> 3) | flag;
    int granted = perm->mode;
    kuid_t euid = current_euid();
    // Only the first matching class counts: an owner whose own bits are clear is not helped by
    // wider group or other bits.
    if (uid_eq(euid, perm->cuid) || uid_eq(euid, perm->uid))
        granted >>= 6;
    else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
        granted >>= 3;
    if ((requested & ~granted & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return security_ipc_permission(perm, flag);
}

// Needs the RCU read lock or the rwsem around it, and returns the object unlocked. The sequence
// number is not compared, so a stale identifier can yield the slot's newer occupant.
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id)
{
    // The identifier, not its remainder: a negative multiple of the
    // multiplier leaves none and would name slot 0.
    if (id < 0)
        return (kern_ipc_perm *)ERR_PTR(-EINVAL);
    int lid = id % SEQ_MULTIPLIER;
    auto *out = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, lid);
    return out ? out : (kern_ipc_perm *)ERR_PTR(-EINVAL);
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
    kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out))
        return out;
    // A reused slot carries a new sequence number, so an old identifier gets -EIDRM instead of a
    // stranger's object.
    if ((unsigned long)(id / SEQ_MULTIPLIER) != out->seq)
        return (kern_ipc_perm *)ERR_PTR(-EIDRM);
    return out;
}

struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
    rcu_read_lock();
    kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out)) {
        rcu_read_unlock();
        return out;
    }
    spin_lock(&out->lock);
    // The object may have been removed between the lookup and the lock, so validity can only be
    // judged with the lock held. On success both locks stay with the caller.
    if (!ipc_valid_object(out)) {
        spin_unlock(&out->lock);
        rcu_read_unlock();
        return (kern_ipc_perm *)ERR_PTR(-EINVAL);
    }
    return out;
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
    kuid_t uid = make_kuid(current_user_ns(), in->uid);
    kgid_t gid = make_kgid(current_user_ns(), in->gid);
    // An id with no mapping in the caller's user namespace is invalid. Both are checked before
    // anything is written, so a failure leaves the object unchanged.
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    out->uid = uid;
    out->gid = gid;
    // Only the nine permission bits come from the caller: 01600 updated with 0644 becomes 01644.
    out->mode = (umode_t)((out->mode & ~0777) | (in->mode & 0777));
    return 0;
}

// Finds the object and checks that the caller is its owner, its creator or holds CAP_SYS_ADMIN;
// mode bits play no part. The caller holds the RCU read lock and gets the object back unlocked.
// perm is read only for IPC_SET.
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids,
                                             int id, int cmd, struct ipc64_perm *perm,
                                             int extra_perm)
{
    kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
    if (IS_ERR(ipcp))
        return ipcp;
    audit_ipc_obj(ipcp);
    if (cmd == IPC_SET)
        audit_ipc_set_perm((unsigned long)extra_perm, perm->uid, perm->gid, perm->mode);
    kuid_t euid = current_euid();
    if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) ||
        ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return ipcp;
    return (kern_ipc_perm *)ERR_PTR(-EPERM);
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
    struct user_namespace *ns = current_user_ns();
    out->key = in->key;
    // The munged forms cannot fail: an id unmapped in the reader's namespace is shown as the
    // overflow id.
    out->uid = from_kuid_munged(ns, in->uid);
    out->gid = from_kgid_munged(ns, in->gid);
    out->cuid = from_kuid_munged(ns, in->cuid);
    out->cgid = from_kgid_munged(ns, in->cgid);
    out->mode = in->mode;
    out->seq = (u16)in->seq;
}

void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out)
{
    out->key = in->key;
    // The old structure has 16-bit ids, and a larger one becomes the overflow id rather than being
    // cut to some other user's number.
    out->uid = high2lowuid(in->uid);
    out->gid = high2lowgid(in->gid);
    out->cuid = high2lowuid(in->cuid);
    out->cgid = high2lowgid(in->cgid);
    out->mode = in->mode;
    out->seq = in->seq;
}

int ipc_parse_version(int *cmd)
{
    // Strips the flag from the caller's command, so a later switch sees the plain command value.
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return IPC_OLD;
}

void *ipc_alloc(int size)
{
    return size > (int)PAGE_SIZE ? vmalloc((unsigned long)size) : kmalloc((size_t)size, GFP_KERNEL);
}

// size must be the one given to ipc_alloc, because it alone decides which allocator gets the
// memory back.
void ipc_free(void *ptr, int size)
{
    if (size > (int)PAGE_SIZE)
        vfree(ptr);
    else
        kfree(ptr);
}

void *ipc_rcu_alloc(int size)
{
    // The header counts towards the PAGE_SIZE limit, so an object slightly under a page may come
    // from vmalloc.
    int total = (int)sizeof(ipc_rcu) + size;
    auto *out = (ipc_rcu *)ipc_alloc(total);
    if (!out)
        return nullptr;
    atomic_set(&out->refcount, 1);
    return out + 1;
}

// Fails once the count has reached 0, as the free is then already queued and must not be undone.
bool ipc_rcu_getref(void *ptr)
{
    return atomic_inc_not_zero(&container_of_obj(ptr)->refcount);
}

void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head))
{
    ipc_rcu *p = container_of_obj(ptr);
    if (!atomic_dec_and_test(&p->refcount))
        return;
    // Readers under RCU may still hold the pointer, so func runs only after a grace period. It
    // must end by freeing the memory, as ipc_rcu_free does.
    call_rcu(&p->rcu, func);
}

void *ipc_rcu_to_obj(struct callback_head *head)
{
    return container_of(head, ipc_rcu, rcu) + 1;
}

void ipc_rcu_free(struct callback_head *head)
{
    ipc_rcu *p = container_of(head, ipc_rcu, rcu);
    // The size is no longer known here, so the address itself tells which allocator was used.
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
               void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
    down_write(&ids->rwsem);
    ipc_for_each(ids, [ns, free](kern_ipc_perm *perm) {
        rcu_read_lock();
        ipc_lock_object(perm);
        // Called with the object locked and RCU held; nothing here unlocks, so the callback must
        // do so.
        free(ns, perm);
    });
    up_write(&ids->rwsem);
}

} // extern "C"

// ---- /proc/sysvipc ----------------------------------------------------------

namespace {

struct ipc_proc_iter {
    ipc_namespace *ns;
    ipc_proc_iface *iface;
};

// The first object at or above slot pos, locked; *new_pos is its slot + 1.
kern_ipc_perm *sysvipc_find_ipc(ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
    // Counts the objects below pos to see whether any remain. With slots 0 and 5 used, pos 6
    // counts 2 and ends, while pos 1 counts 1 and goes on to slot 5, setting *new_pos to 6.
    int total = 0;
    for (int id = 0; id < pos && id < IPCMNI; id++)
        if (idr_find(&ids->ipcs_idr, id))
            total++;
    if (total >= ids->in_use)
        return nullptr;
    for (; pos < IPCMNI; pos++) {
        auto *ipc = (kern_ipc_perm *)idr_find(&ids->ipcs_idr, (int)pos);
        if (ipc) {
            *new_pos = pos + 1;
            rcu_read_lock();
            ipc_lock_object(ipc);
            return ipc;
        }
    }
    return nullptr;
}

void *sysvipc_proc_next(seq_file *s, void *it, loff_t *pos)
{
    auto *iter = (ipc_proc_iter *)s->private_;
    // The previous object is let go before the next is locked, so the walk holds one object lock
    // at a time. The header token is no object and has no lock.
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock((kern_ipc_perm *)it);
    return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], *pos, pos);
}

void *sysvipc_proc_start(seq_file *s, loff_t *pos)
{
    auto *iter = (ipc_proc_iter *)s->private_;
    ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
    // Released in sysvipc_proc_stop, which seq_file calls even when start returns NULL, so the
    // early returns below keep it held.
    down_read(&ids->rwsem);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position 0 is the header and position n stands for slot n - 1. A read resumed at 6 therefore
    // looks at slot 5 again, or the next used slot if that one has been emptied.
    return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void sysvipc_proc_stop(seq_file *s, void *it)
{
    auto *iter = (ipc_proc_iter *)s->private_;
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock((kern_ipc_perm *)it);
    up_read(&iter->ns->ids[iter->iface->ids].rwsem);
}

int sysvipc_proc_show(seq_file *s, void *it)
{
    auto *iter = (ipc_proc_iter *)s->private_;
    if (it == SEQ_START_TOKEN) {
        seq_puts(s, iter->iface->header);
        return 0;
    }
    return iter->iface->show(s, it);
}

const seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

int sysvipc_proc_open(inode *inode, file *file)
{
    auto *iter = (ipc_proc_iter *)__seq_open_private(file, &sysvipc_proc_seqops,
                                                     sizeof(ipc_proc_iter));
    if (!iter)
        return -ENOMEM;
    iter->iface = (ipc_proc_iface *)PDE_DATA(inode);
    // Pins the opener's namespace until release, so the file keeps showing that one even if the
    // task later switches.
    iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
    return 0;
}

int sysvipc_proc_release(inode *inode, file *file)
{
    auto *s = (seq_file *)file->private_data;
    // Must come before seq_release_private, which frees the iterator that holds the namespace
    // pointer.
    put_ipc_ns(((ipc_proc_iter *)s->private_)->ns);
    return seq_release_private(inode, file);
}

const file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_proc_open,
    .release = sysvipc_proc_release,
};

} // namespace

extern "C" void ipc_init_proc_interface(const char *path, const char *header, int ids,
                                        int (*show)(struct seq_file *, void *))
{
    auto *iface = (ipc_proc_iface *)kmalloc(sizeof(ipc_proc_iface), GFP_KERNEL);
    if (!iface)
        return;
    iface->path = path;
    iface->header = header;
    iface->ids = ids;
    iface->show = show;
    // On success the proc entry keeps iface as its data, and each open reads it back through
    // PDE_DATA; it is freed here only if no entry was made. The path and header strings are kept
    // by pointer and must outlive the entry.
    if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface))
        kfree(iface);
}
