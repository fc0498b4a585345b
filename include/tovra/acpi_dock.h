#pragma once
// Docking stations, removable drive bays and battery bays: ACPI objects
// that the firmware docks (_DCK), locks (_LCK) and ejects (_EJ0), with the
// devices that depend on them (_EJD), each with a platform device "dock".
#include <acpi/acpi_bus.h>
#include <tovra/list.h>

// Station flags (the sysfs file "flags").
#define DOCK_DOCKING 0x00000001
#define DOCK_UNDOCKING 0x00000002
#define DOCK_IS_DOCK 0x00000010
#define DOCK_IS_ATA 0x00000020
#define DOCK_IS_BAT 0x00000040

// Station event kinds.
#define UNDOCK_EVENT 2
#define DOCK_EVENT 3

extern "C" {

struct platform_device;

struct dock_station {
    acpi_handle handle;
    unsigned long last_dock_time;
    u32 flags;
    struct list_head dependent_devices;
    struct list_head sibling;
    struct platform_device *dock_device;
};
static_assert(sizeof(struct dock_station) == 32, "the platform device's data");

struct acpi_dock_ops {
    acpi_notify_handler fixup;
    acpi_notify_handler handler;
    acpi_notify_handler uevent;
};

enum dock_callback_type {
    DOCK_CALL_HANDLER,
    DOCK_CALL_FIXUP,
    DOCK_CALL_UEVENT,
};

struct dock_dependent_device {
    struct list_head list;
    acpi_handle handle;
    const struct acpi_dock_ops *hp_ops;
    void *hp_context;
    unsigned int hp_refcount;
    void (*hp_release)(void *);
};

extern bool immediate_undock;

void acpi_dock_init(void);
int is_dock_device(acpi_handle handle);
int register_hotplug_dock_device(acpi_handle handle, const struct acpi_dock_ops *ops,
                                 void *context, void (*init)(void *), void (*release)(void *));
void unregister_hotplug_dock_device(acpi_handle handle);

// A station for one object as the boot-time search makes it: 0 or an error.
int dock_add(acpi_handle handle);
// The station made for `handle`, or NULL.
struct dock_station *acpi_find_dock_station(acpi_handle handle);

}  // extern "C"
