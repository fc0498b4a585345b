// The EDAC state that stays in the kernel without any EDAC driver: the
// mode, the handler count, the error count, the reporting policy and the
// "edac" system subsystem.
#include <tovra/edac.h>
#include <tovra/device.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "edac_stub.h"

extern "C" {

int edac_op_state = -1;
EXPORT_SYMBOL_GPL(edac_op_state);
atomic_t edac_handlers = ATOMIC_INIT(0);
EXPORT_SYMBOL_GPL(edac_handlers);
int edac_err_assert;
EXPORT_SYMBOL_GPL(edac_err_assert);
int edac_report_status = EDAC_REPORTING_ENABLED;
EXPORT_SYMBOL_GPL(edac_report_status);

struct bus_type edac_subsys = {
    .name = "edac",
    .dev_name = "edac",
};
EXPORT_SYMBOL_GPL(edac_subsys);

atomic_t edac_subsys_valid = ATOMIC_INIT(0);
// Serialises the first user's registration against the last user's removal.
static DEFINE_MUTEX(edac_subsys_lock);

int edac_handler_set(void)
{
    if (edac_op_state == EDAC_OPSTATE_POLL)
        return 0;
    return atomic_read(&edac_handlers);
}
EXPORT_SYMBOL_GPL(edac_handler_set);

void edac_atomic_assert_error(void)
{
    edac_err_assert++;
}
EXPORT_SYMBOL_GPL(edac_atomic_assert_error);

struct bus_type *edac_get_sysfs_subsys(void)
{
    mutex_guard g(&edac_subsys_lock);
    if (atomic_read(&edac_subsys_valid) == 0) {
        if (subsys_system_register(&edac_subsys, nullptr)) {
            printk(KERN_ERR "Error registering toplevel EDAC sysfs dir\n");
            return nullptr;
        }
    }
    atomic_inc(&edac_subsys_valid);
    return &edac_subsys;
}
EXPORT_SYMBOL_GPL(edac_get_sysfs_subsys);

void edac_put_sysfs_subsys(void)
{
    mutex_guard g(&edac_subsys_lock);
    // An unbalanced put must not unregister what was never registered.
    if (atomic_read(&edac_subsys_valid) <= 0) {
        WARN_ON_ONCE(1);
        return;
    }
    if (atomic_dec_and_test(&edac_subsys_valid))
        bus_unregister(&edac_subsys);
}
EXPORT_SYMBOL_GPL(edac_put_sysfs_subsys);

} // extern "C"

namespace edac_detail {

int report_setup(const char *str)
{
    if (!str || !*str)
        return -EINVAL;
    if (!strncmp(str, "on", 2))
        edac_report_status = EDAC_REPORTING_ENABLED;
    else if (!strncmp(str, "off", 3))
        edac_report_status = EDAC_REPORTING_DISABLED;
    else if (!strncmp(str, "force", 5))
        edac_report_status = EDAC_REPORTING_FORCE;
    return 0;
}

} // namespace edac_detail

static int __init edac_report_option(char *str)
{
    edac_detail::report_setup(str);
    return 1;
}
__setup("edac_report=", edac_report_option);
