/*
 * Table-driven check of pci_fixup_matches: each case pairs a fixup row with the ids and class code
 * of an imagined function and states whether the row should apply. No device is needed, since the
 * matcher takes plain values.
 */
#include <gtest/gtest.h>
#include <tovra/pci_fixup.h>

namespace {

void hook(struct pci_dev *) {}

constexpr u16 ANY = PCI_FIXUP_ANY_ID;
constexpr u32 ANY_CLASS = PCI_FIXUP_ANY_CLASS;

TEST(pci_fixup, rows_match_ids_and_classes)
{
    struct {
        const char *what;
        // Filled by position: vendor, device, class, class shift, hook.
        pci_fixup row;
        u16 vendor, device;
        // The unshifted 24-bit code, whereas the row holds the value expected after its shift:
        // 0x060001 >> 8 is 0x0600, so the interface byte drops out. A shift of 40 acts as 8,
        // turning 0x0c0320 into 0x0c03.
        u32 class_;
        bool want;
    } cases[] = {
        { "exact ids", { 0x8086, 0x2641, ANY_CLASS, 0, hook }, 0x8086, 0x2641, 0x060100, true },
        { "other device", { 0x8086, 0x2641, ANY_CLASS, 0, hook }, 0x8086, 0x2640, 0x060100, false },
        { "other vendor", { 0x8086, 0x2641, ANY_CLASS, 0, hook }, 0x8087, 0x2641, 0x060100, false },
        { "any device of a vendor", { 0x1106, ANY, ANY_CLASS, 0, hook }, 0x1106, 0x3227, 0, true },
        { "any vendor, that device", { ANY, 0x0005, ANY_CLASS, 0, hook }, 0x1b36, 0x0005, 0, true },
        { "host bridge, interface 0", { ANY, ANY, 0x0600, 8, hook }, 0x8086, 0x1237, 0x060000, true },
        { "host bridge, interface 1", { ANY, ANY, 0x0600, 8, hook }, 0x8086, 0x1237, 0x060001, true },
        { "not a host bridge", { ANY, ANY, 0x0600, 8, hook }, 0x8086, 0x7000, 0x060100, false },
        { "whole class 0", { 0x104c, 0xb800, 0, 0, hook }, 0x104c, 0xb800, 0x000000, true },
        { "whole class 0, interface set", { 0x104c, 0xb800, 0, 0, hook }, 0x104c, 0xb800, 0x000001, false },
        { "class 0 at shift 8 is not any class", { ANY, ANY, 0, 8, hook }, 1, 2, 0x0c0300, false },
        { "class and ids both checked", { 0x1106, ANY, 0x0604, 8, hook }, 0x1106, 0xb198, 0x060400, true },
        { "class right, vendor wrong", { 0x1106, ANY, 0x0604, 8, hook }, 0x8086, 0xb198, 0x060400, false },
        { "shift taken modulo 32", { ANY, ANY, 0x0c03, 40, hook }, 1, 2, 0x0c0320, true },
        { "ids wildcard against 0xffff", { ANY, ANY, ANY_CLASS, 0, hook }, 0xffff, 0xffff, 0xffffff, true },
    };
    // EXPECT_EQ lets later cases run after a mismatch, and the streamed text names the failing
    // one.
    for (const auto &c : cases)
        EXPECT_EQ(pci_fixup_matches(c.row, c.vendor, c.device, c.class_), c.want) << c.what;
}

} // namespace
