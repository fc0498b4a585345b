#pragma once
// An IPC namespace: the three System V tables, every IPC limit and counter,
// and the internal mount of the POSIX queue file system.
#include <tovra/ipc.h>
#include <tovra/atomic.h>
#include <tovra/notifier.h>

struct user_namespace;
struct vfsmount;
struct task_struct;

#define IPCNS_MEMCHANGED  0x00000001
#define IPCNS_CREATED     0x00000002
#define IPCNS_REMOVED     0x00000003
#define IPCNS_CALLBACK_PRI 0

struct ipc_namespace {
    atomic_t count;
    struct ipc_ids ids[3];
    int sem_ctls[4];        // semmsl, semmns, semopm, semmni
    int used_sems;
    unsigned int msg_ctlmax;
    unsigned int msg_ctlmnb;
    unsigned int msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    int auto_msgmni;
    size_t shm_ctlmax;
    size_t shm_ctlall;
    unsigned long shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;
    struct notifier_block ipcns_nb;
    struct vfsmount *mq_mnt;
    unsigned int mq_queues_count;
    unsigned int mq_queues_max;
    unsigned int mq_msg_max;
    unsigned int mq_msgsize_max;
    unsigned int mq_msg_default;
    unsigned int mq_msgsize_default;
    struct user_namespace *user_ns;
    unsigned int proc_inum;
};

#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

extern "C" {
extern struct ipc_namespace init_ipc_ns;
extern atomic_t nr_ipc_ns;

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
                                struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
int register_ipcns_notifier(struct ipc_namespace *ns);
int cond_register_ipcns_notifier(struct ipc_namespace *ns);
void unregister_ipcns_notifier(struct ipc_namespace *ns);
int ipcns_notify(unsigned long event);
}

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}
