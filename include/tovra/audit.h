#pragma once
// Audit: the control protocol, record construction and delivery, rules in
// kernel form with their lists and classes, and the watch and tree objects
// rules point at. The per-task context and the hooks are in auditsc.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/gfp.h>
#include <tovra/capability.h>
#include <stdarg.h>
#include <uapi/tovra/audit.h>

struct sk_buff;
struct nlmsghdr;
struct sk_buff_head;
struct sock;
struct net;
struct task_struct;
struct path;
struct dentry;
struct inode;
struct mutex;
struct audit_context;
struct audit_names;
struct audit_watch;
struct audit_parent;
struct audit_tree;
struct audit_chunk;

// Operator numbers; audit_ops[n] is the wire encoding of operator n.
enum audit_op : u32 {
    Audit_equal,
    Audit_not_equal,
    Audit_bitmask,
    Audit_bittest,
    Audit_lt,
    Audit_gt,
    Audit_le,
    Audit_ge,
    Audit_bad,
};

struct audit_field {
    u32 type;
    u32 val;
    kuid_t uid;             // -1 unless the type is a user id
    kgid_t gid;             // -1 unless the type is a group id
    u32 op;                 // enum audit_op
    char *tsm_str;          // label text, owned
    void *tsm_rule;         // the security module's compiled label, owned
};

struct audit_krule {
    u32 flags;              // only AULIST_PREPEND, cleared on insertion
    u32 listnr;
    u32 action;
    u32 mask[AUDIT_BITMASK_SIZE];   // classes already expanded
    u32 buflen;
    u32 field_count;
    char *filterkey;        // owned
    struct audit_field *fields;     // field_count entries, owned
    struct audit_field *arch_f;
    struct audit_field *inode_f;    // only with Audit_equal
    struct audit_watch *watch;      // referenced
    struct audit_tree *tree;
    struct list_head rlist;         // in the watch's or tree's rules
    struct list_head list;          // in audit_rules_list[listnr]
    u64 prio;
};

struct audit_entry {
    struct list_head list;  // in audit_filter_list or audit_inode_hash, RCU
    struct rcu_head rcu;
    struct audit_krule rule;
};

struct filename;

struct audit_cap_data {
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
    union {
        unsigned int fE;        // a file's effective flag
        kernel_cap_t effective; // a task's effective set
    };
};

// One file name of an event, filled by the record side from an inode.
struct audit_names {
    struct list_head list;      // in the context's names_list
    struct filename *name;
    int name_len;               // -1 whole name, 0 the working directory, n directory part
    bool hidden;
    bool name_put;              // the context releases the name at exit
    unsigned long ino;          // -1 unknown
    dev_t dev;
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    dev_t rdev;
    u32 osid;
    struct audit_cap_data fcap;
    unsigned int fcap_ver;
    unsigned char type;         // AUDIT_TYPE_*
    bool should_free;           // allocated, not preallocated
};

#define AUDIT_TYPE_UNKNOWN      0
#define AUDIT_TYPE_NORMAL       1
#define AUDIT_TYPE_PARENT       2
#define AUDIT_TYPE_CHILD_DELETE 3
#define AUDIT_TYPE_CHILD_CREATE 4

// A multi-part reply waiting to be sent by its own thread.
struct audit_netlink_list {
    u32 portid;
    struct net *net;        // referenced
    struct sk_buff_head *q;
};

// One reply waiting to be sent by its own thread.
struct audit_reply {
    u32 portid;
    struct net *net;        // referenced
    struct sk_buff *skb;
};

// A record under construction.
struct audit_buffer {
    struct list_head list;  // in the free list
    struct sk_buff *skb;    // NULL once handed on
    struct audit_context *ctx;
    gfp_t gfp_mask;
};

#define AUDIT_INODE_BUCKETS 32
#define AUDIT_OFF       0
#define AUDIT_ON        1
#define AUDIT_LOCKED    2

static inline int audit_hash_ino(u32 ino) { return (int)(ino & (AUDIT_INODE_BUCKETS - 1)); }

