// Supplementary group lists: records of page-sized blocks of IDs, sorted
// once when installed so that membership is a binary search, and the
// getgroups/setgroups calls.
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>

extern "C" {

// Builds, sorts and searches reference-counted lists of group IDs. A set call checks privilege,
// fills a fresh list from user memory and passes it to set_current_groups, which sorts it and
// installs it through a new set of credentials. Membership tests and the get calls read the
// current credentials' list without taking a lock, so a list must be complete before it is
// installed. The 16-bit and 32-bit entries differ in the lambda that moves one ID.
struct group_info init_groups = { .usage = { 2 } };

// Returns the list with one reference, owned by the caller, and its IDs unset: all ngroups slots
// need filling before it is sorted or searched.
struct group_info *groups_alloc(int gidsetsize)
{
    if (gidsetsize < 0)
        return nullptr;
    // Rounds up: with 1024 IDs to a block, 1024 gives 2047 / 1024 = 1 and 1025 gives 2048 / 1024 =
    // 2.
    int nblocks = (gidsetsize + (int)NGROUPS_PER_BLOCK - 1) / (int)NGROUPS_PER_BLOCK;
    // A list of no groups still has its one small block.
    if (nblocks < 1)
        nblocks = 1;
    struct group_info *group_info = (struct group_info *)kmalloc(
        sizeof(struct group_info) + (size_t)nblocks * sizeof(kgid_t *), GFP_USER);
    if (!group_info)
        return nullptr;
    group_info->ngroups = gidsetsize;
    group_info->nblocks = nblocks;
    atomic_set(&group_info->usage, 1);

    // A short list lives inside the record itself; groups_free compares blocks[0] with small_block
    // to tell whether there are pages to free.
    if (gidsetsize <= NGROUPS_SMALL) {
        group_info->blocks[0] = group_info->small_block;
        return group_info;
    }
    for (int i = 0; i < nblocks; i++) {
        auto *b = (kgid_t *)__get_free_page(GFP_USER);
        // If block 2 fails, i steps back through 1 and 0, so just the pages already obtained are
        // freed.
        if (!b) {
            while (--i >= 0)
                free_pages((unsigned long)group_info->blocks[i], 0);
            kfree(group_info);
            return nullptr;
        }
        group_info->blocks[i] = b;
    }
    return group_info;
}
EXPORT_SYMBOL(groups_alloc);

void groups_free(struct group_info *group_info)
{
    if (group_info->blocks[0] != group_info->small_block) {
        for (int i = 0; i < group_info->nblocks; i++)
            free_pages((unsigned long)group_info->blocks[i], 0);
    }
    kfree(group_info);
}
EXPORT_SYMBOL(groups_free);

// Shell sort over the blocks, ascending by unsigned ID.
static void groups_sort(struct group_info *group_info)
{
    int gidsetsize = group_info->ngroups;
    // Gaps run 1, 4, 13, 40: for 14 IDs the loop stops at 40 and sorting starts at 13. With 0 or 1
    // IDs the gap becomes 0 and nothing moves.
    int stride = 1;
    while (stride < gidsetsize)
        stride = 3 * stride + 1;
    stride /= 3;

    while (stride) {
        int max = gidsetsize - stride;
        for (int base = 0; base < max; base++) {
            int left = base;
            int right = left + stride;
            kgid_t tmp = GROUP_AT(group_info, right);
            while (left >= 0 && gid_gt(GROUP_AT(group_info, left), tmp)) {
                GROUP_AT(group_info, right) = GROUP_AT(group_info, left);
                right = left;
                left -= stride;
            }
            GROUP_AT(group_info, right) = tmp;
        }
        stride /= 3;
    }
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
    if (!group_info)
        return 0;
    unsigned int left = 0;
    unsigned int right = (unsigned int)group_info->ngroups;
    // A match can lie only in [left, right). In 10, 300, 700 a search for 11 meets 300, then 10,
    // and ends with both at 1.
    while (left < right) {
        unsigned int mid = (left + right) / 2;
        kgid_t at = GROUP_AT(group_info, mid);
        if (gid_gt(grp, at))
            left = mid + 1;
        else if (gid_lt(grp, at))
            right = mid;
        else
            return 1;
    }
    return 0;
}
EXPORT_SYMBOL(groups_search);

int set_groups(struct cred *new_cred, struct group_info *group_info)
{
    put_group_info(new_cred->group_info);
    // Sorted before the credentials point to it, as groups_search relies on the order. The
    // reference taken next is the credentials' own; the caller still drops its own.
    groups_sort(group_info);
    get_group_info(group_info);
    new_cred->group_info = group_info;
    return 0;
}
EXPORT_SYMBOL(set_groups);

int set_current_groups(struct group_info *group_info)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    set_groups(new_cred, group_info);
    return commit_creds(new_cred);
}
EXPORT_SYMBOL(set_current_groups);

