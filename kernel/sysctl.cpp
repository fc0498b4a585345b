// The standard sysctl handlers: text in a user buffer to and from one
// variable or an array of them. The base tables are in sysctl_table.cpp,
// the obsolete binary call in sysctl_binary.cpp.
#include <tovra/sysctl.h>
#include <tovra/kernel.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/capability.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/mm.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysrq.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <tovra/binfmts.h>
#include "sysctl_internal.h"

namespace {

// A write is copied into one page; one byte stays for the terminator.
constexpr size_t MAX_INPUT = PAGE_SIZE - 1;
// proc_get_long looks at no more than this many characters.
constexpr size_t TMPBUFLEN = 22;

constexpr char wspace_sep[] = { ' ', '\t', '\n' };

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

size_t skip_spaces(const char **buf, size_t left)
{
    size_t n = 0;
    while (n < left && is_blank((*buf)[n]))
        n++;
    *buf += n;
    return n;
}

// The copy of a write: at most MAX_INPUT bytes of the user buffer, NUL-terminated.
struct write_page {
    char *text = nullptr;
    ~write_page()
    {
        if (text)
            free_page((unsigned long)text);
    }
    int fill(user_ptr<void> buffer, size_t len)
    {
        text = (char *)__get_free_page(GFP_TEMPORARY);
        if (!text)
            return -ENOMEM;
        if (copy_from_user(text, user_ptr_cast<const void>(buffer), len))
            return -EFAULT;
        text[len] = 0;
        return 0;
    }
};

} // namespace

// One number of a write: an optional "-" (only with a digit after it), then
// digits in the automatic base. The character after the number must be one
// of perm_tr; it goes to *tr when there is one. A number that does not fit
// an unsigned long is refused rather than wrapped.
int proc_get_long(const char **buf, size_t *size, unsigned long *val, bool *neg,
                    const char *perm_tr, size_t perm_tr_len, char *tr)
{
    if (!*size)
        return -EINVAL;
    size_t len = min(*size, TMPBUFLEN - 1);
    char tmp[TMPBUFLEN];
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    const char *p = tmp;
    *neg = false;
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    if (!isdigit(*p))
        return -EINVAL;
    unsigned int base = 0;
    p = _parse_integer_fixup_radix(p, &base);
    unsigned long long v;
    unsigned int digits = _parse_integer(p, base, &v);
    if (digits & KSTRTOX_OVERFLOW || v > ULONG_MAX)
        return -EINVAL;
    p += digits;
    len = (size_t)(p - tmp);
    // At the limit the number may go on past what was looked at.
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    if (tr && len < *size)
        *tr = *p;
    *val = (unsigned long)v;
    *buf += len;
    *size -= len;
    return 0;
}

// Output beyond *size is cut; -EFAULT when the user buffer faults. The value
// is taken as u64 so that a converted int (jiffies to ms) never wraps.
int proc_put_long(user_ptr<char> *buf, size_t *size, u64 val, bool neg)
{
    char tmp[TMPBUFLEN + 2];
    size_t len = (size_t)snprintf(tmp, sizeof(tmp), "%s%llu", neg ? "-" : "", val);
    len = min(len, *size);
    if (copy_to_user(*buf, tmp, len))
        return -EFAULT;
    *size -= len;
    *buf += (long)len;
    return 0;
}

int proc_put_char(user_ptr<char> *buf, size_t *size, char c)
{
    if (*size) {
        if (put_user(c, *buf))
            return -EFAULT;
        (*size)--;
        (*buf)++;
    }
    return 0;
}

namespace {

// An int element from sign and magnitude, refusing what does not fit.
bool to_int(bool neg, unsigned long lval, int *out)
{
    if (neg) {
        if (lval > (unsigned long)INT_MAX + 1)
            return false;
        *out = (int)(0U - (unsigned int)lval);
    } else {
        if (lval > (unsigned long)INT_MAX)
            return false;
        *out = (int)lval;
    }
    return true;
}

void from_int(int v, bool *neg, unsigned long *lval)
{
    *neg = v < 0;
    *lval = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
}

// Conversions return 0, or non-zero when the value is refused.
typedef int (*int_conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

int conv_plain(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write)
        return to_int(*negp, *lvalp, valp) ? 0 : -EINVAL;
    from_int(*valp, negp, lvalp);
    return 0;
}

struct minmax_param {
    const int *min;
    const int *max;
};

} // namespace

