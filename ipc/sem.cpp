// System V semaphore sets: atomic operation arrays with sleeping, the
// per-semaphore and whole-set locks, the wake-up of sleepers after changes,
// the control commands, removal, and undo records applied at exit.
#include <tovra/sem.h>
#include <tovra/ipc_namespace.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/nsproxy.h>
#include <tovra/rculist.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

namespace {

// One sleeping operation array, on the sleeper's stack.
struct sem_queue {
    // Links the entry into one pending list at a time, a semaphore's own or the whole set's.
    list_head list;
    task_struct *sleeper;
    ::sem_undo *undo;
    // Stored when queueing, because another task may complete the operation and sempid must still
    // name the sleeper.
    int pid;
    volatile int status;    // -EINTR while waiting, then the result
    // Points at the sleeper's own buffer in sys_semtimedop, so a waker must not touch it once
    // status is set.
    sembuf *sops;
    // Entries with more than one operation are the ones that complex_count counts.
    int nsops;
    bool alter;
};

} // namespace

namespace {

// Up to 64 operations stay on the stack in sys_semtimedop; longer arrays are allocated.
constexpr int SEMOPM_FAST = 64;
// Up to 256 values, 512 bytes as u16, use the stack buffer in semctl_main, which spares GETALL
// from dropping and retaking the lock.
constexpr int SEMMSL_FAST = 256;

ipc_namespace *cur_ns() { return current->nsproxy->ipc_ns; }
ipc_ids *sem_ids(ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }

sem_array *sem_obtain_object(ipc_namespace *ns, int id)
{
    return ipc_object_of<sem_array, &sem_array::sem_perm>(ipc_obtain_object(sem_ids(ns), id));
}

sem_array *sem_obtain_object_check(ipc_namespace *ns, int id)
{
    return ipc_object_of<sem_array, &sem_array::sem_perm>(ipc_obtain_object_check(sem_ids(ns), id));
}

// The release callback for a set that has its security data. Before that point newary uses the
// plain ipc_rcu_free.
void sem_rcu_free(callback_head *head)
{
    auto *sma = (sem_array *)ipc_rcu_to_obj(head);
    security_sem_free(sma);
    ipc_rcu_free(head);
}

// Moves the whole-set queue back to the semaphores' own queues.
void unmerge_queues(sem_array *sma)
{
    // While an array of several operations sleeps, the changers must stay in one queue. At zero,
    // each entry left there has a single operation, so sops[0] names the queue it belongs to.
    if (sma->complex_count)
        return;
    sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        sem *curr = &sma->sem_base[q->sops[0].sem_num];
        list_add_tail(&q->list, &curr->pending_alter);
    }
    // The entries were relinked without being removed, so the old head still points at them and
    // has to be reset.
    INIT_LIST_HEAD(&sma->pending_alter);
}

// Before a complex operation queues: every per-semaphore changer goes to
// the front of the whole-set queue, later semaphores in front of earlier.
void merge_queues(sem_array *sma)
{
    for (int i = 0; i < sma->sem_nsems; i++)
        list_splice_init(&sma->sem_base[i].pending_alter, &sma->pending_alter);
}

// Waits out the holders of single semaphores by taking and releasing each lock in turn. In
// sem_lock the whole-set lock is already held, so a task that gets a semaphore's lock later finds
// the set locked and backs out. With a non-zero complex_count the single-lock path is closed
// already and the loop isn't needed.
void sem_wait_array(sem_array *sma)
{
    if (sma->complex_count)
        return;
    for (int i = 0; i < sma->sem_nsems; i++) {
        spin_lock(&sma->sem_base[i].lock);
        spin_unlock(&sma->sem_base[i].lock);
    }
}

// The semaphore number whose lock alone is held, or -1 for the whole set.
int sem_lock(sem_array *sma, sembuf *sops, int nsops)
{
    // Callers that want the whole set without an operation array pass a null sops and -1, which
    // also ends up here.
    if (nsops != 1) {
        ipc_lock_object(&sma->sem_perm);
        sem_wait_array(sma);
        return -1;
    }
    sem *s = &sma->sem_base[sops->sem_num];
    if (sma->complex_count == 0) {
        spin_lock(&s->lock);
        // Looked at again with the semaphore's lock in hand: a whole-set holder may have come in,
        // or a complex operation may have gone to sleep, and this lock alone would exclude
        // neither.
        if (!spin_is_locked(&sma->sem_perm.lock)) {
            smp_mb();
            if (sma->complex_count == 0)
                return sops->sem_num;
        }
        spin_unlock(&s->lock);
    }
    // The slow path queues on the whole-set lock. If no complex operation sleeps, it trades that
    // lock for the semaphore's, taking the second before releasing the first so that no gap opens
    // between them. Otherwise it keeps the whole set.
    ipc_lock_object(&sma->sem_perm);
    if (sma->complex_count == 0) {
        spin_lock(&s->lock);
        ipc_unlock_object(&sma->sem_perm);
        return sops->sem_num;
    }
    return -1;
}

} // namespace

extern "C" {

// locknum must be the value the matching sem_lock returned. Releasing the whole set is also the
// moment when merged queues are split up again, if the last complex sleeper has gone.
static void sem_unlock(sem_array *sma, int locknum)
{
    if (locknum == -1) {
        unmerge_queues(sma);
        ipc_unlock_object(&sma->sem_perm);
    } else {
        spin_unlock(&sma->sem_base[locknum].lock);
    }
}

} // extern "C"

