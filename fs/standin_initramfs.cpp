// STANDIN(16): weak stand-ins for other helpers' functions until theirs
// land: get_filesystem_list (super), do_utimes (namei).
#include <tovra/fs.h>
#include <tovra/errno.h>

extern "C" {
// STANDIN(16)
__attribute__((weak)) int get_filesystem_list(char *buf)
{
    buf[0] = '\0';
    return 0;
}

// STANDIN(16)
__attribute__((weak)) long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times,
                                     int flags)
{
    return -ENOSYS;
}
}
