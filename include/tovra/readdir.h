#pragma once
// Directory listing: a file system's iterate operation walks a directory
// from ctx->pos and hands each entry to the caller's actor.
#include <tovra/types.h>
#include <uapi/tovra/dirent.h>

struct file;
struct dir_context;

// Returns 0 to go on, a negative error to stop. buf is the dir_context
// (the first member of every actor's state).
typedef int (*filldir_t)(void *buf, const char *name, int namlen, loff_t offset, u64 ino,
                         unsigned int d_type);

struct dir_context {
    const filldir_t actor;
    loff_t pos;         // a cookie chosen by the file system
};

// File type codes of the records: the file-type bits of the mode >> 12.
#define DT_UNKNOWN 0
#define DT_FIFO    1
#define DT_CHR     2
#define DT_DIR     4
#define DT_BLK     6
#define DT_REG     8
#define DT_LNK     10
#define DT_SOCK    12
#define DT_WHT     14

extern "C" {
int iterate_dir(struct file *file, struct dir_context *ctx);
// "." and ".." at positions 0 and 1; false when the consumer wants no more.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
}

// The entry at ctx->pos; false when the consumer wants no more.
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
                            unsigned int type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
