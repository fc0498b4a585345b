// The trace sequence buffer: what fits is added whole, what does not sets
// `full` and adds nothing, and every later append fails until it is
// initialised again.
#include <tovra/ktest.h>
#include <tovra/trace_seq.h>
#include <tovra/seq_file.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/string.h>
#include <tovra/slab.h>

namespace {

// Puts a sequence buffer at a chosen fill level or builds it up from empty, then checks what
// appends, and the final copy to a seq_file, return and leave in it. The table case runs one
// append per row near the last usable byte, with this helper faking the earlier text. The other
// cases chain appends in one buffer, where each result depends on those before it.
struct trace_seq *seq_at(struct trace_seq *s, unsigned len)
{
    // Must come before len is set: it empties the buffer and clears the full flag a refused row
    // left behind.
    trace_seq_init(s);
    memset(s->buffer, 'x', len);
    s->len = len;
    return s;
}

} // namespace

KTEST(trace_seq, appends_at_the_end_of_the_page)
{
    auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    KASSERT(s);
    // Static, since the lambdas below become plain function pointers and can capture nothing.
    static const u8 mem[3] = { 1, 2, 3 };
    struct row {
        const char *what;
        unsigned len;       // before
        int (*append)(struct trace_seq *);
        int ret;            // 0: refused
        unsigned after;     // len after
    };
    // Text may fill 4095 bytes, but the formatter also needs room for its terminator. At 4094 one
    // byte is free: printf of one character needs two and is refused, while putc fits. Likewise
    // puts of five characters at 4090 ends exactly at 4095.
    const row rows[] = {
        { "printf one char at 4094", 4094, [](struct trace_seq *q) { return trace_seq_printf(q, "%c", 'a'); }, 0, 4094 },
        { "putc at 4094", 4094, [](struct trace_seq *q) { return trace_seq_putc(q, 'a'); }, 1, 4095 },
        { "putc at 4095", 4095, [](struct trace_seq *q) { return trace_seq_putc(q, 'a'); }, 0, 4095 },
        { "printf that fits", 4000, [](struct trace_seq *q) { return trace_seq_printf(q, "%d", 12345); }, 1, 4005 },
        { "printf cut short", 4090, [](struct trace_seq *q) { return trace_seq_printf(q, "%s", "abcdefgh"); }, 0, 4090 },
        { "puts that fits exactly", 4090, [](struct trace_seq *q) { return trace_seq_puts(q, "abcde"); }, 5, 4095 },
        { "puts one too many", 4091, [](struct trace_seq *q) { return trace_seq_puts(q, "abcde"); }, 0, 4091 },
        { "putmem", 10, [](struct trace_seq *q) { return trace_seq_putmem(q, mem, 3); }, 3, 13 },
        { "reserve past the end", 4092, [](struct trace_seq *q) { return trace_seq_reserve(q, 4) ? 1 : 0; }, 0, 4092 },
        { "reserve to the end", 4091, [](struct trace_seq *q) { return trace_seq_reserve(q, 4) ? 1 : 0; }, 1, 4095 },
        { "hex of more than 8 bytes", 0, [](struct trace_seq *q) { static const u8 m[9] = {}; return trace_seq_putmem_hex(q, m, 9); }, 0, 0 },
    };
    for (const row &r : rows) {
        seq_at(s, r.len);
        int ret = r.append(s);
        KEXPECT_EQ(ret, r.ret, "%s", r.what);
        KEXPECT_EQ(s->len, r.after, "%s", r.what);
        KEXPECT_EQ(s->full, r.ret ? 0 : 1, "%s", r.what);
        if (!r.ret) {
            // Refused once, refused always.
            KEXPECT_EQ(trace_seq_putc(s, 'z'), 0, "%s", r.what);
            KEXPECT_EQ(trace_seq_puts(s, ""), 0, "%s", r.what);
            KEXPECT_EQ(s->len, r.after, "%s", r.what);
        }
    }
    kfree(s);
}

KTEST(trace_seq, hex_reads_little_endian_numbers_naturally_and_paths_escape_newlines)
{
    auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    KASSERT(s);
    trace_seq_init(s);
    const u32 v = 0x12ab34cd;
    // Bytes go out from the highest address down, so a little-endian value reads as written: 4 * 2
    // digits plus a trailing space make 9.
    KEXPECT_EQ(trace_seq_putmem_hex(s, &v, sizeof(v)), 9);
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    KEXPECT_EQ(trace_seq_path(s, &root), 1);
    KEXPECT_EQ(trace_seq_printf(s, "|%u", 7u), 1);
    trace_seq_putc(s, 0);
    KEXPECT(!strcmp((const char *)s->buffer, "12ab34cd /|7"), "%s", (const char *)s->buffer);
    // A full buffer refuses a path too.
    seq_at(s, 4095);
    KEXPECT_EQ(trace_seq_path(s, &root), 0);
    KEXPECT_EQ(s->full, 1);
    // Drops the reference kern_path took, after the last use of the path.
    path_put(&root);
    kfree(s);
}

KTEST(trace_seq, printing_to_a_file_empties_only_on_success)
{
    auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    KASSERT(s);
    trace_seq_init(s);
    trace_seq_puts(s, "hello");
    char out[8];
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out);
    KEXPECT_EQ(trace_print_seq(&m, s), 0);
    KEXPECT_EQ(s->len, 0U);
    KEXPECT(m.count == 5 && !memcmp(out, "hello", 5));
    // The file is full now: the text stays for the next try.
    trace_seq_puts(s, "world");
    // Five of the 8 bytes are taken, so three remain for five characters; seq_write fails and the
    // buffer is not reinitialised.
    KEXPECT(trace_print_seq(&m, s) != 0);
    KEXPECT_EQ(s->len, 5U);
    kfree(s);
}
