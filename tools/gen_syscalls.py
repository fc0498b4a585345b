#!/usr/bin/env python3
"""The i386 system-call list, one line a slot, and the three files made from
it: the numbers for user space, the handler prototypes and the table.

    python3 tools/gen_syscalls.py        # rewrite the three files

Each line: number, user-space name, handler (or "-" for a slot without a
call), the handler's parameters. The files are checked in; a host test
compares them with this list.
"""
import os
import sys

S = "user_ptr<const char>"

LIST = r"""
0 restart_syscall sys_restart_syscall void
1 exit sys_exit int error_code
2 fork sys_fork void
3 read sys_read unsigned int fd, user_ptr<char> buf, size_t count
4 write sys_write unsigned int fd, user_ptr<const char> buf, size_t count
5 open sys_open user_ptr<const char> filename, int flags, umode_t mode
6 close sys_close unsigned int fd
7 waitpid sys_waitpid pid_t pid, user_ptr<int> stat_addr, int options
8 creat sys_creat user_ptr<const char> pathname, umode_t mode
9 link sys_link user_ptr<const char> oldname, user_ptr<const char> newname
10 unlink sys_unlink user_ptr<const char> pathname
11 execve sys_execve user_ptr<const char> filename, user_ptr<const user_ptr<const char>> argv, user_ptr<const user_ptr<const char>> envp
12 chdir sys_chdir user_ptr<const char> filename
13 time sys_time user_ptr<time_t> tloc
14 mknod sys_mknod user_ptr<const char> filename, umode_t mode, unsigned int dev
15 chmod sys_chmod user_ptr<const char> filename, umode_t mode
16 lchown sys_lchown16 user_ptr<const char> filename, old_uid_t user, old_gid_t group
17 break -
18 oldstat sys_stat user_ptr<const char> filename, user_ptr<struct old_stat> statbuf
19 lseek sys_lseek unsigned int fd, long offset, unsigned int whence
20 getpid sys_getpid void
21 mount sys_mount user_ptr<char> dev_name, user_ptr<char> dir_name, user_ptr<char> type, unsigned long flags, user_ptr<void> data
22 umount sys_oldumount user_ptr<char> name
23 setuid sys_setuid16 old_uid_t uid
24 getuid sys_getuid16 void
25 stime sys_stime user_ptr<time_t> tptr
26 ptrace sys_ptrace long request, long pid, unsigned long addr, unsigned long data
27 alarm sys_alarm unsigned int seconds
28 oldfstat sys_fstat unsigned int fd, user_ptr<struct old_stat> statbuf
29 pause sys_pause void
30 utime sys_utime user_ptr<char> filename, user_ptr<struct utimbuf> times
31 stty -
32 gtty -
33 access sys_access user_ptr<const char> filename, int mode
34 nice sys_nice int increment
35 ftime -
36 sync sys_sync void
37 kill sys_kill pid_t pid, int sig
38 rename sys_rename user_ptr<const char> oldname, user_ptr<const char> newname
39 mkdir sys_mkdir user_ptr<const char> pathname, umode_t mode
40 rmdir sys_rmdir user_ptr<const char> pathname
41 dup sys_dup unsigned int fildes
42 pipe sys_pipe user_ptr<int> fildes
43 times sys_times user_ptr<struct tms> tbuf
44 prof -
45 brk sys_brk unsigned long brk
46 setgid sys_setgid16 old_gid_t gid
47 getgid sys_getgid16 void
48 signal sys_signal int sig, unsigned long handler
49 geteuid sys_geteuid16 void
50 getegid sys_getegid16 void
51 acct sys_acct user_ptr<const char> name
52 umount2 sys_umount user_ptr<char> name, int flags
53 lock -
54 ioctl sys_ioctl unsigned int fd, unsigned int cmd, unsigned long arg
55 fcntl sys_fcntl unsigned int fd, unsigned int cmd, unsigned long arg
56 mpx -
57 setpgid sys_setpgid pid_t pid, pid_t pgid
58 ulimit -
59 oldolduname sys_olduname user_ptr<struct oldold_utsname> name
60 umask sys_umask int mask
61 chroot sys_chroot user_ptr<const char> filename
62 ustat sys_ustat unsigned int dev, user_ptr<struct ustat> ubuf
63 dup2 sys_dup2 unsigned int oldfd, unsigned int newfd
64 getppid sys_getppid void
65 getpgrp sys_getpgrp void
66 setsid sys_setsid void
67 sigaction sys_sigaction int sig, user_ptr<const struct old_sigaction> act, user_ptr<struct old_sigaction> oact
68 sgetmask sys_sgetmask void
69 ssetmask sys_ssetmask int newmask
70 setreuid sys_setreuid16 old_uid_t ruid, old_uid_t euid
71 setregid sys_setregid16 old_gid_t rgid, old_gid_t egid
72 sigsuspend sys_sigsuspend int history0, int history1, old_sigset_t mask
73 sigpending sys_sigpending user_ptr<old_sigset_t> set
74 sethostname sys_sethostname user_ptr<char> name, int len
75 setrlimit sys_setrlimit unsigned int resource, user_ptr<struct rlimit> rlim
76 getrlimit sys_old_getrlimit unsigned int resource, user_ptr<struct rlimit> rlim
77 getrusage sys_getrusage int who, user_ptr<struct rusage> ru
78 gettimeofday sys_gettimeofday user_ptr<struct timeval> tv, user_ptr<struct timezone> tz
79 settimeofday sys_settimeofday user_ptr<struct timeval> tv, user_ptr<struct timezone> tz
80 getgroups sys_getgroups16 int gidsetsize, user_ptr<old_gid_t> grouplist
81 setgroups sys_setgroups16 int gidsetsize, user_ptr<old_gid_t> grouplist
82 select sys_old_select user_ptr<struct sel_arg_struct> arg
83 symlink sys_symlink user_ptr<const char> oldname, user_ptr<const char> newname
84 oldlstat sys_lstat user_ptr<const char> filename, user_ptr<struct old_stat> statbuf
85 readlink sys_readlink user_ptr<const char> path, user_ptr<char> buf, int bufsiz
86 uselib sys_uselib user_ptr<const char> library
87 swapon sys_swapon user_ptr<const char> specialfile, int swap_flags
88 reboot sys_reboot int magic1, int magic2, unsigned int cmd, user_ptr<void> arg
89 readdir sys_old_readdir unsigned int fd, user_ptr<struct old_tovra_dirent> dirent, unsigned int count
90 mmap sys_old_mmap user_ptr<struct mmap_arg_struct> arg
91 munmap sys_munmap unsigned long addr, size_t len
92 truncate sys_truncate user_ptr<const char> path, long length
93 ftruncate sys_ftruncate unsigned int fd, unsigned long length
94 fchmod sys_fchmod unsigned int fd, umode_t mode
95 fchown sys_fchown16 unsigned int fd, old_uid_t user, old_gid_t group
96 getpriority sys_getpriority int which, int who
97 setpriority sys_setpriority int which, int who, int niceval
98 profil -
99 statfs sys_statfs user_ptr<const char> pathname, user_ptr<struct statfs> buf
100 fstatfs sys_fstatfs unsigned int fd, user_ptr<struct statfs> buf
101 ioperm sys_ioperm unsigned long from, unsigned long num, int turn_on
102 socketcall sys_socketcall int call, user_ptr<unsigned long> args
103 syslog sys_syslog int type, user_ptr<char> buf, int len
104 setitimer sys_setitimer int which, user_ptr<struct itimerval> value, user_ptr<struct itimerval> ovalue
105 getitimer sys_getitimer int which, user_ptr<struct itimerval> value
106 stat sys_newstat user_ptr<const char> filename, user_ptr<struct stat> statbuf
107 lstat sys_newlstat user_ptr<const char> filename, user_ptr<struct stat> statbuf
108 fstat sys_newfstat unsigned int fd, user_ptr<struct stat> statbuf
109 olduname sys_uname user_ptr<struct old_utsname> name
110 iopl sys_iopl unsigned int level
111 vhangup sys_vhangup void
112 idle -
113 vm86old sys_vm86old user_ptr<struct vm86_struct> user_vm86
114 wait4 sys_wait4 pid_t upid, user_ptr<int> stat_addr, int options, user_ptr<struct rusage> ru
115 swapoff sys_swapoff user_ptr<const char> specialfile
116 sysinfo sys_sysinfo user_ptr<struct sysinfo> info
117 ipc sys_ipc unsigned int call, int first, unsigned long second, unsigned long third, user_ptr<void> ptr, long fifth
118 fsync sys_fsync unsigned int fd
119 sigreturn sys_sigreturn void
120 clone sys_clone unsigned long clone_flags, unsigned long newsp, user_ptr<int> parent_tidptr, unsigned long tls, user_ptr<int> child_tidptr
121 setdomainname sys_setdomainname user_ptr<char> name, int len
122 uname sys_newuname user_ptr<struct new_utsname> name
123 modify_ldt sys_modify_ldt int func, user_ptr<void> ptr, unsigned long bytecount
124 adjtimex sys_adjtimex user_ptr<struct timex> txc_p
125 mprotect sys_mprotect unsigned long start, size_t len, unsigned long prot
126 sigprocmask sys_sigprocmask int how, user_ptr<old_sigset_t> nset, user_ptr<old_sigset_t> oset
127 create_module -
128 init_module sys_init_module user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs
129 delete_module sys_delete_module user_ptr<const char> name_user, unsigned int flags
130 get_kernel_syms -
131 quotactl sys_quotactl unsigned int cmd, user_ptr<const char> special, qid_t id, user_ptr<void> addr
132 getpgid sys_getpgid pid_t pid
133 fchdir sys_fchdir unsigned int fd
134 bdflush sys_bdflush int func, long data
135 sysfs sys_sysfs int option, unsigned long arg1, unsigned long arg2
136 personality sys_personality unsigned int personality
137 afs_syscall -
138 setfsuid sys_setfsuid16 old_uid_t uid
139 setfsgid sys_setfsgid16 old_gid_t gid
140 _llseek sys_llseek unsigned int fd, unsigned long offset_high, unsigned long offset_low, user_ptr<loff_t> result, unsigned int whence
141 getdents sys_getdents unsigned int fd, user_ptr<struct tovra_dirent> dirent, unsigned int count
142 _newselect sys_select int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp, user_ptr<unsigned long> exp, user_ptr<struct timeval> tvp
143 flock sys_flock unsigned int fd, unsigned int cmd
144 msync sys_msync unsigned long start, size_t len, int flags
145 readv sys_readv unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen
146 writev sys_writev unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen
147 getsid sys_getsid pid_t pid
148 fdatasync sys_fdatasync unsigned int fd
149 _sysctl sys_sysctl user_ptr<struct sysctl_args> args
150 mlock sys_mlock unsigned long start, size_t len
151 munlock sys_munlock unsigned long start, size_t len
152 mlockall sys_mlockall int flags
153 munlockall sys_munlockall void
154 sched_setparam sys_sched_setparam pid_t pid, user_ptr<struct sched_param> param
155 sched_getparam sys_sched_getparam pid_t pid, user_ptr<struct sched_param> param
156 sched_setscheduler sys_sched_setscheduler pid_t pid, int policy, user_ptr<struct sched_param> param
157 sched_getscheduler sys_sched_getscheduler pid_t pid
158 sched_yield sys_sched_yield void
159 sched_get_priority_max sys_sched_get_priority_max int policy
160 sched_get_priority_min sys_sched_get_priority_min int policy
161 sched_rr_get_interval sys_sched_rr_get_interval pid_t pid, user_ptr<struct timespec> interval
162 nanosleep sys_nanosleep user_ptr<struct timespec> rqtp, user_ptr<struct timespec> rmtp
163 mremap sys_mremap unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags, unsigned long new_addr
164 setresuid sys_setresuid16 old_uid_t ruid, old_uid_t euid, old_uid_t suid
165 getresuid sys_getresuid16 user_ptr<old_uid_t> ruidp, user_ptr<old_uid_t> euidp, user_ptr<old_uid_t> suidp
166 vm86 sys_vm86 unsigned long cmd, unsigned long arg
167 query_module -
168 poll sys_poll user_ptr<struct pollfd> ufds, unsigned int nfds, int timeout_msecs
169 nfsservctl -
170 setresgid sys_setresgid16 old_gid_t rgid, old_gid_t egid, old_gid_t sgid
171 getresgid sys_getresgid16 user_ptr<old_gid_t> rgidp, user_ptr<old_gid_t> egidp, user_ptr<old_gid_t> sgidp
172 prctl sys_prctl int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5
173 rt_sigreturn sys_rt_sigreturn void
174 rt_sigaction sys_rt_sigaction int sig, user_ptr<const struct sigaction> act, user_ptr<struct sigaction> oact, size_t sigsetsize
175 rt_sigprocmask sys_rt_sigprocmask int how, user_ptr<sigset_t> nset, user_ptr<sigset_t> oset, size_t sigsetsize
176 rt_sigpending sys_rt_sigpending user_ptr<sigset_t> uset, size_t sigsetsize
177 rt_sigtimedwait sys_rt_sigtimedwait user_ptr<const sigset_t> uthese, user_ptr<struct siginfo> uinfo, user_ptr<const struct timespec> uts, size_t sigsetsize
178 rt_sigqueueinfo sys_rt_sigqueueinfo pid_t pid, int sig, user_ptr<struct siginfo> uinfo
179 rt_sigsuspend sys_rt_sigsuspend user_ptr<sigset_t> unewset, size_t sigsetsize
180 pread64 sys_pread64 unsigned int fd, user_ptr<char> buf, size_t count, loff_t pos
181 pwrite64 sys_pwrite64 unsigned int fd, user_ptr<const char> buf, size_t count, loff_t pos
182 chown sys_chown16 user_ptr<const char> filename, old_uid_t user, old_gid_t group
183 getcwd sys_getcwd user_ptr<char> buf, unsigned long size
184 capget sys_capget user_ptr<struct __user_cap_header_struct> header, user_ptr<struct __user_cap_data_struct> dataptr
185 capset sys_capset user_ptr<struct __user_cap_header_struct> header, user_ptr<const struct __user_cap_data_struct> data
186 sigaltstack sys_sigaltstack user_ptr<const struct sigaltstack> uss, user_ptr<struct sigaltstack> uoss
187 sendfile sys_sendfile int out_fd, int in_fd, user_ptr<long> offset, size_t count
188 getpmsg -
189 putpmsg -
190 vfork sys_vfork void
191 ugetrlimit sys_getrlimit unsigned int resource, user_ptr<struct rlimit> rlim
192 mmap2 sys_mmap_pgoff unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd, unsigned long pgoff
193 truncate64 sys_truncate64 user_ptr<const char> path, loff_t length
194 ftruncate64 sys_ftruncate64 unsigned int fd, loff_t length
195 stat64 sys_stat64 user_ptr<const char> filename, user_ptr<struct stat64> statbuf
196 lstat64 sys_lstat64 user_ptr<const char> filename, user_ptr<struct stat64> statbuf
197 fstat64 sys_fstat64 unsigned long fd, user_ptr<struct stat64> statbuf
198 lchown32 sys_lchown user_ptr<const char> filename, uid_t user, gid_t group
199 getuid32 sys_getuid void
200 getgid32 sys_getgid void
201 geteuid32 sys_geteuid void
202 getegid32 sys_getegid void
203 setreuid32 sys_setreuid uid_t ruid, uid_t euid
204 setregid32 sys_setregid gid_t rgid, gid_t egid
205 getgroups32 sys_getgroups int gidsetsize, user_ptr<gid_t> grouplist
206 setgroups32 sys_setgroups int gidsetsize, user_ptr<gid_t> grouplist
207 fchown32 sys_fchown unsigned int fd, uid_t user, gid_t group
208 setresuid32 sys_setresuid uid_t ruid, uid_t euid, uid_t suid
209 getresuid32 sys_getresuid user_ptr<uid_t> ruidp, user_ptr<uid_t> euidp, user_ptr<uid_t> suidp
210 setresgid32 sys_setresgid gid_t rgid, gid_t egid, gid_t sgid
211 getresgid32 sys_getresgid user_ptr<gid_t> rgidp, user_ptr<gid_t> egidp, user_ptr<gid_t> sgidp
212 chown32 sys_chown user_ptr<const char> filename, uid_t user, gid_t group
213 setuid32 sys_setuid uid_t uid
214 setgid32 sys_setgid gid_t gid
215 setfsuid32 sys_setfsuid uid_t uid
216 setfsgid32 sys_setfsgid gid_t gid
217 pivot_root sys_pivot_root user_ptr<const char> new_root, user_ptr<const char> put_old
218 mincore sys_mincore unsigned long start, size_t len, user_ptr<unsigned char> vec
219 madvise sys_madvise unsigned long start, size_t len_in, int behavior
220 getdents64 sys_getdents64 unsigned int fd, user_ptr<struct tovra_dirent64> dirent, unsigned int count
221 fcntl64 sys_fcntl64 unsigned int fd, unsigned int cmd, unsigned long arg
222 unused222 -
223 unused223 -
224 gettid sys_gettid void
225 readahead sys_readahead int fd, loff_t offset, size_t count
226 setxattr sys_setxattr user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags
227 lsetxattr sys_lsetxattr user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags
228 fsetxattr sys_fsetxattr int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags
229 getxattr sys_getxattr user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value, size_t size
230 lgetxattr sys_lgetxattr user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value, size_t size
231 fgetxattr sys_fgetxattr int fd, user_ptr<const char> name, user_ptr<void> value, size_t size
232 listxattr sys_listxattr user_ptr<const char> pathname, user_ptr<char> list, size_t size
233 llistxattr sys_llistxattr user_ptr<const char> pathname, user_ptr<char> list, size_t size
234 flistxattr sys_flistxattr int fd, user_ptr<char> list, size_t size
235 removexattr sys_removexattr user_ptr<const char> pathname, user_ptr<const char> name
236 lremovexattr sys_lremovexattr user_ptr<const char> pathname, user_ptr<const char> name
237 fremovexattr sys_fremovexattr int fd, user_ptr<const char> name
238 tkill sys_tkill pid_t pid, int sig
239 sendfile64 sys_sendfile64 int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count
240 futex sys_futex user_ptr<u32> uaddr, int op, u32 val, user_ptr<struct timespec> utime, user_ptr<u32> uaddr2, u32 val3
241 sched_setaffinity sys_sched_setaffinity pid_t pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr
242 sched_getaffinity sys_sched_getaffinity pid_t pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr
243 set_thread_area sys_set_thread_area user_ptr<struct user_desc> u_info
244 get_thread_area sys_get_thread_area user_ptr<struct user_desc> u_info
245 io_setup sys_io_setup unsigned int nr_events, user_ptr<unsigned long> ctxp
246 io_destroy sys_io_destroy unsigned long ctx
247 io_getevents sys_io_getevents unsigned long ctx_id, long min_nr, long nr, user_ptr<struct io_event> events, user_ptr<struct timespec> timeout
248 io_submit sys_io_submit unsigned long ctx_id, long nr, user_ptr<user_ptr<struct iocb>> iocbpp
249 io_cancel sys_io_cancel unsigned long ctx_id, user_ptr<struct iocb> iocb, user_ptr<struct io_event> result
250 fadvise64 sys_fadvise64 int fd, loff_t offset, size_t len, int advice
251 unused251 -
252 exit_group sys_exit_group int error_code
253 lookup_dcookie sys_lookup_dcookie u64 cookie64, user_ptr<char> buf, size_t len
254 epoll_create sys_epoll_create int size
255 epoll_ctl sys_epoll_ctl int epfd, int op, int fd, user_ptr<struct epoll_event> event
256 epoll_wait sys_epoll_wait int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout
257 remap_file_pages sys_remap_file_pages unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff, unsigned long flags
258 set_tid_address sys_set_tid_address user_ptr<int> tidptr
259 timer_create sys_timer_create clockid_t which_clock, user_ptr<struct sigevent> timer_event_spec, user_ptr<int> created_timer_id
260 timer_settime sys_timer_settime int timer_id, int flags, user_ptr<const struct itimerspec> new_setting, user_ptr<struct itimerspec> old_setting
261 timer_gettime sys_timer_gettime int timer_id, user_ptr<struct itimerspec> setting
262 timer_getoverrun sys_timer_getoverrun int timer_id
263 timer_delete sys_timer_delete int timer_id
264 clock_settime sys_clock_settime clockid_t which_clock, user_ptr<const struct timespec> tp
265 clock_gettime sys_clock_gettime clockid_t which_clock, user_ptr<struct timespec> tp
266 clock_getres sys_clock_getres clockid_t which_clock, user_ptr<struct timespec> tp
267 clock_nanosleep sys_clock_nanosleep clockid_t which_clock, int flags, user_ptr<const struct timespec> rqtp, user_ptr<struct timespec> rmtp
268 statfs64 sys_statfs64 user_ptr<const char> pathname, size_t sz, user_ptr<struct statfs64> buf
269 fstatfs64 sys_fstatfs64 unsigned int fd, size_t sz, user_ptr<struct statfs64> buf
270 tgkill sys_tgkill pid_t tgid, pid_t pid, int sig
271 utimes sys_utimes user_ptr<char> filename, user_ptr<struct timeval> utimes
272 fadvise64_64 sys_fadvise64_64 int fd, loff_t offset, loff_t len, int advice
273 vserver -
274 mbind sys_mbind unsigned long start, unsigned long len, unsigned long mode, user_ptr<const unsigned long> nmask, unsigned long maxnode, unsigned int flags
275 get_mempolicy sys_get_mempolicy user_ptr<int> policy, user_ptr<unsigned long> nmask, unsigned long maxnode, unsigned long addr, unsigned long flags
276 set_mempolicy sys_set_mempolicy int mode, user_ptr<const unsigned long> nmask, unsigned long maxnode
277 mq_open sys_mq_open user_ptr<const char> u_name, int oflag, umode_t mode, user_ptr<struct mq_attr> u_attr
278 mq_unlink sys_mq_unlink user_ptr<const char> u_name
279 mq_timedsend sys_mq_timedsend int mqdes, user_ptr<const char> u_msg_ptr, size_t msg_len, unsigned int msg_prio, user_ptr<const struct timespec> u_abs_timeout
280 mq_timedreceive sys_mq_timedreceive int mqdes, user_ptr<char> u_msg_ptr, size_t msg_len, user_ptr<unsigned int> u_msg_prio, user_ptr<const struct timespec> u_abs_timeout
281 mq_notify sys_mq_notify int mqdes, user_ptr<const struct sigevent> u_notification
282 mq_getsetattr sys_mq_getsetattr int mqdes, user_ptr<const struct mq_attr> u_mqstat, user_ptr<struct mq_attr> u_omqstat
283 kexec_load sys_kexec_load unsigned long entry, unsigned long nr_segments, user_ptr<struct kexec_segment> segments, unsigned long flags
284 waitid sys_waitid int which, pid_t upid, user_ptr<struct siginfo> infop, int options, user_ptr<struct rusage> ru
285 unused285 -
286 add_key sys_add_key user_ptr<const char> type, user_ptr<const char> description, user_ptr<const void> payload, size_t plen, key_serial_t ringid
287 request_key sys_request_key user_ptr<const char> type, user_ptr<const char> description, user_ptr<const char> callout_info, key_serial_t destringid
288 keyctl sys_keyctl int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5
289 ioprio_set sys_ioprio_set int which, int who, int ioprio
290 ioprio_get sys_ioprio_get int which, int who
291 inotify_init sys_inotify_init void
292 inotify_add_watch sys_inotify_add_watch int fd, user_ptr<const char> pathname, u32 mask
293 inotify_rm_watch sys_inotify_rm_watch int fd, s32 wd
294 migrate_pages sys_migrate_pages pid_t pid, unsigned long maxnode, user_ptr<const unsigned long> old_nodes, user_ptr<const unsigned long> new_nodes
295 openat sys_openat int dfd, user_ptr<const char> filename, int flags, umode_t mode
296 mkdirat sys_mkdirat int dfd, user_ptr<const char> pathname, umode_t mode
297 mknodat sys_mknodat int dfd, user_ptr<const char> filename, umode_t mode, unsigned int dev
298 fchownat sys_fchownat int dfd, user_ptr<const char> filename, uid_t user, gid_t group, int flag
299 futimesat sys_futimesat int dfd, user_ptr<const char> filename, user_ptr<struct timeval> utimes
300 fstatat64 sys_fstatat64 int dfd, user_ptr<const char> filename, user_ptr<struct stat64> statbuf, int flag
301 unlinkat sys_unlinkat int dfd, user_ptr<const char> pathname, int flag
302 renameat sys_renameat int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname
303 linkat sys_linkat int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname, int flags
304 symlinkat sys_symlinkat user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname
305 readlinkat sys_readlinkat int dfd, user_ptr<const char> pathname, user_ptr<char> buf, int bufsiz
306 fchmodat sys_fchmodat int dfd, user_ptr<const char> filename, umode_t mode
307 faccessat sys_faccessat int dfd, user_ptr<const char> filename, int mode
308 pselect6 sys_pselect6 int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp, user_ptr<unsigned long> exp, user_ptr<struct timespec> tsp, user_ptr<void> sig
309 ppoll sys_ppoll user_ptr<struct pollfd> ufds, unsigned int nfds, user_ptr<struct timespec> tsp, user_ptr<const sigset_t> sigmask, size_t sigsetsize
310 unshare sys_unshare unsigned long unshare_flags
311 set_robust_list sys_set_robust_list user_ptr<struct robust_list_head> head, size_t len
312 get_robust_list sys_get_robust_list int pid, user_ptr<user_ptr<struct robust_list_head>> head_ptr, user_ptr<size_t> len_ptr
313 splice sys_splice int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out, size_t len, unsigned int flags
314 sync_file_range sys_sync_file_range int fd, loff_t offset, loff_t nbytes, unsigned int flags
315 tee sys_tee int fdin, int fdout, size_t len, unsigned int flags
316 vmsplice sys_vmsplice int fd, user_ptr<const struct iovec> iov, unsigned long nr_segs, unsigned int flags
317 move_pages sys_move_pages pid_t pid, unsigned long nr_pages, user_ptr<const user_ptr<void>> pages, user_ptr<const int> nodes, user_ptr<int> status, int flags
318 getcpu sys_getcpu user_ptr<unsigned int> cpup, user_ptr<unsigned int> nodep, user_ptr<struct getcpu_cache> unused
319 epoll_pwait sys_epoll_pwait int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout, user_ptr<const sigset_t> sigmask, size_t sigsetsize
320 utimensat sys_utimensat int dfd, user_ptr<const char> filename, user_ptr<struct timespec> utimes, int flags
321 signalfd sys_signalfd int ufd, user_ptr<sigset_t> user_mask, size_t sizemask
322 timerfd_create sys_timerfd_create int clockid, int flags
323 eventfd sys_eventfd unsigned int count
324 fallocate sys_fallocate int fd, int mode, loff_t offset, loff_t len
325 timerfd_settime sys_timerfd_settime int ufd, int flags, user_ptr<const struct itimerspec> utmr, user_ptr<struct itimerspec> otmr
326 timerfd_gettime sys_timerfd_gettime int ufd, user_ptr<struct itimerspec> otmr
327 signalfd4 sys_signalfd4 int ufd, user_ptr<sigset_t> user_mask, size_t sizemask, int flags
328 eventfd2 sys_eventfd2 unsigned int count, int flags
329 epoll_create1 sys_epoll_create1 int flags
330 dup3 sys_dup3 unsigned int oldfd, unsigned int newfd, int flags
331 pipe2 sys_pipe2 user_ptr<int> fildes, int flags
332 inotify_init1 sys_inotify_init1 int flags
333 preadv sys_preadv unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h
334 pwritev sys_pwritev unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h
335 rt_tgsigqueueinfo sys_rt_tgsigqueueinfo pid_t tgid, pid_t pid, int sig, user_ptr<struct siginfo> uinfo
336 perf_event_open sys_perf_event_open user_ptr<struct perf_event_attr> attr_uptr, pid_t pid, int cpu, int group_fd, unsigned long flags
337 recvmmsg sys_recvmmsg int fd, user_ptr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags, user_ptr<struct timespec> timeout
338 fanotify_init sys_fanotify_init unsigned int flags, unsigned int event_f_flags
339 fanotify_mark sys_fanotify_mark int fanotify_fd, unsigned int flags, u64 mask, int dfd, user_ptr<const char> pathname
340 prlimit64 sys_prlimit64 pid_t pid, unsigned int resource, user_ptr<const struct rlimit64> new_rlim, user_ptr<struct rlimit64> old_rlim
341 name_to_handle_at sys_name_to_handle_at int dfd, user_ptr<const char> name, user_ptr<struct file_handle> handle, user_ptr<int> mnt_id, int flag
342 open_by_handle_at sys_open_by_handle_at int mountdirfd, user_ptr<struct file_handle> handle, int flags
343 clock_adjtime sys_clock_adjtime clockid_t which_clock, user_ptr<struct timex> utx
344 syncfs sys_syncfs int fd
345 sendmmsg sys_sendmmsg int fd, user_ptr<struct mmsghdr> mmsg, unsigned int vlen, unsigned int flags
346 setns sys_setns int fd, int nstype
347 process_vm_readv sys_process_vm_readv pid_t pid, user_ptr<const struct iovec> lvec, unsigned long liovcnt, user_ptr<const struct iovec> rvec, unsigned long riovcnt, unsigned long flags
348 process_vm_writev sys_process_vm_writev pid_t pid, user_ptr<const struct iovec> lvec, unsigned long liovcnt, user_ptr<const struct iovec> rvec, unsigned long riovcnt, unsigned long flags
349 kcmp sys_kcmp pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2
350 finit_module sys_finit_module int fd, user_ptr<const char> uargs, int flags
351 sched_setattr sys_sched_setattr pid_t pid, user_ptr<struct sched_attr> attr, unsigned int flags
352 sched_getattr sys_sched_getattr pid_t pid, user_ptr<struct sched_attr> attr, unsigned int size, unsigned int flags
"""

