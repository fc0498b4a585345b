#pragma once
// Sequential text files: the output buffer that show functions print into.
// FIXME(#16): only the buffer and its output helpers exist; the iterator,
// the remaining fields, read, seek and the growing retry come with the
// file layer. A caller supplies buf and size.
#include <tovra/types.h>
#include <tovra/compiler.h>

struct seq_file {
    char *buf;
    size_t size;
    size_t from;
    size_t count;   // bytes in buf; equal to size means the output overflowed
};

extern "C" {
// Each appends only if at least one byte of buf stays free afterwards;
// otherwise it marks the overflow (count = size) and returns -1.
__printf(2, 3) int seq_printf(struct seq_file *m, const char *fmt, ...);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
// Appends while count < size.
int seq_putc(struct seq_file *m, char c);
}
