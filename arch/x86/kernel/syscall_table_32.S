/*
 * The system-call table, indexed by number. A slot whose handler is not
 * built names a weak alias of sys_ni_syscall, so the subsystem that
 * implements the call only defines it. Written by tools/gen_syscalls.py.
 */
#include <uapi/tovra/unistd.h>

.macro SLOT nr, name
  .if . - sys_call_table <> \nr * 4
  .error "system-call slot out of order"
  .endif
        .long   \name
.endm

.macro WEAK name
        .weak   \name
        .set    \name, sys_ni_syscall
.endm

WEAK sys_restart_syscall
WEAK sys_exit
WEAK sys_fork
WEAK sys_read
WEAK sys_write
WEAK sys_open
WEAK sys_close
WEAK sys_waitpid
WEAK sys_creat
WEAK sys_link
WEAK sys_unlink
WEAK sys_execve
WEAK sys_chdir
WEAK sys_time
WEAK sys_mknod
WEAK sys_chmod
WEAK sys_lchown16
WEAK sys_stat
WEAK sys_lseek
WEAK sys_getpid
WEAK sys_mount
WEAK sys_oldumount
WEAK sys_setuid16
WEAK sys_getuid16
WEAK sys_stime
WEAK sys_ptrace
WEAK sys_alarm
WEAK sys_fstat
WEAK sys_pause
WEAK sys_utime
WEAK sys_access
WEAK sys_nice
WEAK sys_sync
WEAK sys_kill
WEAK sys_rename
WEAK sys_mkdir
WEAK sys_rmdir
WEAK sys_dup
WEAK sys_pipe
WEAK sys_times
WEAK sys_brk
WEAK sys_setgid16
WEAK sys_getgid16
WEAK sys_signal
WEAK sys_geteuid16
WEAK sys_getegid16
WEAK sys_acct
WEAK sys_umount
WEAK sys_ioctl
WEAK sys_fcntl
WEAK sys_setpgid
WEAK sys_olduname
WEAK sys_umask
WEAK sys_chroot
WEAK sys_ustat
WEAK sys_dup2
WEAK sys_getppid
WEAK sys_getpgrp
WEAK sys_setsid
WEAK sys_sigaction
WEAK sys_sgetmask
WEAK sys_ssetmask
WEAK sys_setreuid16
WEAK sys_setregid16
WEAK sys_sigsuspend
WEAK sys_sigpending
WEAK sys_sethostname
WEAK sys_setrlimit
WEAK sys_old_getrlimit
WEAK sys_getrusage
WEAK sys_gettimeofday
WEAK sys_settimeofday
WEAK sys_getgroups16
WEAK sys_setgroups16
WEAK sys_old_select
WEAK sys_symlink
WEAK sys_lstat
WEAK sys_readlink
WEAK sys_uselib
WEAK sys_swapon
WEAK sys_reboot
WEAK sys_old_readdir
WEAK sys_old_mmap
WEAK sys_munmap
WEAK sys_truncate
WEAK sys_ftruncate
WEAK sys_fchmod
WEAK sys_fchown16
WEAK sys_getpriority
WEAK sys_setpriority
WEAK sys_statfs
WEAK sys_fstatfs
WEAK sys_ioperm
WEAK sys_socketcall
WEAK sys_syslog
WEAK sys_setitimer
WEAK sys_getitimer
WEAK sys_newstat
WEAK sys_newlstat
WEAK sys_newfstat
WEAK sys_uname
WEAK sys_iopl
WEAK sys_vhangup
WEAK sys_vm86old
WEAK sys_wait4
WEAK sys_swapoff
WEAK sys_sysinfo
WEAK sys_ipc
WEAK sys_fsync
WEAK sys_sigreturn
WEAK sys_clone
WEAK sys_setdomainname
WEAK sys_newuname
WEAK sys_modify_ldt
WEAK sys_adjtimex
WEAK sys_mprotect
WEAK sys_sigprocmask
WEAK sys_init_module
WEAK sys_delete_module
WEAK sys_quotactl
WEAK sys_getpgid
WEAK sys_fchdir
WEAK sys_bdflush
WEAK sys_sysfs
WEAK sys_personality
WEAK sys_setfsuid16
WEAK sys_setfsgid16
WEAK sys_llseek
WEAK sys_getdents
WEAK sys_select
WEAK sys_flock
WEAK sys_msync
WEAK sys_readv
WEAK sys_writev
WEAK sys_getsid
WEAK sys_fdatasync
WEAK sys_sysctl
WEAK sys_mlock
WEAK sys_munlock
WEAK sys_mlockall
WEAK sys_munlockall
WEAK sys_sched_setparam
WEAK sys_sched_getparam
WEAK sys_sched_setscheduler
WEAK sys_sched_getscheduler
WEAK sys_sched_yield
WEAK sys_sched_get_priority_max
WEAK sys_sched_get_priority_min
WEAK sys_sched_rr_get_interval
WEAK sys_nanosleep
WEAK sys_mremap
WEAK sys_setresuid16
WEAK sys_getresuid16
WEAK sys_vm86
WEAK sys_poll
WEAK sys_setresgid16
WEAK sys_getresgid16
WEAK sys_prctl
WEAK sys_rt_sigreturn
WEAK sys_rt_sigaction
WEAK sys_rt_sigprocmask
WEAK sys_rt_sigpending
WEAK sys_rt_sigtimedwait
WEAK sys_rt_sigqueueinfo
WEAK sys_rt_sigsuspend
WEAK sys_pread64
WEAK sys_pwrite64
WEAK sys_chown16
WEAK sys_getcwd
WEAK sys_capget
WEAK sys_capset
WEAK sys_sigaltstack
WEAK sys_sendfile
WEAK sys_vfork
WEAK sys_getrlimit
WEAK sys_mmap_pgoff
WEAK sys_truncate64
WEAK sys_ftruncate64
WEAK sys_stat64
WEAK sys_lstat64
WEAK sys_fstat64
WEAK sys_lchown
WEAK sys_getuid
WEAK sys_getgid
WEAK sys_geteuid
WEAK sys_getegid
WEAK sys_setreuid
WEAK sys_setregid
WEAK sys_getgroups
WEAK sys_setgroups
WEAK sys_fchown
WEAK sys_setresuid
WEAK sys_getresuid
WEAK sys_setresgid
WEAK sys_getresgid
WEAK sys_chown
WEAK sys_setuid
WEAK sys_setgid
WEAK sys_setfsuid
WEAK sys_setfsgid
WEAK sys_pivot_root
WEAK sys_mincore
WEAK sys_madvise
WEAK sys_getdents64
WEAK sys_fcntl64
WEAK sys_gettid
WEAK sys_readahead
WEAK sys_setxattr
WEAK sys_lsetxattr
WEAK sys_fsetxattr
WEAK sys_getxattr
WEAK sys_lgetxattr
WEAK sys_fgetxattr
WEAK sys_listxattr
WEAK sys_llistxattr
WEAK sys_flistxattr
WEAK sys_removexattr
WEAK sys_lremovexattr
WEAK sys_fremovexattr
WEAK sys_tkill
WEAK sys_sendfile64
WEAK sys_futex
WEAK sys_sched_setaffinity
WEAK sys_sched_getaffinity
WEAK sys_set_thread_area
WEAK sys_get_thread_area
WEAK sys_io_setup
WEAK sys_io_destroy
WEAK sys_io_getevents
WEAK sys_io_submit
WEAK sys_io_cancel
WEAK sys_fadvise64
WEAK sys_exit_group
WEAK sys_lookup_dcookie
WEAK sys_epoll_create
WEAK sys_epoll_ctl
WEAK sys_epoll_wait
WEAK sys_remap_file_pages
WEAK sys_set_tid_address
WEAK sys_timer_create
WEAK sys_timer_settime
WEAK sys_timer_gettime
WEAK sys_timer_getoverrun
WEAK sys_timer_delete
WEAK sys_clock_settime
WEAK sys_clock_gettime
WEAK sys_clock_getres
WEAK sys_clock_nanosleep
WEAK sys_statfs64
WEAK sys_fstatfs64
WEAK sys_tgkill
WEAK sys_utimes
WEAK sys_fadvise64_64
WEAK sys_mbind
WEAK sys_get_mempolicy
WEAK sys_set_mempolicy
WEAK sys_mq_open
WEAK sys_mq_unlink
WEAK sys_mq_timedsend
WEAK sys_mq_timedreceive
WEAK sys_mq_notify
WEAK sys_mq_getsetattr
WEAK sys_kexec_load
WEAK sys_waitid
WEAK sys_add_key
WEAK sys_request_key
WEAK sys_keyctl
WEAK sys_ioprio_set
WEAK sys_ioprio_get
WEAK sys_inotify_init
WEAK sys_inotify_add_watch
WEAK sys_inotify_rm_watch
WEAK sys_migrate_pages
WEAK sys_openat
WEAK sys_mkdirat
WEAK sys_mknodat
WEAK sys_fchownat
WEAK sys_futimesat
WEAK sys_fstatat64
WEAK sys_unlinkat
WEAK sys_renameat
WEAK sys_linkat
WEAK sys_symlinkat
WEAK sys_readlinkat
WEAK sys_fchmodat
WEAK sys_faccessat
WEAK sys_pselect6
WEAK sys_ppoll
WEAK sys_unshare
WEAK sys_set_robust_list
WEAK sys_get_robust_list
WEAK sys_splice
WEAK sys_sync_file_range
WEAK sys_tee
WEAK sys_vmsplice
WEAK sys_move_pages
WEAK sys_getcpu
WEAK sys_epoll_pwait
WEAK sys_utimensat
WEAK sys_signalfd
WEAK sys_timerfd_create
WEAK sys_eventfd
WEAK sys_fallocate
WEAK sys_timerfd_settime
WEAK sys_timerfd_gettime
WEAK sys_signalfd4
WEAK sys_eventfd2
WEAK sys_epoll_create1
WEAK sys_dup3
WEAK sys_pipe2
WEAK sys_inotify_init1
WEAK sys_preadv
WEAK sys_pwritev
WEAK sys_rt_tgsigqueueinfo
WEAK sys_perf_event_open
WEAK sys_recvmmsg
WEAK sys_fanotify_init
WEAK sys_fanotify_mark
WEAK sys_prlimit64
WEAK sys_name_to_handle_at
WEAK sys_open_by_handle_at
WEAK sys_clock_adjtime
WEAK sys_syncfs
WEAK sys_sendmmsg
WEAK sys_setns
WEAK sys_process_vm_readv
WEAK sys_process_vm_writev
WEAK sys_kcmp
WEAK sys_finit_module
WEAK sys_sched_setattr
WEAK sys_sched_getattr

        .section .rodata, "a"
        .balign 4
        .globl sys_call_table
        .type sys_call_table, @object
