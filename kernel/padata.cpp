// Parallel processing with ordered completion: submitted objects run their
// parallel function on the parallel CPUs in rotation, are put back in
// submission order by whichever CPU holds the reorder lock, and run their
// serial function on the serial CPU the submitter chose.
#include <tovra/padata.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/bottom_half.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/sysfs.h>
#include <tovra/bitmap.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/kernel.h>

extern "C" {

// The index-th CPU of mask, counting from 0 in mask order.
static int padata_index_to_cpu(struct parallel_data *pd, int cpu_index)
{
    // The walk takes cpu_index steps after the first CPU, so cpu_index must be below the weight of
    // the mask. With CPUs 0, 2 and 5 in the mask, index 2 steps from 0 to 2 to 5 and returns 5.
    int target_cpu = cpumask_first(pd->cpumask.pcpu);
    for (int cpu = 0; cpu < cpu_index; cpu++)
        target_cpu = cpumask_next(target_cpu, pd->cpumask.pcpu);
    return target_cpu;
}

// Takes the next sequence number and maps it to a CPU by modulo. With CPUs 0, 2 and 5 in the mask,
// number 4 gives index 1 and so CPU 2. padata_get_next repeats this arithmetic to find the object
// again, so the two must change together. An empty mask would divide by zero; the flag tests in
// padata_do_parallel come before this call.
static int padata_cpu_hash(struct parallel_data *pd)
{
    // Sequence numbers wrap as unsigned: the rotation stays even.
    unsigned int seq_nr = (unsigned int)atomic_inc_return(&pd->seq_nr);
    int cpu_index = (int)(seq_nr % cpumask_weight(pd->cpumask.pcpu));
    return padata_index_to_cpu(pd, cpu_index);
}

static void padata_parallel_worker(struct work_struct *parallel_work)
{
    auto *pqueue = container_of(parallel_work, struct padata_parallel_queue, work);
    LIST_HEAD(local_list);
    // Bottom halves stay off for the whole batch. Parallel functions may call padata_do_serial,
    // which takes a reorder list lock with plain spin_lock, and the reorder timer takes the same
    // lock on its way through padata_get_next.
    local_bh_disable();
    spin_lock(&pqueue->parallel.lock);
    // The whole list is taken at once, so the lock is not held while parallel functions run.
    // Objects added after this point queue the work again.
    list_replace_init(&pqueue->parallel.list, &local_list);
    spin_unlock(&pqueue->parallel.lock);
    while (!list_empty(&local_list)) {
        auto *padata = list_entry(local_list.next, struct padata_priv, list);
        // The object is unlinked before the call because padata_do_serial links it into a reorder
        // list through the same list member. Once the parallel function has been called, the
        // object may already be serialised and freed, so the loop does not touch it again.
        list_del_init(&padata->list);
        padata->parallel(padata);
    }
    local_bh_enable();
}

// Returns 0 once the object is queued, -EINVAL if the instance is not running, has an unusable
// mask or does not have cb_cpu in its serial set, and -EBUSY if the limit is reached or the
// configuration is being replaced. A caller can retry after -EBUSY. The parallel and serial
// functions must be set before the call, since the worker may run at once.
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu)
{
    int err;
    // The read section reaches from loading pd to queueing the work. padata_replace swaps the
    // pointer, waits for a grace period and only then flushes and frees the old pd, so an object
    // counted here is in a queue by the time of that flush.
    rcu_read_lock_bh();
    struct parallel_data *pd = rcu_dereference_bh(pinst->pd);
    err = -EINVAL;
    if (!(pinst->flags & PADATA_INIT) || (pinst->flags & PADATA_INVALID))
        goto out;
    // Serial queues are initialised only for CPUs in cbcpu, so an object for another CPU would
    // later be added to an uninitialised list.
    if (!cpumask_test_cpu(cb_cpu, pd->cpumask.cbcpu))
        goto out;
    err = -EBUSY;
    if ((pinst->flags & PADATA_RESET) || atomic_read(&pd->refcnt) >= MAX_OBJ_NUM)
        goto out;
    err = 0;
    // The reference is held until the serial function has returned, so MAX_OBJ_NUM bounds objects
    // in every stage, not just those waiting for their parallel part.
    atomic_inc(&pd->refcnt);
    // The object keeps the configuration that numbered it. padata_do_serial uses this pointer
    // rather than pinst->pd, which may point to a newer configuration by then.
    padata->pd = pd;
    padata->cb_cpu = cb_cpu;
    {
        int target_cpu = padata_cpu_hash(pd);
        struct padata_parallel_queue *queue = per_cpu_ptr(pd->pqueue, target_cpu);
        spin_lock(&queue->parallel.lock);
        // Adding at the tail matters: padata_get_next takes the head of a reorder list without
        // comparing sequence numbers, so each CPU has to finish its objects in the order they were
        // queued.
        list_add_tail(&padata->list, &queue->parallel.list);
        spin_unlock(&queue->parallel.lock);
        // The work is queued after the object is on the list. If the work is already pending, that
        // run will find the object; if it is already running, it is queued once more.
        queue_work_on(target_cpu, pinst->wq, &queue->work);
    }
out:
    rcu_read_unlock_bh();
    return err;
}
EXPORT_SYMBOL(padata_do_parallel);

