#pragma once
// STANDIN(16): what the pipe code needs of the file helper's header before
// it is on `vfs`: the SIGIO codes and the file of a request block (its first
// member). Deleted when fs_file.h defines struct kiocb.
#include <uapi/tovra/signal.h>

#ifndef POLL_IN
#define POLL_IN     (__SI_POLL | 1)
#define POLL_OUT    (__SI_POLL | 2)
#endif

struct kiocb;
struct file;
static inline struct file *kiocb_file_standin(struct kiocb *iocb)
{
    return *(struct file **)iocb;
}
