#pragma once
// The layer under the three System V IPC kinds: per namespace and kind a
// table from small identifiers to objects, creation by key, access checks,
// lookup under RCU and reference-counted freeing.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/rwsem.h>
#include <tovra/idr.h>
#include <tovra/uidgid.h>
#include <tovra/rcupdate.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <uapi/tovra/ipc.h>

#define IPCMNI 32768
#define SEQ_MULTIPLIER IPCMNI

// Table indices in ipc_namespace::ids.
#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

struct ipc_namespace;
struct seq_file;

// The common head of every System V object.
struct kern_ipc_perm {
    spinlock_t lock;        // guards the object's fields
    bool deleted;           // out of its table: lock holders treat it as gone
    int id;
    key_t key;
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    umode_t mode;
    unsigned long seq;
    void *security;
};

// One table; rwsem serialises creation, removal and owner changes against
// each other and against scans.
struct ipc_ids {
    int in_use;
    unsigned short seq;
    struct rw_semaphore rwsem;
    struct idr ipcs_idr;
    int next_id;
};

struct ipc_params {
    key_t key;
    int flg;
    union {
        size_t size;    // shared memory
        int nsems;      // semaphores
    } u;
};

struct ipc_ops {
    int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
    int (*associate)(struct kern_ipc_perm *perm, int flg);
    int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

struct ipc_proc_iface {
    const char *path;
    const char *header;
    int ids;
    int (*show)(struct seq_file *s, void *obj);
};

extern "C" {
void ipc_init_ids(struct ipc_ids *ids);
// The slot, with new locked inside an RCU read section; or a negative errno.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int size);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm);
int ipc_get_maxid(struct ipc_ids *ids);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
           struct ipc_params *params);
// 0 allowed, -1 denied by the mode bits, or the security module's error.
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *perm, short flag);
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids,
                                             int id, int cmd, struct ipc64_perm *perm,
                                             int extra_perm);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out);
int ipc_parse_version(int *cmd);

void *ipc_alloc(int size);
void ipc_free(void *ptr, int size);
void *ipc_rcu_alloc(int size);
bool ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head));
void ipc_rcu_free(struct callback_head *head);
// The object behind a header's RCU callback.
void *ipc_rcu_to_obj(struct callback_head *head);

void ipc_init_proc_interface(const char *path, const char *header, int ids,
                             int (*show)(struct seq_file *, void *));
}

// The object of kind T whose header is member M, or the lookup's error.
template <typename T, kern_ipc_perm T::*M>
static inline T *ipc_object_of(kern_ipc_perm *perm)
{
    if (IS_ERR(perm))
        return (T *)perm;
    return (T *)((char *)perm - (size_t)&(((T *)nullptr)->*M));
}

// Status out in the caller's version: the 64-bit layout whole, or the old
// one built by fill(old). -EFAULT for a fault, -EINVAL for another version.
template <typename T64, typename TOld, typename Fill>
static inline long ipc_copy_status_out(user_ptr<void> buf, T64 *in, int version, Fill fill)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    if (version != IPC_OLD)
        return -EINVAL;
    TOld out = {};
    fill(out);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

// A request of IPC_SET in the caller's version: the 64-bit layout whole, or
// the old one handed to take(old), which picks what it carries.
template <typename T64, typename TOld, typename Take>
static inline long ipc_copy_status_in(T64 *out, user_ptr<void> buf, int version, Take take)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    if (version != IPC_OLD)
        return -EINVAL;
    TOld in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    take(in);
    return 0;
}

// fn(object) for every object of a table, slot order, stopping once the
// table's in_use objects were seen. The caller holds rwsem.
template <typename Fn>
static inline void ipc_for_each(struct ipc_ids *ids, Fn fn)
{
    int in_use = ids->in_use;
    for (int id = 0, total = 0; id < IPCMNI && total < in_use; id++) {
        auto *perm = (struct kern_ipc_perm *)idr_find(&ids->ipcs_idr, id);
        if (perm) {
            total++;
            fn(perm);
        }
    }
}

static inline int ipc_buildid(int id, int seq) { return SEQ_MULTIPLIER * seq + id; }
static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
    spin_unlock(&perm->lock);
    rcu_read_unlock();
}
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }

// Per-kind hooks of namespace set-up and teardown.
extern "C" {
void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
               void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));
void recompute_msgmni(struct ipc_namespace *ns);
int ipc_sysctl_init(void);
struct ctl_table_header *mq_register_sysctl_table(void);
}

// Tests only: run by a write of kernel/msgmni between its parse and its
// taking the namespace off the resizing chain.
extern void (*ipc_msgmni_write_hook)(void);
