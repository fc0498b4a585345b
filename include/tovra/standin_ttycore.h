#pragma once
// STANDIN(18): ttycore's console redirection, until its block in tty.h
// declares it.
#include <tovra/spinlock.h>

struct file;

extern "C" {
extern spinlock_t redirect_lock;
extern struct file *redirect;
}
