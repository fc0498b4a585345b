#pragma once
// The Marvessa profile module: profiles and namespaces, the policy blob
// unpacker and the matching automata. The automata and the unpacker are
// portable and host-tested: blobs come from user space.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/rcupdate.h>
#include <tovra/mutex.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/capability.h>

struct dentry;
struct cred;

// Automata (big-endian table sets).
#define YYTH_MAGIC       0x1B5E783D
#define YYTH_HDR_MIN     16
#define YYTD_DATA8       1
#define YYTD_DATA16      2
#define YYTD_DATA32      4
#define YYTD_HDR_SIZE    12

enum mz_table_id : u16 {
    YYTD_ID_ACCEPT = 0,
    YYTD_ID_BASE = 1,
    YYTD_ID_CHK = 2,
    YYTD_ID_DEF = 3,
    YYTD_ID_EC = 4,
    YYTD_ID_META = 5,
    YYTD_ID_ACCEPT2 = 6,
    YYTD_ID_NXT = 7,
    YYTD_ID_TSIZE = 8,
};

// Caller flags: accept sizes in bits 0-5, accept2 sizes in bits 6-11.
#define DFA_FLAG_VERIFY_STATES 0x1000
#define TO_ACCEPT1_FLAG(x)     ((x) & 0x3f)
#define TO_ACCEPT2_FLAG(x)     (((x) & 0x3f) << 6)
#define MZ_DFA_FLAGS(paranoid) \
    (TO_ACCEPT1_FLAG(YYTD_DATA32) | TO_ACCEPT2_FLAG(YYTD_DATA32) | ((paranoid) ? DFA_FLAG_VERIFY_STATES : 0))

#define DFA_NOMATCH 0u
#define DFA_START   1u

struct table_header {
    u16 td_id;
    u16 td_flags;
    u32 td_hilen;
    u32 td_lolen;
    // td_lolen elements in host order follow
    alignas(4) char td_data[];
};

struct mz_dfa {
    struct kref count;
    u16 flags;
    u8 vm_tables;   // tables from virtually contiguous memory
    struct table_header *tables[YYTD_ID_TSIZE];
};

// Permissions.
#define MZ_MAY_EXEC           0x1
#define MZ_MAY_WRITE          0x2
#define MZ_MAY_READ           0x4
#define MZ_MAY_APPEND         0x8
#define MZ_PERM_CREATE        0x10
#define MZ_PERM_DELETE        0x20
#define MZ_PERM_META_WRITE    0x40
#define MZ_PERM_META_READ     0x80
#define MZ_PERM_CHMOD         0x100
#define MZ_PERM_CHOWN         0x200
#define MZ_PERM_LOCK          0x400
#define MZ_PERM_EXEC_MMAP     0x800
#define MZ_PERM_LINK          0x1000
#define MZ_PERM_ONEXEC        0x40000000u
#define MZ_PERM_CHANGE_PROFILE 0x80000000u

#define MZ_XT_INDEX_MASK  0x3ff
#define MZ_XT_NAME        0x400
#define MZ_XT_TABLE       0x800
#define MZ_XT_TYPE_MASK   0xc00
#define MZ_XT_UNSAFE      0x1000
#define MZ_XT_CHILD       0x2000
#define MZ_XT_INHERIT     0x4000
#define MZ_XT_UNCONFINED  0x8000

#define PATH_IS_DIR            0x1
#define PATH_CONNECT_PATH      0x4
#define PATH_CHROOT_REL        0x8
#define PATH_CHROOT_NSCONNECT  0x10
#define PATH_DELEGATE_DELETED  0x8000
#define PATH_MEDIATE_DELETED   0x10000

struct path_cond {
    kuid_t uid;
    umode_t mode;
};

struct file_perms {
    u32 allow;
    u32 audit;
    u32 quiet;
    u32 kill;
    u16 xindex;
};

enum audit_mode {
    AUDIT_NORMAL,
    AUDIT_QUIET_DENIED,
    AUDIT_QUIET,
    AUDIT_NOQUIET,
    AUDIT_ALL,
};

enum profile_mode {
    MARVESSA_ENFORCE,
    MARVESSA_COMPLAIN,
    MARVESSA_KILL,
    MARVESSA_UNCONFINED,
};

#define PFLAG_HAT               0x1
#define PFLAG_NULL              0x4
#define PFLAG_IX_ON_NAME_ERROR  0x8
#define PFLAG_IMMUTABLE         0x10
#define PFLAG_INVALID           0x200
#define PFLAG_NS_COUNT          0x400
#define PFLAG_MEDIATE_DELETED   0x10000

