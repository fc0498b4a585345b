#pragma once
// The key retention service: keys (small pieces of security data kept for
// users, found by type and description), their types, keyrings (keys that
// link other keys), the per-user quotas, and the lookups from a task's own
// keyrings.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/assoc_array.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/rbtree.h>
#include <tovra/rcupdate.h>
#include <tovra/rwsem.h>
#include <tovra/spinlock.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/keyctl.h>

typedef int32_t key_serial_t;
typedef uint32_t key_perm_t;

struct cred;
struct key;
struct seq_file;
struct user_namespace;
typedef struct __key_reference_with_attributes *key_ref_t;

// Permission bytes, from the top: possessor, owner user, group, other.
#define KEY_POS_VIEW    0x01000000
#define KEY_POS_READ    0x02000000
#define KEY_POS_WRITE   0x04000000
#define KEY_POS_SEARCH  0x08000000
#define KEY_POS_LINK    0x10000000
#define KEY_POS_SETATTR 0x20000000
#define KEY_POS_ALL     0x3f000000
#define KEY_USR_VIEW    0x00010000
#define KEY_USR_READ    0x00020000
#define KEY_USR_WRITE   0x00040000
#define KEY_USR_SEARCH  0x00080000
#define KEY_USR_LINK    0x00100000
#define KEY_USR_SETATTR 0x00200000
#define KEY_USR_ALL     0x003f0000
#define KEY_GRP_ALL     0x00003f00
#define KEY_OTH_ALL     0x0000003f
// One byte's bits, for a permission asked of a key.
#define KEY_NEED_VIEW   0x01
#define KEY_NEED_READ   0x02
#define KEY_NEED_WRITE  0x04
#define KEY_NEED_SEARCH 0x08
#define KEY_NEED_LINK   0x10
#define KEY_NEED_SETATTR 0x20
#define KEY_NEED_ALL    0x3f

// Bits of key->flags.
#define KEY_FLAG_INSTANTIATED   0
#define KEY_FLAG_DEAD           1
#define KEY_FLAG_REVOKED        2
#define KEY_FLAG_IN_QUOTA       3
#define KEY_FLAG_USER_CONSTRUCT 4
#define KEY_FLAG_NEGATIVE       5
#define KEY_FLAG_ROOT_CAN_CLEAR 6
#define KEY_FLAG_INVALIDATED    7
#define KEY_FLAG_TRUSTED        8
#define KEY_FLAG_TRUSTED_ONLY   9

// Flags of key_alloc.
#define KEY_ALLOC_IN_QUOTA      0x0000
#define KEY_ALLOC_QUOTA_OVERRUN 0x0001
#define KEY_ALLOC_NOT_IN_QUOTA  0x0002
#define KEY_ALLOC_TRUSTED       0x0004

struct key_type;

struct keyring_index_key {
    struct key_type *type;
    const char *description;
    size_t desc_len;
};

