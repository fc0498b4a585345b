// Sequential files: an iterator turned into a readable, seekable file. The
// buffer survives between reads; a record that does not fit doubles it and
// is printed again; a read at another position replays from index 0.
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/bitmap.h>
#include <tovra/cred.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/rculist.h>
#include <tovra/uaccess.h>
#include <tovra/bug.h>

extern "C" {

// Starting size when no buffer was preset. Growth is by doubling, so a five-page record goes
// through 1, 2, 4 and 8 pages and is printed four times.
constexpr size_t SEQ_FIRST_SIZE = PAGE_SIZE;

// count == size is the overflow mark, so a record that fills the buffer exactly also counts as too
// long and usable text ends one byte earlier. A show callback should not pass the -1 on: the read
// loops test for a negative result before they test for overflow, and would stop with an error
// instead of growing the buffer.
static int seq_overflow(struct seq_file *m)
{
    m->count = m->size;
    return -1;
}

static bool seq_overflowed(const struct seq_file *m)
{
    return m->count == m->size;
}

static void seq_set_overflow(struct seq_file *m)
{
    m->count = m->size;
}

// Replays the records up to offset; -EAGAIN after the buffer had to grow.
static int traverse(struct seq_file *m, loff_t offset)
{
    loff_t pos = 0, index;
    int error = 0;
    void *p;

    m->version = 0;
    index = 0;
    // With count at 0 the old text is forgotten, so a failure further down cannot leave stale
    // bytes to be served.
    m->count = m->from = 0;
    // Offset 0 needs no replay: an empty buffer and index 0 already describe the start, and the
    // read that follows allocates the buffer if needed.
    if (!offset) {
        m->index = index;
        return 0;
    }
    if (!m->buf) {
        m->buf = (char *)kmalloc(m->size = SEQ_FIRST_SIZE, GFP_KERNEL);
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &index);
    while (p) {
        error = PTR_ERR_OR_ZERO(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show means "leave this record out": its text is dropped and takes
        // up no file positions.
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_overflowed(m))
            goto Eoverflow;
        // The offset falls inside this record, so its tail stays buffered. With records of 10 and
        // 20 bytes and offset 15, the second gives 10 + 20 > 15: from becomes 5, count 15 and
        // index 1.
        if (pos + (loff_t)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            m->index = index;
            break;
        }
        pos += m->count;
        m->count = 0;
        // The offset is exactly where this record ends. The buffer stays empty and index moves to
        // the following record; with records of 10 and 20 bytes, offset 30 leaves index at 2.
        if (pos == offset) {
            index++;
            m->index = index;
            break;
        }
        p = m->op->next(m, p, &index);
    }
    m->op->stop(m, p);
    // Also covers running out of records before the offset: index then lies past the last one, and
    // the next read finds nothing to start from.
    m->index = index;
    return error;

Eoverflow:
    // stop must run before the buffer is replaced, since the caller's retry calls start again. The
    // old text is not copied over because the whole replay is printed anew.
    m->op->stop(m, p);
    kfree(m->buf);
    m->count = 0;
    m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL);
    return !m->buf ? -ENOMEM : -EAGAIN;
}

// The single record of a single_open file.
static void *single_start(struct seq_file *, loff_t *pos)
{
    return *pos == 0 ? SEQ_START_TOKEN : nullptr;
}

static void *single_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

static void single_stop(struct seq_file *, void *) {}

// The free tail of the buffer, or 0 bytes when it overflowed.
static size_t seq_get_buf(struct seq_file *m, char **bufp)
{
    BUG_ON(m->count > m->size);
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    return m->size - m->count;
}

// A negative num marks the buffer as overflowed. Committing exactly the free size has the same
// effect, because count then equals size.
static void seq_commit(struct seq_file *m, int num)
{
    if (num < 0) {
        m->count = m->size;
    } else {
        BUG_ON(m->count + num > m->size);
        m->count += num;
    }
}

