// The EFI variable layer: the registered back end, the lock over every
// call into the firmware's variable services, enumeration, get, set and
// delete.
#include <tovra/efivars.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ucs2_string.h>

extern "C" {
// Passes variable requests to the one registered back end, holding that back end's spinlock with
// interrupts off around its get, set, query and enumeration calls. efivars_register has to run
// first, because lock() and the operations go through __efivars without a null test. Entries and
// list heads belong to the callers: this layer links, unlinks and searches them under the same
// lock but never frees them. Functions with two leading underscores, and efivar_entry_find, expect
// the lock to be held already, while efivar_entry_add, efivar_entry_get and their like take it and
// would deadlock under it. The flag here drops to false when enumeration meets a repeated name,
// and efivar_run_worker then queues nothing.
bool efivar_wq_enabled = true;
// This layer only queues the work item, so its user has to initialise it before the first
// efivar_run_worker call.
struct work_struct efivar_work;
}

extern "C" {

// Null until a back end registers and again after it unregisters. The lock, the operations and the
// kobject are all reached through it.
struct efivars *__efivars;

} // extern "C"

namespace {

// Without a storage query firmware writes up to this size are let through.
constexpr unsigned long EFI_MAX_UNCHECKED_SIZE = 65536;
// Counted in bytes, not units: 1024 bytes hold 512 UCS-2 units, terminator included.
constexpr unsigned long NAME_BYTES = 1024;

spinlock_t *lock()
{
    return &__efivars->lock;
}

void assert_locked()
{
    // Proves only that somebody holds the lock, not that the caller does, and warns once at most.
    WARN_ON_ONCE(!spin_is_locked(lock()));
}

unsigned long name_bytes(const efi_char16_t *name)
{
    // The terminator is added because the store keeps it with the name: "BootNext" counts 16 + 2 =
    // 18 bytes.
    return ucs2_strsize(name, NAME_BYTES) + sizeof(efi_char16_t);
}

} // namespace

extern "C" {

static efi_status_t check_var_size(u32 attributes, unsigned long data_size, const efi_char16_t *name)
{
    const struct efivar_operations *fops = __efivars->ops;
    // efivar_entry_set_get_size takes this code as leave to fall back on a fixed size limit, so it
    // must stay distinct from a refusal by the store.
    if (!fops->query_variable_store)
        return EFI_UNSUPPORTED;
    // The data size is the caller's: a sum that wraps would ask the
    // store about a few bytes.
    const unsigned long nb = name_bytes(name);
    if (data_size > ~0ul - nb)
        return EFI_OUT_OF_RESOURCES;
    // For "BootNext" with 100 bytes of data the store is asked about 118 bytes.
    return fops->query_variable_store(attributes, data_size + nb);
}

} // extern "C"

namespace {

// Same name (size and units) and same GUID.
bool entry_matches(const struct efivar_entry *entry, const efi_char16_t *name,
                   unsigned long strsize, const struct efi_guid_t *guid)
{
    // Sizes are compared first, so "Boot" (8 bytes) does not match "BootNext" (16 bytes) through a
    // shared prefix. strsize leaves the terminator out and must come from ucs2_strsize with the
    // same limit.
    return ucs2_strsize(entry->var.VariableName, NAME_BYTES) == strsize &&
           !memcmp(name, entry->var.VariableName, strsize) &&
           !memcmp(guid, &entry->var.VendorGuid, sizeof(*guid));
}

bool variable_is_present(efi_char16_t *name, struct efi_guid_t *vendor, struct list_head *head)
{
    unsigned long strsize = ucs2_strsize(name, NAME_BYTES);
    struct efivar_entry *entry;
    list_for_each_entry(entry, head, list)
        if (entry_matches(entry, name, strsize, vendor))
            return true;
    return false;
}

// The name's size up to its first zero unit, terminator counted, at most
// what the firmware reported.
unsigned long var_name_strnsize(const efi_char16_t *name, unsigned long name_size)
{
    unsigned long len = 0;
    // The bound is tested before the unit is read, so a name without a zero unit ends the loop at
    // name_size / 2.
    while (len < name_size / sizeof(efi_char16_t) && name[len])
        len++;
    // "Boot0000" reported as 1024 bytes gives 8 units and so 18 bytes. With no zero unit found,
    // the extra terminator is cut off again by the minimum.
    return min(name_size, (len + 1) * sizeof(efi_char16_t));
}

void dup_variable_bug(const efi_char16_t *name, const struct efi_guid_t *vendor,
                      unsigned long len16)
{
    char s8[NAME_BYTES / 2 + 1];
    unsigned long i = 0;
    // Stops at the zero unit, which len16 may include, and keeps one byte free for the NUL. Units
    // are cut to their low byte, which is enough for a log line.
    for (; i < len16 && i < sizeof(s8) - 1 && name[i]; i++)
        s8[i] = (char)name[i];
    s8[i] = '\0';
    pr_warn("efivars: duplicate variable: %s-%pUl\n", s8, vendor);
}

} // namespace