extern "C" {

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
                                        void *data)
{
    if (!write)
        return conv_plain(negp, lvalp, valp, 0, nullptr);
    auto *param = static_cast<minmax_param *>(data);
    int val;
    if (!to_int(*negp, *lvalp, &val))
        return -EINVAL;
    if ((param->min && *param->min > val) || (param->max && *param->max < val))
        return -EINVAL;
    *valp = val;
    return 0;
}

} // extern "C"

namespace {

int conv_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        if (*lvalp > (unsigned long)INT_MAX / HZ)
            return 1;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
        return 0;
    }
    from_int(*valp, negp, lvalp);
    *lvalp /= HZ;
    return 0;
}

int conv_userhz_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        if (*lvalp > (unsigned long)(INT_MAX / HZ) * 100)
            return 1;
        unsigned long j = clock_t_to_jiffies(*lvalp);
        if (j > (unsigned long)INT_MAX)
            return 1;
        *valp = *negp ? -(int)j : (int)j;
        return 0;
    }
    from_int(*valp, negp, lvalp);
    *lvalp = (unsigned long)jiffies_to_clock_t(*lvalp);
    return 0;
}

int conv_ms_jiffies(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        // A negative time has no jiffies.
        if (*negp && *lvalp)
            return 1;
        if (*lvalp > UINT_MAX)
            return 1;
        unsigned long j = msecs_to_jiffies((unsigned int)*lvalp);
        if (j > (unsigned long)INT_MAX)
            return 1;
        *valp = (int)j;
        return 0;
    }
    from_int(*valp, negp, lvalp);
    *lvalp = jiffies_to_msecs(*lvalp);
    return 0;
}

} // namespace

