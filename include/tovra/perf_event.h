#pragma once
// Performance events inside the kernel: the event and its hardware state,
// the PMU operations a counting unit registers, event contexts, sample data
// and the hooks other subsystems call (context switch, fork, exit, software
// event sites, mappings, command names).
#include <uapi/tovra/perf_event.h>
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock_types.h>
#include <tovra/wait.h>
#include <tovra/irq_work.h>
#include <tovra/hrtimer_types.h>
#include <tovra/jump_label_ratelimit.h>
#include <tovra/percpu.h>
#include <tovra/user_ptr.h>
#include <tovra/atomic.h>
#include <x86/ptrace.h>
#include <x86/segment.h>

struct pt_regs;
#include <tovra/sched.h>
struct file;
struct vm_area_struct;
struct pid_namespace;
struct fasync_struct;
struct perf_event;
struct perf_cgroup;
struct event_constraint;
struct ftrace_event_call;
struct event_filter;
struct user_struct;
struct device;
struct attribute_group;

#define PERF_MAX_STACK_DEPTH_ENTRIES PERF_MAX_STACK_DEPTH

struct perf_callchain_entry {
    u64 nr;
    u64 ip[PERF_MAX_STACK_DEPTH];
};
static_assert(sizeof(struct perf_callchain_entry) == 1024);

struct perf_raw_record {
    u32 size;
    void *data;
};

struct perf_branch_stack {
    u64 nr;
    struct perf_branch_entry entries[0];
};

struct perf_regs_user {
    u64 abi;
    struct pt_regs *regs;
};

// A breakpoint's processor encoding, filled by the debug-register layer.
struct arch_hw_breakpoint {
    unsigned long address;
    u8 len;
    u8 type;
};

struct hw_perf_event_extra {
    u64 config;
    unsigned int reg;
    int alloc;
    int idx;
};

// hw_perf_event.state
#define PERF_HES_STOPPED  0x01  // the counter is stopped
#define PERF_HES_UPTODATE 0x02  // event->count is up to date
#define PERF_HES_ARCH     0x04  // the x86 driver keeps a stopped counter stopped

struct hw_perf_event {
    union {
        struct {                        // hardware counters
            u64 config;
            u64 last_tag;
            unsigned long config_base;
            unsigned long event_base;
            int event_base_rdpmc;
            int idx;
            int last_cpu;
            int flags;
            struct hw_perf_event_extra extra_reg;
            struct hw_perf_event_extra branch_reg;
            struct event_constraint *constraint;
        };
        struct {                        // timer-driven software events
            struct hrtimer hrtimer;
        };
        struct {                        // tracepoints
            struct task_struct *tp_target;
            struct list_head tp_list;
        };
        struct {                        // breakpoints
            struct task_struct *bp_target;
            struct arch_hw_breakpoint info;
            struct list_head bp_list;
        };
    };
    int state;
    atomic64_t prev_count;
    u64 sample_period;
    u64 last_period;
    atomic64_t period_left;             // counts up from -period to the next overflow
    u64 interrupts_seq;
    u64 interrupts;
    u64 freq_time_stamp;
    u64 freq_count_stamp;
};

#define MAX_INTERRUPTS (~0ULL)

// pmu->add / del / start / stop flags.
#define PERF_EF_START  0x01
#define PERF_EF_RELOAD 0x02
#define PERF_EF_UPDATE 0x04

enum perf_event_task_context {
    perf_invalid_context = -1,
    perf_hw_context = 0,
    perf_sw_context = 1,
    perf_nr_task_contexts = 2,
};

struct pmu {
    struct list_head entry;             // in pmus, under pmus_lock / RCU
    struct device *dev;
    const struct attribute_group **attr_groups;
    const char *name;
    int type;
    int __percpu *pmu_disable_count;
    struct perf_cpu_context __percpu *pmu_cpu_context;
    int task_ctx_nr;
    int hrtimer_interval_ms;