namespace {

// Swaps the reference that kept the memory alive during a sleep for the lock. The set may have
// been removed in the meantime, so callers check ipc_valid_object next. They must be inside an RCU
// section, since the put may drop the last reference.
void sem_lock_and_putref(sem_array *sma)
{
    sem_lock(sma, nullptr, -1);
    ipc_rcu_putref(sma, sem_rcu_free);
}

} // namespace

extern "C" {

static int newary(ipc_namespace *ns, ipc_params *params)
{
    int nsems = params->u.nsems;
    if (!nsems)
        return -EINVAL;
    // Both terms may reach the int limit once root raised the limits.
    if ((long long)ns->used_sems + nsems > ns->sc_semmns)
        return -ENOSPC;
    // The limits are root's to raise without bound: the block's size must
    // not wrap.
    if ((size_t)nsems > (INT_MAX - sizeof(sem_array) - alignof(sem)) / sizeof(sem))
        return -ENOMEM;
    // The extra alignof(sem) bytes leave room to round the start of the semaphore array up behind
    // the header.
    int size = (int)(sizeof(sem_array) + sizeof(sem) * (size_t)nsems + alignof(sem));
    auto *sma = (sem_array *)ipc_rcu_alloc(size);
    if (!sma)
        return -ENOMEM;
    memset(sma, 0, (size_t)size);
    sma->sem_perm.mode = (umode_t)(params->flg & 0777);
    sma->sem_perm.key = params->key;
    // On failure there is no security data to release, hence ipc_rcu_free and not sem_rcu_free.
    if (int retval = security_sem_alloc(sma); retval) {
        ipc_rcu_putref(sma, ipc_rcu_free);
        return retval;
    }
    // Complete before it enters the table: lookups by slot take no lock.
    sma->sem_base = (sem *)ALIGN((unsigned long)(sma + 1), alignof(sem));
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sem_base[i].pending_alter);
        INIT_LIST_HEAD(&sma->sem_base[i].pending_const);
        spin_lock_init(&sma->sem_base[i].lock);
    }
    sma->complex_count = 0;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = (time_t)get_seconds();
    int id = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
    if (id < 0) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return id;
    }
    // Counted once the set is in the table; freeary subtracts the same number.
    ns->used_sems += nsems;
    // A successful ipc_addid leaves the set locked and an RCU section open, which these two calls
    // end.
    sem_unlock(sma, -1);
    rcu_read_unlock();
    return sma->sem_perm.id;
}

} // extern "C"

namespace {

int sem_security(kern_ipc_perm *ipcp, int semflg)
{
    return security_sem_associate(container_of(ipcp, sem_array, sem_perm), semflg);
}

// Asking for 0 or 3 semaphores of an existing set of 5 passes, asking for 6 fails.
int sem_more_checks(kern_ipc_perm *ipcp, ipc_params *params)
{
    if (params->u.nsems > container_of(ipcp, sem_array, sem_perm)->sem_nsems)
        return -EINVAL;
    return 0;
}

// 0 applied, 1 must sleep, or a negative errno; nothing stays changed
// unless 0.
int perform_atomic_semop(sem_array *sma, sembuf *sops, int nsops, sem_undo *un, int pid)
{
    sembuf *sop;
    int result;
    // Operations apply one after another, so a later one sees what earlier ones left, even on the
    // same semaphore. With values 2 and 0 and an operation of -1 on each, the first leaves 1, the
    // second would give -1 and blocks, the rollback restores 2, and the result is 1 unless
    // IPC_NOWAIT is set.
    for (sop = sops; sop < sops + nsops; sop++) {
        sem *curr = &sma->sem_base[sop->sem_num];
        int sem_op = sop->sem_op;
        result = curr->semval;
        // A zero operation waits until the value is zero.
        if (!sem_op && result)
            goto would_block;
        result += sem_op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            // The adjustment is the opposite of the operation: taking 1 adds +1, to be given back
            // at exit. It is checked as an int before it is stored as a short.
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                goto out_of_range;
            un->semadj[sop->sem_num] = (short)undo;
        }
        curr->semval = result;
    }
    // sempid is written after the entire array has succeeded, so an attempt that fails or has to
    // sleep leaves it alone.
    sop--;
    while (sop >= sops) {
        sma->sem_base[sop->sem_num].sempid = pid;
        sop--;
    }
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    // The flag of the operation that blocked decides, whatever the others in the array carry.
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    // sop is at the operation that was not applied, so the rollback starts one before it.
    sop--;
    while (sop >= sops) {
        sma->sem_base[sop->sem_num].semval -= sop->sem_op;
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sop->sem_op);
        sop--;
    }
    return result;
}

void wake_up_sem_queue(sem_queue *q, int error)
{
    task_struct *t = q->sleeper;
    // The entry is on the sleeper's stack, and the sleeper may return and even exit as soon as
    // status is set. The reference keeps the task valid for the wake-up.
    get_task_struct(t);
    // The sleeper first reads status without the set's lock, so the writes made on its behalf must
    // be ordered before it.
    smp_wmb();
    q->status = error;      // q may vanish from here on
    wake_up_process(t);
    put_task_struct(t);
}

void unlink_queue(sem_array *sma, sem_queue *q)
{
    list_del(&q->list);
    // Mirrors the increment in sys_semtimedop; the count decides whether sem_lock may use single
    // locks.
    if (q->nsops > 1)
        sma->complex_count--;
}