// An object already in private_data is reused but wiped completely, so fields such as private_ can
// only be set after this call. seq_release later hands that same pointer to kfree.
int seq_open(struct file *file, const struct seq_operations *op)
{
    auto *p = (struct seq_file *)file->private_data;
    if (!p) {
        p = (struct seq_file *)kmalloc(sizeof(*p), GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        file->private_data = p;
    }
    memset(p, 0, sizeof(*p));
    mutex_init(&p->lock);
    p->op = op;
    p->user_ns = file->f_cred->user_ns;
    // Records are replayed from the start: a positional write has no meaning.
    file->f_version = 0;
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}
EXPORT_SYMBOL(seq_open);

// The lock is held throughout, so callbacks run under it and must not read or seek the same file.
// Between calls, count bytes at buf + from are still owed to the reader, and index names the
// record they end in, or the next record to print when count is 0.
ssize_t seq_read(struct file *file, user_ptr<char> buf, size_t size, loff_t *ppos)
{
    auto *m = (struct seq_file *)file->private_data;
    size_t copied = 0;
    loff_t pos;
    size_t n;
    void *p;
    int err = 0;

    mutex_lock(&m->lock);
    m->version = file->f_version;

    // read_pos is the position the buffered state belongs to. It differs from *ppos when the
    // caller reads somewhere else, and the state must then be rebuilt; plain sequential reads skip
    // this.
    if (unlikely(*ppos != m->read_pos)) {
        while ((err = traverse(m, *ppos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->version = 0;
            m->index = 0;
            m->count = 0;
            goto Done;
        }
        m->read_pos = *ppos;
    }

    if (!m->buf) {
        m->buf = (char *)kmalloc(m->size = SEQ_FIRST_SIZE, GFP_KERNEL);
        if (!m->buf)
            goto Enomem;
    }
    // What the last call left in the buffer comes first.
    if (m->count) {
        n = min(m->count, size);
        err = copy_to_user(buf, m->buf + m->from, n) ? -EFAULT : 0;
        if (err)
            goto Efault;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        // index stayed on this record while its tail was pending; only now is the record finished.
        if (!m->count)
            m->index++;
        if (!size)
            goto Done;
    }
    // Produce at least one whole record, growing the buffer until it fits.
    pos = m->index;
    // pos is a working copy that the callbacks advance; index is updated separately, so a restart
    // after growing the buffer begins at the same record.
    p = m->op->start(m, &pos);
    while (1) {
        err = PTR_ERR_OR_ZERO(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        // The record was skipped or printed nothing. Storing the new position in index keeps a
        // later restart from going over it again.
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &pos);
            m->index = pos;
            continue;
        }
        if (m->count < m->size)
            goto Fill;
        // The record did not fit. The iteration is closed before the allocation and reopened at
        // index, so start and stop stay paired.
        m->op->stop(m, p);
        kfree(m->buf);
        m->count = 0;
        m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL);
        // After a failed allocation buf is null and count is 0, so the next read starts again with
        // a buffer of the first size.
        if (!m->buf)
            goto Enomem;
        m->version = 0;
        pos = m->index;
        p = m->op->start(m, &pos);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto Done;
Fill:
    // Whole records while the request has room for more.
    while (m->count < size) {
        size_t offs = m->count;
        // next is called on a copy, so pos still names the last accepted record if the following
        // one is missing, fails or does not fit.
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            err = PTR_ERR_OR_ZERO(p);
            break;
        }
        err = m->op->show(m, p);
        // Cutting back to offs removes the partial or skipped text and keeps the whole records
        // before it. A skip carries on; an error or overflow ends the loop with pos unchanged, so
        // the next read meets that record first and deals with it there.
        if (seq_overflowed(m) || err) {
            m->count = offs;
            if (likely(err <= 0))
                break;
        }
        pos = next;
    }
    m->op->stop(m, p);
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf, n)) {
        // None of these records reached the reader: the next read serves
        // them from the start of the buffer, not from where an earlier
        // record's tail was taken (which may lie past this text).
        m->from = 0;
        m->index = pos;
        goto Efault;
    }
    copied += n;
    m->count -= n;
    // With records of 60 and 70 bytes and a request for 100, both are printed, 30 bytes stay at
    // from = 100 and index remains 1. The next read serves those 30 and then moves index to 2.
    if (m->count)
        m->from = n;
    else
        pos++;
    m->index = pos;
