// STANDIN(17): weak stand-ins for the kobject layer's calls that sysfs and
// the mount set-up use, until the kobject code is on the integration branch.
#include <tovra/kobject.h>
#include <tovra/kref.h>

extern "C" {

// STANDIN(17)
__attribute__((weak)) struct kobject *kobject_create_and_add(const char *name,
                                                            struct kobject *parent)
{
    return nullptr;
}

// STANDIN(17)
__attribute__((weak)) struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}

// STANDIN(17)
__attribute__((weak)) void kobject_put(struct kobject *kobj)
{
    if (kobj && kref_put(&kobj->kref, [](struct kref *) {}) && kobj->ktype &&
        kobj->ktype->release)
        kobj->ktype->release(kobj);
}

// STANDIN(17)
__attribute__((weak)) bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    return true;
}

// STANDIN(17)
__attribute__((weak)) void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    return nullptr;
}

// STANDIN(17)
__attribute__((weak)) void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
}

} // extern "C"