// Tells whether a completed changer may have made an earlier entry possible. A single changer that
// slept was a decrement, as an increment doesn't wait, so it only lowered the value and the
// entries it passed still can't proceed. With entries on the whole-set queue, or after an array of
// operations, that reasoning fails and the scan starts over.
bool check_restart(sem_array *sma, sem_queue *q)
{
    return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

// Retries the sleepers that wait for zero on one semaphore, or with -1 those on the whole-set
// list. They change no value, so one can't unblock another and a single pass is enough. A negative
// result ends the sleep too, but doesn't count as completed.
int wake_const_ops(sem_array *sma, int semnum)
{
    list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sem_base[semnum].pending_const;
    int semop_completed = 0;
    sem_queue *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        int error = perform_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_up_sem_queue(q, error);
        if (error == 0)
            semop_completed = 1;
    }
    return semop_completed;
}

// A null sops means that any value may have changed, so all semaphores are looked at. The
// whole-set list is tried once at the end and only if a zero was seen, since the arrays on it
// consist of tests for zero.
int do_smart_wakeup_zero(sem_array *sma, sembuf *sops, int nsops)
{
    int semop_completed = 0;
    bool got_zero = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sem_base[num].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, num);
            }
        }
    } else {
        for (int i = 0; i < sma->sem_nsems; i++) {
            if (sma->sem_base[i].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, i);
            }
        }
    }
    if (got_zero)
        semop_completed |= wake_const_ops(sma, -1);
    return semop_completed;
}

// Completes sleeping changers in queue order, for one semaphore or with -1 for the whole-set
// queue. An entry that still has to wait is passed over, so later ones can overtake it.
int update_queue(sem_array *sma, int semnum)
{
    list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sem_base[semnum].pending_alter;
    int semop_completed = 0;
again:
    sem_queue *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        // A semaphore's own queue holds single decrements, none of which can succeed at zero.
        if (semnum != -1 && sma->sem_base[semnum].semval == 0)
            break;
        int error = perform_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart;
        if (error) {
            restart = false;
        } else {
            semop_completed = 1;
            // Done after each completion and not once at the end: the next changer may raise a
            // value that is zero just now, and the tasks waiting for zero would miss it.
            do_smart_wakeup_zero(sma, q->sops, q->nsops);
            restart = check_restart(sma, q);
        }
        // This is the last use of the entry, which is why restart was worked out before it.
        wake_up_sem_queue(q, error);
        if (restart)
            goto again;
    }
    return semop_completed;
}

// Each semaphore has its own time, because the caller may hold that semaphore's lock alone.
// get_semotime puts them together.
void set_semotime(sem_array *sma, sembuf *sops)
{
    sma->sem_base[sops ? sops[0].sem_num : 0].sem_otime = (time_t)get_seconds();
}

// Completes every sleeper that can proceed after a change of values.
void do_smart_update(sem_array *sma, sembuf *sops, int nsops, int otime)
{
    // Waiters for zero go first, before a completed changer can move a value away from zero.
    otime |= do_smart_wakeup_zero(sma, sops, nsops);
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++)
            otime |= update_queue(sma, i);
    } else {
        // Only a raised value can release a decrement. After +2 on semaphore 0 and -1 on semaphore
        // 3, queue 0 alone is retried.
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0)
                otime |= update_queue(sma, sops[i].sem_num);
    }
    // Set if the caller's own operation counts as one or if a sleeper was completed.
    if (otime)
        set_semotime(sma, sops);
}

// Counts operations, not tasks: an array with two decrements of semnum adds 2. An operation with
// IPC_NOWAIT can't be what the task sleeps on, so it is left out.
int check_qop(sem_array *sma, int semnum, sem_queue *q, bool count_zero)
{
    int semcnt = 0;
    for (int i = 0; i < q->nsops; i++) {
        sembuf *sop = &q->sops[i];
        if (sop->sem_num != semnum || (sop->sem_flg & IPC_NOWAIT))
            continue;
        if (count_zero ? sop->sem_op == 0 : sop->sem_op < 0)
            semcnt++;
    }
    return semcnt;
}

// Both lists have to be read. Arrays sleep on the whole-set list, and single changers may be on
// either one, depending on whether the queues are merged.
int count_semcnt(sem_array *sma, int semnum, bool count_zero)
{
    int semcnt = 0;
    list_head *l = count_zero ? &sma->sem_base[semnum].pending_const
                              : &sma->sem_base[semnum].pending_alter;
    sem_queue *q;
    list_for_each_entry(q, l, list)
        semcnt += check_qop(sma, semnum, q, count_zero);
    l = count_zero ? &sma->pending_const : &sma->pending_alter;
    list_for_each_entry(q, l, list)
        semcnt += check_qop(sma, semnum, q, count_zero);
    return semcnt;
}

void free_un(callback_head *head)
{
    kfree(container_of(head, sem_undo, rcu));
}

// Each entry is unlinked before its sleeper is woken, because it may be gone right after.
void fail_all(sem_array *sma, list_head *pending)
{
    sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, pending, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue(q, -EIDRM);
    }
}

} // namespace

