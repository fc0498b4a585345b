#pragma once
// The fixed high page's mode, for the in-kernel tests.
namespace vdso32 {
// Maps (compat) or unmaps the fixed high page unless it is already so.
void map_compat_vdso(int compat);
// The mode the page was last set to.
int mapped_compat();
} // namespace vdso32
