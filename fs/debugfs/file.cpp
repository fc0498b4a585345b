// debugfs typed files: one variable shown and set as text, a boolean, a
// byte range, a register block and an array of u32.
#include <tovra/debugfs.h>
#include <tovra/kernel.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <x86/io.h>
#include <tovra/libfs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// The single-value files: get widens to 64 bits, set keeps the low bits.
#define DEBUGFS_ATTR(name, get, set, fmt)                                                    \
    static int name##_open(struct inode *inode, struct file *file)                           \
    {                                                                                        \
        return simple_attr_open(inode, file, get, set, fmt);                                 \
    }                                                                                        \
    extern const struct file_operations name = {                                             \
        .llseek = generic_file_llseek,                                                       \
        .read = simple_attr_read,                                                            \
        .write = simple_attr_write,                                                          \
        .open = name##_open,                                                                 \
        .release = simple_attr_release,                                                      \
    };

// Generates the setter and getter for one integer type; data is the address of the variable. The
// setter cuts the value without a range check, so 300 stored through the u8 form becomes 44, and
// it returns 0 in every case. READ_ONCE and WRITE_ONCE make the compiler access the variable once,
// as kernel code may change it at the same time.
#define DEBUGFS_INT_TYPE(T, tag)                                                             \
    int debugfs_##tag##_set(void *data, u64 val)                                             \
    {                                                                                        \
        WRITE_ONCE(*static_cast<T *>(data), (T)val);                                         \
        return 0;                                                                            \
    }                                                                                        \
    int debugfs_##tag##_get(void *data, u64 *val)                                            \
    {                                                                                        \
        *val = READ_ONCE(*static_cast<T *>(data));                                           \
        return 0;                                                                            \
    }

// The tag becomes part of the function names, such as debugfs_u8_get, and the table macros below
// rely on that pattern.
DEBUGFS_INT_TYPE(u8, u8)
DEBUGFS_INT_TYPE(u16, u16)
DEBUGFS_INT_TYPE(u32, u32)
DEBUGFS_INT_TYPE(u64, u64)
DEBUGFS_INT_TYPE(size_t, size_t)

int debugfs_atomic_t_set(void *data, u64 val)
{
    // The parsed number is cut to int; a negative one such as -1 arrives as 64 one bits and
    // becomes -1 again.
    atomic_set(static_cast<atomic_t *>(data), (int)val);
    return 0;
}

// Widens with the sign: -1 becomes 64 one bits, which "%lld" shows as -1 and not as 4294967295.
int debugfs_atomic_t_get(void *data, u64 *val)
{
    *val = (u64)(s64)atomic_read(static_cast<atomic_t *>(data));
    return 0;
}

