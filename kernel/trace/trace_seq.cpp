// The trace sequence buffer: the page of text every tracing reader and
// format printer builds its output in.
#include <tovra/trace_seq.h>
#include <tovra/string.h>
#include <tovra/dcache.h>
#include <tovra/seq_file.h>
#include <tovra/errno.h>
#include <tovra/export.h>

namespace {

// The last byte stays unused, so that the text plus a terminator fits.
constexpr unsigned int seq_room_max = TRACE_SEQ_BUF_SIZE - 1;

unsigned int room(const struct trace_seq *s)
{
    return s->len < seq_room_max ? seq_room_max - s->len : 0;
}

// The formatter writes at most room - 1 characters: a text that needed
// room or more did not fit and is not counted.
int seq_commit_formatted(struct trace_seq *s, unsigned int free, int wrote)
{
    if (wrote < 0 || (unsigned int)wrote >= free) {
        s->full = 1;
        return 0;
    }
    s->len += (unsigned int)wrote;
    return 1;
}

} // namespace

extern "C" {

int trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
    if (s->full || s->len >= seq_room_max)
        return 0;
    unsigned int free = room(s);
    int wrote = vsnprintf((char *)s->buffer + s->len, free, fmt, args);
    return seq_commit_formatted(s, free, wrote) ? (int)free : 0;
}
EXPORT_SYMBOL_GPL(trace_seq_vprintf);

int trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = trace_seq_vprintf(s, fmt, ap);
    va_end(ap);
    return ret ? 1 : 0;
}
EXPORT_SYMBOL_GPL(trace_seq_printf);

int trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
    if (s->full || s->len >= seq_room_max)
        return 0;
    unsigned int free = room(s);
    int wrote = bstr_printf((char *)s->buffer + s->len, free, fmt, binary);
    return seq_commit_formatted(s, free, wrote) ? (int)free : 0;
}

int trace_seq_putmem(struct trace_seq *s, const void *mem, size_t len)
{
    if (s->full)
        return 0;
    if (len > room(s)) {
        s->full = 1;
        return 0;
    }
    memcpy(s->buffer + s->len, mem, len);
    s->len += (unsigned int)len;
    return (int)len;
}

int trace_seq_puts(struct trace_seq *s, const char *str)
{
    return trace_seq_putmem(s, str, strlen(str));
}

int trace_seq_putc(struct trace_seq *s, unsigned char c)
{
    if (s->full)
        return 0;
    if (s->len >= seq_room_max) {
        s->full = 1;
        return 0;
    }
    s->buffer[s->len++] = c;
    return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_putc);

int trace_seq_putmem_hex(struct trace_seq *s, const void *mem, size_t len)
{
    if (s->full)
        return 0;
    // A longer block would overrun the staging text: refused like a text
    // that does not fit.
    if (len > 8) {
        s->full = 1;
        return 0;
    }
    const unsigned char *data = (const unsigned char *)mem;
    char hex[8 * 2 + 1];
    size_t j = 0;
    for (size_t i = len; i-- > 0;) {
        hex[j++] = hex_asc_hi(data[i]);
        hex[j++] = hex_asc_lo(data[i]);
    }
    hex[j++] = ' ';
    return trace_seq_putmem(s, hex, j);
}

void *trace_seq_reserve(struct trace_seq *s, size_t len)
{
    if (s->full)
        return nullptr;
    if (len > room(s)) {
        s->full = 1;
        return nullptr;
    }
    void *ret = s->buffer + s->len;
    s->len += (unsigned int)len;
    return ret;
}

int trace_seq_path(struct trace_seq *s, const struct path *path)
{
    if (s->full)
        return 0;
    if (s->len >= seq_room_max) {
        s->full = 1;
        return 0;
    }
    char *start = (char *)s->buffer + s->len;
    char *p = d_path(path, start, (int)room(s));
    if (IS_ERR(p)) {
        s->buffer[s->len++] = '?';
        return 1;
    }
    char *end = mangle_path(start, p, "\n");
    if (end) {
        s->len = (unsigned int)(end - (char *)s->buffer);
        return 1;
    }
    s->full = 1;
    return 0;
}

int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
    unsigned int len = s->len < seq_room_max ? s->len : seq_room_max;
    int ret = seq_write(m, s->buffer, len);
    // Kept for the next try when the file could not take it.
    if (!ret)
        trace_seq_init(s);
    return ret;
}

} // extern "C"
