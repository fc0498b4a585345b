// The screen devices: /dev/vcs* read and write a console's glyph bytes,
// /dev/vcsa* its cells after a four-byte header (rows, columns, cursor
// column and row), with poll and SIGIO on screen changes.
#include <tovra/selection.h>
#include <tovra/vt_kern.h>
#include <tovra/cdev.h>
#include <tovra/console.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/panic.h>
#include <tovra/poll.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include <uapi/tovra/signal.h>

namespace {

// Serves console text as character devices: the low seven bits of the minor pick a console, with
// zero for the foreground one, and bit 128 selects whole cells behind a header instead of bare
// glyph bytes. Read and write drop the console lock around user copies, so they resolve that
// choice again before they touch cells. Poll and SIGIO use a per-file record whose flag vcs_read
// sets and vcs_notifier clears. The sysfs functions do nothing until vcs_init has made the class.
constexpr unsigned int VCS_MAJOR = 7;
constexpr int HEADER_SIZE = 4;
// The most bytes moved in one round; longer transfers loop and give up the console lock between
// rounds.
constexpr size_t CON_BUF_SIZE = 4096;

struct class_ *vc_class;

// Made on the first poll or SIGIO request of a file.
struct vcs_poll_data {
    struct notifier_block notifier;
    unsigned int cons_num;       // minor & 127: 0 follows the foreground
    bool seen_last_update;       // nothing changed since the last read
    wait_queue_head_t waitq;
    struct fasync_struct *fasync;
};

unsigned int vcs_minor(const struct inode *inode) { return MINOR(inode->i_rdev); }
bool use_attributes(const struct inode *inode) { return vcs_minor(inode) & 128; }

// Console lock held. viewed: the foreground device shows what is on screen.
struct vc_data *vcs_vc(const struct inode *inode, bool *viewed)
{
    // Minors 3 and 131 both lead to index 2, while 0 and 128 lead to whichever console is in front
    // at this moment.
    unsigned int currcons = vcs_minor(inode) & 127;
    bool fg = currcons == 0;
    currcons = fg ? (unsigned int)fg_console : currcons - 1;
    if (viewed)
        *viewed = fg;
    // Null covers both a number past the table and a slot with no console, so callers need one
    // test only.
    return currcons < MAX_NR_CONSOLES ? vc_cons[currcons].d : nullptr;
}

} // namespace

extern "C" {

// Console lock held.
static int vcs_size(const struct inode *inode)
{
    struct vc_data *vc = vcs_vc(inode, nullptr);
    if (!vc)
        return -ENXIO;
    // An 80x25 console gives 2000 glyph bytes, or 2 * 2000 + 4 = 4004 bytes with attributes.
    int size = (int)(vc->vc_rows * vc->vc_cols);
    if (use_attributes(inode))
        size = 2 * size + HEADER_SIZE;
    return size;
}

} // extern "C"

namespace {

// Called from an atomic notifier chain, so nothing in here may sleep.
int vcs_notifier(struct notifier_block *nb, unsigned long code, void *data)
{
    auto *param = (struct vt_notifier_param *)data;
    auto *poll = container_of(nb, struct vcs_poll_data, notifier);
    if (code != VT_UPDATE)
        return NOTIFY_DONE;
    unsigned int currcons = poll->cons_num;
    // Resolved at each event rather than stored, so a poller of the foreground device follows
    // console switches.
    currcons = currcons == 0 ? (unsigned int)fg_console : currcons - 1;
    if (currcons != param->vc->vc_num)
        return NOTIFY_DONE;
    // Cleared before the wake-up, so a woken poller that looks at the flag finds the change.
    poll->seen_last_update = false;
    wake_up_interruptible(&poll->waitq);
    kill_fasync(&poll->fasync, SIGIO, POLL_IN);
    return NOTIFY_OK;
}

// Returns the file's one record, making it if needed; null means that memory or the notifier
// registration failed. Once published in private_data the record stays until vcs_release.
struct vcs_poll_data *vcs_poll_data_get(struct file *file)
{
    if (auto *poll = (struct vcs_poll_data *)READ_ONCE(file->private_data))
        return poll;
    auto *poll = (struct vcs_poll_data *)kzalloc(sizeof(struct vcs_poll_data), GFP_KERNEL);
    if (!poll)
        return nullptr;
    poll->cons_num = vcs_minor(file_inode(file)) & 127;
    // The queue and the console number must be ready before registration, because the notifier may
    // run as soon as it is on the chain.
    init_waitqueue_head(&poll->waitq);
    poll->notifier.notifier_call = vcs_notifier;
    if (register_vt_notifier(&poll->notifier)) {
        kfree(poll);
        return nullptr;
    }
    // Two first polls at once: the first record stays.
    void *prev = __sync_val_compare_and_swap(&file->private_data, nullptr, (void *)poll);
    // The loser's record is already on the notifier chain, so it has to come off before it is
    // freed.
    if (prev) {
        unregister_vt_notifier(&poll->notifier);
        kfree(poll);
        poll = (struct vcs_poll_data *)prev;
    }
    return poll;
}

// Console lock held: byte pos of the device's contents.
unsigned char vcs_byte(struct vc_data *vc, bool attr, bool viewed, long pos)
{
    // Without attributes the position is the cell number itself, and only the low byte of the cell
    // is given out.
    if (!attr)
        return vcs_scr_readw(vc, screen_pos(vc, (int)pos, viewed)) & 0xff;
    if (pos < HEADER_SIZE) {
        // Rows and columns are cut to one byte each; getconsxy fills in the other two.
        unsigned char header[HEADER_SIZE] = { (unsigned char)vc->vc_rows, (unsigned char)vc->vc_cols };
        getconsxy(vc, header + 2);
        return header[pos];
    }
    pos -= HEADER_SIZE;
    u16 cell = vcs_scr_readw(vc, screen_pos(vc, (int)(pos / 2), viewed));
    // Position 7 becomes 3 after the header: cell 1, odd, so its attribute byte. Position 6 gives
    // the glyph of the same cell.
    return (pos & 1) ? cell >> 8 : cell & 0xff;
}

} // namespace

