#pragma once
// The tracing core's internal header: trace arrays and their buffers, the
// tracer plug-in table, the built-in record layouts, the option bits and
// the helpers the tracing directory's files share.
#include <tovra/ftrace.h>
#include <tovra/atomic.h>
#include <tovra/spinlock_types.h>
#include <tovra/rwsem.h>
#include <tovra/ring_buffer.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>

struct dentry;
struct file;
struct file_operations;
struct inode;
struct pipe_inode_info;
struct poll_table_struct;

extern "C" {

// --- Record types and layouts ----------------------------------------------------------

enum trace_type {
    __TRACE_FIRST_TYPE = 0,
    TRACE_FN,
    TRACE_CTX,
    TRACE_WAKE,
    TRACE_STACK,
    TRACE_PRINT,
    TRACE_BPRINT,
    TRACE_MMIO_RW,
    TRACE_MMIO_MAP,
    TRACE_BRANCH,
    TRACE_GRAPH_RET,
    TRACE_GRAPH_ENT,
    TRACE_USER_STACK,
    TRACE_BLK,
    TRACE_BPUTS,
    __TRACE_LAST_TYPE,
};

#define FTRACE_STACK_ENTRIES 8
#define FTRACE_STACK_MAX_ENTRIES 1024
#define TRACE_BUF_SIZE 1024

struct ftrace_entry {
    struct trace_entry ent;
    unsigned long ip;
    unsigned long parent_ip;
};

struct ctx_switch_entry {
    struct trace_entry ent;
    unsigned int prev_pid;
    unsigned int next_pid;
    unsigned int next_cpu;
    unsigned char prev_prio;
    unsigned char prev_state;
    unsigned char next_prio;
    unsigned char next_state;
};

struct stack_entry {
    struct trace_entry ent;
    int size;
    unsigned long caller[FTRACE_STACK_ENTRIES];
};

struct userstack_entry {
    struct trace_entry ent;
    unsigned int tgid;
    unsigned long caller[FTRACE_STACK_ENTRIES];
};

struct bprint_entry {
    struct trace_entry ent;
    unsigned long ip;
    const char *fmt;
    u32 buf[];
};

struct bputs_entry {
    struct trace_entry ent;
    unsigned long ip;
    const char *str;
};

struct print_entry {
    struct trace_entry ent;
    unsigned long ip;
    char buf[];
};

// Records the tracers of later work write; their formats are published now.
struct trace_mmiotrace_rw {
    struct trace_entry ent;
    u64 phys;
    unsigned long value;
    unsigned long pc;
    int map_id;
    unsigned char opcode;
    unsigned char width;
};

struct trace_mmiotrace_map {
    struct trace_entry ent;
    u64 phys;
    unsigned long virt;
    unsigned long len;
    int map_id;
    unsigned char opcode;
};

struct trace_branch {
    struct trace_entry ent;
    unsigned int line;
    char func[31];
    char file[21];
    char correct;
};

struct ftrace_graph_ret_entry {
    struct trace_entry ent;
    unsigned long func;
    unsigned long long calltime __attribute__((packed, aligned(4)));
    unsigned long long rettime __attribute__((packed, aligned(4)));
    unsigned long overrun;
    int depth;
};

struct ftrace_graph_ent_entry {
    struct trace_entry ent;
    unsigned long func;
    int depth;
};

// --- Option bits ----------------------------------------------------------------------

enum trace_iterator_flags {
    TRACE_ITER_PRINT_PARENT = 0x1,
    TRACE_ITER_SYM_OFFSET = 0x2,
    TRACE_ITER_SYM_ADDR = 0x4,
    TRACE_ITER_VERBOSE = 0x8,
    TRACE_ITER_RAW = 0x10,
    TRACE_ITER_HEX = 0x20,
    TRACE_ITER_BIN = 0x40,
    TRACE_ITER_BLOCK = 0x80,
    TRACE_ITER_STACKTRACE = 0x100,
    TRACE_ITER_PRINTK = 0x200,
    TRACE_ITER_PREEMPTONLY = 0x400,
    TRACE_ITER_BRANCH = 0x800,
    TRACE_ITER_ANNOTATE = 0x1000,
    TRACE_ITER_USERSTACKTRACE = 0x2000,
    TRACE_ITER_SYM_USEROBJ = 0x4000,
    TRACE_ITER_PRINTK_MSGONLY = 0x8000,
    TRACE_ITER_CONTEXT_INFO = 0x10000,
    TRACE_ITER_LATENCY_FMT = 0x20000,
    TRACE_ITER_SLEEP_TIME = 0x40000,
    TRACE_ITER_GRAPH_TIME = 0x80000,
    TRACE_ITER_RECORD_CMD = 0x100000,
    TRACE_ITER_OVERWRITE = 0x200000,
    TRACE_ITER_STOP_ON_FREE = 0x400000,
    TRACE_ITER_IRQ_INFO = 0x800000,
    TRACE_ITER_MARKERS = 0x1000000,
    TRACE_ITER_FUNCTION = 0x2000000,
};

#define TRACE_ITER_SYM_MASK (TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR)
#define TRACE_FLAGS_DEFAULT 0x03bd1201u

extern unsigned long trace_flags;

// --- Trace arrays ------------------------------------------------------------------------

struct trace_array_cpu {
    atomic_t disabled;
    void *buffer_page;
    unsigned long entries;
    unsigned long saved_latency;
    unsigned long critical_start;
    unsigned long critical_end;
    unsigned long critical_sequence;
    unsigned long nice;
    unsigned long policy;
    unsigned long rt_priority;
    unsigned long skipped_entries;
    u64 preempt_timestamp;
    pid_t pid;
    kuid_t uid;
    char comm[16];
};

struct trace_buffer {
    struct trace_array *tr;
    struct ring_buffer *buffer;
    struct trace_array_cpu *data;    // per-CPU (alloc_percpu)
    u64 time_start;
    int cpu;
};

#define TRACE_ARRAY_FL_GLOBAL 1

struct trace_array {
    struct list_head list;           // in ftrace_trace_arrays
    char *name;
    struct trace_buffer trace_buffer;
    struct trace_buffer max_buffer;
    bool allocated_snapshot;         // changed under ftrace_max_lock
    unsigned long snapshot_changes;  // requests for and frees of the spare buffer
    int buffer_disabled;
    int stop_count;                  // under start_lock
    int clock_id;
    struct tracer *current_trace;
    unsigned int flags;
    raw_spinlock_t start_lock;       // guards stop_count and the buffer pause
    struct dentry *dir;
    struct dentry *options;
    struct dentry *percpu_dir;
    struct dentry *event_dir;
    struct list_head systems;
    struct list_head events;
    cpumask_t tracing_cpumask;
    int ref;                         // under trace_types_lock
};

struct tracer_opt {
    const char *name;
    u32 bit;
};

struct tracer_flags {
    u32 val;
    struct tracer_opt *opts;
};

#define TRACER_OPT(s, b) .name = #s, .bit = b

struct tracer {
    const char *name;
    int (*init)(struct trace_array *tr);
    void (*reset)(struct trace_array *tr);
    void (*start)(struct trace_array *tr);
    void (*stop)(struct trace_array *tr);
    void (*open)(struct trace_iterator *iter);
    void (*pipe_open)(struct trace_iterator *iter);
    void (*wait_pipe)(struct trace_iterator *iter);
    void (*close)(struct trace_iterator *iter);
    void (*pipe_close)(struct trace_iterator *iter);
    ssize_t (*read)(struct trace_iterator *iter, struct file *filp, user_ptr<char> ubuf,
                    size_t cnt, loff_t *ppos);
    ssize_t (*splice_read)(struct trace_iterator *iter, struct file *filp, loff_t *ppos,
                           struct pipe_inode_info *pipe, size_t len, unsigned int flags);
    void (*print_header)(struct seq_file *m);
    enum print_line_t (*print_line)(struct trace_iterator *iter);
    int (*set_flag)(u32 old_flags, u32 bit, int set);
    int (*flag_changed)(struct tracer *tracer, u32 mask, int set);
    struct tracer *next;
    struct tracer_flags *flags;
    bool print_max;
    bool enabled;
    bool use_max_tr;
};

#define MAX_TRACER_SIZE 100
#define TRACE_PIPE_ALL_CPU -1

extern struct trace_array global_trace;
extern struct list_head ftrace_trace_arrays;
extern struct mutex trace_types_lock;
extern int tracing_disabled;
extern unsigned long trace_buf_size;
extern bool ring_buffer_expanded;
extern bool tracing_selftest_running;
extern bool tracing_selftest_disabled;
extern cpumask_t tracing_buffer_mask;
extern struct tracer nop_trace;
extern atomic_t trace_record_cmdline_disabled;
extern unsigned long tracing_max_latency;
extern unsigned long tracing_thresh;

int register_tracer(struct tracer *type);
int tracing_set_tracer(const char *buf);
int trace_set_options(struct trace_array *tr, char *option);
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled);
int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set);
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);

