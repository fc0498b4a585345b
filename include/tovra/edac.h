#pragma once
// What memory-error (EDAC) drivers and the NMI handler share, present
// even when no such driver is loaded.
#include <tovra/atomic.h>

struct bus_type;

#define EDAC_OPSTATE_POLL 0

#define EDAC_REPORTING_ENABLED  0
#define EDAC_REPORTING_DISABLED 1
#define EDAC_REPORTING_FORCE    2

extern "C" {
extern int edac_op_state;
extern atomic_t edac_handlers;
extern int edac_err_assert;
extern int edac_report_status;
extern struct bus_type edac_subsys;

// 0 in polling mode, else how many handlers are registered.
int edac_handler_set(void);
// From NMI context.
void edac_atomic_assert_error(void);
// The "edac" system subsystem, registered by its first user; none on failure.
struct bus_type *edac_get_sysfs_subsys(void);
void edac_put_sysfs_subsys(void);
}