extern "C" {

// Called with the table's rwsem for writing, inside RCU, whole set locked;
// returns with both released.
static void freeary(ipc_namespace *ns, kern_ipc_perm *ipcp)
{
    auto *sma = container_of(ipcp, sem_array, sem_perm);
    sem_undo *un, *tu;
    // A record hangs on both the set and its owner's undo list. The -1, written under the owner's
    // lock, tells sys_semtimedop and exit_sem that it is dead, and call_rcu keeps it readable for
    // tasks still walking the owner's list.
    list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        call_rcu(&un->rcu, free_un);
    }
    // Failing every sleeper also brings complex_count to zero, so the sem_unlock below finds
    // nothing to move.
    fail_all(sma, &sma->pending_const);
    fail_all(sma, &sma->pending_alter);
    for (int i = 0; i < sma->sem_nsems; i++) {
        fail_all(sma, &sma->sem_base[i].pending_const);
        fail_all(sma, &sma->sem_base[i].pending_alter);
    }
    ipc_rmid(sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    // used_sems is guarded by the table's rwsem, which the caller still holds. The set stays
    // readable until the next line drops its reference.
    ns->used_sems -= sma->sem_nsems;
    ipc_rcu_putref(sma, sem_rcu_free);
}

} // extern "C"

namespace {

long copy_semid_to_user(user_ptr<void> buf, semid64_ds *in, int version)
{
    return ipc_copy_status_out<semid64_ds, semid_ds>(buf, in, version, [in](semid_ds &out) {
        ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
        out.sem_otime = in->sem_otime;
        out.sem_ctime = in->sem_ctime;
        out.sem_nsems = (u16)in->sem_nsems;
    });
}

// From the semid_ds layout, uid, gid and mode alone are carried over.
long copy_semid_from_user(semid64_ds *out, user_ptr<void> buf, int version)
{
    return ipc_copy_status_in<semid64_ds, semid_ds>(out, buf, version, [out](const semid_ds &in) {
        out->sem_perm.uid = in.sem_perm.uid;
        out->sem_perm.gid = in.sem_perm.gid;
        out->sem_perm.mode = in.sem_perm.mode;
    });
}

// Takes the newest of the per-semaphore times: 100, 250 and 180 give 250.
time_t get_semotime(sem_array *sma)
{
    time_t res = sma->sem_base[0].sem_otime;
    for (int i = 1; i < sma->sem_nsems; i++)
        if (sma->sem_base[i].sem_otime > res)
            res = sma->sem_base[i].sem_otime;
    return res;
}

long semctl_info(ipc_namespace *ns, int cmd, user_ptr<void> p)
{
    if (long err = security_sem_semctl(nullptr, cmd); err)
        return err;
    seminfo info = {};
    info.semmni = ns->sc_semmni;
    info.semmns = ns->sc_semmns;
    info.semmsl = ns->sc_semmsl;
    info.semopm = ns->sc_semopm;
    info.semvmx = SEMVMX;
    info.semmnu = SEMMNU;
    info.semmap = SEMMAP;
    info.semume = SEMUME;
    down_read(&sem_ids(ns)->rwsem);
    // The same two fields carry usage for SEM_INFO, the sets and semaphores that exist, and fixed
    // limits for IPC_INFO.
    if (cmd == SEM_INFO) {
        info.semusz = sem_ids(ns)->in_use;
        info.semaem = ns->used_sems;
    } else {
        info.semusz = SEMUSZ;
        info.semaem = SEMAEM;
    }
    int max_id = ipc_get_maxid(sem_ids(ns));
    up_read(&sem_ids(ns)->rwsem);
    if (copy_to_user(p, &info, sizeof(info)))
        return -EFAULT;
    // The highest index lets a caller step through the sets with SEM_STAT. An empty table gives 0,
    // not a negative value that would read as an error.
    return max_id < 0 ? 0 : max_id;
}

long semctl_stat(ipc_namespace *ns, int semid, int cmd, user_ptr<void> p, int version)
{
    // Zeroed, so that fields not filled below don't carry stack contents to user space.
    semid64_ds tbuf = {};
    long id = 0, err;
    rcu_read_lock();
    sem_array *sma;
    // SEM_STAT returns the identifier of the set it found, whereas IPC_STAT returns 0 because its
    // caller already has it.
    if (cmd == SEM_STAT) {
        sma = sem_obtain_object(ns, semid);
        if (!IS_ERR(sma))
            id = sma->sem_perm.id;
    } else {
        sma = sem_obtain_object_check(ns, semid);
    }
    if (IS_ERR(sma)) {
        err = PTR_ERR(sma);
        goto out_unlock;
    }
    err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, 0444))
        goto out_unlock;
    err = security_sem_semctl(sma, cmd);
    if (err)
        goto out_unlock;
    kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
    tbuf.sem_otime = (u32)get_semotime(sma);
    tbuf.sem_ctime = (u32)sma->sem_ctime;
    tbuf.sem_nsems = (u32)sma->sem_nsems;
    // The copy to user space may sleep, so it happens after the RCU section, from the local
    // snapshot.
    rcu_read_unlock();
    if (copy_semid_to_user(p, &tbuf, version))
        return -EFAULT;
    return id;
out_unlock:
    rcu_read_unlock();
    return err;
}