// The object with sequence number `processed` if it is ready; else
// -EINPROGRESS when it is still in this CPU's own parallel queue, or
// -ENODATA when another CPU is still working on it.
static struct padata_priv *padata_get_next(struct parallel_data *pd)
{
    int num_cpus = (int)cpumask_weight(pd->cpumask.pcpu);
    // With three CPUs in the mask and processed at 4, the index is 1: the object numbered 4 can
    // only turn up on the second CPU of the mask. The other reorder lists are not searched, even
    // if they hold finished objects.
    int cpu = padata_index_to_cpu(pd, (int)(pd->processed % (unsigned)num_cpus));
    struct padata_parallel_queue *next_queue = per_cpu_ptr(pd->pqueue, cpu);
    struct padata_list *reorder = &next_queue->reorder;
    struct padata_priv *padata = nullptr;

    spin_lock(&reorder->lock);
    if (!list_empty(&reorder->list)) {
        padata = list_entry(reorder->list.next, struct padata_priv, list);
        list_del_init(&padata->list);
        atomic_dec(&pd->reorder_objects);
        // The counter moves only when an object is taken, so a missing object holds back all later
        // ones. It is protected by pd->lock, which padata_reorder holds around this call.
        pd->processed++;
    }
    spin_unlock(&reorder->lock);
    if (padata)
        return padata;
    if (next_queue == this_cpu_ptr(pd->pqueue))
        return (struct padata_priv *)ERR_PTR(-EINPROGRESS);
    return (struct padata_priv *)ERR_PTR(-ENODATA);
}

// Moves finished objects, in sequence order, from the reorder lists to the serial queues of their
// chosen CPUs. It is called after each finished object, by the timer and by padata_flush_queues. A
// caller that finds the lock taken leaves its object to the holder or to the timer instead of
// spinning.
static void padata_reorder(struct parallel_data *pd)
{
    struct padata_instance *pinst = pd->pinst;
    // One reorderer at a time; the holder drains what became ready.
    if (!spin_trylock_bh(&pd->lock))
        return;
    for (;;) {
        struct padata_priv *padata = padata_get_next(pd);
        // PTR_ERR only converts the pointer to a number, so comparing it is harmless for a real
        // object, which matches neither code.
        if (PTR_ERR(padata) == -ENODATA)
            break;
        if (PTR_ERR(padata) == -EINPROGRESS) {
            // The next object waits in this CPU's own queue: its worker
            // will reorder again.
            del_timer(&pd->timer);
            spin_unlock_bh(&pd->lock);
            return;
        }
        // cb_cpu is copied before the object is handed over: once it is on the serial list, the
        // serial worker on another CPU may run it and its owner may free it.
        int cb_cpu = padata->cb_cpu;
        struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cb_cpu);
        spin_lock(&squeue->serial.lock);
        list_add_tail(&padata->list, &squeue->serial.list);
        spin_unlock(&squeue->serial.lock);
        queue_work_on(cb_cpu, pinst->wq, &squeue->work);
    }
    // The count is read after the unlock, so that an object whose own CPU failed the trylock can
    // still arm the timer. While PADATA_RESET is set the timer is not armed again, because
    // padata_replace is going to free pd.
    spin_unlock_bh(&pd->lock);
    // An object that arrived after the holder looked is caught by the timer.
    if (atomic_read(&pd->reorder_objects) && !(pinst->flags & PADATA_RESET))
        mod_timer(&pd->timer, jiffies + HZ);
    else
        del_timer(&pd->timer);
}