int trace_array_get(struct trace_array *tr);
void trace_array_put(struct trace_array *tr);
int tracing_update_buffers(void);
int tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu_id);
void tracing_reset(struct trace_buffer *buf, int cpu);
void tracing_reset_online_cpus(struct trace_buffer *buf);
void tracing_reset_all_online_cpus(void);
u64 ftrace_now(int cpu);

void tracer_tracing_on(struct trace_array *tr);
void tracer_tracing_off(struct trace_array *tr);
int tracer_tracing_is_on(struct trace_array *tr);

void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);

// --- Built-in writers ---------------------------------------------------------------------

int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args);
__printf(3, 4) int trace_array_printk(struct trace_array *tr, unsigned long ip,
                                      const char *fmt, ...);
__printf(3, 4) int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip,
                                          const char *fmt, ...);
void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip,
                    unsigned long flags, int pc);
void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc);
void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
                             struct pt_regs *regs);
void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc);
void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc);
void trace_printk_start_comm(void);
void trace_find_cmdline(int pid, char comm[]);

// The tracing core's own events; their filters judge the core's records.
extern struct ftrace_event_call event_function;
extern struct ftrace_event_call event_context_switch;
extern struct ftrace_event_call event_wakeup;
extern struct ftrace_event_call event_kernel_stack;
extern struct ftrace_event_call event_user_stack;
extern struct ftrace_event_call event_print;
extern struct ftrace_event_call event_bprint;

