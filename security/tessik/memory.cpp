// Tessik's policy model: the memory quota, the shared name table,
// namespaces, domains, profiles and the generic list updates. Records are
// only appended or marked deleted, so readers walk the lists unlocked.
#include <tovra/tessik.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include "tessik_internal.h"

namespace {

// Builds up the state that policy writers and access checks share. New objects are made under
// tessik_policy_lock: look for an existing one, charge the memory through tessik_memory_ok, then
// publish on a list that readers may be walking. Names come first, because domains hold counted
// references into the name table, and a domain also needs its namespace. For a check,
// tessik_get_mode picks the mode from the profile and tessik_check_acl walks the domain's records.
// tessik_mm_init has to run before the rest, since the name buckets are unusable until it has set
// them up.
constexpr unsigned int NAME_HASH_BUCKETS = 256;
} // namespace

extern "C" {

struct list_head tessik_name_list[NAME_HASH_BUCKETS];

} // extern "C"

namespace {
// Handed out by tessik_profile for a number that has no profile. Its zero bytes make
// tessik_get_mode answer mode 0, disabled. The object is const, so nothing may be written through
// the pointer tessik_profile returns.
const struct tessik_profile tessik_null_profile{};

inline unsigned int name_bucket(u32 hash)
{
    // The product is cut to 32 bits and its top 8 bits are the index, 0 to 255, which matches the
    // 256 buckets. Hash 1 gives 0x9E370001 and bucket 0x9E (158); hash 2 wraps to 0x3C6E0002 and
    // gives bucket 60. A different bucket count needs a different shift.
    return static_cast<u32>(hash * 0x9E370001U) >> 24;
}

} // namespace

extern "C" {

struct tessik_policy_namespace tessik_kernel_namespace;
struct tessik_domain_info tessik_kernel_domain;
LIST_HEAD(tessik_namespace_list);
// A namespace that is off tessik_namespace_list but not freed yet; read and cleared under
// tessik_policy_lock.
struct tessik_policy_namespace *tessik_namespace_collected;
LIST_HEAD(tessik_domain_list);
// Becomes true with the second namespace; profile lines are then printed with the namespace name
// in front.
bool tessik_namespace_enabled;
bool tessik_policy_loaded;
DEFINE_MUTEX(tessik_policy_lock);
unsigned int tessik_memory_used[TESSIK_MAX_MEMORY_STAT];
unsigned int tessik_memory_quota[TESSIK_MAX_MEMORY_STAT];
unsigned int tessik_stat_updated[TESSIK_MAX_POLICY_STAT];
unsigned long tessik_stat_modified[TESSIK_MAX_POLICY_STAT];

// The order matters: first the controlled functions by index, then the three category names, found
// at TESSIK_MAX_MAC_INDEX plus the category number. The config bytes of a profile use the same
// positions, so a keyword put in the wrong place would silently set another function's mode.
const char *const tessik_mac_keywords[TESSIK_CONFIG_ENTRIES] = {
    "execute", "open", "create", "unlink", "getattr", "mkdir", "rmdir", "mkfifo", "mksock",
    "truncate", "symlink", "mkblock", "mkchar", "link", "rename", "chmod", "chown", "chgrp",
    "ioctl", "chroot", "mount", "unmount", "pivot_root",
    "inet_stream_bind", "inet_stream_listen", "inet_stream_connect", "inet_dgram_bind",
    "inet_dgram_send", "inet_raw_bind", "inet_raw_send", "unix_stream_bind",
    "unix_stream_listen", "unix_stream_connect", "unix_dgram_bind", "unix_dgram_send",
    "unix_seqpacket_bind", "unix_seqpacket_listen", "unix_seqpacket_connect",
    "env",
    "file", "network", "misc",
};

// Category 0 is file, 1 is network and 2 is misc, in step with the keywords above; env is the one
// function under misc.
const u8 tessik_index2category[TESSIK_MAX_MAC_INDEX] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2,
};

// The last reporting pid is remembered, so a process that fails many times in a row prints one
// line until another process reports.
void tessik_warn_oom(const char *function)
{
    static pid_t tessik_last_pid;
    // One exchange: two processes failing at once each report.
    if (xchg(&tessik_last_pid, current->pid) == current->pid)
        return;
    pr_warn("ERROR: Out of memory at %s.\n", function);
    // Running out of memory before the policy is loaded fails only the
    // operation, reported as the initialisation's failure: the boot goes on
    // with every mode disabled instead of ending.
    if (!READ_ONCE(tessik_policy_loaded))
        pr_err("MAC Initialization failed.\n");
}

