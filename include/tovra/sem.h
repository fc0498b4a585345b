#pragma once
// System V semaphore sets: atomic arrays of operations, per-semaphore locks
// for single operations while no complex one waits, and undo records that
// are applied when a process exits.
#include <tovra/ipc.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/sem.h>

struct task_struct;
struct timespec;

// One process's undo records; lock guards the list.
struct sem_undo_list {
    atomic_t refcnt;
    spinlock_t lock;
    struct list_head list_proc;
    struct callback_head rcu;
};

struct sem_undo {
    struct list_head list_proc;     // in the process's list (RCU readers)
    struct callback_head rcu;
    struct sem_undo_list *ulp;
    struct list_head list_id;       // in the set's list
    int semid;                      // -1 once the set is gone
    short *semadj;
};

// One semaphore, on a cache line of its own so that operations on different
// semaphores of one set do not contend.
struct alignas(64) sem {
    int semval;
    int sempid;
    spinlock_t lock;                // guards this semaphore while no complex operation waits
    struct list_head pending_alter;
    struct list_head pending_const;
    time_t sem_otime;
};

struct sem_array {
    struct kern_ipc_perm sem_perm;  // its lock is the whole-set lock
    time_t sem_ctime;
    struct sem *sem_base;
    struct list_head pending_alter;
    struct list_head pending_const;
    struct list_head list_id;       // undo records of this set
    int sem_nsems;
    int complex_count;              // sleeping operations of more than one element
};

extern "C" {
long sys_semget(key_t key, int nsems, int semflg);
long sys_semop(int semid, user_ptr<struct sembuf> sops, unsigned int nsops);
long sys_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
                    user_ptr<const struct timespec> timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void sem_init(void);
}
