// The EDAC stub: the handler test in both modes, the error count, the
// reporting option's values, and the "edac" subsystem shared by its users.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/edac.h>
#include <tovra/errno.h>
#include <tovra/kobject.h>
#include "edac_stub.h"

KTEST(edac, handler_test_error_count_and_reporting_option)
{
    int saved_state = edac_op_state;
    edac_op_state = 1;
    atomic_add(2, &edac_handlers);
    KEXPECT_EQ(edac_handler_set(), 2);
    edac_op_state = EDAC_OPSTATE_POLL;
    KEXPECT_EQ(edac_handler_set(), 0, "polling mode takes no NMI");
    atomic_sub(2, &edac_handlers);
    edac_op_state = saved_state;

    int errors = edac_err_assert;
    edac_atomic_assert_error();
    KEXPECT_EQ(edac_err_assert, errors + 1);

    int saved = edac_report_status;
    struct {
        const char *value;
        int ret, status;
    } opts[] = {
        { "force", 0, EDAC_REPORTING_FORCE },
        { "bogus", 0, EDAC_REPORTING_FORCE },    // unchanged
        { "off", 0, EDAC_REPORTING_DISABLED },
        { "", -EINVAL, EDAC_REPORTING_DISABLED },
        { nullptr, -EINVAL, EDAC_REPORTING_DISABLED },
        { "on", 0, EDAC_REPORTING_ENABLED },
    };
    for (auto &o : opts) {
        KEXPECT_EQ(edac_detail::report_setup(o.value), o.ret, "%s", o.value ? o.value : "(none)");
        KEXPECT_EQ(edac_report_status, o.status, "%s", o.value ? o.value : "(none)");
    }
    edac_report_status = saved;
}

KTEST(edac, subsystem_lives_while_it_has_users)
{
    struct bus_type *a = edac_get_sysfs_subsys();
    KASSERT(a == &edac_subsys);
    KEXPECT(a->dev_root && !strcmp(dev_name(a->dev_root), "edac"));
    struct bus_type *b = edac_get_sysfs_subsys();
    KEXPECT(b == a);
    edac_put_sysfs_subsys();
    KEXPECT(edac_subsys.dev_root != nullptr, "one user left");
    edac_put_sysfs_subsys();
    KEXPECT(edac_subsys.dev_root == nullptr, "the last user removed it");
    // And it can be made again.
    KEXPECT(edac_get_sysfs_subsys() == &edac_subsys);
    edac_put_sysfs_subsys();
}
