// Pieces in-memory and pseudo file systems are built from: directories
// whose contents are their cached child dentries, link-count-only name-space
// operations, in-memory pages, table-filled and pseudo super blocks, pinned
// internal mounts, attribute and transaction files, bounded buffer copies.
#include <tovra/buffer_head.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/readdir.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/uaccess.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/writeback.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/cred.h>
#include <tovra/timekeeping.h>

extern "C" {

static inline bool simple_positive(struct dentry *dentry)
{
    return dentry->d_inode && !d_unhashed(dentry);
}

static inline unsigned char dt_type(struct inode *inode)
{
    return (inode->i_mode >> 12) & 15;
}

} // extern "C"

extern "C" {

int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    stat->blocks = (u64)inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
    return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    buf->f_type = (long)dentry->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

int always_delete_dentry(const struct dentry *dentry)
{
    return 1;
}

const struct dentry_operations simple_dentry_operations = {
    .d_delete = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
    if (!dentry->d_sb->s_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    d_add(dentry, nullptr);
    return nullptr;
}

int dcache_dir_open(struct inode *inode, struct file *file)
{
    static const struct qstr cursor_name = QSTR_INIT(".", 1);
    file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
    dput((struct dentry *)file->private_data);
    return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    struct dentry *dentry = file->f_path.dentry;
    mutex_lock(&dentry->d_inode->i_mutex);
    switch (whence) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        mutex_unlock(&dentry->d_inode->i_mutex);
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        if (file->f_pos >= 2) {
            struct dentry *cursor = (struct dentry *)file->private_data;
            loff_t n = file->f_pos - 2;
            spin_lock(&dentry->d_lock);
            list_del(&cursor->d_u.d_child);
            struct list_head *p = dentry->d_subdirs.next;
            while (n && p != &dentry->d_subdirs) {
                struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
                spin_lock_nested(&next->d_lock, DENTRY_D_LOCK_NESTED);
                if (simple_positive(next))
                    n--;
                spin_unlock(&next->d_lock);
                p = p->next;
            }
            list_add_tail(&cursor->d_u.d_child, p);
            spin_unlock(&dentry->d_lock);
        }
    }
    mutex_unlock(&dentry->d_inode->i_mutex);
    return offset;
}

// ".", "..", then each positive child once; the cursor marks the place of
// this open file among the children, so creations and removals between
// calls are tolerated.
int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = (struct dentry *)file->private_data;
    struct list_head *p, *q = &cursor->d_u.d_child;

    if (!dir_emit_dots(file, ctx))
        return 0;
    spin_lock(&dentry->d_lock);
    if (ctx->pos == 2)
        list_move(q, &dentry->d_subdirs);
    for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
        struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
        spin_lock_nested(&next->d_lock, DENTRY_D_LOCK_NESTED);
        if (!simple_positive(next)) {
            spin_unlock(&next->d_lock);
            continue;
        }
        spin_unlock(&next->d_lock);
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len,
                      next->d_inode->i_ino, dt_type(next->d_inode)))
            return 0;
        spin_lock(&dentry->d_lock);
        spin_lock_nested(&next->d_lock, DENTRY_D_LOCK_NESTED);
        // The cursor goes right after the child just emitted.
        list_move(q, p);
        spin_unlock(&next->d_lock);
        p = q;
        ctx->pos++;
    }
    spin_unlock(&dentry->d_lock);
    return 0;
}

ssize_t generic_read_dir(struct file *filp, user_ptr<char> buf, size_t siz, loff_t *ppos)
{
    return -EISDIR;
}

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    return 0;
}

const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

} // extern "C"

