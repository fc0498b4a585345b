/*
 * Feeds hand-built ACPI objects to pur_idle_count and compares the idle count it returns, or -1
 * for a refusal. The two helpers build integers and packages by value; a package only points at
 * its elements, so each array must outlive the call.
 */
#include <gtest/gtest.h>
#include "xen-acpi-pad_pur.h"

namespace {

union acpi_object integer(u64 v)
{
    union acpi_object o = {};
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

union acpi_object package(union acpi_object *elements, u32 count)
{
    union acpi_object o = {};
    o.package.type = ACPI_TYPE_PACKAGE;
    o.package.count = count;
    o.package.elements = elements;
    return o;
}

TEST(XenAcpiPad, PurPackageChecked)
{
    char text[] = "1";
    union acpi_object str = {};
    str.string.type = ACPI_TYPE_STRING;
    str.string.length = 1;
    str.string.pointer = text;
    // The last row guards the range check: 1ULL << 32 cut to 32 bits would be 0, which the second
    // row shows is a valid count.
    struct {
        const char *what;
        union acpi_object e[3];
        u32 count;
        long want;
    } cases[] = {
        { "revision 1", { integer(1), integer(3) }, 2, 3 },
        { "none to idle", { integer(1), integer(0) }, 2, 0 },
        { "revision 2", { integer(2), integer(3) }, 2, -1 },
        { "three elements", { integer(1), integer(3), integer(0) }, 3, -1 },
        { "one element", { integer(1) }, 1, -1 },
        { "a string count", { integer(1), str }, 2, -1 },
        { "a string revision", { str, integer(3) }, 2, -1 },
        { "count past 32 bits", { integer(1), integer(1ULL << 32) }, 2, -1 },
    };
    for (auto &c : cases) {
        union acpi_object pkg = package(c.e, c.count);
        EXPECT_EQ(xen_acpi_pad::pur_idle_count(&pkg), c.want) << c.what;
    }
    union acpi_object lone = integer(1);
    EXPECT_EQ(xen_acpi_pad::pur_idle_count(&lone), -1);
    EXPECT_EQ(xen_acpi_pad::pur_idle_count(nullptr), -1);
    // The count is right but there is no array, so the pointer must be tested before e[0] is read.
    union acpi_object empty = package(nullptr, 2);
    EXPECT_EQ(xen_acpi_pad::pur_idle_count(&empty), -1);
}

} // namespace