// Charges a fresh allocation to the policy quota. The counter is a plain integer, so call this
// with tessik_policy_lock held. Null counts as a failure, which lets callers pass the allocator's
// result unchecked. On false the block still belongs to the caller, who must free it.
bool tessik_memory_ok(void *ptr)
{
    if (ptr) {
        // The size the allocator really set aside is charged, which can be more than was asked
        // for.
        const size_t s = ksize(ptr);
        tessik_memory_used[TESSIK_MEMORY_POLICY] += s;
        // A quota of 0 means no limit. With a quota of 1000 and 990 in use, a 32 byte block makes
        // 1022 and is refused, and the subtraction below brings the count back to 990.
        if (!tessik_memory_quota[TESSIK_MEMORY_POLICY] ||
            tessik_memory_used[TESSIK_MEMORY_POLICY] <= tessik_memory_quota[TESSIK_MEMORY_POLICY])
            return true;
        tessik_memory_used[TESSIK_MEMORY_POLICY] -= s;
    }
    tessik_warn_oom("tessik_memory_ok");
    return false;
}

// Turns a temporary record into a charged heap copy. On failure the source is left untouched, so
// the references in it are still the caller's to drop.
void *tessik_commit_ok(void *data, unsigned int size)
{
    void *ptr = kzalloc(size, GFP_NOFS);
    if (tessik_memory_ok(ptr)) {
        memcpy(ptr, data, size);
        // The references the temporary held now belong to the copy.
        memset(data, 0, size);
        return ptr;
    }
    kfree(ptr);
    return nullptr;
}

// Returns the shared copy of a string with its use count raised, so holders can compare names by
// address. Pair each success with tessik_put_name. Null is returned for a null name, an
// interrupted wait and lack of memory alike.
const struct tessik_path_info *tessik_get_name(const char *name)
{
    if (!name)
        return nullptr;
    const size_t len = strlen(name) + 1;
    struct tessik_path_info info;
    info.name = name;
    tessik_fill_path_info(&info);
    struct list_head *head = &tessik_name_list[name_bucket(info.hash)];
    if (mutex_lock_interruptible(&tessik_policy_lock))
        return nullptr;
    struct tessik_name *ptr;
    list_for_each_entry(ptr, head, head.list) {
        // The cheap hash test comes before strcmp. An entry the collector has claimed counts as
        // absent even if its text matches, and a fresh one is added instead.
        if (info.hash != ptr->entry.hash || strcmp(name, ptr->entry.name) ||
            atomic_read(&ptr->head.users) == TESSIK_GC_IN_PROGRESS)
            continue;
        atomic_inc(&ptr->head.users);
        goto out;
    }
    // One block holds the struct and, right behind it, the text with its NUL; "/bin/sh" takes 8
    // extra bytes. The entry must point at this copy, because the caller may free its own string
    // after the call.
    ptr = static_cast<struct tessik_name *>(kzalloc(sizeof(*ptr) + len, GFP_NOFS));
    if (tessik_memory_ok(ptr)) {
        char *text = reinterpret_cast<char *>(ptr + 1);
        memcpy(text, name, len);
        ptr->entry.name = text;
        tessik_fill_path_info(&ptr->entry);
        atomic_set(&ptr->head.users, 1);
        list_add_tail_rcu(&ptr->head.list, head);
    } else {
        kfree(ptr);
        ptr = nullptr;
    }
out:
    mutex_unlock(&tessik_policy_lock);
    return ptr ? &ptr->entry : nullptr;
}

unsigned int tessik_name_buckets(void)
{
    return NAME_HASH_BUCKETS;
}

// The index is not checked; it must be below tessik_name_buckets().
struct list_head *tessik_name_bucket(unsigned int i)
{
    return &tessik_name_list[i];
}

// Lowers the count and frees nothing. An entry with no users stays in its bucket, where
// tessik_get_name can find it and raise the count again.
void tessik_put_name(const struct tessik_path_info *name)
{
    if (name)
        atomic_dec(&container_of(name, struct tessik_name, entry)->head.users);
}

