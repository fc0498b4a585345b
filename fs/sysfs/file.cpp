// sysfs attribute files: text attributes through the kobject type's
// show/store, binary attributes at byte offsets, poll wake-ups and the
// deferred calls that let a store remove its own object.
#include "sysfs.h"
#include <tovra/kobject.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

// The kobject an attribute works on: the owner of the file's directory.
struct kobject *kf_kobj(struct kernfs_open_file *of)
{
    return (struct kobject *)of->kn->parent->priv;
}

// Null for a kobject without a type. sysfs_add_file_mode_ns refuses to create text files for such
// objects, so the show and store paths use the result without testing it.
const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
    auto *kobj = (struct kobject *)kn->parent->priv;
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

} // namespace

extern "C" {

// Produces the whole text of an attribute with a single show call, written straight into the
// seq_file buffer.
static int sysfs_kf_seq_show(struct seq_file *sf, void *v)
{
    auto *of = (struct kernfs_open_file *)sf->private_;
    struct kobject *kobj = kf_kobj(of);
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

    // show needs a whole page: ask seq_read for a bigger buffer.
    if (sf->size - sf->count < PAGE_SIZE) {
        // A count equal to size is how seq_file marks an overflow; it then retries with a larger
        // buffer.
        sf->count = sf->size;
        return 0;
    }
    char *buf = sf->buf + sf->count;
    // Clearing the page keeps old buffer contents out of reach if show reports more bytes than it
    // wrote.
    memset(buf, 0, PAGE_SIZE);
    ssize_t count = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
    if (count < 0)
        return (int)count;
    // show must return less than a page. With 4096-byte pages, a return of 4096 or more is logged
    // and cut to 4095.
    if (count >= (ssize_t)PAGE_SIZE) {
        printk("fill_read_buffer: %pf returned bad count\n", (void *)ops->show);
        count = PAGE_SIZE - 1;
    }
    sf->count += (size_t)count;
    return 0;
}

} // extern "C"

namespace {

// Hands the written bytes to store in one call. pos is not passed on, so store cannot tell a write
// at an offset from one at the start.
ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    if (!count)
        return 0;
    return ops->store(kf_kobj(of), (struct attribute *)of->kn->priv, buf, count);
}

// Reads a binary attribute at a byte offset, trimmed to the inode's size. A size of 0 means no
// known limit, and the callback must then check pos and count itself.
ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    loff_t size = file_inode(of->file)->i_size;
    if (!count)
        return 0;
    if (size) {
        if (pos > size)
            return 0;
        // With size 256, pos 250 and count 16, the sum 266 exceeds the size and count becomes 6.
        if (pos + (loff_t)count > size)
            count = (size_t)(size - pos);
    }
    // Reachable because sysfs_bin_kfops_mmap offers read and write even when the attribute
    // implements only mmap.
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kf_kobj(of), battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    loff_t size = file_inode(of->file)->i_size;
    if (size) {
        if (size <= pos)
            return 0;
        // With size 256, pos 250 and count 16, only 6 bytes reach the callback.
        count = (size_t)min((loff_t)count, size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kf_kobj(of), battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
    auto *battr = (struct bin_attribute *)of->kn->priv;
    if (!battr->mmap)
        return -ENODEV;
    return battr->mmap(of->file, kf_kobj(of), battr, vma);
}

// For attributes without callbacks: the file appears in the directory, but there is no operation
// behind it.
const struct kernfs_ops sysfs_file_kfops_empty = {};

const struct kernfs_ops sysfs_file_kfops_ro = {
    .seq_show = sysfs_kf_seq_show,
};

const struct kernfs_ops sysfs_file_kfops_wo = {
    .write = sysfs_kf_write,
};

const struct kernfs_ops sysfs_file_kfops_rw = {
    .seq_show = sysfs_kf_seq_show,
    .write = sysfs_kf_write,
};

const struct kernfs_ops sysfs_bin_kfops_ro = {
    .read = sysfs_kf_bin_read,
};

const struct kernfs_ops sysfs_bin_kfops_wo = {
    .write = sysfs_kf_bin_write,
};

const struct kernfs_ops sysfs_bin_kfops_rw = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
};

// Chosen whenever mmap is set, whatever else the attribute has, so its read and write handlers
// test for a missing callback.
const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
};

// ---- Deferred calls -----------------------------------------------------------------

