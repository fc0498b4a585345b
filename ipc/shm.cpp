// System V shared memory: segments live on unlinked in-memory (or
// huge-page) files; attaching maps a wrapper file that counts attachments,
// so a segment marked for removal lives until its last detach.
#include <tovra/shm.h>
#include <tovra/ipc_namespace.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/shmem_fs.h>
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/path.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/nsproxy.h>
#include <tovra/resource.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/auditsc.h>

namespace {

// Private data of each attachment file.
struct shm_file_data {
    // Opening and closing an area look the segment up again by this number rather than keep a
    // pointer to it.
    int id;
    // Holds a namespace reference, taken in do_shmat and dropped in shm_release, so the lookups in
    // shm_open and shm_close have a live table to search.
    ipc_namespace *ns;
    struct file *file;
    // The backing file's own area operations, saved by shm_mmap before it installs shm_vm_ops.
    // Faults go through these.
    const vm_operations_struct *vm_ops;
};

shm_file_data *shm_file_data_of(file *f) { return (shm_file_data *)f->private_data; }

ipc_namespace *cur_ns() { return current->nsproxy->ipc_ns; }
ipc_ids *shm_ids(ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }

using shm_of = decltype(&ipc_object_of<shmid_kernel, &shmid_kernel::shm_perm>);
// Turns the embedded permission part back into its segment. Callers test the result with IS_ERR,
// so an error pointer has to come through the conversion still recognisable.
constexpr shm_of shm_object = ipc_object_of<shmid_kernel, &shmid_kernel::shm_perm>;

// Takes a table slot, as SHM_STAT does, whereas the checking variant below takes a full
// identifier. Neither locks the segment, so the caller stays inside an RCU section while it uses
// the result.
shmid_kernel *shm_obtain_object(ipc_namespace *ns, int id)
{
    return shm_object(ipc_obtain_object(shm_ids(ns), id));
}

shmid_kernel *shm_obtain_object_check(ipc_namespace *ns, int id)
{
    return shm_object(ipc_obtain_object_check(shm_ids(ns), id));
}

// On success the caller holds both the segment's lock and an RCU section, and ipc_unlock ends
// both. On an error pointer there is nothing to unlock.
shmid_kernel *shm_lock(ipc_namespace *ns, int id)
{
    return shm_object(ipc_lock(shm_ids(ns), id));
}

// Frees the security data before the memory that points to it. Use it once security_shm_alloc has
// succeeded; before that, plain ipc_rcu_free is the right callback.
void shm_rcu_free(callback_head *head)
{
    auto *shp = (shmid_kernel *)ipc_rcu_to_obj(head);
    security_shm_free(shp);
    ipc_rcu_free(head);
}

// Rounds up to whole pages: with 4096-byte pages, 1 and 4096 give 1, and 4097 gives 2. A size
// within a page of the type's maximum wraps to 0, which newseg has to catch.
unsigned long seg_pages(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

} // namespace

extern "C" {

// Called with the table's rwsem for writing and the segment locked.
static void shm_destroy(ipc_namespace *ns, shmid_kernel *shp)
{
    file *shm_file = shp->shm_file;
    // Clearing the pointer under the lock shows later lock holders that the file is gone; the
    // local copy carries it through the teardown below.
    shp->shm_file = nullptr;
    ns->shm_tot -= seg_pages(shp->shm_segsz);
    ipc_rmid(shm_ids(ns), &shp->shm_perm);
    // The file work that follows runs without the lock. The segment's memory stays until the
    // reference is dropped at the end, so mlock_user can still be read.
    ipc_unlock(&shp->shm_perm);
    if (!is_file_hugepages(shm_file))
        shmem_lock(shm_file, 0, shp->mlock_user);
    else if (shp->mlock_user)
        user_shm_unlock((size_t)i_size_read(file_inode(shm_file)), shp->mlock_user);
    fput(shm_file);
    // Drops the reference last; the memory goes through shm_rcu_free, so readers still inside an
    // RCU section don't lose it under their feet.
    ipc_rcu_putref(shp, shm_rcu_free);
}

} // extern "C"

namespace {

// No attachment may be left, and either the namespace forces removal or the segment was marked
// with SHM_DEST. An unmarked segment with no attachments otherwise lives on.
bool shm_may_destroy(ipc_namespace *ns, shmid_kernel *shp)
{
    return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// Under rwsem for writing, with the segment locked; destroys or unlocks.
void shm_put_locked(ipc_namespace *ns, shmid_kernel *shp)
{
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        ipc_unlock(&shp->shm_perm);
}

} // namespace

extern "C" {

// Runs for a new mapping through shm_mmap, and from the memory manager when an area is duplicated,
// as by fork or a split. The count is therefore of areas, not of shmat calls.
static void shm_open(vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(vma->vm_file);
    shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);
    // Attached segments are never destroyed, so the lookup cannot fail.
    if (IS_ERR(shp))
        return;
    shp->shm_atim = (time_t)get_seconds();
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_nattch++;
    ipc_unlock(&shp->shm_perm);
}


static void shm_close(vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(vma->vm_file);
    ipc_namespace *ns = sfd->ns;
    // The write lock is taken before the count is known, because this detach may be the last one
    // and shm_destroy needs it. The segment's lock nests inside it.
    down_write(&shm_ids(ns)->rwsem);
    shmid_kernel *shp = shm_lock(ns, sfd->id);
    if (!IS_ERR(shp)) {
        shp->shm_lprid = task_tgid_vnr(current);
        shp->shm_dtim = (time_t)get_seconds();
        shp->shm_nattch--;
        shm_put_locked(ns, shp);
    }
    up_write(&shm_ids(ns)->rwsem);
}


static int shm_fault(vm_area_struct *vma, vm_fault *vmf)
{
    return shm_file_data_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}


extern const vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
};


// Lets the backing file set up the area, then puts shm_vm_ops in front of the operations it
// installed. The order matters: saving vm_ops before the backing mmap would lose the real fault
// handler.
static int shm_mmap(file *f, vm_area_struct *vma)
{
    shm_file_data *sfd = shm_file_data_of(f);
    int ret = sfd->file->f_op->mmap(sfd->file, vma);
    if (ret)
        return ret;
    sfd->vm_ops = vma->vm_ops;
    vma->vm_ops = &shm_vm_ops;
    // The memory manager does not call open for a fresh mapping, so the attachment is counted
    // here. Its later close then has a matching increment.
    shm_open(vma);
    return 0;
}


// Runs when the last reference to the attachment file goes, after its areas are closed, since each
// of them holds one. Until then shm_close still needs the private data and the namespace.
static int shm_release(inode *, file *f)
{
    shm_file_data *sfd = shm_file_data_of(f);
    put_ipc_ns(sfd->ns);
    kfree(sfd);
    f->private_data = nullptr;
    return 0;
}


static int shm_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    shm_file_data *sfd = shm_file_data_of(f);
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}


