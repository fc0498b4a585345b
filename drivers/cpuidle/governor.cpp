// The idle governors' registry and the switch between them.
#include "cpuidle_internal.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

// Governors register by name, and a newcomer rated above the current one takes over at once.
// cpuidle_lock guards both the list and the current pointer. A switch takes the idle handler out,
// disables the detected devices under the old governor, moves the module reference, then enables
// them under the new one and puts the handler back.
LIST_HEAD(cpuidle_governors);
struct cpuidle_governor *cpuidle_curr_governor;

// cpuidle_lock held.
struct cpuidle_governor *__cpuidle_find_governor(const char *str)
{
    struct cpuidle_governor *gov;
    list_for_each_entry(gov, &cpuidle_governors, governor_list) {
        if (!strncasecmp(str, gov->name, CPUIDLE_NAME_LEN))
            return gov;
    }
    return nullptr;
}

int cpuidle_switch_governor(struct cpuidle_governor *gov)
{
    lockdep_assert_held(&cpuidle_lock);
    if (gov == cpuidle_curr_governor)
        return 0;
    cpuidle_uninstall_idle_handler();
    struct cpuidle_device *dev;
    if (cpuidle_curr_governor) {
        list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
            cpuidle_disable_device(dev);
        // The old governor's module is let go only after its devices are disabled, so its code
        // stays loaded until then.
        module_put(cpuidle_curr_governor->owner);
    }
    cpuidle_curr_governor = gov;
    if (gov) {
        if (!try_module_get(gov->owner)) {
            cpuidle_curr_governor = nullptr;
            return -EINVAL;
        }
        list_for_each_entry(dev, &cpuidle_detected_devices, device_list) {
            // A device the governor refuses stays out of idle entry.
            (void)cpuidle_enable_device(dev);
        }
        cpuidle_install_idle_handler();
        pr_info("cpuidle: using governor %s\n", gov->name);
    }
    return 0;
}

int cpuidle_register_governor(struct cpuidle_governor *gov)
{
    if (!gov || !gov->select)
        return -EINVAL;
    if (cpuidle_disabled())
        return -ENODEV;
    mutex_guard g(&cpuidle_lock);
    if (__cpuidle_find_governor(gov->name))
        return -EEXIST;
    list_add_tail(&gov->governor_list, &cpuidle_governors);
    // The comparison is strict: a governor rated 20 replaces one rated 10, while an equal rating
    // only joins the list.
    if (!cpuidle_curr_governor || cpuidle_curr_governor->rating < gov->rating)
        return cpuidle_switch_governor(gov);
    return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_governor);

} // extern "C"
