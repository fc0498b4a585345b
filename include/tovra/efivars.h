#pragma once
// The kernel's one gateway to the firmware's variables: a registered back
// end, one lock over every call into it, and the list its user keeps.
#include <tovra/efi.h>
#include <tovra/kobject.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

extern "C" {

struct efivar_entry {
    struct efi_variable var;
    struct list_head list;
    struct kobject kobj;
    bool scanning;
    bool deleting;
};

struct efivar_operations {
    efi_get_variable_t *get_variable;
    efi_get_next_variable_t *get_next_variable;
    efi_set_variable_t *set_variable;
    efi_status_t (*query_variable_store)(u32 attributes, unsigned long size);
};

struct efivars {
    spinlock_t lock;        // serialises every firmware call and list change
    struct kset *kset;
    struct kobject *kobject;
    const struct efivar_operations *ops;
};

extern bool efivar_wq_enabled;
extern struct work_struct efivar_work;

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops,
                     struct kobject *kobject);
int efivars_unregister(struct efivars *efivars);
struct kobject *efivars_kobject(void);

int efivar_init(int (*func)(efi_char16_t *, struct efi_guid_t, unsigned long, void *), void *data,
                bool atomic, bool duplicates, struct list_head *head);
void efivar_entry_add(struct efivar_entry *entry, struct list_head *head);
void efivar_entry_remove(struct efivar_entry *entry);
// The caller holds the lock.
struct efivar_entry *efivar_entry_find(efi_char16_t *name, struct efi_guid_t guid,
                                       struct list_head *head, bool remove);
int efivar_entry_size(struct efivar_entry *entry, unsigned long *size);
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
                     struct list_head *head);
// Validated write, then the new size. -ENOENT when the write deleted the
// variable: the entry has then left its list.
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size,
                              void *data, bool *set);
int efivar_entry_set_safe(efi_char16_t *name, struct efi_guid_t vendor, u32 attributes, bool block,
                          unsigned long size, void *data);
int __efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_delete(struct efivar_entry *entry);
void efivar_entry_iter_begin(void);
void efivar_entry_iter_end(void);
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
                        void *data, struct efivar_entry **prev);
int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head, void *data);
bool efivar_run_worker(void);
int efi_status_to_err(efi_status_t status);

} // extern "C"