    void (*pmu_enable)(struct pmu *pmu);
    void (*pmu_disable)(struct pmu *pmu);
    int (*event_init)(struct perf_event *event);
    int (*add)(struct perf_event *event, int flags);
    void (*del)(struct perf_event *event, int flags);
    void (*start)(struct perf_event *event, int flags);
    void (*stop)(struct perf_event *event, int flags);
    void (*read)(struct perf_event *event);
    void (*start_txn)(struct pmu *pmu);
    int (*commit_txn)(struct pmu *pmu);
    void (*cancel_txn)(struct pmu *pmu);
    int (*event_idx)(struct perf_event *event);
    void (*flush_branch_stack)(void);
};

enum perf_event_active_state {
    PERF_EVENT_STATE_EXIT = -3,
    PERF_EVENT_STATE_ERROR = -2,
    PERF_EVENT_STATE_OFF = -1,
    PERF_EVENT_STATE_INACTIVE = 0,
    PERF_EVENT_STATE_ACTIVE = 1,
};

// event->attach_state
#define PERF_ATTACH_CONTEXT 0x01
#define PERF_ATTACH_GROUP   0x02
#define PERF_ATTACH_TASK    0x04

// event->group_flags
#define PERF_GROUP_SOFTWARE 0x1

struct perf_sample_data;
typedef void (*perf_overflow_handler_t)(struct perf_event *, struct perf_sample_data *,
                                        struct pt_regs *regs);

struct perf_ring_buffer;

struct perf_event {
    struct list_head event_entry;       // in ctx->event_list (RCU)
    struct list_head group_entry;       // in a group list, or the leader's sibling_list
    struct list_head sibling_list;
    struct list_head migrate_entry;
    struct hlist_node hlist_entry;      // software-event chain of its CPU
    struct list_head active_entry;
    int nr_siblings;
    int group_flags;
    struct perf_event *group_leader;
    struct pmu *pmu;

    enum perf_event_active_state state;
    unsigned int attach_state;
    atomic64_t count;                   // added to on its CPU only
    atomic64_t child_count;

    u64 total_time_enabled;
    u64 total_time_running;
    u64 tstamp_enabled;
    u64 tstamp_running;
    u64 tstamp_stopped;
    u64 shadow_ctx_time;

    struct perf_event_attr attr;
    u16 header_size;
    u16 id_header_size;
    u16 read_size;
    struct hw_perf_event hw;

    struct perf_event_context *ctx;
    atomic_long_t refcount;

    atomic64_t child_total_time_enabled;
    atomic64_t child_total_time_running;
    struct mutex child_mutex;           // guards child_list
    struct list_head child_list;
    struct perf_event *parent;

    int oncpu;
    int cpu;

    struct list_head owner_entry;       // in owner->perf_event_list
    struct task_struct *owner;

    struct mutex mmap_mutex;            // guards rb
    atomic_t mmap_count;
    struct perf_ring_buffer *rb;
    struct list_head rb_entry;

    wait_queue_head_t waitq;
    struct fasync_struct *fasync;

    int pending_wakeup;
    int pending_kill;
    int pending_disable;
    struct irq_work pending;

    atomic_t event_limit;

    void (*destroy)(struct perf_event *);
    struct callback_head callback_head;

    struct pid_namespace *ns;
    u64 id;

    perf_overflow_handler_t overflow_handler;
    void *overflow_handler_context;

    struct ftrace_event_call *tp_event;
    struct event_filter *filter;

    struct perf_cgroup *cgrp;
    int cgrp_defer_enabled;
};

enum perf_event_context_type {
    task_context,
    cpu_context,
};

struct perf_event_context {
    struct pmu *pmu;
    enum perf_event_context_type type;
    raw_spinlock_t lock;                // the lists and counters below; interrupts off
    struct mutex mutex;                 // installation and removal of events
    struct list_head pinned_groups;
    struct list_head flexible_groups;
    struct list_head event_list;
    int nr_events;
    int nr_active;
    int is_active;
    int nr_stat;
    int nr_freq;
    int rotate_disable;
    atomic_t refcount;
    struct task_struct *task;
    u64 time;
    u64 timestamp;
    struct perf_event_context *parent_ctx;
    u64 parent_gen;
    u64 generation;
    int pin_count;
    int nr_cgroups;
    int nr_branch_stack;
    struct callback_head callback_head;
};