// --- Context-switch recording (the nop tracer's file) -----------------------------------

void tracing_start_sched_switch_record(void);
void tracing_stop_sched_switch_record(void);
void tracing_sched_switch_assign_trace(struct trace_array *tr);
void tracing_sched_switch_trace(struct trace_array *tr, struct task_struct *prev,
                                struct task_struct *next, unsigned long flags, int pc);
void tracing_sched_wakeup_trace(struct trace_array *tr, struct task_struct *wakee,
                                struct task_struct *curr, unsigned long flags, int pc);

// --- Output --------------------------------------------------------------------------------

struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu,
                                          u64 *ent_ts);
void *trace_find_next_entry_inc(struct trace_iterator *iter);
void trace_consume(struct trace_iterator *iter);
int trace_empty(struct trace_iterator *iter);
void tracing_iter_reset(struct trace_iterator *iter, int cpu);
enum print_line_t print_trace_line(struct trace_iterator *iter);
void trace_default_header(struct seq_file *m);
void trace_latency_header(struct seq_file *m);
void print_trace_header(struct seq_file *m, struct trace_iterator *iter);
void trace_init_global_iter(struct trace_iterator *iter);
void poll_wait_pipe(struct trace_iterator *iter);
void default_wait_pipe(struct trace_iterator *iter);

int trace_print_context(struct trace_iterator *iter);
int trace_print_lat_context(struct trace_iterator *iter);
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry);
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
int seq_print_user_ip(struct trace_seq *s, struct mm_struct *mm, unsigned long ip,
                      unsigned long sym_flags);
int seq_print_userip_objs(const struct userstack_entry *entry, struct trace_seq *s,
                          unsigned long sym_flags);
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter);
char task_state_char(unsigned long state);

// --- Tracing directory ------------------------------------------------------------------

struct dentry *tracing_init_dentry(void);
struct dentry *tracing_init_dentry_tr(struct trace_array *tr);
struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent,
                                 void *data, const struct file_operations *fops);
void init_tracer_debugfs(struct trace_array *tr, struct dentry *d_tracer);
int tracing_open_generic(struct inode *inode, struct file *filp);
// Readers seek in their sequence file; writers only back to 0.
loff_t tracing_lseek(struct file *file, loff_t offset, int whence);
int tracing_open_generic_tr(struct inode *inode, struct file *filp);
int tracing_release_generic_tr(struct inode *inode, struct file *filp);

// --- Shared by the tracing core's files -------------------------------------------------