static long shm_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
    shm_file_data *sfd = shm_file_data_of(f);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(f, mode, offset, len);
}


static unsigned long shm_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
                                    unsigned long pgoff, unsigned long flags)
{
    shm_file_data *sfd = shm_file_data_of(f);
    return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

} // extern "C"

namespace {

loff_t shm_llseek(file *, loff_t offset, int) { return offset; }

} // namespace

extern "C" {
extern const struct file_operations shm_file_operations = {
    .llseek = shm_llseek,
    .mmap = shm_mmap,
    .open = nullptr,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

// The address of this table also serves as the mark of a huge-page attachment, which
// is_file_shm_hugepages compares. It adds get_unmapped_area so that the backing file picks an
// address fit for its page size.
extern const struct file_operations shm_file_operations_huge = {
    .llseek = shm_llseek,
    .mmap = shm_mmap,
    .open = nullptr,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

bool is_file_shm_hugepages(struct file *file)
{
    return file->f_op == &shm_file_operations_huge;
}
}

extern "C" {

// Checks the limits, builds the segment and its file, and enters it in the table last. Returns the
// new identifier or a negative error; each failure after the allocation gives back what was
// obtained up to then.
static int newseg(ipc_namespace *ns, ipc_params *params)
{
    key_t key = params->key;
    int shmflg = params->flg;
    size_t size = params->u.size;
    if (size < SHMMIN || size > ns->shm_ctlmax)
        return -EINVAL;
    unsigned long numpages = seg_pages(size);
    // Catches the wrap in seg_pages: a size near the maximum gives 0 pages, and 0 bytes is less
    // than the size asked for.
    if (numpages << PAGE_SHIFT < size)
        return -ENOSPC;
    // The first test catches a sum that wraps round, which would otherwise pass as a small total.
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
        return -ENOSPC;
    auto *shp = (shmid_kernel *)ipc_rcu_alloc(sizeof(shmid_kernel));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = key;
    shp->shm_perm.mode = (umode_t)(shmflg & 0777);
    shp->shm_perm.security = nullptr;
    shp->mlock_user = nullptr;
    if (int error = security_shm_alloc(shp); error) {
        // No security data exists yet, so the callback is ipc_rcu_free. The later failures use
        // shm_rcu_free, which releases that data too.
        ipc_rcu_putref(shp, ipc_rcu_free);
        return error;
    }
    // Four letters, eight hex digits and the terminator make 13 bytes: key 0x1234 gives
    // SYSV00001234.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", (unsigned)key);
    file *f;
    size_t hugesize = size;
    if (shmflg & SHM_HUGETLB) {
        int log2 = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
        // The flag bits hold the base-2 logarithm of the page size: 21 asks for 2 MiB pages, 0 for
        // the default size. From 32 up the request is refused without a shift.
        hstate *hs = !log2 ? &default_hstate : log2 < 32 ? size_to_hstate(1UL << log2) : nullptr;
        if (!hs) {
            ipc_rcu_putref(shp, shm_rcu_free);
            return -EINVAL;
        }
        // The file covers whole huge pages: mappings of it must.
        hugesize = ALIGN(size, huge_page_size(hs));
        unsigned long acctflag = (shmflg & SHM_NORESERVE) ? VM_NORESERVE : 0;
        f = hugetlb_file_setup(name, hugesize, acctflag, &shp->mlock_user, HUGETLB_SHMFS_INODE,
                               log2);
    } else {
        unsigned long acctflag = 0;
        // Under strict overcommit the request to skip the reservation is ignored, and the whole
        // segment is accounted.
        if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
            acctflag = VM_NORESERVE;
        f = shmem_file_setup(name, (loff_t)size, acctflag);
    }
    if (IS_ERR(f)) {
        ipc_rcu_putref(shp, shm_rcu_free);
        return (int)PTR_ERR(f);
    }
    // Complete before it enters the table: a stat by slot reads it there
    // without its lock.
    shp->shm_cprid = task_tgid_vnr(current);
    shp->shm_lprid = 0;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = (time_t)get_seconds();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    shp->shm_file = f;
    shp->shm_creator = current;
    int id = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (id < 0) {
        // The set-up of a huge-page file may have charged locked memory to a user. The charge was
        // for the rounded size, so the same size is given back, not the one the caller asked for.
        if (is_file_hugepages(f) && shp->mlock_user)
            user_shm_unlock(hugesize, shp->mlock_user);
        fput(f);
        ipc_rcu_putref(shp, shm_rcu_free);
        return id;
    }
    // Map listings show the segment identifier as the mapping's inode.
    file_inode(f)->i_ino = (unsigned long)shp->shm_perm.id;
    ns->shm_tot += numpages;
    // The identifier is read while the lock is held; after the unlock another task may remove the
    // segment.
    int error = shp->shm_perm.id;
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    return error;
}

} // extern "C"

namespace {

int shm_security(kern_ipc_perm *ipcp, int shmflg)
{
    return security_shm_associate(container_of(ipcp, shmid_kernel, shm_perm), shmflg);
}

// An existing segment must be at least as large as the request: asking for 8192 bytes of a
// 4096-byte segment fails, while asking for 0 accepts any size.
int shm_more_checks(kern_ipc_perm *ipcp, ipc_params *params)
{
    if (container_of(ipcp, shmid_kernel, shm_perm)->shm_segsz < params->u.size)
        return -EINVAL;
    return 0;
}

// Called with the table's rwsem for writing and the segment locked.
void do_shm_rmid(ipc_namespace *ns, kern_ipc_perm *ipcp)
{
    auto *shp = container_of(ipcp, shmid_kernel, shm_perm);
    if (shp->shm_nattch) {
        // Attached areas keep working; shm_put_locked sees the mark when the count falls to 0 and
        // destroys the segment then.
        shp->shm_perm.mode |= SHM_DEST;
        shp->shm_perm.key = IPC_PRIVATE;    // the key is free for new segments
        ipc_unlock(&shp->shm_perm);
    } else {
        shm_destroy(ns, shp);
    }
}

// Adds to the caller's totals rather than setting them, in base pages. A huge-page file's cache
// counts huge pages, so 3 of them at 512 base pages each add 1536, and nothing is added for swap.
void shm_add_rss_swap(shmid_kernel *shp, unsigned long *rss, unsigned long *swp)
{
    inode *ino = file_inode(shp->shm_file);
    if (is_file_hugepages(shp->shm_file)) {
        hstate *h = hstate_file(shp->shm_file);
        *rss += pages_per_huge_page(h) * ino->i_mapping->nrpages;
    } else {
        shmem_inode_info *info = SHMEM_I(ino);
        spin_lock(&info->lock);
        *rss += ino->i_mapping->nrpages;
        *swp += info->swapped;
        spin_unlock(&info->lock);
    }
}

// The lambda fills the old, narrower layout. Its 16-bit fields keep the low bits: a process number
// of 70000 is reported as 4464.
long copy_shmid_to_user(user_ptr<void> buf, shmid64_ds *in, int version)
{
    return ipc_copy_status_out<shmid64_ds, shmid_ds>(buf, in, version, [in](shmid_ds &out) {
        ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
        out.shm_segsz = (s32)in->shm_segsz;
        out.shm_atime = in->shm_atime;
        out.shm_dtime = in->shm_dtime;
        out.shm_ctime = in->shm_ctime;
        out.shm_cpid = (u16)in->shm_cpid;
        out.shm_lpid = (u16)in->shm_lpid;
        out.shm_nattch = (u16)in->shm_nattch;
    });
}

// From the old layout just the owner, group and mode are taken over; the caller hands nothing but
// shm_perm on to ipc_update_perm.
long copy_shmid_from_user(shmid64_ds *out, user_ptr<void> buf, int version)
{
    return ipc_copy_status_in<shmid64_ds, shmid_ds>(out, buf, version, [out](const shmid_ds &in) {
        out->shm_perm.uid = in.shm_perm.uid;
        out->shm_perm.gid = in.shm_perm.gid;
        out->shm_perm.mode = in.shm_perm.mode;
    });
}

long copy_shminfo_to_user(user_ptr<void> buf, shminfo64 *in, int version)
{
    return ipc_copy_status_out<shminfo64, shminfo>(buf, in, version, [in](shminfo &out) {
        // The old field is a signed 32-bit number, so a larger limit is shown as INT_MAX instead
        // of turning negative.
        out.shmmax = in->shmmax > INT_MAX ? INT_MAX : (s32)in->shmmax;
        out.shmmin = (s32)in->shmmin;
        out.shmmni = (s32)in->shmmni;
        out.shmseg = (s32)in->shmseg;
        out.shmall = (s32)in->shmall;
    });
}

long shmctl_down(ipc_namespace *ns, int shmid, int cmd, user_ptr<void> buf, int version)
{
    shmid64_ds shmid64;
    // The user's data is copied before any lock is taken, as the copy may fault and sleep, which
    // an RCU section does not allow.
    if (cmd == IPC_SET && copy_shmid_from_user(&shmid64, buf, version))
        return -EFAULT;
    down_write(&shm_ids(ns)->rwsem);
    rcu_read_lock();
    long err;
    kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        auto *shp = container_of(ipcp, shmid_kernel, shm_perm);
        err = security_shm_shmctl(shp, cmd);
        if (err)
            goto out_unlock1;
        if (cmd == IPC_RMID) {
            ipc_lock_object(&shp->shm_perm);
            do_shm_rmid(ns, ipcp);      // unlocks and leaves RCU
            // Skips rcu_read_unlock, which would otherwise run a second time. The result is the 0
            // left in err by the security check.
            goto out_up;
        }
        ipc_lock_object(&shp->shm_perm);
        err = ipc_update_perm(&shmid64.shm_perm, ipcp);
        if (!err)
            shp->shm_ctim = (time_t)get_seconds();
        ipc_unlock_object(&shp->shm_perm);
    }
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&shm_ids(ns)->rwsem);
    return err;
}

// Answers the queries without the segment's lock. The two INFO commands return the highest slot in
// use; SHM_STAT returns the identifier found in a slot, and IPC_STAT returns 0.
long shmctl_nolock(ipc_namespace *ns, int shmid, int cmd, int version, user_ptr<void> buf)
{
    long err;
    if (cmd == IPC_INFO) {
        if ((err = security_shm_shmctl(nullptr, cmd)))
            return err;
        shminfo64 info = {};
        info.shmmni = info.shmseg = (u32)ns->shm_ctlmni;
        info.shmmax = (u32)ns->shm_ctlmax;
        info.shmall = (u32)ns->shm_ctlall;
        info.shmmin = SHMMIN;
        if (copy_shminfo_to_user(buf, &info, version))
            return -EFAULT;
        down_read(&shm_ids(ns)->rwsem);
        err = ipc_get_maxid(shm_ids(ns));
        up_read(&shm_ids(ns)->rwsem);
        // An empty table has no highest slot and gives a negative number, which is reported as 0
        // and not as an error.
        return err < 0 ? 0 : err;
    }
    if (cmd == SHM_INFO) {
        if ((err = security_shm_shmctl(nullptr, cmd)))
            return err;
        shm_info info = {};
        unsigned long rss = 0, swp = 0;
        down_read(&shm_ids(ns)->rwsem);
        info.used_ids = shm_ids(ns)->in_use;
        ipc_for_each(shm_ids(ns), [&](kern_ipc_perm *ipc) {
            shm_add_rss_swap(shm_object(ipc), &rss, &swp);
        });
        info.shm_rss = (u32)rss;
        info.shm_swp = (u32)swp;
        info.shm_tot = (u32)ns->shm_tot;
        err = ipc_get_maxid(shm_ids(ns));
        up_read(&shm_ids(ns)->rwsem);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return err < 0 ? 0 : err;
    }
    // IPC_STAT, SHM_STAT
    shmid64_ds tbuf = {};
    long result = 0;
    rcu_read_lock();
    shmid_kernel *shp;
    if (cmd == SHM_STAT) {
        // Here shmid is a slot index, which lets a caller walk from 0 to the number returned by
        // SHM_INFO. The full identifier goes back as the result.
        shp = shm_obtain_object(ns, shmid);
        if (!IS_ERR(shp))
            result = shp->shm_perm.id;
    } else {
        shp = shm_obtain_object_check(ns, shmid);
    }
    if (IS_ERR(shp)) {
        err = PTR_ERR(shp);
        goto out_unlock;
    }
    err = -EACCES;
    if (ipcperms(ns, &shp->shm_perm, 0444))
        goto out_unlock;
    err = security_shm_shmctl(shp, cmd);
    if (err)
        goto out_unlock;
    kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
    tbuf.shm_segsz = (u32)shp->shm_segsz;
    tbuf.shm_atime = (u32)shp->shm_atim;
    tbuf.shm_dtime = (u32)shp->shm_dtim;
    tbuf.shm_ctime = (u32)shp->shm_ctim;
    tbuf.shm_cpid = (u32)shp->shm_cprid;
    tbuf.shm_lpid = (u32)shp->shm_lprid;
    tbuf.shm_nattch = (u32)shp->shm_nattch;
    // Everything needed is in tbuf by now. The section ends before the copy to the user, which may
    // sleep.
    rcu_read_unlock();
    if (copy_shmid_to_user(buf, &tbuf, version))
        return -EFAULT;
    return result;
out_unlock:
    rcu_read_unlock();
    return err;
}

long shmctl_lock(ipc_namespace *ns, int shmid, int cmd)
{
    rcu_read_lock();
    shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
    long err;
    if (IS_ERR(shp)) {
        err = PTR_ERR(shp);
        goto out_unlock1;
    }
    audit_ipc_obj(&shp->shm_perm);
    err = security_shm_shmctl(shp, cmd);
    if (err)
        goto out_unlock1;
    ipc_lock_object(&shp->shm_perm);
    // A removal can run between the lookup and the lock. Past this check, shm_file cannot be
    // cleared while the lock is held.
    if (!ipc_valid_object(&shp->shm_perm)) {
        err = -EIDRM;
        goto out_unlock0;
    }
    if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
        kuid_t euid = current_euid();
        if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid)) {
            err = -EPERM;
            goto out_unlock0;
        }
        // A caller without the capability and with a zero limit may not lock, but an owner or
        // creator may still unlock.
        if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
            err = -EPERM;
            goto out_unlock0;
        }
    }
    {
        file *shm_file = shp->shm_file;
        err = 0;
        // For huge-page segments both commands succeed and change nothing.
        if (is_file_hugepages(shm_file))
            goto out_unlock0;
        if (cmd == SHM_LOCK) {
            user_struct *user = current_user();
            err = shmem_lock(shm_file, 1, user);
            // Records the user just on the first lock. A repeated SHM_LOCK leaves mlock_user as it
            // was, so the unlock is credited to the user who was charged, whoever asks for it.
            if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
                shp->shm_perm.mode |= SHM_LOCKED;
                shp->mlock_user = user;
            }
            goto out_unlock0;
        }
        if (!(shp->shm_perm.mode & SHM_LOCKED))
            goto out_unlock0;
        shmem_lock(shm_file, 0, shp->mlock_user);
        shp->shm_perm.mode &= ~SHM_LOCKED;
        shp->mlock_user = nullptr;
        // Once the lock is dropped the segment may be destroyed and its file reference with it.
        // This extra reference keeps the mapping alive through shmem_unlock_mapping, which runs
        // outside the lock.
        get_file(shm_file);
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        shmem_unlock_mapping(shm_file->f_mapping);
        fput(shm_file);
        return 0;
    }
