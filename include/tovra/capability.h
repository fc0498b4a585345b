#pragma once
// Capability sets and the privilege checks every subsystem asks.
#include <tovra/types.h>
#include <uapi/tovra/capability.h>

#define _KERNEL_CAPABILITY_VERSION  _TOVRA_CAPABILITY_VERSION_3
#define _KERNEL_CAPABILITY_U32S     _TOVRA_CAPABILITY_U32S_3

// Capability n is bit n % 32 of word n / 32.
typedef struct kernel_cap_struct {
    u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;
static_assert(sizeof(kernel_cap_t) == 8);

// The capabilities of file-system access, per word.
#define CAP_FS_MASK_B0  (CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_MKNOD) |              \
                         CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) | \
                         CAP_TO_MASK(CAP_FOWNER) | CAP_TO_MASK(CAP_FSETID))
#define CAP_FS_MASK_B1  (CAP_TO_MASK(CAP_MAC_OVERRIDE))
static_assert((CAP_FS_MASK_B0 | CAP_TO_MASK(CAP_TOVRA_IMMUTABLE)) == 0x0800021F);
static_assert(CAP_FS_MASK_B1 == 0x00000001);

#define CAP_EMPTY_SET   ((kernel_cap_t){{ 0, 0 }})
#define CAP_FULL_SET    ((kernel_cap_t){{ ~0U, ~0U }})
#define CAP_FS_SET      ((kernel_cap_t){{ CAP_FS_MASK_B0 | CAP_TO_MASK(CAP_TOVRA_IMMUTABLE), CAP_FS_MASK_B1 }})

// The file capabilities read from "security.capability".
struct cpu_vfs_cap_data {
    u32 magic_etc;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
};

struct task_struct;
struct user_namespace;
struct inode;
struct file;
struct dentry;

static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(kernel_cap_t c, int flag) { return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag); }

static inline kernel_cap_t cap_combine(const kernel_cap_t a, const kernel_cap_t b)
{
    kernel_cap_t dest;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        dest.cap[i] = a.cap[i] | b.cap[i];
    return dest;
}
static inline kernel_cap_t cap_intersect(const kernel_cap_t a, const kernel_cap_t b)
{
    kernel_cap_t dest;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        dest.cap[i] = a.cap[i] & b.cap[i];
    return dest;
}
static inline kernel_cap_t cap_drop(const kernel_cap_t a, const kernel_cap_t drop)
{
    kernel_cap_t dest;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        dest.cap[i] = a.cap[i] & ~drop.cap[i];
    return dest;
}
static inline bool cap_isclear(const kernel_cap_t a)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        if (a.cap[i])
            return false;
    return true;
}
// Every bit of a is in set.
static inline bool cap_issubset(const kernel_cap_t a, const kernel_cap_t set)
{
    return cap_isclear(cap_drop(a, set));
}
static inline kernel_cap_t cap_drop_fs_set(const kernel_cap_t a)
{
    return cap_drop(a, CAP_FS_SET);
}
static inline kernel_cap_t cap_raise_fs_set(const kernel_cap_t a, const kernel_cap_t permitted)
{
    return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

extern "C" {
extern const kernel_cap_t __cap_empty_set;
// 0 after the boot option "no_file_caps": file capabilities are ignored.
extern int file_caps_enabled;

// Privilege checks of the current task's subjective credentials. An invalid
// capability number stops the system; a granted check sets PF_SUPERPRIV.
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
// The opener's credentials; an invalid number warns once and is refused.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
// Another task's objective credentials, read under RCU; no flag is set.
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);

// Reads and checks the file capability attribute: 0, -ENODATA or -EINVAL.
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
}

