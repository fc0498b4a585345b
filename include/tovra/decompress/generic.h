#pragma once
#include <tovra/types.h>

// One decompressor of the initial RAM file system's formats.
//  inbuf, len   the whole compressed input (no fill function is used: fill
//               must be null)
//  flush        receives each piece of output; returns the bytes it took,
//               or a value other than the piece's length to stop with an
//               error
//  outbuf       null: output goes only through flush
//  posp         if not null, receives the input bytes consumed (the end of
//               the compressed stream, so that what follows can be read)
//  error        called with a text on failure
// Returns 0 on success, non-zero on failure (the error was reported).
typedef long (*decompress_fill_fn)(void *buf, unsigned long len);
typedef long (*decompress_flush_fn)(void *buf, unsigned long len);
typedef void (*decompress_error_fn)(const char *msg);
typedef int decompress_fn(unsigned char *inbuf, long len, decompress_fill_fn fill,
                          decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                          decompress_error_fn error);

extern "C" {
// The decompressor for data starting with its format's two magic bytes, or
// null; *name gets the format's name (or null) when name is not null.
decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name);
}