extern "C" {

// Folds firmware codes into errno values. EFI_BUFFER_TOO_SMALL and EFI_UNSUPPORTED have no case
// and become -EINVAL, so callers that expect either one test for it before converting.
int efi_status_to_err(efi_status_t status)
{
    switch (status) {
    case EFI_SUCCESS:
        return 0;
    case EFI_DEVICE_ERROR:
        return -EIO;
    case EFI_WRITE_PROTECTED:
        return -EROFS;
    case EFI_OUT_OF_RESOURCES:
        return -ENOSPC;
    case EFI_NOT_FOUND:
        return -ENOENT;
    case EFI_SECURITY_VIOLATION:
        return -EACCES;
    default:
        return -EINVAL;
    }
}

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops,
                     struct kobject *kobject)
{
    spin_lock_init(&efivars->lock);
    efivars->ops = ops;
    efivars->kobject = kobject;
    // Stored last, after the lock and operations it leads to have been filled in.
    __efivars = efivars;
    return 0;
}
EXPORT_SYMBOL_GPL(efivars_register);

int efivars_unregister(struct efivars *efivars)
{
    if (!__efivars) {
        pr_err("efivars not registered\n");
        return -EINVAL;
    }
    // Only the back end that is registered may take itself out; another one leaves the
    // registration untouched.
    if (__efivars != efivars)
        return -EINVAL;
    __efivars = nullptr;
    return 0;
}
EXPORT_SYMBOL_GPL(efivars_unregister);

struct kobject *efivars_kobject(void)
{
    return __efivars ? __efivars->kobject : nullptr;
}
EXPORT_SYMBOL_GPL(efivars_kobject);

// Returns false when enumeration has switched the worker off, and also when the work was already
// queued.
bool efivar_run_worker(void)
{
    if (efivar_wq_enabled)
        return schedule_work(&efivar_work);
    return false;
}
EXPORT_SYMBOL_GPL(efivar_run_worker);

// Walks the firmware's names and hands each to func until the firmware has no more, func returns
// nonzero, or a name repeats. With atomic set, func runs under the lock and must neither sleep nor
// call anything that takes it, such as efivar_entry_add. Without it, the lock is dropped around
// func. head is read only when duplicates is set. The result is func's last value, so a firmware
// error or a repeated name ends the walk with 0.
int efivar_init(int (*func)(efi_char16_t *, struct efi_guid_t, unsigned long, void *), void *data,
                bool atomic, bool duplicates, struct list_head *head)
{
    const struct efivar_operations *ops = __efivars->ops;
    // Zeroed because an empty name asks the firmware for its first variable. Allocated before the
    // lock is taken, since GFP_KERNEL may sleep.
    auto *variable_name = static_cast<efi_char16_t *>(kzalloc(NAME_BYTES, GFP_KERNEL));
    if (!variable_name) {
        pr_err("efivars: Memory allocation failed.\n");
        return -ENOMEM;
    }
    struct efi_guid_t vendor_guid;
    int err = 0;
    spin_lock_irq(lock());
    // The firmware continues from the name and GUID it last returned.
    for (;;) {
        // Reset on each round because the call overwrites it with the size of the name returned.
        unsigned long variable_name_size = NAME_BYTES;
        efi_status_t status = ops->get_next_variable(&variable_name_size, variable_name, &vendor_guid);
        if (status == EFI_NOT_FOUND)
            break;
        if (status != EFI_SUCCESS) {
            pr_warn("efivars: get_next_variable: status=%lx\n", status);
            break;
        }
        // The reported size is capped to the buffer before it bounds the scan for the terminator.
        variable_name_size = var_name_strnsize(variable_name, min(variable_name_size, NAME_BYTES));
        // The list is read under the lock that its changes take.
        bool repeated = duplicates && variable_is_present(variable_name, &vendor_guid, head);
        if (!atomic)
            spin_unlock_irq(lock());
        bool stop = false;
        if (repeated) {
            dup_variable_bug(variable_name, &vendor_guid, variable_name_size / 2);
            // Firmware that repeats a name may never report the end, so the walk stops here and
            // the worker is kept from starting further ones.
            efivar_wq_enabled = false;
            stop = true;
        } else {
            err = func(variable_name, vendor_guid, variable_name_size, data);
            stop = err != 0;
        }
        // Taken again even when stopping, because the unlock after the loop expects the lock held
        // on every way out.
        if (!atomic)
            spin_lock_irq(lock());
        if (stop)
            break;
    }
    spin_unlock_irq(lock());
    kfree(variable_name);
    return err;
}
EXPORT_SYMBOL_GPL(efivar_init);