struct tessik_profile *tessik_profile(const struct tessik_policy_namespace *ns, u8 profile)
{
    struct tessik_profile *ptr = ns->profile_ptr[profile];
    return ptr ? ptr : const_cast<struct tessik_profile *>(&tessik_null_profile);
}

// Tries the function's own byte, then its category's, then the profile default, moving on while
// the byte says use default. A network function has category 1, so its second step reads
// config[TESSIK_MAX_MAC_INDEX + 1]. The byte also carries the log flags, which the final mask
// removes.
int tessik_get_mode(const struct tessik_policy_namespace *ns, u8 profile, u8 index)
{
    if (!tessik_policy_loaded)
        return TESSIK_CONFIG_DISABLED;
    const struct tessik_profile *p = tessik_profile(ns, profile);
    u8 config = p->config[index];
    if (config == TESSIK_CONFIG_USE_DEFAULT)
        config = p->config[TESSIK_MAX_MAC_INDEX + tessik_index2category[index]];
    if (config == TESSIK_CONFIG_USE_DEFAULT)
        config = p->default_config;
    return config & 3;
}

void tessik_update_stat(u8 index)
{
    // Refusals are counted on every CPU at once, under no lock.
    __atomic_fetch_add(&tessik_stat_updated[index], 1, __ATOMIC_RELAXED);
    WRITE_ONCE(tessik_stat_modified[index], get_seconds());
}

void tessik_init_policy_namespace(struct tessik_policy_namespace *ns)
{
    for (auto &l : ns->acl_group)
        INIT_LIST_HEAD(&l);
    for (auto &l : ns->group_list)
        INIT_LIST_HEAD(&l);
    for (auto &l : ns->policy_list)
        INIT_LIST_HEAD(&l);
    // Starting at the supported version lets tessik_check_profile accept a namespace whose policy
    // has no PROFILE_VERSION line.
    ns->profile_version = TESSIK_PROFILE_VERSION;
    // Worked out before the insertion: the first namespace finds the list empty and leaves the
    // flag false, the second sets it.
    tessik_namespace_enabled = !list_empty(&tessik_namespace_list);
    list_add_tail_rcu(&ns->namespace_list, &tessik_namespace_list);
}

struct tessik_policy_namespace *tessik_find_namespace(const char *name, unsigned int len)
{
    struct tessik_policy_namespace *ns;
    list_for_each_entry_rcu(ns, &tessik_namespace_list, namespace_list) {
        // The caller may pass a whole domain name, of which just the first len bytes count.
        // Comparing lengths first keeps a mere prefix from matching.
        if (strlen(ns->name) != len || strncmp(name, ns->name, len))
            continue;
        return ns;
    }
    return nullptr;
}

// The namespace is the first word of the domain name: for "<kernel> /sbin/init" len is 8. A known
// namespace is returned without the lock; null means a bad or overlong name, an interrupted wait
// or no memory.
struct tessik_policy_namespace *tessik_assign_namespace(const char *domainname)
{
    const char *cp = strchr(domainname, ' ');
    const unsigned int len = cp ? cp - domainname : strlen(domainname);
    struct tessik_policy_namespace *ns = tessik_find_namespace(domainname, len);
    if (ns)
        return ns;
    if (len > TESSIK_MAX_NAME_LEN ||
        !tessik_domain_def(reinterpret_cast<const unsigned char *>(domainname)))
        return nullptr;
    // Allocated before the lock is taken, to keep the locked part short. The len + 1 bytes behind
    // the struct hold the name, and kzalloc supplies the NUL that the memcpy below leaves out.
    auto *entry = static_cast<struct tessik_policy_namespace *>(
        kzalloc(sizeof(struct tessik_policy_namespace) + len + 1, GFP_NOFS));
    if (!entry || mutex_lock_interruptible(&tessik_policy_lock)) {
        kfree(entry);
        return nullptr;
    }
    // Another task may have added the name since the first search, so it is repeated under the
    // lock; otherwise the list could hold the name twice.
    ns = tessik_find_namespace(domainname, len);
    struct tessik_policy_namespace *pending = tessik_namespace_collected;
    if (!ns && pending && strlen(pending->name) == len && !strncmp(domainname, pending->name, len)) {
        // The collector is waiting to free it: it is taken back, or a second
        // namespace of the same name would follow it onto the list.
        tessik_namespace_collected = nullptr;
        list_add_tail_rcu(&pending->namespace_list, &tessik_namespace_list);
        ns = pending;
    }
    if (!ns && tessik_memory_ok(entry)) {
        char *name = reinterpret_cast<char *>(entry + 1);
        memcpy(name, domainname, len);
        entry->name = name;
        tessik_init_policy_namespace(entry);
        ns = entry;
        entry = nullptr;
    }
    mutex_unlock(&tessik_policy_lock);
    // entry is null if it went onto the list; otherwise the spare or refused block is freed here.
    kfree(entry);
    return ns;
}

