// LZ4 legacy frames through the LZ4 library's block decoder.
#include <tovra/decompress/unlz4.h>
#include <tovra/kernel.h>
#include <tovra/vmalloc.h>
#include "decompress_ws.h"
#include <lz4.h>

using namespace decompress;

namespace {
constexpr unsigned int LEGACY_MAGIC = 0x184c2102;
// Every block of the legacy frame but the last holds this much output.
constexpr int LEGACY_BLOCK = 8 << 20;
} // namespace

// The frame: the magic, then blocks, each a 32-bit little-endian size and
// that many compressed bytes. It has no end mark: it ends with the input,
// or before a word that is no block size (zero padding, another archive).
// The magic again starts a new frame.
extern "C" int unlz4(unsigned char *inbuf, long len, decompress_fill_fn fill,
                     decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                     decompress_error_fn error)
{
    if (bad_arguments(inbuf, len, fill, flush, outbuf, error))
        return -1;
    long pos = 0;
    int ret = -1;
    char *out = nullptr;
    if (len < 4 || le32(inbuf) != LEGACY_MAGIC) {
        error("lz4: invalid header");
        goto done;
    }
    pos = 4;
    out = static_cast<char *>(vmalloc(LEGACY_BLOCK));
    if (!out) {
        error("Out of memory while allocating output buffer");
        goto done;
    }
    for (;;) {
        if (len - pos < 4)
            break;
        unsigned int size = le32(inbuf + pos);
        if (size == LEGACY_MAGIC) {
            pos += 4;
            continue;
        }
        if (size == 0 || size > (unsigned int)LZ4_compressBound(LEGACY_BLOCK))
            break;
        if (size > (unsigned long)(len - pos - 4)) {
            error("lz4: unexpected end of input");
            goto done;
        }
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(inbuf + pos + 4), out,
                                    (int)size, LEGACY_BLOCK);
        if (n < 0) {
            error("lz4: corrupt data");
            goto done;
        }
        pos += 4 + size;
        if (!deliver(flush, out, (unsigned long)n, error))
            goto done;
    }
    ret = 0;
done:
    if (posp)
        *posp = pos;
    vfree(out);
    return ret;
}