NR_SYSCALLS = 353


def parse():
    slots = []
    for line in LIST.strip().splitlines():
        parts = line.split(None, 3)
        nr, uname, entry = int(parts[0]), parts[1], parts[2]
        params = parts[3] if len(parts) > 3 else None
        if entry == "-":
            entry, params = None, None
        slots.append((nr, uname, entry, params))
    assert [s[0] for s in slots] == list(range(NR_SYSCALLS)), "slots out of order"
    entries = [s[2] for s in slots if s[2]]
    assert len(entries) == len(set(entries)), "a handler named twice"
    return slots


def unistd(slots):
    out = ["#pragma once",
           "// System-call numbers of the i386 interface (int 0x80 and SYSENTER).",
           "// Written by tools/gen_syscalls.py from its list; edit the list there.",
           ""]
    for nr, uname, entry, _ in slots:
        if uname.startswith("unused"):
            continue
        out.append(f"#define __NR_{uname:<24} {nr}")
    out += ["", f"#define NR_syscalls {NR_SYSCALLS}", ""]
    return "\n".join(out)


def table(slots):
    out = ["/*",
           " * The system-call table, indexed by number. Written by",
           " * tools/gen_syscalls.py.",
           " */",
           "#include <uapi/tovra/unistd.h>",
           "",
           ".macro SLOT nr, name",
           "  .if . - sys_call_table <> \\nr * 4",
           "  .error \"system-call slot out of order\"",
           "  .endif",
           "        .long   \\name",
           ".endm",
           "",
           "        .section .rodata, \"a\"",
           "        .balign 4",
           "        .globl sys_call_table",
           "        .type sys_call_table, @object",
           "sys_call_table:"]
    for nr, uname, entry, _ in slots:
        out.append(f"SLOT {nr}, {entry or 'sys_ni_syscall'}")
    out += [".if . - sys_call_table <> NR_syscalls * 4",
            ".error \"system-call table size\"",
            ".endif",
            "        .size sys_call_table, . - sys_call_table",
            "",
            "        .section .note.GNU-stack, \"\", @progbits",
            ""]
    return "\n".join(out)