static void padata_reorder_timer(unsigned long arg)
{
    padata_reorder((struct parallel_data *)arg);
}

static void padata_serial_worker(struct work_struct *serial_work)
{
    auto *squeue = container_of(serial_work, struct padata_serial_queue, work);
    // pd comes from the queue, not from the object, because the serial function may free the
    // object and the reference still has to be dropped afterwards.
    struct parallel_data *pd = squeue->pd;
    LIST_HEAD(local_list);
    local_bh_disable();
    spin_lock(&squeue->serial.lock);
    list_replace_init(&squeue->serial.list, &local_list);
    spin_unlock(&squeue->serial.lock);
    while (!list_empty(&local_list)) {
        auto *padata = list_entry(local_list.next, struct padata_priv, list);
        list_del_init(&padata->list);
        padata->serial(padata);
        // Dropped only after the serial function has returned, so a refcnt of 0 means that no
        // serial function of this configuration is still running.
        atomic_dec(&pd->refcnt);
    }
    local_bh_enable();
}

// Called once for each object when its parallel part is finished, normally from the parallel
// function itself. It must run on the CPU the object was queued to: padata_get_next looks for the
// object only there, and an object put on another CPU's list would stall the sequence.
void padata_do_serial(struct padata_priv *padata)
{
    // Read before the object goes on the list, since from then on another CPU may serialise and
    // free it.
    struct parallel_data *pd = padata->pd;
    // The object goes to the reorder list of the CPU its parallel part ran
    // on: this one. The sleeping list lock needs migration off, not
    // preemption.
    migrate_disable();
    struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, smp_processor_id());
    spin_lock(&pqueue->reorder.lock);
    // Raised under the list lock and lowered under it in padata_get_next, so the count matches the
    // objects on the lists and cannot drop below zero.
    atomic_inc(&pd->reorder_objects);
    list_add_tail(&padata->list, &pqueue->reorder.list);
    spin_unlock(&pqueue->reorder.lock);
    migrate_enable();
    padata_reorder(pd);
}
EXPORT_SYMBOL(padata_do_serial);

// Initialises the queues of the CPUs in the serial set only; those of other CPUs must not be used.
// It runs after the masks are filled in, as does padata_init_pqueues.
static void padata_init_squeues(struct parallel_data *pd)
{
    int cpu;
    for_each_cpu(cpu, pd->cpumask.cbcpu) {
        struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cpu);
        squeue->pd = pd;
        INIT_LIST_HEAD(&squeue->serial.list);
        spin_lock_init(&squeue->serial.lock);
        INIT_WORK(&squeue->work, padata_serial_worker);
    }
}

