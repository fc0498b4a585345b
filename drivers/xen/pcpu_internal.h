#pragma once
// The initial domain's physical-CPU objects (pcpu.cpp), for its tests.
#include <tovra/device.h>
#include <tovra/list.h>
#include <tovra/types.h>

struct pcpu {
    struct list_head list;      // on xen_pcpus, under xen_pcpu_lock
    struct device dev;          // "xen_cpu<cpu_id>"; its release frees the object
    u32 cpu_id;
    u32 flags;                  // XEN_PCPU_FLAGS_ONLINE
};

// The most CPUs a hypervisor's answers may claim; numbers at or past it
// are never queried.
#define XEN_PCPU_LIMIT 512u

extern "C" {
extern struct bus_type xen_pcpu_subsys;
// Brings the objects in step with the hypervisor's answers. Takes
// xen_pcpu_lock; may sleep. 0, or the failed query's error after every
// object was removed.
int xen_sync_pcpus(void);
// The hypervisor's number of the CPU with this ACPI id, or -ENODEV.
int xen_pcpu_id(u32 acpi_id);
void xen_pcpu_hotplug_sync(void);
// Start-up past the initial-domain check: binds the change report,
// registers the subsystem and synchronises; a failure undoes every step.
int xen_pcpu_start(void);
}
