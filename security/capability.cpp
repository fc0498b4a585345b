// The default hooks: the neutral answers of every slot that the capability
// rules do not decide, and the filling of a table's empty slots with them.
#include <tovra/security.h>
#include <tovra/errno.h>
#include <tovra/printk.h>

extern "C" {

#define DEFAULT_HOOK_CAP(ret, slot, params, dflt)
#define DEFAULT_HOOK_OWN(ret, slot, params, dflt)
#define DEFAULT_HOOK_VAL(ret, slot, params, dflt) static ret cap_##slot params { return dflt; }
#define DEFAULT_HOOK_NOP(ret, slot, params, dflt) static ret cap_##slot params {}
#define DEFAULT_HOOK(kind, wrap, ret, slot, params, args, dflt) DEFAULT_HOOK_##kind(ret, slot, params, dflt)
SECURITY_HOOKS(DEFAULT_HOOK)

// Options a module parsed need a module to apply them.
static int cap_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts,
                               unsigned long kern_flags, unsigned long *set_kern_flags)
{
    if (unlikely(opts->num_mnt_opts))
        return -EOPNOTSUPP;
    return 0;
}

static void cap_inode_getsecid(const struct inode *inode, u32 *secid)
{
    *secid = 0;
}

static void cap_task_getsecid(struct task_struct *p, u32 *secid)
{
    *secid = 0;
}

static void cap_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
    *secid = 0;
}

static int cap_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
    *secid = 0;
    return 0;
}

static int cap_key_getsecurity(struct key *key, char **_buffer)
{
    *_buffer = nullptr;
    return 0;
}

// Start-up or registration only (single-threaded).
void security_fixup_ops(struct security_operations *ops)
{
#define FIXUP_HOOK(kind, wrap, ret, slot, params, args, dflt)                             \
    if (!ops->slot) {                                                                     \
        pr_debug("Had to override the " #slot " security operation with the default.\n"); \
        ops->slot = cap_##slot;                                                           \
    }
    SECURITY_HOOKS(FIXUP_HOOK)
#undef FIXUP_HOOK
}

} // extern "C"
