// STANDIN(18): ttycore's console redirection target, until tty_io_rw.cpp
// exports its own.
#include <tovra/standin_ttycore.h>
#include <tovra/spinlock.h>

extern "C" {
__attribute__((weak)) DEFINE_SPINLOCK(redirect_lock);
__attribute__((weak)) struct file *redirect;
}