def ni(slots):
    out = ["/*",
           " * The handler of every slot without a call, and a weak alias of it for",
           " * every handler of the table: a subsystem that implements a call only",
           " * defines it, and its strong definition wins at link time. The aliases",
           " * live apart from the table, so that the table refers to the names and",
           " * not to this address. Written by tools/gen_syscalls.py.",
           " */",
           "#include <uapi/tovra/errno.h>",
           "",
           "        .text",
           "        .p2align 4",
           "        .globl sys_ni_syscall",
           "        .type sys_ni_syscall, @function",
           "sys_ni_syscall:",
           "        movl    $-ENOSYS, %eax",
           "        ret",
           "        .size sys_ni_syscall, . - sys_ni_syscall",
           "",
           ".macro WEAK name",
           "        .weak   \\name",
           "        .type   \\name, @function",
           "        .set    \\name, sys_ni_syscall",
           ".endm",
           ""]
    for nr, uname, entry, _ in slots:
        if entry:
            out.append(f"WEAK {entry}")
    out += ["", "        .section .note.GNU-stack, \"\", @progbits", ""]
    return "\n".join(out)


def prototypes(slots):
    out = []
    for nr, uname, entry, params in slots:
        if entry:
            out.append(f"long {entry}({'' if params == 'void' else params});")
    return out


