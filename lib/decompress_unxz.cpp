// xz and legacy LZMA through liblzma.
#include <tovra/decompress/unxz.h>
#include <tovra/decompress/unlzma.h>
#include <tovra/kernel.h>
#include <tovra/vmalloc.h>
#include "decompress_ws.h"
#define LZMA_API_STATIC
#include <lzma.h>

using namespace decompress;

namespace {
// The largest dictionary accepted, and so the memory one stream may use:
// the presets go up to 64 MiB.
constexpr u64 MEMLIMIT = 72ULL << 20;

void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
    if (size && nmemb > ~0UL / size)
        return nullptr;
    return ws_alloc(static_cast<workspace *>(opaque), (unsigned long)(nmemb * size));
}

void xz_free(void *opaque, void *p)
{
    ws_free(static_cast<workspace *>(opaque), p);
}

const char *xz_error_text(lzma_ret rc)
{
    switch (rc) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return "xz: the stream needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
        return "xz: not the expected format";
    case LZMA_OPTIONS_ERROR:
        return "xz: unsupported options";
    case LZMA_DATA_ERROR:
        return "xz: corrupt data";
    case LZMA_BUF_ERROR:
        return "xz: unexpected end of input";
    default:
        return "xz: decoder error";
    }
}

int run(bool alone, unsigned char *inbuf, long len, decompress_fill_fn fill,
        decompress_flush_fn flush, unsigned char *outbuf, long *posp, decompress_error_fn error)
{
    if (bad_arguments(inbuf, len, fill, flush, outbuf, error))
        return -1;
    workspace ws = { (unsigned long)MEMLIMIT + (1UL << 20) };
    unsigned char *out = static_cast<unsigned char *>(vmalloc(OUT_CHUNK));
    if (!out) {
        error("Out of memory while allocating output buffer");
        return -1;
    }
    lzma_allocator allocator = { xz_alloc, xz_free, &ws };
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &allocator;
    strm.next_in = inbuf;
    strm.avail_in = (size_t)len;
    // One stream, no concatenation: what follows it is the caller's.
    lzma_ret rc = alone ? lzma_alone_decoder(&strm, MEMLIMIT) : lzma_stream_decoder(&strm, MEMLIMIT, 0);
    int ret = -1;
    if (rc != LZMA_OK) {
        error(xz_error_text(rc));
    } else {
        for (;;) {
            strm.next_out = out;
            strm.avail_out = OUT_CHUNK;
            // LZMA_FINISH: all input is here, so running out of it is an error.
            rc = lzma_code(&strm, LZMA_FINISH);
            if (!deliver(flush, out, OUT_CHUNK - strm.avail_out, error))
                break;
            if (rc == LZMA_STREAM_END) {
                ret = 0;
                break;
            }
            if (rc != LZMA_OK) {
                error(xz_error_text(rc));
                break;
            }
        }
    }
    if (posp)
        *posp = len - (long)strm.avail_in;
    lzma_end(&strm);
    vfree(out);
    return ret;
}
} // namespace

extern "C" int unxz(unsigned char *inbuf, long len, decompress_fill_fn fill,
                    decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                    decompress_error_fn error)
{
    return run(false, inbuf, len, fill, flush, outbuf, posp, error);
}

extern "C" int unlzma(unsigned char *inbuf, long len, decompress_fill_fn fill,
                      decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                      decompress_error_fn error)
{
    return run(true, inbuf, len, fill, flush, outbuf, posp, error);
}
