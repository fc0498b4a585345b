// STANDIN(16): weak stand-ins for functions and objects of the other file
// helpers that the caches call, until their owners' code is on `vfs`. Each
// does the least that keeps the caller sound.
#include <tovra/fs.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(16): pipe (pipefifo_fops).
extern __attribute__((weak)) const struct file_operations pipefifo_fops = {};

} // extern "C"
