#pragma once
// Ready-made pieces of in-memory and pseudo file systems: directories over
// the dentry cache, link-count-only name-space operations, in-memory pages,
// a super-block filler from a table, pinned internal mounts, attribute and
// transaction files, bounded buffer copies, bad inodes.
#include <tovra/types.h>
#include <tovra/mutex.h>
#include <tovra/user_ptr.h>

struct inode;
struct dentry;
struct file;
struct page;
struct iattr;
struct kstat;
struct kstatfs;
struct vfsmount;
struct nameidata;
struct dir_context;
struct address_space;
struct super_block;
struct super_operations;
struct dentry_operations;
struct file_operations;
struct inode_operations;
struct file_system_type;

// One file of simple_fill_super: a NULL name is skipped, "" ends the table.
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};

#define SIMPLE_ATTR_BUF 24

struct simple_attr {
    int (*get)(void *data, u64 *val);
    int (*set)(void *data, u64 val);
    char get_buf[SIMPLE_ATTR_BUF];      // the formatted value
    char set_buf[SIMPLE_ATTR_BUF];      // the input
    void *data;                         // the inode's i_private
    const char *fmt;
    struct mutex mutex;                 // serialises reads and writes of one open file
};

// One page: the response length, then the data.
struct simple_transaction_argresp {
    ssize_t size;
    char data[];
};
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(struct simple_transaction_argresp) - 1)

extern "C" {
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations bad_inode_ops;
extern const struct file_operations bad_file_ops;

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int always_delete_dentry(const struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry);
int simple_setattr(struct dentry *dentry, struct iattr *attr);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_open(struct inode *inode, struct file *file);

int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                       unsigned len, unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                     unsigned len, unsigned copied, struct page *page, void *fsdata);
struct inode *alloc_anon_inode(struct super_block *sb);

int simple_fill_super(struct super_block *sb, unsigned long magic,
                      const struct tree_descr *files);
struct dentry *mount_pseudo(struct file_system_type *type, const char *name,
                            const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, user_ptr<char> buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, user_ptr<const char> buf, size_t len,
                          loff_t *ppos);
// The data area, or an error pointer.
char *simple_transaction_get(struct file *file, user_ptr<const char> buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, user_ptr<char> buf, size_t size,
                                loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos,
                                const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
                               user_ptr<const void> from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
void kfree_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);

void make_bad_inode(struct inode *inode);
int is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
}