sys_call_table:
SLOT 0, sys_restart_syscall
SLOT 1, sys_exit
SLOT 2, sys_fork
SLOT 3, sys_read
SLOT 4, sys_write
SLOT 5, sys_open
SLOT 6, sys_close
SLOT 7, sys_waitpid
SLOT 8, sys_creat
SLOT 9, sys_link
SLOT 10, sys_unlink
SLOT 11, sys_execve
SLOT 12, sys_chdir
SLOT 13, sys_time
SLOT 14, sys_mknod
SLOT 15, sys_chmod
SLOT 16, sys_lchown16
SLOT 17, sys_ni_syscall
SLOT 18, sys_stat
SLOT 19, sys_lseek
SLOT 20, sys_getpid
SLOT 21, sys_mount
SLOT 22, sys_oldumount
SLOT 23, sys_setuid16
SLOT 24, sys_getuid16
SLOT 25, sys_stime
SLOT 26, sys_ptrace
SLOT 27, sys_alarm
SLOT 28, sys_fstat
SLOT 29, sys_pause
SLOT 30, sys_utime
SLOT 31, sys_ni_syscall
SLOT 32, sys_ni_syscall
SLOT 33, sys_access
SLOT 34, sys_nice
SLOT 35, sys_ni_syscall
SLOT 36, sys_sync
SLOT 37, sys_kill
SLOT 38, sys_rename
SLOT 39, sys_mkdir
SLOT 40, sys_rmdir
SLOT 41, sys_dup
SLOT 42, sys_pipe
SLOT 43, sys_times
SLOT 44, sys_ni_syscall
SLOT 45, sys_brk
SLOT 46, sys_setgid16
SLOT 47, sys_getgid16
SLOT 48, sys_signal
SLOT 49, sys_geteuid16
SLOT 50, sys_getegid16
SLOT 51, sys_acct
SLOT 52, sys_umount
SLOT 53, sys_ni_syscall
SLOT 54, sys_ioctl
SLOT 55, sys_fcntl
SLOT 56, sys_ni_syscall
SLOT 57, sys_setpgid
SLOT 58, sys_ni_syscall
SLOT 59, sys_olduname
SLOT 60, sys_umask
SLOT 61, sys_chroot
SLOT 62, sys_ustat
SLOT 63, sys_dup2
SLOT 64, sys_getppid
SLOT 65, sys_getpgrp
SLOT 66, sys_setsid
SLOT 67, sys_sigaction
SLOT 68, sys_sgetmask
SLOT 69, sys_ssetmask
SLOT 70, sys_setreuid16
SLOT 71, sys_setregid16
SLOT 72, sys_sigsuspend
SLOT 73, sys_sigpending
SLOT 74, sys_sethostname
SLOT 75, sys_setrlimit
SLOT 76, sys_old_getrlimit
SLOT 77, sys_getrusage
SLOT 78, sys_gettimeofday
SLOT 79, sys_settimeofday
SLOT 80, sys_getgroups16
SLOT 81, sys_setgroups16
SLOT 82, sys_old_select
SLOT 83, sys_symlink
SLOT 84, sys_lstat
SLOT 85, sys_readlink
SLOT 86, sys_uselib
SLOT 87, sys_swapon
SLOT 88, sys_reboot
SLOT 89, sys_old_readdir
SLOT 90, sys_old_mmap
SLOT 91, sys_munmap
SLOT 92, sys_truncate
SLOT 93, sys_ftruncate
SLOT 94, sys_fchmod
SLOT 95, sys_fchown16
SLOT 96, sys_getpriority
SLOT 97, sys_setpriority
SLOT 98, sys_ni_syscall
SLOT 99, sys_statfs
SLOT 100, sys_fstatfs
SLOT 101, sys_ioperm
SLOT 102, sys_socketcall
SLOT 103, sys_syslog
SLOT 104, sys_setitimer
SLOT 105, sys_getitimer
SLOT 106, sys_newstat
SLOT 107, sys_newlstat
SLOT 108, sys_newfstat
SLOT 109, sys_uname
SLOT 110, sys_iopl
SLOT 111, sys_vhangup
SLOT 112, sys_ni_syscall
SLOT 113, sys_vm86old
SLOT 114, sys_wait4
SLOT 115, sys_swapoff
SLOT 116, sys_sysinfo
SLOT 117, sys_ipc
SLOT 118, sys_fsync
SLOT 119, sys_sigreturn
SLOT 120, sys_clone
SLOT 121, sys_setdomainname
SLOT 122, sys_newuname
SLOT 123, sys_modify_ldt
SLOT 124, sys_adjtimex
SLOT 125, sys_mprotect
SLOT 126, sys_sigprocmask
SLOT 127, sys_ni_syscall
SLOT 128, sys_init_module
SLOT 129, sys_delete_module
SLOT 130, sys_ni_syscall
SLOT 131, sys_quotactl
SLOT 132, sys_getpgid
SLOT 133, sys_fchdir
SLOT 134, sys_bdflush
SLOT 135, sys_sysfs
SLOT 136, sys_personality
SLOT 137, sys_ni_syscall
SLOT 138, sys_setfsuid16
SLOT 139, sys_setfsgid16
SLOT 140, sys_llseek
SLOT 141, sys_getdents
SLOT 142, sys_select
SLOT 143, sys_flock
SLOT 144, sys_msync
SLOT 145, sys_readv
SLOT 146, sys_writev
SLOT 147, sys_getsid
SLOT 148, sys_fdatasync
SLOT 149, sys_sysctl
SLOT 150, sys_mlock
SLOT 151, sys_munlock
SLOT 152, sys_mlockall
SLOT 153, sys_munlockall
SLOT 154, sys_sched_setparam
SLOT 155, sys_sched_getparam
SLOT 156, sys_sched_setscheduler
SLOT 157, sys_sched_getscheduler
SLOT 158, sys_sched_yield
SLOT 159, sys_sched_get_priority_max
SLOT 160, sys_sched_get_priority_min
SLOT 161, sys_sched_rr_get_interval
SLOT 162, sys_nanosleep
SLOT 163, sys_mremap
SLOT 164, sys_setresuid16
SLOT 165, sys_getresuid16
SLOT 166, sys_vm86
SLOT 167, sys_ni_syscall
SLOT 168, sys_poll
SLOT 169, sys_ni_syscall
SLOT 170, sys_setresgid16
SLOT 171, sys_getresgid16
SLOT 172, sys_prctl
SLOT 173, sys_rt_sigreturn
SLOT 174, sys_rt_sigaction
SLOT 175, sys_rt_sigprocmask
SLOT 176, sys_rt_sigpending
SLOT 177, sys_rt_sigtimedwait
SLOT 178, sys_rt_sigqueueinfo
SLOT 179, sys_rt_sigsuspend
SLOT 180, sys_pread64
SLOT 181, sys_pwrite64
SLOT 182, sys_chown16
SLOT 183, sys_getcwd
SLOT 184, sys_capget
SLOT 185, sys_capset
SLOT 186, sys_sigaltstack
SLOT 187, sys_sendfile
SLOT 188, sys_ni_syscall
SLOT 189, sys_ni_syscall
SLOT 190, sys_vfork
SLOT 191, sys_getrlimit
SLOT 192, sys_mmap_pgoff
SLOT 193, sys_truncate64
SLOT 194, sys_ftruncate64
SLOT 195, sys_stat64
SLOT 196, sys_lstat64
SLOT 197, sys_fstat64
SLOT 198, sys_lchown
SLOT 199, sys_getuid
SLOT 200, sys_getgid
SLOT 201, sys_geteuid
SLOT 202, sys_getegid
SLOT 203, sys_setreuid
SLOT 204, sys_setregid
SLOT 205, sys_getgroups
SLOT 206, sys_setgroups
SLOT 207, sys_fchown
SLOT 208, sys_setresuid
SLOT 209, sys_getresuid
SLOT 210, sys_setresgid
SLOT 211, sys_getresgid
SLOT 212, sys_chown
SLOT 213, sys_setuid
SLOT 214, sys_setgid
SLOT 215, sys_setfsuid
SLOT 216, sys_setfsgid
SLOT 217, sys_pivot_root
SLOT 218, sys_mincore
SLOT 219, sys_madvise
SLOT 220, sys_getdents64
SLOT 221, sys_fcntl64
SLOT 222, sys_ni_syscall
SLOT 223, sys_ni_syscall
SLOT 224, sys_gettid
SLOT 225, sys_readahead
SLOT 226, sys_setxattr
SLOT 227, sys_lsetxattr
SLOT 228, sys_fsetxattr
SLOT 229, sys_getxattr
SLOT 230, sys_lgetxattr
SLOT 231, sys_fgetxattr
SLOT 232, sys_listxattr
SLOT 233, sys_llistxattr
SLOT 234, sys_flistxattr
SLOT 235, sys_removexattr
SLOT 236, sys_lremovexattr
SLOT 237, sys_fremovexattr
SLOT 238, sys_tkill
SLOT 239, sys_sendfile64
SLOT 240, sys_futex
SLOT 241, sys_sched_setaffinity
SLOT 242, sys_sched_getaffinity
SLOT 243, sys_set_thread_area
SLOT 244, sys_get_thread_area
SLOT 245, sys_io_setup
SLOT 246, sys_io_destroy
SLOT 247, sys_io_getevents
SLOT 248, sys_io_submit
SLOT 249, sys_io_cancel
SLOT 250, sys_fadvise64
SLOT 251, sys_ni_syscall
SLOT 252, sys_exit_group
SLOT 253, sys_lookup_dcookie
SLOT 254, sys_epoll_create
SLOT 255, sys_epoll_ctl
SLOT 256, sys_epoll_wait
SLOT 257, sys_remap_file_pages
SLOT 258, sys_set_tid_address
SLOT 259, sys_timer_create
SLOT 260, sys_timer_settime
SLOT 261, sys_timer_gettime
SLOT 262, sys_timer_getoverrun
SLOT 263, sys_timer_delete
SLOT 264, sys_clock_settime
SLOT 265, sys_clock_gettime
SLOT 266, sys_clock_getres
SLOT 267, sys_clock_nanosleep
SLOT 268, sys_statfs64
SLOT 269, sys_fstatfs64
SLOT 270, sys_tgkill
SLOT 271, sys_utimes
SLOT 272, sys_fadvise64_64
SLOT 273, sys_ni_syscall
SLOT 274, sys_mbind
SLOT 275, sys_get_mempolicy
SLOT 276, sys_set_mempolicy
SLOT 277, sys_mq_open
SLOT 278, sys_mq_unlink
SLOT 279, sys_mq_timedsend
SLOT 280, sys_mq_timedreceive
SLOT 281, sys_mq_notify
SLOT 282, sys_mq_getsetattr
SLOT 283, sys_kexec_load
SLOT 284, sys_waitid
SLOT 285, sys_ni_syscall
SLOT 286, sys_add_key
SLOT 287, sys_request_key
SLOT 288, sys_keyctl
SLOT 289, sys_ioprio_set
SLOT 290, sys_ioprio_get
SLOT 291, sys_inotify_init
SLOT 292, sys_inotify_add_watch
SLOT 293, sys_inotify_rm_watch
SLOT 294, sys_migrate_pages
SLOT 295, sys_openat
SLOT 296, sys_mkdirat
SLOT 297, sys_mknodat
SLOT 298, sys_fchownat
SLOT 299, sys_futimesat
SLOT 300, sys_fstatat64
SLOT 301, sys_unlinkat
SLOT 302, sys_renameat
SLOT 303, sys_linkat
SLOT 304, sys_symlinkat
SLOT 305, sys_readlinkat
SLOT 306, sys_fchmodat
SLOT 307, sys_faccessat
SLOT 308, sys_pselect6
SLOT 309, sys_ppoll
SLOT 310, sys_unshare
SLOT 311, sys_set_robust_list
SLOT 312, sys_get_robust_list
SLOT 313, sys_splice
SLOT 314, sys_sync_file_range
SLOT 315, sys_tee
SLOT 316, sys_vmsplice
SLOT 317, sys_move_pages
SLOT 318, sys_getcpu
SLOT 319, sys_epoll_pwait
SLOT 320, sys_utimensat
SLOT 321, sys_signalfd
SLOT 322, sys_timerfd_create
SLOT 323, sys_eventfd
SLOT 324, sys_fallocate
SLOT 325, sys_timerfd_settime
SLOT 326, sys_timerfd_gettime
SLOT 327, sys_signalfd4
SLOT 328, sys_eventfd2
SLOT 329, sys_epoll_create1
SLOT 330, sys_dup3
SLOT 331, sys_pipe2
SLOT 332, sys_inotify_init1
SLOT 333, sys_preadv
SLOT 334, sys_pwritev
SLOT 335, sys_rt_tgsigqueueinfo
SLOT 336, sys_perf_event_open
SLOT 337, sys_recvmmsg
SLOT 338, sys_fanotify_init
SLOT 339, sys_fanotify_mark
SLOT 340, sys_prlimit64
SLOT 341, sys_name_to_handle_at
SLOT 342, sys_open_by_handle_at
SLOT 343, sys_clock_adjtime
SLOT 344, sys_syncfs
SLOT 345, sys_sendmmsg
SLOT 346, sys_setns
SLOT 347, sys_process_vm_readv
SLOT 348, sys_process_vm_writev
SLOT 349, sys_kcmp
SLOT 350, sys_finit_module
SLOT 351, sys_sched_setattr
SLOT 352, sys_sched_getattr
.if . - sys_call_table <> NR_syscalls * 4
.error "system-call table size"
.endif
        .size sys_call_table, . - sys_call_table

        .section .note.GNU-stack, "", @progbits
