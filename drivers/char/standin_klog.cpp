// STANDIN(17): klog's file operations of /dev/random, /dev/urandom and
// /dev/kmsg, weak until the real ones are on the shared branch. The random
// devices read the fast generator; the log device refuses everything.
#include <tovra/fs.h>
#include <tovra/random.h>
#include <tovra/syslog.h>
#include <tovra/uaccess.h>

namespace {

ssize_t standin_random_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    char tmp[64];
    size_t done = 0;
    while (done < count) {
        size_t n = count - done < sizeof(tmp) ? count - done : sizeof(tmp);
        prandom_bytes(tmp, n);
        if (copy_to_user(buf + done, tmp, n))
            return done ? (ssize_t)done : -EFAULT;
        done += n;
    }
    return (ssize_t)done;
}

ssize_t standin_random_write(struct file *file, user_ptr<const char> buf, size_t count,
                             loff_t *ppos)
{
    return (ssize_t)count;
}

} // namespace

extern "C" {
// STANDIN(17)
__attribute__((weak)) extern const struct file_operations random_fops = {
    .read = standin_random_read,
    .write = standin_random_write,
};
// STANDIN(17)
__attribute__((weak)) extern const struct file_operations urandom_fops = {
    .read = standin_random_read,
    .write = standin_random_write,
};
// STANDIN(17)
__attribute__((weak)) extern const struct file_operations kmsg_fops = {};
}