extern "C" {

static int __do_proc_dointvec(int *tbl_data, int maxlen, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos, int_conv conv, void *param)
{
    if (!tbl_data || maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (!conv)
        conv = conv_plain;

    size_t vleft = (size_t)maxlen / sizeof(int);
    size_t left = *lenp;
    int *i = tbl_data;
    bool first = true;
    int err = 0;
    write_page page;
    const char *kbuf = nullptr;
    user_ptr<char> ubuf = user_ptr_cast<char>(buffer);

    if (write) {
        left = min(left, MAX_INPUT);
        if (int e = page.fill(buffer, left); e)
            return e;
        kbuf = page.text;
    }

    for (; left && vleft--; i++, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            left -= skip_spaces(&kbuf, left);
            if (!left)
                break;
            err = proc_get_long(&kbuf, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep),
                                  nullptr);
            if (err)
                break;
            if (conv(&neg, &lval, i, 1, param)) {
                err = -EINVAL;
                break;
            }
        } else {
            int v = READ_ONCE(*i);
            if (conv(&neg, &lval, &v, 0, param)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                err = proc_put_char(&ubuf, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&ubuf, &left, lval, neg);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&ubuf, &left, '\n');
    if (write && !err && left)
        left -= skip_spaces(&kbuf, left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return err;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int __do_proc_doulongvec_minmax(unsigned long *data, struct ctl_table *table, int write,
                                       user_ptr<void> buffer, size_t *lenp, loff_t *ppos,
                                       unsigned long convmul, unsigned long convdiv)
{
    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    const unsigned long *min = static_cast<const unsigned long *>(table->extra1);
    const unsigned long *max = static_cast<const unsigned long *>(table->extra2);
    size_t vleft = (size_t)table->maxlen / sizeof(unsigned long);
    size_t left = *lenp;
    unsigned long *i = data;
    bool first = true;
    int err = 0;
    write_page page;
    const char *kbuf = nullptr;
    user_ptr<char> ubuf = user_ptr_cast<char>(buffer);

    if (write) {
        left = min(left, MAX_INPUT);
        if (int e = page.fill(buffer, left); e)
            return e;
        kbuf = page.text;
    }

    for (; left && vleft--; i++, first = false) {
        if (write) {
            left -= skip_spaces(&kbuf, left);
            if (!left)
                break;
            unsigned long val;
            bool neg;
            err = proc_get_long(&kbuf, &left, &val, &neg, wspace_sep, sizeof(wspace_sep),
                                  nullptr);
            if (err)
                break;
            // Refused values are skipped: the element keeps its value.
            if (neg || (min && val < *min) || (max && val > *max))
                continue;
            u64 stored = (u64)val * convmul / convdiv;
            if (stored > ULONG_MAX)
                continue;
            WRITE_ONCE(*i, (unsigned long)stored);
        } else {
            if (!first)
                err = proc_put_char(&ubuf, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&ubuf, &left, (u64)READ_ONCE(*i) * convdiv / convmul, false);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&ubuf, &left, '\n');
    if (write && !err)
        left -= skip_spaces(&kbuf, left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return err;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

int proc_dostring(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                  loff_t *ppos)
{
    char *data = static_cast<char *>(table->data);
    size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    user_ptr<char> ubuf = user_ptr_cast<char>(buffer);
    if (write) {
        // Only what is stored is looked at: the rest counts as consumed.
        size_t len = 0;
        size_t scan = min(*lenp, maxlen - 1);
        char *text = static_cast<char *>(kmalloc(scan + 1, GFP_KERNEL));
        if (!text)
            return -ENOMEM;
        while (len < scan) {
            char c;
            if (get_user(c, ubuf + (long)len)) {
                kfree(text);
                return -EFAULT;
            }
            if (c == 0 || c == '\n')
                break;
            text[len++] = c;
        }
        // The variable never lacks its terminator, even to a racing reader.
        memcpy(data, text, len);
        WRITE_ONCE(data[len], 0);
        kfree(text);
        *ppos += (loff_t)*lenp;
        return 0;
    }
    size_t len = strnlen(data, maxlen);
    if (*ppos > (loff_t)len) {
        *lenp = 0;
        return 0;
    }
    len -= (size_t)*ppos;
    len = min(len, *lenp);
    if (len && copy_to_user(buffer, data + *ppos, len))
        return -EFAULT;
    if (len < *lenp) {
        if (put_user('\n', ubuf + (long)len))
            return -EFAULT;
        len++;
    }
    *lenp = len;
    *ppos += (loff_t)len;
    return 0;
}
EXPORT_SYMBOL(proc_dostring);

int proc_dointvec(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                  loff_t *ppos)
{
    return __do_proc_dointvec(static_cast<int *>(table->data), table->maxlen, write, buffer, lenp,
                              ppos, nullptr, nullptr);
}
EXPORT_SYMBOL(proc_dointvec);

int proc_dointvec_minmax(struct ctl_table *table, int write, user_ptr<void> buffer,
                         size_t *lenp, loff_t *ppos)
{
    minmax_param param = { static_cast<const int *>(table->extra1),
                           static_cast<const int *>(table->extra2) };
    return __do_proc_dointvec(static_cast<int *>(table->data), table->maxlen, write, buffer, lenp,
                              ppos, do_proc_dointvec_minmax_conv, &param);
}
EXPORT_SYMBOL(proc_dointvec_minmax);

int proc_dointvec_jiffies(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos)
{
    return __do_proc_dointvec(static_cast<int *>(table->data), table->maxlen, write, buffer, lenp,
                              ppos, conv_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_jiffies);

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    return __do_proc_dointvec(static_cast<int *>(table->data), table->maxlen, write, buffer, lenp,
                              ppos, conv_userhz_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos)
{
    return __do_proc_dointvec(static_cast<int *>(table->data), table->maxlen, write, buffer, lenp,
                              ppos, conv_ms_jiffies, nullptr);
}
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);

int proc_doulongvec_minmax(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *lenp, loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(static_cast<unsigned long *>(table->data), table, write,
                                       buffer, lenp, ppos, 1, 1);
}
EXPORT_SYMBOL(proc_doulongvec_minmax);

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write,
                                      user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(static_cast<unsigned long *>(table->data), table, write,
                                       buffer, lenp, ppos, HZ, 1000);
}
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

int proc_do_large_bitmap(struct ctl_table *table, int write, user_ptr<void> buffer,
                         size_t *lenp, loff_t *ppos)
{
    unsigned long *bitmap = *static_cast<unsigned long **>(table->data);
    unsigned long bitmap_len = table->maxlen > 0 ? (unsigned long)table->maxlen : 0;
    if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    size_t left = *lenp;
    user_ptr<char> ubuf = user_ptr_cast<char>(buffer);
    int err = 0;

    if (write) {
        static constexpr char tr_a[] = { '-', ',', '\n' };
        static constexpr char tr_b[] = { ',', '\n' };
        bool cut = left > MAX_INPUT;
        left = min(left, MAX_INPUT);
        write_page page;
        if (int e = page.fill(buffer, left); e)
            return e;
        const char *kbuf = page.text;
        // The last item may go on past the cut: it is left for the next
        // piece, and only what was parsed counts as written.
        if (cut) {
            size_t keep = left;
            while (keep && kbuf[keep - 1] != ',' && kbuf[keep - 1] != '\n')
                keep--;
            if (keep)
                left = keep;
        }
        *lenp = left;
        auto *tmp = static_cast<unsigned long *>(
            kcalloc(BITS_TO_LONGS(bitmap_len), sizeof(unsigned long), GFP_KERNEL));
        if (!tmp)
            return -ENOMEM;
        auto skip_newlines = [&] {
            while (left && *kbuf == '\n') {
                kbuf++;
                left--;
            }
        };
        while (!err && left) {
            skip_newlines();
            if (!left)
                break;
            unsigned long a, b;
            bool neg;
            char c = 0;
            err = proc_get_long(&kbuf, &left, &a, &neg, tr_a, sizeof(tr_a), &c);
            if (err)
                break;
            if (neg || a >= bitmap_len) {
                err = -EINVAL;
                break;
            }
            b = a;
            if (left) {
                kbuf++;
                left--;
            }
            if (c == '-') {
                c = 0;
                err = proc_get_long(&kbuf, &left, &b, &neg, tr_b, sizeof(tr_b), &c);
                if (err)
                    break;
                if (neg || b >= bitmap_len || a > b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    kbuf++;
                    left--;
                }
            }
            bitmap_set(tmp, (unsigned int)a, (int)(b - a + 1));
            skip_newlines();
        }
        if (!err) {
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp, (unsigned int)bitmap_len);
            else
                bitmap_copy(bitmap, tmp, (unsigned int)bitmap_len);
        }
        kfree(tmp);
        if (err)
            return err;
    } else {
        bool first = true;
        unsigned long a = 0;
        while (left) {
            a = find_next_bit(bitmap, bitmap_len, a);
            if (a >= bitmap_len)
                break;
            unsigned long b = find_next_zero_bit(bitmap, bitmap_len, a + 1) - 1;
            if (!first)
                err = proc_put_char(&ubuf, &left, ',');
            if (!err)
                err = proc_put_long(&ubuf, &left, a, false);
            if (!err && b > a) {
                err = proc_put_char(&ubuf, &left, '-');
                if (!err)
                    err = proc_put_long(&ubuf, &left, b, false);
            }
            if (err)
                return err;
            first = false;
            a = b + 1;
        }
        if (int e = proc_put_char(&ubuf, &left, '\n'); e)
            return e;
    }
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return 0;
}

int proc_taint(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
               loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long tmptaint = get_taint();
    struct ctl_table t = *table;
    t.data = &tmptaint;
    t.maxlen = sizeof(tmptaint);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    // Bits are only ever added: a taint cannot be taken back.
    if (write)
        for (unsigned int i = 0; i < BITS_PER_LONG; i++)
            if ((tmptaint >> i) & 1)
                add_taint(i, LOCKDEP_STILL_OK);
    return err;
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, user_ptr<void> buffer,
                                  size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_do_cad_pid(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                    loff_t *ppos)
{
    struct pid *cur = get_cad_pid();
    int tmp = pid_vnr(cur);
    put_pid(cur);
    int r = __do_proc_dointvec(&tmp, sizeof(tmp), write, buffer, lenp, ppos, nullptr, nullptr);
    if (r || !write)
        return r;
    struct pid *new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    set_cad_pid(new_pid);
    return 0;
}

int sysrq_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                         size_t *lenp, loff_t *ppos)
{
    // The filter is registered or removed as the value changes: through a
    // copy, so that the old value is still there to compare with.
    int tmp = READ_ONCE(sysrq_enabled);
    int r = __do_proc_dointvec(&tmp, sizeof(tmp), write, buffer, lenp, ppos, nullptr, nullptr);
    if (r || !write)
        return r;
    return sysrq_toggle_support(tmp);
}

// A set-ID dump with a relative pattern would land where the program chose.
static void validate_coredump_safety(void)
{
    if (READ_ONCE(suid_dumpable) == SUID_DUMP_ROOT && core_pattern[0] != '/' &&
        core_pattern[0] != '|')
        printk(KERN_WARNING "Unsafe core_pattern used with suid_dumpable=2. Pipe handler or "
                            "fully qualified core dump path required.\n");
}

int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, user_ptr<void> buffer,
                                  size_t *lenp, loff_t *ppos)
{
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!err)
        validate_coredump_safety();
    return err;
}

int proc_dostring_coredump(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *lenp, loff_t *ppos)
{
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (!err)
        validate_coredump_safety();
    return err;
}

} // extern "C"