long semctl_setval(ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
    int val = (int)arg;
    if (val > SEMVMX || val < 0)
        return -ERANGE;
    rcu_read_lock();
    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    if (semnum < 0 || semnum >= sma->sem_nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipcperms(ns, &sma->sem_perm, 0222) || security_sem_semctl(sma, SETVAL)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma, nullptr, -1);
    // The look-up and the checks above ran without the set's lock, so a removal may have come
    // first.
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        return -EIDRM;
    }
    sem *curr = &sma->sem_base[semnum];
    sem_undo *un;
    // The new value is absolute: adjustments recorded against the old one are dropped, or their
    // owners' exit would shift it.
    list_for_each_entry(un, &sma->list_id, list_id)
        un->semadj[semnum] = 0;
    curr->semval = val;
    curr->sempid = task_tgid_vnr(current);
    sma->sem_ctime = (time_t)get_seconds();
    // A null sops has the sleepers of every semaphore retried. The final 0 means that setting a
    // value is not itself stamped as an operation; a sleeper completed by it is.
    do_smart_update(sma, nullptr, 0, 0);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    return 0;
}

// Serves GETALL, SETALL and the four single-value queries. The exit labels fall through from most
// to least held: out_unlock has the set locked and RCU entered, out_rcu_wakeup just RCU, and
// out_free neither.
long semctl_main(ipc_namespace *ns, int semid, int semnum, int cmd, user_ptr<void> p)
{
    u16 fast_sem_io[SEMMSL_FAST];
    u16 *sem_io = fast_sem_io;
    long err;
    int nsems;
    rcu_read_lock();
    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    nsems = sma->sem_nsems;
    err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? 0222 : 0444))
        goto out_rcu_wakeup;
    err = security_sem_semctl(sma, cmd);
    if (err)
        goto out_rcu_wakeup;

    switch (cmd) {
    case GETALL: {
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            // The allocation may sleep, so both the lock and RCU are given up for it. The
            // reference keeps the memory but not the set, hence the second validity check after
            // relocking.
            if (!ipc_rcu_getref(sma)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(sma, -1);
            rcu_read_unlock();
            sem_io = (u16 *)ipc_alloc((int)sizeof(u16) * nsems);
            // Returns directly, because out_free would hand the null buffer to ipc_free.
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
            rcu_read_lock();
            sem_lock_and_putref(sma);
            if (!ipc_valid_object(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        for (int i = 0; i < sma->sem_nsems; i++)
            sem_io[i] = (u16)sma->sem_base[i].semval;
        // The values are gathered under the lock and copied out with nothing held, since the copy
        // may sleep.
        sem_unlock(sma, -1);
        rcu_read_unlock();
        err = 0;
        if (copy_to_user(p, sem_io, (unsigned long)nsems * sizeof(u16)))
            err = -EFAULT;
        goto out_free;
    }
    case SETALL: {
        // Unlike in GETALL, the reference is needed for any size, because copy_from_user may sleep
        // as well.
        if (!ipc_rcu_getref(sma)) {
            err = -EIDRM;
            goto out_rcu_wakeup;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            sem_io = (u16 *)ipc_alloc((int)sizeof(u16) * nsems);
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
        }
        if (copy_from_user(sem_io, p, (unsigned long)nsems * sizeof(u16))) {
            ipc_rcu_putref(sma, sem_rcu_free);
            err = -EFAULT;
            goto out_free;
        }
        // The entire array is checked before any value is applied, so one bad entry leaves the set
        // as it was.
        for (int i = 0; i < nsems; i++) {
            if (sem_io[i] > SEMVMX) {
                ipc_rcu_putref(sma, sem_rcu_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock_and_putref(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++)
            sma->sem_base[i].semval = sem_io[i];
        sem_undo *un;
        list_for_each_entry(un, &sma->list_id, list_id)
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        sma->sem_ctime = (time_t)get_seconds();
        do_smart_update(sma, nullptr, 0, 0);
        err = 0;
        goto out_unlock;
    }
    }
    // GETVAL, GETPID, GETNCNT, GETZCNT
    err = -EINVAL;
    // Checked this late because GETALL and SETALL don't use semnum.
    if (semnum < 0 || semnum >= nsems)
        goto out_rcu_wakeup;
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case GETVAL:
        err = sma->sem_base[semnum].semval;
        break;
    case GETPID:
        err = sma->sem_base[semnum].sempid;
        break;
    case GETNCNT:
        err = count_semcnt(sma, semnum, false);
        break;
    case GETZCNT:
        err = count_semcnt(sma, semnum, true);
        break;
    }
out_unlock:
    sem_unlock(sma, -1);
out_rcu_wakeup:
    rcu_read_unlock();
out_free:
    if (sem_io != fast_sem_io)
        ipc_free(sem_io, (int)sizeof(u16) * nsems);
    return err;
}

long semctl_down(ipc_namespace *ns, int semid, int cmd, int version, user_ptr<void> p)
{
    semid64_ds semid64;
    if (cmd == IPC_SET && copy_semid_from_user(&semid64, p, version))
        return -EFAULT;
    // Held for writing as freeary requires, and taken after the user copy, which may sleep.
    down_write(&sem_ids(ns)->rwsem);
    rcu_read_lock();
    long err;
    kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        auto *sma = container_of(ipcp, sem_array, sem_perm);
        err = security_sem_semctl(sma, cmd);
        if (err)
            goto out_unlock1;
        if (cmd == IPC_RMID) {
            sem_lock(sma, nullptr, -1);
            freeary(ns, ipcp);      // unlocks and leaves RCU
            goto out_up;
        }
        sem_lock(sma, nullptr, -1);
        err = ipc_update_perm(&semid64.sem_perm, ipcp);
        // The change time moves only if the new owner and mode were accepted.
        if (!err)
            sma->sem_ctime = (time_t)get_seconds();
        sem_unlock(sma, -1);
    }
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&sem_ids(ns)->rwsem);
    return err;
}

// Creates the caller's list on first use with one reference, its own. copy_semundo adds one for
// each task that comes to share it.
sem_undo_list *get_undo_list(sem_undo_list **undo_listp)
{
    sem_undo_list *ulp = current->sysvsem.undo_list;
    if (!ulp) {
        ulp = (sem_undo_list *)kzalloc(sizeof(*ulp), GFP_KERNEL);
        if (!ulp)
            return nullptr;
        spin_lock_init(&ulp->lock);
        atomic_set(&ulp->refcnt, 1);
        INIT_LIST_HEAD(&ulp->list_proc);
        current->sysvsem.undo_list = ulp;
    }
    *undo_listp = ulp;
    return ulp;
}

// Searches without reordering. The record of a removed set carries -1 and so doesn't match a real
// identifier.
sem_undo *lookup_undo(sem_undo_list *ulp, int semid)
{
    sem_undo *un;
    list_for_each_entry_rcu(un, &ulp->list_proc, list_proc)
        if (un->semid == semid)
            return un;
    return nullptr;
}

// Found records move to the front: the most recently used set first.
sem_undo *__lookup_undo(sem_undo_list *ulp, int semid)
{
    sem_undo *un = lookup_undo(ulp, semid);
    if (un) {
        // The caller holds ulp->lock, because tasks that share the list may be moving records too.
        list_del_rcu(&un->list_proc);
        list_add_rcu(&un->list_proc, &ulp->list_proc);
    }
    return un;
}

// The caller's undo record for the set, created on first use; returns
// inside an RCU read section on success.
sem_undo *find_alloc_undo(ipc_namespace *ns, int semid)
{
    sem_undo_list *ulp;
    if (!get_undo_list(&ulp))
        return (sem_undo *)ERR_PTR(-ENOMEM);
    rcu_read_lock();
    spin_lock(&ulp->lock);
    sem_undo *un = __lookup_undo(ulp, semid);
    spin_unlock(&ulp->lock);
    if (un)
        return un;

    sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return (sem_undo *)sma;
    }
    int nsems = sma->sem_nsems;
    // The reference keeps the set's memory while RCU is left for an allocation that may sleep.
    if (!ipc_rcu_getref(sma)) {
        rcu_read_unlock();
        return (sem_undo *)ERR_PTR(-EIDRM);
    }
    rcu_read_unlock();
    // The adjustments follow the record in the same block, one zeroed short for each semaphore, so
    // a single kfree releases both.
    auto *new_un = (sem_undo *)kzalloc(sizeof(sem_undo) + sizeof(short) * (size_t)nsems,
                                       GFP_KERNEL);
    if (!new_un) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return (sem_undo *)ERR_PTR(-ENOMEM);
    }
    rcu_read_lock();
    sem_lock_and_putref(sma);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        kfree(new_un);
        return (sem_undo *)ERR_PTR(-EIDRM);
    }
    // ulp->lock nests inside the whole-set lock, here as in freeary and exit_sem; the reverse
    // order could deadlock.
    spin_lock(&ulp->lock);
    // A task sharing the list may have added a record while this one was allocating. The set must
    // have one record per list, so the existing one is used and the new one freed.
    un = lookup_undo(ulp, semid);
    if (un) {
        kfree(new_un);
    } else {
        new_un->semadj = (short *)(new_un + 1);
        new_un->ulp = ulp;
        new_un->semid = semid;
        list_add_rcu(&new_un->list_proc, &ulp->list_proc);
        list_add(&new_un->list_id, &sma->list_id);
        un = new_un;
    }
    spin_unlock(&ulp->lock);
    // RCU stays entered, so the record can't be freed before the caller has locked the set and
    // checked semid.
    sem_unlock(sma, -1);
    return un;
}

} // namespace

