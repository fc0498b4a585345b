// Kernel objects and sets: life cycle, names, paths, renames and moves, and
// the registry of name-space kinds that tag sysfs directories.
#include <tovra/kobject.h>
#include <tovra/kernfs.h>
#include <tovra/sysfs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include "kobject_internal.h"

// Sizes the buffer for fill_path: one byte for the NUL, then a slash and the name for the object
// and each ancestor. For "bc" under a root "a" that is 1 + 3 + 2 = 6. A real path never gives 0,
// so 0 is free to report a missing name.
size_t kobject_detail::path_length(struct kobject *kobj)
{
    size_t length = 1;
    for (struct kobject *k = kobj; k; k = k->parent) {
        if (!kobject_name(k))
            return 0;
        length += strlen(kobject_name(k)) + 1;
    }
    return length;
}

// Fills the buffer from its end, because the parent chain runs from the leaf to the root. With
// length 6 and "bc" under "a", the NUL goes to 5, "bc" to 3, a slash to 2, "a" to 1 and the last
// slash to 0. length has to come from path_length for the same chain.
bool kobject_detail::fill_path(struct kobject *kobj, char *path, size_t length)
{
    size_t pos = length - 1;
    path[pos] = '\0';
    for (struct kobject *k = kobj; k; k = k->parent) {
        const char *name = kobject_name(k);
        if (!name)
            return false;
        size_t cur = strlen(name);
        // The name and its slash must fit in front of pos. A name that grew since it was measured
        // is refused here; otherwise pos would wrap below zero.
        if (cur + 1 > pos)
            return false;
        pos -= cur;
        memcpy(path + pos, name, cur);
        path[--pos] = '/';
    }
    // Names that shrank since the measurement leave a gap at the front, and the path would not
    // start at path[0].
    if (pos != 0)
        return false;
    pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj,
             "fill_kobj_path", path);
    return true;
}

