// The debugfs directory "x86", parent of the processor's debugging files.
#include <x86/kdebugfs.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>

extern "C" {

struct dentry *arch_debugfs_dir;
EXPORT_SYMBOL(arch_debugfs_dir);

static int __init arch_kdebugfs_init(void)
{
    arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
    return arch_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(arch_kdebugfs_init);

} // extern "C"
