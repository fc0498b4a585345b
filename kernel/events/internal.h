#pragma once
// Performance events: what the core, the PMUs, the record output and the
// mapped ring share and nobody else sees.
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/pause_point.h>

struct user_struct;
struct file_operations;
struct page;

// The mapped sample ring of one or more events. head, nest, events, wakeup
// and lost are changed only on the writers' CPU; event_list under
// event_lock.
struct perf_ring_buffer {
    atomic_t refcount;
    struct callback_head callback_head;
    int nr_pages;               // data pages: 0 or a power of two
    int overwrite;              // read-only mapping: the tail is never waited for
    atomic_t poll;              // pending poll mask
    atomic_long_t head;         // write position
    atomic_t nest;              // writers inside a reservation
    atomic_t events;            // records since the last wake-up count
    atomic_long_t wakeup;       // wake-up generation
    atomic_long_t lost;         // records dropped
    long watermark;             // bytes between wake-ups
    spinlock_t event_lock;
    struct list_head event_list;
    atomic_t mmap_count;
    unsigned long mmap_locked;  // pages charged to the space's pinned count
    struct user_struct *mmap_user;
    struct perf_event_mmap_page *user_page;
    void *data_pages[0];
};

#define PERF_RB_WRITABLE 0x01

// Steps of the event paths that symbol tables, traces and probes find by
// their own names.
extern "C" {
// The PMU that takes the event, or an error pointer (-ENOENT: nobody).
struct pmu *perf_init_event(struct perf_event *event);
// nr occurrences delivered to one software event: count, then overflows.
void perf_swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data,
                        struct pt_regs *regs);
// The read values, written from the event's CPU without cross-calls.
void perf_output_read(struct perf_output_handle *handle, struct perf_event *event);
void perf_log_throttle(struct perf_event *event, int enable);
void perf_event_read_event(struct perf_event *event, struct task_struct *task);
int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
                          struct pt_regs *regs);
void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable);
// Side-band delivery to CPU and task contexts of this CPU.
typedef void (*perf_event_aux_output_cb)(struct perf_event *event, void *data);
void perf_event_aux(perf_event_aux_output_cb output, void *data,
                    struct perf_event_context *task_ctx);
int perf_event_set_output(struct perf_event *event, struct perf_event *output_event);
} // extern "C"

namespace perf {

// The per-CPU clock events are timed with.
u64 clock();

inline u64 event_id_primary(const struct perf_event *event)
{
    return event->parent ? event->parent->id : event->id;
}

inline bool has_branch_stack(const struct perf_event *event)
{
    return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK;
}

// Per CPU: CPU-wide events sampling the branch stack; while there are any,
// a task switch flushes the stack of the task that left.
extern "C" {
DECLARE_PER_CPU(atomic_t, perf_branch_stack_events);
} // extern "C"

// Sum of the event's own count and the counts its exited children left.
u64 event_count(struct perf_event *event);
void calc_timer_values(struct perf_event *event, u64 *now, u64 *enabled, u64 *running);
// Brings count up to date from the PMU (ACTIVE events on their CPU).
void event_read_local(struct perf_event *event);

// Records and samples (output.cpp).
void event_header_sizes(struct perf_event *event);
// Whether the records of every member of leader's group (event joining it)
// keep a fixed part a 16-bit record size can carry with its variable
// fields. The mutex of the group's context held.
bool group_fits(struct perf_event *leader, struct perf_event *event);
void task_record(struct task_struct *task, struct perf_event_context *task_ctx, bool is_new);
void pending_event(struct irq_work *entry);
void event_wakeup(struct perf_event *event);
u64 output_read_size(struct perf_event *event);
extern "C" {
extern atomic_t nr_mmap_events, nr_comm_events, nr_task_events, nr_freq_events;
DECLARE_PER_CPU(int, perf_throttled_count);
DECLARE_PER_CPU(u64, perf_throttled_seq);
extern int max_samples_per_tick;
} // extern "C"

bool event_filter_match(struct perf_event *event);

// Ring buffer (ring_buffer.cpp).
extern "C" struct perf_ring_buffer *rb_alloc(int nr_pages, unsigned long watermark, int cpu, int flags);
extern "C" void rb_free(struct perf_ring_buffer *rb);
struct perf_ring_buffer *ring_buffer_get(struct perf_event *event);
extern "C" void ring_buffer_put(struct perf_ring_buffer *rb);
void ring_buffer_attach(struct perf_event *event, struct perf_ring_buffer *rb);
void ring_buffer_detach(struct perf_event *event, struct perf_ring_buffer *rb);
void ring_buffer_wakeup(struct perf_event *event);
extern "C" struct page *perf_mmap_to_page(struct perf_ring_buffer *rb, unsigned long pgoff);
int mmap_event(struct file *file, struct vm_area_struct *vma);

// PMUs (pmu.cpp).
void swevent_init_cpus();
int swevent_hlist_get(void);
void swevent_hlist_put(void);
int pmu_sysfs_init();
// CPU contexts of this PMU; disable counts of PMUs are per CPU.
inline struct perf_cpu_context *cpu_ctx_of(struct pmu *pmu, int cpu)
{
    return per_cpu_ptr(pmu->pmu_cpu_context, cpu);
}
extern "C" {
extern struct list_head pmus;
extern struct mutex pmus_lock;
} // extern "C"

// Core services the other files use.
void event_disable_local(struct perf_event *event);
// The current task's event with interrupts off, without cross-calls.
void event_enable_local(struct perf_event *event);
u64 event_time(struct perf_event *event);
int get_recursion_context(int *recursion);
inline void put_recursion_context(int *recursion, int rctx) { recursion[rctx]--; }

// Used by the system call and the event files (file.cpp).
struct perf_event *event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
                               struct perf_event *group_leader);