// Policy classes of the generic automaton.
#define MZ_CLASS_FILE     2
#define MZ_CLASS_CAP      3
#define MZ_CLASS_NET      4
#define MZ_CLASS_RLIMITS  5
#define MZ_CLASS_DOMAIN   6
#define MZ_CLASS_LAST     MZ_CLASS_DOMAIN

#define MZ_RLIM_NLIMITS   16
#define MZ_CAP_NAMES      37
// Asks the exec for a secure exec (environment scrubbing): a bit of the
// exec's unsafe word that no other rule uses.
#define MZ_SECURE_EXEC_FLAG 0x8000
#define MZ_XTABLE_MAX     12
enum mz_prof_dents { MZFS_PROF_DIR, MZFS_PROF_PROFS, MZFS_PROF_NAME, MZFS_PROF_MODE,
                     MZFS_PROF_ATTACH, MZFS_PROF_HASH, MZ_PROFILE_DENTS };

struct mz_policy {
    char *name;     // inside hname
    char *hname;
    struct list_head list;
    struct list_head profiles;
};

struct mz_profile;

struct mz_replacedby {
    struct kref count;
    struct mz_profile __rcu *profile;
};

struct mz_namespace;

struct mz_policydb {
    struct mz_dfa *dfa;
    unsigned int start[MZ_CLASS_LAST + 1];
};

struct mz_domain {
    int size;
    char **table;
};

struct mz_file_rules {
    unsigned int start;
    struct mz_dfa *dfa;
    struct mz_domain trans;
};

struct mz_cap_set {
    u32 cap[2];
};

struct mz_caps {
    struct mz_cap_set allow;
    struct mz_cap_set audit;
    struct mz_cap_set quiet;
    struct mz_cap_set kill;
    struct mz_cap_set extended;
};

struct mz_rlimit {
    unsigned int mask;
    unsigned long limits[MZ_RLIM_NLIMITS];
};

struct mz_profile {
    struct mz_policy base;
    struct kref count;
    struct rcu_head rcu;
    struct mz_profile __rcu *parent;
    struct mz_namespace *ns;
    struct mz_replacedby *replacedby;
    const char *rename;
    const char *attach;
    struct mz_dfa *xmatch;
    int xmatch_len;
    enum audit_mode audit;
    long mode;
    long flags;
    u32 path_flags;
    int size;
    struct mz_policydb policy;
    struct mz_file_rules file;
    struct mz_caps caps;
    struct mz_rlimit rlimits;
    unsigned char *hash;
    char *dirname;
    struct dentry *dents[MZ_PROFILE_DENTS];
};

enum mz_ns_dents { MZFS_NS_DIR, MZFS_NS_PROFS, MZFS_NS_NS, MZFS_NS_SIZE };

struct mz_ns_acct {
    int max_size;
    int max_count;
    int size;
    int count;
};

struct mz_namespace {
    struct mz_policy base;
    struct mz_namespace *parent;
    struct mutex lock;
    struct mz_ns_acct acct;
    struct mz_profile *unconfined;
    struct list_head sub_ns;
    atomic_t uniq_null;
    long uniq_id;
    struct dentry *dents[MZFS_NS_SIZE];
};

struct mz_load_ent {
    struct list_head list;
    struct mz_profile *new_;
    struct mz_profile *old;
    struct mz_profile *rename;
};

// The blob reader.
enum mz_code {
    MZ_U8, MZ_U16, MZ_U32, MZ_U64, MZ_NAME, MZ_STRING, MZ_BLOB, MZ_STRUCT,
    MZ_STRUCTEND, MZ_LIST, MZ_LISTEND, MZ_ARRAY, MZ_ARRAYEND,
};

struct mz_ext {
    char *start;
    char *end;
    char *pos;
    u32 version;
};

// Audit records.
enum mz_audit_type {
    AUDIT_MZ_AUDIT,
    AUDIT_MZ_ALLOWED,
    AUDIT_MZ_DENIED,
    AUDIT_MZ_HINT,
    AUDIT_MZ_STATUS,
    AUDIT_MZ_ERROR,
    AUDIT_MZ_KILL,
    AUDIT_MZ_AUTO,
};

enum mz_op {
    OP_NULL,
    OP_SYSCTL,
    OP_CAPABLE,
    OP_UNLINK,
    OP_MKDIR,
    OP_RMDIR,
    OP_MKNOD,
    OP_TRUNCATE,
    OP_LINK,
    OP_SYMLINK,
    OP_RENAME_SRC,
    OP_RENAME_DEST,
    OP_CHMOD,
    OP_CHOWN,
    OP_GETATTR,
    OP_OPEN,
    OP_FILE_PERM,
    OP_FILE_LOCK,
    OP_FILE_MMAP,
    OP_FILE_MPROTECT,
    OP_CREATE,
    OP_POST_CREATE,
    OP_BIND,
    OP_CONNECT,
    OP_LISTEN,
    OP_ACCEPT,
    OP_SENDMSG,
    OP_RECVMSG,
    OP_GETSOCKNAME,
    OP_GETPEERNAME,
    OP_GETSOCKOPT,
    OP_SETSOCKOPT,
    OP_SOCKET_SHUTDOWN,
    OP_PTRACE,
    OP_EXEC,
    OP_CHANGE_HAT,
    OP_CHANGE_PROFILE,
    OP_CHANGE_ONEXEC,
    OP_SETPROCATTR,
    OP_SETRLIMIT,
    OP_PROFILE_REPLACE,
    OP_PROFILE_LOAD,
    OP_PROFILE_REMOVE,
    OP_MAX,
};

