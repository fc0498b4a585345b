#pragma once
// Which addresses are kernel text or data, and the kernel's exception table
// at start-up.
#include <tovra/types.h>

struct mutex;

extern "C" {
// Serialises every run-time change of kernel or module text.
extern struct mutex text_mutex;

// Sorts the kernel's exception table when the image was not sorted at
// build time. Start-up only.
void sort_main_extable(void);

// Core kernel text; start-up text too while the system boots.
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
// Core kernel text or module text.
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
// Also start-up text after start-up: saved traces may hold it.
int __kernel_text_address(unsigned long addr);
}
