#pragma once
// Character-set tables of file systems that store names in a foreign set,
// and the conversions between UTF-8, UTF-32 and UTF-16.
#include <tovra/types.h>

struct module;

// A 16-bit code unit (C++ reserves the name wchar_t for its own type).
typedef u16 wchar16_t;
// A 32-bit code point.
typedef u32 unicode_t;

struct nls_table {
    const char *charset;
    const char *alias;
    int (*uni2char)(wchar16_t uni, unsigned char *out, int boundlen);
    int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar16_t *uni);
    const unsigned char *charset2lower;
    const unsigned char *charset2upper;
    struct module *owner;
    struct nls_table *next;
};

// The longest character of any table, in bytes.
#define NLS_MAX_CHARSET_SIZE 6

enum utf16_endian {
    UTF16_HOST_ENDIAN = 0,
    UTF16_LITTLE_ENDIAN = 1,
    UTF16_BIG_ENDIAN = 2,
};

extern "C" {
int __register_nls(struct nls_table *nls, struct module *owner);
int unregister_nls(struct nls_table *nls);
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
struct nls_table *load_nls_default(void);

// Bytes consumed, or -1 for a malformed, overlong or invalid sequence.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
// Bytes written, -1 if invalid or without room, 0 for a NULL output.
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
// Code units written, or -EINVAL for malformed UTF-8.
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar16_t *pwcs,
                    int maxout);
// Bytes written; what is malformed or does not fit is skipped.
int utf16s_to_utf8s(const wchar16_t *pwcs, int inlen, enum utf16_endian endian, u8 *s,
                    int maxout);
}

#define register_nls(nls) __register_nls((nls), THIS_MODULE)

static inline unsigned char nls_tolower(struct nls_table *t, unsigned char c)
{
    unsigned char nc = t->charset2lower[c];
    return nc ? nc : c;
}

static inline unsigned char nls_toupper(struct nls_table *t, unsigned char c)
{
    unsigned char nc = t->charset2upper[c];
    return nc ? nc : c;
}
