// Output helpers of sequential files. FIXME(#16): the rest of the layer.
#include <tovra/seq_file.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {
int seq_overflow(struct seq_file *m)
{
    m->count = m->size;
    return -1;
}
}

extern "C" {

int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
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
    size_t len = strlen(s);
    if (m->count + len >= m->size)
        return seq_overflow(m);
    memcpy(m->buf + m->count, s, len);
    m->count += len;
    return 0;
}
EXPORT_SYMBOL(seq_puts);

int seq_putc(struct seq_file *m, char c)
{
    if (m->count >= m->size)
        return -1;
    m->buf[m->count++] = c;
    return 0;
}
EXPORT_SYMBOL(seq_putc);

}
