// kernfs symbolic links: the body is a path relative to the link's
// directory, built from the tree at each follow.
#include "kernfs-internal.h"
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/string.h>

namespace {

// Under kernfs_mutex. path is a zeroed page.
int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
    char *s = path;
    struct kernfs_node *base = parent;

    // Up from the link's directory to an ancestor of the target.
    while (base->parent) {
        bool ancestor = false;
        for (struct kernfs_node *kn = target->parent; kn; kn = kn->parent)
            if (kn == base) {
                ancestor = true;
                break;
            }
        if (ancestor)
            break;
        if ((size_t)(s - path) + 3 >= PATH_MAX)
            return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }

    // Down from there to the target.
    size_t len = 0;
    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    // The terminating NUL must fit in the page too.
    if ((size_t)(s - path) + len >= PATH_MAX)
        return -ENAMETOOLONG;

    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

} // namespace

extern "C" {

static void *kernfs_iop_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    auto page = get_zeroed_page(GFP_KERNEL);
    int error = -ENOMEM;
    if (page) {
        mutex_guard g(&kernfs_mutex);
        error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, (char *)page);
    }
    if (error) {
        if (page)
            free_page(page);
        nd_set_link(nd, (char *)ERR_PTR(error));
        return nullptr;
    }
    nd_set_link(nd, (char *)page);
    return nullptr;
}

} // extern "C"

namespace {

void kernfs_iop_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
    char *page = nd_get_link(nd);
    if (!IS_ERR(page))
        free_page((unsigned long)page);
}

} // namespace

extern "C" const struct inode_operations kernfs_symlink_iops = {
    .follow_link = kernfs_iop_follow_link,
    .permission = kernfs_iop_permission,
    .readlink = generic_readlink,
    .put_link = kernfs_iop_put_link,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};
