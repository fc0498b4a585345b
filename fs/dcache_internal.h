#pragma once
// What the dcache files share among themselves.
#include <tovra/dcache.h>

extern "C" {
// Depth-first walk of the subtree at parent, each dentry's d_lock held
// around enter(); finish() runs with parent's d_lock held after a clean pass.
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *));
// i_lock held when inode is not NULL.
void __d_instantiate(struct dentry *dentry, struct inode *inode);
struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode);
// The entry-type bits of a dentry that shows inode (NULL: a negative one).
unsigned int d_flags_for_inode(struct inode *inode);
// Frees a dentry that was never hashed nor seen by anyone else.
void d_free_unused(struct dentry *dentry);
// Test-only: called in dget_parent's lock-free attempt with the parent it
// read, before it tries a reference (referenced false) and once it took one.
extern void (*dget_parent_hook)(struct dentry *parent, bool referenced);
}