// The quota record of one user that owns keys.
struct key_user {
    struct rb_node node;        // in key_user_tree, under key_user_lock
    struct mutex cons_lock;     // serialises construction for this user
    spinlock_t lock;            // guards qnkeys and qnbytes
    atomic_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

struct key {
    atomic_t usage;
    key_serial_t serial;
    union {
        struct list_head graveyard_link;
        struct rb_node serial_node;     // in key_serial_tree, under key_serial_lock
    };
    struct rw_semaphore sem;            // payload, type and attribute changes
    struct key_user *user;
    void *security;
    union {
        time_t expiry;                  // seconds; 0: never
        time_t revoked_at;
    };
    time_t last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    unsigned short quotalen;
    unsigned short datalen;
    unsigned long flags;
    union {
        struct keyring_index_key index_key;
        struct {
            struct key_type *type;
            char *description;
        };
    };
    union {
        struct list_head link;          // keyrings: the name table's list
        unsigned long x[2];
        void *p[2];
        int reject_error;               // negative keys: the positive errno
    } type_data;
    union {
        union {
            unsigned long value;
            void *rcudata;
            void *data;
            void *data2[2];
        } payload;
        struct assoc_array keys;        // keyrings
    };
};

struct key_preparsed_payload {
    char *description;
    void *type_data[2];
    void *payload;
    const void *data;
    size_t datalen;
    size_t quotalen;
    bool trusted;
};

typedef int (*key_match_func_t)(const struct key *key, const void *match_data);

// One construction by user space: the key and its authorisation key, each
// referenced; freed by complete_request_key.
struct key_construction {
    struct key *key;
    struct key *authkey;
};

// The payload of an authorisation key.
struct request_key_auth {
    struct key *target_key;
    struct key *dest_keyring;
    const struct cred *cred;    // the requester's; dropped at revocation
    char *callout_info;
    size_t callout_len;
    pid_t pid;
};

struct key_type {
    const char *name;
    size_t def_datalen;
    unsigned def_lookup_type;           // 0 direct lookup, 1 iterate with match
    int (*vet_description)(const char *description);
    int (*preparse)(struct key_preparsed_payload *prep);
    void (*free_preparse)(struct key_preparsed_payload *prep);
    int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
    int (*update)(struct key *key, struct key_preparsed_payload *prep);
    int (*match)(const struct key *key, const void *description);
    void (*revoke)(struct key *key);
    void (*destroy)(struct key *key);
    void (*describe)(const struct key *key, struct seq_file *m);
    long (*read)(const struct key *key, user_ptr<char> buffer, size_t buflen);
    int (*request_key)(struct key_construction *cons, const char *op, void *aux);
    struct list_head link;              // key_types_list
};

#define KEYRING_SEARCH_LOOKUP_DIRECT  0x0000
#define KEYRING_SEARCH_LOOKUP_ITERATE 0x0001
#define KEYRING_SEARCH_NO_STATE_CHECK 0x0002
#define KEYRING_SEARCH_DO_STATE_CHECK 0x0004
#define KEYRING_SEARCH_NO_UPDATE_TIME 0x0008
#define KEYRING_SEARCH_NO_CHECK_PERM  0x0010
#define KEYRING_SEARCH_DETECT_TOO_DEEP 0x0020

struct keyring_search_context {
    struct keyring_index_key index_key;
    const struct cred *cred;
    key_match_func_t match;
    const void *match_data;
    unsigned flags;
    int (*iterator)(const void *object, void *iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    time_t now;
};

struct user_key_payload {
    struct rcu_head rcu;
    unsigned short datalen;
    char data[];
};

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
    return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
    return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref)
{
    return (unsigned long)key_ref & 1UL;
}
static inline struct key *__key_get(struct key *key)
{
    atomic_inc(&key->usage);
    return key;
}
static inline struct key *key_get(struct key *key)
{
    return key ? __key_get(key) : key;
}
static inline key_serial_t key_serial(const struct key *key)
{
    return key ? key->serial : 0;
}

extern "C" {
extern struct key_type key_type_keyring;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;
extern struct key_type key_type_dead;
extern struct key_type key_type_request_key_auth;

extern int key_quota_maxkeys;
extern int key_quota_maxbytes;
extern int key_quota_root_maxkeys;
extern int key_quota_root_maxbytes;
extern int key_gc_delay;

void key_init(void);
int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);

// May sleep. Errors as pointers: -EINVAL, -EDQUOT, -ENOMEM, the type's and
// the security module's refusals.
struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
                      const struct cred *cred, key_perm_t perm, unsigned long flags);
int key_payload_reserve(struct key *key, size_t datalen);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen,
                             struct key *keyring, struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error,
                        struct key *keyring, struct key *authkey);
static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring,
                                      struct key *authkey)
{
    return key_reject_and_link(key, timeout, 126 /* ENOKEY */, keyring, authkey);
}
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm,
                               unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
// Never frees: the last reference wakes the collector.
void key_put(struct key *key);
static inline void key_ref_put(key_ref_t key_ref)
{
    key_put(key_ref_to_ptr(key_ref));
}
struct key *key_lookup(key_serial_t id);
int key_validate(const struct key *key);
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm);
struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);

// Keyrings.
struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid,
                          const struct cred *cred, key_perm_t perm, unsigned long flags,
                          struct key *dest);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx);
bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);
int keyring_clear(struct key *keyring);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);
void keyring_gc(struct key *keyring, time_t limit);
int key_default_match(const struct key *key, const void *description);

// Process keyrings.
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned perm);
int install_user_keyrings(void);
int install_thread_keyring_to_cred(struct cred *cred);
int install_process_keyring_to_cred(struct cred *cred);
int install_session_keyring_to_cred(struct cred *cred, struct key *keyring);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings(struct keyring_search_context *ctx);
long join_session_keyring(const char *name);

// Construction by user space. May sleep.
struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description,
                                     const void *callout_info, size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description,
                              const void *callout_info, size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len,
                                           void *aux);
struct key *request_key_and_link(struct key_type *type, const char *description,
                                 const void *callout_info, size_t callout_len, void *aux,
                                 struct key *dest_keyring, unsigned long flags);
void complete_request_key(struct key_construction *cons, int error);
struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);

// The collector.
void key_schedule_gc(time_t gc_at);
void key_schedule_gc_links(void);
}

#define KEY_LOOKUP_CREATE  0x01
#define KEY_LOOKUP_PARTIAL 0x02
#define KEY_LOOKUP_FOR_UNLINK 0x04
