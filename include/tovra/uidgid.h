#pragma once
// Kernel user and group IDs: one value in the ID space of the initial user
// namespace, kept in a record so that it cannot be mixed up with the IDs a
// process sees. Conversion goes through a user namespace's maps.
#include <tovra/types.h>

struct user_namespace;

typedef struct { uid_t val; } kuid_t;
typedef struct { gid_t val; } kgid_t;

#define KUIDT_INIT(value) ((kuid_t){ (uid_t)(value) })
#define KGIDT_INIT(value) ((kgid_t){ (gid_t)(value) })
#define GLOBAL_ROOT_UID   KUIDT_INIT(0)
#define GLOBAL_ROOT_GID   KGIDT_INIT(0)
#define INVALID_UID       KUIDT_INIT(-1)
#define INVALID_GID       KGIDT_INIT(-1)

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }

extern "C" {
// The kernel ID of an ID seen in ns, or the invalid ID when unmapped.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
// The ID seen in ns, or (uid_t)-1 when unmapped.
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid);
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid);
}

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
    return from_kuid(ns, uid) != (uid_t)-1;
}
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
    return from_kgid(ns, gid) != (gid_t)-1;
}
