// Splitting a command line into an argument vector. May sleep when gfp
// allows it.
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/slab.h>
#include <tovra/export.h>

// Longest text copied: the largest object the allocator hands out, less the NUL.
static constexpr size_t ARGV_MAX_TEXT = (8u << 20) - 1;

static int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;
    for (; *str; str++) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

extern "C" {

// The slot before the returned array keeps the private copy of the text.
void argv_free(char **argv)
{
    if (!argv)
        return;
    argv--;
    kfree(argv[0]);
    kfree(argv);
}
EXPORT_SYMBOL(argv_free);

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *text = kstrndup(str, ARGV_MAX_TEXT, gfp);
    if (!text)
        return nullptr;

    int argc = count_argc(text);
    char **slots = (char **)kmalloc_array((size_t)argc + 2, sizeof(char *), gfp);
    if (!slots) {
        kfree(text);
        return nullptr;
    }
    slots[0] = text;
    char **argv = slots + 1;

    int n = 0;
    bool was_space = true;
    for (char *p = text; *p; p++) {
        if (isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            argv[n++] = p;
        }
    }
    argv[n] = nullptr;
    if (argcp)
        *argcp = argc;
    return argv;
}
EXPORT_SYMBOL(argv_split);

} // extern "C"
