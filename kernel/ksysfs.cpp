// /sys/kernel: the directory of kernel-wide attributes.
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/capability.h>
#include <tovra/kexec.h>
#include <tovra/kstrtox.h>
#include <tovra/rcupdate.h>
#include <tovra/profile.h>
#include <tovra/mutex.h>
#include <tovra/libfs.h>

extern "C" {

// Fills /sys/kernel with small text files, plus a binary one for the ELF notes when the image has
// any. Reads go through show handlers that format one value into the buffer they are given; writes
// go through store handlers that parse text, change kernel state and return the byte count or a
// negative error. The attribute objects tie handlers to file names, and an init call creates the
// directory first, then its files. The exported pointer is null until that call runs and again
// after it fails, so users must come later.
struct kobject *kernel_kobj;
EXPORT_SYMBOL_GPL(kernel_kobj);

static ssize_t uevent_seqnum_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    // The copy lets the lock go before the formatting starts.
    u64 seq;
    {
        // Two loads on this machine: under the senders' lock no increment
        // falls between them.
        mutex_guard g(&uevent_sock_mutex);
        seq = uevent_seqnum;
    }
    return sprintf(buf, "%llu\n", (unsigned long long)seq);
}

static ssize_t uevent_helper_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", uevent_helper);
}

static ssize_t uevent_helper_store(struct kobject *kobj, struct kobj_attribute *attr,
                                   const char *buf, size_t count)
{
    // The extra byte is for the terminator: past this check, len is at most UEVENT_HELPER_PATH_LEN
    // - 1, so path[len] stays inside the array.
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    size_t len = count;
    // Drops the newline that echo adds. "/sbin/x\n" has count 8 and len 7, yet 8 is returned, so
    // the writer does not send the newline again. Testing len first keeps an empty write from
    // reading before buf.
    if (len && buf[len - 1] == '\n')
        len--;
    // Readers copy the path: terminate before the new bytes are seen whole.
    char path[UEVENT_HELPER_PATH_LEN];
    memcpy(path, buf, len);
    path[len] = '\0';
    strlcpy(uevent_helper, path, sizeof(uevent_helper));
    return (ssize_t)count;
}

static ssize_t fscaps_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", file_caps_enabled);
}

static ssize_t kexec_loaded_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    // Only whether the pointer is set matters: !! makes it 0 or 1, and the image itself is not
    // touched.
    return sprintf(buf, "%d\n", !!READ_ONCE(kexec_image));
}

static ssize_t kexec_crash_loaded_show(struct kobject *kobj, struct kobj_attribute *attr,
                                       char *buf)
{
    return sprintf(buf, "%d\n", !!READ_ONCE(kexec_crash_image));
}

static ssize_t kexec_crash_size_show(struct kobject *kobj, struct kobj_attribute *attr,
                                     char *buf)
{
    return sprintf(buf, "%zu\n", crash_get_memory_size());
}

static ssize_t kexec_crash_size_store(struct kobject *kobj, struct kobj_attribute *attr,
                                      const char *buf, size_t count)
{
    unsigned long cnt;
    // Base 0 takes the radix from the prefix: "4096" and "0x1000" give the same size. An
    // out-of-range number is reported as -EINVAL too.
    if (kstrtoul(buf, 0, &cnt))
        return -EINVAL;
    int ret = crash_shrink_memory(cnt);
    return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t vmcoreinfo_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    // Both numbers are hexadecimal without a prefix: a note of 4096 bytes would show as 1000.
    return sprintf(buf, "%lx %x\n", paddr_vmcoreinfo_note(),
                   (unsigned int)sizeof(vmcoreinfo_note));
}

static ssize_t rcu_expedited_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}

static ssize_t rcu_expedited_store(struct kobject *kobj, struct kobj_attribute *attr,
                                   const char *buf, size_t count)
{
    int value;
    if (kstrtoint(buf, 0, &value))
        return -EINVAL;
    WRITE_ONCE(rcu_expedited, value);
    return (ssize_t)count;
}

static ssize_t profiling_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", READ_ONCE(prof_on));
}

