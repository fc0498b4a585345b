#pragma once
// The capability ABI: the numbers of the capabilities, the versioned
// header and data records of capget/capset, and the layout of the file
// capability attribute.
#include <tovra/types.h>

#define _TOVRA_CAPABILITY_VERSION_1  0x19980330   // one word per set (legacy)
#define _TOVRA_CAPABILITY_U32S_1     1
#define _TOVRA_CAPABILITY_VERSION_2  0x20071026   // two words (deprecated)
#define _TOVRA_CAPABILITY_U32S_2     2
#define _TOVRA_CAPABILITY_VERSION_3  0x20080522   // two words, the kernel's own
#define _TOVRA_CAPABILITY_U32S_3     2

struct __user_cap_header_struct {
    u32 version;
    int pid;
};
typedef struct __user_cap_header_struct *cap_user_header_t;

struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
typedef struct __user_cap_data_struct *cap_user_data_t;

static_assert(sizeof(struct __user_cap_header_struct) == 8);
static_assert(__builtin_offsetof(struct __user_cap_header_struct, pid) == 4);
static_assert(sizeof(struct __user_cap_data_struct) == 12);
static_assert(__builtin_offsetof(struct __user_cap_data_struct, permitted) == 4);
static_assert(__builtin_offsetof(struct __user_cap_data_struct, inheritable) == 8);

// The extended attribute "security.capability": little-endian words.
#define XATTR_CAPS_SUFFIX           "capability"
#define XATTR_NAME_CAPS             "security.capability"
#define VFS_CAP_REVISION_MASK       0xFF000000
#define VFS_CAP_REVISION_SHIFT      24
#define VFS_CAP_FLAGS_MASK          (~VFS_CAP_REVISION_MASK)
#define VFS_CAP_FLAGS_EFFECTIVE     0x000001
#define VFS_CAP_REVISION_1          0x01000000
#define VFS_CAP_U32_1               1
#define XATTR_CAPS_SZ_1             (sizeof(u32) * (1 + 2 * VFS_CAP_U32_1))
#define VFS_CAP_REVISION_2          0x02000000
#define VFS_CAP_U32_2               2
#define XATTR_CAPS_SZ_2             (sizeof(u32) * (1 + 2 * VFS_CAP_U32_2))
#define XATTR_CAPS_SZ               XATTR_CAPS_SZ_2
#define VFS_CAP_U32                 VFS_CAP_U32_2
#define VFS_CAP_REVISION            VFS_CAP_REVISION_2

struct vfs_cap_data {
    u32 magic_etc;                  // revision in the top byte, effective flag in bit 0
    struct {
        u32 permitted;
        u32 inheritable;
    } data[VFS_CAP_U32];
};
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2);

// Capability numbers.
#define CAP_CHOWN               0
#define CAP_DAC_OVERRIDE        1
#define CAP_DAC_READ_SEARCH     2
#define CAP_FOWNER              3
#define CAP_FSETID              4
#define CAP_KILL                5
#define CAP_SETGID              6
#define CAP_SETUID              7
#define CAP_SETPCAP             8
#define CAP_TOVRA_IMMUTABLE     9
#define CAP_NET_BIND_SERVICE    10
#define CAP_NET_BROADCAST       11
#define CAP_NET_ADMIN           12
#define CAP_NET_RAW             13
#define CAP_IPC_LOCK            14
#define CAP_IPC_OWNER           15
#define CAP_SYS_MODULE          16
#define CAP_SYS_RAWIO           17
#define CAP_SYS_CHROOT          18
#define CAP_SYS_PTRACE          19
#define CAP_SYS_PACCT           20
#define CAP_SYS_ADMIN           21
#define CAP_SYS_BOOT            22
#define CAP_SYS_NICE            23
#define CAP_SYS_RESOURCE        24
#define CAP_SYS_TIME            25
#define CAP_SYS_TTY_CONFIG      26
#define CAP_MKNOD               27
#define CAP_LEASE               28
#define CAP_AUDIT_WRITE         29
#define CAP_AUDIT_CONTROL       30
#define CAP_SETFCAP             31
#define CAP_MAC_OVERRIDE        32
#define CAP_MAC_ADMIN           33
#define CAP_SYSLOG              34
#define CAP_WAKE_ALARM          35
#define CAP_BLOCK_SUSPEND       36
#define CAP_LAST_CAP            CAP_BLOCK_SUSPEND

#define cap_valid(x)            ((x) >= 0 && (x) <= CAP_LAST_CAP)
#define CAP_TO_INDEX(x)         ((x) >> 5)
#define CAP_TO_MASK(x)          (1U << ((x) & 31))

// Secure bits (cred.securebits): each value bit has a lock bit above it.
#define SECURE_NOROOT                   0
#define SECURE_NOROOT_LOCKED            1
#define SECURE_NO_SETUID_FIXUP          2
#define SECURE_NO_SETUID_FIXUP_LOCKED   3
#define SECURE_KEEP_CAPS                4
#define SECURE_KEEP_CAPS_LOCKED         5
#define issecure_mask(X)                (1U << (X))
#define SECBIT_NOROOT                   issecure_mask(SECURE_NOROOT)
#define SECBIT_NOROOT_LOCKED            issecure_mask(SECURE_NOROOT_LOCKED)
#define SECBIT_NO_SETUID_FIXUP          issecure_mask(SECURE_NO_SETUID_FIXUP)
#define SECBIT_NO_SETUID_FIXUP_LOCKED   issecure_mask(SECURE_NO_SETUID_FIXUP_LOCKED)
#define SECBIT_KEEP_CAPS                issecure_mask(SECURE_KEEP_CAPS)
#define SECBIT_KEEP_CAPS_LOCKED         issecure_mask(SECURE_KEEP_CAPS_LOCKED)
#define SECURE_ALL_BITS                 (SECBIT_NOROOT | SECBIT_NO_SETUID_FIXUP | SECBIT_KEEP_CAPS)
#define SECURE_ALL_LOCKS                (SECURE_ALL_BITS << 1)
static_assert(SECURE_ALL_BITS == 0x15 && SECURE_ALL_LOCKS == 0x2a);
