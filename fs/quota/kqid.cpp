// Quota IDs: a user, group or project ID in the initial namespace with its
// type, and the conversions to and from the IDs a namespace sees.
#include <tovra/quota.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// IDs of different types never match, even when the numbers do: user 1000 and group 1000 are two
// separate quota owners.
bool qid_eq(struct kqid left, struct kqid right)
{
    if (left.type != right.type)
        return false;
    switch (left.type) {
    case USRQUOTA:
        return uid_eq(left.uid, right.uid);
    case GRPQUOTA:
        return gid_eq(left.gid, right.gid);
    case PRJQUOTA:
        return projid_eq(left.projid, right.projid);
    }
    // Reached only when the type is none of the three cases. That is a caller's bug, not bad input
    // to report, so types must be checked before a kqid is built.
    BUG();
}
EXPORT_SYMBOL(qid_eq);

// Ordered by type, then by ID as unsigned.
bool qid_lt(struct kqid left, struct kqid right)
{
    // The type decides first, so user 5000 sorts before group 10. The IDs are compared only when
    // the types are equal.
    if (left.type < right.type)
        return true;
    if (left.type > right.type)
        return false;
    switch (left.type) {
    case USRQUOTA:
        return uid_lt(left.uid, right.uid);
    case GRPQUOTA:
        return gid_lt(left.gid, right.gid);
    case PRJQUOTA:
        return projid_lt(left.projid, right.projid);
    }
    BUG();
}
EXPORT_SYMBOL(qid_lt);

// Tells whether the ID is a real one. make_kqid reports a failed mapping through the ID alone, so
// this is the test to run on its result.
bool qid_valid(struct kqid qid)
{
    switch (qid.type) {
    case USRQUOTA:
        return uid_valid(qid.uid);
    case GRPQUOTA:
        return gid_valid(qid.gid);
    case PRJQUOTA:
        return __kprojid_val(qid.projid) != (projid_t)-1;
    }
    BUG();
}
EXPORT_SYMBOL(qid_valid);

// Maps an ID as seen in the namespace to the kernel's form. An ID without a mapping gives no
// error: the kqid comes back with an invalid ID, and the caller has to test it with qid_valid.
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid)
{
    struct kqid kqid;
    kqid.type = type;
    switch (type) {
    case USRQUOTA:
        kqid.uid = make_kuid(from, qid);
        return kqid;
    case GRPQUOTA:
        kqid.gid = make_kgid(from, qid);
        return kqid;
    case PRJQUOTA:
        kqid.projid = make_kprojid(from, qid);
        return kqid;
    }
    BUG();
}
EXPORT_SYMBOL(make_kqid);

// The type is kept, so the result still goes through the switches above, but qid_valid returns
// false for it.
struct kqid make_kqid_invalid(enum quota_type type)
{
    struct kqid kqid;
    kqid.type = type;
    kqid.projid.val = (projid_t)-1;     // the invalid ID of every type
    return kqid;
}
EXPORT_SYMBOL(make_kqid_invalid);

// The ID is already in kernel form, so no namespace is needed and nothing is mapped; the same
// holds for the group and project variants.
struct kqid make_kqid_uid(kuid_t uid)
{
    struct kqid kqid;
    kqid.type = USRQUOTA;
    kqid.uid = uid;
    return kqid;
}
EXPORT_SYMBOL(make_kqid_uid);

struct kqid make_kqid_gid(kgid_t gid)
{
    struct kqid kqid;
    kqid.type = GRPQUOTA;
    kqid.gid = gid;
    return kqid;
}
EXPORT_SYMBOL(make_kqid_gid);

struct kqid make_kqid_projid(kprojid_t projid)
{
    struct kqid kqid;
    kqid.type = PRJQUOTA;
    kqid.projid = projid;
    return kqid;
}
EXPORT_SYMBOL(make_kqid_projid);

// Reverse of make_kqid. An ID with no mapping in the target namespace yields (qid_t)-1, which the
// caller must be ready for.
qid_t from_kqid(struct user_namespace *to, struct kqid kqid)
{
    switch (kqid.type) {
    case USRQUOTA:
        return from_kuid(to, kqid.uid);
    case GRPQUOTA:
        return from_kgid(to, kqid.gid);
    case PRJQUOTA:
        return from_kprojid(to, kqid.projid);
    }
    BUG();
}
EXPORT_SYMBOL(from_kqid);

// Like from_kqid, but an unmapped ID becomes the overflow ID instead of -1, which suits callers
// that must report some ID and cannot fail.
qid_t from_kqid_munged(struct user_namespace *to, struct kqid kqid)
{
    switch (kqid.type) {
    case USRQUOTA:
        return from_kuid_munged(to, kqid.uid);
    case GRPQUOTA:
        return from_kgid_munged(to, kqid.gid);
    case PRJQUOTA:
        return from_kprojid_munged(to, kqid.projid);
    }
    BUG();
}
EXPORT_SYMBOL(from_kqid_munged);

} // extern "C"
