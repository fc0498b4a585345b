#pragma once
// POSIX ACLs as the values of "system.posix_acl_access" and
// "system.posix_acl_default": a header, then one record per entry, all
// little-endian.
#include <tovra/types.h>

// Entry tags.
#define ACL_USER_OBJ  0x01
#define ACL_USER      0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP     0x08
#define ACL_MASK      0x10
#define ACL_OTHER     0x20

// Entry permissions.
#define ACL_READ    0x04
#define ACL_WRITE   0x02
#define ACL_EXECUTE 0x01

#define POSIX_ACL_XATTR_VERSION 0x0002
// e_id of the entries that name nobody.
#define ACL_UNDEFINED_ID ((__u32)-1)

struct posix_acl_xattr_entry {
    __le16 e_tag;
    __le16 e_perm;
    __le32 e_id;
};

struct posix_acl_xattr_header {
    __le32 a_version;
    struct posix_acl_xattr_entry a_entries[];
};

static_assert(sizeof(struct posix_acl_xattr_entry) == 8);
static_assert(__builtin_offsetof(struct posix_acl_xattr_entry, e_perm) == 2);
static_assert(__builtin_offsetof(struct posix_acl_xattr_entry, e_id) == 4);
static_assert(sizeof(struct posix_acl_xattr_header) == 4);
static_assert(__builtin_offsetof(struct posix_acl_xattr_header, a_entries) == 4);
