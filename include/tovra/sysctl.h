#pragma once
// Sysctls: named kernel variables served as files under /proc/sys. The
// table entry, the registry (headers, directories, sets and links) and the
// standard handlers that turn a variable into text and back.
#include <tovra/types.h>
#include <tovra/rbtree.h>
#include <tovra/wait.h>
#include <tovra/user_ptr.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct nsproxy;
struct inode;
struct super_block;

extern "C" {

// A handler moves text between the user buffer and the variable. *lenp is
// the buffer length on entry and the bytes consumed or produced on return;
// the handler advances *ppos. Returns 0 or a negative errno.
typedef int proc_handler(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                         size_t *lenp, loff_t *ppos);

// A subsystem that changes a pollable value raises event through
// proc_sys_poll_notify; an open file remembers the count it saw last.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head_t wait;
};

#define DEFINE_CTL_TABLE_POLL(name)                                                  \
    struct ctl_table_poll name = { .event = { 0 },                                   \
                                   .wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }

// One entry; arrays end with an entry whose procname is NULL.
struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;             // bytes of data (bits for proc_do_large_bitmap)
    umode_t mode;           // permission bits, or S_IFDIR/S_IFLNK in the registry
    struct ctl_table *child;  // nested form of registration only
    proc_handler *proc_handler;
    struct ctl_table_poll *poll;
    void *extra1;           // the minmax handlers: lower bound, or NULL
    void *extra2;           // upper bound, or NULL
};

// One node per entry of a header; entry i of the header owns node i.
struct ctl_node {
    struct rb_node node;
    struct ctl_table_header *header;
};

// One registered table, or one directory. Counters and unregistering are
// guarded by sysctl_lock.
struct ctl_table_header {
    union {
        struct {
            struct ctl_table *ctl_table;
            int used;       // tasks inside an operation on an entry right now
            int count;      // memory references: the registration and every inode
            int nreg;       // the header itself and everything registered beneath it
        };
        struct rcu_head rcu;
    };
    // NULL while live; the completion an unregistering task waits on, then a
    // non-NULL marker.
    struct completion *unregistering;
    struct ctl_table *ctl_table_arg;  // the table as the caller passed it
    struct ctl_table_root *root;
    struct ctl_table_set *set;
    struct ctl_dir *parent;           // NULL for a set's top directory
    struct ctl_node *node;
};

struct ctl_dir {
    struct ctl_table_header header;   // one entry: the directory name, S_IFDIR|0555
    struct rb_root root;              // ctl_nodes of every entry in this directory
};

struct ctl_table_set {
    int (*is_seen)(struct ctl_table_set *set);   // NULL: always seen
    struct ctl_dir dir;
};

struct ctl_table_root {
    struct ctl_table_set default_set;
    // The set for the calling task's namespaces; NULL: default_set.
    struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
    // The mode to check for an entry; NULL: the entry's own mode.
    int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

// One component of a registration path; the array ends with a NULL name.
struct ctl_path {
    const char *procname;
};

// The obsolete binary system call's argument block (40 bytes from user space).
struct sysctl_args {
    user_ptr<int> name;
    int nlen;
    user_ptr<void> oldval;
    user_ptr<size_t> oldlenp;
    user_ptr<void> newval;
    size_t newlen;
    unsigned long __unused[4];
};
static_assert(sizeof(struct sysctl_args) == 40);

// ---- The standard handlers --------------------------------------------------
proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
// Variants of the base tables.
proc_handler proc_taint;
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_do_cad_pid;
proc_handler sysrq_sysctl_handler;
proc_handler proc_dostring_coredump;
proc_handler proc_dointvec_minmax_coredump;

// ---- The registry -------------------------------------------------------------
// Each returns the header or NULL; the reason is printed at error level.
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
                                               struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
                                                 const struct ctl_path *path,
                                                 struct ctl_table *table);
// May sleep until no task is inside one of the table's entries: a handler
// never unregisters its own table. NULL is ignored.
void unregister_sysctl_table(struct ctl_table_header *header);
int register_sysctl_root(struct ctl_table_root *root);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
// Any context that may take a sleeping lock; NULL is ignored.
void proc_sys_poll_notify(struct ctl_table_poll *poll);
// Drops the count an inode of /proc/sys held (its eviction).
void sysctl_head_put(struct ctl_table_header *header);

// Registers the base tables "kernel", "vm", "fs", "debug", "dev".
int sysctl_init(void);
// Makes /proc/sys; called by the /proc start-up.
int proc_sys_init(void);

extern struct ctl_table sysctl_base_table[];

} // extern "C"
