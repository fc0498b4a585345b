#pragma once
// System-call numbers of the i386 interface (int 0x80 and SYSENTER). The
// table grows with the subsystems that implement the calls.
#define __NR_restart_syscall 0
#define __NR_exit            1
#define __NR_fork            2
#define __NR_read            3
#define __NR_write           4
#define __NR_open            5
#define __NR_close           6
#define __NR_waitpid         7
#define __NR_execve          11
#define __NR_getpid          20
#define __NR_kill            37
#define __NR_brk             45
#define __NR_ioctl           54
#define __NR_reboot          88
#define __NR_syslog          103
#define __NR_uname           122
#define __NR_clone           120
#define __NR_nanosleep       162
#define __NR_exit_group      252
#define NR_syscalls          353