HEADER_HEAD = """#pragma once
// Prototypes of every system-call handler of the table. A handler takes its
// arguments as the entry code passes them (the first words of the register
// frame, a 64-bit argument taking two) and returns a value or -errno.
// The prototypes are written by tools/gen_syscalls.py from its list: a
// subsystem defines its handler with exactly this signature.
//
// Structures named here are completed in their owners' headers.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/time.h>
#include <tovra/signal_types.h>

#ifndef __ASSEMBLER__
typedef unsigned short old_uid_t;   // the 16-bit identifiers of the old calls
typedef unsigned short old_gid_t;
typedef unsigned long old_sigset_t;
typedef unsigned int qid_t;
typedef s32 key_serial_t;

struct old_stat; struct stat; struct stat64; struct statfs; struct statfs64;
struct utimbuf; struct tms; struct timeval; struct timezone; struct timespec;
struct itimerval; struct itimerspec; struct timex; struct rlimit; struct rlimit64;
struct rusage; struct sysinfo; struct sigaction; struct old_sigaction;
struct sigaltstack; struct siginfo; struct sigevent; struct sched_param;
struct sched_attr; struct oldold_utsname; struct old_utsname; struct new_utsname;
struct ustat; struct sel_arg_struct; struct mmap_arg_struct; struct old_tovra_dirent;
struct tovra_dirent; struct tovra_dirent64; struct vm86_struct; struct user_desc;
struct iovec; struct pollfd; struct epoll_event; struct io_event; struct iocb;
struct mq_attr; struct kexec_segment; struct robust_list_head; struct getcpu_cache;
struct perf_event_attr; struct mmsghdr; struct file_handle; struct sysctl_args;
struct __user_cap_header_struct; struct __user_cap_data_struct;

typedef long (*sys_call_ptr_t)(void);

extern "C" {
extern const sys_call_ptr_t sys_call_table[NR_syscalls];

// The handler of every slot without a call: -ENOSYS.
long sys_ni_syscall(void);

"""

