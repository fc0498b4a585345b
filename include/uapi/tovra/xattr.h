#pragma once
// Extended attributes: the set flags, the name spaces and the limits.

#define XATTR_CREATE  0x1   // fail with EEXIST when the name is present
#define XATTR_REPLACE 0x2   // fail with ENODATA when it is absent

#define XATTR_NAME_MAX 255      // bytes of a name, NUL excluded
#define XATTR_SIZE_MAX 65536    // bytes of a value
#define XATTR_LIST_MAX 65536    // bytes of a name list

#define XATTR_SECURITY_PREFIX     "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX       "system."
#define XATTR_SYSTEM_PREFIX_LEN   (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX      "trusted."
#define XATTR_TRUSTED_PREFIX_LEN  (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX         "user."
#define XATTR_USER_PREFIX_LEN     (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_POSIX_ACL_ACCESS       "posix_acl_access"
#define XATTR_NAME_POSIX_ACL_ACCESS  XATTR_SYSTEM_PREFIX XATTR_POSIX_ACL_ACCESS
#define XATTR_POSIX_ACL_DEFAULT      "posix_acl_default"
#define XATTR_NAME_POSIX_ACL_DEFAULT XATTR_SYSTEM_PREFIX XATTR_POSIX_ACL_DEFAULT

static_assert(XATTR_SECURITY_PREFIX_LEN == 9 && XATTR_SYSTEM_PREFIX_LEN == 7 &&
              XATTR_TRUSTED_PREFIX_LEN == 8 && XATTR_USER_PREFIX_LEN == 5);
