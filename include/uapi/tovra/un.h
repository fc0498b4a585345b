#pragma once
// Addresses of the local socket family as user space passes them.
#include <tovra/types.h>

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    u16 sun_family;                 // AF_UNIX
    char sun_path[UNIX_PATH_MAX];   // a path, or a zero byte then an abstract name
};

static_assert(sizeof(struct sockaddr_un) == 110);
static_assert(__builtin_offsetof(struct sockaddr_un, sun_path) == 2);