HEADER_TAIL = """}
#endif
"""


def header(slots):
    return HEADER_HEAD + "\n".join(prototypes(slots)) + "\n" + HEADER_TAIL


def names(slots):
    out = ["#pragma once",
           "// The handler name of every system-call slot, null for a slot without a",
           "// call. Written by tools/gen_syscalls.py; for the tests of the table.",
           "#define SYSCALL_SLOT_NAMES \\"]
    for nr, uname, entry, _ in slots:
        name = '"%s"' % entry if entry else "nullptr"
        out.append("    %s, \\" % name)
    out.append("")
    return "\n".join(out) + "\n"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    slots = parse()
    files = {
        "include/uapi/tovra/unistd.h": unistd(slots),
        "include/tovra/syscalls.h": header(slots),
        "arch/x86/kernel/syscall_table_32.S": table(slots),
        "arch/x86/kernel/syscall_ni_32.S": ni(slots),
        "arch/x86/kernel/syscall_names_32.h": names(slots),
    }
    check = "--check" in sys.argv
    bad = 0
    for rel, text in files.items():
        path = os.path.join(root, rel)
        if check:
            with open(path) as f:
                if f.read() != text:
                    print(f"{rel}: differs from tools/gen_syscalls.py", file=sys.stderr)
                    bad = 1
        else:
            with open(path, "w") as f:
                f.write(text)
    return bad


if __name__ == "__main__":
    sys.exit(main())
