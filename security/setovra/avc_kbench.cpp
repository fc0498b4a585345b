// The access vector cache's hit, and its miss with the server's full
// decision and the node's insertion, under a policy of 32 domains and 32
// file types; an open and close of a file with the module's open check
// enforcing.
#include <tovra/kbench.h>
#include <tovra/setovra.h>
#include <tovra/common_audit.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "include/avc.h"
#include "include/objsec.h"
#include <uapi/tovra/fcntl.h>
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
    avc_flush();
    for (unsigned long i = 0; i < n; i++) {
        unsigned k = i % (NTYPES * NTYPES);
        if (avc_has_perm(domains[k / NTYPES], objects[k % NTYPES], SECCLASS_FILE, FILE__READ, nullptr))
            break;
        if (k == NTYPES * NTYPES - 1)
            avc_flush();
    }
    avc_flush();
}

// The open check a file opened for reading passes (read and open of its
// label), enforcing, between the open and the close; the bench boot has no
// module, so the check is asked here as the open hook asks it.
KBENCH(filp_open_close_setovra_enforcing)
{
    static const char bench_file[] = "/setovra-bench";
    if (!set_up())
        return;
    struct file *f = filp_open(bench_file, O_CREAT | O_RDWR, 0600);
    if (IS_ERR(f))
        return;
    filp_close(f, nullptr);
    int enforcing = setovra_enforcing;
    setovra_enforcing = 1;
    for (unsigned long i = 0; i < n; i++) {
        f = filp_open(bench_file, O_RDONLY, 0);
        if (IS_ERR(f))
            break;
        struct common_audit_data ad;
        ad.type = TSM_AUDIT_DATA_PATH;
        ad.u.path = f->f_path;
        int rc = avc_has_perm(domains[0], objects[0], SECCLASS_FILE, FILE__READ | FILE__OPEN, &ad);
        filp_close(f, nullptr);
        if (rc)
            break;
    }
    setovra_enforcing = enforcing;
}