extern "C" {

static int sysvipc_sem_proc_show(seq_file *s, void *it)
{
    user_namespace *user_ns = current_user_ns();
    auto *sma = (sem_array *)it;
    // Whole-set view: wait for single-semaphore lockers.
    sem_wait_array(sma);
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key,
               sma->sem_perm.id, sma->sem_perm.mode, (unsigned)sma->sem_nsems,
               from_kuid_munged(user_ns, sma->sem_perm.uid),
               from_kgid_munged(user_ns, sma->sem_perm.gid),
               from_kuid_munged(user_ns, sma->sem_perm.cuid),
               from_kgid_munged(user_ns, sma->sem_perm.cgid),
               (unsigned long)get_semotime(sma), (unsigned long)sma->sem_ctime);
    return 0;
}


void sem_init_ns(struct ipc_namespace *ns)
{
    ns->sc_semmsl = SEMMSL;
    ns->sc_semmns = SEMMNS;
    ns->sc_semopm = SEMOPM;
    ns->sc_semmni = SEMMNI;
    ns->used_sems = 0;
    ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
    // freeary runs for each set that is left, and this has to come before the table itself is
    // destroyed.
    free_ipcs(ns, &ns->ids[IPC_SEM_IDS], freeary);
    idr_destroy(&ns->ids[IPC_SEM_IDS].ipcs_idr);
}

