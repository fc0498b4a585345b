// The compressed formats the start-up code recognises, and the memory and
// output helpers their wrappers share.
#include <tovra/decompress/generic.h>
#include <tovra/decompress/gunzip.h>
#include <tovra/decompress/bunzip2.h>
#include <tovra/decompress/unlzma.h>
#include <tovra/decompress/unxz.h>
#include <tovra/decompress/unlzo.h>
#include <tovra/decompress/unlz4.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include "decompress_ws.h"

extern "C" {

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn *decompressor;
};

// Searched in order by the first two bytes.
extern constexpr compress_format compressed_formats[] = {
    { { 0x1f, 0x8b }, "gzip", gunzip },
    { { 0x1f, 0x9e }, "gzip", gunzip },
    { { 0x42, 0x5a }, "bzip2", bunzip2 },
    { { 0x5d, 0x00 }, "lzma", unlzma },
    { { 0xfd, 0x37 }, "xz", unxz },
    { { 0x89, 0x4c }, "lzo", unlzo },
    { { 0x02, 0x21 }, "lz4", unlz4 },
};

} // extern "C"

namespace {

constexpr unsigned long KMALLOC_LIMIT = 16 * 1024;

// Each allocation remembers its size in front of it, for the budget.
struct alloc_header {
    unsigned long size;
    unsigned long pad[3];   // 16-byte alignment, as the libraries expect of malloc
};
} // namespace

extern "C" decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    if (name)
        *name = nullptr;
    if (!inbuf || len < 2)
        return nullptr;
    for (const compress_format &f : compressed_formats) {
        if (inbuf[0] == f.magic[0] && inbuf[1] == f.magic[1]) {
            if (name)
                *name = f.name;
            return f.decompressor;
        }
    }
    return nullptr;
}

namespace decompress {

void *ws_alloc(workspace *ws, unsigned long size)
{
    if (size > ws->budget || size > ws->budget - sizeof(alloc_header))
        return nullptr;
    unsigned long total = size + sizeof(alloc_header);
    // Windows and dictionaries are large: those come from vmalloc.
    void *p = total <= KMALLOC_LIMIT ? kmalloc(total, GFP_KERNEL) : vmalloc(total);
    if (!p)
        return nullptr;
    ws->budget -= total;
    auto *h = static_cast<alloc_header *>(p);
    h->size = total;
    return h + 1;
}

void ws_free(workspace *ws, void *p)
{
    if (!p)
        return;
    auto *h = static_cast<alloc_header *>(p) - 1;
    ws->budget += h->size;
    if (is_vmalloc_addr(h))
        vfree(h);
    else
        kfree(h);
}

bool deliver(decompress_flush_fn flush, void *buf, unsigned long len, decompress_error_fn error)
{
    if (!len)
        return true;
    if (flush(buf, len) != (long)len) {
        error("write error");
        return false;
    }
    return true;
}

bool bad_arguments(unsigned char *inbuf, long len, decompress_fill_fn fill,
                   decompress_flush_fn flush, unsigned char *outbuf, decompress_error_fn error)
{
    // An output buffer without a length could be overrun by a hostile
    // stream: output goes through flush only.
    if (fill || outbuf || !flush || !inbuf || len < 0) {
        error("decompressor: unsupported arguments");
        return true;
    }
    return false;
}

} // namespace decompress