static void padata_init_pqueues(struct parallel_data *pd)
{
    int cpu, cpu_index = 0;
    for_each_cpu(cpu, pd->cpumask.pcpu) {
        struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, cpu);
        pqueue->pd = pd;
        // The position of the CPU in the mask, not its number: with CPUs 0, 2 and 5 the values are
        // 0, 1 and 2.
        pqueue->cpu_index = cpu_index++;
        INIT_LIST_HEAD(&pqueue->reorder.list);
        INIT_LIST_HEAD(&pqueue->parallel.list);
        spin_lock_init(&pqueue->reorder.lock);
        spin_lock_init(&pqueue->parallel.lock);
        INIT_WORK(&pqueue->work, padata_parallel_worker);
        atomic_set(&pqueue->num_obj, 0);
    }
}

// Builds a complete configuration without publishing it; returns null if memory runs out, with
// nothing left allocated. The caller passes it to padata_replace, or stores it directly when the
// instance is new.
static struct parallel_data *padata_alloc_pd(struct padata_instance *pinst,
                                             const struct cpumask *pcpumask,
                                             const struct cpumask *cbcpumask)
{
    auto *pd = (struct parallel_data *)kzalloc(sizeof(struct parallel_data), GFP_KERNEL);
    if (!pd)
        return nullptr;
    pd->pqueue = alloc_percpu(struct padata_parallel_queue);
    if (!pd->pqueue)
        goto err_free_pd;
    pd->squeue = alloc_percpu(struct padata_serial_queue);
    if (!pd->squeue)
        goto err_free_pqueue;
    // Offline CPUs are dropped here, so the sets in pd can be smaller than those requested. The
    // result may be empty; the flags of the instance then have to keep objects away from it.
    cpumask_and(pd->cpumask.pcpu, pcpumask, cpu_online_mask);
    cpumask_and(pd->cpumask.cbcpu, cbcpumask, cpu_online_mask);
    padata_init_pqueues(pd);
    padata_init_squeues(pd);
    setup_timer(&pd->timer, padata_reorder_timer, (unsigned long)pd);
    // The first atomic_inc_return yields 0, which matches the zeroed processed counter. Starting
    // from any other value would make the reorderer wait on the wrong CPU.
    atomic_set(&pd->seq_nr, -1);
    atomic_set(&pd->reorder_objects, 0);
    atomic_set(&pd->refcnt, 0);
    pd->pinst = pinst;
    spin_lock_init(&pd->lock);
    return pd;

err_free_pqueue:
    free_percpu(pd->pqueue);
err_free_pd:
    kfree(pd);
    return nullptr;
}

static void padata_free_pd(struct parallel_data *pd)
{
    free_percpu(pd->pqueue);
    free_percpu(pd->squeue);
    kfree(pd);
}

// Everything of pd done: its workers ran, its timer is gone, refcnt is 0.
static void padata_flush_queues(struct parallel_data *pd)
{
    int cpu;
    // The order follows the path of an object: parallel workers fill the reorder lists, a last
    // padata_reorder moves what is left to the serial queues, and only then are the serial workers
    // flushed. Flushing the serial side first would miss objects still on their way.
    for_each_cpu(cpu, pd->cpumask.pcpu)
        flush_work(&per_cpu_ptr(pd->pqueue, cpu)->work);
    del_timer_sync(&pd->timer);
    if (atomic_read(&pd->reorder_objects))
        padata_reorder(pd);
    for_each_cpu(cpu, pd->cpumask.cbcpu)
        flush_work(&per_cpu_ptr(pd->squeue, cpu)->work);
    // Every accepted object must have passed through its serial function by now. A parallel
    // function that leaves an object unfinished past the flush of its worker ends here.
    BUG_ON(atomic_read(&pd->refcnt) != 0);
}

static void __padata_start(struct padata_instance *pinst)
{
    pinst->flags |= PADATA_INIT;
}

// Does nothing if the instance is not running, so repeated stops are harmless. Otherwise the flag
// is cleared first, then the grace period passes, then the queues are flushed; flushing earlier
// could miss a submission that had already passed the flag test.
static void __padata_stop(struct padata_instance *pinst)
{
    if (!(pinst->flags & PADATA_INIT))
        return;
    pinst->flags &= ~PADATA_INIT;
    synchronize_rcu();
    get_online_cpus();
    padata_flush_queues(pinst->pd);
    put_online_cpus();
}

