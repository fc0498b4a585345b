#pragma once
// Between the two halves of tmpfs: the page side (shmem.cpp) and the file
// system side (shmem_inode.cpp).
#include <tovra/shmem_fs.h>
#include <tovra/backing-dev.h>

struct dentry;
struct iattr;

extern "C" {
extern struct backing_dev_info shmem_backing_dev_info;
extern const struct inode_operations shmem_inode_operations;
extern struct list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;

// Memory commitment of a file's size, unless it commits page by page.
int shmem_acct_size(unsigned long flags, loff_t size);
void shmem_unacct_size(unsigned long flags, loff_t size);

int shmem_setattr(struct dentry *dentry, struct iattr *attr);
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);

// Tests only: called by shmem_getpage_gfp once a hole's page has passed the
// mount's block limit, before the page is allocated.
extern void (*shmem_block_taken_hook)(struct inode *inode, pgoff_t index);
}
