#pragma once
// The debugfs directory "x86" for processor-level debugging files.
struct dentry;

extern "C" {
// NULL until the level-3 init call made it.
extern struct dentry *arch_debugfs_dir;
}
