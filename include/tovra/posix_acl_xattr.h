#pragma once
// POSIX ACLs as attribute values: decoding, encoding, the ID translation
// between user namespaces, and the two attribute handlers.
#include <tovra/posix_acl.h>
#include <tovra/xattr.h>
#include <uapi/tovra/posix_acl_xattr.h>

struct user_namespace;

extern "C" {
// NULL for no value or no entries, else an ACL or an error.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
                                       size_t size);
// The encoded size; -ERANGE when buffer (if given) is smaller.
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
                       size_t size);
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);

extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;
}