out_unlock0:
    ipc_unlock_object(&shp->shm_perm);
out_unlock1:
    rcu_read_unlock();
    return err;
}

} // namespace

extern "C" {

static int sysvipc_shm_proc_show(seq_file *s, void *it)
{
    user_namespace *user_ns = current_user_ns();
    auto *shp = (shmid_kernel *)it;
    unsigned long rss = 0, swp = 0;
    shm_add_rss_swap(shp, &rss, &swp);
    // The columns follow the heading given in shm_init, so change the two together. Owner numbers
    // are translated for the reader's user namespace, and the page counts are turned into bytes at
    // the end.
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
               shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz,
               shp->shm_cprid, shp->shm_lprid, shp->shm_nattch,
               from_kuid_munged(user_ns, shp->shm_perm.uid),
               from_kgid_munged(user_ns, shp->shm_perm.gid),
               from_kuid_munged(user_ns, shp->shm_perm.cuid),
               from_kgid_munged(user_ns, shp->shm_perm.cgid), (unsigned long)shp->shm_atim,
               (unsigned long)shp->shm_dtim, (unsigned long)shp->shm_ctim, rss * PAGE_SIZE,
               swp * PAGE_SIZE);
    return 0;
}


void shm_init_ns(struct ipc_namespace *ns)
{
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_init_ids(shm_ids(ns));
}

