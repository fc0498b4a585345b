#pragma once

#include <tovra/pstore.h>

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