// Publishes pd_new, lets the old configuration drain and frees it.
static void padata_replace(struct padata_instance *pinst, struct parallel_data *pd_new)
{
    struct parallel_data *pd_old = pinst->pd;
    int notification_mask = 0;
    // Until the flag is cleared at the end, submissions get -EBUSY. The new configuration
    // therefore takes no objects before the old one has drained, which keeps the order across the
    // change.
    pinst->flags |= PADATA_RESET;
    rcu_assign_pointer(pinst->pd, pd_new);
    synchronize_rcu();
    // The sets compared are those already reduced to online CPUs, so adding an offline CPU to a
    // requested mask notifies no one. The comparison has to come before pd_old is freed.
    if (!cpumask_equal(pd_old->cpumask.pcpu, pd_new->cpumask.pcpu))
        notification_mask |= PADATA_CPU_PARALLEL;
    if (!cpumask_equal(pd_old->cpumask.cbcpu, pd_new->cpumask.cbcpu))
        notification_mask |= PADATA_CPU_SERIAL;
    padata_flush_queues(pd_old);
    padata_free_pd(pd_old);
    // Notifiers run with pinst->lock held and PADATA_RESET still set. One that calls back into a
    // function taking that mutex would deadlock, and one that submits an object gets -EBUSY.
    if (notification_mask)
        blocking_notifier_call_chain(&pinst->cpumask_change_notifier, notification_mask,
                                     &pd_new->cpumask);
    pinst->flags &= ~PADATA_RESET;
}

int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
    return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_register_cpumask_notifier);

int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
    return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_unregister_cpumask_notifier);

// A mask is usable when it holds an online CPU.
static bool padata_validate_cpumask(struct padata_instance *pinst, const struct cpumask *cpumask)
{
    if (!cpumask_intersects(cpumask, cpu_online_mask)) {
        // The flag reflects the last mask checked. Callers that check two masks stop at the first
        // unusable one, since a usable second mask would clear the flag again.
        pinst->flags |= PADATA_INVALID;
        return false;
    }
    pinst->flags &= ~PADATA_INVALID;
    return true;
}

// A mask without an online CPU is not an error: the instance is stopped, the masks are stored and
// 0 is returned. Two usable masks start the instance, even if it was stopped before. Called with
// pinst->lock held and CPU hotplug held off.
static int __padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
                                 const struct cpumask *cbcpumask)
{
    bool valid = true;
    if (!padata_validate_cpumask(pinst, pcpumask)) {
        __padata_stop(pinst);
        valid = false;
    } else if (!padata_validate_cpumask(pinst, cbcpumask)) {
        __padata_stop(pinst);
        valid = false;
    }
    struct parallel_data *pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
    if (!pd)
        return -ENOMEM;
    // The masks are kept as requested, offline CPUs included, so that a CPU coming online later
    // can join. They are stored only after the allocation succeeded, so -ENOMEM leaves the old
    // ones in place.
    cpumask_copy(pinst->cpumask.pcpu, pcpumask);
    cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
    padata_replace(pinst, pd);
    if (valid)
        __padata_start(pinst);
    return 0;
}

int padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask,
                        cpumask_var_t cbcpumask)
{
    mutex_lock(&pinst->lock);
    get_online_cpus();
    int err = __padata_set_cpumasks(pinst, pcpumask, cbcpumask);
    put_online_cpus();
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_set_cpumasks);

