// The character-class table behind <tovra/ctype.h> (Latin-1, so that the
// classes of bytes above 127 are fixed rather than locale-dependent).
#include <tovra/ctype.h>

// Indexed by byte value, so the order of entries is the data: dropping one shifts the rest and
// leaves a silent zero at 255. Flags combine: tab to carriage return are both _C and _S, the two
// blanks at 32 and 160 carry _S and _SP, and the letters A to F in either case add _X. Digits
// carry _D alone, so a hex-digit test has to accept _D as well as _X. Bytes 128 to 159 belong to
// no class, not even _C. The signs at 215 and 247 are _P in the middle of the letters.
extern "C" const unsigned char _ctype[256] = {
    _C, _C, _C, _C, _C, _C, _C, _C,                          // 0-7
    _C, _C | _S, _C | _S, _C | _S, _C | _S, _C | _S, _C, _C, // 8-15
    _C, _C, _C, _C, _C, _C, _C, _C,                          // 16-23
    _C, _C, _C, _C, _C, _C, _C, _C,                          // 24-31
    _S | _SP, _P, _P, _P, _P, _P, _P, _P,                    // 32-39
    _P, _P, _P, _P, _P, _P, _P, _P,                          // 40-47
    _D, _D, _D, _D, _D, _D, _D, _D,                          // 48-55
    _D, _D, _P, _P, _P, _P, _P, _P,                          // 56-63
    _P, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U | _X, _U, // 64-71
    _U, _U, _U, _U, _U, _U, _U, _U,                          // 72-79
    _U, _U, _U, _U, _U, _U, _U, _U,                          // 80-87
    _U, _U, _U, _P, _P, _P, _P, _P,                          // 88-95
    _P, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L | _X, _L, // 96-103
    _L, _L, _L, _L, _L, _L, _L, _L,                          // 104-111
    _L, _L, _L, _L, _L, _L, _L, _L,                          // 112-119
    _L, _L, _L, _P, _P, _P, _P, _C,                          // 120-127
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 128-143
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 144-159
    _S | _SP, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, // 160-175
    _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, _P, // 176-191
    _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, _U, // 192-207
    _U, _U, _U, _U, _U, _U, _U, _P, _U, _U, _U, _U, _U, _U, _U, _L, // 208-223
    _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, _L, // 224-239
    _L, _L, _L, _L, _L, _L, _L, _P, _L, _L, _L, _L, _L, _L, _L, _L, // 240-255
};