struct trace_clock_entry {
    u64 (*func)(void);
    const char *name;
    int in_ns;                       // counts nanoseconds
};

#define TRACE_NR_CLOCKS 6
extern const struct trace_clock_entry trace_clocks[TRACE_NR_CLOCKS];
extern const char *const trace_options[];

struct tracer *trace_types_first(void);
int __set_tracer_option(struct tracer *trace, struct tracer_flags *tflags,
                        struct tracer_opt *opts, int neg);
void trace_create_tracer_options(struct tracer *tracer);
void trace_destroy_tracer_options(void);
int tracing_alloc_snapshot_instance(struct trace_array *tr);
int tracing_alloc_snapshot_tentative(struct trace_array *tr);
void tracing_free_snapshot_instance(struct trace_array *tr);
int trace_array_alloc_buffers(struct trace_array *tr, unsigned long size);
void trace_array_free_buffers(struct trace_array *tr);
// Pause and resume one array (the global one with its max buffer).
void tracing_stop_array(struct trace_array *tr);
void tracing_start_array(struct trace_array *tr);
u64 ftrace_now_buffer(struct trace_buffer *buf);
// Under interrupts off and the mask mutex: CPUs leaving or entering tr's mask.
void tracing_cpumask_apply(struct trace_array *tr, const struct cpumask *mask);

void trace_cmdline_save_mark(void);
void trace_init_cmdlines(void);
void trace_printk_control(bool enabled);
bool trace_printk_has_builtin_formats(void);
// Keeps the trace-message formats of a module that is coming in.
int module_trace_bprintk_format_notify(struct notifier_block *self, unsigned long val, void *data);
// A saved-name slot's pid (or -1) with its name copied out.
int trace_saved_cmdline_at(int slot, char comm[]);
ssize_t tracing_mark_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                           loff_t *fpos);

// One reader's open: the iterator over tr (snapshot: the max buffer).
struct trace_iterator *trace_iter_open(struct trace_array *tr, int cpu_file, bool snapshot);
void trace_iter_close(struct trace_iterator *iter);
extern const struct seq_operations tracer_seq_ops;
// Readers of one CPU or of all: excludes the matching consumers.
void trace_access_lock(int cpu);
void trace_access_unlock(int cpu);
void trace_access_lock_init(void);
void trace_init_events(void);
void trace_iter_buffer_entries(struct trace_iterator *iter, unsigned long *entries,
                               unsigned long *total);
// The per-CPU file's CPU from its inode (stored as CPU + 1; 0 means all).
int tracing_get_cpu(struct inode *inode);
extern const struct file_operations tracing_pipe_fops;
extern const struct file_operations tracing_buffers_fops;
extern const struct file_operations snapshot_raw_fops;

// --- Statistics files ---------------------------------------------------------------------

struct tracer_stat {
    const char *name;
    void *(*stat_start)(struct tracer_stat *trace);
    void *(*stat_next)(void *prev, int idx);
    int (*stat_cmp)(void *p1, void *p2);
    int (*stat_show)(struct seq_file *s, void *p);
    void (*stat_release)(void *stat);
    int (*stat_headers)(struct seq_file *s);
};

int register_stat_tracer(struct tracer_stat *trace);
void unregister_stat_tracer(struct tracer_stat *trace);

} // extern "C"

// Test pause points: where an exchange of an array's main and max buffers
// from another context would land.
namespace trace_detail {
// After the first of an array's two buffers was changed, before the second.
extern void (*between_buffers_hook)(struct trace_array *tr);
// After update_max_tr's first look at the array, before the exchange's lock.
extern void (*before_exchange_hook)(struct trace_array *tr);
// A read of trace_pipe, after it found a record and before it consumes it.
extern void (*pipe_found_hook)(struct trace_array *tr);
} // namespace trace_detail

static_assert(sizeof(struct trace_entry) == 16);
static_assert(sizeof(struct ctx_switch_entry) == 32);
static_assert(sizeof(struct userstack_entry) == 52);
static_assert(sizeof(struct bputs_entry) == 24);
static_assert(__builtin_offsetof(struct print_entry, buf) == 20);
static_assert(__builtin_offsetof(struct bprint_entry, buf) == 24);
static_assert(__builtin_offsetof(struct trace_branch, correct) == 72);
static_assert(__builtin_offsetof(struct ftrace_graph_ret_entry, depth) == 40);
