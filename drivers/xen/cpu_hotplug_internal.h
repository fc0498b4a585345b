#pragma once
// The "cpu" watch's callback, reached by the test image directly: the
// notifier that registers the watch runs in PV guests only.
#include <tovra/xen/xenbus.h>

namespace xen_cpu_hotplug {
void handle_vcpu_hotplug_event(struct xenbus_watch *watch, const char **vec, unsigned int len);
} // namespace xen_cpu_hotplug
