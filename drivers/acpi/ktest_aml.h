#pragma once
// Fixture tables for in-kernel suites and host tests: a small writer of AML
// byte code and the SSDT header around it. A loaded table stays for good
// (methods run from its bytes), so its buffer must outlive it (static in
// the kernel).
#include <acpi/acpi.h>
#include <tovra/string.h>

// Packages get a three-byte length, valid at any size. Bytes past `cap`
// are counted, not written: check `fits()`.
struct ktest_aml_writer {
    u8 *b;
    u32 n;
    u32 cap;

    void put(u8 v)
    {
        if (n < cap)
            b[n] = v;
        n++;
    }
    template <typename... T> void bytes(T... v) { (put((u8)v), ...); }
    // A four-character name segment.
    void seg(const char *s)
    {
        for (int i = 0; i < 4; i++)
            put((u8)s[i]);
    }
    // \A.B: the root prefix and a two-segment path.
    void root_path(const char *a, const char *b2)
    {
        bytes('\\', 0x2E);
        seg(a);
        seg(b2);
    }
    // A name string: "\\_SB.DEV0", "^ABC" or "LOG" (segments shorter
    // than four characters padded with '_').
    void name(const char *s)
    {
        while (*s == '\\' || *s == '^')
            put((u8)*s++);
        u32 segs = *s ? 1 : 0;
        for (const char *c = s; *c; c++)
            segs += *c == '.';
        if (segs == 2)
            put(0x2E);
        else if (segs > 2)
            bytes(0x2F, segs);
        else if (!segs)
            put(0);
        while (*s) {
            u32 len = 0;
            while (s[len] && s[len] != '.')
                len++;
            for (u32 i = 0; i < 4; i++)
                put(i < len ? (u8)s[i] : '_');
            s += len;
            if (*s == '.')
                s++;
        }
    }
    // The shortest integer encoding.
    void integer(u32 v)
    {
        if (v <= 1)
            put((u8)v);
        else if (v <= 0xFF)
            bytes(0x0A, v);
        else if (v <= 0xFFFF)
            bytes(0x0B, v, v >> 8);
        else
            dword(v);
    }
    void str(const char *s)
    {
        put(0x0D);
        while (*s)
            put((u8)*s++);
        put(0);
    }
    void dword(u32 v)
    {
        put(0x0C);
        bytes(v, v >> 8, v >> 16, v >> 24);
    }
    u32 open()
    {
        u32 at = n;
        bytes(0, 0, 0);
        return at;
    }
    void close(u32 at)
    {
        u32 len = n - at;
        if (at + 2 < cap) {
            b[at] = (u8)(0x80 | (len & 0x0F));
            b[at + 1] = (u8)(len >> 4);
            b[at + 2] = (u8)(len >> 12);
        }
    }
    // Name(seg, integer)
    void name_int(const char *s, u32 v)
    {
        put(0x08);
        name(s);
        dword(v);
    }
    // Name(seg, "string")
    void name_str(const char *s, const char *v)
    {
        put(0x08);
        name(s);
        str(v);
    }
    // Name(seg, Buffer() { bytes }): a resource template, say.
    void name_buf(const char *s, const u8 *v, u32 len)
    {
        put(0x08);
        name(s);
        put(0x11);
        u32 buf = open();
        integer(len);
        for (u32 i = 0; i < len; i++)
            put(v[i]);
        close(buf);
    }
    // Method(name, args) { ...: the caller writes the body, then close().
    u32 method(const char *s, u8 args)
    {
        put(0x14);
        u32 at = open();
        name(s);
        put(args);
        return at;
    }
    // Device(name) { ...
    u32 device(const char *s)
    {
        bytes(0x5B, 0x82);
        u32 at = open();
        name(s);
        return at;
    }
    // Scope(name) { ...
    u32 scope(const char *s)
    {
        put(0x10);
        u32 at = open();
        name(s);
        return at;
    }
    // OperationRegion(region, space, offset, 1) with the one byte field
    // `field` (byte access, no lock, preserve).
    void byte_region(const char *region, u8 space, u32 offset, const char *field)
    {
        bytes(0x5B, 0x80);
        name(region);
        put(space);
        integer(offset);
        integer(1);
        bytes(0x5B, 0x81);
        u32 at = open();
        name(region);
        put(0x01);
        name(field);
        put(8);
        close(at);
    }
    bool fits() const { return n <= cap; }
};

// A writer whose first bytes follow the table header.
inline ktest_aml_writer ktest_aml_begin(u8 *table, u32 size)
{
    return {table, (u32)sizeof(struct acpi_table_header), size};
}

// The header of an SSDT of `w.n` bytes, checksum included.
inline void ktest_aml_finish(const ktest_aml_writer &w, const char *table_id)
{
    auto *h = (struct acpi_table_header *)w.b;
    memcpy(h->signature, "SSDT", 4);
    h->length = w.n;
    h->revision = 2;
    memcpy(h->oem_id, "TOVRA ", 6);
    memset(h->oem_table_id, ' ', sizeof(h->oem_table_id));
    memcpy(h->oem_table_id, table_id, strnlen(table_id, sizeof(h->oem_table_id)));
    h->checksum = 0;
    h->checksum = (u8)(0x100 - acpi_tb_checksum(w.b, w.n));
}
