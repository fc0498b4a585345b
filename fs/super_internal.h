#pragma once
// What the super-block code shares with its tests.
#include <tovra/fs.h>
#include <tovra/spinlock.h>
#include <tovra/idr.h>

extern "C" {
// Anonymous device numbers: the allocator, its lock and the search start.
extern struct ida unnamed_dev_ida;
extern spinlock_t unnamed_dev_lock;
extern int unnamed_dev_start;
// Test-only: called by get_anon_bdev with the number it took, before it
// checks it.
extern void (*get_anon_bdev_taken_hook)(int id);
}
