#pragma once
// Kernel user and group IDs: one value in the ID space of the initial user
// namespace, kept in a record so that it cannot be mixed up with the IDs a
// process sees. Conversion goes through a user namespace's maps.
#include <tovra/types.h>

struct user_namespace;

typedef struct { uid_t val; } kuid_t;
typedef struct { gid_t val; } kgid_t;
typedef u32 projid_t;
typedef struct { projid_t val; } kprojid_t;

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
static inline projid_t __kprojid_val(kprojid_t projid) { return projid.val; }
static inline bool projid_eq(kprojid_t a, kprojid_t b) { return a.val == b.val; }
static inline bool projid_lt(kprojid_t a, kprojid_t b) { return a.val < b.val; }

extern "C" {
// The kernel ID of an ID seen in ns, or the invalid ID when unmapped.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
// The ID seen in ns, or (uid_t)-1 when unmapped.
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid);
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid);
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid);
projid_t from_kprojid(struct user_namespace *ns, kprojid_t kprojid);
// An unmapped project ID is shown as 65534.
projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid);
}

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
    return from_kuid(ns, uid) != (uid_t)-1;
}
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
    return from_kgid(ns, gid) != (gid_t)-1;
}

// ---- The IDs a process is shown and the 16-bit calls' IDs -------------------
extern "C" {
// Shown for an ID that cannot be represented (65534 by default).
extern int overflowuid;
extern int overflowgid;
// Written by file systems with 16-bit IDs.
extern int fs_overflowuid;
extern int fs_overflowgid;

// from_kuid/from_kgid, with the overflow ID for an unmapped one.
uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid);
gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid);
}

// A 32-bit ID that does not fit 16 bits is shown as the overflow ID; the
// 16-bit -1 widens to the 32-bit -1 (unchanged, in the set calls).
static inline unsigned short high2lowuid(uid_t uid)
{
    return (uid & ~0xFFFFU) ? (unsigned short)overflowuid : (unsigned short)uid;
}
static inline unsigned short high2lowgid(gid_t gid)
{
    return (gid & ~0xFFFFU) ? (unsigned short)overflowgid : (unsigned short)gid;
}
static inline uid_t low2highuid(unsigned short uid)
{
    return uid == 0xFFFF ? (uid_t)-1 : (uid_t)uid;
}
static inline gid_t low2highgid(unsigned short gid)
{
    return gid == 0xFFFF ? (gid_t)-1 : (gid_t)gid;
}
