// Tessik's collector: after a control file open for writing closes, it
// unlinks deleted records, unused domains, groups and names, waits out
// every reader and frees what no open control file or credential holds.
#include "tessik_internal.h"
#include <tovra/cred.h>
#include <tovra/kthread.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/srcu.h>

DEFINE_SRCU(tessik_ss);

extern "C" {

LIST_HEAD(tessik_io_buffer_list);

DEFINE_SPINLOCK(tessik_io_buffer_list_lock);

} // extern "C"

namespace {
DEFINE_MUTEX(tessik_gc_mutex);

// Under the policy mutex: the charges are added under it, and a drop
// racing an addition would lose one of them.
void free_charged(void *ptr)
{
    if (!ptr)
        return;
    tessik_memory_used[TESSIK_MEMORY_POLICY] -= ksize(ptr);
    kfree(ptr);
}

void free_buffer(struct tessik_io_buffer *head)
{
    kfree(head->write_buf);
    kfree(head->read.buf);
    kfree(head->read_header);
    kfree(head);
}

} // namespace

void (*tessik_gc_buffer_dropped_hook)(const void *buffer);

namespace tessik_gc {

// The buffer after pos in the list, held, or null at the end. Under
// tessik_io_buffer_list_lock.
static struct tessik_io_buffer *hold_next(struct list_head *pos)
{
    if (pos->next == &tessik_io_buffer_list)
        return nullptr;
    auto *next = list_entry(pos->next, struct tessik_io_buffer, list);
    next->users++;
    return next;
}

// Whether an open control file selects the element for writing or reading.
bool selected_by_a_file(const void *element)
{
    bool used = false;
    spin_lock(&tessik_io_buffer_list_lock);
    struct tessik_io_buffer *head = hold_next(&tessik_io_buffer_list);
    while (head) {
        spin_unlock(&tessik_io_buffer_list_lock);
        mutex_lock(&head->io_sem);
        used = head->selected == element || head->read_domain == element;
        mutex_unlock(&head->io_sem);
        spin_lock(&tessik_io_buffer_list_lock);
        // The next buffer is held before the lock goes for the free below:
        // its file may close meanwhile, and then this walk frees it.
        struct tessik_io_buffer *next = used ? nullptr : hold_next(&head->list);
        // The file closed meanwhile: its last holder frees it.
        const bool closed = !--head->users;
        if (closed)
            list_del(&head->list);
        spin_unlock(&tessik_io_buffer_list_lock);
        if (closed)
            free_buffer(head);
        if (auto hook = READ_ONCE(tessik_gc_buffer_dropped_hook))
            hook(head);
        spin_lock(&tessik_io_buffer_list_lock);
        head = next;
    }
    spin_unlock(&tessik_io_buffer_list_lock);
    return used;
}

} // namespace tessik_gc

namespace {

using tessik_gc::selected_by_a_file;

void free_domain_acls(struct tessik_domain_info *domain)
{
    struct tessik_acl_info *acl, *tmp;
    list_for_each_entry_safe(acl, tmp, &domain->acl_info_list, list) {
        list_del(&acl->list);
        tessik_del_acl(acl);
        free_charged(acl);
    }
}

} // namespace

