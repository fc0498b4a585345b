#pragma once
// Shared by the /proc/sys code and its tests.
struct ctl_table_header;
struct ctl_table;

extern "C" {
// Test-only: called by the /proc/sys directory walk for each entry it is
// about to list, with that entry's header in use.
extern void (*proc_sys_readdir_entry_hook)(struct ctl_table_header *head,
                                           struct ctl_table *entry);
}
