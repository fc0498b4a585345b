#pragma once
// Fixture tables for in-kernel suites: a small writer of AML byte code and
// the SSDT header around it. A loaded table stays for good (methods run
// from its bytes), so its buffer must be static.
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
        seg(s);
        dword(v);
    }
    // Name(seg, "string")
    void name_str(const char *s, const char *v)
    {
        put(0x08);
        seg(s);
        str(v);
    }
    // Method(seg, args) { ...: the caller writes the body, then close().
    u32 method(const char *s, u8 args)
    {
        put(0x14);
        u32 at = open();
        seg(s);
        put(args);
        return at;
    }
    // Device(seg) { ...
    u32 device(const char *s)
    {
        bytes(0x5B, 0x82);
        u32 at = open();
        seg(s);
        return at;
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
