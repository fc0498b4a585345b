#pragma once
// Options of wait4, waitpid and waitid, and the id types of waitid.
#define WNOHANG         0x00000001
#define WUNTRACED       0x00000002
#define WSTOPPED        WUNTRACED
#define WEXITED         0x00000004
#define WCONTINUED      0x00000008
#define WNOWAIT         0x01000000  // report, leave the child waitable

#define __WNOTHREAD     0x20000000  // only the caller's own children
#define __WALL          0x40000000  // whatever the child's exit signal
#define __WCLONE        0x80000000  // only children whose exit signal is not SIGCHLD

#define P_ALL           0
#define P_PID           1
#define P_PGID          2

// The traditional status word.
#define WEXITSTATUS(s)  (((s) & 0xff00) >> 8)
#define WTERMSIG(s)     ((s) & 0x7f)
#define WSTOPSIG(s)     WEXITSTATUS(s)
#define WIFEXITED(s)    (WTERMSIG(s) == 0)
#define WIFSTOPPED(s)   (((s) & 0xff) == 0x7f)
#define WIFSIGNALED(s)  (((signed char)(((s) & 0x7f) + 1) >> 1) > 0)
#define WIFCONTINUED(s) ((s) == 0xffff)
#define WCOREDUMP(s)    ((s) & 0x80)
