// STANDIN(17): the process part of the /proc root until procpid's lands:
// no process directories, only the self link.
#include <tovra/fs.h>
#include <tovra/pid_namespace.h>
#include "internal.h"

extern "C" {
__attribute__((weak)) struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry,
                                                       unsigned int flags)
{
    return (struct dentry *)ERR_PTR(-ENOENT);
}

__attribute__((weak)) int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 256) {
        auto *ns = (struct pid_namespace *)file_inode(file)->i_sb->s_fs_info;
        if (!dir_emit(ctx, "self", 4, ns->proc_self->d_inode->i_ino, DT_LNK))
            return 0;
        ctx->pos++;
    }
    return 0;
}
}
