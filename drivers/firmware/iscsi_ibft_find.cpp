// The iSCSI Boot Firmware Table in low memory, found at start-up so that
// the architecture set-up keeps its pages from the allocator. Portable: the
// host tests scan a copy of the first MiB.
#include <tovra/iscsi_ibft.h>
#include <tovra/efi.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>
#include <tovra/init.h>

#include <x86/page.h>

#ifdef TOVRA_HOST
extern "C" const u8 *host_ibft_low_memory(void);
#endif

namespace {

constexpr unsigned long IBFT_START = 0x80000;
constexpr unsigned long IBFT_END = 0x100000;
constexpr unsigned long VGA_MEM = 0xa0000;
constexpr unsigned long VGA_SIZE = 0x20000;

// A signature as the little-endian word it reads as.
constexpr u32 sig_word(const char (&s)[5])
{
    return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

const u8 *low_memory()
{
#ifdef TOVRA_HOST
    return host_ibft_low_memory();
#else
    return static_cast<const u8 *>(phys_to_virt(0));
#endif
}

// The place p of a table whose signature and length fit, or 0 (no table
// lies at 0).
unsigned long ibft_at(const u8 *mem, const u8 *p)
{
    u32 sig = get_unaligned_le32(p);
    if (sig != sig_word("iBFT") && sig != sig_word("BIFT"))
        return 0;
    unsigned long pos = (unsigned long)(p - mem);
    return get_unaligned_le32(p + 4) <= IBFT_END - 1 - pos ? pos : 0;
}

// The first paragraph in [start, end) with a whole table, or 0. Both
// signatures end in "FT": one 16-bit compare a place rejects the 24,000
// places of the scan, four places a step.
unsigned long __init ibft_search(const u8 *mem, unsigned long start, unsigned long end)
{
    constexpr u16 ft = 0x5446;
    const u8 *p = mem + start, *e = mem + end;
    for (; e - p >= 64; p += 64) {
        if (get_unaligned_le16(p + 2) != ft && get_unaligned_le16(p + 18) != ft &&
            get_unaligned_le16(p + 34) != ft && get_unaligned_le16(p + 50) != ft)
            continue;
        for (int i = 0; i < 4; i++)
            if (unsigned long pos = ibft_at(mem, p + 16 * i))
                return pos;
    }
    for (; p < e; p += 16)
        if (get_unaligned_le16(p + 2) == ft)
            if (unsigned long pos = ibft_at(mem, p))
                return pos;
    return 0;
}

} // namespace

extern "C" {

struct acpi_table_ibft *ibft_addr;

unsigned long __init find_ibft_region(unsigned long *sizep)
{
    ibft_addr = nullptr;
    *sizep = 0;
    // EFI firmware hands the table over otherwise.
    if (efi_enabled(EFI_BOOT))
        return 0;
    const u8 *mem = low_memory();
    // Both sides of the video memory, each in a tight loop.
    unsigned long pos = ibft_search(mem, IBFT_START, VGA_MEM);
    if (!pos)
        pos = ibft_search(mem, VGA_MEM + VGA_SIZE, IBFT_END);
    if (!pos)
        return 0;
    ibft_addr = (struct acpi_table_ibft *)(mem + pos);
    pr_info("iBFT found at 0x%lx.\n", pos);
    *sizep = ALIGN(get_unaligned_le32(mem + pos + 4), PAGE_SIZE);
    return pos;
}

} // extern "C"
