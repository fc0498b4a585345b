#pragma once
// File handles of name_to_handle_at and open_by_handle_at: a header and a
// body of handle_bytes bytes that only the file system interprets.
#include <tovra/types.h>

#define MAX_HANDLE_SZ 128

struct file_handle {
    __u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[];
};

static_assert(sizeof(struct file_handle) == 8);
static_assert(__builtin_offsetof(struct file_handle, handle_type) == 4);
static_assert(__builtin_offsetof(struct file_handle, f_handle) == 8);