int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask)
{
    const struct cpumask *serial_mask, *parallel_mask;
    mutex_lock(&pinst->lock);
    get_online_cpus();
    int err = -EINVAL;
    switch (cpumask_type) {
    case PADATA_CPU_PARALLEL:
        serial_mask = pinst->cpumask.cbcpu;
        parallel_mask = cpumask;
        break;
    case PADATA_CPU_SERIAL:
        parallel_mask = pinst->cpumask.pcpu;
        serial_mask = cpumask;
        break;
    // Exactly one type is accepted; a value combining both bits ends here with -EINVAL.
    // padata_set_cpumasks changes both sets in one step.
    default:
        goto out;
    }
    {
        // The instance's own mask may be the one replaced: copy it first.
        cpumask_t p, s;
        cpumask_copy(&p, parallel_mask);
        cpumask_copy(&s, serial_mask);
        err = __padata_set_cpumasks(pinst, &p, &s);
    }
out:
    put_online_cpus();
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_set_cpumask);

// Rebuilds the configuration from the requested masks, which the caller has already updated if
// needed; padata_alloc_pd picks up cpu because it is now online. For an offline CPU there is
// nothing to rebuild.
static int __padata_add_cpu(struct padata_instance *pinst, int cpu)
{
    if (cpumask_test_cpu(cpu, cpu_online_mask)) {
        struct parallel_data *pd = padata_alloc_pd(pinst, pinst->cpumask.pcpu,
                                                   pinst->cpumask.cbcpu);
        if (!pd)
            return -ENOMEM;
        padata_replace(pinst, pd);
        if (padata_validate_cpumask(pinst, pinst->cpumask.pcpu) &&
            padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
            __padata_start(pinst);
    }
    return 0;
}

// The new configuration leaves cpu out of both sets. It is built so
// before it is published: a set changed afterwards would send objects in
// flight to a rotation the reorderer no longer follows. On the way down
// the CPU is still online, so the sets are judged without it: a parallel
// set left empty stops the instance instead of dividing by zero.
static int __padata_remove_cpu(struct padata_instance *pinst, int cpu)
{
    // An offline CPU is already absent from the current sets. That covers CPU_UP_CANCELED, where
    // the CPU never came online.
    if (cpumask_test_cpu(cpu, cpu_online_mask)) {
        cpumask_t pcpu, cbcpu;
        // Local copies are changed, not the masks of the instance. After a hotplug removal the
        // requested masks still name the CPU, which is how __padata_add_cpu can bring it back.
        cpumask_copy(&pcpu, pinst->cpumask.pcpu);
        cpumask_copy(&cbcpu, pinst->cpumask.cbcpu);
        cpumask_clear_cpu(cpu, &pcpu);
        cpumask_clear_cpu(cpu, &cbcpu);
        if (!padata_validate_cpumask(pinst, &pcpu) || !padata_validate_cpumask(pinst, &cbcpu))
            __padata_stop(pinst);
        struct parallel_data *pd = padata_alloc_pd(pinst, &pcpu, &cbcpu);
        if (!pd)
            return -ENOMEM;
        padata_replace(pinst, pd);
    }
    return 0;
}

int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask)
{
    if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)))
        return -EINVAL;
    mutex_lock(&pinst->lock);
    get_online_cpus();
    // The requested mask is updated even if cpu is offline; the CPU then joins the rotation when
    // the hotplug callback reports it online.
    if (mask & PADATA_CPU_SERIAL)
        cpumask_set_cpu(cpu, pinst->cpumask.cbcpu);
    if (mask & PADATA_CPU_PARALLEL)
        cpumask_set_cpu(cpu, pinst->cpumask.pcpu);
    int err = __padata_add_cpu(pinst, cpu);
    put_online_cpus();
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_add_cpu);

int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
    if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)))
        return -EINVAL;
    mutex_lock(&pinst->lock);
    get_online_cpus();
    if (mask & PADATA_CPU_SERIAL)
        cpumask_clear_cpu(cpu, pinst->cpumask.cbcpu);
    if (mask & PADATA_CPU_PARALLEL)
        cpumask_clear_cpu(cpu, pinst->cpumask.pcpu);
    int err = __padata_remove_cpu(pinst, cpu);
    put_online_cpus();
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_remove_cpu);

int padata_start(struct padata_instance *pinst)
{
    int err = 0;
    mutex_lock(&pinst->lock);
    if (pinst->flags & PADATA_INVALID)
        err = -EINVAL;
    __padata_start(pinst);
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_start);

