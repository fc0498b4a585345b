// The persistent store: the end of the kernel log saved by a backend whose
// storage survives a restart, shown after the next boot as the files of the
// "pstore" file system.
#pragma once

#include <tovra/kmsg_dump.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/time.h>
#include <tovra/types.h>

struct module;

enum pstore_type_id {
    PSTORE_TYPE_DMESG = 0,
    PSTORE_TYPE_MCE = 1,
    PSTORE_TYPE_CONSOLE = 2,
    PSTORE_TYPE_FTRACE = 3,
    PSTORE_TYPE_PPC_RTAS = 4,
    PSTORE_TYPE_PPC_OF = 5,
    PSTORE_TYPE_PPC_COMMON = 6,
    PSTORE_TYPE_UNKNOWN = 255,
};

// flags: the backend's storage wears or is slow; write only what matters.
#define PSTORE_FLAGS_FRAGILE 1

// One backend, filled and owned by it.
struct pstore_info {
    struct module *owner;
    const char *name;
    raw_spinlock_t buf_lock;    // guards buf during dumps
    char *buf;
    size_t bufsize;
    struct mutex read_mutex;    // one read pass at a time
    int flags;
    int (*open)(struct pstore_info *psi);
    int (*close)(struct pstore_info *psi);
    // Size of the next record (> 0), or 0/negative at the end; *buf is the
    // backend's allocation, freed by the store.
    ssize_t (*read)(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time,
                    char **buf, bool *compressed, struct pstore_info *psi);
    int (*write)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
                 unsigned int part, int count, bool compressed, size_t size,
                 struct pstore_info *psi);
    int (*write_buf)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
                     unsigned int part, const char *buf, bool compressed, size_t size,
                     struct pstore_info *psi);
    int (*erase)(enum pstore_type_id type, u64 id, int count, struct timespec time,
                 struct pstore_info *psi);
    void *data;
};

extern "C" {
int pstore_register(struct pstore_info *psi);
bool pstore_cannot_block_path(enum kmsg_dump_reason reason);
}