void sem_init(void)
{
    sem_init_ns(&init_ipc_ns);
    ipc_init_proc_interface("sysvipc/sem",
        "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
        IPC_SEM_IDS, sysvipc_sem_proc_show);
}

long sys_semget(key_t key, int nsems, int semflg)
{
    static const ipc_ops sem_ops = {
        .getnew = newary,
        .associate = sem_security,
        .more_checks = sem_more_checks,
    };
    ipc_namespace *ns = cur_ns();
    // Zero passes, as it is enough to find an existing set; newary refuses it when one has to be
    // created.
    if (nsems < 0 || nsems > ns->sc_semmsl)
        return -EINVAL;
    ipc_params params = {};
    params.key = key;
    params.flg = semflg;
    params.u.nsems = nsems;
    return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    if (semid < 0)
        return -EINVAL;
    // Has to come before the switch, as it gets the address of cmd and may change it.
    int version = ipc_parse_version(&cmd);
    ipc_namespace *ns = cur_ns();
    // For some commands arg is an address, for SETVAL the value itself, so semctl_setval gets arg
    // and not p.
    user_ptr<void> p(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
        return semctl_info(ns, cmd, p);
    case IPC_STAT:
    case SEM_STAT:
        return semctl_stat(ns, semid, cmd, p, version);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
        return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
        return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
        return semctl_down(ns, semid, cmd, version, p);
    default:
        return -EINVAL;
    }
}

// Tries the array once and, if it blocks without IPC_NOWAIT, queues an entry from its own stack
// and sleeps. Whoever changes the values later performs the operation on the sleeper's behalf and
// stores the result in status, so a woken task doesn't try again. It only reads the result, or
// takes itself off the queue after a signal or timeout.
long sys_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
                    user_ptr<const struct timespec> timeout)
{
    ipc_namespace *ns = cur_ns();
    if (nsops < 1 || semid < 0)
        return -EINVAL;
    if (nsops > (unsigned)ns->sc_semopm)
        return -E2BIG;
    sembuf fast_sops[SEMOPM_FAST];
    sembuf *sops = fast_sops;
    if (nsops > SEMOPM_FAST) {
        // semopm has no upper bound: the array's size must not wrap.
        sops = (sembuf *)kmalloc_array(nsops, sizeof(*sops), GFP_KERNEL);
        if (!sops)
            return -ENOMEM;
    }
    long error;
    long jiffies_left = 0;
    int max = 0, locknum;
    bool undos = false, alter = false;
    sem_undo *un = nullptr;
    sem_array *sma;
    sem_queue queue;
    if (copy_from_user(sops, tsops, sizeof(*sops) * nsops)) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        struct timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts))) {
            error = -EFAULT;
            goto out_free;
        }
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = (long)timespec_to_jiffies(&ts);
    }
    // One pass finds the highest semaphore number, whether undo is wanted and whether a value may
    // change. For -1 on semaphore 0 and a zero test on semaphore 4, max is 4 and alter is true, so
    // the set needs five semaphores and the caller write permission.
    for (sembuf *sop = sops; sop < sops + nsops; sop++) {
        if (sop->sem_num >= max)
            max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO)
            undos = true;
        if (sop->sem_op != 0)
            alter = true;
    }
    // Both branches end inside an RCU section, which protects the set and the undo record until
    // they are locked.
    if (undos) {
        un = find_alloc_undo(ns, semid);     // enters RCU on success
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    } else {
        rcu_read_lock();
    }
    sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        error = PTR_ERR(sma);
        goto out_free;
    }
    error = -EFBIG;
    // Must come before sem_lock, which indexes the semaphores with the caller's number.
    if (max >= sma->sem_nsems)
        goto out_rcu_wakeup;
    error = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444))
        goto out_rcu_wakeup;
    error = security_sem_semop(sma, sops, nsops, alter);
    if (error)
        goto out_rcu_wakeup;
    locknum = sem_lock(sma, sops, (int)nsops);
    // A removal between the look-up and the lock failed its sleepers
    // already: an operation would apply to a dead set, and a sleeper queued
    // on it would never be woken and would outlive its memory. A removal
    // marks the set under the whole-set lock after waiting for every
    // semaphore's lock, so either lock shows it.
    error = -EIDRM;
    if (!ipc_valid_object(&sma->sem_perm) || (un && un->semid == -1))
        goto out_unlock_free;
    error = perform_atomic_semop(sma, sops, (int)nsops, un, task_tgid_vnr(current));
    // An array that changes values may let sleepers proceed and always counts as an operation. A
    // pure test for zero changes nothing, so it just stamps the time.
    if (error == 0) {
        if (alter)
            do_smart_update(sma, sops, (int)nsops, 1);
        else
            set_semotime(sma, sops);
    }
    // 0 is done and a negative value is final, including -EAGAIN for IPC_NOWAIT; just the 1 goes
    // on to queue and sleep.
    if (error <= 0)
        goto out_unlock_free;

    queue.sops = sops;
    queue.nsops = (int)nsops;
    queue.undo = un;
    queue.pid = task_tgid_vnr(current);
    queue.alter = alter;
    if (nsops == 1) {
        sem *curr = &sma->sem_base[sops->sem_num];
        if (alter) {
            // While complex operations sleep, single changers join them in the whole-set queue, so
            // that all changers are tried in one order.
            if (sma->complex_count)
                list_add_tail(&queue.list, &sma->pending_alter);
            else
                list_add_tail(&queue.list, &curr->pending_alter);
        } else {
            list_add_tail(&queue.list, &curr->pending_const);
        }
    } else {
        // For the first complex sleeper, the waiting single changers are gathered ahead of it. The
        // increment below then keeps later callers of sem_lock on the whole-set lock, as the new
        // entry may depend on several semaphores.
        if (!sma->complex_count)
            merge_queues(sma);
        if (alter)
            list_add_tail(&queue.list, &sma->pending_alter);
        else
            list_add_tail(&queue.list, &sma->pending_const);
        sma->complex_count++;
    }
    queue.status = -EINTR;
    queue.sleeper = current;

