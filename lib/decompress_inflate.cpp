// gzip through zlib's inflate.
#include <tovra/decompress/gunzip.h>
#include <tovra/kernel.h>
#include <tovra/vmalloc.h>
#include "decompress_ws.h"
#define Z_SOLO
#define Z_PREFIX
#include <zlib.h>

using namespace decompress;

namespace {
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    if (size && items > ~0UL / size)
        return Z_NULL;
    return ws_alloc(static_cast<workspace *>(opaque), (unsigned long)items * size);
}

void zlib_free(voidpf opaque, voidpf p)
{
    ws_free(static_cast<workspace *>(opaque), p);
}
} // namespace

extern "C" int gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill,
                      decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                      decompress_error_fn error)
{
    if (bad_arguments(inbuf, len, fill, flush, outbuf, error))
        return -1;
    // The state and the 32 KiB window, with room to spare.
    workspace ws = { 256 * 1024 };
    unsigned char *out = static_cast<unsigned char *>(vmalloc(OUT_CHUNK));
    if (!out) {
        error("Out of memory while allocating output buffer");
        return -1;
    }
    z_stream strm = {};
    strm.zalloc = zlib_alloc;
    strm.zfree = zlib_free;
    strm.opaque = &ws;
    strm.next_in = inbuf;
    strm.avail_in = (uInt)len;
    int ret = -1;
    // 16 + 15: a gzip header and trailer around a window of 2^15 bytes.
    if (inflateInit2(&strm, 16 + MAX_WBITS) != Z_OK) {
        error("Out of memory while allocating z_stream");
        vfree(out);
        return -1;
    }
    for (;;) {
        strm.next_out = out;
        strm.avail_out = OUT_CHUNK;
        int rc = inflate(&strm, Z_NO_FLUSH);
        if (!deliver(flush, out, OUT_CHUNK - strm.avail_out, error))
            break;
        if (rc == Z_STREAM_END) {
            ret = 0;
            break;
        }
        if (rc == Z_OK)
            continue;
        // Z_BUF_ERROR with input left over cannot happen: output room was
        // given. With no input left, the stream is truncated.
        error(rc == Z_BUF_ERROR ? "unexpected end of gzip data" : "invalid gzip data");
        break;
    }
    if (posp)
        *posp = len - (long)strm.avail_in;
    inflateEnd(&strm);
    vfree(out);
    return ret;
}
