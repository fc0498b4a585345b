#pragma once
// File handles inside the kernel: the handle body as the file systems see
// it, the operations a file system provides to encode and find objects,
// and the generic encoder and decoder.
#include <tovra/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

enum fid_type {
    FILEID_ROOT = 0,
    FILEID_INO32_GEN = 1,           // inode number and generation
    FILEID_INO32_GEN_PARENT = 2,    // the same and the parent directory's
    FILEID_INVALID = 255,           // too little room: the length needed is reported
};

struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        struct {
            u32 block;
            u16 partref;
            u16 parent_partref;
            u32 generation;
            u32 parent_block;
            u32 parent_generation;
        } udf;
        __u32 raw[0];
    };
};

struct export_operations {
    int (*encode_fh)(struct inode *inode, __u32 *fh, int *max_len, struct inode *parent);
    struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len,
                                   int fh_type);
    struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len,
                                   int fh_type);
    int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
    struct dentry *(*get_parent)(struct dentry *child);
    int (*commit_metadata)(struct inode *inode);
};

extern "C" {
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
                             struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
// A referenced dentry, or -ESTALE for an object that is gone, -EACCES for
// one without an acceptable name, or another error.
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
                                  int fileid_type,
                                  int (*acceptable)(void *, struct dentry *), void *context);
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name,
                      struct dentry *child);

// Decoders for file systems whose handles are 32-bit inode and generation
// words (types 1 and 2); get_inode finds the inode or returns NULL.
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
                                    int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
                                                               u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len,
                                    int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
                                                               u32 gen));
}