sleep_again:
    // Set while the lock is still held. A waker needs that lock to find the entry, so its wake-up
    // comes after this line and can't be overwritten and lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    sem_unlock(sma, locknum);
    rcu_read_unlock();
    if (timeout)
        jiffies_left = schedule_timeout(jiffies_left);
    else
        schedule();

    // Inside the RCU section before the look at status: a removal sets it
    // before the set leaves its table, so a status still -EINTR here keeps
    // this set's memory alive until we leave. Looking the identifier up
    // again instead could find a newer, smaller set in the slot.
    rcu_read_lock();
    error = queue.status;
    if (error != -EINTR) {
        rcu_read_unlock();
        smp_mb();   // semop is a synchronisation point
        goto out_free;
    }
    // locknum may differ from the one before the sleep, because complex_count may have changed
    // meanwhile.
    locknum = sem_lock(sma, sops, (int)nsops);
    // Read again, since a waker may have completed the entry between the first look and the lock.
    // Under the lock it stays as it is.
    error = queue.status;
    if (!ipc_valid_object(&sma->sem_perm) || error != -EINTR)
        goto out_unlock_free;
    // A timeout of zero also arrives here and gives -EAGAIN after one pass through the scheduler.
    if (timeout && jiffies_left == 0)
        error = -EAGAIN;
    // With neither a signal nor an expired timeout, the wake-up meant nothing and the entry is
    // still queued, so the task sleeps on.
    if (!signal_pending_flag(current) && error != -EAGAIN)
        goto sleep_again;
    // The entry is on this stack, so it must leave the queue before the function returns. error is
    // -EINTR or -EAGAIN here.
    unlink_queue(sma, &queue);

out_unlock_free:
    sem_unlock(sma, locknum);
out_rcu_wakeup:
    rcu_read_unlock();
out_free:
    if (sops != fast_sops)
        kfree(sops);
    return error;
}

long sys_semop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops)
{
    return sys_semtimedop(semid, tsops, nsops, nullptr);
}

// With CLONE_SYSVSEM the child shares the parent's list, which is created now if need be so that
// later operations of both land in the same one. Otherwise the child starts without a list and
// inherits no adjustments.
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        sem_undo_list *undo_list;
        if (!get_undo_list(&undo_list))
            return -ENOMEM;
        atomic_inc(&undo_list->refcnt);
        tsk->sysvsem.undo_list = undo_list;
    } else {
        tsk->sysvsem.undo_list = nullptr;
    }
    return 0;
}

void exit_sem(struct task_struct *tsk)
{
    sem_undo_list *ulp = tsk->sysvsem.undo_list;
    if (!ulp)
        return;
    tsk->sysvsem.undo_list = nullptr;
    // Only the last user of a shared list applies the records; the others just give up their
    // reference.
    if (!atomic_dec_and_test(&ulp->refcnt))
        return;
    ipc_namespace *ns = tsk->nsproxy->ipc_ns;
    for (;;) {
        rcu_read_lock();
        // A removal marks its record and unlinks it under the list's lock:
        // read without it, the first record may already say -1 while the
        // records behind it still need their sets' values undone.
        spin_lock(&ulp->lock);
        sem_undo *un = list_first_entry_or_null(&ulp->list_proc, sem_undo, list_proc);
        int semid = un ? un->semid : -1;
        spin_unlock(&ulp->lock);
        if (!un) {
            rcu_read_unlock();
            break;
        }
        sem_array *sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            // The set is being removed: its removal unlinks the record.
            rcu_read_unlock();
            continue;
        }
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        // The first look-up was made without the set's lock, so the record may be gone by now.
        un = lookup_undo(ulp, semid);
        if (!un) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);
        for (int i = 0; i < sma->sem_nsems; i++) {
            sem *semaphore = &sma->sem_base[i];
            if (un->semadj[i]) {
                // The value may have moved since the adjustment was recorded, so the sum is
                // clamped: a value of 1 with an adjustment of -3 gives -2 and becomes 0.
                semaphore->semval += un->semadj[i];
                if (semaphore->semval < 0)
                    semaphore->semval = 0;
                if (semaphore->semval > SEMVMX)
                    semaphore->semval = SEMVMX;
                semaphore->sempid = task_tgid_vnr(current);
            }
        }
        // Any semaphore may have changed, so the sleepers of all are retried, and the 1 stamps the
        // time in any case.
        do_smart_update(sma, nullptr, 0, 1);
        sem_unlock(sma, -1);
        rcu_read_unlock();
        call_rcu(&un->rcu, free_un);
    }
    // A removal of a set unlinks its record under the list's lock inside an
    // RCU section, and may still hold that lock when the list looks empty
    // here.
    kfree_rcu(ulp, rcu);
}

} // extern "C"
