// The registry of file-system types: a list in registration order, looked
// up by name for mount, with the implementing module pinned while in use.
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/namei.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>

extern "C" {

// Keeps a singly linked list of file-system types, threaded through their own next fields, and
// answers lookups by name or by position. One rwlock covers the list: registering and
// unregistering take it for writing, lookups and listings for reading. A lookup that hands a type
// out pins its owner module before the lock is dropped, and put_filesystem later releases that
// pin. The same list feeds the sysfs system call and a proc file.
struct file_system_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);

void get_filesystem(struct file_system_type *fs)
{
    // Callers already hold a counted reference (from get_fs_type): one more
    // is taken even once the module is going, as put_filesystem drops it.
    __module_get(fs->owner);
}

void put_filesystem(struct file_system_type *fs)
{
    module_put(fs->owner);
}

} // extern "C"

extern "C" {

// The link that holds the type of this name, or the terminating NULL link.
static struct file_system_type **find_filesystem(const char *name, size_t len)
{
    // Walking the links rather than the nodes lets register_filesystem append through the result:
    // on a miss it is the tail's next field, or the head of an empty list. The caller must hold
    // the lock for as long as it uses the link.
    struct file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
            break;
    return p;
}

struct file_system_type *__get_fs_type(const char *name, size_t len)
{
    read_lock(&file_systems_lock);
    struct file_system_type *fs = *find_filesystem(name, len);
    // A type whose module is already unloading counts as not found.
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

} // extern "C"

extern "C" {

int register_filesystem(struct file_system_type *fs)
{
    // get_fs_type cuts names at the first dot, so a dotted name could not be found there.
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    write_lock(&file_systems_lock);
    struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    int res = 0;
    // Catches duplicate names, and also the last type registered twice, whose next is null and so
    // passes the earlier check.
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
    write_lock(&file_systems_lock);
    for (struct file_system_type **p = &file_systems; *p; p = &(*p)->next) {
        if (*p == fs) {
            *p = fs->next;
            // A null next lets the type be registered again.
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // Lock-free readers may still hold the structure.
            synchronize_rcu();
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

struct file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    // For "abc.def" len is 3, so "abc" is looked up and requested as module "fs-abc".
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    struct file_system_type *fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", (int)len, name) == 0)
        fs = __get_fs_type(name, len);
    // A dotted name is valid only for types that accept subtypes; otherwise the reference just
    // taken is given back.
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int get_filesystem_list(char *buf)
{
    int len = 0;
    read_lock(&file_systems_lock);
    // A line is started only while more than 80 bytes of the page remain.
    for (struct file_system_type *p = file_systems; p && len < (int)PAGE_SIZE - 80; p = p->next)
        len += sprintf(buf + len, "%s\t%s\n",
                       (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    read_unlock(&file_systems_lock);
    return len;
}

} // extern "C"

extern "C" {

static long fs_index(user_ptr<const char> uname)
{
    struct filename *name = getname(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err = -EINVAL;
    read_lock(&file_systems_lock);
    long index = 0;
    for (struct file_system_type *p = file_systems; p; p = p->next, index++) {
        if (strcmp(p->name, name->name) == 0) {
            err = index;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    putname(name);
    return err;
}

static long fs_name(unsigned int index, user_ptr<char> buf)
{
    read_lock(&file_systems_lock);
    // Index 2 skips two types and stops at the third. If pinning that one fails, the unsigned
    // index has wrapped, so the walk runs on to the end and yields -EINVAL.
    struct file_system_type *p = file_systems;
    for (; p; p = p->next)
        if (index-- == 0 && try_module_get(p->owner))
            break;
    read_unlock(&file_systems_lock);
    if (!p)
        return -EINVAL;
    // The name is the module's, valid while it is pinned.
    long res = copy_to_user(buf, p->name, strlen(p->name) + 1) ? -EFAULT : 0;
    put_filesystem(p);
    return res;
}

static long fs_maxindex()
{
    long index = 0;
    read_lock(&file_systems_lock);
    for (struct file_system_type *p = file_systems; p; p = p->next)
        index++;
    read_unlock(&file_systems_lock);
    return index;
}

} // extern "C"

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    switch (option) {
    case 1:
        return fs_index(user_ptr<const char>(arg1));
    case 2:
        return fs_name((unsigned int)arg1, user_ptr<char>(arg2));
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

extern "C" {

static int filesystems_proc_show(struct seq_file *m, void *v)
{
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
        seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    read_unlock(&file_systems_lock);
    return 0;
}

static int filesystems_proc_open(struct inode *inode, struct file *file)
{
    // single_open allocates state that single_release frees, so the two must stay paired in the
    // table below.
    return single_open(file, filesystems_proc_show, nullptr);
}

extern const struct file_operations filesystems_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = filesystems_proc_open,
    .release = single_release,
};

static int __init proc_filesystems_init(void)
{
    proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
    return 0;
}

} // extern "C"

module_init(proc_filesystems_init);
