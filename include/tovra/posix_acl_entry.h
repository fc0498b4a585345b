#pragma once
// One entry of an in-memory POSIX ACL, and the rules that work on a row of
// entries alone (order, mode equivalence, masking, evaluation, the
// attribute encoding): portable, host-tested.
#include <tovra/types.h>
#include <tovra/uidgid.h>
#include <uapi/tovra/posix_acl_xattr.h>

struct posix_acl_entry {
    short e_tag;                // ACL_USER_OBJ ... ACL_OTHER
    unsigned short e_perm;      // ACL_READ | ACL_WRITE | ACL_EXECUTE
    union {
        kuid_t e_uid;           // ACL_USER
        kgid_t e_gid;           // ACL_GROUP
    };
};

namespace acl_entries {

// 0 when the row is a valid ACL (owner, named users, group, named groups,
// a mask when anything is named, other), else -EINVAL.
int valid(const struct posix_acl_entry *e, unsigned count);
// 0 when the mode bits say all the row says, 1 when not, -EINVAL for an
// unknown tag; *mode (when given) gets the nine permission bits.
int equiv_mode(const struct posix_acl_entry *e, unsigned count, umode_t *mode);
// The row and *mode both narrowed to what the other allows; 1 when the
// row says more than the mode, 0 when not, -EIO when it is unusable.
int create_masq(struct posix_acl_entry *e, unsigned count, umode_t *mode);
// The owner, group class and other entries take mode's bits; 0 or -EIO.
int chmod_masq(struct posix_acl_entry *e, unsigned count, umode_t mode);

// Who asks, against an inode's owner and group.
struct requester {
    kuid_t fsuid;
    kuid_t owner;
    kgid_t group;
    bool (*in_group)(kgid_t gid, void *arg);
    void *arg;
};
// Grants want (read, write, execute bits) by the row: 0, -EACCES, or -EIO
// for a row without an other entry or with an unknown tag.
int grants(const struct posix_acl_entry *e, unsigned count, const requester &who, int want);

// The number of entries of an encoded ACL of size bytes, after checking
// its header: -EINVAL when short or ragged, -EOPNOTSUPP for another version.
int xattr_count(const void *value, size_t size);
// Decodes count entries (xattr_count's) into e, IDs as they stand in the
// value; -EINVAL for an unknown tag.
int xattr_decode(const void *value, struct posix_acl_entry *e, unsigned count);

} // namespace acl_entries
