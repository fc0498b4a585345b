#pragma once
// A one-page text buffer that refuses, rather than cuts, what does not
// fit: an append that fails adds nothing, sets `full`, and every later
// append fails until trace_seq_init. Owned by one reader at a time; no lock.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/kernel.h>

#define TRACE_SEQ_BUF_SIZE  4096U   // at most 4095 bytes are used

struct seq_file;
struct path;

struct trace_seq {
    unsigned char buffer[TRACE_SEQ_BUF_SIZE];   // not NUL-terminated
    unsigned int len;
    unsigned int readpos;       // how far a consumer copied the text out
    int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
    s->len = 0;
    s->readpos = 0;
    s->full = 0;
}

extern "C" {
// All return 0 when the text does not fit.
__printf(2, 3) int trace_seq_printf(struct trace_seq *s, const char *fmt, ...);
// The bytes that were free before the call.
int trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
int trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
int trace_seq_puts(struct trace_seq *s, const char *str);
int trace_seq_putc(struct trace_seq *s, unsigned char c);
int trace_seq_putmem(struct trace_seq *s, const void *mem, size_t len);
// At most 8 bytes, the last byte first, then a blank.
int trace_seq_putmem_hex(struct trace_seq *s, const void *mem, size_t len);
void *trace_seq_reserve(struct trace_seq *s, size_t len);
int trace_seq_path(struct trace_seq *s, const struct path *path);
// Writes the text to m and empties s; 0 or the write's error.
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
}
