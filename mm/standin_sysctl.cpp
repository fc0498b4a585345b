// STANDIN(17): debugfs until sysctl's lands; nothing is created.
#include <tovra/debugfs.h>

extern "C" {
// Weak symbols give way to a strong definition of the same name at link time; until there is one,
// both create calls return a null dentry.
__attribute__((weak)) struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    return nullptr;
}

__attribute__((weak)) struct dentry *debugfs_create_file(const char *name, umode_t mode,
                                                         struct dentry *parent, void *data,
                                                         const struct file_operations *fops)
{
    return nullptr;
}

__attribute__((weak)) void debugfs_remove_recursive(struct dentry *dentry)
{
}
}
