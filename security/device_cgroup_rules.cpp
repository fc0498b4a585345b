// The device controller's exception lists and rule syntax.
#include "device_cgroup_internal.h"
#include <tovra/errno.h>
#include <tovra/ctype.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

bool type_fits(const struct dev_exception_item *ex, short type)
{
    if ((type & DEV_BLOCK) && !(ex->type & DEV_BLOCK))
        return false;
    if ((type & DEV_CHAR) && !(ex->type & DEV_CHAR))
        return false;
    return true;
}

// "*" or at most 11 digits that fit in 32 bits; *pb moves past them.
int parse_number(const char **pb, u32 *out)
{
    const char *b = *pb;
    if (*b == '*') {
        *out = DEVCG_ANY;
        *pb = b + 1;
        return 0;
    }
    if (!isdigit(*b))
        return -EINVAL;
    char digits[12] = {};
    size_t n = 0;
    while (n < sizeof(digits) - 1 && isdigit(*b))
        digits[n++] = *b++;
    unsigned int v;
    if (kstrtouint(digits, 10, &v))
        return -EINVAL;
    *out = v;
    *pb = b;
    return 0;
}

void free_item_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct dev_exception_item, rcu));
}

void unlink_item(struct dev_exception_item *walk)
{
    list_del_rcu(&walk->list);
    call_rcu(&walk->rcu, free_item_rcu);
}

} // namespace

extern "C" {

bool match_exception(struct list_head *exceptions, short type, u32 major, u32 minor,
                     short access)
{
    struct dev_exception_item *ex;
    list_for_each_entry_rcu(ex, exceptions, list) {
        if (!type_fits(ex, type))
            continue;
        if (ex->major != DEVCG_ANY && ex->major != major)
            continue;
        if (ex->minor != DEVCG_ANY && ex->minor != minor)
            continue;
        if (access & ~ex->access)
            continue;
        return true;
    }
    return false;
}

bool match_exception_partial(struct list_head *exceptions, short type, u32 major, u32 minor,
                             short access)
{
    struct dev_exception_item *ex;
    list_for_each_entry_rcu(ex, exceptions, list) {
        if (!type_fits(ex, type))
            continue;
        if (ex->major != DEVCG_ANY && major != DEVCG_ANY && ex->major != major)
            continue;
        if (ex->minor != DEVCG_ANY && minor != DEVCG_ANY && ex->minor != minor)
            continue;
        if (!(access & ex->access))
            continue;
        return true;
    }
    return false;
}

} // extern "C"