static void do_shm_rmid_ns(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    auto *shp = container_of(ipcp, shmid_kernel, shm_perm);
    // Attachments of a dying namespace's segments stay valid until detach.
    if (shp->shm_nattch) {
        shp->shm_perm.mode |= SHM_DEST;
        shp->shm_perm.key = IPC_PRIVATE;
        ipc_unlock(ipcp);
    } else {
        shm_destroy(ns, shp);
    }
}

void shm_exit_ns(struct ipc_namespace *ns)
{
    // The segments leave the table first; the index that held them is destroyed after that.
    free_ipcs(ns, shm_ids(ns), do_shm_rmid_ns);
    idr_destroy(&shm_ids(ns)->ipcs_idr);
}

void shm_init(void)
{
    ipc_init_proc_interface("sysvipc/shm",
        "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime        rss       swap\n",
        IPC_SHM_IDS, sysvipc_shm_proc_show);
}

// Destroys unattached segments whose creator has exited, if the namespace's setting or their own
// mark allows it. Those with a living creator are left to exit_shm.
void shm_destroy_orphaned(struct ipc_namespace *ns)
{
    down_write(&shm_ids(ns)->rwsem);
    ipc_for_each(shm_ids(ns), [ns](kern_ipc_perm *ipc) {
        shmid_kernel *shp = shm_object(ipc);
        if (shp->shm_creator)
            return;
        // Both are taken by hand because ipc_unlock, reached on either branch, ends the RCU
        // section along with the lock.
        rcu_read_lock();
        ipc_lock_object(ipc);
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            ipc_unlock(ipc);
    });
    up_write(&shm_ids(ns)->rwsem);
}