extern "C" {

// The parent's type decides whether tags apply, and the object's own type supplies the tag.
// kobj->parent must therefore be set first, as kobject_add_internal does before create_dir.
const void *kobject_namespace(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    // A type that tags its children must tag them all; a child type without
    // the operation simply has no tag.
    if (!kobj->ktype || !kobj->ktype->namespace_)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}
EXPORT_SYMBOL(kobject_namespace);

// default_attrs ends with a null entry. The first failure stops the loop without undoing the files
// already made; create_dir answers it by removing the whole directory.
static int populate_dir(struct kobject *kobj)
{
    struct kobj_type *t = get_ktype(kobj);
    if (!t || !t->default_attrs)
        return 0;
    for (int i = 0; t->default_attrs[i]; i++) {
        if (int error = sysfs_create_file(kobj, t->default_attrs[i]); error)
            return error;
    }
    return 0;
}

// On an error no directory and no extra node reference are left behind, so the caller only has its
// own set and parent references to undo.
static int create_dir(struct kobject *kobj)
{
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    error = populate_dir(kobj);
    if (error) {
        sysfs_remove_dir(kobj);
        return error;
    }
    // Held until kobject_del, so the node outlives a racing removal of the
    // parent directory.
    kernfs_get(kobj->sd);

    const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
    if (ops) {
        // Only the network kind is accepted for tagged children, and it must have been registered
        // before the first such directory is created.
        BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

// Bytes of "/a/b/c" with its NUL, or 0 when an ancestor has no name.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
    size_t len = kobject_detail::path_length(kobj);
    if (len == 0)
        return nullptr;
    char *path = (char *)kzalloc(len, gfp_mask);
    if (!path)
        return nullptr;
    // No lock is held between measuring and filling. If the names changed size in between, the
    // caller gets null, just as for a failed allocation or a missing name.
    if (!kobject_detail::fill_path(kobj, path, len)) {
        kfree(path);
        return nullptr;
    }
    return path;
}
EXPORT_SYMBOL_GPL(kobject_get_path);

// Each member holds a reference on its set, taken before it is linked, so the set cannot be
// released while its list has entries.
static void kobj_kset_join(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_guard g(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
}

// Undoes one kobj_kset_join. The kset pointer stays set, so a second call would drop a reference
// that is not held; kobject_del guards against that with state_in_sysfs.
static void kobj_kset_leave(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    {
        spin_guard g(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
    }
    // Done after the lock is dropped: this may be the last reference, and the release may free the
    // set together with its list_lock.
    kset_put(kobj->kset);
}

// Leaves name, parent, kset and ktype alone. kset_create_and_add relies on that, filling them in
// before kset_register gets here. The count starts at one, which belongs to the caller.
static void kobject_init_internal(struct kobject *kobj)
{
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

// On success the object holds a reference on its parent and one on its set, where it has them;
// kobject_del gives both back. If create_dir fails they are returned here, but the caller's own
// reference and the name stay until the caller's kobject_put.
static int kobject_add_internal(struct kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    // A second add would link the object into its set twice.
    if (kobj->state_in_sysfs) {
        WARN(1, "kobject: '%s' (%p): is already in sysfs\n", kobject_name(kobj), kobj);
        return -EEXIST;
    }

    struct kobject *parent = kobject_get(kobj->parent);
    // An explicit parent wins and the set's own object is the fallback. An object with neither
    // goes to the top level.
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj,
             __func__, parent ? kobject_name(parent) : "<NULL>",
             kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

    int error = create_dir(kobj);
    if (!error) {
        // Set only once everything is in place: kobject_del takes this flag as proof that the
        // directory and the references exist.
        kobj->state_in_sysfs = 1;
        return 0;
    }
    // Reported before the parent reference goes: it may be the last one.
    if (error == -EEXIST)
        WARN(1, "%s failed for %s with -EEXIST, don't try to register things with the "
                "same name in the same directory.\n", __func__, kobject_name(kobj));
    else
        WARN(1, "%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj),
             error, parent ? kobject_name(parent) : "'none'");
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
    kobject_put(parent);
    return error;
}

// A null fmt keeps the present name and fails only if there is none. The old name is freed after
// the new one has been built, so -ENOMEM leaves it intact. Slashes are replaced, "a/b" becoming
// "a!b". Since the old string goes to kfree, kobj->name must be null or heap memory.
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
    if (!fmt)
        return kobj->name ? 0 : -EINVAL;
    char *s = kvasprintf(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one path component.
    for (char *p = s; (p = strchr(p, '/')); p++)
        *p = '!';
    kfree(kobj->name);
    kobj->name = s;
    return 0;
}
EXPORT_SYMBOL(kobject_set_name_vargs);

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}
EXPORT_SYMBOL(kobject_set_name);

// There is no return value, so a bad argument shows only in the log. A zeroed object then still
// has state_initialized clear, and kobject_add refuses it.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    // Only reported: the initialisation below still goes ahead and sets the count back to one.
    if (kobj->state_initialized) {
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, "
                        "something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}
EXPORT_SYMBOL(kobject_init);

// The 0 in the attribute tells the compiler that the arguments arrive as a va_list, so only the
// format string itself is checked. parent is stored without a reference here; kobject_add_internal
// takes it.
__printf(3, 0) static int kobject_add_varg(struct kobject *kobj, struct kobject *parent,
                                           const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// After a failed add the caller still owns its reference and ends with kobject_put, which also
// frees a name that was set here.
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, "
                        "something is seriously wrong.\n", kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}
EXPORT_SYMBOL(kobject_add);

int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype,
                         struct kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    // kobject_init has merely logged these two cases; here they become an error before either
    // pointer is used.
    if (!kobj || !ktype)
        return -EINVAL;
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}
EXPORT_SYMBOL_GPL(kobject_init_and_add);

// "DEVPATH_OLD=<path>" of the object as it is now, for a move event.
static char *devpath_old_var(struct kobject *kobj)
{
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        return nullptr;
    // "DEVPATH_OLD=" takes 12 bytes and the NUL one, so 15 leaves two spare. For "/a/bc" 20 bytes
    // are allocated and 18 used.
    size_t len = strlen(devpath) + 15;
    char *var = (char *)kmalloc(len, GFP_KERNEL);
    if (var)
        snprintf(var, len, "DEVPATH_OLD=%s", devpath);
    kfree(devpath);
    return var;
}

// Needs an object with a parent and a non-empty name. The extra reference keeps the object alive
// up to the last step, and new_name is copied, so the caller keeps its own string.
int kobject_rename(struct kobject *kobj, const char *new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent || !new_name || !new_name[0]) {
        kobject_put(kobj);
        return -EINVAL;
    }

    int error = -ENOMEM;
    char *name = nullptr;
    // Built before anything changes, since the old path cannot be put together from the object
    // once its name is replaced.
    char *devpath_string = devpath_old_var(kobj);
    if (!devpath_string)
        goto out;
    name = kstrdup(new_name, GFP_KERNEL);
    if (!name)
        goto out;
    // The same rule as for a name that was set: one path component.
    for (char *p = name; (p = strchr(p, '/')); p++)
        *p = '!';

    // The directory goes first. If sysfs refuses the new name, kobj->name still agrees with the
    // directory.
    error = sysfs_rename_dir_ns(kobj, name, kobject_namespace(kobj));
    if (error)
        goto out;
    {
        const char *old = kobj->name;
        kobj->name = name;
        // From here name is the old string, so the common exit frees whichever of the two is no
        // longer used: the old one after success, the new copy after a failure.
        name = const_cast<char *>(old);
        char *envp[] = { devpath_string, nullptr };
        // Sent after the swap, so the object's own path is already the new one and the variable
        // carries the old one.
        kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
out:
    kfree(name);
    kfree(devpath_string);
    kobject_put(kobj);
    return error;
}
EXPORT_SYMBOL_GPL(kobject_rename);

// A null new_parent means the set's own object or, without a set, no parent at all. The references
// on both objects are taken up front and settled at the common exit.
int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    // The value for the cycle check below; everything after it starts from -ENOMEM.
    int error = -EINVAL;
    char *devpath_string = nullptr;
    // Under itself or a descendant the tree would become a cycle.
    for (struct kobject *k = new_parent; k; k = k->parent)
        if (k == kobj)
            goto out;
    error = -ENOMEM;
    devpath_string = devpath_old_var(kobj);
    if (!devpath_string)
        goto out;
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    {
        struct kobject *old_parent = kobj->parent;
        kobj->parent = new_parent;
        // The reference taken at the top now belongs to kobj->parent. Clearing the local keeps the
        // exit from dropping it; the one on the old parent is dropped instead.
        new_parent = nullptr;
        kobject_put(old_parent);
        char *envp[] = { devpath_string, nullptr };
        kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    return error;
}
EXPORT_SYMBOL_GPL(kobject_move);

// Takes the object out of sysfs, its set and its parent. The name and the caller's reference stay,
// so a kobject_put is still due.
void kobject_del(struct kobject *kobj)
{
    // Only an object in sysfs holds set and parent references; a second
    // delete, or one of an object never added, has nothing to drop.
    if (!kobj || !kobj->state_in_sysfs)
        return;
    // Read ahead of the removal, so the put of create_dir's reference does not depend on what
    // sysfs_remove_dir leaves in kobj->sd.
    struct kernfs_node *sd = kobj->sd;
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    // Cleared because the reference is gone: a later path walk must not follow the pointer.
    kobj->parent = nullptr;
}
EXPORT_SYMBOL(kobject_del);

// Passes null through, which lets callers chain it on optional parents. The count must already be
// above zero; a lookup without a reference of its own needs kobject_get_unless_zero.
struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}
EXPORT_SYMBOL(kobject_get);

// Once the count has reached zero the cleanup is on its way and cannot be called off, so such an
// object is reported as not found.
static struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
    return kref_get_unless_zero(&kobj->kref) ? kobj : nullptr;
}

// Runs on the last put and finishes what the owner left undone. The order matters: event, removal
// from sysfs, the type's release, then the name.
static void kobject_cleanup(struct kobject *kobj)
{
    struct kobj_type *t = get_ktype(kobj);
    // Fetched first, because release may free the object. The name is a separate allocation freed
    // at the end, so a type's release must leave it alone.
    const char *name = kobj->name;

    pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__,
             kobj->parent);
    if (t && !t->release)
        pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken "
                 "and must be fixed.\n", kobject_name(kobj), kobj);

    // Only an object that announced itself owes a remove event. It is sent before kobject_del
    // clears the parent, while the full path can still be built.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
        pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
        kobject_uevent(kobj, KOBJ_REMOVE);
    }
    if (kobj->state_in_sysfs) {
        pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
        kobject_del(kobj);
    }
    if (t && t->release) {
        pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
        t->release(kobj);
    }
    if (name) {
        pr_debug("kobject: '%s': free name\n", name);
        kfree(name);
    }
}