void efivar_entry_add(struct efivar_entry *entry, struct list_head *head)
{
    spin_lock_irq(lock());
    list_add(&entry->list, head);
    spin_unlock_irq(lock());
}
EXPORT_SYMBOL_GPL(efivar_entry_add);

void efivar_entry_remove(struct efivar_entry *entry)
{
    spin_lock_irq(lock());
    list_del(&entry->list);
    spin_unlock_irq(lock());
}
EXPORT_SYMBOL_GPL(efivar_entry_remove);

// For callers that already hold the lock: unlinks the entry and returns with the lock released, so
// they must not unlock again.
static void efivar_entry_list_del_unlock(struct efivar_entry *entry)
{
    assert_locked();
    list_del(&entry->list);
    spin_unlock_irq(lock());
}

// Deletes the variable in the firmware only. The entry stays on its list, and the caller, who
// holds the lock, has to unlink it.
int __efivar_entry_delete(struct efivar_entry *entry)
{
    assert_locked();
    efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName,
                                                       &entry->var.VendorGuid, 0, 0, nullptr);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(__efivar_entry_delete);

int efivar_entry_delete(struct efivar_entry *entry)
{
    spin_lock_irq(lock());
    // Zero attributes and zero size are how SetVariable is told to delete.
    efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName,
                                                       &entry->var.VendorGuid, 0, 0, nullptr);
    // A variable the firmware no longer has counts as deleted, or its stale entry could never
    // leave the list. After any other error the entry stays linked.
    if (!(status == EFI_SUCCESS || status == EFI_NOT_FOUND)) {
        spin_unlock_irq(lock());
        return efi_status_to_err(status);
    }
    efivar_entry_list_del_unlock(entry);
    return 0;
}
EXPORT_SYMBOL_GPL(efivar_entry_delete);

// With head given, this creates only: a name already on that list yields -EEXIST. Search and write
// share one hold of the lock, so no entry can be linked between them. The new entry is not linked
// here.
int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
                     struct list_head *head)
{
    efi_char16_t *name = entry->var.VariableName;
    struct efi_guid_t vendor = entry->var.VendorGuid;
    spin_lock_irq(lock());
    if (head && efivar_entry_find(name, vendor, head, false)) {
        spin_unlock_irq(lock());
        return -EEXIST;
    }
    efi_status_t status = __efivars->ops->set_variable(name, &vendor, attributes, size, data);
    spin_unlock_irq(lock());
    return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(efivar_entry_set);

// For contexts that may not wait: with block false a busy lock gives -EBUSY at once. Interrupt
// state is saved and restored because the caller may have interrupts off already. A back end
// without a storage query is refused, as the size could not be checked.
int efivar_entry_set_safe(efi_char16_t *name, struct efi_guid_t vendor, u32 attributes, bool block,
                          unsigned long size, void *data)
{
    const struct efivar_operations *ops = __efivars->ops;
    if (!ops->query_variable_store)
        return -ENOSYS;
    unsigned long flags;
    if (!block) {
        if (!spin_trylock_irqsave(lock(), flags))
            return -EBUSY;
    } else {
        spin_lock_irqsave(lock(), flags);
    }
    // Every refusal by the query, whatever its code, reaches the caller as -ENOSPC.
    if (check_var_size(attributes, size, name) != EFI_SUCCESS) {
        spin_unlock_irqrestore(lock(), flags);
        return -ENOSPC;
    }
    efi_status_t status = ops->set_variable(name, &vendor, attributes, size, data);
    spin_unlock_irqrestore(lock(), flags);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(efivar_entry_set_safe);

// Searches under the caller's lock. With remove set, an entry being scanned is only marked
// deleting and stays linked, so the caller must check that mark before freeing what is returned.
struct efivar_entry *efivar_entry_find(efi_char16_t *name, struct efi_guid_t guid,
                                       struct list_head *head, bool remove)
{
    assert_locked();
    unsigned long strsize = ucs2_strsize(name, NAME_BYTES);
    struct efivar_entry *entry;
    // Needed because after a full pass entry is not null but computed from the list head itself.
    bool found = false;
    list_for_each_entry(entry, head, list) {
        if (entry_matches(entry, name, strsize, &guid)) {
            found = true;
            break;
        }
    }
    if (!found)
        return nullptr;
    if (remove) {
        if (entry->scanning)
            entry->deleting = true;
        else
            list_del(&entry->list);
    }
    return entry;
}
EXPORT_SYMBOL_GPL(efivar_entry_find);

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size)
{
    *size = 0;
    spin_lock_irq(lock());
    efi_status_t status = __efivars->ops->get_variable(entry->var.VariableName,
                                                       &entry->var.VendorGuid, nullptr, size,
                                                       nullptr);
    spin_unlock_irq(lock());
    // Asking with size 0 and no buffer makes the firmware answer "too small" and fill in the real
    // size, so that code is the success here.
    if (status != EFI_BUFFER_TOO_SMALL)
        return efi_status_to_err(status);
    return 0;
}
EXPORT_SYMBOL_GPL(efivar_entry_size);

// *size carries the buffer's capacity in and the data's size out. This form lets a caller join
// several steps under one hold of the lock.
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
    assert_locked();
    efi_status_t status = __efivars->ops->get_variable(entry->var.VariableName,
                                                       &entry->var.VendorGuid, attributes, size,
                                                       data);
    return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(__efivar_entry_get);

int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
    spin_lock_irq(lock());
    efi_status_t status = __efivars->ops->get_variable(entry->var.VariableName,
                                                       &entry->var.VendorGuid, attributes, size,
                                                       data);
    spin_unlock_irq(lock());
    return efi_status_to_err(status);
}
EXPORT_SYMBOL_GPL(efivar_entry_get);

