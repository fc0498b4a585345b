// Symbolic-link bodies: the page-cache helpers file systems use to store and
// read them, readlink, and the readlink calls.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/security.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include "namei_internal.h"

extern "C" {

int vfs_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen, const char *link)
{
    (void)dentry;
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, (unsigned long)len))
        return -EFAULT;
    return len;
}
EXPORT_SYMBOL(vfs_readlink);

int generic_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
    struct nameidata nd = {};
    nd.depth = 0;
    void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
    int res = (int)PTR_ERR(cookie);
    if (!IS_ERR(cookie)) {
        res = vfs_readlink(dentry, buffer, buflen, nd_get_link(&nd));
        if (dentry->d_inode->i_op->put_link)
            dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
    }
    return res;
}
EXPORT_SYMBOL(generic_readlink);

// Page 0 of the inode's mapping, mapped, as a NUL-terminated body within one
// page; *ppage is the page to release, or the body is an error pointer.
static char *page_getlink(struct dentry *dentry, struct page **ppage)
{
    struct inode *inode = dentry->d_inode;
    struct address_space *mapping = inode->i_mapping;
    // The mapping's own readpage fills the page; its file argument is unused here.
    struct page *page = read_cache_page(mapping, 0, (filler_t *)(void *)mapping->a_ops->readpage,
                                        nullptr);
    if (IS_ERR(page))
        return (char *)page;
    *ppage = page;
    char *kaddr = (char *)kmap(page);
    // The size is the file system's: one below 0 (a bad disk) ends the body
    // at the page's end as a large one does, never before the page.
    loff_t size = i_size_read(inode);
    kaddr[size >= 0 && size < PAGE_SIZE - 1 ? size : PAGE_SIZE - 1] = 0;
    return kaddr;
}

int page_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
    struct page *page = nullptr;
    char *s = page_getlink(dentry, &page);
    int res = vfs_readlink(dentry, buffer, buflen, s);
    if (page) {
        kunmap(page);
        page_cache_release(page);
    }
    return res;
}
EXPORT_SYMBOL(page_readlink);

void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd)
{
    struct page *page = nullptr;
    nd_set_link(nd, page_getlink(dentry, &page));
    return page;
}
EXPORT_SYMBOL(page_follow_link_light);

void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
    (void)dentry;
    (void)nd;
    if (auto *page = (struct page *)cookie) {
        kunmap(page);
        page_cache_release(page);
    }
}
EXPORT_SYMBOL(page_put_link);

// Symbolic links whose bodies live in the page cache.
const struct inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};
EXPORT_SYMBOL(page_symlink_inode_operations);

// len includes the terminating NUL.
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
    struct address_space *mapping = inode->i_mapping;
    unsigned int flags = AOP_FLAG_UNINTERRUPTIBLE;
    if (nofs)
        flags |= AOP_FLAG_NOFS;
    if (len <= 0 || len > (int)PAGE_SIZE)
        return -ENAMETOOLONG;
    for (;;) {
        struct page *page;
        void *fsdata;
        int err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)(len - 1), flags,
                                        &page, &fsdata);
        if (err)
            return err;
        char *kaddr = (char *)kmap_atomic(page);
        memcpy(kaddr, symname, (size_t)(len - 1));
        kunmap_atomic(kaddr);
        err = pagecache_write_end(nullptr, mapping, 0, (unsigned)(len - 1),
                                  (unsigned)(len - 1), page, fsdata);
        if (err < 0)
            return err;
        if (err < len - 1)
            continue;       // a short write: again from the start
        break;
    }
    mark_inode_dirty(inode);
    return 0;
}
EXPORT_SYMBOL(__page_symlink);

int page_symlink(struct inode *inode, const char *symname, int len)
{
    return __page_symlink(inode, symname, len,
                          !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}
EXPORT_SYMBOL(page_symlink);

long sys_readlinkat(int dfd, user_ptr<const char> pathname, user_ptr<char> buf, int bufsiz)
{
    struct path path;
    int error;
    int empty = 0;
    unsigned int lookup_flags = LOOKUP_EMPTY;
    if (bufsiz <= 0)
        return -EINVAL;
retry:
    error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (!error) {
        struct inode *inode = path.dentry->d_inode;
        error = empty ? -ENOENT : -EINVAL;
        if (inode->i_op->readlink) {
            error = security_inode_readlink(path.dentry);
            if (!error) {
                touch_atime(&path);
                error = inode->i_op->readlink(path.dentry, buf, bufsiz);
            }
        }
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

long sys_readlink(user_ptr<const char> path, user_ptr<char> buf, int bufsiz)
{
    return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

} // extern "C"