// Makes three tables per type from one getter and setter. The _ro and _wo forms pass null for the
// missing side, and the simple_attr functions then answer that direction with -EACCES, even for
// root, whom the file mode does not stop.
#define DEBUGFS_RO_RW_WO(tag, fmt)                                                           \
    DEBUGFS_ATTR(fops_##tag, debugfs_##tag##_get, debugfs_##tag##_set, fmt)                  \
    DEBUGFS_ATTR(fops_##tag##_ro, debugfs_##tag##_get, nullptr, fmt)                         \
    DEBUGFS_ATTR(fops_##tag##_wo, nullptr, debugfs_##tag##_set, fmt)

} // namespace

extern "C" {

// The callbacks always deal in 64 bits, so the formats use ll whatever the width of the variable.
// Only atomic_t is signed.
DEBUGFS_RO_RW_WO(u8, "%llu\n")
DEBUGFS_RO_RW_WO(u16, "%llu\n")
DEBUGFS_RO_RW_WO(u32, "%llu\n")
DEBUGFS_RO_RW_WO(u64, "%llu\n")
DEBUGFS_RO_RW_WO(atomic_t, "%lld\n")

// The hexadecimal forms share the decimal ones' callbacks.
#define debugfs_x8_get debugfs_u8_get
#define debugfs_x8_set debugfs_u8_set
#define debugfs_x16_get debugfs_u16_get
#define debugfs_x16_set debugfs_u16_set
#define debugfs_x32_get debugfs_u32_get
#define debugfs_x32_set debugfs_u32_set
DEBUGFS_RO_RW_WO(x8, "0x%02llx\n")
DEBUGFS_RO_RW_WO(x16, "0x%04llx\n")
DEBUGFS_RO_RW_WO(x32, "0x%08llx\n")
DEBUGFS_ATTR(fops_x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n")
DEBUGFS_ATTR(fops_size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n")

} // extern "C"

namespace {

// No write bit: read-only; a read bit too: read-write; else write-only.
struct dentry *create_mode(const char *name, umode_t mode, struct dentry *parent, void *value,
                           const struct file_operations *fops,
                           const struct file_operations *fops_ro,
                           const struct file_operations *fops_wo)
{
    // Mode 0444 takes fops_ro, 0200 takes fops_wo and 0644 takes fops. The write bits are tested
    // first, so a mode without any permission bits ends up with the read-only table.
    if (!(mode & S_IWUGO))
        return debugfs_create_file(name, mode, parent, value, fops_ro);
    if (!(mode & S_IRUGO))
        return debugfs_create_file(name, mode, parent, value, fops_wo);
    return debugfs_create_file(name, mode, parent, value, fops);
}

ssize_t read_file_bool(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    char buf[3];
    u32 *val = static_cast<u32 *>(file->private_data);
    // Any non-zero value shows as Y, not only the 1 that a write stores.
    buf[0] = READ_ONCE(*val) ? 'Y' : 'N';
    buf[1] = '\n';
    buf[2] = 0;
    // Only 2 bytes are offered, without the NUL. The position moves on with the read, so a
    // following read finds the end of the file.
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

// Unrecognised text keeps the value; the whole write counts as consumed.
ssize_t write_file_bool(struct file *file, user_ptr<const char> user_buf, size_t count,
                        loff_t *ppos)
{
    char buf[32];
    // One byte stays free for the terminator: a write of 40 bytes copies 31.
    size_t buf_size = min(count, sizeof(buf) - 1);
    u32 *val = static_cast<u32 *>(file->private_data);
    if (copy_from_user(buf, user_buf, buf_size))
        return -EFAULT;
    buf[buf_size] = 0;
    // An empty write brings no first character, so the value stays as it is.
    if (buf_size) {
        switch (buf[0]) {
        case 'y':
        case 'Y':
        case '1':
            WRITE_ONCE(*val, 1u);
            break;
        case 'n':
        case 'N':
        case '0':
            WRITE_ONCE(*val, 0u);
            break;
        default:
            break;
        }
    }
    // Returning only the copied 31 bytes of a 40-byte write would make a caller send the other 9
    // again, and their first character would then be taken as a new value.
    return (ssize_t)count;
}

} // namespace

extern "C" {

// In C++ a const object at namespace scope has internal linkage by default; extern makes the table
// visible to other files. simple_open only passes the inode's i_private on as private_data, so
// there is nothing to release.
extern const struct file_operations fops_bool = {
    .llseek = default_llseek,
    .read = read_file_bool,
    .write = write_file_bool,
    .open = simple_open,
};

} // extern "C"

namespace {

ssize_t read_file_blob(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    // Pointer and size are fetched at each read, so the wrapper and its bytes must stay valid
    // while the file can be read; a changed size counts from the next read on.
    auto *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
    return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

} // namespace

extern "C" {

// Without a .write entry a write is refused by the VFS, whatever the mode says.
extern const struct file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

} // extern "C"

namespace {

int debugfs_show_regset32(struct seq_file *s, void *data)
{
    // s->private_ is the pointer that debugfs_open_regset32 handed to single_open, that is the
    // inode's i_private.
    auto *regset = static_cast<struct debugfs_regset32 *>(s->private_);
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, nullptr);
    return 0;
}

int debugfs_open_regset32(struct inode *inode, struct file *file)
{
    // single_open runs the show function for the whole text at once and allocates the state that
    // single_release frees, so the two must be used together.
    return single_open(file, debugfs_show_regset32, inode->i_private);
}

} // namespace

extern "C" {

extern const struct file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_open_regset32,
    .release = single_release,
};

} // extern "C"

namespace {

// Kept in the inode's i_private for the life of the file. It refers to the caller's array and
// holds no copy, so the array must live as long as the file.
struct array_data {
    void *array;
    u32 elements;
};

// The text is made at open: later reads serve it unchanged.
size_t u32_format_array(char *buf, size_t bufsize, const u32 *array, u32 array_size)
{
    size_t ret = 0;
    // Inside the loop array_size is already the number of values left. For {1, 2, 3} it is 2, 1,
    // 0, which gives a space, a space and a newline.
    while (array_size--) {
        size_t len = (size_t)snprintf(buf, bufsize, "%u%c", *array++, array_size ? ' ' : '\n');
        // snprintf returns the length it would have needed, without the NUL. A result of bufsize
        // or more means the value was cut; it is not counted, and the loop stops before bufsize
        // could wrap below zero.
        if (len >= bufsize)
            break;
        ret += len;
        buf += len;
        bufsize -= len;
    }
    return ret;
}

int u32_array_open(struct inode *inode, struct file *file)
{
    auto *data = static_cast<struct array_data *>(inode->i_private);
    // Ten digits and a separator per value, and the terminator.
    size_t size = (size_t)data->elements * 11 + 1;
    // With no elements the size is 1, just enough for the terminator.
    char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // With no elements the formatter writes nothing, and the strlen in u32_array_read needs this
    // terminator.
    buf[0] = 0;
    size_t len = u32_format_array(buf, size, static_cast<u32 *>(data->array), data->elements);
    // Each open has its own text, owned by the file until u32_array_release; two readers who open
    // at different times may see different values.
    file->private_data = buf;
    inode->i_size = (loff_t)len;
    return nonseekable_open(inode, file);
}

ssize_t u32_array_read(struct file *file, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    const char *text = static_cast<const char *>(file->private_data);
    // The length comes from the text of this open and not from i_size, which any other open may
    // have overwritten.
    return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(struct inode *inode, struct file *file)
{
    // Only the text of this open is freed; the array_data record stays for later opens.
    kfree(file->private_data);
    return 0;
}

} // namespace

extern "C" {

extern const struct file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};


// Defines and exports the creator for one type. The tag picks the three tables, and with them the
// format, while T is the type the caller's pointer must have.
#define DEBUGFS_CREATE(tag, T)                                                               \
    struct dentry *debugfs_create_##tag(const char *name, umode_t mode, struct dentry *parent, \
                                        T *value)                                            \
    {                                                                                        \
        return create_mode(name, mode, parent, value, &fops_##tag, &fops_##tag##_ro,         \
                           &fops_##tag##_wo);                                                \
    }                                                                                        \
    EXPORT_SYMBOL_GPL(debugfs_create_##tag);

// The hexadecimal tags take the plain integer types, so one u8 can be shown by a u8 file as 31 and
// by an x8 file as 0x1f.
DEBUGFS_CREATE(u8, u8)
DEBUGFS_CREATE(u16, u16)
DEBUGFS_CREATE(u32, u32)
DEBUGFS_CREATE(u64, u64)
DEBUGFS_CREATE(x8, u8)
DEBUGFS_CREATE(x16, u16)
DEBUGFS_CREATE(x32, u32)
DEBUGFS_CREATE(atomic_t, atomic_t)

struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent,
                                  u64 *value)
{
    // There is a single table with both getter and setter here, so the mode does not choose
    // between tables as it does in create_mode.
    return debugfs_create_file(name, mode, parent, value, &fops_x64);
}
EXPORT_SYMBOL_GPL(debugfs_create_x64);

struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent,
                                     size_t *value)
{
    // As with x64, one table serves every mode.
    return debugfs_create_file(name, mode, parent, value, &fops_size_t);
}
EXPORT_SYMBOL_GPL(debugfs_create_size_t);

// The variable has to be a full u32: reading and writing access four bytes, so the address of a
// one-byte bool would not do.
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
                                   u32 *value)
{
    return debugfs_create_file(name, mode, parent, value, &fops_bool);
}
EXPORT_SYMBOL_GPL(debugfs_create_bool);

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob)
{
    // Only the pointer is stored; the wrapper is looked at when the file is read.
    return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
EXPORT_SYMBOL_GPL(debugfs_create_blob);

struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
                                       struct debugfs_regset32 *regset)
{
    // The register set is likewise kept by pointer and used at each show, so it has to outlive the
    // file.
    return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}
EXPORT_SYMBOL_GPL(debugfs_create_regset32);

// The record belongs to the file; a failed creation frees it.
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent,
                                        u32 *array, u32 elements)
{
    auto *data = static_cast<struct array_data *>(kmalloc(sizeof(struct array_data), GFP_KERNEL));
    if (!data)
        return nullptr;
    // The array is not read here but at each open, so values changed after the creation still
    // appear in files opened later.
    data->array = array;
    data->elements = elements;
    struct dentry *d = debugfs_create_file(name, mode, parent, data, &u32_array_fops);
    if (!d)
        kfree(data);
    return d;
}
EXPORT_SYMBOL_GPL(debugfs_create_u32_array);

// Prints one line per register, such as "ctrl = 0x0000001f", each after the prefix if there is
// one. The result is the sum of what the seq_printf calls returned, and 0 when nregs is 0 or less.
int debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs,
                         void __iomem *base, char *prefix)
{
    int ret = 0;
    for (int i = 0; i < nregs; i++, regs++) {
        // A null prefix means none; debugfs_show_regset32 calls it that way.
        if (prefix)
            ret += seq_printf(s, "%s", prefix);
        // The offset counts bytes, hence the cast to char before the addition. readl fetches the
        // register anew for each line, so the values are read one after another and not as one
        // snapshot.
        ret += seq_printf(s, "%s = 0x%08x\n", regs->name,
                          readl(static_cast<char __iomem *>(base) + regs->offset));
    }
    return ret;
}
EXPORT_SYMBOL_GPL(debugfs_print_regs32);

} // extern "C"
