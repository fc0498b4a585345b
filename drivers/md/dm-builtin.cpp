// The part of the device mapper that stays in the kernel for modular
// mapper code: the release of its sysfs objects.
#include <tovra/dm_kobject.h>
#include <tovra/export.h>
#include <tovra/kernel.h>

extern "C" void dm_kobject_release(struct kobject *kobj)
{
    complete(&container_of(kobj, struct dm_kobject_holder, kobj)->completion);
}
EXPORT_SYMBOL(dm_kobject_release);
