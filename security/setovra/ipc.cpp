// The type-enforcement module's System V IPC records and checks:
// semaphore sets, message queues with their messages, shared memory.
#include "include/avc.h"
#include "include/objsec.h"
#include <tovra/common_audit.h>
#include <tovra/errno.h>
#include <tovra/ipc.h>
#include <tovra/msg.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/sem.h>
#include <tovra/shm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/ipc.h>
#include <uapi/tovra/msg.h>
#include <uapi/tovra/sem.h>
#include <uapi/tovra/shm.h>

namespace {

// Labels System V IPC objects and checks what tasks do with them. A new object takes its creator's
// SID and keeps its record only if the policy allows the creation; the control, attach and
// operation hooks then translate a command or flag into permissions and pass them to ipc_has_perm,
// which asks the access cache. Messages have records of their own, unlabeled until they are first
// sent, so sending and receiving check both queue and message. The last function installs the
// hooks.
inline struct ipc_security_struct *ipcsec_of(const struct kern_ipc_perm *perm)
{
    return static_cast<struct ipc_security_struct *>(perm->security);
}

inline struct msg_security_struct *msgsec_of(const struct msg_msg *msg)
{
    return static_cast<struct msg_security_struct *>(msg->security);
}

// The whole structure is cleared first so no stale field reaches the audit record. The object is
// named there by its key.
void ipc_audit_data(struct common_audit_data *ad, const struct kern_ipc_perm *perm)
{
    memset(ad, 0, sizeof(*ad));
    ad->type = TSM_AUDIT_DATA_IPC;
    ad->u.ipc_id = perm->key;
}

// An object without a record (made before the module started) is the kernel's.
u32 object_sid(const struct kern_ipc_perm *perm)
{
    return ipcsec_of(perm) ? ipcsec_of(perm)->sid : SETOVRA_SID_KERNEL;
}

} // namespace

extern "C" {

// The record's class wins over the caller's, which serves only objects without a record. Thus the
// generic permission hook can pass SECCLASS_IPC and a shared memory segment is still checked as
// SECCLASS_SHM.
static int ipc_has_perm(struct kern_ipc_perm *perm, u16 sclass, u32 perms)
{
    struct common_audit_data ad;
    ipc_audit_data(&ad, perm);
    u16 cls = ipcsec_of(perm) ? ipcsec_of(perm)->sclass : sclass;
    return avc_has_perm(current_sid(), object_sid(perm), cls, perms, &ad);
}

} // extern "C"

namespace {

// The record of a new object, kept only when its creation is allowed.
int ipc_alloc_checked(struct kern_ipc_perm *perm, u16 sclass)
{
    auto *isec = static_cast<struct ipc_security_struct *>(kzalloc(sizeof(struct ipc_security_struct), GFP_KERNEL));
    if (!isec)
        return -ENOMEM;
    isec->sclass = sclass;
    isec->sid = current_sid();
    // Attached before the check because ipc_has_perm reads the SID and class from it; otherwise
    // the creation would be judged against the kernel's SID. As the record carries the task's own
    // SID, subject and object are the same here.
    perm->security = isec;
    if (int rc = ipc_has_perm(perm, sclass, IPC__CREATE)) {
        // Detached before it is freed, so a refused object holds no dangling pointer.
        perm->security = nullptr;
        kfree(isec);
        return rc;
    }
    return 0;
}

// Objects without a record pass through unharmed, as kfree accepts null.
void ipc_free(struct kern_ipc_perm *perm)
{
    kfree(perm->security);
    perm->security = nullptr;
}

// The information commands concern the whole system, so the task is checked against the system and
// no object is looked at.
int ipc_info_check()
{
    return task_has_system(current, SYSTEM__IPC_INFO);
}

// Any read bit among owner, group and others asks for reading, any write bit for writing: 0600
// asks for both, 0400 for reading only. A flag with neither, such as 0, passes without a check.
int setovra_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
    u32 av = 0;
    if (flag & 0444)
        av |= IPC__UNIX_READ;
    if (flag & 0222)
        av |= IPC__UNIX_WRITE;
    if (!av)
        return 0;
    return ipc_has_perm(ipcp, SECCLASS_IPC, av);
}