struct sysfs_schedule_callback_struct {
    // Links the entry into sysfs_workq from scheduling until func has returned, which is how a
    // second request for the same kobject is recognised.
    struct list_head workq_list;
    // Holds a reference taken when the call was scheduled; the worker drops it after func.
    struct kobject *kobj;
    void (*func)(void *);
    void *data;
    // Holds a module reference, so the code of func cannot be unloaded before the worker has run
    // it.
    struct module *owner;
    struct work_struct work;
};

} // namespace

extern "C" {

// Pending deferred calls; guarded by sysfs_workq_mutex.
LIST_HEAD(sysfs_workq);


DEFINE_MUTEX(sysfs_workq_mutex);

} // extern "C"

namespace {
// Created by the first sysfs_schedule_callback, under sysfs_workq_mutex, and kept for later calls.
struct workqueue_struct *sysfs_workqueue;

// Runs one deferred call and then releases what sysfs_schedule_callback took for it. Being on a
// worker, func can remove the very file whose store scheduled it; done inside that store, the
// removal would wait for the store itself to finish.
void sysfs_schedule_callback_work(struct work_struct *work)
{
    auto *ss = container_of(work, struct sysfs_schedule_callback_struct, work);
    ss->func(ss->data);
    // The references go only after func has returned, since func may use the object and is code of
    // the owner module.
    kobject_put(ss->kobj);
    module_put(ss->owner);
    {
        mutex_guard g(&sysfs_workq_mutex);
        // The entry stays listed while func runs, so a request for the same kobject made in that
        // time gets -EAGAIN. It has to be unlinked before it is freed.
        list_del(&ss->workq_list);
    }
    kfree(ss);
}

} // namespace

extern "C" {

// Creates the file for a text or binary attribute. The kernfs_ops table is picked by which
// callbacks exist, not by the permission bits in mode, and a duplicate name is reported with its
// path.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr,
                           bool is_bin, umode_t mode, const void *ns)
{
    const struct kernfs_ops *ops;
    loff_t size;
    if (!is_bin) {
        // parent may be a group's subdirectory as well as the object's own directory: group_dir
        // stores the kobject in priv too, so this lookup and those at read and write time work for
        // both.
        auto *kobj = (struct kobject *)parent->priv;
        const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (!sysfs_ops) {
            pr_err("missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
            dump_stack();
            return -EINVAL;
        }
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        // Text attributes are limited to one page by the show path, so that is the size given to
        // the file.
        size = PAGE_SIZE;
    } else {
        auto *battr = (const struct bin_attribute *)attr;
        if (battr->mmap)
            ops = &sysfs_bin_kfops_mmap;
        else if (battr->read && battr->write)
            ops = &sysfs_bin_kfops_rw;
        else if (battr->read)
            ops = &sysfs_bin_kfops_ro;
        else if (battr->write)
            ops = &sysfs_bin_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        size = (loff_t)battr->size;
    }

    // attr itself becomes the node's priv and is read again on later accesses, so it must stay
    // valid for as long as the file exists.
    struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode, size, ops,
                                                  (void *)attr, ns, true, nullptr);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin)
{
    return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}
EXPORT_SYMBOL_GPL(sysfs_create_file_ns);

// Creates the files of a null-terminated array, all or nothing: the first failure ends the loop
// and takes back the files made before it.
int sysfs_create_files(struct kobject *kobj, const struct attribute **attrs)
{
    int err = 0;
    int i;
    for (i = 0; attrs[i] && !err; i++)
        err = sysfs_create_file(kobj, attrs[i]);
    // The loop increments i once more after the failing call. If attrs[2] fails, i is 3 here and
    // removal starts at index 1.
    if (err) {
        // attrs[i - 1] failed and may have existed before: keep it.
        for (i -= 2; i >= 0; i--)
            sysfs_remove_file(kobj, attrs[i]);
    }
    return err;
}
EXPORT_SYMBOL_GPL(sysfs_create_files);

// Adds one text file to a named group's directory, or to the object's own directory if group is
// null. The group must already exist, otherwise the result is -ENOENT.
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
                            const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        // An extra reference on the object's own directory makes both branches end with the same
        // kernfs_put.
        kernfs_get(parent);
    }
    if (!parent)
        return -ENOENT;
    int error = sysfs_add_file(parent, attr, false);
    kernfs_put(parent);
    return error;
}
EXPORT_SYMBOL_GPL(sysfs_add_file_to_group);

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    struct iattr newattrs = {};
    // Only permission bits are taken from mode; the file type bits stay. A node mode of 0100644
    // with a requested 0600 becomes 0100600.
    newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
    newattrs.ia_valid = ATTR_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}