// Deleted domains are passed over, so a name can be created anew while its old record is still
// listed.
struct tessik_domain_info *tessik_find_domain(const char *domainname)
{
    struct tessik_path_info name;
    name.name = domainname;
    tessik_fill_path_info(&name);
    struct tessik_domain_info *domain;
    list_for_each_entry_rcu(domain, &tessik_domain_list, list) {
        if (!domain->is_deleted && name.hash == domain->domainname->hash &&
            !strcmp(domainname, domain->domainname->name))
            return domain;
    }
    return nullptr;
}

struct tessik_domain_info *tessik_current_domain(void)
{
    auto *domain = static_cast<struct tessik_domain_info *>(current_cred()->security);
    return domain ? domain : &tessik_kernel_domain;
}

// A domain name lies in the namespace when it starts with its whole name.
static bool tessik_same_namespace(const char *domainname, const struct tessik_policy_namespace *ns)
{
    // "<kernel> /bin/sh" lies in "<kernel>", but "<kernel>2" does not, because the character after
    // the prefix is neither a space nor the end.
    const size_t len = strlen(ns->name);
    return !strncmp(domainname, ns->name, len) && (domainname[len] == ' ' || !domainname[len]);
}

// Finds or creates a domain. With transit set, a new domain must lie in the current domain's
// namespace and inherits its profile and group; without it both start at 0.
struct tessik_domain_info *tessik_assign_domain(const char *domainname, bool transit)
{
    struct tessik_domain_info *found = tessik_find_domain(domainname);
    if (found) {
        // Once the policy is loaded, a transition into a domain with an undefined profile is
        // refused, as that domain would run with every mode disabled.
        if (!transit || !tessik_policy_loaded || found->ns->profile_ptr[found->profile])
            return found;
        return nullptr;
    }
    if (strlen(domainname) > TESSIK_MAX_NAME_LEN ||
        !tessik_correct_domain(reinterpret_cast<const unsigned char *>(domainname)))
        return nullptr;
    struct tessik_domain_info *cur = tessik_current_domain();
    if (transit && !tessik_same_namespace(domainname, cur->ns))
        return nullptr;
    struct tessik_domain_info e{};
    e.ns = tessik_assign_namespace(domainname);
    if (!e.ns)
        return nullptr;
    if (transit) {
        e.profile = cur->profile;
        e.group = cur->group;
    }
    e.domainname = tessik_get_name(domainname);
    if (!e.domainname)
        return nullptr;
    bool created = false;
    if (mutex_lock_interruptible(&tessik_policy_lock))
        goto out;
    found = tessik_find_domain(domainname);
    if (!found) {
        found = static_cast<struct tessik_domain_info *>(tessik_commit_ok(&e, sizeof(e)));
        if (found) {
            // Done on the copy, not on e: an empty list head points at itself, and a copied one
            // would point into this stack frame.
            INIT_LIST_HEAD(&found->acl_info_list);
            list_add_tail_rcu(&found->list, &tessik_domain_list);
            created = true;
        }
    }
    mutex_unlock(&tessik_policy_lock);
out:
    // After a successful commit e is zeroed and this does nothing. If the commit failed, the wait
    // was interrupted or another task added the domain first, it drops the reference taken above.
    tessik_put_name(e.domainname);
    if (created && transit) {
        // The log tells a learning administrator what the new domain uses.
        struct tessik_request_info r;
        tessik_init_request_info(&r, found, TESSIK_MAC_FILE_EXECUTE);
        tessik_write_log(&r, "use_profile %u\n", found->profile);
        tessik_write_log(&r, "use_group %u\n", found->group);
        tessik_update_stat(TESSIK_STAT_POLICY_UPDATES);
    }
    return found;
}

