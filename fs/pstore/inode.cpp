// The "pstore" file system: one read-only file per saved record, one super
// block shared by every mount. Unlinking a file erases its record.
#include <tovra/kernel.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/libfs.h>
#include <tovra/list.h>
#include <tovra/mount.h>
#include <tovra/parser.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include "internal.h"

#define PSTOREFS_MAGIC 0x6165676C

pause_point_of<> pstore_mkfile_pause;

extern "C" {

LIST_HEAD(allpstore);
DEFINE_SPINLOCK(allpstore_lock);
struct super_block *pstore_sb;
// Guards pstore_sb: a read pass (the timer's work among them) takes an
// active reference under it, so that an unmount cannot free the super
// block under a file being made.
static DEFINE_SPINLOCK(pstore_sb_lock);

// One record file; its bytes follow it in the same allocation.
#define PSTORE_NAMELEN 64

struct pstore_private {
    struct list_head list;
    struct pstore_info *psi;
    enum pstore_type_id type;
    u64 id;
    int count;
    ssize_t size;
    char data[];
};

// The cursor of a walk over a function-trace record: the byte offset of the
// entry shown next.
struct pstore_ftrace_seq_data {
    size_t off;
};

static constexpr size_t REC_SIZE = sizeof(struct pstore_ftrace_record);

static void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
    auto *ps = (struct pstore_private *)s->private_;
    size_t first = (size_t)ps->size % REC_SIZE;
    if (*pos < 0 || (u64)*pos >= ((size_t)ps->size - first) / REC_SIZE)
        return nullptr;
    auto *data =
        (struct pstore_ftrace_seq_data *)kzalloc(sizeof(struct pstore_ftrace_seq_data), GFP_KERNEL);
    if (!data)
        return nullptr;
    data->off = first + (size_t)*pos * REC_SIZE;
    return data;
}

static void pstore_ftrace_seq_stop(struct seq_file *s, void *v)
{
    kfree(v);
}

// The walk's end frees the cursor here: stop then sees no cursor.
static void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
    auto *ps = (struct pstore_private *)s->private_;
    auto *data = (struct pstore_ftrace_seq_data *)v;
    data->off += REC_SIZE;
    ++*pos;
    if (data->off + REC_SIZE > (size_t)ps->size) {
        kfree(data);
        return nullptr;
    }
    return data;
}

static int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
    auto *ps = (struct pstore_private *)s->private_;
    auto *data = (struct pstore_ftrace_seq_data *)v;
    struct pstore_ftrace_record rec;
    memcpy(&rec, ps->data + data->off, sizeof(rec));
    seq_printf(s, "%d %08lx  %08lx  %pf <- %pF\n", (int)rec.cpu, rec.ip, rec.parent_ip,
               (void *)rec.ip, (void *)rec.parent_ip);
    return 0;
}

static const struct seq_operations pstore_ftrace_seq_ops = {
    .start = pstore_ftrace_seq_start,
    .stop = pstore_ftrace_seq_stop,
    .next = pstore_ftrace_seq_next,
    .show = pstore_ftrace_seq_show,
};

static bool is_ftrace_inode(struct inode *inode)
{
    return ((struct pstore_private *)inode->i_private)->type == PSTORE_TYPE_FTRACE;
}

static bool is_ftrace(struct file *file)
{
    return is_ftrace_inode(file_inode(file));
}

static ssize_t pstore_file_read(struct file *file, user_ptr<char> userbuf, size_t count,
                                loff_t *ppos)
{
    if (is_ftrace(file))
        return seq_read(file, userbuf, count, ppos);
    auto *ps = (struct pstore_private *)file->private_data;
    return simple_read_from_buffer(userbuf, count, ppos, ps->data, ps->size);
}

static int pstore_file_open(struct inode *inode, struct file *file)
{
    if (!is_ftrace_inode(inode)) {
        file->private_data = inode->i_private;
        return 0;
    }
    int err = seq_open(file, &pstore_ftrace_seq_ops);
    if (err)
        return err;
    ((struct seq_file *)file->private_data)->private_ = inode->i_private;
    return 0;
}

static loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
    if (is_ftrace(file))
        return seq_lseek(file, off, whence);
    return default_llseek(file, off, whence);
}

static int pstore_file_release(struct inode *inode, struct file *file)
{
    return is_ftrace(file) ? seq_release(inode, file) : 0;
}

static const struct file_operations pstore_file_operations = {
    .llseek = pstore_file_llseek,
    .read = pstore_file_read,
    .open = pstore_file_open,
    .release = pstore_file_release,
};

static int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
    auto *p = (struct pstore_private *)dentry->d_inode->i_private;
    if (!p->psi->erase)
        return -EPERM;
    p->psi->erase(p->type, p->id, p->count, dentry->d_inode->i_ctime, p->psi);
    return simple_unlink(dir, dentry);
}

static void pstore_evict_inode(struct inode *inode)
{
    auto *p = (struct pstore_private *)inode->i_private;
    clear_inode(inode);
    if (p) {
        spin_guard g(&allpstore_lock);
        list_del(&p->list);
    }
    kfree(p);
}

static const struct inode_operations pstore_dir_inode_operations = {
    .lookup = simple_lookup,
    .unlink = pstore_unlink,
};

static struct inode *pstore_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    }
    return inode;
}

enum { Opt_kmsg_bytes, Opt_err };

static const match_table_t tokens __local_c_name(tokens) = {
    { Opt_kmsg_bytes, "kmsg_bytes=%u" },
    { Opt_err, nullptr },
};

