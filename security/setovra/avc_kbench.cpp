// The access vector cache's hit, and its miss with the server's full
// decision and the node's insertion, under a policy of 32 domains and 32
// file types.
#include <tovra/kbench.h>
#include <tovra/setovra.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "include/avc.h"
#include "include/objsec.h"
#include <setovra_hooks_ktest_policies.h>

namespace {

constexpr int NTYPES = 32;
u32 domains[NTYPES], objects[NTYPES];

// The bench boot has no module: the cache is started here and the policy
// loaded, as the control file would.
bool set_up()
{
    static bool ready;
    if (ready)
        return true;
    if (!setovra_is_enabled())
        avc_init();
    void *copy = kmemdup(setovra_kt_bench, sizeof(setovra_kt_bench), GFP_KERNEL);
    if (!copy)
        return false;
    int rc = security_load_policy(copy, sizeof(setovra_kt_bench));
    kfree(copy);
    if (rc)
        return false;
    char buf[64];
    for (int i = 0; i < NTYPES; i++) {
        snprintf(buf, sizeof(buf), "system_u:system_r:d%d", i);
        if (security_context_to_sid(buf, (u32)strlen(buf), &domains[i], GFP_KERNEL))
            return false;
        snprintf(buf, sizeof(buf), "system_u:object_r:o%d", i);
        if (security_context_to_sid(buf, (u32)strlen(buf), &objects[i], GFP_KERNEL))
            return false;
    }
    avc_cache_threshold = 100000;
    ready = true;
    return true;
}

} // namespace

KBENCH(setovra_avc_has_perm_hit)
{
    if (!set_up())
        return;
    avc_has_perm(domains[0], objects[0], SECCLASS_FILE, FILE__READ, nullptr);
    for (unsigned long i = 0; i < n; i++)
        if (avc_has_perm(domains[0], objects[0], SECCLASS_FILE, FILE__READ, nullptr))
            break;
}

KBENCH(setovra_avc_has_perm_miss)
{
    if (!set_up())
        return;
    // Every pair once, then a flush of the round's nodes.
    avc_ss_reset(0);
    for (unsigned long i = 0; i < n; i++) {
        unsigned k = i % (NTYPES * NTYPES);
        if (avc_has_perm(domains[k / NTYPES], objects[k % NTYPES], SECCLASS_FILE, FILE__READ, nullptr))
            break;
        if (k == NTYPES * NTYPES - 1)
            avc_ss_reset(0);
    }
    avc_ss_reset(0);
}
