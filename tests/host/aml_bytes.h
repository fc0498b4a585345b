#pragma once
// AML byte strings built piece by piece, for host tests that feed crafted
// namespaces and resource templates to the interpreter.
#include <initializer_list>
#include <vector>
#include <tovra/types.h>

namespace aml_bytes {

using bytes = std::vector<u8>;

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A package length (it counts itself) in front of `body` (bodies below 4 KiB).
inline bytes with_pkglen(const bytes &body)
{
    const size_t n = body.size();
    if (n + 1 < 0x40)
        return cat({{(u8)(n + 1)}, body});
    const size_t len = n + 2;
    return cat({{(u8)(0x40 | (len & 0xf)), (u8)(len >> 4)}, body});
}

inline bytes seg(const char *name) { return bytes(name, name + 4); }

inline bytes le16(unsigned int v) { return {(u8)v, (u8)(v >> 8)}; }

inline bytes le64(u64 v)
{
    bytes b;
    for (int i = 0; i < 8; i++)
        b.push_back((u8)(v >> (8 * i)));
    return b;
}

// Device (name) { body }
inline bytes aml_device(const char *name, const bytes &body)
{
    return cat({{0x5b, 0x82}, with_pkglen(cat({seg(name), body}))});
}

// Buffer () { b }, with a one-byte size.
inline bytes buffer_obj(const bytes &b)
{
    return cat({{0x11}, with_pkglen(cat({{0x0a, (u8)b.size()}, b}))});
}

// Name (n, obj)
inline bytes name_obj(const char *n, const bytes &obj) { return cat({{0x08}, seg(n), obj}); }

} // namespace aml_bytes