struct perf_cpu_context {
    struct perf_event_context ctx;
    struct perf_event_context *task_ctx;
    int active_oncpu;
    int exclusive;
    struct hrtimer hrtimer;
    ktime_t hrtimer_interval;
    struct list_head rotation_list;     // on this CPU's tick list
    struct pmu *unique_pmu;
    struct perf_cgroup *cgrp;
};

struct perf_output_handle {
    struct perf_event *event;
    struct perf_ring_buffer *rb;
    unsigned long wakeup;
    unsigned long size;                 // bytes left in the current page
    void *addr;
    int page;
};

struct perf_sample_data {
    u64 type;
    u64 ip;
    struct {
        u32 pid;
        u32 tid;
    } tid_entry;
    u64 time;
    u64 addr;
    u64 id;
    u64 stream_id;
    struct {
        u32 cpu;
        u32 reserved;
    } cpu_entry;
    u64 period;
    union perf_mem_data_src data_src;
    struct perf_callchain_entry *callchain;
    struct perf_raw_record *raw;
    struct perf_branch_stack *br_stack;
    struct perf_regs_user regs_user;
    u64 stack_user_size;
    u64 weight;
    u64 txn;
};

static inline void perf_sample_data_init(struct perf_sample_data *data, u64 addr, u64 period)
{
    data->addr = addr;
    data->raw = nullptr;
    data->br_stack = nullptr;
    data->period = period;
    data->regs_user.abi = PERF_SAMPLE_REGS_ABI_NONE;
    data->regs_user.regs = nullptr;
    data->stack_user_size = 0;
    data->weight = 0;
    data->data_src.val = 0;
    data->txn = 0;
}

struct perf_guest_info_callbacks {
    int (*is_in_guest)(void);
    int (*is_user_mode)(void);
    unsigned long (*get_guest_ip)(void);
};

// Scheduling in and out: which group lists.
enum event_type_t {
    EVENT_FLEXIBLE = 0x1,
    EVENT_PINNED = 0x2,
    EVENT_ALL = EVENT_FLEXIBLE | EVENT_PINNED,
};

extern "C" {
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;
extern struct perf_guest_info_callbacks *perf_guest_cbs;
// Sets the highest sample rate as a write of "perf_event_max_sample_rate"
// does (rate at least 1).
void perf_sample_rate_set(int rate);

// Context-switch hooks on while task-bound events exist.
extern struct static_key_deferred perf_sched_events;
// One switch per software event number, on while any such event exists.
extern struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];

int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_pmu_unregister(struct pmu *pmu);
// The period (ms, at least 1) of a PMU's rotation of the events that do
// not all fit, on every CPU.
void perf_pmu_set_mux_interval(struct pmu *pmu, int timer);
void perf_pmu_disable(struct pmu *pmu);
void perf_pmu_enable(struct pmu *pmu);
const char *perf_pmu_name(void);
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);

int perf_event_init_task(struct task_struct *child);
void perf_event_exit_task(struct task_struct *child);
void perf_event_free_task(struct task_struct *task);
void perf_event_delayed_put(struct task_struct *task);
void perf_event_fork(struct task_struct *task);
void perf_event_comm(struct task_struct *task);
void perf_event_mmap(struct vm_area_struct *vma);
int perf_event_task_enable(void);
int perf_event_task_disable(void);
void perf_event_exit_cpu(int cpu);

void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);
void perf_cpu_hrtimer_cancel(int cpu);

// Kernel users: an event bound to `task` (or none) on `cpu` (or -1); an
// error pointer on failure. Never from atomic context.
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
                                                    struct task_struct *task,
                                                    perf_overflow_handler_t callback,
                                                    void *context);
int perf_event_release_kernel(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
int perf_event_refresh(struct perf_event *event, int refresh);
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);
void perf_event_update_userpage(struct perf_event *event);

// Overflow of a sampling event, from NMI or interrupt context on the event's
// CPU. Non-zero: the caller stops the event.
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data,
                        struct pt_regs *regs);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
                         struct perf_event *event, struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
                        struct perf_sample_data *data, struct perf_event *event);
void perf_event_header__init_id(struct perf_event_header *header,
                                struct perf_sample_data *data, struct perf_event *event);
void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
                                  struct perf_sample_data *sample);