extern "C" {

static loff_t vcs_lseek(struct file *file, loff_t offset, int orig)
{
    console_lock();
    int size = vcs_size(file_inode(file));
    console_unlock();
    if (size < 0)
        return size;
    // The size is a snapshot taken under the lock; read and write check the position again for
    // themselves.
    return fixed_size_llseek(file, offset, orig, size);
}

static ssize_t vcs_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode);
    // Data passes through this buffer because a user copy may fault and sleep, which must not
    // happen with the console lock held.
    auto *con_buf = (unsigned char *)kmalloc(CON_BUF_SIZE, GFP_KERNEL);
    if (!con_buf)
        return -ENOMEM;
    ssize_t read = 0, ret = 0;
    loff_t pos = *ppos;
    console_lock();
    bool viewed;
    if (!vcs_vc(inode, &viewed)) {
        ret = -ENXIO;
        goto unlock_out;
    }
    if (pos < 0) {
        ret = -EINVAL;
        goto unlock_out;
    }
    // Marked as seen before the first cell is read: an update that arrives during an unlocked copy
    // clears the flag again, and the next poll reports it. A read of zero bytes sees nothing and
    // leaves the flag alone.
    if (count)
        if (auto *poll = (struct vcs_poll_data *)READ_ONCE(file->private_data))
            poll->seen_last_update = true;
    while (count) {
        // The console may have gone or changed size while the lock was out.
        struct vc_data *vc = vcs_vc(inode, &viewed);
        int size = vcs_size(inode);
        // An error is returned only if nothing was read yet; otherwise the caller gets the short
        // count.
        if (!vc || size < 0) {
            if (!read)
                ret = size < 0 ? size : -ENXIO;
            break;
        }
        if (pos >= size)
            break;
        size_t this_round = count < (size_t)(size - pos) ? count : (size_t)(size - pos);
        if (this_round > CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;
        for (size_t i = 0; i < this_round; i++)
            con_buf[i] = vcs_byte(vc, attr, viewed, (long)(pos + i));
        console_unlock();
        unsigned long left = copy_to_user(buf, con_buf, this_round);
        console_lock();
        // A partly failed copy still counts the bytes that arrived, so the position moves by
        // exactly what the user received.
        size_t done = this_round - left;
        buf += (long)done;
        pos += done;
        read += done;
        count -= done;
        if (left) {
            if (!read)
                ret = -EFAULT;
            break;
        }
    }
    *ppos = pos;
    if (read)
        ret = read;
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

static ssize_t vcs_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode);
    auto *con_buf = (unsigned char *)kmalloc(CON_BUF_SIZE, GFP_KERNEL);
    if (!con_buf)
        return -ENOMEM;
    ssize_t written = 0, ret = 0;
    loff_t pos = *ppos;
    console_lock();
    bool viewed;
    struct vc_data *vc = vcs_vc(inode, &viewed);
    int size = vcs_size(inode);
    if (!vc || size < 0) {
        ret = -ENXIO;
        goto unlock_out;
    }
    if (pos < 0 || pos > size) {
        ret = -EINVAL;
        goto unlock_out;
    }
    // A write at the very end is cut to zero bytes and returns 0; only a position beyond the end
    // is refused.
    if (count > (size_t)(size - pos))
        count = size - pos;
    while (count) {
        size_t this_round = count < CON_BUF_SIZE ? count : CON_BUF_SIZE;
        console_unlock();
        unsigned long left = copy_from_user(con_buf, buf, this_round);
        console_lock();
        // After a partial copy the bytes that did arrive are still written, and the loop ends
        // below.
        if (left) {
            this_round -= left;
            if (!this_round) {
                if (!written)
                    ret = -EFAULT;
                break;
            }
        }
        // The console and its size from before the copy are stale now, so both are fetched again
        // and the round is cut to the new size.
        vc = vcs_vc(inode, &viewed);
        size = vcs_size(inode);
        if (!vc || size < 0) {
            if (!written)
                ret = size < 0 ? size : -ENXIO;
            break;
        }
        if (pos >= size)
            break;
        if (this_round > (size_t)(size - pos))
            this_round = size - pos;

        // Starts as the current cursor, so a write that covers only one of the two cursor bytes
        // keeps the other coordinate.
        unsigned char xy[2];
        getconsxy(vc, xy);
        bool moved = false;
        long first = -1, last = -1;
        for (size_t i = 0; i < this_round; i++) {
            long p = (long)(pos + i);
            unsigned char b = con_buf[i];
            long cellno;
            bool high;
            if (attr) {
                // Header bytes 0 and 1 are counted as written but change nothing: the screen size
                // cannot be set here.
                if (p < HEADER_SIZE) {
                    if (p >= 2) {
                        xy[p - 2] = b;
                        moved = true;
                    }
                    continue;
                }
                cellno = (p - HEADER_SIZE) / 2;
                high = (p - HEADER_SIZE) & 1;
            } else {
                cellno = p;
                high = false;
            }
            u16 *org = screen_pos(vc, (int)cellno, viewed);
            u16 old = vcs_scr_readw(vc, org);
            // Only the addressed half of the cell is replaced. Four bytes at position 5 set the
            // attribute of cell 0, both halves of cell 1 and the glyph of cell 2.
            u16 val = high ? (u16)((old & 0x00ff) | (b << 8)) : (u16)((old & 0xff00) | b);
            vcs_scr_writew(vc, val, org);
            if (first < 0)
                first = cellno;
            last = cellno;
        }
        // The positions are consecutive, so first to last is one unbroken run; in the example
        // above it is 0 to 2, three cells. It stays empty if only header bytes were written.
        if (first >= 0)
            update_region(vc, (unsigned long)screen_pos(vc, (int)first, viewed), (int)(last - first + 1));
        // Only a numbered device moves its console's cursor.
        if (moved && !viewed)
            putconsxy(vc, xy);
        buf += (long)this_round;
        pos += this_round;
        written += this_round;
        count -= this_round;
        if (left)
            break;
    }
    *ppos = pos;
    if (written) {
        ret = written;
        // Looked up once more, since the loop may have ended because the console was gone.
        if (struct vc_data *cur = vcs_vc(inode, nullptr))
            vcs_scr_updated(cur);
    }
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