extern "C" {
// ---- Control state ----
extern u32 audit_enabled;
extern u32 audit_ever_enabled;
extern u32 audit_failure;
extern u32 audit_rate_limit;
extern u32 audit_backlog_limit;
extern u32 audit_backlog_wait_time;
extern int audit_pid;               // the daemon's process id, 0 when none
extern u32 audit_nlk_portid;
extern struct sock *audit_sock;
extern int audit_sig_pid;           // the last signaller of the daemon
extern kuid_t audit_sig_uid;
extern u32 audit_sig_sid;
extern struct mutex audit_cmd_mutex;
extern struct task_struct *kauditd_task;
// The wait a full backlog gives a caller now (the daemon may shorten it).
void audit_backlog_wait_set(u32 ticks);
extern struct audit_features af;

extern int audit_initialized;       // -1 off until reboot, 0 not yet, 1 ready
extern u32 audit_default;
extern atomic_t audit_lost;

// ---- Control protocol ----
void audit_receive(struct sk_buff *skb);
int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh);
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi,
                                 const void *payload, int size);
void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi,
                      const void *payload, int size);
int audit_send_list(void *dest);
int audit_log_common_recv_msg(struct audit_buffer **ab, u16 msg_type);
int audit_do_config_change(const char *name, u32 *to_change, u32 new_val);
int audit_log_config_change(const char *name, u32 new_val, u32 old_val, int allow_changes);
int is_audit_feature_set(int i);

// ---- Records ----
// May be handed NULL; a NULL buffer makes every helper do nothing.
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__attribute__((format(printf, 2, 3))) void audit_log_format(struct audit_buffer *ab,
                                                            const char *fmt, ...);
void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args);
void audit_log_end(struct audit_buffer *ab);
__attribute__((format(printf, 4, 5))) void audit_log(struct audit_context *ctx, gfp_t gfp_mask,
                                                     int type, const char *fmt, ...);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
int audit_string_contains_control(const char *string, size_t len);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
void audit_log_key(struct audit_buffer *ab, const char *key);
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap);
void audit_log_secctx(struct audit_buffer *ab, u32 secid);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_fcaps(struct audit_buffer *ab, struct audit_names *name);
void audit_copy_inode(struct audit_names *name, const struct dentry *dentry,
                      const struct inode *inode);
void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
                    int record_num, int *call_panic);
void audit_log_link_denied(const char *operation, const struct path *link);
void audit_log_lost(const char *message);
void audit_panic(const char *message);
unsigned int audit_serial(void);
// Records waiting for the daemon and records held while none listens.
extern struct sk_buff_head audit_skb_queue;
extern struct sk_buff_head audit_skb_hold_queue;

// ---- Rules ----
extern struct list_head audit_filter_list[AUDIT_NR_FILTERS];    // matched under RCU
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];  // exit rules by inode, RCU
extern struct list_head audit_rules_list[AUDIT_NR_FILTERS];     // every rule, under the mutex
extern struct mutex audit_filter_mutex;     // every rule writer
extern int audit_n_rules;                   // rules on lists other than user and exclude
extern int audit_signals;                   // rules naming a signal-class call
extern const u32 audit_ops[Audit_bad];

int audit_rule_change(int type, u32 portid, int seq, void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request_skb, int seq);
struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz);
struct audit_entry *audit_dupe_rule(struct audit_krule *old);
int audit_compare_rule(struct audit_krule *a, struct audit_krule *b);
void audit_free_rule_rcu(struct rcu_head *head);
char *audit_unpack_string(const void **bufp, size_t *remain, size_t len);
int audit_update_tsm_rules(void);
int audit_register_class(int class_nr, const unsigned *list);
int audit_match_class(int class_nr, unsigned syscall);
int parent_len(const char *path);
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);

// ---- File watches ----
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op);
// Called and returning with audit_filter_mutex held. *parent_path comes
// back referenced whenever the lookup succeeded (else empty): the caller
// drops it once the mutex is released.
int audit_add_watch(struct audit_krule *krule, struct list_head **list, struct path *parent_path);
void audit_remove_watch_rule(struct audit_krule *krule);
int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev);
char *audit_watch_path(struct audit_watch *watch);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);

// ---- Tree watches ----
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op);
int audit_add_tree_rule(struct audit_krule *rule);
int audit_remove_tree_rule(struct audit_krule *rule);
const char *audit_tree_path(struct audit_tree *tree);
void audit_put_tree(struct audit_tree *tree);
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
int audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
void audit_trim_trees(void);
int audit_tag_tree(char *old_path, char *new_path);
void audit_kill_trees(struct list_head *list);
}