EXPORT_SYMBOL_GPL(sysfs_chmod_file);

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}
EXPORT_SYMBOL_GPL(sysfs_remove_file_ns);

// Expects a null-terminated array, like sysfs_create_files.
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attrs)
{
    for (int i = 0; attrs[i]; i++)
        sysfs_remove_file(kobj, attrs[i]);
}
EXPORT_SYMBOL_GPL(sysfs_remove_files);

// Finds the directory as sysfs_add_file_to_group does; a group that is not there is silently
// ignored.
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
                                  const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (parent) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    }
}
EXPORT_SYMBOL_GPL(sysfs_remove_file_from_group);

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file(kobj->sd, &attr->attr, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_bin_file);

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    kernfs_remove_by_name(kobj->sd, attr->attr.name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_bin_file);

// Optional callback that sysfs_notify runs with the kobject; null means none is installed.
void (*sysfs_notify_dir_hook)(struct kobject *kobj);

// Wakes pollers of one node, found by walking from the object's directory through dir and then
// attr. Either name may be null, which skips that step. If a name is not found, nobody is woken.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
    // sysfs_remove_dir clears sd under this lock and then drops the tree's
    // reference: only a reference taken under it keeps the node alive.
    spin_lock(&sysfs_symlink_target_lock);
    struct kernfs_node *kn = kobj->sd;
    kernfs_get(kn);
    spin_unlock(&sysfs_symlink_target_lock);
    // Read once, so the pointer tested is the pointer called even if it changes meanwhile. The
    // call is made after the spinlock is released.
    if (auto hook = READ_ONCE(sysfs_notify_dir_hook))
        hook(kobj);
    if (kn && dir) {
        // The child is looked up while the parent's reference is still held; only then is that
        // reference given up for the child's.
        struct kernfs_node *tmp = kernfs_find_and_get(kn, dir);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn && attr) {
        struct kernfs_node *tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}
EXPORT_SYMBOL_GPL(sysfs_notify);

// Queues func(data) to run later in process context, with the kobject and the owner module pinned
// until then. At most one call per kobject may be pending: another one gets -EAGAIN. The caller
// must keep data valid until func has used it.
int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data,
                            struct module *owner)
{
    // Taken before anything else, so each later error path has to give it back.
    if (!try_module_get(owner))
        return -ENODEV;

    mutex_lock(&sysfs_workq_mutex);
    struct sysfs_schedule_callback_struct *ss;
    list_for_each_entry(ss, &sysfs_workq, workq_list) {
        if (ss->kobj == kobj) {
            mutex_unlock(&sysfs_workq_mutex);
            module_put(owner);
            return -EAGAIN;
        }
    }
    if (!sysfs_workqueue) {
        // The mutex ensures that only one queue is created. An ordered queue runs the callbacks
        // one at a time, in the order they were queued.
        sysfs_workqueue = alloc_ordered_workqueue("sysfsd", WQ_MEM_RECLAIM);
        if (!sysfs_workqueue) {
            mutex_unlock(&sysfs_workq_mutex);
            module_put(owner);
            return -ENOMEM;
        }
    }
    ss = (struct sysfs_schedule_callback_struct *)kmalloc(sizeof(*ss), GFP_KERNEL);
    if (!ss) {
        mutex_unlock(&sysfs_workq_mutex);
        module_put(owner);
        return -ENOMEM;
    }
    // Taken only after the last step that can fail, so the error paths above have no kobject
    // reference to drop.
    kobject_get(kobj);
    ss->kobj = kobj;
    ss->func = func;
    ss->data = data;
    ss->owner = owner;
    INIT_WORK(&ss->work, sysfs_schedule_callback_work);
    // Listed before the mutex is dropped, so a second call sees it.
    list_add_tail(&ss->workq_list, &sysfs_workq);
    mutex_unlock(&sysfs_workq_mutex);
    // From here on the worker may free ss, so it must not be touched after this call.
    queue_work(sysfs_workqueue, &ss->work);
    return 0;
}
EXPORT_SYMBOL_GPL(sysfs_schedule_callback);

} // extern "C"
