#pragma once
// STANDIN(16): names of the path-walk side that the simple library and ramfs
// use before they land there.
struct inode_operations;

#ifndef NAME_MAX
#define NAME_MAX 255    // bytes of one path component
#endif

extern "C" {
extern const struct inode_operations page_symlink_inode_operations;
}