static void kobject_release(struct kref *kref)
{
    kobject_cleanup(container_of(kref, struct kobject, kref));
}

// May run the whole cleanup, so the caller must not touch kobj afterwards unless it holds another
// reference. An uninitialised object is only warned about; its count is dropped all the same.
void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized)
        WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being "
                "called.\n", kobject_name(kobj), kobj);
    kref_put(&kobj->kref, kobject_release);
}
EXPORT_SYMBOL(kobject_put);

// Fits only objects allocated on their own, as kobject_create does. An object embedded in a larger
// structure needs a type whose release frees the container.
static void dynamic_kobj_release(struct kobject *kobj)
{
    pr_debug("kobject: (%p): %s\n", kobj, __func__);
    kfree(kobj);
}

// The attribute must be the attr member of a kobj_attribute, because container_of converts it
// unchecked. Types using kobj_sysfs_ops may therefore only carry such attributes. One without a
// show callback reads as -EIO.
static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

// The same conversion for writes; the callback's return value is passed on as it is.
static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr,
                               const char *buf, size_t count)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};
EXPORT_SYMBOL_GPL(kobj_sysfs_ops);

// Without default attributes the directory starts empty, and without child_ns_type the objects
// below it are untagged.
struct kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// The result has one reference and is not in sysfs yet. It is given up with kobject_put rather
// than kfree, so that a name set on it goes too.
struct kobject *kobject_create(void)
{
    struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    struct kobject *kobj = kobject_create();
    if (!kobj)
        return nullptr;
    // The name is passed as an argument, not as the format, so a percent sign in it stays literal.
    if (int retval = kobject_add(kobj, parent, "%s", name); retval) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", __func__, retval);
        // The reference from kobject_create is the last one here, so this frees the object and any
        // name it was given.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}
EXPORT_SYMBOL_GPL(kobject_create_and_add);

// Sets no ktype: the caller chooses the type whose release will free the set.
void kset_init(struct kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

// Name, ktype, parent and uevent_ops have to be filled in beforehand. After a failed add the set
// is initialised and holds one reference, which the caller has to put. The add event goes out only
// after success.
int kset_register(struct kset *k)
{
    if (!k)
        return -EINVAL;
    kset_init(k);
    if (int err = kobject_add_internal(&k->kobj); err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}
EXPORT_SYMBOL(kset_register);

// The delete takes the set out of sysfs and the put drops the initial reference. Members still
// joined hold references of their own, so the set lives until the last of them has left.
void kset_unregister(struct kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}
EXPORT_SYMBOL(kset_unregister);

// The object found comes with a reference that the caller must put.
struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
    spin_guard g(&kset->list_lock);
    struct kobject *k;
    list_for_each_entry(k, &kset->list, entry) {
        // An object whose count has hit zero stays listed until its cleanup takes list_lock to
        // unlink it. Its memory is thus still valid here, but it must not be handed out.
        if (kobject_name(k) && !strcmp(kobject_name(k), name))
            return kobject_get_unless_zero(k);
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(kset_find_obj);

// Runs once the last reference on the set is gone, which includes those of its members. It suits
// only sets allocated on their own.
static void kset_release(struct kobject *kobj)
{
    struct kset *kset = container_of(kobj, struct kset, kobj);
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    kfree(kset);
}

struct kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj)
{
    struct kset *kset = (struct kset *)kzalloc(sizeof(*kset), GFP_KERNEL);
    if (!kset)
        return nullptr;
    // Named before registering, since the add refuses an object without a name.
    if (kobject_set_name(&kset->kobj, "%s", name)) {
        // A plain kfree is enough here: the name was not stored and the reference count is not
        // initialised yet.
        kfree(kset);
        return nullptr;
    }
    kset->uevent_ops = uevent_ops;
    kset->kobj.parent = parent_kobj;
    kset->kobj.ktype = &kset_ktype;
    kset->kobj.kset = nullptr;
    if (kset_register(kset)) {
        // Initialised by the register: the put frees the set and its name.
        kobject_put(&kset->kobj);
        return nullptr;
    }
    return kset;
}
EXPORT_SYMBOL_GPL(kset_create_and_add);

// ---- Name-space kinds ---------------------------------------------------------

DEFINE_SPINLOCK(kobj_ns_type_lock);
// Guarded by kobj_ns_type_lock.
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Guards each index into the table. KOBJ_NS_TYPE_NONE and KOBJ_NS_TYPES both lie outside the
// accepted range.
static bool kobj_ns_type_valid(enum kobj_ns_type type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

// The first registration of a kind stays and a second gets -EBUSY. The pointer is stored, not
// copied, so ops must stay valid for as long as the table is used.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
    if (!ops || !kobj_ns_type_valid(ops->type))
        return -EINVAL;
    spin_guard g(&kobj_ns_type_lock);
    if (kobj_ns_ops_tbl[ops->type])
        return -EBUSY;
    kobj_ns_ops_tbl[ops->type] = ops;
    return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    if (!kobj_ns_type_valid(type))
        return 0;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] != nullptr;
}

// The type of the directory above decides, by way of its child_ns_type callback. Null means that
// the children carry no tag.
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// Looks one level up. An object without a parent gets null, as kobj_child_ns_ops accepts a null
// parent.
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
    return kobj_child_ns_ops(kobj->parent);
}

// Permits the mount unless a registered callback objects, so an invalid or unregistered kind gives
// true. As in the functions below, the callback runs with the spinlock held and must not sleep or
// call back into this registry.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    if (!kobj_ns_type_valid(type))
        return true;
    spin_guard g(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops_tbl[type];
    return ops && ops->current_may_mount ? ops->current_may_mount() : true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops_tbl[type];
    return ops && ops->grab_current_ns ? ops->grab_current_ns() : nullptr;
}

// Null covers an invalid kind, an unregistered one, a missing callback and a null from the
// callback itself; the caller cannot tell them apart.
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops_tbl[type];
    return ops && ops->netlink_ns ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops_tbl[type];
    return ops && ops->initial_ns ? ops->initial_ns() : nullptr;
}

// type must be the one that ns was obtained for, since it selects the drop_ns callback. Without a
// registered callback the pointer is ignored.
void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    if (!kobj_ns_type_valid(type))
        return;
    spin_guard g(&kobj_ns_type_lock);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops_tbl[type];
    if (ops && ops->drop_ns)
        ops->drop_ns(ns);
}

} // extern "C"
