// Performance events: call chains of samples, collected into per-CPU
// buffers (one per execution level) that exist while some event samples
// them.
#include "internal.h"
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/cpumask.h>
#include <x86/ptrace.h>
#include <x86/process.h>

namespace {

// Keeps one table of call-chain buffers alive while a count of interested events is above zero:
// the first get allocates and publishes it, the last put unpublishes it and has RCU free it after
// a grace period. The sampling side takes the buffer of its CPU and recursion level, resets it and
// stores kernel frames first, then user frames. The count changes under callchain_mutex, while
// samples read the table under RCU alone.
constexpr int PERF_NR_CONTEXTS = 4;

// The flexible tail has nr_cpu_ids slots, each pointing to an array of PERF_NR_CONTEXTS entries.
struct callchain_cpus_entries {
    struct callback_head callback_head;
    struct perf_callchain_entry *cpu_entries[0];
};

} // namespace

extern "C" {

// callchain_mutex guards the count and the table's replacement.
DEFINE_MUTEX(callchain_mutex);
int nr_callchain_events;

} // extern "C"

namespace {

struct callchain_cpus_entries *callchain_cpus_entries;
DEFINE_PER_CPU(int[PERF_NR_CONTEXTS], callchain_recursion);

void release_callchain_buffers_rcu(struct callback_head *head)
{
    auto *entries = container_of(head, struct callchain_cpus_entries, callback_head);
    int cpu;
    for_each_possible_cpu(cpu)
        kfree(entries->cpu_entries[cpu]);
    kfree(entries);
}

int alloc_callchain_buffers()
{
    auto *entries = (struct callchain_cpus_entries *)kzalloc(
        sizeof(struct callchain_cpus_entries) + sizeof(void *) * (size_t)nr_cpu_ids, GFP_KERNEL);
    if (!entries)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        entries->cpu_entries[cpu] = (struct perf_callchain_entry *)kmalloc(
            sizeof(struct perf_callchain_entry) * PERF_NR_CONTEXTS, GFP_KERNEL);
        if (!entries->cpu_entries[cpu]) {
            // The table came zeroed, so slots not reached yet are null and kfree skips them. It
            // was never published, so no grace period is needed.
            release_callchain_buffers_rcu(&entries->callback_head);
            return -ENOMEM;
        }
    }
    rcu_assign_pointer(callchain_cpus_entries, entries);
    return 0;
}

} // namespace

extern "C" {

int get_callchain_buffers(void)
{
    mutex_guard g(&callchain_mutex);
    int count = ++nr_callchain_events;
    // A count that wrapped past the largest int shows up below 1; the step is taken back.
    if (WARN_ON_ONCE(count < 1)) {
        nr_callchain_events--;
        return -EINVAL;
    }
    if (count > 1) {
        if (callchain_cpus_entries)
            return 0;
        nr_callchain_events--;
        return -ENOMEM;
    }
    int err = alloc_callchain_buffers();
    if (err)
        nr_callchain_events--;
    return err;
}

void put_callchain_buffers(void)
{
    mutex_guard g(&callchain_mutex);
    if (--nr_callchain_events)
        return;
    struct callchain_cpus_entries *entries = callchain_cpus_entries;
    // Unpublished before call_rcu: new samples find null, and those already holding the table
    // finish first.
    rcu_assign_pointer(callchain_cpus_entries, nullptr);
    if (entries)
        call_rcu(&entries->callback_head, release_callchain_buffers_rcu);
}

// Under the caller's RCU section, which keeps the entry alive until the
// sample is written.
struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs)
{
    bool kernel = !event->attr.exclude_callchain_kernel;
    bool user = !event->attr.exclude_callchain_user;
    if (!kernel && !user)
        return nullptr;
    int *recursion = this_cpu_ptr(&callchain_recursion)[0];
    int rctx = perf::get_recursion_context(recursion);
    if (rctx < 0)
        return nullptr;
    struct perf_callchain_entry *entry = nullptr;
    struct callchain_cpus_entries *entries = rcu_dereference(callchain_cpus_entries);
    if (entries) {
        entry = &entries->cpu_entries[smp_processor_id()][rctx];
        // The buffer is reused from sample to sample, so the old chain is dropped here.
        entry->nr = 0;
        if (kernel && regs && !user_mode(regs)) {
            perf_callchain_store(entry, PERF_CONTEXT_KERNEL);
            perf_callchain_kernel(entry, regs);
        }
        if (user) {
            // A sample taken in kernel mode still gets a user chain, from the registers saved at
            // kernel entry. A kernel thread has no mm and gets none.
            struct pt_regs *uregs = nullptr;
            if (regs && user_mode(regs))
                uregs = regs;
            else if (current->mm)
                uregs = task_pt_regs(current);
            // No chains of another task's user stack.
            if (uregs && event->ctx->task && event->ctx->task != current)
                uregs = nullptr;
            if (uregs) {
                perf_callchain_store(entry, PERF_CONTEXT_USER);
                perf_callchain_user(entry, uregs);
            }
        }
    }
    perf::put_recursion_context(recursion, rctx);
    return entry;
}

} // extern "C"