void perf_sample_event_took(u64 sample_len_ns);

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event,
                      unsigned int size);
unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf,
                              unsigned int len);
unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len);
void perf_output_end(struct perf_output_handle *handle);

// Software events: `nr` occurrences with the interrupted registers.
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
// Arms a sampling event's period (at add) or counts the overflows due.
u64 perf_swevent_set_period(struct perf_event *event);
int perf_swevent_get_recursion_context(void);
void perf_swevent_put_recursion_context(int rctx);
void perf_tp_event(u64 addr, u64 count, void *record, int entry_size, struct pt_regs *regs,
                   struct hlist_head *head, int rctx, struct task_struct *task);
void perf_bp_event(struct perf_event *bp, void *regs);

int get_callchain_buffers(void);
void put_callchain_buffers(void);
struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs);
void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs);
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs);

// The architecture's sampling helpers.
unsigned long perf_instruction_pointer(struct pt_regs *regs);
unsigned long perf_misc_flags(struct pt_regs *regs);
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);

// Sysctl handlers of the sampling limits.
struct ctl_table;
int perf_proc_update_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos);
int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                      size_t *lenp, loff_t *ppos);

// Trace events as tracepoint events.
int perf_trace_init(struct perf_event *event);
void perf_trace_destroy(struct perf_event *event);
int perf_trace_add(struct perf_event *event, int flags);
void perf_trace_del(struct perf_event *event, int flags);
void *perf_trace_buf_prepare(int size, unsigned short type, struct pt_regs *regs, int *rctxp);

long sys_perf_event_open(user_ptr<struct perf_event_attr> attr_uptr, pid_t pid, int cpu,
                         int group_fd, unsigned long flags);
}

static inline void perf_callchain_store(struct perf_callchain_entry *entry, u64 ip)
{
    if (entry->nr < PERF_MAX_STACK_DEPTH)
        entry->ip[entry->nr++] = ip;
}

// Registers of a site that has none: a kernel frame at the caller.
static __always_inline void perf_fetch_caller_regs(struct pt_regs *regs, unsigned long ip)
{
    __builtin_memset(regs, 0, sizeof(*regs));
    regs->ip = ip;
    regs->bp = (unsigned long)__builtin_frame_address(0);
    regs->sp = (unsigned long)regs;
    regs->cs = __KERNEL_CS;
}

// Hands a record from perf_trace_buf_prepare to the events on head.
static inline void perf_trace_buf_submit(void *raw_data, u32 size, int rctx, u64 addr, u64 count,
                                         struct pt_regs *regs, struct hlist_head *head,
                                         struct task_struct *task)
{
    perf_tp_event(addr, count, raw_data, (int)size, regs, head, rctx, task);
}

static inline bool is_sampling_event(const struct perf_event *event)
{
    return event->attr.sample_period != 0;
}

static inline bool is_software_event(const struct perf_event *event)
{
    return event->pmu->task_ctx_nr == perf_sw_context;
}

// Free when no event of this number exists: one patched no-op.
static __always_inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
    if (static_key_false(&perf_swevent_enabled[event_id]))
        __perf_sw_event(event_id, nr, regs, addr);
}

static __always_inline void perf_event_task_sched_out(struct task_struct *prev,
                                                      struct task_struct *next)
{
    perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, nullptr, 0);
    if (static_key_false(&perf_sched_events.key))
        __perf_event_task_sched_out(prev, next);
}

extern "C" void perf_event_migrated(struct task_struct *task);

// Another CPU moved the task: its events can only count that once it runs.
static __always_inline void perf_event_task_migrate(struct task_struct *task)
{
    if (static_key_false(&perf_swevent_enabled[PERF_COUNT_SW_CPU_MIGRATIONS]))
        task->perf_migrated = 1;
}

static __always_inline void perf_event_task_sched_in(struct task_struct *prev,
                                                     struct task_struct *task)
{
    if (static_key_false(&perf_sched_events.key))
        __perf_event_task_sched_in(prev, task);
    if (static_key_false(&perf_swevent_enabled[PERF_COUNT_SW_CPU_MIGRATIONS]) &&
        task->perf_migrated)
        perf_event_migrated(task);
}