// Without a record the mask keeps POLLERR and POLLPRI, so the caller does not sleep on a queue
// that was never made. A fresh record is zeroed, so the first poll reports a change too.
static unsigned int vcs_poll(struct file *file, poll_table *wait)
{
    struct vcs_poll_data *poll = vcs_poll_data_get(file);
    unsigned int ret = DEFAULT_POLLMASK | POLLERR | POLLPRI;
    if (poll) {
        poll_wait(file, &poll->waitq, wait);
        // Tested after joining the queue; the other way round, an update between the two steps
        // would be missed.
        if (poll->seen_last_update)
            ret = DEFAULT_POLLMASK;
    }
    return ret;
}

static int vcs_fasync(int fd, struct file *file, int on)
{
    struct vcs_poll_data *poll = (struct vcs_poll_data *)READ_ONCE(file->private_data);
    if (!poll) {
        // Switching notification off on a file that never had a record needs no record made for
        // it.
        if (!on)
            return 0;
        poll = vcs_poll_data_get(file);
        if (!poll)
            return -ENOMEM;
    }
    return fasync_helper(fd, file, on, &poll->fasync);
}

static int vcs_open(struct inode *inode, struct file *)
{
    unsigned int currcons = vcs_minor(inode) & 127;
    int ret = 0;
    console_lock();
    // Minors 0 and 128 skip this test and open whatever console is in front.
    if (currcons && !vc_cons_allocated(currcons - 1))
        ret = -ENXIO;
    console_unlock();
    return ret;
}

static int vcs_release(struct inode *, struct file *file)
{
    if (auto *poll = (struct vcs_poll_data *)file->private_data) {
        // The notifier block lives inside the record, so it must leave the chain before the memory
        // goes.
        unregister_vt_notifier(&poll->notifier);
        kfree(poll);
    }
    return 0;
}

extern const struct file_operations vcs_fops = {
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .poll = vcs_poll,
    .open = vcs_open,
    .release = vcs_release,
    .fasync = vcs_fasync,
};

} // extern "C"

extern "C" {

// Index 0 makes vcs1 with minor 1 and vcsa1 with minor 129, that is 128 + 1. vc_allocate may call
// this before the class exists; nothing is made then.
int vcs_make_sysfs(int index)
{
    if (!vc_class)
        return 0;
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
    return 0;
}

void vcs_remove_sysfs(int index)
{
    if (!vc_class)
        return;
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

int __init vcs_init(void)
{
    if (register_chrdev(VCS_MAJOR, "vcs", &vcs_fops))
        panic("unable to get major %d for vcs device", VCS_MAJOR);
    vc_class = class_create(THIS_MODULE, "vc");
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
    // These nodes are made whether or not their consoles are allocated; opening one without a
    // console gives -ENXIO.
    for (int i = 0; i < MIN_NR_CONSOLES; i++)
        vcs_make_sysfs(i);
    return 0;
}

} // extern "C"
