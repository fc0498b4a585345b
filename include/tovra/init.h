#pragma once
#include <tovra/compiler.h>

// Start-up code and data: freed once the init calls have run.
#define __init          __section(".init.text") __cold
#define __initdata      __section(".init.data")
#define __initconst     __section(".init.rodata")
#define __exit          __section(".exit.text") __cold
#define __exitdata      __section(".exit.data")
// Code that loaded modules still call after start-up.
#define __init_or_module
#define __head          __section(".head.text")
#define __read_mostly   __section(".data..read_mostly")
#define __page_aligned_data __section(".data..page_aligned") __aligned(4096)
#define __page_aligned_bss  __section(".bss..page_aligned") __aligned(4096)
#define __initcall_section(level) __section(".initcall" level ".init")

#ifndef __ASSEMBLER__
#ifdef TOVRA_HOST
#undef __init
#undef __initdata
#undef __initconst
#undef __exit
#undef __exitdata
#undef __read_mostly
#define __init
#define __initdata
#define __initconst
#define __exit
#define __exitdata
#define __read_mostly
#endif

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

// Init calls run in levels: early, then 0 (core) to 7 (late); the
// "sync" calls of level 5 and then the root-file-system calls run at its end.
#define __define_initcall(fn, id) \
    static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define early_initcall(fn)     __define_initcall(fn, early)
#define pure_initcall(fn)      __define_initcall(fn, 0)
#define core_initcall(fn)      __define_initcall(fn, 1)
#define postcore_initcall(fn)  __define_initcall(fn, 2)
#define arch_initcall(fn)      __define_initcall(fn, 3)
#define subsys_initcall(fn)    __define_initcall(fn, 4)
#define fs_initcall(fn)        __define_initcall(fn, 5)
#define fs_initcall_sync(fn)   __define_initcall(fn, 5s)
#define rootfs_initcall(fn)    __define_initcall(fn, rootfs)
#define device_initcall(fn)    __define_initcall(fn, 6)
#define late_initcall(fn)      __define_initcall(fn, 7)
// After every late call: the last disks exist.
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define __initcall(fn)         device_initcall(fn)
#define module_init(fn)        device_initcall(fn)
#define module_exit(fn)        static exitcall_t __exitcall_##fn __used __section(".exitcall.exit") = fn

// Boot options handled by a function: "str" takes the text after it.
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};
static_assert(sizeof(struct obs_kernel_param) == 12);

#define __setup_param(str, unique_id, fn, early)                                \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;  \
    static const struct obs_kernel_param __setup_##unique_id __used               \
        __section(".init.setup") __aligned(4) = { __setup_str_##unique_id, fn, early }
#define __setup(str, fn)       __setup_param(str, fn, fn, 0)
#define early_param(str, fn)   __setup_param(str, fn, fn, 1)

extern "C" {
extern char boot_command_line[];
extern char *saved_command_line;
extern initcall_t __con_initcall_start[], __con_initcall_end[];
void parse_early_param(void);
void parse_early_options(char *cmdline);
extern bool initcall_debug;
// Runs one init call (or a module's init); repairs and reports a call that
// left preemption or interrupts off.
int do_one_initcall(initcall_t fn);
extern bool early_boot_irqs_disabled;
extern enum system_states { SYSTEM_BOOTING, SYSTEM_RUNNING, SYSTEM_HALT,
                            SYSTEM_POWER_OFF, SYSTEM_RESTART, SYSTEM_SUSPEND } system_state;
}
#define COMMAND_LINE_SIZE 2048
#endif
