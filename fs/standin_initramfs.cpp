// STANDIN(16): a weak stand-in for another helper's function until theirs
// lands: get_filesystem_list (super).
#include <tovra/fs.h>

extern "C" {
// STANDIN(16)
__attribute__((weak)) int get_filesystem_list(char *buf)
{
    buf[0] = '\0';
    return 0;
}
}