Done:
    // Bytes already delivered take precedence over an error, which is returned only when nothing
    // was copied.
    if (!copied)
        copied = (size_t)err;
    else {
        *ppos += copied;
        m->read_pos += copied;
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return (ssize_t)copied;
Enomem:
    err = -ENOMEM;
    goto Done;
Efault:
    err = -EFAULT;
    goto Done;
}
EXPORT_SYMBOL(seq_read);

// Handles SEEK_SET and SEEK_CUR; other whence values and negative results give -EINVAL and leave
// the position alone. Seeking to read_pos keeps the buffered text, while any other target replays
// the records through traverse.
loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    auto *m = (struct seq_file *)file->private_data;
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    m->version = file->f_version;
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_pos) {
            // -EAGAIN means the buffer has been enlarged, so the same replay is tried again.
            // Success returns 0, which is replaced by the offset below.
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                // Nothing valid is buffered any more: start over at 0.
                file->f_pos = 0;
                m->read_pos = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}
EXPORT_SYMBOL(seq_lseek);

int seq_release(struct inode *inode, struct file *file)
{
    auto *m = (struct seq_file *)file->private_data;
    kfree(m->buf);
    kfree(m);
    return 0;
}
EXPORT_SYMBOL(seq_release);

// Counterpart of __seq_open_private. The private block goes first, because seq_release frees the
// object that points to it.
int seq_release_private(struct inode *inode, struct file *file)
{
    auto *seq = (struct seq_file *)file->private_data;
    kfree(seq->private_);
    seq->private_ = nullptr;
    return seq_release(inode, file);
}
EXPORT_SYMBOL(seq_release_private);

// Returns a zeroed block of psize bytes owned by the file, or null on failure. It is attached
// after seq_open because seq_open clears the whole object, and it has to be released through
// seq_release_private.
void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
    void *priv = kzalloc(psize, GFP_KERNEL);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    ((struct seq_file *)f->private_data)->private_ = priv;
    return priv;
}
EXPORT_SYMBOL(__seq_open_private);

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(seq_open_private);

// The operations table is allocated per file because show differs between callers, so the file
// must be closed with single_release, which frees it. data is only stored; single_release does not
// free it.
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    auto *op = (struct seq_operations *)kmalloc(sizeof(struct seq_operations), GFP_KERNEL);
    if (!op)
        return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int res = seq_open(file, op);
    if (!res)
        ((struct seq_file *)file->private_data)->private_ = data;
    else
        kfree(op);
    return res;
}
EXPORT_SYMBOL(single_open);

// Presetting a buffer of the expected size spares the repeated printing that growth costs. Longer
// output still works, with doubling starting from size.
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
                     size_t size)
{
    char *buf = (char *)kmalloc(size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kfree(buf);
        return ret;
    }
    auto *m = (struct seq_file *)file->private_data;
    m->buf = buf;
    m->size = size;
    return 0;
}
EXPORT_SYMBOL(single_open_size);

int single_release(struct inode *inode, struct file *file)
{
    // The table pointer is fetched first, since seq_release frees the object holding it.
    const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
    int res = seq_release(inode, file);
    kfree((void *)op);
    return res;
}
EXPORT_SYMBOL(single_release);

int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        // vsnprintf returns the length the text needs, even when it was cut short. With size 4096
        // and count 4090, 5 characters give 4095 and are kept, while 6 give 4096 and count as
        // overflow.
        if (len >= 0 && m->count + (size_t)len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_SYMBOL(seq_vprintf);

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = seq_vprintf(m, fmt, args);
    va_end(args);
    return ret;
}
EXPORT_SYMBOL(seq_printf);

