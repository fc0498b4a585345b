#pragma once
// The operating-system services the interpreter kit and the ACPI core call
// besides those of acpi.h and acpixf.h: the deferred-work queues and
// hot-plug work, counting semaphores, locks and object caches, the _OSI
// list, and the hooks run at bus initialisation.
#include <acpi/acpixf.h>
#include <tovra/workqueue.h>

extern "C" {

// General deferred work ("kacpid"), notify handlers ("kacpi_notify") and
// hot-plug work ("kacpi_hotplug", one item at a time in queueing order).
// Created by acpi_os_initialize1.
extern struct workqueue_struct *kacpid_wq;
extern struct workqueue_struct *kacpi_notify_wq;
extern struct workqueue_struct *kacpi_hotplug_wq;

typedef void (*acpi_hp_callback)(void *data, u32 src);

// Runs func(data, src) on the hot-plug queue after the general and notify
// work queued before it. May sleep (allocates).
acpi_status acpi_hotplug_execute(acpi_hp_callback func, void *data, u32 src);
// Queues a caller's own item on the hot-plug queue; false if it was queued.
bool acpi_queue_hotplug_work(struct work_struct *work);

// Maps the FADT's event and GPE blocks through the mapping cache; after
// the FADT is parsed.
acpi_status acpi_os_initialize(void);
acpi_status acpi_os_initialize1(void);
// One more user of a cached mapping covering the range, else NULL. May sleep.
void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size);

// Plain counting semaphores; timeouts in milliseconds, ACPI_WAIT_FOREVER
// waits without one. Waiting may sleep; signalling works in any context.
acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *out_handle);
acpi_status acpi_os_delete_semaphore(acpi_semaphore handle);
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units);

// Sleeping locks: the flags returned are always 0.
acpi_status acpi_os_create_lock(acpi_spinlock *out_handle);
void acpi_os_delete_lock(acpi_spinlock handle);
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock handle);
void acpi_os_release_lock(acpi_spinlock handle, acpi_cpu_flags flags);

// Slab caches of fixed-size objects, handed out zeroed.
acpi_status acpi_os_create_cache(const char *name, u16 size, u16 max_depth, acpi_cache_t *cache);
acpi_status acpi_os_purge_cache(acpi_cache_t cache);
acpi_status acpi_os_delete_cache(acpi_cache_t cache);
void *acpi_os_acquire_object(acpi_cache_t cache);
acpi_status acpi_os_release_object(acpi_cache_t cache, void *object);

}  // extern "C"