// Unlinks one element (the policy mutex held), waits until no reader can
// see it and frees it, or puts it back after its former predecessor when
// something still holds it. Returns with the mutex held again.
extern "C" void tessik_try_to_gc(enum tessik_policy_id type, struct list_head *element)
{
    struct list_head *prev = element->prev;
    list_del_rcu(element);
    mutex_unlock(&tessik_policy_lock);
    synchronize_srcu(&tessik_ss);
    bool keep = false;
    if (type == TESSIK_ID_DOMAIN) {
        auto *domain = list_entry(element, struct tessik_domain_info, list);
        keep = atomic_read(&domain->users) || selected_by_a_file(domain);
        if (!keep) {
            tessik_put_name(domain->domainname);
            mutex_lock(&tessik_policy_lock);
            free_domain_acls(domain);
            free_charged(domain);
            return;
        }
    }
    mutex_lock(&tessik_policy_lock);
    if (keep) {
        list_add_rcu(element, prev);
        return;
    }
    switch (type) {
    case TESSIK_ID_ACL: {
        auto *acl = list_entry(element, struct tessik_acl_info, list);
        tessik_del_acl(acl);
        free_charged(acl);
        break;
    }
    case TESSIK_ID_PATH_GROUP:
        tessik_put_name(list_entry(element, struct tessik_path_group, head.list)->member_name);
        free_charged(list_entry(element, struct tessik_acl_head, list));
        break;
    case TESSIK_ID_NUMBER_GROUP:
    case TESSIK_ID_ADDRESS_GROUP:
        free_charged(list_entry(element, struct tessik_acl_head, list));
        break;
    case TESSIK_ID_GROUP: {
        auto *group = list_entry(element, struct tessik_group, head.list);
        tessik_put_name(group->group_name);
        free_charged(group);
        break;
    }
    case TESSIK_ID_NAME:
        free_charged(list_entry(element, struct tessik_name, head.list));
        break;
    case TESSIK_ID_MANAGER: {
        auto *m = list_entry(element, struct tessik_manager, head.list);
        tessik_put_name(m->manager);
        free_charged(m);
        break;
    }
    case TESSIK_ID_TRANSITION_CONTROL: {
        auto *p = list_entry(element, struct tessik_transition_control, head.list);
        tessik_put_name(p->domainname);
        tessik_put_name(p->program);
        free_charged(p);
        break;
    }
    case TESSIK_ID_AGGREGATOR: {
        auto *p = list_entry(element, struct tessik_aggregator, head.list);
        tessik_put_name(p->original_name);
        tessik_put_name(p->aggregated_name);
        free_charged(p);
        break;
    }
    default:
        // Domains are done above; conditions have their own collector.
        break;
    }
}

namespace {

// Whether anything still refers to the namespace: a domain in it, a
// profile, a record, a group or an ACL group record (the mutex held).
bool namespace_in_use(const struct tessik_policy_namespace *ns)
{
    if (ns == &tessik_kernel_namespace)
        return true;
    const struct tessik_domain_info *domain;
    list_for_each_entry(domain, &tessik_domain_list, list)
        if (domain->ns == ns)
            return true;
    for (const struct tessik_profile *p : ns->profile_ptr)
        if (p)
            return true;
    for (const auto &list : ns->policy_list)
        if (!list_empty(&list))
            return true;
    for (const auto &list : ns->group_list)
        if (!list_empty(&list))
            return true;
    for (const auto &list : ns->acl_group)
        if (!list_empty(&list))
            return true;
    return false;
}

// Frees the namespaces nobody refers to. Their users found them inside a
// read section, so once the readers are out a namespace still unused
// cannot be picked up again; one that gained a user meanwhile goes back.
void collect_namespaces(void)
{
    struct tessik_policy_namespace *ns, *tmp;
    list_for_each_entry_safe(ns, tmp, &tessik_namespace_list, namespace_list) {
        if (namespace_in_use(ns))
            continue;
        struct list_head *prev = ns->namespace_list.prev;
        list_del_rcu(&ns->namespace_list);
        tessik_namespace_collected = ns;
        mutex_unlock(&tessik_policy_lock);
        synchronize_srcu(&tessik_ss);
        mutex_lock(&tessik_policy_lock);
        // The list may have changed while unlocked: start over afterwards.
        tmp = list_first_entry(&tessik_namespace_list, struct tessik_policy_namespace, namespace_list);
        if (tessik_namespace_collected != ns)
            continue; // taken back by a writer of its name, and on the list
        tessik_namespace_collected = nullptr;
        if (namespace_in_use(ns)) {
            list_add_rcu(&ns->namespace_list, prev);
            continue;
        }
        free_charged(ns);
    }
}

void collect_acls(struct list_head *list)
{
    struct tessik_acl_info *acl, *tmp;
    list_for_each_entry_safe(acl, tmp, list, list) {
        if (!acl->is_deleted)
            continue;
        acl->is_deleted = TESSIK_GC_IN_PROGRESS;
        tessik_try_to_gc(TESSIK_ID_ACL, &acl->list);
    }
}

// Only one collector runs: removal relies on nobody else unlinking.
void collect(void)
{
    mutex_lock(&tessik_policy_lock);
    struct tessik_domain_info *domain, *dtmp;
    list_for_each_entry_safe(domain, dtmp, &tessik_domain_list, list) {
        collect_acls(&domain->acl_info_list);
        if (domain == &tessik_kernel_domain || !domain->is_deleted || atomic_read(&domain->users))
            continue;
        tessik_try_to_gc(TESSIK_ID_DOMAIN, &domain->list);
    }
    struct tessik_policy_namespace *ns;
    struct tessik_acl_head *m, *mtmp;
    list_for_each_entry_safe(m, mtmp, &tessik_kernel_namespace.policy_list[TESSIK_ID_MANAGER], list) {
        if (!m->is_deleted)
            continue;
        m->is_deleted = TESSIK_GC_IN_PROGRESS;
        tessik_try_to_gc(TESSIK_ID_MANAGER, &m->list);
    }
    list_for_each_entry(ns, &tessik_namespace_list, namespace_list) {
        static constexpr enum tessik_policy_id simple[] = {TESSIK_ID_TRANSITION_CONTROL, TESSIK_ID_AGGREGATOR};
        for (const auto id : simple) {
            list_for_each_entry_safe(m, mtmp, &ns->policy_list[id], list) {
                if (!m->is_deleted)
                    continue;
                m->is_deleted = TESSIK_GC_IN_PROGRESS;
                tessik_try_to_gc(id, &m->list);
            }
        }
        for (auto &list : ns->acl_group)
            collect_acls(&list);
    }
    // Conditions before the groups: a group that only a freed record's
    // condition held goes in this same run.
    tessik_collect_conditions();
    list_for_each_entry(ns, &tessik_namespace_list, namespace_list) {
        static constexpr enum tessik_policy_id member_id[TESSIK_MAX_GROUP] = {
            TESSIK_ID_PATH_GROUP, TESSIK_ID_NUMBER_GROUP, TESSIK_ID_ADDRESS_GROUP};
        for (u8 idx = 0; idx < TESSIK_MAX_GROUP; idx++) {
            struct tessik_group *group, *gtmp;
            list_for_each_entry_safe(group, gtmp, &ns->group_list[idx], head.list) {
                struct tessik_acl_head *member, *mtmp;
                list_for_each_entry_safe(member, mtmp, &group->member_list, list) {
                    if (!member->is_deleted)
                        continue;
                    member->is_deleted = TESSIK_GC_IN_PROGRESS;
                    tessik_try_to_gc(member_id[idx], &member->list);
                }
                if (!list_empty(&group->member_list) || atomic_read(&group->head.users) > 0)
                    continue;
                atomic_set(&group->head.users, TESSIK_GC_IN_PROGRESS);
                tessik_try_to_gc(TESSIK_ID_GROUP, &group->head.list);
            }
        }
    }
    collect_namespaces();
    // Names last: every other element holds them.
    for (unsigned int i = 0; i < tessik_name_buckets(); i++) {
        struct tessik_name *name, *ntmp;
        list_for_each_entry_safe(name, ntmp, tessik_name_bucket(i), head.list) {
            if (atomic_read(&name->head.users) > 0)
                continue;
            atomic_set(&name->head.users, TESSIK_GC_IN_PROGRESS);
            tessik_try_to_gc(TESSIK_ID_NAME, &name->head.list);
        }
    }
    mutex_unlock(&tessik_policy_lock);
}

} // namespace

