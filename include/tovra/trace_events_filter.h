#pragma once
// The event filter language: a Boolean expression over a record's fields,
// compiled once into predicates linked as a binary tree (runs of one
// operator folded into a flat list) and evaluated without locks or
// allocation on every record of the event.
#include <tovra/types.h>
#include <tovra/list.h>

struct ftrace_event_field;
struct ftrace_event_call;
struct ftrace_event_file;
struct ftrace_subsystem_dir;
struct event_subsystem;
struct trace_seq;
struct perf_event;

// Field filter types beyond FILTER_OTHER (integers).
enum {
    FILTER_STATIC_STRING = 1,   // char array inside the record
    FILTER_DYN_STRING = 2,      // __data_loc word: len << 16 | offset
    FILTER_PTR_STRING = 3,      // pointer to a NUL-terminated string
    FILTER_TRACE_FN = 4,        // the function record's address field
};

enum filter_op_ids {
    OP_OR = 0,
    OP_AND = 1,
    OP_GLOB = 2,
    OP_NE = 3,
    OP_EQ = 4,
    OP_LT = 5,
    OP_LE = 6,
    OP_GT = 7,
    OP_GE = 8,
    OP_BAND = 9,
    OP_NONE = 10,
    OP_OPEN_PAREN = 11,
};

enum {
    FILT_ERR_NONE = 0,
    FILT_ERR_INVALID_OP = 1,
    FILT_ERR_UNBALANCED_PAREN = 2,
    FILT_ERR_TOO_MANY_OPERANDS = 3,
    FILT_ERR_OPERAND_TOO_LONG = 4,
    FILT_ERR_FIELD_NOT_FOUND = 5,
    FILT_ERR_ILLEGAL_FIELD_OP = 6,
    FILT_ERR_ILLEGAL_INTVAL = 7,
    FILT_ERR_BAD_SUBSYS_FILTER = 8,
    FILT_ERR_TOO_MANY_PREDS = 9,
    FILT_ERR_MISSING_FIELD = 10,
    FILT_ERR_INVALID_FILTER = 11,
    FILT_ERR_IP_FIELD_ONLY = 12,
};

enum regex_type {
    MATCH_FULL = 0,
    MATCH_FRONT_ONLY = 1,
    MATCH_MIDDLE_ONLY = 2,
    MATCH_END_ONLY = 3,
};

enum move_type {
    MOVE_DOWN = 0,
    MOVE_UP_FROM_LEFT = 1,
    MOVE_UP_FROM_RIGHT = 2,
};

enum walk_return {
    WALK_PRED_ABORT = 0,
    WALK_PRED_PARENT = 1,
    WALK_PRED_DEFAULT = 2,
};

#define MAX_FILTER_PRED 16384
#define MAX_FILTER_STR_VAL 256

struct regex;
struct filter_pred;
typedef int (*filter_pred_fn_t)(struct filter_pred *pred, void *event);
typedef int (*regex_match_func)(char *str, struct regex *r, int len);

struct regex {
    char pattern[MAX_FILTER_STR_VAL];
    int len;
    int field_len;
    regex_match_func match;
};

#define FILTER_PRED_INVALID 0xffff
#define FILTER_PRED_IS_RIGHT (1 << 15)
#define FILTER_PRED_FOLD (1 << 15)

struct filter_pred {
    filter_pred_fn_t fn;
    u64 val;
    struct regex regex;
    unsigned short *ops;
    struct ftrace_event_field *field;
    int offset;
    int not_;                   // "not" is a word of the language
    int op;
    unsigned short index;
    unsigned short parent;
    unsigned short left;
    unsigned short right;
};

// Published whole by one pointer store; never changed afterwards.
struct event_filter {
    int n_preds;
    int a_preds;
    struct filter_pred *preds;
    struct filter_pred *root;
    char *filter_string;
};

struct filter_op {
    int id;
    const char *string;
    int precedence;
};

extern "C" {
extern const char *const err_text[];

int filter_match_preds(struct event_filter *filter, void *rec);
int filter_assign_type(const char *type);
// Compiles text for call; the filter comes back also after an error (NULL
// only without memory). store keeps the text with its error report.
int create_event_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
                        struct event_filter **filterp);
void free_event_filter(struct event_filter *filter);
// Under event_mutex.
int apply_event_filter(struct ftrace_event_file *file, char *filter_string);
int apply_subsystem_event_filter(struct ftrace_subsystem_dir *dir, char *filter_string);
void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s);
void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s);
void destroy_preds(struct ftrace_event_file *file);
void destroy_call_preds(struct ftrace_event_call *call);
int ftrace_profile_set_filter(struct perf_event *event, int event_id, char *filter_str);
void ftrace_profile_free_filter(struct perf_event *event);
// The filter language's glob: the pattern's kind, its start moved past a
// leading star, and whether a leading '!' negates it.
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_);
}
