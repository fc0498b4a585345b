// STANDIN(17): weak stand-ins for the tables and variables other areas own,
// until theirs are on the integration branch.
#include <tovra/sysctl.h>
#include "sysctl_internal.h"

extern "C" {
// STANDIN(17): klog's random_table (drivers/char/random.cpp).
__attribute__((weak)) struct ctl_table random_table[] = { {} };
// STANDIN(17): klog's dmesg_restrict.
__attribute__((weak)) int dmesg_restrict;
}