void exit_shm(struct task_struct *task)
{
    if (!task->nsproxy)
        return;
    ipc_namespace *ns = task->nsproxy->ipc_ns;
    // Spares an exiting task the write lock when the namespace has no segments.
    if (!ns || shm_ids(ns)->in_use == 0)
        return;
    down_write(&shm_ids(ns)->rwsem);
    ipc_for_each(shm_ids(ns), [ns, task](kern_ipc_perm *ipc) {
        shmid_kernel *shp = shm_object(ipc);
        if (shp->shm_creator != task)
            return;
        // Cleared even when nothing is destroyed now: the task structure will go away, and
        // shm_destroy_orphaned recognises orphans by the null. A segment still attached is dealt
        // with at its last detach.
        shp->shm_creator = nullptr;
        if (ns->shm_rmid_forced && shp->shm_nattch == 0) {
            rcu_read_lock();
            ipc_lock_object(ipc);
            shm_destroy(ns, shp);
        }
    });
    up_write(&shm_ids(ns)->rwsem);
}

long sys_shmget(key_t key, size_t size, int shmflg)
{
    // A new segment comes from newseg; the other two vet an existing one found by its key.
    static const ipc_ops shm_ops = {
        .getnew = newseg,
        .associate = shm_security,
        .more_checks = shm_more_checks,
    };
    ipc_namespace *ns = cur_ns();
    ipc_params params = {};
    params.key = key;
    params.flg = shmflg;
    params.u.size = size;
    return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// Returns 0 and stores the address in raddr, or returns a negative error. It holds a temporary
// attachment while it builds the wrapper file and maps it, and drops it on success and failure
// alike.
long do_shmat(int shmid, user_ptr<char> shmaddr, int shmflg, unsigned long *raddr,
              unsigned long shmlba)
{
    if (shmid < 0)
        return -EINVAL;
    unsigned long addr = shmaddr.addr();
    unsigned long flags;
    if (addr) {
        // With an shmlba of 0x1000, address 0x12345 is refused, or becomes 0x12000 if SHM_RND is
        // given.
        if (addr & (shmlba - 1)) {
            if (!(shmflg & SHM_RND))
                return -EINVAL;
            addr &= ~(shmlba - 1);
        }
        flags = MAP_SHARED | MAP_FIXED;
    } else {
        // Replacing existing mappings makes sense just at a given address.
        if (shmflg & SHM_REMAP)
            return -EINVAL;
        flags = MAP_SHARED;
    }
    unsigned long prot;
    int acc_mode;
    fmode_t f_mode;
    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        acc_mode = 0444;
        f_mode = FMODE_READ;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_mode = FMODE_READ | FMODE_WRITE;
    }
    if (shmflg & SHM_EXEC) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }
    ipc_namespace *ns = cur_ns();
    rcu_read_lock();
    shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
    long err;
    if (IS_ERR(shp)) {
        rcu_read_unlock();
        return PTR_ERR(shp);
    }
    if (ipcperms(ns, &shp->shm_perm, (short)acc_mode)) {
        rcu_read_unlock();
        return -EACCES;
    }
    if ((err = security_shm_shmat(shp, (char *)addr, shmflg))) {
        rcu_read_unlock();
        return err;
    }
    ipc_lock_object(&shp->shm_perm);
    if (!ipc_valid_object(&shp->shm_perm)) {
        ipc_unlock(&shp->shm_perm);
        return -EIDRM;
    }
    path p = shp->shm_file->f_path;
    // The wrapper file needs its own reference to the path. Once alloc_file succeeds the file owns
    // it, which is why path_put appears on the two failing branches alone.
    path_get(&p);
    // Keeps the segment from being destroyed once the lock is dropped. For a first attach the
    // count goes 0 to 1 here, to 2 in shm_open, and back to 1 at the end; if the mapping fails it
    // returns to 0.
    shp->shm_nattch++;
    unsigned long size = (unsigned long)i_size_read(p.dentry->d_inode);
    bool huge = is_file_hugepages(shp->shm_file);
    file *backing = shp->shm_file;
    ipc_unlock(&shp->shm_perm);

    file *f = nullptr;
    auto *sfd = (shm_file_data *)kzalloc(sizeof(shm_file_data), GFP_KERNEL);
    if (!sfd) {
        path_put(&p);
        err = -ENOMEM;
        goto out_nattch;
    }
    f = alloc_file(&p, f_mode, huge ? &shm_file_operations_huge : &shm_file_operations);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        kfree(sfd);
        path_put(&p);
        goto out_nattch;
    }
    f->private_data = sfd;
    f->f_mapping = backing->f_mapping;
    sfd->id = shp->shm_perm.id;
    sfd->ns = get_ipc_ns(ns);
    sfd->file = backing;
    sfd->vm_ops = nullptr;
    if ((err = security_mmap_file(f, prot, flags)))
        goto out_fput;
    {
        mm_struct *mm = current->mm;
        down_write(&mm->mmap_sem);
        // Stays 0 on the jumps to invalid, so a refused address is never populated.
        unsigned long populate = 0;
        // MAP_FIXED silently replaces what is mapped there, so without SHM_REMAP any overlap must
        // be refused first. The sum is tested for wrapping before it is used as the end of the
        // range.
        if (addr && !(shmflg & SHM_REMAP)) {
            err = -EINVAL;
            if (addr + size < addr)
                goto invalid;
            if (find_vma_intersection(mm, addr, addr + size))
                goto invalid;
            // The guard area below the stack stays free.
            if (addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
                goto invalid;
        }
        addr = do_mmap_pgoff(f, addr, size, prot, flags, 0, &populate);
        *raddr = addr;
        err = 0;
        if (IS_ERR_VALUE(addr))
            err = (long)addr;
invalid:
        up_write(&mm->mmap_sem);
        // Runs after mmap_sem is released, because mm_populate takes that lock itself.
        if (populate)
            mm_populate(addr, populate);
    }
out_fput:
    // A successful mapping holds its own reference to the file. After a failure this is the last
    // one, and shm_release frees the private data and the namespace reference.
    fput(f);
out_nattch:
    down_write(&shm_ids(ns)->rwsem);
    shp = shm_lock(ns, shmid);
    if (!IS_ERR(shp)) {
        shp->shm_nattch--;
        // If the segment was marked for removal in the meantime and nothing was mapped, this drop
        // is the last detach and destroys it.
        shm_put_locked(ns, shp);
    }
    up_write(&shm_ids(ns)->rwsem);
    return err;
}

