#pragma once
// STANDIN(16): struct kiocb of the file code (fs_file.h), until it lands.
#include <tovra/types.h>

struct file;
struct kioctx;
struct task_struct;
struct kiocb {
    struct file *ki_filp;
    struct kioctx *ki_ctx;      // NULL: synchronous
    union {
        unsigned long user;
        struct task_struct *tsk;
    } ki_obj;
    loff_t ki_pos;
    size_t ki_nbytes;
};
