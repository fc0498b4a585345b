#pragma once
// Pieces of the capability rules that the host tests reach.
#include <tovra/capability.h>

namespace security_detail {

// Decodes size bytes of a "security.capability" value: 0, or -EINVAL for a
// short value, an unknown revision or a size that does not match it.
int decode_vfs_caps(const void *buf, int size, struct cpu_vfs_cap_data *cpu_caps);

} // namespace security_detail