// Adds or deletes one record. A record marked deleted can still match, and adding it again clears
// the mark instead of appending a second copy. On return new_entry->cond is null, whatever the
// outcome.
int tessik_update_domain(struct tessik_acl_info *new_entry, int size, struct tessik_acl_param *param,
                         bool (*check_duplicate)(const struct tessik_acl_info *, const struct tessik_acl_info *),
                         bool (*merge_duplicate)(struct tessik_acl_info *, struct tessik_acl_info *, bool))
{
    const bool is_delete = param->is_delete;
    // The answer if nothing below succeeds: a delete found no record, or an add got no memory.
    int error = is_delete ? -ENOENT : -ENOMEM;
    if (param->data[0]) {
        new_entry->cond = tessik_get_condition(param);
        if (!new_entry->cond)
            return -EINVAL;
        // A preference says where an exec goes: only a pure execute record
        // may carry one. Elsewhere the line is invalid, whether it adds or
        // deletes, not short of memory nor naming a missing record.
        if (tessik_condition_transit(new_entry->cond) &&
            (new_entry->type != TESSIK_TYPE_PATH_ACL ||
             container_of(new_entry, struct tessik_path_acl, head)->perm != 1 << TESSIK_TYPE_EXECUTE)) {
            tessik_put_condition(new_entry->cond);
            new_entry->cond = nullptr;
            return -EINVAL;
        }
    }
    if (mutex_lock_interruptible(&tessik_policy_lock)) {
        tessik_put_condition(new_entry->cond);
        new_entry->cond = nullptr;
        return error;
    }
    struct tessik_acl_info *entry;
    list_for_each_entry_rcu(entry, param->list, list) {
        if (entry->is_deleted == TESSIK_GC_IN_PROGRESS)
            continue;
        // Conditions are compared by address, not by content.
        if (entry->type != new_entry->type || entry->cond != new_entry->cond ||
            !check_duplicate(entry, new_entry))
            continue;
        if (merge_duplicate)
            entry->is_deleted = merge_duplicate(entry, new_entry, is_delete);
        else
            entry->is_deleted = is_delete;
        error = 0;
        break;
    }
    // Saved now because a successful tessik_commit_ok zeroes new_entry.
    struct tessik_condition *cond = new_entry->cond;
    if (error && !is_delete) {
        entry = static_cast<struct tessik_acl_info *>(tessik_commit_ok(new_entry, size));
        if (entry) {
            list_add_tail_rcu(&entry->list, param->list);
            error = 0;
            cond = nullptr;             // the record holds it now
        }
    }
    mutex_unlock(&tessik_policy_lock);
    tessik_put_condition(cond);
    new_entry->cond = nullptr;
    return error;
}

// Tries the domain's own records before those of its group and stops at the first match.
// matched_acl is written on a match alone, so read it only when granted is true.
void tessik_check_acl(struct tessik_request_info *r,
                      bool (*check_entry)(struct tessik_request_info *, const struct tessik_acl_info *))
{
    const struct tessik_domain_info *domain = r->domain;
    const struct list_head *lists[2] = {&domain->acl_info_list, &domain->ns->acl_group[domain->group]};
    for (const struct list_head *list : lists) {
        struct tessik_acl_info *ptr;
        list_for_each_entry_rcu(ptr, list, list) {
            if (ptr->is_deleted || ptr->type != r->param_type || !check_entry(r, ptr) ||
                !tessik_condition(r, ptr->cond))
                continue;
            r->matched_acl = ptr;
            r->granted = true;
            return;
        }
    }
    r->granted = false;
}

void tessik_mm_init(void)
{
    static bool done;
    if (done)
        return;
    // Repeated calls must not reset lists that are already in use.
    done = true;
    for (auto &l : tessik_name_list)
        INIT_LIST_HEAD(&l);
    tessik_kernel_namespace.name = "<kernel>";
    tessik_init_policy_namespace(&tessik_kernel_namespace);
    tessik_kernel_domain.ns = &tessik_kernel_namespace;
    INIT_LIST_HEAD(&tessik_kernel_domain.acl_info_list);
    // Needs the name buckets initialised above, since tessik_get_name searches and extends them.
    tessik_kernel_domain.domainname = tessik_get_name("<kernel>");
    list_add_tail_rcu(&tessik_kernel_domain.list, &tessik_domain_list);
}

} // extern "C"