namespace devcg_detail {

int parse_rule(const char *b, struct dev_exception_item *ex, bool *whole)
{
    *whole = false;
    *ex = {};
    switch (*b) {
    case 'a':
        *whole = true;
        return 0;
    case 'b':
        ex->type = DEV_BLOCK;
        break;
    case 'c':
        ex->type = DEV_CHAR;
        break;
    default:
        return -EINVAL;
    }
    b++;
    if (!isspace(*b))
        return -EINVAL;
    b++;
    if (parse_number(&b, &ex->major) || *b != ':')
        return -EINVAL;
    b++;
    if (parse_number(&b, &ex->minor) || !isspace(*b))
        return -EINVAL;
    b++;
    // Characters after the third are not looked at.
    for (int count = 0; count < 3; count++, b++) {
        if (*b == '\n' || *b == '\0')
            break;
        switch (*b) {
        case 'r':
            ex->access |= ACC_READ;
            break;
        case 'w':
            ex->access |= ACC_WRITE;
            break;
        case 'm':
            ex->access |= ACC_MKNOD;
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

int exception_add(struct list_head *exceptions, const struct dev_exception_item *ex)
{
    struct dev_exception_item *walk;
    list_for_each_entry(walk, exceptions, list) {
        if (walk->type == ex->type && walk->major == ex->major && walk->minor == ex->minor) {
            WRITE_ONCE(walk->access, (short)(walk->access | ex->access));
            return 0;
        }
    }
    auto *copy = (struct dev_exception_item *)kmalloc(sizeof(struct dev_exception_item), GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    *copy = *ex;
    list_add_tail_rcu(&copy->list, exceptions);
    return 0;
}

void exception_rm(struct list_head *exceptions, const struct dev_exception_item *ex)
{
    struct dev_exception_item *walk, *tmp;
    list_for_each_entry_safe(walk, tmp, exceptions, list) {
        if (walk->type != ex->type || walk->major != ex->major || walk->minor != ex->minor)
            continue;
        short left = (short)(walk->access & ~ex->access);
        if (left)
            WRITE_ONCE(walk->access, left);
        else
            unlink_item(walk);
    }
}

int exceptions_copy(struct list_head *dst, struct list_head *src)
{
    struct dev_exception_item *ex;
    list_for_each_entry(ex, src, list) {
        auto *copy = (struct dev_exception_item *)kmalloc(sizeof(struct dev_exception_item), GFP_KERNEL);
        if (!copy) {
            exceptions_clean(dst);
            return -ENOMEM;
        }
        *copy = *ex;
        list_add_tail_rcu(&copy->list, dst);
    }
    return 0;
}

void exceptions_clean(struct list_head *exceptions)
{
    struct dev_exception_item *walk, *tmp;
    list_for_each_entry_safe(walk, tmp, exceptions, list)
        unlink_item(walk);
}

bool rules_allow(enum devcg_behavior behavior, struct list_head *exceptions, short type,
                 u32 major, u32 minor, short access)
{
    switch (behavior) {
    case DEVCG_DEFAULT_ALLOW:
        return !match_exception_partial(exceptions, type, major, minor, access);
    case DEVCG_DEFAULT_DENY:
        return match_exception(exceptions, type, major, minor, access);
    default:
        return false;
    }
}

bool may_hold(enum devcg_behavior parent_behavior, struct list_head *parent_exceptions,
              enum devcg_behavior child_behavior, const struct dev_exception_item *ex)
{
    switch (parent_behavior) {
    case DEVCG_DEFAULT_DENY:
        return match_exception(parent_exceptions, ex->type, ex->major, ex->minor, ex->access);
    case DEVCG_DEFAULT_ALLOW:
        // A child that allows by default only restricts with its items.
        if (child_behavior == DEVCG_DEFAULT_ALLOW)
            return true;
        return !match_exception_partial(parent_exceptions, ex->type, ex->major, ex->minor,
                                        ex->access);
    default:
        // A parent that is not on line grants nothing.
        return false;
    }
}

void revalidate(enum devcg_behavior parent_behavior, struct list_head *parent_exceptions,
                enum devcg_behavior child_behavior, struct list_head *child_exceptions)
{
    struct dev_exception_item *walk, *tmp;
    list_for_each_entry_safe(walk, tmp, child_exceptions, list) {
        if (!may_hold(parent_behavior, parent_exceptions, child_behavior, walk))
            unlink_item(walk);
    }
}

int propagate_denial(enum devcg_behavior written_behavior, enum devcg_behavior parent_behavior,
                     struct list_head *parent_exceptions, enum devcg_behavior child_behavior,
                     struct list_head *child_exceptions, const struct dev_exception_item *ex)
{
    if (written_behavior == DEVCG_DEFAULT_ALLOW && child_behavior == DEVCG_DEFAULT_ALLOW) {
        if (int err = exception_add(child_exceptions, ex); err)
            return err;
    } else {
        exception_rm(child_exceptions, ex);
    }
    revalidate(parent_behavior, parent_exceptions, child_behavior, child_exceptions);
    return 0;
}

int format_exception(char *buf, size_t size, const struct dev_exception_item *ex)
{
    char type = ex->type == DEV_ALL ? 'a' : ex->type == DEV_CHAR ? 'c'
              : ex->type == DEV_BLOCK ? 'b' : 'X';
    char maj[12] = "*", min[12] = "*", acc[4] = {};
    if (ex->major != DEVCG_ANY)
        snprintf(maj, sizeof(maj), "%u", ex->major);
    if (ex->minor != DEVCG_ANY)
        snprintf(min, sizeof(min), "%u", ex->minor);
    int n = 0;
    if (ex->access & ACC_READ)
        acc[n++] = 'r';
    if (ex->access & ACC_WRITE)
        acc[n++] = 'w';
    if (ex->access & ACC_MKNOD)
        acc[n++] = 'm';
    return snprintf(buf, size, "%c %s:%s %s\n", type, maj, min, acc);
}

} // namespace devcg_detail
