#pragma once
// Files without a file-system object of their own: all share one inode of
// the internal "anon_inodefs" file system and differ in name, operations
// and private data.
#include <tovra/types.h>

struct file;
struct file_operations;

extern "C" {
// name is not copied: pass a constant such as "[eventfd]". flags: the access
// mode, O_NONBLOCK and O_CLOEXEC (descriptor only). An error pointer on failure.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
                                void *priv, int flags);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv,
                     int flags);
}
