#pragma once
// An object's path pieces, shared by kobject_get_path and the hot-plug
// events, which build the path in the event's own buffer. Not for use
// outside lib/.
#include <tovra/kobject.h>

namespace kobject_detail {
// The path's length with its NUL; 0 when an object up the tree has no name.
size_t path_length(struct kobject *kobj);
// Fills path (length bytes, NUL included) from the end; false when a rename
// changed the lengths meanwhile.
bool fill_path(struct kobject *kobj, char *path, size_t length);
} // namespace kobject_detail
