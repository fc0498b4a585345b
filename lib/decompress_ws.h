#pragma once
// What every decompressor wrapper shares: memory for its library, within a
// budget, and the output path through the caller's flush function.
#include <tovra/decompress/generic.h>

namespace decompress {

// The libraries never allocate on their own: the wrapper hands them hooks
// that take memory here. A damaged or hostile header cannot ask for more
// than the budget.
struct workspace {
    unsigned long budget;   // bytes still allowed
};

void *ws_alloc(workspace *ws, unsigned long size);
void ws_free(workspace *ws, void *p);

// Output goes to the caller's flush in pieces of at most OUT_CHUNK bytes.
constexpr unsigned long OUT_CHUNK = 64 * 1024;

// Hands len bytes to flush; false (with the error reported) when flush did
// not take them all.
bool deliver(decompress_flush_fn flush, void *buf, unsigned long len, decompress_error_fn error);

// The arguments every wrapper rejects (reported): a fill function (the
// whole input is passed at once), an output buffer instead of flush, a
// negative length.
bool bad_arguments(unsigned char *inbuf, long len, decompress_fill_fn fill,
                   decompress_flush_fn flush, unsigned char *outbuf, decompress_error_fn error);

static inline unsigned int be32(const unsigned char *p)
{
    return (unsigned int)p[0] << 24 | (unsigned int)p[1] << 16 | (unsigned int)p[2] << 8 | p[3];
}

static inline unsigned int le32(const unsigned char *p)
{
    return (unsigned int)p[3] << 24 | (unsigned int)p[2] << 16 | (unsigned int)p[1] << 8 | p[0];
}

} // namespace decompress
