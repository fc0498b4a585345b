#pragma once
// The file-system layer in one include: paths, mappings, inodes, dentries,
// super blocks, mounts, files, descriptor tables and the pieces built on
// them. The order lets each header embed the types of those before it.
#include <tovra/path.h>
#include <tovra/fs_mapping.h>
#include <tovra/fs_readahead.h>
#include <tovra/fs_inode.h>
#include <tovra/dcache.h>
#include <tovra/fs_iops.h>
#include <tovra/fs_attr.h>
#include <tovra/stat.h>
#include <tovra/fs_super.h>
#include <tovra/mount.h>
#include <tovra/fs_file.h>
#include <tovra/fs_lock.h>
#include <tovra/file.h>
#include <tovra/fdtable.h>
#include <tovra/fs_struct.h>
#include <tovra/libfs.h>
#include <tovra/cdev.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/poll.h>
#include <tovra/seq_file.h>
#include <tovra/binfmts.h>