int in_group_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_group_p);

int in_egroup_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_egroup_p);

} // extern "C"

// ---- The calls, for 32-bit and (uid16.cpp) 16-bit entries -------------------

// The caller's list as seen in its namespace, each entry through store
// (which returns 0 or -EFAULT). The count, -EINVAL or -EFAULT.
template <typename Store>
static long getgroups_common(int gidsetsize, Store store)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const struct cred *cred = current_cred();
    const struct group_info *gi = cred->group_info;
    int count = gi->ngroups;
    if (gidsetsize == 0)
        return count;
    if (gidsetsize < count)
        return -EINVAL;
    // IDs come back in sorted order, not as they were set. A fault part-way leaves the earlier
    // entries written.
    for (int i = 0; i < count; i++) {
        if (store(i, from_kgid_munged(cred->user_ns, GROUP_AT(gi, i))))
            return -EFAULT;
    }
    return count;
}

// fetch(i, &gid) reads entry i as the caller's 32-bit ID (0 or -EFAULT).
template <typename Fetch>
static long setgroups_common(int gidsetsize, Fetch fetch)
{
    struct user_namespace *ns = current_user_ns();
    if (!ns_capable(ns, CAP_SETGID) || !userns_may_setgroups(ns))
        return -EPERM;
    // The cast makes a negative count huge, so one comparison rejects both ends.
    if ((unsigned int)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    struct group_info *group_info = groups_alloc(gidsetsize);
    if (!group_info)
        return -ENOMEM;
    long ret = 0;
    for (int i = 0; i < gidsetsize; i++) {
        gid_t gid;
        if (fetch(i, &gid)) {
            ret = -EFAULT;
            break;
        }
        kgid_t kgid = make_kgid(ns, gid);
        // One ID without a mapping in the namespace fails the whole call, and the current
        // credentials keep their old list.
        if (!gid_valid(kgid)) {
            ret = -EINVAL;
            break;
        }
        GROUP_AT(group_info, i) = kgid;
    }
    if (!ret)
        ret = set_current_groups(group_info);
    // On success the count falls from 2 to 1 and the credentials keep the list; on failure this
    // drops the last reference.
    put_group_info(group_info);
    return ret;
}

extern "C" {

long sys_getgroups(int gidsetsize, user_ptr<gid_t> grouplist)
{
    return getgroups_common(gidsetsize, [grouplist](int i, gid_t gid) {
        return put_user(gid, grouplist + i);
    });
}

long sys_setgroups(int gidsetsize, user_ptr<gid_t> grouplist)
{
    return setgroups_common(gidsetsize, [grouplist](int i, gid_t *gid) {
        return get_user(*gid, grouplist + i);
    });
}

long sys_getgroups16(int gidsetsize, user_ptr<old_gid_t> grouplist)
{
    return getgroups_common(gidsetsize, [grouplist](int i, gid_t gid) {
        return put_user(high2lowgid(gid), grouplist + i);
    });
}

long sys_setgroups16(int gidsetsize, user_ptr<old_gid_t> grouplist)
{
    // Entries are 16 bits wide here, so each is read into a local of that width before it is
    // widened.
    return setgroups_common(gidsetsize, [grouplist](int i, gid_t *gid) {
        old_gid_t g;
        if (get_user(g, grouplist + i))
            return -EFAULT;
        *gid = low2highgid(g);
        return 0;
    });
}

} // extern "C"
