#pragma once

#include <tovra/pstore.h>
#include <tovra/pause_point.h>

// A function-trace record is an array of these, after a leading remainder.
struct pstore_ftrace_record {
    unsigned long ip;
    unsigned long parent_ip;
    u32 cpu;
};
static_assert(sizeof(struct pstore_ftrace_record) == 12);

extern "C" {
extern struct pstore_info *psinfo;
extern unsigned long kmsg_bytes;
void pstore_set_kmsg_bytes(int bytes);
extern struct file_system_type pstore_fs_type;
void pstore_get_records(int quiet);
int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, const char *data,
                  bool compressed, size_t size, struct timespec time, struct pstore_info *psi);
bool pstore_is_mounted(void);
}

// Tests only: reached by a pass that holds its reference to the super block.
extern pause_point_of<> pstore_mkfile_pause;
