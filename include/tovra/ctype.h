#pragma once
#include <tovra/types.h>

// Character classes of the Latin-1 table in lib/ctype.cpp.
#define _U  0x01
#define _L  0x02
#define _D  0x04
#define _C  0x08
#define _P  0x10
#define _S  0x20
#define _X  0x40
#define _SP 0x80

extern "C" const unsigned char _ctype[];
#define __ismask(x) (_ctype[(int)(unsigned char)(x)])
static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }
static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c - 'A' + 'a' : c; }
static inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 'a' + 'A' : c; }
#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)
static inline char _tolower(const char c) { return c | 0x20; }
