#pragma once
// debugfs: files and directories any kernel code can make for debugging,
// in one shared super block the kernel keeps mounted while an entry exists.
// Every creator returns the new dentry, or NULL on failure.
#include <tovra/types.h>
#include <tovra/compiler.h>

struct dentry;
struct file_operations;
struct seq_file;

extern "C" {

// A read-only byte range.
struct debugfs_blob_wrapper {
    void *data;
    unsigned long size;
};

struct debugfs_reg32 {
    const char *name;
    unsigned long offset;
};

struct debugfs_regset32 {
    const struct debugfs_reg32 *regs;
    int nregs;
    void __iomem *base;
};

// parent NULL means the debugfs root. fops NULL: reads end at once, writes
// are consumed.
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                   void *data, const struct file_operations *fops);
// The same in a directory whose i_mutex the caller holds (one that fills
// itself from its lookup); parent is not NULL.
struct dentry *debugfs_create_file_locked(const char *name, umode_t mode, struct dentry *parent,
                                          void *data, const struct file_operations *fops);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
                                      const char *target);
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry,
                              struct dentry *new_dir, const char *new_name);
// NULL and error pointers are ignored; a non-empty directory stays.
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);
bool debugfs_initialized(void);

// Typed files: the file shows and sets *value. A mode without write bits
// gives a read-only file, one without read bits a write-only file.
struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent,
                                 u8 *value);
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent,
                                  u16 *value);
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent,
                                  u32 *value);
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent,
                                  u64 *value);
struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent,
                                 u8 *value);
struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent,
                                  u16 *value);
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent,
                                  u32 *value);
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent,
                                  u64 *value);
struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent,
                                     size_t *value);
struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent,
                                       atomic_t *value);
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
                                   u32 *value);
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob);
struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
                                       struct debugfs_regset32 *regset);
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent,
                                        u32 *array, u32 elements);
// Returns the sum of the sequential-file print results (0: all fitted).
int debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs,
                         void __iomem *base, char *prefix);

} // extern "C"
