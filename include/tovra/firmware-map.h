#pragma once
// The firmware's memory map as handed over at boot, for /sys/firmware/memmap.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kobject.h>

extern "C" {

struct firmware_map_entry {
    u64 start;                  // first byte
    u64 end;                    // last byte
    const char *type;
    struct list_head list;      // in map_entries (or map_entries_bootmem once released)
    struct kobject kobj;
};

// `end` is exclusive.
int firmware_map_add_early(u64 start, u64 end, const char *type);
int firmware_map_add_hotplug(u64 start, u64 end, const char *type);
int firmware_map_remove(u64 start, u64 end, const char *type);

extern struct list_head map_entries;

} // extern "C"