// Turns profiling on as the "profile=" option would, once.
static ssize_t profiling_store(struct kobject *kobj, struct kobj_attribute *attr,
                               const char *buf, size_t count)
{
    static DEFINE_MUTEX(profiling_lock);
    mutex_guard g(&profiling_lock);
    // Tested under the lock, so of two concurrent writers the second sees what the first one set
    // up.
    if (prof_on)
        return -EEXIST;
    // The option's parser wants a writable, terminated string.
    char text[64];
    // The size includes the terminator: "2\n" has count 2 and needs 3 bytes. A write of 64 bytes
    // or more is cut to 63 characters.
    strlcpy(text, buf, min(count + 1, sizeof text));
    profile_setup(text);
    if (int ret = profile_init(); ret)
        return ret;
    if (int ret = create_proc_profile(); ret)
        return ret;
    return (ssize_t)count;
}

static ssize_t realtime_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", 1);
}

// The kernel's own ELF notes, bounded by the linker script.
extern const char __start_notes[];
extern const char __stop_notes[];

static ssize_t notes_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
                          char *buf, loff_t off, size_t count)
{
    // Limits the copy to what remains after off and returns 0 at the end. The size comes from the
    // attribute, so it must be set before the file appears.
    return memory_read_from_buffer(buf, count, &off, __start_notes, bin_attr->size);
}

// Not const: ksysfs_init fills in the size, known only from the linker's symbols.
static struct bin_attribute notes_attr = {
    .attr = { .name = "notes", .mode = 0444 },
    .size = 0,
    .private_ = nullptr,
    .read = notes_read,
    .write = nullptr,
    .mmap = nullptr,
};

// The macros paste the name into both the file name and its handlers, name_show and, for RW,
// name_store; renaming a handler alone breaks the build.
static struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
static struct kobj_attribute uevent_helper_attr = __ATTR_RW(uevent_helper);
static struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
static struct kobj_attribute kexec_loaded_attr = __ATTR_RO(kexec_loaded);
static struct kobj_attribute kexec_crash_loaded_attr = __ATTR_RO(kexec_crash_loaded);
static struct kobj_attribute kexec_crash_size_attr = __ATTR_RW(kexec_crash_size);
static struct kobj_attribute vmcoreinfo_attr = __ATTR_RO(vmcoreinfo);
static struct kobj_attribute rcu_expedited_attr = __ATTR_RW(rcu_expedited);
static struct kobj_attribute realtime_attr = __ATTR_RO(realtime);
static struct kobj_attribute profiling_attr = __ATTR_RW(profiling);

static struct attribute *kernel_attrs[] = {
    &fscaps_attr.attr,
    &uevent_seqnum_attr.attr,
    &uevent_helper_attr.attr,
    &profiling_attr.attr,
    &kexec_loaded_attr.attr,
    &kexec_crash_loaded_attr.attr,
    &kexec_crash_size_attr.attr,
    &vmcoreinfo_attr.attr,
    &rcu_expedited_attr.attr,
    &realtime_attr.attr,
    nullptr,
};

// A const object in C++ has internal linkage unless declared extern. With a null name the files go
// directly into the kobject's directory, not a subdirectory.
extern const struct attribute_group kernel_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = kernel_attrs,
    .bin_attrs = nullptr,
};

static int __init ksysfs_init(void)
{
    // A null parent places the directory at the top of sysfs.
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    if (int error = sysfs_create_group(kernel_kobj, &kernel_attr_group); error) {
        kobject_put(kernel_kobj);
        // Cleared after the reference is dropped, so that nobody finds a stale pointer.
        kernel_kobj = nullptr;
        return error;
    }
    if (size_t notes_size = (size_t)(__stop_notes - __start_notes); notes_size) {
        notes_attr.size = notes_size;
        if (int error = sysfs_create_bin_file(kernel_kobj, &notes_attr); error) {
            // Undoes the steps in reverse order: the files go before the directory that holds
            // them.
            sysfs_remove_group(kernel_kobj, &kernel_attr_group);
            kobject_put(kernel_kobj);
            kernel_kobj = nullptr;
            return error;
        }
    }
    return 0;
}
core_initcall(ksysfs_init);

} // extern "C"
