// bzip2 through libbz2.
#include <tovra/decompress/bunzip2.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/vmalloc.h>
#include "decompress_ws.h"
#define BZ_NO_STDIO
#include <bzlib.h>

using namespace decompress;

namespace {
void *bz_alloc(void *opaque, int items, int size)
{
    if (items < 0 || size < 0 || (size && (unsigned long)items > ~0UL / (unsigned long)size))
        return nullptr;
    return ws_alloc(static_cast<workspace *>(opaque), (unsigned long)items * (unsigned long)size);
}

void bz_free(void *opaque, void *p)
{
    ws_free(static_cast<workspace *>(opaque), p);
}
} // namespace

// The library's last resort on an internal inconsistency: it cannot go on,
// so neither can the kernel.
extern "C" void bz_internal_error(int errcode)
{
    panic("bzip2: internal error %d", errcode);
}

extern "C" int bunzip2(unsigned char *inbuf, long len, decompress_fill_fn fill,
                       decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                       decompress_error_fn error)
{
    if (bad_arguments(inbuf, len, fill, flush, outbuf, error))
        return -1;
    // The largest block (900 kB) takes 3.6 MB of 32-bit entries, plus the
    // decoder's tables.
    workspace ws = { 4 * 1024 * 1024 };
    char *out = static_cast<char *>(vmalloc(OUT_CHUNK));
    if (!out) {
        error("Out of memory while allocating output buffer");
        return -1;
    }
    bz_stream strm = {};
    strm.bzalloc = bz_alloc;
    strm.bzfree = bz_free;
    strm.opaque = &ws;
    strm.next_in = reinterpret_cast<char *>(inbuf);
    // The stream's own counters are 32-bit: the input is passed in pieces.
    unsigned long left = (unsigned long)len;
    int ret = -1;
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        error("Out of memory while allocating bzip2 state");
        vfree(out);
        return -1;
    }
    for (;;) {
        if (!strm.avail_in && left) {
            strm.avail_in = (unsigned int)min(left, 1UL << 30);
            left -= strm.avail_in;
        }
        strm.next_out = out;
        strm.avail_out = OUT_CHUNK;
        int rc = BZ2_bzDecompress(&strm);
        if (!deliver(flush, out, OUT_CHUNK - strm.avail_out, error))
            break;
        if (rc == BZ_STREAM_END) {
            ret = 0;
            break;
        }
        if (rc != BZ_OK) {
            error(rc == BZ_MEM_ERROR ? "bzip2: out of memory" : "invalid bzip2 data");
            break;
        }
        // No progress, no input left: the stream is cut short.
        if (!strm.avail_in && !left && strm.avail_out == OUT_CHUNK) {
            error("unexpected end of bzip2 data");
            break;
        }
    }
    if (posp)
        *posp = len - (long)(strm.avail_in + left);
    BZ2_bzDecompressEnd(&strm);
    vfree(out);
    return ret;
}
