#pragma once
// Probe events defined at run time (kernel probes and user probes): the
// fetch-argument language they share, its typed fetch methods, the record's
// argument area and its text and format output (kernel/trace/trace_probe.cpp).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/trace_events.h>
#include <tovra/user_ptr.h>

struct pt_regs;
struct trace_seq;
struct file;

#define MAX_TRACE_ARGS      128
#define MAX_ARGSTR_LEN      63
#define MAX_STRING_SIZE     4096
#define MAX_EVENT_NAME_LEN  64
#define MAX_KPROBE_STACK    2048    // 8 KiB kernel stack in 4-byte words
#define WRITE_BUFSIZE       4096

#define TP_FLAG_TRACE       1
#define TP_FLAG_PROFILE     2
#define TP_FLAG_REGISTERED  4

#define KPROBE_EVENT_SYSTEM "kprobes"
#define UPROBE_EVENT_SYSTEM "uprobes"

// A string's slot: the data's place (low 16 bits) and length with its NUL
// (high 16 bits).
#define make_data_rloc(len, roffs)  (((u32)(len) << 16) | ((u32)(roffs) & 0xffff))
#define get_rloc_len(dl)            ((u32)(dl) >> 16)
#define get_rloc_offs(dl)           ((u32)(dl) & 0xffff)

typedef void (*fetch_func_t)(struct pt_regs *regs, void *data, void *dest);
typedef int (*print_type_func_t)(struct trace_seq *s, const char *name, void *data, void *ent);

enum {
    FETCH_MTD_reg = 0,
    FETCH_MTD_stack,
    FETCH_MTD_retval,
    FETCH_MTD_memory,
    FETCH_MTD_symbol,
    FETCH_MTD_deref,
    FETCH_MTD_bitfield,
    FETCH_MTD_file_offset,
    FETCH_MTD_END,
};

struct fetch_type {
    const char *name;
    size_t size;
    int is_signed;
    print_type_func_t print;
    const char *fmt;
    const char *fmttype;
    fetch_func_t fetch[FETCH_MTD_END];
};

struct fetch_param {
    fetch_func_t fn;
    void *data;
};

struct deref_fetch_param {
    struct fetch_param orig;
    long offset;
    fetch_func_t fetch;
    fetch_func_t fetch_size;
};

struct bitfield_fetch_param {
    struct fetch_param orig;
    unsigned char hi_shift;
    unsigned char low_shift;
};

struct symbol_cache {
    char *symbol;
    long offset;
    unsigned long addr;
};

struct probe_arg {
    struct fetch_param fetch;
    struct fetch_param fetch_size;
    unsigned int offset;
    const char *name;
    const char *comm;
    const struct fetch_type *type;
};

struct event_file_link {
    struct ftrace_event_file *file;
    struct list_head list;
};

struct trace_probe {
    unsigned int flags;
    struct ftrace_event_class event_class;   // "class" is a word of the language
    struct ftrace_event_call call;
    struct list_head files;     // event_file_link; the hit path walks it under RCU-sched
    ssize_t size;               // the fixed argument area
    unsigned int nr_args;
    struct probe_arg args[];
};

// Test-only: called while a kernel probe is being registered with the probe
// core, after its armed-or-not state was chosen (under event_mutex).
extern void (*trace_kprobe_arming_hook)(const char *event);

// The user-probe hit being handled, for file-offset fetches.
struct uprobe_dispatch_data {
    struct trace_uprobe *tu;
    unsigned long bp_addr;
};

static inline bool trace_probe_is_enabled(const struct trace_probe *tp)
{
    return tp->flags & (TP_FLAG_TRACE | TP_FLAG_PROFILE);
}
static inline bool trace_probe_is_registered(const struct trace_probe *tp)
{
    return tp->flags & TP_FLAG_REGISTERED;
}

extern "C" {
extern const struct fetch_type kprobes_fetch_type_table[];
extern const struct fetch_type uprobes_fetch_type_table[];
extern const char *const reserved_field_names[];

int traceprobe_probes_write(struct file *file, user_ptr<const char> buffer, size_t count,
                            loff_t *ppos, int (*createfn)(int, char **));
int traceprobe_command(const char *buf, int (*createfn)(int, char **));
int traceprobe_parse_probe_arg(char *arg, ssize_t *size, struct probe_arg *parg, bool is_return,
                               bool is_kprobe);
int traceprobe_conflict_field_name(const char *name, struct probe_arg *args, int narg);
// A definition's first word: 'p', 'r' or '-', then ":[GROUP/]EVENT" if any.
int traceprobe_parse_head(char *word, bool *is_return, bool *is_delete, char **group,
                          char **event);
// The "NAME=FETCHARG" words after a probe's place, into tp->args[0..argc).
int traceprobe_parse_args(struct trace_probe *tp, int argc, char **argv, bool is_return,
                          bool is_kprobe);
// The arguments of one hit, " NAME=VALUE" each, then the line's end.
enum print_line_t traceprobe_print_args(struct trace_seq *s, struct trace_probe *tp, u8 *data,
                                        void *ent);
int traceprobe_split_symbol_offset(char *symbol, unsigned long *offset);
void traceprobe_update_arg(struct probe_arg *arg);
void traceprobe_free_probe_arg(struct probe_arg *arg);
int set_print_fmt(struct trace_probe *tp, bool is_return);
const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl);
// The name of an event, a group or an argument: a letter or '_', then
// letters, digits and '_'.
bool is_good_name(const char *name);
// One definition line of "kprobe_events" or "uprobe_events", split into words.
int create_trace_kprobe(int argc, char **argv);
int create_trace_uprobe(int argc, char **argv);

int print_type_u8(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u16(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u32(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u64(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s8(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s16(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s32(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s64(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_string(struct trace_seq *s, const char *name, void *data, void *ent);
}

static inline void call_fetch(struct fetch_param *fprm, struct pt_regs *regs, void *dest)
{
    fprm->fn(regs, fprm->data, dest);
}

// The address in the probed task of a file offset of the probed file
// (the user-probe hit being handled).
unsigned long translate_user_vaddr(void *file_offset);

// Bytes the string arguments take at this hit.
int __get_data_size(struct trace_probe *tp, struct pt_regs *regs);
// Fills the argument area at data (header size ent_size before it) and the
// string room (maxlen bytes) behind it.
extern "C" void store_trace_args(int ent_size, struct trace_probe *tp, struct pt_regs *regs,
                                 u8 *data, int maxlen);
// The argument fields of an event whose header is hdr_size bytes.
int traceprobe_define_arg_fields(struct ftrace_event_call *call, struct trace_probe *tp,
                                 int hdr_size);