// Validates, writes, then reads the new size back under the same hold of the lock. *set tells a
// failed write from a failure after it: -ENOENT with *set true means the write removed the
// variable and the entry is already unlinked.
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size,
                              void *data, bool *set)
{
    const struct efivar_operations *ops = __efivars->ops;
    efi_char16_t *name = entry->var.VariableName;
    struct efi_guid_t *vendor = &entry->var.VendorGuid;
    *set = false;
    if (!efivar_validate(&entry->var, static_cast<u8 *>(data), *size))
        return -EINVAL;
    spin_lock_irq(lock());
    // Without a storage query only small writes are let through.
    efi_status_t status = check_var_size(attributes, *size, name);
    if (status != EFI_SUCCESS) {
        if (status != EFI_UNSUPPORTED) {
            spin_unlock_irq(lock());
            return efi_status_to_err(status);
        }
        // Exactly 65536 bytes still pass; 65537 do not.
        if (*size > EFI_MAX_UNCHECKED_SIZE) {
            spin_unlock_irq(lock());
            return -ENOSPC;
        }
    }
    status = ops->set_variable(name, vendor, attributes, *size, data);
    if (status != EFI_SUCCESS) {
        spin_unlock_irq(lock());
        return efi_status_to_err(status);
    }
    *set = true;
    // Writing may delete the variable (an empty append, for instance).
    *size = 0;
    status = ops->get_variable(name, vendor, nullptr, size, nullptr);
    if (status == EFI_NOT_FOUND) {
        // The entry has left the list: the caller must hear of it, or it
        // would unlink the entry a second time.
        efivar_entry_list_del_unlock(entry);
        return -ENOENT;
    }
    spin_unlock_irq(lock());
    // EFI_BUFFER_TOO_SMALL is the usual answer to the zero-size query and means *size now holds
    // the new length.
    if (status && status != EFI_BUFFER_TOO_SMALL)
        return efi_status_to_err(status);
    return 0;
}
EXPORT_SYMBOL_GPL(efivar_entry_set_get_size);

void efivar_entry_iter_begin(void)
{
    spin_lock_irq(lock());
}
EXPORT_SYMBOL_GPL(efivar_entry_iter_begin);

void efivar_entry_iter_end(void)
{
    spin_unlock_irq(lock());
}
EXPORT_SYMBOL_GPL(efivar_entry_iter_end);

// Calls func on each entry until it returns nonzero. With prev, the stopping entry is kept and the
// next call resumes behind it: stopping at B in A, B, C makes the next call start at C. After a
// pass that returns 0, *prev must not be used as an entry.
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
                        void *data, struct efivar_entry **prev)
{
    assert_locked();
    struct efivar_entry *entry, *n;
    int err = 0;
    if (!prev || !*prev) {
        // The successor is fetched before func runs, so func may unlink its entry. It must use
        // list_del, as efivar_entry_remove would wait for the lock already held.
        list_for_each_entry_safe(entry, n, head, list) {
            err = func(entry, data);
            if (err)
                break;
        }
        if (prev)
            *prev = entry;
        return err;
    }
    entry = *prev;
    list_for_each_entry_safe_continue(entry, n, head, list) {
        err = func(entry, data);
        if (err)
            break;
    }
    *prev = entry;
    return err;
}
EXPORT_SYMBOL_GPL(__efivar_entry_iter);

int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data)
{
    efivar_entry_iter_begin();
    int err = __efivar_entry_iter(func, head, data, nullptr);
    efivar_entry_iter_end();
    return err;
}
EXPORT_SYMBOL_GPL(efivar_entry_iter);

} // extern "C"
