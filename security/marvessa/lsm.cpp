// Marvessa's hook table, parameters and start-up: "security=marvessa"
// selects it; the table then confines tasks by their credentials' profiles.
#include <tovra/marvessa.h>
#include <tovra/security.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>

extern "C" {

bool marvessa_enabled;
bool mz_g_paranoid_load = true;
bool mz_g_lock_policy;
unsigned int mz_g_path_max = 8192;
enum profile_mode mz_g_profile_mode = MARVESSA_ENFORCE;
enum audit_mode mz_g_audit = AUDIT_NORMAL;
bool marvessa_boot_enabled = true;

const char *const mz_profile_mode_names[] = { "enforce", "complain", "kill", "unconfined" };
const char *const mz_audit_mode_names[] = { "normal", "quiet_denied", "quiet", "noquiet", "all" };

} // extern "C"

namespace {

struct mz_task_cxt *cred_cxt(const struct cred *cred)
{
    return static_cast<struct mz_task_cxt *>(cred->security);
}

struct mz_task_cxt *alloc_task_cxt(gfp_t gfp)
{
    return static_cast<struct mz_task_cxt *>(kzalloc(sizeof(struct mz_task_cxt), gfp));
}

void dup_task_cxt(struct mz_task_cxt *to, const struct mz_task_cxt *from)
{
    *to = *from;
    mz_get_profile(to->profile);
    mz_get_profile(to->onexec);
    mz_get_profile(to->previous);
}

void free_task_cxt(struct mz_task_cxt *cxt)
{
    if (!cxt)
        return;
    mz_put_profile(cxt->profile);
    mz_put_profile(cxt->onexec);
    mz_put_profile(cxt->previous);
    memset(cxt, 0, sizeof(*cxt));
    kfree(cxt);
}

int marvessa_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
    struct mz_task_cxt *cxt = alloc_task_cxt(gfp);
    if (!cxt)
        return -ENOMEM;
    cred->security = cxt;
    return 0;
}

void marvessa_cred_free(struct cred *cred)
{
    free_task_cxt(cred_cxt(cred));
    cred->security = nullptr;
}

int marvessa_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    struct mz_task_cxt *cxt = alloc_task_cxt(gfp);
    if (!cxt)
        return -ENOMEM;
    if (cred_cxt(old))
        dup_task_cxt(cxt, cred_cxt(old));
    new_cred->security = cxt;
    return 0;
}

void marvessa_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    struct mz_task_cxt *to = cred_cxt(new_cred);
    if (!to || !cred_cxt(old))
        return;
    struct mz_task_cxt saved = *to;
    dup_task_cxt(to, cred_cxt(old));
    mz_put_profile(saved.profile);
    mz_put_profile(saved.onexec);
    mz_put_profile(saved.previous);
}

struct security_operations marvessa_ops = {
    .name = "marvessa",
};

int __init marvessa_boot_option(char *str)
{
    unsigned int v;
    if (!kstrtouint(str, 0, &v))
        marvessa_boot_enabled = v != 0;
    return 1;
}

} // namespace

extern "C" {

struct mz_profile *mz_cred_profile(const struct cred *cred)
{
    struct mz_task_cxt *cxt = cred ? cred_cxt(cred) : nullptr;
    if (cxt && cxt->profile)
        return cxt->profile;
    return root_ns ? root_ns->unconfined : nullptr;
}

struct mz_profile *mz_current_profile(void)
{
    if (!marvessa_enabled)
        return root_ns ? root_ns->unconfined : nullptr;
    // FIXME(#82): move a task holding a replaced profile to the newest version.
    return mz_cred_profile(current_cred());
}

int __init marvessa_init(void)
{
    if (!security_module_enable(&marvessa_ops) || !marvessa_boot_enabled)
        return 0;
    int error = mz_alloc_root_ns();
    if (error) {
        pr_err("Marvessa: Unable to allocate default profile namespace\n");
        return error;
    }
    marvessa_ops.cred_alloc_blank = marvessa_cred_alloc_blank;
    marvessa_ops.cred_free = marvessa_cred_free;
    marvessa_ops.cred_prepare = marvessa_cred_prepare;
    marvessa_ops.cred_transfer = marvessa_cred_transfer;
    // The initial task runs unconfined.
    struct cred *cred = const_cast<struct cred *>(current->cred);
    struct mz_task_cxt *cxt = alloc_task_cxt(GFP_KERNEL);
    if (!cxt) {
        mz_free_root_ns();
        return -ENOMEM;
    }
    cxt->profile = mz_get_profile(root_ns->unconfined);
    cred->security = cxt;
    error = register_security(&marvessa_ops);
    if (error) {
        cred->security = nullptr;
        free_task_cxt(cxt);
        mz_free_root_ns();
        pr_err("Marvessa: Unable to register with the security hooks\n");
        return error;
    }
    marvessa_enabled = true;
    pr_info("Marvessa initialized\n");
    return 0;
}

} // extern "C"

__setup("marvessa=", marvessa_boot_option);