void event_account(struct perf_event *event);
void event_free(struct perf_event *event);
void event_put(struct perf_event *event);
struct perf_event_context *context_get(struct pmu *pmu, struct task_struct *task, int cpu);
void context_unpin_put(struct perf_event_context *ctx, bool put);
void context_put(struct perf_event_context *ctx);
void context_get_ref(struct perf_event_context *ctx);
void install_event(struct perf_event_context *ctx, struct perf_event *event, int cpu);
void remove_event(struct perf_event *event, bool detach_group);
void reset_state(struct perf_event *event);
// The mutexes of the group leader's context and of ctx (one when they are
// one; ctx alone without a leader), and the leader's context, referenced
// until unlocked. A group changes context only with both mutexes held, so
// the leader's context stays what this returned until then.
struct perf_event_context *lock_group_contexts(struct perf_event *leader,
                                               struct perf_event_context *ctx);
void unlock_group_contexts(struct perf_event_context *gctx, struct perf_event_context *ctx);
// Tests only: the next perf_event_open of the task calls fn once, with its
// event made and its context found, before the contexts are locked for
// the group checks.
extern pause_point_of<struct perf_event *> open_group_pause;
int read_values(struct perf_event *event, u64 *values, int max);
// The count brought up to date (a cross-call for an ACTIVE event).
u64 event_read_fresh(struct perf_event *event);
extern "C" void enable_on_exec(int ctxn);
void core_init();
void cpu_context_init(struct perf_cpu_context *cpuctx, struct pmu *pmu);
void task_contexts_leave_pmu(struct pmu *pmu, struct pmu *other);
// Before the last PMU of the contexts frees them; may sleep.
void cpu_contexts_exit(struct perf_cpu_context __percpu *contexts, struct pmu *pmu);
// The PERIOD ioctl's change, checked by the caller.
void event_period(struct perf_event *event, u64 value);
u64 calc_period(u64 nsec, u64 count, u64 freq);
extern "C" const struct file_operations perf_fops;
// func(info) on the CPU where p runs: -ESRCH when it does not run.
extern "C" int task_function_call(struct task_struct *p, int (*func)(void *info), void *info);

// Control-group events (cgroup.cpp). Interrupts off, on the context's CPU,
// unless said otherwise.
struct perf_cgroup *cgroup_of_task(struct task_struct *task);
bool cgroup_in(struct perf_cgroup *cgrp, struct perf_cgroup *ancestor);
// The event has no group, or its group (or a descendant) runs on its CPU.
bool cgroup_match(struct perf_event *event);
// now is the context's new timestamp: group times nest in the context's.
void cgroup_update_time(struct perf_cpu_context *cpuctx, u64 now);
void cgroup_update_event_time(struct perf_event *event, u64 now);
void cgroup_set_timestamp(struct perf_cpu_context *cpuctx, u64 now);
// The group's time on the event's CPU; any CPU, the context lock held.
u64 cgroup_event_time(struct perf_event *event);
u64 cgroup_event_timestamp(struct perf_event *event);
// pid of the system call with the control-group flag.
int cgroup_connect(int fd, struct perf_event *event, struct perf_event *group_leader);
void cgroup_put(struct perf_event *event);


} // namespace perf