void setovra_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
    *secid = object_sid(ipcp);
}

int setovra_msg_msg_alloc_security(struct msg_msg *msg)
{
    auto *msec = static_cast<struct msg_security_struct *>(kzalloc(sizeof(struct msg_security_struct), GFP_KERNEL));
    if (!msec)
        return -ENOMEM;
    // The queue is not known yet, so the real label waits for the first send.
    msec->sid = SETOVRA_SID_UNLABELED;
    msg->security = msec;
    return 0;
}

void setovra_msg_msg_free_security(struct msg_msg *msg)
{
    kfree(msg->security);
    msg->security = nullptr;
}

int setovra_msg_queue_alloc_security(struct msg_queue *msq)
{
    return ipc_alloc_checked(&msq->q_perm, SECCLASS_MSGQ);
}

void setovra_msg_queue_free_security(struct msg_queue *msq)
{
    ipc_free(&msq->q_perm);
}

int setovra_msg_queue_associate(struct msg_queue *msq, int)
{
    return ipc_has_perm(&msq->q_perm, SECCLASS_MSGQ, IPC__ASSOCIATE);
}

// Reading a queue's state needs associate as well as getattr. A command not listed asks nothing of
// the policy here.
int setovra_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        return ipc_info_check();
    case IPC_STAT:
    case MSG_STAT:
        return ipc_has_perm(&msq->q_perm, SECCLASS_MSGQ, IPC__GETATTR | IPC__ASSOCIATE);
    case IPC_SET:
        return ipc_has_perm(&msq->q_perm, SECCLASS_MSGQ, IPC__SETATTR);
    case IPC_RMID:
        return ipc_has_perm(&msq->q_perm, SECCLASS_MSGQ, IPC__DESTROY);
    default:
        return 0;
    }
}

// Three questions in turn: may the task write to the queue, may it send this message, and may the
// message be put in the queue. In the last one the message's label is the subject.
int setovra_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int)
{
    struct msg_security_struct *msec = msgsec_of(msg);
    if (!msec)
        return 0;
    // The label comes from the sender and the queue together, so the same task may produce
    // differently labelled messages on different queues.
    u32 sid = current_sid(), qsid = object_sid(&msq->q_perm);
    // The label is given once: a message sent again keeps it.
    if (msec->sid == SETOVRA_SID_UNLABELED)
        if (int rc = security_transition_sid(sid, qsid, SECCLASS_MSG, nullptr, &msec->sid))
            return rc;
    struct common_audit_data ad;
    ipc_audit_data(&ad, &msq->q_perm);
    if (int rc = avc_has_perm(sid, qsid, SECCLASS_MSGQ, IPC__WRITE, &ad))
        return rc;
    if (int rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__SEND, &ad))
        return rc;
    return avc_has_perm(msec->sid, qsid, SECCLASS_MSGQ, MSGQ__ENQUEUE, &ad);
}

// The receiver is the target, not necessarily the running task: a sender can hand a message
// straight to a waiting reader. It needs read on the queue first, then receive on the message
// itself.
int setovra_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long, int)
{
    struct common_audit_data ad;
    ipc_audit_data(&ad, &msq->q_perm);
    u32 sid = task_sid(target);
    if (int rc = avc_has_perm(sid, object_sid(&msq->q_perm), SECCLASS_MSGQ, IPC__READ, &ad))
        return rc;
    if (!msgsec_of(msg))
        return 0;
    return avc_has_perm(sid, msgsec_of(msg)->sid, SECCLASS_MSG, MSG__RECEIVE, &ad);
}

int setovra_shm_alloc_security(struct shmid_kernel *shp)
{
    return ipc_alloc_checked(&shp->shm_perm, SECCLASS_SHM);
}

void setovra_shm_free_security(struct shmid_kernel *shp)
{
    ipc_free(&shp->shm_perm);
}

int setovra_shm_associate(struct shmid_kernel *shp, int)
{
    return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, IPC__ASSOCIATE);
}

