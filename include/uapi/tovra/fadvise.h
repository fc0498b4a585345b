#pragma once
// File access advice: fadvise64 and fadvise64_64.

#define POSIX_FADV_NORMAL       0   // no advice, default readahead
#define POSIX_FADV_RANDOM       1   // no readahead
#define POSIX_FADV_SEQUENTIAL   2   // double readahead
#define POSIX_FADV_WILLNEED     3   // read the range now
#define POSIX_FADV_DONTNEED     4   // drop clean cached pages of the range
#define POSIX_FADV_NOREUSE      5   // no effect
