// The type-enforcement module's key records and checks.
#include "include/avc.h"
#include "include/objsec.h"
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/key.h>
#include <tovra/security.h>
#include <tovra/slab.h>

namespace {

// The key subsystem's permission bits are the key class's.
static_assert(KEY_NEED_VIEW == 0x01 && KEY_NEED_READ == 0x02 && KEY_NEED_WRITE == 0x04 &&
              KEY_NEED_SEARCH == 0x08 && KEY_NEED_LINK == 0x10 && KEY_NEED_SETATTR == 0x20);

// The label is fixed here: the creating task's keycreate_sid if it is nonzero, otherwise the SID
// of the credentials. Later checks read it from the record stored in k->security.
int setovra_key_alloc(struct key *k, const struct cred *cred, unsigned long)
{
    auto *ksec = static_cast<struct key_security_struct *>(kzalloc(sizeof(struct key_security_struct), GFP_KERNEL));
    if (!ksec)
        return -ENOMEM;
    auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
    ksec->sid = tsec && tsec->keycreate_sid ? tsec->keycreate_sid : cred_sid(cred);
    k->security = ksec;
    return 0;
}

void setovra_key_free(struct key *k)
{
    kfree(k->security);
    // Clearing the pointer leaves later readers on the kernel-SID fallback and not on freed
    // memory.
    k->security = nullptr;
}

int setovra_key_permission(key_ref_t key_ref, const struct cred *cred, key_perm_t perm)
{
    // An empty request is granted before the access cache is asked, so it leaves no audit record.
    if (!perm)
        return 0;
    const struct key *k = key_ref_to_ptr(key_ref);
    auto *ksec = static_cast<const struct key_security_struct *>(k->security);
    // A key without a record is judged as the kernel's; setovra_key_getsecurity reports it the
    // same way.
    u32 ksid = ksec ? ksec->sid : SETOVRA_SID_KERNEL;
    return avc_has_perm(cred_sid(cred), ksid, SECCLASS_KEY, perm, nullptr);
}

// Returns the context's length, or a negative error with *buffer left untouched. On success the
// string passes to the caller, who must free it.
int setovra_key_getsecurity(struct key *k, char **buffer)
{
    auto *ksec = static_cast<const struct key_security_struct *>(k->security);
    char *context = nullptr;
    u32 len;
    int rc = security_sid_to_context(ksec ? ksec->sid : SETOVRA_SID_KERNEL, &context, &len);
    if (rc)
        return rc;
    *buffer = context;
    return (int)len;
}

} // namespace

extern "C" void setovra_key_hooks_init(struct security_operations *o)
{
    o->key_alloc = setovra_key_alloc;
    o->key_free = setovra_key_free;
    o->key_permission = setovra_key_permission;
    o->key_getsecurity = setovra_key_getsecurity;
}
