#pragma once
// Directory cookies: a stable number for a place in the file tree (the
// address of its dentry) that a profiler records and user space turns
// back into a path name. Cookies exist only while a user is registered.
#include <tovra/types.h>

struct path;
struct dcookie_user;

extern "C" {
// A handle, or NULL when out of memory.
struct dcookie_user *dcookie_register(void);
// The last user's leave releases every cookie and the paths they pin.
void dcookie_unregister(struct dcookie_user *user);
// 0, -EINVAL without a registered user, or -ENOMEM.
int get_dcookie(const struct path *path, unsigned long *cookie);
}
