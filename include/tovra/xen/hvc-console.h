#pragma once
// Output to the Xen console before (and beside) the terminal driver.
#include <tovra/types.h>

struct console;

extern "C" {

extern struct console xenboot_console;

void xen_console_resume(void);
// Straight to the hypervisor's console; usable before any console exists.
void xen_raw_console_write(const char *str);
void xen_raw_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}

namespace xen_hvc {
// The boot console's ring half: "(early) ", then the text with each
// newline written as "\r\n", into the first console's ring if it exists.
void boot_ring_write(const char *text, unsigned len);
}
