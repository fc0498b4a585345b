#pragma once
// The AML of the ACPI GPIO fixtures: GPIO connection descriptors, devices
// with event methods that also write a line to the firmware debug port,
// and the whole firmware table that tools/mkgpiossdt.cpp writes for the
// emulator to add to its own (the suite acpi_gpio_fw finds its devices).
// Used by the in-kernel suites and by that host program.
#include <tovra/unaligned.h>
#include "../acpi/ktest_aml.h"

namespace acpi_gpio_aml {

constexpr u16 INT_EDGE = 1, INT_LEVEL = 0, INT_ACTIVE_LOW = 2;
constexpr u8 CONN_INT = 0, CONN_IO = 1;

// One GPIO connection descriptor with a single pin and a source path.
inline u32 gpio_res(u8 *o, u8 conn, u16 flags, u16 pin, const char *path)
{
    const u32 plen = (u32)strlen(path) + 1, total = 23 + 2 + plen;
    memset(o, 0, total);
    o[0] = 0x8C;
    put_unaligned_le16((u16)(total - 3), o + 1);
    o[3] = 1;
    o[4] = conn;
    put_unaligned_le16(1, o + 5);  // consumer
    put_unaligned_le16(flags, o + 7);
    put_unaligned_le16(23, o + 14);
    put_unaligned_le16(25, o + 17);
    put_unaligned_le16((u16)(25 + plen), o + 19);
    put_unaligned_le16(pin, o + 23);
    memcpy(o + 25, path, plen);
    return total;
}

// Descriptors past the buffer are dropped; the caller checks fits().
struct res_builder {
    u8 b[256];
    u32 n = 0;
    bool over = false;
    res_builder &gpio(u8 conn, u16 flags, u16 pin, const char *path)
    {
        if (n + 25 + strlen(path) + 1 > sizeof(b)) {
            over = true;
            return *this;
        }
        n += gpio_res(b + n, conn, flags, pin, path);
        return *this;
    }
    res_builder &raw(const u8 *v, u32 len)
    {
        if (n + len > sizeof(b)) {
            over = true;
            return *this;
        }
        memcpy(b + n, v, len);
        n += len;
        return *this;
    }
    res_builder &end()
    {
        const u8 tag[] = {0x79, 0};
        return raw(tag, sizeof(tag));
    }
    bool fits() const { return !over; }
};

// Store(code, LAST); Increment(HITS); and the line written byte by byte
// to the debug port's field `port`. code ~0 stores Arg0.
inline void event_body(ktest_aml_writer &w, u32 code, const char *line, const char *port)
{
    w.put(0x70);
    if (code == ~0u)
        w.put(0x68);  // Arg0
    else
        w.integer(code);
    w.name("LAST");
    w.put(0x75);
    w.name("HITS");
    for (const char *c = line; *c; c++) {
        w.bytes(0x70, 0x0A, *c);
        w.name(port);
    }
    w.bytes(0x70, 0x0A, '\n');
    w.name(port);
}

inline void event_method(ktest_aml_writer &w, const char *name, u8 args, u32 code, const char *line,
                         const char *port)
{
    u32 at = w.method(name, args);
    event_body(w, code, line, port);
    w.close(at);
}

// Device(name) { _HID, HITS, LAST: the caller adds the rest and closes.
inline u32 device_open(ktest_aml_writer &w, const char *name, const char *hid)
{
    u32 at = w.device(name);
    w.name_str("_HID", hid);
    w.name_int("HITS", 0);
    w.name_int("LAST", 0);
    return at;
}

// The firmware table. Its names differ from those of the table the suite
// acpi_gpio loads at run time in the same boot.
namespace fw {
constexpr const char CHIP[] = "\\TGF0", USER[] = "\\TGFU";
constexpr u16 NGPIO = 16;
constexpr u16 PIN_EDGE = 0x0A, PIN_LEVEL = 0x0C, PIN_EVT = 3;  // _E0A, _L0C, _EVT
constexpr u16 PIN_USER_IO = 1, PIN_USER_INT = 2;
constexpr u32 CODE_EDGE = 0xE0A, CODE_LEVEL = 0x10C;           // stored in LAST
}  // namespace fw

// \TGF0, a controller whose _AEI names an edge pin with _E0A, a level pin
// with _L0C and a pin for its _EVT; \TGFU, a consumer whose _CRS has an
// I/O and an interrupt connection on it. The table's length, or 0 when
// `size` is too small.
inline u32 firmware_table(u8 *table, u32 size)
{
    ktest_aml_writer w = ktest_aml_begin(table, size);
    w.byte_region("KFDR", 1, 0x402, "KFDB");

    u32 at = device_open(w, "TGF0", "TQGP0003");
    res_builder aei;
    aei.gpio(CONN_INT, INT_EDGE, fw::PIN_EDGE, fw::CHIP)
        .gpio(CONN_INT, INT_LEVEL, fw::PIN_LEVEL, fw::CHIP)
        .gpio(CONN_INT, INT_EDGE, fw::PIN_EVT, fw::CHIP)
        .end();
    w.name_buf("_AEI", aei.b, aei.n);
    event_method(w, "_E0A", 0, fw::CODE_EDGE, "KTGPIO-FW-E0A", "\\KFDB");
    event_method(w, "_L0C", 0, fw::CODE_LEVEL, "KTGPIO-FW-L0C", "\\KFDB");
    event_method(w, "_EVT", 1, ~0u, "KTGPIO-FW-EVT", "\\KFDB");
    w.close(at);

    at = device_open(w, "TGFU", "TQGP0004");
    res_builder crs;
    crs.gpio(CONN_IO, 0, fw::PIN_USER_IO, fw::CHIP)
        .gpio(CONN_INT, INT_LEVEL, fw::PIN_USER_INT, fw::CHIP)
        .end();
    w.name_buf("_CRS", crs.b, crs.n);
    w.close(at);
    if (!w.fits() || !aei.fits() || !crs.fits())
        return 0;
    ktest_aml_finish(w, "TQFGPIO");
    return w.n;
}

}  // namespace acpi_gpio_aml
