#pragma once
// Helpers of the type-enforcement module's in-kernel hook suites: the test
// policy, SIDs by context, the mode and the current task's domain for one
// case.
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/ktest.h>
#include <tovra/setovra.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "include/avc.h"
#include "include/ktest_domain.h"
#include "include/objsec.h"
#include <setovra_hooks_ktest_policies.h>

namespace setovra_ktest {

inline int load_copy(const unsigned char *p, size_t len)
{
    void *copy = kmemdup(p, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    int rc = security_load_policy(copy, len);
    kfree(copy);
    return rc;
}

inline u32 sid_of(const char *text)
{
    u32 sid = 0;
    if (security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL))
        return 0;
    return sid;
}

inline bool policy_loaded(struct ktest *__kt)
{
    if (!ss_initialized)
        KEXPECT_EQ(load_copy(setovra_kt_hooks, sizeof(setovra_kt_hooks)), 0);
    return ss_initialized;
}

// Whether the policy has a boolean set (or they cannot be read).
inline bool a_boolean_is_on()
{
    int len = 0;
    char **names = nullptr;
    int *values = nullptr;
    if (security_get_bools(&len, &names, &values))
        return true;
    bool on = false;
    for (int i = 0; i < len; i++) {
        on = on || values[i];
        kfree(names[i]);
    }
    kfree(names);
    kfree(values);
    return on;
}

// The mode, the cache's threshold and the booleans for one case; put back
// at the end, with the cache emptied on both sides (the cache alone: the
// network label caches' reset waits a grace period each).
struct mode_guard {
    int enforcing = setovra_enforcing;
    unsigned threshold = avc_cache_threshold;
    explicit mode_guard(int e)
    {
        avc_flush();
        setovra_enforcing = e;
    }
    ~mode_guard()
    {
        setovra_enforcing = enforcing;
        avc_cache_threshold = threshold;
        // A commit resets the caches; only one that changes something.
        if (a_boolean_is_on()) {
            int off = 0;
            security_set_bools(1, &off);
        }
        avc_flush();
    }
};

inline int open_close(const char *path, int flags)
{
    struct file *f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}

} // namespace setovra_ktest