int seq_puts(struct seq_file *m, const char *s)
{
    return seq_write(m, s, strlen(s));
}
EXPORT_SYMBOL(seq_puts);

int seq_putc(struct seq_file *m, char c)
{
    if (m->count >= m->size)
        return -1;
    // Storing into the last free byte makes count equal size, which already reads as overflow, so
    // the record is printed again in a larger buffer.
    m->buf[m->count++] = c;
    return 0;
}
EXPORT_SYMBOL(seq_putc);

// All or nothing: if the data does not fit below size, no byte is copied and the record is marked
// for reprinting.
int seq_write(struct seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    return seq_overflow(m);
}
EXPORT_SYMBOL(seq_write);

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
    // Reserves room for a delimiter and one digit with count still below size, even if the
    // delimiter is 0 and gets left out.
    if (m->count + 2 >= m->size)
        return seq_overflow(m);
    if (delimiter)
        m->buf[m->count++] = delimiter;
    if (num < 10) {
        m->buf[m->count++] = (char)(num + '0');
        return 0;
    }
    int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num);
    if (!len)
        return seq_overflow(m);
    m->count += len;
    return 0;
}
EXPORT_SYMBOL(seq_put_decimal_ull);

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
    if (num < 0) {
        if (m->count + 3 >= m->size)
            return seq_overflow(m);
        if (delimiter)
            m->buf[m->count++] = delimiter;
        // The real delimiter is already written, so the minus sign takes its place in the call
        // below: -42 with a space gives " -42".
        num = -num;
        delimiter = '-';
    }
    return seq_put_decimal_ull(m, delimiter, (unsigned long long)num);
}
EXPORT_SYMBOL(seq_put_decimal_ll);

// Characters listed in esc become a backslash and three octal digits, so a newline (10) turns into
// \012. If plain characters fill the buffer to its end the loop stops and count equals size: the
// result is 0, yet the overflow mark is set.
int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    char *end = m->buf + m->size;
    char *p = m->buf + m->count;
    for (char c; (c = *s) != 0 && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        // The escape needs four bytes, p to p + 3, all below end.
        if (p + 3 < end) {
            *p++ = '\\';
            *p++ = (char)('0' + (((unsigned char)c >> 6) & 07));
            *p++ = (char)('0' + (((unsigned char)c >> 3) & 07));
            *p++ = (char)('0' + ((unsigned char)c & 07));
            continue;
        }
        return seq_overflow(m);
    }
    m->count = (size_t)(p - m->buf);
    return 0;
}
EXPORT_SYMBOL(seq_escape);

int seq_pad(struct seq_file *m, char c)
{
    // pad_until is an offset in the buffer, not a width: with 40 and a count of 33, seven spaces
    // are added. Text already at or past it gets none.
    if (m->pad_until > m->count) {
        size_t size = m->pad_until - m->count;
        if (size < m->size - m->count) {
            memset(m->buf + m->count, ' ', size);
            m->count += size;
        } else {
            seq_set_overflow(m);
        }
    }
    if (c)
        seq_putc(m, c);
    return 0;
}
EXPORT_SYMBOL(seq_pad);