extern "C" {

extern const struct super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

static int anon_set_page_dirty(struct page *page)
{
    // Never written back: only the flag.
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

static const struct address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

} // extern "C"

extern "C" {

struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
                            const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic)
{
    struct qstr d_name = QSTR_INIT(name, strlen(name));
    struct super_block *s = sget(fs_type, nullptr, set_anon_super, (int)MS_NOUSER, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;

    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = ops ? ops : &simple_super_operations;
    s->s_time_gran = 1;
    struct inode *root = new_inode(s);
    struct dentry *dentry;
    if (!root)
        goto Enomem;
    // The root is never reachable by name: keep it inaccessible.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_kernel_time();
    dentry = __d_alloc(s, &d_name);
    if (!dentry) {
        iput(root);
        goto Enomem;
    }
    d_instantiate(dentry, root);
    s->s_root = dentry;
    s->s_d_op = dops;
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);

Enomem:
    deactivate_locked_super(s);
    return (struct dentry *)ERR_PTR(-ENOMEM);
}

int simple_open(struct inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

int simple_empty(struct dentry *dentry)
{
    struct dentry *child;
    int ret = 0;
    spin_lock(&dentry->d_lock);
    list_for_each_entry(child, &dentry->d_subdirs, d_u.d_child) {
        spin_lock_nested(&child->d_lock, DENTRY_D_LOCK_NESTED);
        if (simple_positive(child)) {
            spin_unlock(&child->d_lock);
            goto out;
        }
        spin_unlock(&child->d_lock);
    }
    ret = 1;
out:
    spin_unlock(&dentry->d_lock);
    return ret;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    simple_unlink(dir, dentry);
    drop_nlink(dir);
    return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    bool they_are_dirs = S_ISDIR(inode->i_mode);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (new_dentry->d_inode) {
        struct inode *target = new_dentry->d_inode;
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(target);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
        inode->i_ctime = current_kernel_time();
    return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

int simple_readpage(struct file *file, struct page *page)
{
    clear_highpage(page);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                       unsigned len, unsigned flags, struct page **pagep, void **fsdata)
{
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    if (!PageUptodate(page) && len != PAGE_SIZE) {
        unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        zero_user_segments(page, 0, from, from + len, PAGE_SIZE);
    }
    return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                     unsigned len, unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = page->mapping->host;
    loff_t last_pos = pos + copied;
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    BUG_ON(from + len > PAGE_SIZE);
    // A short copy leaves the rest of the span stale: zero it.
    if (copied < len)
        zero_user(page, from + copied, len - copied);
    if (!PageUptodate(page))
        SetPageUptodate(page);
    // The caller holds i_mutex: the size cannot change under us.
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    set_page_dirty(page);
    unlock_page(page);
    page_cache_release(page);
    return (int)copied;
}

struct inode *alloc_anon_inode(struct super_block *s)
{
    struct inode *inode = new_inode_pseudo(s);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    inode->i_ino = get_next_ino();
    inode->i_mapping->a_ops = &anon_aops;
    // Dirty from the start, so it never enters a writeback list.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_flags |= S_PRIVATE;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    return inode;
}

int simple_fill_super(struct super_block *s, unsigned long magic,
                      const struct tree_descr *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    // Number 1 is the root's.
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    for (unsigned long i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files array"
                   "with an index of 1!\n", "simple_fill_super", s->s_type->name);
        struct dentry *dentry = d_alloc_name(root, files->name);
        if (!dentry)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            dput(dentry);
            goto out;
        }
        inode->i_mode = (umode_t)(S_IFREG | files->mode);
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
        inode->i_fop = files->ops;
        inode->i_ino = i;
        d_add(dentry, inode);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

} // extern "C"

extern "C" {

DEFINE_SPINLOCK(pin_fs_lock);
DEFINE_SPINLOCK(simple_transaction_lock);

} // extern "C"

extern "C" {

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*mount)) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return (int)PTR_ERR(mnt);
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // The mount's own reference goes: the count's reference holds a winner
    // alive, and a loser's mount is released.
    mntput(mnt);
    return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
    spin_lock(&pin_fs_lock);
    struct vfsmount *mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos,
                                const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
                               user_ptr<const void> from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t res = copy_from_user((char *)to + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= available)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    memcpy(to, (const char *)from + pos, count);
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

char *simple_transaction_get(struct file *file, user_ptr<const char> buf, size_t size)
{
    if (size > SIMPLE_TRANSACTION_LIMIT)
        return (char *)ERR_PTR(-EFBIG);
    auto *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
    if (!ar)
        return (char *)ERR_PTR(-ENOMEM);
    spin_lock(&simple_transaction_lock);
    // One transaction per open file.
    if (file->private_data) {
        spin_unlock(&simple_transaction_lock);
        free_page((unsigned long)ar);
        return (char *)ERR_PTR(-EBUSY);
    }
    file->private_data = ar;
    spin_unlock(&simple_transaction_lock);
    if (copy_from_user(ar->data, buf, size))
        return (char *)ERR_PTR(-EFAULT);
    return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
    auto *ar = (struct simple_transaction_argresp *)file->private_data;
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT + 1);
    // The response is complete before its length is visible to readers.
    smp_mb();
    ar->size = (ssize_t)n;
}

ssize_t simple_transaction_read(struct file *file, user_ptr<char> buf, size_t size,
                                loff_t *pos)
{
    auto *ar = (struct simple_transaction_argresp *)file->private_data;
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
    free_page((unsigned long)file->private_data);
    return 0;
}

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt)
{
    auto *attr = (struct simple_attr *)kmalloc(sizeof(struct simple_attr), GFP_KERNEL);
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    mutex_init(&attr->mutex);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

ssize_t simple_attr_read(struct file *file, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    auto *attr = (struct simple_attr *)file->private_data;
    if (!attr->get)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size;
    if (*ppos) {
        // A continued read: the value formatted at position 0.
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
                                 (unsigned long long)val);
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(struct file *file, user_ptr<const char> buf, size_t len,
                          loff_t *ppos)
{
    auto *attr = (struct simple_attr *)file->private_data;
    if (!attr->set)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    ret = -EFAULT;
    size_t size = min_t(size_t, sizeof(attr->set_buf) - 1, len);
    if (copy_from_user(attr->set_buf, buf, size))
        goto out;
    attr->set_buf[size] = '\0';
    {
        long long val = simple_strtoll(attr->set_buf, nullptr, 0);
        ret = attr->set(attr->data, (u64)val);
    }
    if (ret == 0)
        ret = (ssize_t)len;    // the whole input counts as consumed
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (unlikely(num_blocks == 0))
        return 0;
    if ((blocksize_bits < 9) || (blocksize_bits > PAGE_SHIFT))
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    if (unlikely((last_fs_block > (sector_t)(~0ULL) >> (blocksize_bits - 9)) ||
                 (last_fs_page > (pgoff_t)(~0UL))))
        return -EFBIG;
    return 0;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;
    mutex_lock(&inode->i_mutex);
    err = sync_mapping_buffers(inode->i_mapping);
    if ((inode->i_state & I_DIRTY) && (!datasync || (inode->i_state & I_DIRTY_DATASYNC))) {
        int ret = sync_inode_metadata(inode, 1);
        if (!err)
            err = ret;
    }
    mutex_unlock(&inode->i_mutex);
    return err;
}

void kfree_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
    char *s = nd_get_link(nd);
    if (!IS_ERR(s))
        kfree(s);
}

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
    loff_t i_size = i_size_read(src);
    spin_lock(&src->i_lock);
    blkcnt_t i_blocks = src->i_blocks;
    spin_unlock(&src->i_lock);
    spin_lock(&dst->i_lock);
    i_size_write(dst, i_size);
    dst->i_blocks = i_blocks;
    spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
    dest->i_mode = src->i_mode;
    dest->i_uid = src->i_uid;
    dest->i_gid = src->i_gid;
    dest->i_rdev = src->i_rdev;
    dest->i_atime = src->i_atime;
    dest->i_mtime = src->i_mtime;
    dest->i_ctime = src->i_ctime;
    dest->i_blkbits = src->i_blkbits;
    dest->i_flags = src->i_flags;
    set_nlink(dest, src->i_nlink);
}

} // extern "C"
