#pragma once
// Parallel processing with ordered completion: objects run their parallel
// function spread over a set of CPUs, then their serial function one after
// another in the order they were submitted.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/notifier.h>
#include <tovra/kobject.h>
#include <tovra/mutex.h>

#define PADATA_CPU_SERIAL   0x01
#define PADATA_CPU_PARALLEL 0x02

#define MAX_OBJ_NUM 1000

struct parallel_data;

// Embedded by the user in each object.
struct padata_priv {
    struct list_head list;
    struct parallel_data *pd;
    int cb_cpu;
    int info;
    void (*parallel)(struct padata_priv *padata);
    void (*serial)(struct padata_priv *padata);
};

struct padata_list {
    struct list_head list;
    spinlock_t lock;
};

// Per serial CPU.
struct padata_serial_queue {
    struct padata_list serial;
    struct work_struct work;
    struct parallel_data *pd;
};

// Per parallel CPU.
struct padata_parallel_queue {
    struct padata_list parallel;
    struct padata_list reorder;
    struct parallel_data *pd;
    struct work_struct work;
    atomic_t num_obj;
    int cpu_index;
};

struct padata_cpumask {
    cpumask_var_t pcpu;
    cpumask_var_t cbcpu;
};

// One configuration; replaced whole when a mask or the online CPUs change.
struct parallel_data {
    struct padata_instance *pinst;
    struct padata_parallel_queue *pqueue;   // per CPU
    struct padata_serial_queue *squeue;     // per CPU
    atomic_t reorder_objects;
    atomic_t refcnt;                        // objects in flight
    atomic_t seq_nr;
    struct padata_cpumask cpumask;          // the requested masks, online CPUs only
    spinlock_t lock;                        // one reorderer at a time
    unsigned int processed;                 // sequence number of the next to serialise
    struct timer_list timer;
};

struct padata_instance {
    struct notifier_block cpu_notifier;
    struct workqueue_struct *wq;
    struct parallel_data *pd;               // under RCU, bottom halves off
    struct padata_cpumask cpumask;          // as the user asked
    struct blocking_notifier_head cpumask_change_notifier;
    struct kobject kobj;
    struct mutex lock;                      // configuration changes, start, stop
    u8 flags;
#define PADATA_INIT    1
#define PADATA_RESET   2
#define PADATA_INVALID 4
};

extern "C" {
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq);
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
                                     const struct cpumask *cbcpumask);
void padata_free(struct padata_instance *pinst);
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask);
int padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask,
                        cpumask_var_t cbcpumask);
int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_start(struct padata_instance *pinst);
void padata_stop(struct padata_instance *pinst);
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
}
