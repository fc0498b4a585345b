// In-kernel tests of the decompressors: every format's sample (made by
// tools/mkdecompress_samples.py from a known text) decodes to that text and
// reports where its stream ends; damaged and cut-off streams fail with a
// message and without harm.
#include <tovra/ktest.h>
#include <tovra/decompress/generic.h>
#include <tovra/decompress/gunzip.h>
#include <tovra/decompress/unlz4.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

extern "C" {
struct decompress_sample {
    const char *name;
    const unsigned char *data;
    unsigned long len;
};
extern const struct decompress_sample decompress_samples[];
extern const unsigned long decompress_sample_size;
}

namespace {

// The known text: "line NNNNNN\n" for each line number.
unsigned char text_byte(unsigned long off)
{
    unsigned long line = off / 12, col = off % 12;
    if (col < 5)
        return "line "[col];
    if (col == 11)
        return '\n';
    unsigned long v = line;
    for (unsigned long i = col; i < 10; i++)
        v /= 10;
    return (unsigned char)('0' + v % 10);
}

// What the flush function saw: the checker has no context argument.
struct {
    unsigned long got;          // bytes received
    unsigned long first_bad;    // offset of the first wrong byte, or ~0
    unsigned long calls;
    long refuse_after;          // calls that succeed before one is refused (-1: never)
    int errors;
    const char *last_error;
} seen;

void reset(long refuse_after = -1)
{
    seen = {};
    seen.first_bad = ~0UL;
    seen.refuse_after = refuse_after;
}

long check_flush(void *buf, unsigned long len)
{
    if (seen.refuse_after >= 0 && (long)seen.calls >= seen.refuse_after)
        return -1;
    seen.calls++;
    auto *p = static_cast<const unsigned char *>(buf);
    for (unsigned long i = 0; i < len; i++) {
        if (seen.first_bad == ~0UL && p[i] != text_byte(seen.got + i))
            seen.first_bad = seen.got + i;
    }
    seen.got += len;
    return (long)len;
}

void note_error(const char *msg)
{
    seen.errors++;
    seen.last_error = msg;
}

decompress_fn *method_of(const decompress_sample *s)
{
    return decompress_method(s->data, (long)s->len, nullptr);
}

// A writable copy with room for extra bytes after the stream.
unsigned char *copy_of(const decompress_sample *s, unsigned long extra)
{
    auto *p = static_cast<unsigned char *>(vmalloc(s->len + extra));
    if (p) {
        memcpy(p, s->data, s->len);
        memset(p + s->len, 0, extra);
    }
    return p;
}

} // namespace

KTEST(decompress, every_format_is_recognised_by_its_magic)
{
    static const char *const names[] = { "gzip", "bzip2", "lzma", "xz", "xz", "lzo", "lz4" };
    int i = 0;
    for (const decompress_sample *s = decompress_samples; s->name; s++, i++) {
        const char *name = nullptr;
        KEXPECT(decompress_method(s->data, (long)s->len, &name) != nullptr, "%s", s->name);
        KEXPECT(name && !strcmp(name, names[i]), "%s: %s", s->name, name ? name : "(none)");
    }
    KEXPECT_EQ(i, (int)ARRAY_SIZE(names));
    const char *name = "x";
    static const unsigned char raw[] = { '0', '7', '0', '7', '0', '1' };
    KEXPECT(decompress_method(raw, sizeof(raw), &name) == nullptr);
    KEXPECT(name == nullptr);
    // Shorter than the magic: never compressed.
    KEXPECT(decompress_method(decompress_samples[0].data, 1, &name) == nullptr);
}

KTEST(decompress, every_format_yields_the_text_and_where_its_stream_ends)
{
    for (const decompress_sample *s = decompress_samples; s->name; s++) {
        // Padding and junk after the stream are not its business.
        unsigned char *buf = copy_of(s, 64);
        KASSERT(buf);
        memset(buf + s->len + 8, 0x5a, 56);
        reset();
        long pos = -1;
        int rc = method_of(s)(buf, (long)s->len + 64, nullptr, check_flush, nullptr, &pos, note_error);
        KEXPECT_EQ(rc, 0, "%s: %s", s->name, seen.last_error ? seen.last_error : "");
        KEXPECT_EQ(seen.errors, 0, "%s", s->name);
        KEXPECT_EQ(seen.got, decompress_sample_size, "%s", s->name);
        KEXPECT_EQ(seen.first_bad, ~0UL, "%s", s->name);
        KEXPECT_EQ(pos, (long)s->len, "%s", s->name);
        vfree(buf);
    }
}

