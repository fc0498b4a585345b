#pragma once
// The tracing core's public face: the recording switches, free-form trace
// messages, the console dump, the common record header, the output-event
// registry and the reader's iterator that output functions format from.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/cpumask.h>
#include <tovra/rwsem.h>
#include <tovra/trace_seq.h>
#include <stdarg.h>

struct trace_array;
struct tracer;
struct trace_buffer;
struct ring_buffer;
struct ring_buffer_event;
struct ring_buffer_iter;
struct seq_file;
struct task_struct;
struct mm_struct;
struct pt_regs;

extern "C" {

// --- Recording switches and messages -------------------------------------------------

void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
void tracing_start(void);
void tracing_stop(void);
int is_tracing_stopped(void);
int tracing_is_enabled(void);
int tracing_is_disabled(void);
void tracing_snapshot(void);
int tracing_alloc_snapshot(void);
void tracing_snapshot_alloc(void);

__printf(2, 3) int __trace_printk(unsigned long ip, const char *fmt, ...);
int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap);
__printf(2, 3) int __trace_bprintk(unsigned long ip, const char *fmt, ...);
int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap);
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);
void trace_dump_stack(int skip);
void trace_printk_init_buffers(void);

// --- Console dump ------------------------------------------------------------------

enum ftrace_dump_mode {
    DUMP_NONE = 0,
    DUMP_ALL = 1,
    DUMP_ORIG = 2,
};

extern int ftrace_dump_on_oops;
extern int __disable_trace_on_warning;
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);
void disable_trace_on_warning(void);

// --- Common record header ------------------------------------------------------------

enum trace_flag_type {
    TRACE_FLAG_IRQS_OFF = 0x01,
    TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
    TRACE_FLAG_NEED_RESCHED = 0x04,
    TRACE_FLAG_HARDIRQ = 0x08,
    TRACE_FLAG_SOFTIRQ = 0x10,
    TRACE_FLAG_PREEMPT_RESCHED = 0x20,
    TRACE_FLAG_NEED_RESCHED_LAZY = 0x40,
};

// Starts every record of every type; user space decodes it from the
// events' format files.
struct trace_entry {
    unsigned short type;
    unsigned char flags;
    unsigned char preempt_count;
    int pid;
    unsigned short migrate_disable;
    unsigned short padding;
    unsigned char preempt_lazy_count;
};

void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc);

// --- Reader's iterator ----------------------------------------------------------------

#define TRACE_FILE_LAT_FMT 1
#define TRACE_FILE_ANNOTATE 2
#define TRACE_FILE_TIME_IN_NS 4

struct trace_iterator {
    struct trace_array *tr;
    struct tracer *trace;
    struct trace_buffer *trace_buffer;
    void *private_data;
    int cpu_file;
    struct mutex mutex;          // serialises consuming reads of one open file
    struct ring_buffer_iter **buffer_iter;
    unsigned long iter_flags;
    struct trace_seq tmp_seq;    // scratch text for symbolic fields
    cpumask_t started;           // CPUs whose "buffer started" line was printed
    bool snapshot;
    struct trace_seq seq;
    struct trace_entry *ent;
    struct ring_buffer *ent_buffer;  // the buffer ent was found in
    unsigned long lost_events;
    int leftover;
    int ent_size;
    int cpu;
    u64 ts;
    loff_t pos;
    long idx;
};

// --- Output events -----------------------------------------------------------------

enum print_line_t {
    TRACE_TYPE_PARTIAL_LINE = 0,
    TRACE_TYPE_HANDLED = 1,
    TRACE_TYPE_UNHANDLED = 2,
    TRACE_TYPE_NO_CONSUME = 3,
};

struct trace_event;
typedef enum print_line_t (*trace_print_func)(struct trace_iterator *iter, int flags,
                                               struct trace_event *event);

struct trace_event_functions {
    trace_print_func trace;
    trace_print_func raw;
    trace_print_func hex;
    trace_print_func binary;
};

struct trace_event {
    struct hlist_node node;
    struct list_head list;
    int type;
    struct trace_event_functions *funcs;
};

struct trace_print_flags {
    unsigned long mask;
    const char *name;
};

struct trace_print_flags_u64 {
    unsigned long long mask;
    const char *name;
};

// Writers: registration; readers: printing records across a read.
extern struct rw_semaphore trace_event_sem;
int register_ftrace_event(struct trace_event *event);
int unregister_ftrace_event(struct trace_event *event);
int __unregister_ftrace_event(struct trace_event *event);
// The caller holds the registry's read lock.
struct trace_event *ftrace_find_event(int type);
void trace_event_read_lock(void);
void trace_event_read_unlock(void);

enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags,
                                  struct trace_event *event);
int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *event);
const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
                                   const struct trace_print_flags *flag_array);
const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
                                     const struct trace_print_flags *symbol_array);
const char *ftrace_print_symbols_seq_u64(struct trace_seq *p, unsigned long long val,
                                         const struct trace_print_flags_u64 *symbol_array);
const char *ftrace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int len);

// --- Reserve and commit for event writers ---------------------------------------------

struct ftrace_event_file;
struct ftrace_event_call;

struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type,
                                                    unsigned long len, unsigned long flags,
                                                    int pc);
struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_buffer,
                                                            int type, unsigned long len,
                                                            unsigned long flags, int pc);
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_buffer,
                                                          struct ftrace_event_file *ftrace_file,
                                                          int type, unsigned long len,
                                                          unsigned long flags, int pc);
void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
                                unsigned long flags, int pc);
void trace_current_buffer_unlock_commit(struct ring_buffer *buffer,
                                        struct ring_buffer_event *event, unsigned long flags,
                                        int pc);
void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
                                     unsigned long flags, int pc, struct pt_regs *regs);
void trace_current_buffer_discard_commit(struct ring_buffer *buffer,
                                         struct ring_buffer_event *event);
int filter_check_discard(struct ftrace_event_file *file, void *rec, struct ring_buffer *buffer,
                         struct ring_buffer_event *event);
int call_filter_check_discard(struct ftrace_event_call *call, void *rec,
                              struct ring_buffer *buffer, struct ring_buffer_event *event);

// Command-name recording for enabled events.
void tracing_start_cmdline_record(void);
void tracing_stop_cmdline_record(void);
void tracing_record_cmdline(struct task_struct *tsk);

} // extern "C"

#ifndef _THIS_IP_
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })
#endif

#define trace_printk(fmt, ...) __trace_printk(_THIS_IP_, fmt, ##__VA_ARGS__)
#define trace_puts(str) __trace_puts(_THIS_IP_, str, __builtin_strlen(str))
#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif
