// Marvessa's profile records: allocation, names, the forwarding record,
// load entries and the final free. Portable: the unpacker's host tests
// allocate and free profiles through these.
#include <tovra/marvessa.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>

namespace {

// Builds profiles and takes them apart again together with what they own. mz_alloc_profile hands
// out a profile with one reference, a name set up by policy_init and a counted forwarding record.
// At the end, mz_free_profile_kref waits out an RCU grace period, and free_profile_rcu then frees
// the profile or, where the flag says so, its namespace. Since a namespace and its unconfined
// profile point at each other, free_namespace cuts that link before it calls mz_free_profile.
void free_domain(struct mz_domain *domain)
{
    if (domain->table) {
        for (int i = 0; i < domain->size; i++)
            kfree(domain->table[i]);
        kfree(domain->table);
    }
    domain->table = nullptr;
    domain->size = 0;
}

} // namespace

extern "C" {

static void policy_destroy(struct mz_policy *policy)
{
    if (!list_empty(&policy->profiles))
        pr_err("Marvessa: %s: internal error, policy '%s' still contains profiles\n", __func__,
               policy->name);
    // An entry taken off an RCU list keeps its next link and a poisoned prev.
    if (policy->list.prev != LIST_POISON2 && !list_empty(&policy->list))
        pr_err("Marvessa: %s: internal error, policy '%s' still on list\n", __func__, policy->name);
    // name points into the hname allocation, so only hname is freed and both pointers are cleared
    // together.
    kfree(policy->hname);
    policy->hname = nullptr;
    policy->name = nullptr;
}

} // extern "C"

namespace {

void free_profile_rcu(struct rcu_head *head)
{
    struct mz_profile *p = container_of(head, struct mz_profile, rcu);
    // With the flag set the namespace goes as a whole, and free_namespace frees its unconfined
    // profile itself.
    if (p->flags & PFLAG_NS_COUNT)
        free_namespace(p->ns);
    else
        mz_free_profile(p);
}

} // namespace

extern "C" {

// Steps past each separator in turn: "a//b//c" gives "c", and a name without "//" comes back
// unchanged. The result points into hname and lives no longer than it.
const char *hname_tail(const char *hname)
{
    const char *split;
    while ((split = strstr(hname, "//")))
        hname = split + 2;
    return hname;
}

bool policy_init(struct mz_policy *policy, const char *prefix, const char *name)
{
    if (prefix) {
        // Two bytes for the "//" and one for the NUL: "a" and "bc" need 1 + 2 + 2 + 1 = 6.
        size_t len = strlen(prefix) + 2 + strlen(name) + 1;
        policy->hname = static_cast<char *>(kmalloc(len, GFP_KERNEL));
        if (policy->hname)
            snprintf(policy->hname, len, "%s//%s", prefix, name);
    } else {
        policy->hname = kstrdup(name, GFP_KERNEL);
    }
    if (!policy->hname)
        return false;
    policy->name = const_cast<char *>(hname_tail(policy->hname));
    INIT_LIST_HEAD(&policy->list);
    INIT_LIST_HEAD(&policy->profiles);
    return true;
}

struct mz_replacedby *mz_alloc_replacedby(void)
{
    auto *r = static_cast<struct mz_replacedby *>(kzalloc(sizeof(struct mz_replacedby), GFP_KERNEL));
    if (r)
        kref_init(&r->count);
    return r;
}

void mz_free_replacedby_kref(struct kref *kref)
{
    struct mz_replacedby *r = container_of(kref, struct mz_replacedby, count);
    // The count has reached zero, so nobody else can change r->profile and no lock is needed to
    // read it.
    mz_put_profile(rcu_dereference_protected(r->profile, true));
    kfree(r);
}

struct mz_profile *mz_alloc_profile(const char *hname)
{
    auto *p = static_cast<struct mz_profile *>(kzalloc(sizeof(struct mz_profile), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->replacedby = mz_alloc_replacedby();
    if (!p->replacedby || !policy_init(&p->base, nullptr, hname)) {
        // The record is new, unshared and forwards to no profile yet, so a plain kfree will do. It
        // also accepts the null of a failed allocation.
        kfree(p->replacedby);
        kfree(p);
        return nullptr;
    }
    kref_init(&p->count);
    return p;
}

void mz_free_profile(struct mz_profile *profile)
{
    if (!profile)
        return;
    policy_destroy(&profile->base);
    mz_put_profile(rcu_access_pointer(profile->parent));
    // The namespace's count rides on its unconfined profile.
    if (profile->ns && profile != profile->ns->unconfined)
        mz_put_profile(profile->ns->unconfined);
    kfree(profile->rename);
    kfree(profile->attach);
    free_domain(&profile->file.trans);
    mz_put_dfa(profile->file.dfa);
    mz_put_dfa(profile->policy.dfa);
    mz_put_dfa(profile->xmatch);
    if (profile->replacedby)
        kref_put(&profile->replacedby->count, mz_free_replacedby_kref);
    kfree(profile->hash);
    kfree(profile->dirname);
    memset(profile, 0, sizeof(*profile));
    kfree(profile);
}

void mz_free_profile_kref(struct kref *kref)
{
    struct mz_profile *p = container_of(kref, struct mz_profile, count);
    // Readers under rcu_read_lock may still be looking at the profile, so its memory must outlast
    // them.
    call_rcu(&p->rcu, free_profile_rcu);
}

struct mz_load_ent *mz_load_ent_alloc(void)
{
    auto *ent = static_cast<struct mz_load_ent *>(kzalloc(sizeof(struct mz_load_ent), GFP_KERNEL));
    if (ent)
        INIT_LIST_HEAD(&ent->list);
    return ent;
}

void mz_load_ent_free(struct mz_load_ent *ent)
{
    if (!ent)
        return;
    // The entry owns a reference through each of these three pointers; those not filled in are
    // null from kzalloc.
    mz_put_profile(ent->rename);
    mz_put_profile(ent->old);
    mz_put_profile(ent->new_);
    kfree(ent);
}

void free_namespace(struct mz_namespace *ns)
{
    if (!ns)
        return;
    policy_destroy(&ns->base);
    if (ns->parent)
        mz_put_profile(ns->parent->unconfined);
    struct mz_profile *unconfined = ns->unconfined;
    ns->unconfined = nullptr;
    if (unconfined) {
        // Its namespace is going now: the free must not come back here.
        unconfined->ns = nullptr;
        mz_free_profile(unconfined);
    }
    kfree(ns);
}

char *mz_split_fqname(char *fqname, char **ns_name)
{
    char *name = strim(fqname);
    *ns_name = nullptr;
    if (name[0] != ':')
        return name;
    char *split = strchr(&name[1], ':');
    *ns_name = skip_spaces(&name[1]);
    if (split) {
        *split++ = '\0';
        if (strncmp(split, "//", 2) == 0)
            split += 2;
        name = skip_spaces(split);
    } else {
        name = nullptr;
    }
    if (name && *name == '\0')
        name = nullptr;
    return name;
}

} // extern "C"
