#pragma once
// What the inode cache shares with its tests.
#include <tovra/fs.h>

extern "C" {
// Test-only: called by evict_inodes for an inode it found unused, before it
// takes the inode's i_lock.
extern void (*evict_inodes_unused_hook)(struct inode *inode);
}