extern "C" {

static int tessik_gc_thread(void *)
{
    if (mutex_trylock(&tessik_gc_mutex)) {
        collect();
        mutex_unlock(&tessik_gc_mutex);
    }
    return 0;
}

void tessik_collect_entry(void)
{
    mutex_lock(&tessik_gc_mutex);
    collect();
    mutex_unlock(&tessik_gc_mutex);
}

void tessik_notify_gc(struct tessik_io_buffer *head, bool is_register)
{
    if (is_register) {
        spin_lock(&tessik_io_buffer_list_lock);
        head->users = 1;
        list_add(&head->list, &tessik_io_buffer_list);
        spin_unlock(&tessik_io_buffer_list_lock);
        return;
    }
    const bool was_writer = head->write_buf;
    spin_lock(&tessik_io_buffer_list_lock);
    const bool last = !--head->users;
    if (last)
        list_del(&head->list);
    spin_unlock(&tessik_io_buffer_list_lock);
    if (last)
        free_buffer(head);
    if (was_writer) {
        struct task_struct *task = kthread_run(tessik_gc_thread, nullptr, "GC for TESSIK");
        (void)task;
    }
}

void tessik_set_cred_domain(struct cred *cred, struct tessik_domain_info *domain)
{
    auto *old = static_cast<struct tessik_domain_info *>(cred->security);
    if (domain)
        atomic_inc(&domain->users);
    cred->security = domain;
    if (old)
        atomic_dec(&old->users);
}

} // extern "C"