static void parse_options(char *options)
{
    char *p;
    substring_t args[MAX_OPT_ARGS];
    if (!options)
        return;
    while ((p = strsep(&options, ","))) {
        if (!*p)
            continue;
        int option;
        if (match_token(p, tokens, args) == Opt_kmsg_bytes && !match_int(&args[0], &option))
            pstore_set_kmsg_bytes(option);
    }
}

static int pstore_remount(struct super_block *sb, int *flags, char *data)
{
    parse_options(data);
    return 0;
}

static const struct super_operations pstore_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = pstore_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = pstore_remount,
    .show_options = generic_show_options,
};

bool pstore_is_mounted(void)
{
    return READ_ONCE(pstore_sb) != nullptr;
}

static int pstore_mkfile_in(struct super_block *sb, enum pstore_type_id type, const char *psname,
                            u64 id, int count, const char *data, bool compressed, size_t size,
                            struct timespec time, struct pstore_info *psi);

int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, const char *data,
                  bool compressed, size_t size, struct timespec time, struct pstore_info *psi)
{
    struct super_block *sb;
    {
        spin_guard g(&pstore_sb_lock);
        sb = pstore_sb;
        if (!sb || !atomic_inc_not_zero(&sb->s_active))
            return -ENODEV;
    }
    pstore_mkfile_pause.reached();
    int err = pstore_mkfile_in(sb, type, psname, id, count, data, compressed, size, time, psi);
    deactivate_super(sb);
    return err;
}

static int pstore_mkfile_in(struct super_block *sb, enum pstore_type_id type, const char *psname,
                            u64 id, int count, const char *data, bool compressed, size_t size,
                            struct timespec time, struct pstore_info *psi)
{
    {
        spin_guard g(&allpstore_lock);
        struct pstore_private *pos;
        list_for_each_entry(pos, &allpstore, list) {
            if (pos->type == type && pos->id == id && pos->psi == psi)
                return -EEXIST;
        }
    }

    struct inode *inode = pstore_get_inode(sb);
    if (!inode)
        return -ENOMEM;
    inode->i_mode = S_IFREG | 0444;
    inode->i_fop = &pstore_file_operations;
    auto *priv = (struct pstore_private *)kmalloc(sizeof(struct pstore_private) + size, GFP_KERNEL);
    if (!priv) {
        iput(inode);
        return -ENOMEM;
    }
    priv->type = type;
    priv->id = id;
    priv->count = count;
    priv->psi = psi;
    priv->size = (ssize_t)size;
    memcpy(priv->data, data, size);
    INIT_LIST_HEAD(&priv->list);

    char name[PSTORE_NAMELEN];
    long long sid = (long long)id;
    switch (type) {
    case PSTORE_TYPE_DMESG:
        scnprintf(name, sizeof(name), "dmesg-%s-%lld%s", psname, sid, compressed ? ".enc.z" : "");
        break;
    case PSTORE_TYPE_MCE: scnprintf(name, sizeof(name), "mce-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_CONSOLE: scnprintf(name, sizeof(name), "console-%s", psname); break;
    case PSTORE_TYPE_FTRACE: scnprintf(name, sizeof(name), "ftrace-%s", psname); break;
    case PSTORE_TYPE_PPC_RTAS: scnprintf(name, sizeof(name), "rtas-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_PPC_OF: scnprintf(name, sizeof(name), "powerpc-ofw-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_PPC_COMMON:
        scnprintf(name, sizeof(name), "powerpc-common-%s-%lld", psname, sid);
        break;
    case PSTORE_TYPE_UNKNOWN: scnprintf(name, sizeof(name), "unknown-%s-%lld", psname, sid); break;
    default: scnprintf(name, sizeof(name), "type%d-%s-%lld", (int)type, psname, sid); break;
    }

    struct dentry *root = sb->s_root;
    mutex_guard g(&root->d_inode->i_mutex);
    struct dentry *dentry = d_alloc_name(root, name);
    if (!dentry) {
        kfree(priv);
        iput(inode);
        return -ENOMEM;
    }
    inode->i_private = priv;
    inode->i_size = (loff_t)size;
    if (time.tv_sec)
        inode->i_mtime = inode->i_ctime = time;
    d_add(dentry, inode);
    spin_guard lg(&allpstore_lock);
    list_add(&priv->list, &allpstore);
    return 0;
}

static int pstore_fill_super(struct super_block *sb, void *data, int silent)
{
    save_mount_options(sb, (char *)data);
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = PSTOREFS_MAGIC;
    sb->s_op = &pstore_ops;
    sb->s_time_gran = 1;
    parse_options((char *)data);

    struct inode *inode = pstore_get_inode(sb);
    if (inode) {
        inode->i_mode = S_IFDIR | 0755;
        inode->i_op = &pstore_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
    }
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    // Published only with its root: a pass may run at any time.
    {
        spin_guard g(&pstore_sb_lock);
        WRITE_ONCE(pstore_sb, sb);
    }
    pstore_get_records(0);
    return 0;
}

static struct dentry *pstore_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                   void *data)
{
    return mount_single(fs_type, flags, data, pstore_fill_super);
}

static void pstore_kill_sb(struct super_block *sb)
{
    {
        spin_guard g(&pstore_sb_lock);
        WRITE_ONCE(pstore_sb, nullptr);
    }
    kill_litter_super(sb);
}

struct file_system_type pstore_fs_type = {
    .name = "pstore",
    .mount = pstore_mount,
    .kill_sb = pstore_kill_sb,
};

static struct kobject *pstore_kobj;

static int __init init_pstore_fs(void)
{
    pstore_kobj = kobject_create_and_add("pstore", fs_kobj);
    if (!pstore_kobj)
        return -ENOMEM;
    int err = register_filesystem(&pstore_fs_type);
    if (err < 0)
        kobject_put(pstore_kobj);
    return err;
}
device_initcall(init_pstore_fs);

} // extern "C"