int seq_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
    if (m->count < m->size) {
        int len = bitmap_scnprintf(m->buf + m->count, m->size - m->count, bits, nr_bits);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_SYMBOL(seq_bitmap);

int seq_bitmap_list(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
    if (m->count < m->size) {
        int len = bitmap_scnlistprintf(m->buf + m->count, m->size - m->count, bits, nr_bits);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_SYMBOL(seq_bitmap_list);

// Copies p to s with escapes and returns the end of the output, which is not null-terminated, or
// null when there is no room. Both may share one buffer if s starts at or before p, as the path
// functions here do; the gap between them is what the longer escapes use up.
char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + (((unsigned char)c & 0300) >> 6));
            *s++ = (char)('0' + (((unsigned char)c & 070) >> 3));
            *s++ = (char)('0' + ((unsigned char)c & 07));
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(mangle_path);

// d_path places the name at the end of the free space, and mangle_path moves it to the front.
// Returns the length, or -1 with the overflow mark set. show must not return that length, since a
// positive value there means skip.
int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = d_path(path, buf, (int)size);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = (int)(end - buf);
        }
    }
    seq_commit(m, res);
    return res;
}
EXPORT_SYMBOL(seq_path);

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
                  const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, (int)size);
        // No path relative to root: nothing is committed, and the caller can return this value
        // from show to leave the record out.
        if (!p)
            return SEQ_SKIP;
        res = PTR_ERR_OR_ZERO(p);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = (int)(end - buf);
            else
                res = -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    // Too long for this buffer: the read retries with a bigger one.
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = dentry_path(dentry, buf, (int)size);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = (int)(end - buf);
        }
    }
    seq_commit(m, res);
    return res;
}

// Walks pos entries from the front, so each restart costs time in proportion to the position. No
// lock is taken here; the caller must keep the list stable.
struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
    struct list_head *lh;
    list_for_each(lh, head) {
        if (pos-- == 0)
            return lh;
    }
    return nullptr;
}
EXPORT_SYMBOL(seq_list_start);

// Position 0 is the list head itself, which stands for a heading line; position 3 is therefore the
// third entry. seq_list_next works from the head as well, as its next pointer is the first entry.
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}
EXPORT_SYMBOL(seq_list_start_head);

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = ((struct list_head *)v)->next;
    // Advanced even at the end of the list, so that a skipped last record is not visited again.
    ++*ppos;
    return lh == head ? nullptr : lh;
}
EXPORT_SYMBOL(seq_list_next);

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
    struct hlist_node *node;
    hlist_for_each(node, head) {
        if (pos-- == 0)
            return node;
    }
    return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start);

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
    // An hlist head is not a node, so the heading at position 0 is represented by a token. It must
    // never be dereferenced; seq_hlist_next tests for it before touching the node.
    if (!pos)
        return (struct hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start(head, pos - 1);
}
EXPORT_SYMBOL(seq_hlist_start_head);

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
    auto *node = (struct hlist_node *)v;
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}
EXPORT_SYMBOL(seq_hlist_next);

// For lists changed under RCU: the caller must be inside a read-side critical section for as long
// as it uses the returned node, normally from start to stop.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
    for (struct hlist_node *node = rcu_dereference(head->first); node;
         node = rcu_dereference(node->next)) {
        if (pos-- == 0)
            return node;
    }
    return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start_rcu);

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return (struct hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}
EXPORT_SYMBOL(seq_hlist_start_head_rcu);

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
    auto *node = (struct hlist_node *)v;
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(node->next);
}
EXPORT_SYMBOL(seq_hlist_next_rcu);

// Numbers the nodes of all possible CPUs' lists as one sequence and leaves in *cpu the list where
// the node was found. With 2, 0 and 3 nodes on CPUs 0, 1 and 2, position 3 is the second node of
// CPU 2.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos)
{
    for (*cpu = cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
        struct hlist_node *node;
        hlist_for_each(node, per_cpu_ptr(head, *cpu)) {
            if (pos-- == 0)
                return node;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(seq_hlist_start_percpu);

// *cpu must still hold the value from the previous start or next call, because the node does not
// tell which list it is in. v must be a real node; there is no heading token here.
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu,
                                         loff_t *pos)
{
    auto *node = (struct hlist_node *)v;
    ++*pos;
    if (node->next)
        return node->next;
    // This CPU's list is finished: go on to the next one that has nodes, passing over empty lists
    // without counting a position for them.
    for (*cpu = cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
        struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
        if (!hlist_empty(bucket))
            return bucket->first;
    }
    return nullptr;
}
EXPORT_SYMBOL(seq_hlist_next_percpu);

} // extern "C"