void padata_stop(struct padata_instance *pinst)
{
    mutex_lock(&pinst->lock);
    __padata_stop(pinst);
    mutex_unlock(&pinst->lock);
}
EXPORT_SYMBOL(padata_stop);

static bool pinst_has_cpu(struct padata_instance *pinst, int cpu)
{
    return cpumask_test_cpu(cpu, pinst->cpumask.pcpu) ||
           cpumask_test_cpu(cpu, pinst->cpumask.cbcpu);
}

// Keeps the sets in step with CPU hotplug. CPU_DOWN_FAILED is handled like CPU_ONLINE because
// CPU_DOWN_PREPARE has already taken the CPU out. CPUs in neither requested mask are ignored,
// which avoids draining the queues for nothing.
static int padata_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    auto *pinst = container_of(nfb, struct padata_instance, cpu_notifier);
    int cpu = (int)(unsigned long)hcpu;
    int err = 0;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED:
    case CPU_DOWN_FAILED_FROZEN:
        if (!pinst_has_cpu(pinst, cpu))
            break;
        mutex_lock(&pinst->lock);
        err = __padata_add_cpu(pinst, cpu);
        mutex_unlock(&pinst->lock);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
        if (!pinst_has_cpu(pinst, cpu))
            break;
        mutex_lock(&pinst->lock);
        err = __padata_remove_cpu(pinst, cpu);
        mutex_unlock(&pinst->lock);
        break;
    }
    // An error, such as -ENOMEM while preparing a CPU to go down, is passed to the hotplug core
    // through the notifier return value.
    return err ? notifier_from_errno(err) : NOTIFY_OK;
}

static void __padata_free(struct padata_instance *pinst)
{
    // The notifier goes first, so that no hotplug event can replace pd during the teardown.
    // padata_stop then drains the queues before pd is freed, and pinst goes last because it holds
    // the masks and the lock.
    unregister_cpu_notifier(&pinst->cpu_notifier);
    padata_stop(pinst);
    padata_free_pd(pinst->pd);
    free_cpumask_var(pinst->cpumask.pcpu);
    free_cpumask_var(pinst->cpumask.cbcpu);
    kfree(pinst);
}

#define kobj2pinst(_kobj) container_of(_kobj, struct padata_instance, kobj)

// Runs when the last reference to the kobject is dropped, which may be later than padata_free if
// someone else still holds one.
static void padata_sysfs_release(struct kobject *kobj)
{
    __padata_free(kobj2pinst(kobj));
}

// Ties a sysfs attribute to its handlers. The sysfs core passes only the embedded attr, from which
// padata_sysfs_show and padata_sysfs_store recover the entry with container_of.
struct padata_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct padata_instance *, struct attribute *, char *);
    ssize_t (*store)(struct padata_instance *, struct attribute *, const char *, size_t);
};

static ssize_t show_cpumask(struct padata_instance *pinst, struct attribute *attr, char *buf)
{
    mutex_lock(&pinst->lock);
    // Shows the requested mask, not the online subset in use. Any name other than serial_cpumask
    // selects the parallel mask.
    const struct cpumask *cpumask =
        !strcmp(attr->name, "serial_cpumask") ? pinst->cpumask.cbcpu : pinst->cpumask.pcpu;
    int len = bitmap_scnprintf(buf, PAGE_SIZE, cpumask_bits(cpumask), nr_cpu_ids);
    // Room is needed for the newline and the terminating null: a text of PAGE_SIZE - 1 characters
    // leaves 1 byte and gives -EINVAL.
    if (PAGE_SIZE - len < 2)
        len = -EINVAL;
    else
        len += sprintf(buf + len, "\n");
    mutex_unlock(&pinst->lock);
    return len;
}

