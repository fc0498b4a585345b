#pragma once
// Register sets of a thread as debuggers (get/set by regset) and core dumps
// (one note per set) see them.
#include <tovra/types.h>
#include <tovra/user_ptr.h>

struct task_struct;
struct user_regset;

// Sets with no content at the moment report 0 registers.
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
// Bytes [pos, pos + count) of the set, into kbuf when it is not null, else
// to user memory at ubuf. 0 or a negative error.
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset,
                               unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset,
                               unsigned int pos, unsigned int count, const void *kbuf,
                               user_ptr<const void> ubuf);

struct user_regset {
    user_regset_get_fn *get;
    user_regset_set_fn *set;
    user_regset_active_fn *active;
    unsigned int n;                 // registers
    unsigned int size;              // bytes of one
    unsigned int align;
    unsigned int bias;
    unsigned int core_note_type;
};

struct user_regset_view {
    const char *name;
    const struct user_regset *regsets;
    unsigned int n;
    u16 e_machine;
};

extern "C" const struct user_regset_view *task_user_regset_view(struct task_struct *task);

#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

// Bytes [pos, pos + count) of a kernel image of size bytes, out to the
// caller's buffer or in from it. -EIO for a range outside the image.
static inline int user_regset_copyout(unsigned int pos, unsigned int count, void *kbuf,
                                      user_ptr<void> ubuf, const void *data, unsigned int size)
{
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy(kbuf, (const u8 *)data + pos, count);
        return 0;
    }
    return copy_to_user(ubuf, (const u8 *)data + pos, count) ? -EFAULT : 0;
}

static inline int user_regset_copyin(unsigned int pos, unsigned int count, const void *kbuf,
                                     user_ptr<const void> ubuf, void *data, unsigned int size)
{
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy((u8 *)data + pos, kbuf, count);
        return 0;
    }
    return copy_from_user((u8 *)data + pos, ubuf, count) ? -EFAULT : 0;
}

// Bytes [offset, offset + size) of a set to or from user memory at data.
static inline int copy_regset_to_user(struct task_struct *target, const struct user_regset *regset,
                                      unsigned int offset, unsigned int size, user_ptr<void> data)
{
    if (!regset->get)
        return -EOPNOTSUPP;
    if (!access_ok(VERIFY_WRITE, data, size))
        return -EFAULT;
    return regset->get(target, regset, offset, size, nullptr, data);
}

static inline int copy_regset_from_user(struct task_struct *target, const struct user_regset *regset,
                                        unsigned int offset, unsigned int size,
                                        user_ptr<const void> data)
{
    if (!regset->set)
        return -EOPNOTSUPP;
    if (!access_ok(VERIFY_READ, data, size))
        return -EFAULT;
    return regset->set(target, regset, offset, size, nullptr, data);
}
