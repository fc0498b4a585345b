// The interpreter's counting semaphores, locks and object caches.
#include "osl_internal.h"
#include <tovra/bug.h>
#include <tovra/sched.h>
#include <tovra/semaphore.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/time.h>

extern "C" {

// Maps the interpreter's service calls onto kernel semaphores, spinlocks and slab caches. Create
// calls pass the kernel object out as an opaque handle, written only on success, and later calls
// cast it back to its kernel type. A handle is valid from its create until its delete, and an
// object goes back to the cache it was acquired from.
acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *out_handle)
{
    auto *sem = (struct semaphore *)acpi_os_allocate_zeroed(sizeof(struct semaphore));
    if (!sem)
        return AE_NO_MEMORY;
    // With 0 initial units the first wait blocks until a signal arrives.
    sema_init(sem, (int)initial_units);
    *out_handle = sem;
    return AE_OK;
}

// A semaphore that tasks still sleep on is kept (and reported): freeing it
// would leave them waiting on freed memory.
acpi_status acpi_os_delete_semaphore(acpi_semaphore handle)
{
    auto *sem = (struct semaphore *)handle;
    if (!sem)
        return AE_BAD_PARAMETER;
    if (WARN_ON(!list_empty(&sem->wait_list)))
        return AE_ERROR;
    kfree(sem);
    return AE_OK;
}

// May sleep. One unit at a time.
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout)
{
    auto *sem = (struct semaphore *)handle;
    if (!sem || !units)
        return AE_BAD_PARAMETER;
    // Refused before anything is taken, so a caller never ends up holding part of a request.
    if (units > 1)
        return AE_SUPPORT;
    // The forever marker is tested before the conversion: taken as milliseconds, a u16 could wait
    // no longer than about 65 seconds.
    long jiffies = timeout == ACPI_WAIT_FOREVER ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies(timeout);
    // A failed wait has taken no unit, so the caller must not signal for it.
    if (down_timeout(sem, jiffies))
        return AE_TIME;
    return AE_OK;
}

// Any context.
acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units)
{
    auto *sem = (struct semaphore *)handle;
    if (!sem || !units)
        return AE_BAD_PARAMETER;
    if (units > 1)
        return AE_SUPPORT;
    up(sem);
    return AE_OK;
}

acpi_status acpi_os_create_lock(acpi_spinlock *out_handle)
{
    auto *lock = (spinlock_t *)acpi_os_allocate(sizeof(spinlock_t));
    if (!lock)
        return AE_NO_MEMORY;
    spin_lock_init(lock);
    *out_handle = lock;
    return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock handle)
{
    kfree(handle);
}

// The lock sleeps in this kernel: there are no interrupt flags to hand back.
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock handle)
{
    spin_lock((spinlock_t *)handle);
    return 0;
}

void acpi_os_release_lock(acpi_spinlock handle, acpi_cpu_flags)
{
    spin_unlock((spinlock_t *)handle);
}

acpi_status acpi_os_create_cache(const char *name, u16 size, u16, acpi_cache_t *cache)
{
    struct kmem_cache *c = kmem_cache_create(name, size, 0, 0, nullptr);
    if (!c)
        return AE_ERROR;
    *cache = c;
    return AE_OK;
}

// Gives back unused slabs only; live objects stay valid and the cache can still be used.
acpi_status acpi_os_purge_cache(acpi_cache_t cache)
{
    kmem_cache_shrink((struct kmem_cache *)cache);
    return AE_OK;
}

// The objects must all have been released first.
acpi_status acpi_os_delete_cache(acpi_cache_t cache)
{
    kmem_cache_destroy((struct kmem_cache *)cache);
    return AE_OK;
}

// Objects come zeroed, reused ones too. The allocation flags are asked for at each call.
void *acpi_os_acquire_object(acpi_cache_t cache)
{
    return kmem_cache_zalloc((struct kmem_cache *)cache, acpi_os_gfp());
}

acpi_status acpi_os_release_object(acpi_cache_t cache, void *object)
{
    kmem_cache_free((struct kmem_cache *)cache, object);
    return AE_OK;
}

}  // extern "C"
