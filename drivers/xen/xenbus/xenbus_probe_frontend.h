#pragma once
// The front-end bus's waits, for the test image: their intervals, the
// reset of devices a previous kernel left connected, and the boot wait.
#include <tovra/jiffies.h>

struct xenbus_driver;

// Set by the late boot wait: from then on each new front-end driver waits
// for its devices.
extern "C" bool ready_to_wait_for_devices;

namespace xenbus_fe {

// Jiffies: a boot-wait poll, one 5-second step of its limits and its
// progress line, and the longest wait for a back end's state while
// resetting. Tests shorten them; the printed seconds stay nominal.
struct wait_timing {
    unsigned long poll;
    unsigned long step;
    unsigned long backend;
};
extern wait_timing timing;
constexpr wait_timing default_timing = { HZ / 10, 5 * HZ, 5 * HZ };

// Resets every device/CLASS/ID left Connected or Closed (HVM start-up);
// check_frontend does one. Both wait for the back end's answers.
void reset_state();
void check_frontend(const char *cls, const char *dev);
// The wait for devices to connect; drv limits it to that driver's.
void wait_for_devices(struct xenbus_driver *drv);
// The late boot wait: -ENODEV when the guest has no paravirtual devices,
// else it enables the drivers' waits and waits for every device.
int boot_wait();

} // namespace xenbus_fe