long sys_shmat(int shmid, user_ptr<char> shmaddr, int shmflg)
{
    unsigned long ret;
    long err = do_shmat(shmid, shmaddr, shmflg, &ret, SHMLBA);
    // The address travels apart from the error, so do_shmat need not tell a high address from a
    // negative error code.
    return err ? err : (long)ret;
}

// Unmaps every piece left of the attachment that began at this address, since mprotect or a
// partial munmap may have split it. One piece found is enough for success; none gives -EINVAL.
long sys_shmdt(user_ptr<char> shmaddr)
{
    unsigned long addr = shmaddr.addr();
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    mm_struct *mm = current->mm;
    long retval = -EINVAL;
    down_write(&mm->mmap_sem);
    vm_area_struct *vma = find_vma(mm, addr);
    loff_t size = 0;
    while (vma) {
        vm_area_struct *next = vma->vm_next;
        // A piece belongs if its distance from the address, in pages, equals its offset in the
        // file. For address 0x10000, a piece at 0x12000 with offset 2 matches even if the first
        // two pages are gone. An area starting below the address wraps to a huge distance and
        // fails.
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
            // The size is read before the unmapping, which may drop the last attachment and the
            // file with it. It bounds the second loop.
            size = i_size_read(file_inode(shm_file_data_of(vma->vm_file)->file));
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
            retval = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    // Areas end on page boundaries: a 5000-byte segment spans 8192 bytes, and without the rounding
    // its last piece would be missed.
    size = (loff_t)PAGE_ALIGN((unsigned long)size);
    while (vma && (loff_t)(vma->vm_end - addr) <= size) {
        // Fetched first, because do_munmap frees the area. Each unmapped piece goes through
        // shm_close, which takes the table's rwsem inside mmap_sem.
        vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff)
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
        vma = next;
    }
    up_write(&mm->mmap_sem);
    return retval;
}

long sys_shmctl(int shmid, int cmd, user_ptr<void> buf)
{
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    // Strips the layout flag from cmd as well as returning the version, so it must run before the
    // switch compares cmd.
    int version = ipc_parse_version(&cmd);
    ipc_namespace *ns = cur_ns();
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
    case SHM_STAT:
    case IPC_STAT:
        return shmctl_nolock(ns, shmid, cmd, version, buf);
    case IPC_RMID:
    case IPC_SET:
        return shmctl_down(ns, shmid, cmd, buf, version);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return shmctl_lock(ns, shmid, cmd);
    default:
        return -EINVAL;
    }
}

} // extern "C"