KTEST(decompress, cut_off_streams_fail_with_a_message)
{
    for (const decompress_sample *s = decompress_samples; s->name; s++) {
        const unsigned long cuts[] = { 1, s->len / 2, s->len - 1 };
        for (unsigned long cut : cuts) {
            // lz4's legacy frame has no end mark: only a cut inside a block
            // shows. Its blocks cover most of the input.
            unsigned char *buf = copy_of(s, 0);
            KASSERT(buf);
            reset();
            long pos = -1;
            int rc = method_of(s)(buf, (long)cut, nullptr, check_flush, nullptr, &pos, note_error);
            KEXPECT_NE(rc, 0, "%s cut at %lu", s->name, cut);
            KEXPECT(seen.errors >= 1, "%s cut at %lu", s->name, cut);
            KEXPECT(pos >= 0 && pos <= (long)cut, "%s cut at %lu: pos %ld", s->name, cut, pos);
            KEXPECT_EQ(seen.first_bad, ~0UL, "%s cut at %lu", s->name, cut);
            vfree(buf);
        }
    }
}

KTEST(decompress, damaged_streams_fail_with_a_message)
{
    for (const decompress_sample *s = decompress_samples; s->name; s++) {
        unsigned char *buf = copy_of(s, 0);
        KASSERT(buf);
        if (!strcmp(s->name, "lzma")) {
            // No check value in this format: damage its properties byte
            // (above 9 * 5 * 5 - 1 is invalid).
            buf[0] = 0xe1;
        } else if (!strcmp(s->name, "lz4")) {
            // No check value either: a block size past the input.
            buf[4] = 0xff;
            buf[5] = 0xff;
            buf[6] = 0x0f;
            buf[7] = 0x00;
        } else {
            // The check values catch a changed byte in the middle.
            buf[s->len / 2] ^= 0x40;
        }
        reset();
        long pos = -1;
        int rc = method_of(s)(buf, (long)s->len, nullptr, check_flush, nullptr, &pos, note_error);
        KEXPECT_NE(rc, 0, "%s", s->name);
        KEXPECT(seen.errors >= 1, "%s", s->name);
        KEXPECT(pos >= 0 && pos <= (long)s->len, "%s: pos %ld", s->name, pos);
        vfree(buf);
    }
}

KTEST(decompress, a_refused_flush_stops_the_decompressor)
{
    for (const decompress_sample *s = decompress_samples; s->name; s++) {
        reset(0);
        long pos = -1;
        int rc = method_of(s)(const_cast<unsigned char *>(s->data), (long)s->len, nullptr,
                              check_flush, nullptr, &pos, note_error);
        KEXPECT_NE(rc, 0, "%s", s->name);
        KEXPECT_EQ(seen.errors, 1, "%s", s->name);
        KEXPECT_EQ(seen.got, 0UL, "%s", s->name);
    }
}

KTEST(decompress, a_fill_function_or_an_output_buffer_is_refused)
{
    const decompress_sample *s = &decompress_samples[0];
    unsigned char out[16];
    reset();
    KEXPECT_NE(gunzip(const_cast<unsigned char *>(s->data), (long)s->len,
                      [](void *, unsigned long) -> long { return 0; }, check_flush, nullptr,
                      nullptr, note_error), 0);
    KEXPECT_NE(gunzip(const_cast<unsigned char *>(s->data), (long)s->len, nullptr, nullptr, out,
                      nullptr, note_error), 0);
    KEXPECT_NE(unlz4(const_cast<unsigned char *>(s->data), -1, nullptr, check_flush, nullptr,
                     nullptr, note_error), 0);
    KEXPECT_EQ(seen.errors, 3);
    KEXPECT_EQ(seen.got, 0UL);
}
