#pragma once
// The firmware loader's cache of images around system sleep, for the
// loader and its tests.
#include <tovra/list.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

struct firmware_cache {
    spinlock_t lock;            // the buffer list and the drops that may free
    struct list_head head;
    int state;                  // 1 while caching around system sleep
    spinlock_t name_lock;       // fw_names
    struct list_head fw_names;  // of fw_cache_entry: images the cache holds a reference of
    struct delayed_work work;   // drops them some time after the sleep
    struct notifier_block pm_notify;
};

struct fw_cache_entry {
    struct list_head list;
    char name[];
};

extern "C" {
extern struct firmware_cache fw_cache;
// Before a sleep: the images of every device into the cache; after it: the
// cache emptied 10 seconds later.
int fw_pm_notify(struct notifier_block *nb, unsigned long mode, void *unused);
}