// Locking and unlocking the segment in memory share one permission.
int setovra_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
        return ipc_info_check();
    case IPC_STAT:
    case SHM_STAT:
        return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, IPC__GETATTR | IPC__ASSOCIATE);
    case IPC_SET:
        return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, IPC__SETATTR);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, SHM__LOCK);
    case IPC_RMID:
        return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, IPC__DESTROY);
    default:
        return 0;
    }
}

int setovra_shm_shmat(struct shmid_kernel *shp, char *, int shmflg)
{
    // An attach asks for writing as well unless the caller says SHM_RDONLY, even if it never
    // writes.
    u32 perms = shmflg & SHM_RDONLY ? IPC__READ : IPC__READ | IPC__WRITE;
    return ipc_has_perm(&shp->shm_perm, SECCLASS_SHM, perms);
}

int setovra_sem_alloc_security(struct sem_array *sma)
{
    return ipc_alloc_checked(&sma->sem_perm, SECCLASS_SEM);
}

void setovra_sem_free_security(struct sem_array *sma)
{
    ipc_free(&sma->sem_perm);
}

int setovra_sem_associate(struct sem_array *sma, int)
{
    return ipc_has_perm(&sma->sem_perm, SECCLASS_SEM, IPC__ASSOCIATE);
}

// Splits the commands by what they expose: process and waiter counts need only getattr, the
// semaphore values need read, and setting them needs write. Each case that reaches the end has set
// perms; the others return early.
int setovra_sem_semctl(struct sem_array *sma, int cmd)
{
    u32 perms;
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
        return ipc_info_check();
    case IPC_STAT:
    case SEM_STAT:
        perms = IPC__GETATTR | IPC__ASSOCIATE;
        break;
    case IPC_SET:
        perms = IPC__SETATTR;
        break;
    case IPC_RMID:
        perms = IPC__DESTROY;
        break;
    case GETPID:
    case GETNCNT:
    case GETZCNT:
        perms = IPC__GETATTR;
        break;
    case GETVAL:
    case GETALL:
        perms = IPC__READ;
        break;
    case SETVAL:
    case SETALL:
        perms = IPC__WRITE;
        break;
    default:
        return 0;
    }
    return ipc_has_perm(&sma->sem_perm, SECCLASS_SEM, perms);
}

// Operations that change a value ask for both read and write; merely waiting for zero asks for
// read. One check covers the whole batch.
int setovra_sem_semop(struct sem_array *sma, struct sembuf *, unsigned int, int alter)
{
    return ipc_has_perm(&sma->sem_perm, SECCLASS_SEM, alter ? IPC__READ | IPC__WRITE : IPC__READ);
}

} // namespace

extern "C" void setovra_ipc_hooks_init(struct security_operations *o)
{
    // Generic hooks come first; the rest follow by kind of object. Each slot set here must match
    // the signature declared in security_operations.
    o->ipc_permission = setovra_ipc_permission;
    o->ipc_getsecid = setovra_ipc_getsecid;
    o->msg_msg_alloc_security = setovra_msg_msg_alloc_security;
    o->msg_msg_free_security = setovra_msg_msg_free_security;
    o->msg_queue_alloc_security = setovra_msg_queue_alloc_security;
    o->msg_queue_free_security = setovra_msg_queue_free_security;
    o->msg_queue_associate = setovra_msg_queue_associate;
    o->msg_queue_msgctl = setovra_msg_queue_msgctl;
    o->msg_queue_msgsnd = setovra_msg_queue_msgsnd;
    o->msg_queue_msgrcv = setovra_msg_queue_msgrcv;
    o->shm_alloc_security = setovra_shm_alloc_security;
    o->shm_free_security = setovra_shm_free_security;
    o->shm_associate = setovra_shm_associate;
    o->shm_shmctl = setovra_shm_shmctl;
    o->shm_shmat = setovra_shm_shmat;
    o->sem_alloc_security = setovra_sem_alloc_security;
    o->sem_free_security = setovra_sem_free_security;
    o->sem_associate = setovra_sem_associate;
    o->sem_semctl = setovra_sem_semctl;
    o->sem_semop = setovra_sem_semop;
}