struct audit_buffer;
struct file;
struct task_struct;

// What one record says; op OP_NULL writes no operation.
struct mz_audit_data {
    int op;
    const char *info;
    int error;
    const char *name;
    struct mz_profile *profile;
    struct task_struct *task;   // signalled for a kill, else current
    void (*cb)(struct audit_buffer *ab, struct mz_audit_data *sa); // set by mz_audit_msg
    void *cb_data;
};

// The task context of a credential.
struct mz_task_cxt {
    struct mz_profile *profile;
    struct mz_profile *onexec;
    struct mz_profile *previous;
    u64 token;
};

struct mz_file_cxt {
    u16 allow;
};

extern "C" {

extern struct mz_namespace *root_ns;
extern bool marvessa_enabled;
extern bool marvessa_boot_enabled;
// Start-up: registers the module when "security=marvessa" names it.
int marvessa_init(void);
extern bool mz_g_paranoid_load;
extern bool mz_g_lock_policy;
extern enum profile_mode mz_g_profile_mode;
extern enum audit_mode mz_g_audit;
extern const char *const mz_profile_mode_names[];
extern const char *const mz_audit_mode_names[];

// Automata.
struct mz_dfa *mz_dfa_unpack(void *blob, size_t size, int flags);
unsigned int mz_dfa_match_len(struct mz_dfa *dfa, unsigned int start, const char *str, int len);
unsigned int mz_dfa_match(struct mz_dfa *dfa, unsigned int start, const char *str);
unsigned int mz_dfa_next(struct mz_dfa *dfa, unsigned int state, const char c);
void mz_dfa_free_kref(struct kref *kref);
void mz_put_dfa(struct mz_dfa *dfa);

// Records.
bool policy_init(struct mz_policy *policy, const char *prefix, const char *name);
const char *hname_tail(const char *hname);
struct mz_profile *mz_alloc_profile(const char *hname);
void mz_free_profile(struct mz_profile *profile);
void mz_free_profile_kref(struct kref *kref);
struct mz_replacedby *mz_alloc_replacedby(void);
void mz_free_replacedby_kref(struct kref *kref);
struct mz_load_ent *mz_load_ent_alloc(void);
void mz_load_ent_free(struct mz_load_ent *ent);
char *mz_split_fqname(char *fqname, char **ns_name);
void free_namespace(struct mz_namespace *ns);

// Unpacking.
bool unpack_nameX(struct mz_ext *e, enum mz_code code, const char *name);
// The exec index of one 14-bit half of a file accept entry.
u32 mz_dfa_map_xindex(u16 mask);
int mz_unpack(void *udata, size_t size, struct list_head *lh, const char **ns);
// Kernel side of the unpacker: the hash and the status record.
int mz_calc_profile_hash(struct mz_profile *profile, u32 version, void *start, size_t len);
void mz_audit_iface(struct mz_profile *new_profile, const char *name, const char *info,
                    struct mz_ext *e, int error);

// The profile of a credential; never none once the module runs.
struct mz_profile *mz_cred_profile(const struct cred *cred);
struct mz_profile *mz_current_profile(void);

// Files.
struct path;
unsigned int mz_str_perms(struct mz_dfa *dfa, unsigned int start, const char *name,
                          const struct path_cond *cond, struct file_perms *perms);
int mz_path_name(const struct path *path, int flags, char **buffer, const char **name,
                 const char **info);
int mz_audit_file(struct mz_profile *profile, struct file_perms *perms, int op, u32 request,
                  const char *name, const char *target, kuid_t ouid, const char *info, int error);
int mz_path_perm(int op, struct mz_profile *profile, const struct path *path, int flags, u32 request,
                 const struct path_cond *cond);
// An open file's path checked again for the request.
int mz_file_perm(int op, struct mz_profile *profile, struct file *file, u32 request);
int mz_path_link(struct mz_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
                 struct dentry *new_dentry);
int mz_replace_current_profile(struct mz_profile *profile);
// The attribute text of profile as the caller's namespace sees it; its length.
int mz_getprocattr(struct mz_profile *profile, char **string);

// Records.
extern const char *const mz_op_names[OP_MAX];
// Decides the record's type (AUTO: by the error and the modes), writes it
// with cb's fields and gives the error to return.
int mz_audit(int type, struct mz_profile *profile, gfp_t gfp, struct mz_audit_data *sa,
             void (*cb)(struct audit_buffer *ab, struct mz_audit_data *sa));
// Writes the record as it is.
void mz_audit_msg(int type, struct mz_audit_data *sa, void (*cb)(struct audit_buffer *ab, struct mz_audit_data *sa));

// Control files: a namespace's and a profile's directories.
int __mz_fs_namespace_mkdir(struct mz_namespace *ns, struct dentry *parent, const char *name);
void __mz_fs_namespace_rmdir(struct mz_namespace *ns);
int __mz_fs_profile_mkdir(struct mz_profile *profile, struct dentry *parent);
void __mz_fs_profile_rmdir(struct mz_profile *profile);
void __mz_fs_profile_migrate_dents(struct mz_profile *old, struct mz_profile *new_);
// The directories of profile and its children again, under its parent's.
void __mz_fs_profile_mkdir_tree(struct mz_profile *profile);
unsigned int mz_hash_size(void);

// Namespaces and replacement.
int mz_alloc_root_ns(void);
void mz_free_root_ns(void);
struct mz_namespace *alloc_namespace(const char *prefix, const char *name);
struct mz_profile *mz_lookup_profile(struct mz_namespace *ns, const char *hname);
// The counted child of that name, or none.
struct mz_profile *mz_find_child(struct mz_profile *parent, const char *name);
struct mz_namespace *mz_find_namespace(struct mz_namespace *root, const char *name);
struct mz_profile *mz_get_newest_profile(struct mz_profile *p);
bool mz_ns_visible(struct mz_namespace *curr, struct mz_namespace *view);
const char *mz_ns_name(struct mz_namespace *curr, struct mz_namespace *view);
ssize_t mz_replace_profiles(void *udata, size_t size, bool noreplace);
ssize_t mz_remove_profiles(char *fqname, size_t size);
bool mz_may_manage_policy(int op);

// Null profiles, made for learning in complain mode: counted, on the
// parent's child list.
struct mz_profile *mz_new_null_profile(struct mz_profile *parent, int hat);

// Domain transitions.
struct tovra_binprm;
struct file_perms change_profile_perms(struct mz_profile *profile, struct mz_namespace *ns,
                                       const char *name, u32 request, unsigned int start);
int mz_set_current_onexec(struct mz_profile *profile);
int marvessa_bprm_set_creds(struct tovra_binprm *bprm);
int marvessa_bprm_secureexec(struct tovra_binprm *bprm);
void marvessa_bprm_committing_creds(struct tovra_binprm *bprm);
void marvessa_bprm_committed_creds(struct tovra_binprm *bprm);

// Task mediation.
struct user_namespace;
struct rlimit;
extern bool mz_g_debug;
extern bool mz_g_logsyscall;
extern bool mz_g_audit_header;
extern unsigned int mz_g_path_max;
extern const char *const mz_capability_names[MZ_CAP_NAMES];
extern const char *const mz_rlimit_names[MZ_RLIM_NLIMITS];
int mz_capable(struct mz_profile *profile, int cap, int audit);
int marvessa_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
int marvessa_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted);
int mz_may_ptrace(struct mz_profile *tracer, struct mz_profile *tracee);
int mz_ptrace(struct task_struct *tracer, struct task_struct *tracee);
int marvessa_ptrace_access_check(struct task_struct *child, unsigned int mode);
int marvessa_ptrace_traceme(struct task_struct *parent);
int may_change_ptraced_domain(struct mz_profile *to);
int mz_task_setrlimit(struct mz_profile *profile, struct task_struct *task, unsigned int resource,
                      struct rlimit *new_rlim);
int marvessa_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim);
void __mz_transition_rlimits(struct mz_profile *old, struct mz_profile *new_profile);

} // extern "C"

// The boot switch "marvessa=": a number, non-zero enables; text that is no
// number leaves *enabled alone.
void mz_parse_boot_switch(const char *str, bool *enabled);

static inline struct mz_profile *mz_get_profile(struct mz_profile *p)
{
    if (p)
        kref_get(&p->count);
    return p;
}

static inline void mz_put_profile(struct mz_profile *p)
{
    if (p)
        kref_put(&p->count, mz_free_profile_kref);
}

static inline bool profile_unconfined(const struct mz_profile *p)
{
    return p->mode == MARVESSA_UNCONFINED;
}

static inline bool profile_invalid(const struct mz_profile *p)
{
    return p->flags & PFLAG_INVALID;
}
