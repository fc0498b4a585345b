// Root device names: "major:minor", the encoded hexadecimal number,
// "/dev/NAME" and "PARTUUID=UUID[/PARTNROFF=N]". Portable: the block
// layer's look-ups come in as functions.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include "do_mounts.h"

extern "C" {
int root_wait;
}

namespace {

dev_t devt_from_partuuid(const char *uuid_str, const struct root_lookup *lookup)
{
    struct uuidcmp cmp = { uuid_str, 0 };
    int offset = 0;
    const char *slash = strchr(uuid_str, '/');
    if (slash) {
        char c = 0;
        // Exactly "PARTNROFF=%d": a character after the number is an error.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
            goto bad;
        cmp.len = (int)(slash - uuid_str);
    } else {
        cmp.len = (int)strlen(uuid_str);
    }
    if (!cmp.len)
        goto bad;
    return lookup->partuuid(&cmp, offset);
bad:
    printk(KERN_ERR "VFS: PARTUUID= is invalid.\n"
                    "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait)
        printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
    root_wait = 0;
    return 0;
}

} // namespace

dev_t root_name_to_dev(const char *name, const struct root_lookup *lookup)
{
    char s[32];
    char *p;
    dev_t res = 0;
    int part;

    if (strncmp(name, "PARTUUID=", 9) == 0)
        return devt_from_partuuid(name + 9, lookup);

    if (strncmp(name, "/dev/", 5) != 0) {
        unsigned maj, min;
        char dummy;
        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
            res = MKDEV(maj, min);
            if (maj != MAJOR(res) || min != MINOR(res))
                return 0;
        } else {
            unsigned long long v = simple_strtoull(name, &p, 16);
            // The encoded form is 32 bits wide: more is no device number.
            if (*p || v > 0xffffffffULL)
                return 0;
            res = new_decode_dev((u32)v);
        }
        return res;
    }

    name += 5;
    if (strcmp(name, "nfs") == 0)
        return Root_NFS;
    if (strcmp(name, "ram") == 0)
        return Root_RAM0;

    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    for (p = s; *p; p++) {
        if (*p == '/')
            *p = '!';
    }
    res = lookup->disk(s, 0);
    if (res)
        return res;

    // A partition: the trailing number. "sda03" and all-digit names are none.
    while (p > s && isdigit(p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return 0;
    part = (int)simple_strtoul(p, nullptr, 10);
    *p = '\0';
    res = lookup->disk(s, part);
    if (res)
        return res;

    // "mmcblk0p1": the disk's name ends in a digit, then "p".
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return 0;
    p[-1] = '\0';
    return lookup->disk(s, part);
}
