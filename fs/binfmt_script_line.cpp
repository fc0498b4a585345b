// The first line of a "#!" script (see binfmt_script_line.h).
#include <tovra/types.h>
#include <tovra/errno.h>
#include "binfmt_script_line.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

namespace script_line {

int parse(char *buf, unsigned size, const char **interp, const char **arg)
{
    if (size < 3 || buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;
    // A line longer than the buffer is cut at its last byte.
    buf[size - 1] = '\0';
    char *cp = buf;
    while (*cp && *cp != '\n')
        cp++;
    *cp = '\0';
    while (cp > buf) {
        cp--;
        if (!blank(*cp))
            break;
        *cp = '\0';
    }
    for (cp = buf + 2; blank(*cp); cp++)
        ;
    if (!*cp)
        return -ENOEXEC;
    *interp = cp;
    while (*cp && !blank(*cp))
        cp++;
    while (blank(*cp))
        *cp++ = '\0';
    *arg = *cp ? cp : nullptr;
    return 0;
}

} // namespace script_line