static ssize_t store_cpumask(struct padata_instance *pinst, struct attribute *attr,
                             const char *buf, size_t count)
{
    cpumask_t new_cpumask;
    int ret = bitmap_parse(buf, (unsigned)count, cpumask_bits(&new_cpumask), nr_cpu_ids);
    if (ret < 0)
        return ret;
    int mask_type = !strcmp(attr->name, "serial_cpumask") ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL;
    ret = padata_set_cpumask(pinst, mask_type, &new_cpumask);
    // Returning count tells sysfs that the whole write was consumed. A mask without an online CPU
    // also counts as success here, though it stops the instance.
    return ret ? ret : (ssize_t)count;
}

static struct padata_sysfs_entry serial_cpumask_attr = {
    { "serial_cpumask", 0644 }, show_cpumask, store_cpumask,
};
static struct padata_sysfs_entry parallel_cpumask_attr = {
    { "parallel_cpumask", 0644 }, show_cpumask, store_cpumask,
};
static struct attribute *padata_default_attrs[] = {
    &serial_cpumask_attr.attr,
    &parallel_cpumask_attr.attr,
    nullptr,
};

static ssize_t padata_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *pentry = container_of(attr, struct padata_sysfs_entry, attr);
    return pentry->show ? pentry->show(kobj2pinst(kobj), attr, buf) : -EIO;
}

static ssize_t padata_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                                  size_t count)
{
    auto *pentry = container_of(attr, struct padata_sysfs_entry, attr);
    return pentry->store ? pentry->store(kobj2pinst(kobj), attr, buf, count) : -EIO;
}

static const struct sysfs_ops padata_sysfs_ops = {
    .show = padata_sysfs_show,
    .store = padata_sysfs_store,
};

static struct kobj_type padata_attr_type = {
    .release = padata_sysfs_release,
    .sysfs_ops = &padata_sysfs_ops,
    .default_attrs = padata_default_attrs,
};

// With all possible CPUs requested, padata_alloc_pd narrows the sets to the online ones, and CPUs
// that come up later join through the hotplug callback.
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq)
{
    return padata_alloc(wq, cpu_possible_mask, cpu_possible_mask);
}
EXPORT_SYMBOL(padata_alloc_possible);

// Returns an instance that refuses objects until padata_start is called, or null if a mask holds
// no online CPU or memory runs out. The workqueue stays with the caller, who must keep it until
// the instance has been freed.
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
                                     const struct cpumask *cbcpumask)
{
    auto *pinst = (struct padata_instance *)kzalloc(sizeof(struct padata_instance), GFP_KERNEL);
    if (!pinst)
        return nullptr;
    get_online_cpus();
    if (!padata_validate_cpumask(pinst, pcpumask) || !padata_validate_cpumask(pinst, cbcpumask)) {
        put_online_cpus();
        kfree(pinst);
        return nullptr;
    }
    struct parallel_data *pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
    if (!pd) {
        put_online_cpus();
        // Plain kfree is right up to this point because the kobject is not initialised yet; later
        // the instance must be released through kobject_put.
        kfree(pinst);
        return nullptr;
    }
    rcu_assign_pointer(pinst->pd, pd);
    pinst->wq = wq;
    cpumask_copy(pinst->cpumask.pcpu, pcpumask);
    cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
    pinst->flags = 0;
    put_online_cpus();

    BLOCKING_INIT_NOTIFIER_HEAD(&pinst->cpumask_change_notifier);
    kobject_init(&pinst->kobj, &padata_attr_type);
    mutex_init(&pinst->lock);
    pinst->cpu_notifier.notifier_call = padata_cpu_callback;
    pinst->cpu_notifier.priority = 0;
    // Registered last, since the callback can run at once and uses the mutex, the masks and pd.
    register_cpu_notifier(&pinst->cpu_notifier);
    return pinst;
}
EXPORT_SYMBOL(padata_alloc);

void padata_free(struct padata_instance *pinst)
{
    kobject_put(&pinst->kobj);
}
EXPORT_SYMBOL(padata_free);

} // extern "C"
