#pragma once
// The memory scaling of sysinfo, for its tests.
#include <uapi/tovra/sysinfo.h>

namespace sys_info_detail {
// Turns the eight memory figures from units of mem_unit bytes into bytes,
// with mem_unit 1, when total RAM plus swap in bytes fits in a long;
// otherwise leaves the record as it is.
void scale_to_bytes(struct sysinfo *info);
}
