#pragma once
// Records of the directory-listing calls, packed by the kernel into user
// buffers (machine byte order).
#include <tovra/types.h>

struct tovra_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct tovra_dirent {
    unsigned long d_ino;
    unsigned long d_off;
    unsigned short d_reclen;
    char d_name[];      // then a 0 byte, padding, and the type in the last byte
};

struct old_tovra_dirent {
    unsigned long d_ino;
    unsigned long d_offset;
    unsigned short d_namlen;
    char d_name[];
};

static_assert(__builtin_offsetof(struct tovra_dirent64, d_reclen) == 16);
static_assert(__builtin_offsetof(struct tovra_dirent64, d_type) == 18);
static_assert(__builtin_offsetof(struct tovra_dirent64, d_name) == 19);
static_assert(__builtin_offsetof(struct tovra_dirent, d_name) == 10);
static_assert(__builtin_offsetof(struct old_tovra_dirent, d_name) == 10);
