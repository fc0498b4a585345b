#pragma once
#include <tovra/types.h>

#define MAX_CPIO_FILE_NAME 18

// A file found in an in-memory cpio archive: data points into the archive.
struct cpio_data {
    void *data;
    size_t size;
    char name[MAX_CPIO_FILE_NAME];  // the name after the searched path, cut to 17
};

extern "C" {
// Finds the first regular file whose name starts with path in the newc
// archive of len bytes at data. Sets *nextoff to the offset of the entry
// after it. Without a match (or on a malformed archive) data is NULL, size
// 0 and name empty. Never reads outside [data, data + len). Usable before
// any allocator or file system exists.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
