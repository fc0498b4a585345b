// Resource templates: QEMU's own _CRS and _PRS buffers (cut from the DSDTs
// of the "pc" and "q35" machines) decoded, encoded back byte for byte, and a
// table of hostile streams placed against an unmapped page, so that a read
// past the buffer faults the test.
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <acpi/acrestyp.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "hex_bytes.h"

namespace {

// Runs ACPI resource templates, kept as hex text, through the resource decoder, walker and encoder
// and compares the results with expected text, bytes or status codes. In the decoding tests,
// decode turns the bytes into a record list, walks it with collect, and describe renders each
// record as one line. The round-trip test then encodes such a list again and compares bytes. Later
// tests hand the walker, encoder and address converter lists that were damaged in memory or built
// by hand, with log_and_stop noting which records the walk delivers. A buffer obtained through
// ACPI_ALLOCATE_BUFFER belongs to the test after a successful call and is released with kfree.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // Holds at most 159 characters plus the terminator; vsnprintf cuts anything longer. Callers
    // therefore build long lines by appending short pieces instead of formatting them in one call.
    char b[160];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}

// A null string_ptr means the descriptor names no source and yields an empty string, so callers
// can append the result unconditionally. The leading space belongs to the result: index 2 with
// path LNKA gives " src 2:LNKA".
std::string source(const struct acpi_resource_source &s)
{
    return s.string_ptr ? fmt(" src %u:%s", s.index, s.string_ptr) : "";
}

// The common flags come from a, while the five numbers are passed in because each address width
// keeps them in fields of its own size; widening them to unsigned long long lets one format serve
// all widths. A flag word such as minf is printed only when its bit is set, so a missing word in
// an expectation also asserts a clear flag.
std::string address(const struct acpi_resource_address &a, unsigned long long gran,
                     unsigned long long min, unsigned long long max, unsigned long long trans,
                     unsigned long long len)
{
    std::string s = fmt("t%u %s%s%s%s", a.resource_type, a.producer_consumer ? "cons" : "prod",
                        a.decode ? " sub" : "", a.min_address_fixed ? " minf" : "",
                        a.max_address_fixed ? " maxf" : "");
    // The type-specific attributes share storage, so only the member that matches resource_type is
    // read. Other types, such as the bus range "t2", print neither group.
    if (a.resource_type == ACPI_MEMORY_RANGE)
        s += fmt(" wp%u cache%u", a.info.mem.write_protect, a.info.mem.caching);
    else if (a.resource_type == ACPI_IO_RANGE)
        s += fmt(" range%u", a.info.io.range_type);
    return s + fmt(" g%llx %llx-%llx tr%llx l%llx", gran, min, max, trans, len);
}

// One line per record, written from the descriptors' definitions so that
// expectations read like the template's source.
std::string describe(const struct acpi_resource *r)
{
    const union acpi_resource_data &d = r->data;
    std::string s;
    switch (r->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        // The digit after irq is the descriptor's own body length, which tells the form without a
        // flags byte from the one with it. Bytes 23 18 00 18 have length 3, mask 0x0018 for
        // interrupts 3 and 4, and flags 0x18, giving "irq3 level low shared {3,4}".
        s = fmt("irq%u %s %s %s {", d.irq.descriptor_length,
                d.irq.triggering == ACPI_EDGE_SENSITIVE ? "edge" : "level",
                d.irq.polarity ? "low" : "high", d.irq.sharable ? "shared" : "excl");
        // The format itself carries the separator: the first element is printed bare and later
        // ones with a leading comma. An empty list stays "{}".
        for (unsigned i = 0; i < d.irq.interrupt_count; i++)
            s += fmt(i ? ",%u" : "%u", d.irq.interrupts[i]);
        return s + "}";
    case ACPI_RESOURCE_TYPE_DMA:
        s = fmt("dma type%u bm%u xfer%u {", d.dma.type, d.dma.bus_master, d.dma.transfer);
        for (unsigned i = 0; i < d.dma.channel_count; i++)
            s += fmt(i ? ",%u" : "%u", d.dma.channels[i]);
        return s + "}";
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
        return fmt("start pri%u perf%u", d.start_dpf.compatibility_priority,
                   d.start_dpf.performance_robustness);
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        return "end-dep";
    case ACPI_RESOURCE_TYPE_IO:
        return fmt("io d%u %x-%x a%u l%u", d.io.io_decode ? 16 : 10, d.io.minimum, d.io.maximum,
                   d.io.alignment, d.io.address_length);
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        return fmt("fixed-io %x l%u", d.fixed_io.address, d.fixed_io.address_length);
    case ACPI_RESOURCE_TYPE_VENDOR:
        s = "vendor";
        // Bytes are printed one by one, so the number of items in the expected line also pins
        // byte_length.
        for (unsigned i = 0; i < d.vendor.byte_length; i++)
            s += fmt(" %02x", d.vendor.byte_data[i]);
        return s;
    case ACPI_RESOURCE_TYPE_END_TAG:
        return "end";
    case ACPI_RESOURCE_TYPE_MEMORY24:
        return fmt("mem24 wp%u %x-%x a%x l%x", d.memory24.write_protect, d.memory24.minimum,
                   d.memory24.maximum, d.memory24.alignment, d.memory24.address_length);
    case ACPI_RESOURCE_TYPE_MEMORY32:
        return fmt("mem32 wp%u %x-%x a%x l%x", d.memory32.write_protect, d.memory32.minimum,
                   d.memory32.maximum, d.memory32.alignment, d.memory32.address_length);
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        return fmt("fixed-mem32 wp%u %x l%x", d.fixed_memory32.write_protect,
                   d.fixed_memory32.address, d.fixed_memory32.address_length);
    case ACPI_RESOURCE_TYPE_ADDRESS16:
        // Flags are read through d.address and numbers through the width-specific member of the
        // same union. This relies on the address structures starting with the same common fields.
        return "word " + address(d.address, d.address16.granularity, d.address16.minimum,
                                 d.address16.maximum, d.address16.translation_offset,
                                 d.address16.address_length) + source(d.address16.resource_source);
    case ACPI_RESOURCE_TYPE_ADDRESS32:
        return "dword " + address(d.address, d.address32.granularity, d.address32.minimum,
                                  d.address32.maximum, d.address32.translation_offset,
                                  d.address32.address_length) + source(d.address32.resource_source);
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        return "qword " + address(d.address, d.address64.granularity, d.address64.minimum,
                                  d.address64.maximum, d.address64.translation_offset,
                                  d.address64.address_length) + source(d.address64.resource_source);
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
        // This form has no resource source to print; its type-specific attribute takes that place
        // at the end of the line.
        return fmt("ext rev%u ", d.ext_address64.revision_id) +
               address(d.address, d.ext_address64.granularity, d.ext_address64.minimum,
                       d.ext_address64.maximum, d.ext_address64.translation_offset,
                       d.ext_address64.address_length) +
               fmt(" attr%llx", (unsigned long long)d.ext_address64.type_specific);
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        s = fmt("ext-irq %s %s %s %s {", d.extended_irq.producer_consumer ? "cons" : "prod",
                d.extended_irq.triggering == ACPI_EDGE_SENSITIVE ? "edge" : "level",
                d.extended_irq.polarity ? "low" : "high",
                d.extended_irq.sharable ? "shared" : "excl");
        for (unsigned i = 0; i < d.extended_irq.interrupt_count; i++)
            s += fmt(i ? ",%u" : "%u", d.extended_irq.interrupts[i]);
        return s + "}" + source(d.extended_irq.resource_source);
    case ACPI_RESOURCE_TYPE_GPIO: {
        const struct acpi_resource_gpio &g = d.gpio;
        // Interrupt and I/O connections give meaning to different fields, so triggering, polarity
        // and wake are printed only for the former and the I/O restriction only for the latter.
        if (g.connection_type == ACPI_RESOURCE_GPIO_TYPE_INT)
            s = fmt("gpio-int %s %s%s%s", g.triggering == ACPI_EDGE_SENSITIVE ? "edge" : "level",
                    g.polarity == ACPI_ACTIVE_BOTH ? "both" : g.polarity ? "low" : "high",
                    g.sharable ? " shared" : "", g.wake_capable ? " wake" : "");
        else
            s = fmt("gpio-io r%u%s", g.io_restriction, g.sharable ? " shared" : "");
        // Appended for both connection types, since pull, drive strength, debounce and the pin
        // list are common to them.
        s += fmt(" %s pull%u drive%u deb%u {", g.producer_consumer ? "cons" : "prod", g.pin_config,
                 g.drive_strength, g.debounce_timeout);
        for (unsigned i = 0; i < g.pin_table_length; i++)
            s += fmt(i ? ",%u" : "%u", g.pin_table[i]);
        s += "}" + source(g.resource_source);
        for (unsigned i = 0; i < g.vendor_length; i++)
            s += fmt(" %02x", g.vendor_data[i]);
        return s;
    }
    case ACPI_RESOURCE_TYPE_FIXED_DMA:
        return fmt("fixed-dma line%u chan%u w%u", d.fixed_dma.request_lines, d.fixed_dma.channels,
                   d.fixed_dma.width);
    case ACPI_RESOURCE_TYPE_SERIAL_BUS: {
        const struct acpi_resource_common_serialbus &c = d.common_serial_bus;
        s = fmt("serial%u r%u %s %s trev%u", c.type, c.revision_id,
                c.producer_consumer ? "cons" : "prod", c.slave_mode ? "dev-init" : "ctl-init",
                c.type_revision_id);
        // Only SPI has bus-specific fields printed here. For another kind the line goes straight
        // from the type revision to the source, as in "serial1 r1 cons ctl-init trev1 src 0:I2C0".
        if (c.type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
            const struct acpi_resource_spi_serialbus &spi = d.spi_serial_bus;
            s += fmt(" spi %s %s cs%u %u Hz %u-bit ph%u pol%u",
                     spi.wire_mode == ACPI_SPI_3WIRE_MODE ? "3wire" : "4wire",
                     spi.device_polarity == ACPI_SPI_ACTIVE_HIGH ? "high" : "low",
                     spi.device_selection, spi.connection_speed, spi.data_bit_length,
                     spi.clock_phase, spi.clock_polarity);
        }
        s += source(c.resource_source);
        for (unsigned i = 0; i < c.vendor_length; i++)
            s += fmt(" %02x", c.vendor_data[i]);
        return s;
    }
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        return fmt("reg space%u w%u o%u acc%u %llx", d.generic_reg.space_id,
                   d.generic_reg.bit_width, d.generic_reg.bit_offset, d.generic_reg.access_size,
                   (unsigned long long)d.generic_reg.address);
    }
    // Reached for a type without a case above; the number then shows up in the failed comparison
    // instead of the record vanishing from the list.
    return fmt("type %u", r->type);
}

// Walk callback for decode; ctx must point to a vector of strings.
acpi_status collect(struct acpi_resource *r, void *ctx)
{
    ((std::vector<std::string> *)ctx)->push_back(describe(r));
    // Returning AE_OK keeps the walk going, so the vector receives the end tag's line too.
    return AE_OK;
}

// Copies `bytes` so that they end at the last byte before an unmapped page.
struct guarded {
    // Start of the two-page mapping, owned by this object and needed by the destructor; data
    // points into its first page, or to that page's end for an empty input.
    u8 *map;
    u8 *data;
    explicit guarded(const std::vector<u8> &bytes)
    {
        // Two pages of 4096 bytes are mapped together so that the second, made inaccessible below,
        // is certain to follow the first directly.
        map = (u8 *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(map + 4096, 4096, PROT_NONE);
        // Counting back from the page boundary puts the last byte right before the inaccessible
        // page, so the input must be at most 4096 bytes. A 19-byte template starts at map + 4077;
        // an empty one starts at map + 4096, where reading even one byte faults.
        data = map + 4096 - bytes.size();
        memcpy(data, bytes.data(), bytes.size());
    }
    ~guarded() { munmap(map, 8192); }
};

// One template with the lines describe must give for it, in template order and including the final
// "end". For example 22 00 10 79 00 is an IRQ descriptor with mask 0x1000, bit 12, followed by the
// end tag, hence "irq2 edge high excl {12}" and "end".
struct template_case {
    const char *what;
    // Hex text, split into adjacent literals in places to set off the fields; the compiler joins
    // them before hex_bytes sees them.
    const char *aml;
    std::vector<std::string> records;
};

// clang-format off
const template_case qemu_templates[] = {
    {"pc PCI0._CRS",
     "880d00020c0000000000ff00000000014701f80cf80c0108880d00010c0300000000f70c0000f80c880d00010c030000"
     "000dffff000000f3871700000c030000000000000a00ffff0b000000000000000200871700000c010000000000000008"
     "ffffbffe000000000000c0f68a2b00000c0300000000000000000000000001000000ffffff7f01000000000000000000"
     "000000000080000000007900",
     {"word t2 prod minf maxf g0 0-ff tr0 l100",
      "io d16 cf8-cf8 a1 l8",
      "word t1 prod minf maxf range3 g0 0-cf7 tr0 lcf8",
      "word t1 prod minf maxf range3 g0 d00-ffff tr0 lf300",
      "dword t0 prod minf maxf wp1 cache1 g0 a0000-bffff tr0 l20000",
      "dword t0 prod minf maxf wp1 cache0 g0 8000000-febfffff tr0 lf6c00000",
      "qword t0 prod minf maxf wp1 cache1 g0 100000000-17fffffff tr0 l80000000",
      "end"}},
    {"q35 MMCONFIG reservation _CRS",
     "871700000c0100000000000000b0ffffffbf00000000000000107900",
     {"dword t0 prod minf maxf wp1 cache0 g0 b0000000-bfffffff tr0 l10000000", "end"}},
    {"pc LNKA._PRS", "890e000903050000000a0000000b0000007900",
     {"ext-irq cons level high shared {5,10,11}", "end"}},
    {"q35 GSIA._CRS", "8906000901100000007900", {"ext-irq cons level high shared {16}", "end"}},
    {"pc HPET._CRS", "860900000000d0fe000400007900", {"fixed-mem32 wp0 fed00000 l400", "end"}},
    {"pc KBD._CRS", "470160006000010147016400640001012202007900",
     {"io d16 60-60 a1 l1", "io d16 64-64 a1 l1", "irq2 edge high excl {1}", "end"}},
    {"pc FDC0._CRS", "4701f203f20300044701f703f70300012240002a04007900",
     {"io d16 3f2-3f2 a0 l4", "io d16 3f7-3f7 a0 l1", "irq2 edge high excl {6}",
      "dma type0 bm0 xfer0 {2}", "end"}},
    {"pc RTC._CRS", "47017000700001082200017900",
     {"io d16 70-70 a1 l8", "irq2 edge high excl {8}", "end"}},
    {"pc MOU._CRS", "2200107900", {"irq2 edge high excl {12}", "end"}},
};

// Descriptors QEMU's tables do not use, written from their definitions.
const template_case crafted_templates[] = {
    {"IRQ with flags, level low shared", "231800187900", {"irq3 level low shared {3,4}", "end"}},
    {"start/end dependent sets", "310530387900",
     {"start pri1 perf1", "start pri1 perf1", "end-dep", "end"}},
    {"fixed I/O", "4bf803087900", {"fixed-io 3f8 l8", "end"}},
    {"memory24 in 256-byte units", "810900" "01" "0010" "0020" "0001" "0001" "7900",
     {"mem24 wp1 100000-200000 a100 l10000", "end"}},
    {"memory32", "851100010000c0fe0000c0fe00100000000100007900",
     {"mem32 wp1 fec00000-fec00000 a1000 l100", "end"}},
    {"generic register", "820c0001080000b2000000000000007900",
     {"reg space1 w8 o0 acc0 b2", "end"}},
    {"small and large vendor", "71aa" "841100" "0102030405060708090a0b0c0d0e0f1011" "7900",
     {"vendor aa", "vendor 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11", "end"}},
    {"extended address with attribute", "8b3500000100010000000000000000000010000000000000ff1f00000000000000000000000000000010000000000000ff00000000000000" "7900",
     {"ext rev1 t0 cons wp0 cache0 g0 1000-1fff tr0 l1000 attrff", "end"}},
    {"extended IRQ naming its producer", "890c000b010900000002" "4c4e4b4100" "7900",
     {"ext-irq cons edge high shared {9} src 2:LNKA", "end"}},
    {"word address with source", "881300020c0000000000ff0000000001005043493000" "7900",
     {"word t2 prod minf maxf g0 0-ff tr0 l100 src 0:PCI0", "end"}},
    {"FixedDMA", "551400030002" "7900", {"fixed-dma line20 chan3 w2", "end"}},
    {"good non-zero checksum", "2200107955", {"irq2 edge high excl {12}", "end"}},
};
// clang-format on

std::vector<std::string> decode(const std::vector<u8> &aml, acpi_status *status)
{
    // The copy stays mapped until decode returns, so it outlives both the walk and the release of
    // the list.
    guarded g(aml);
    struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    std::vector<std::string> seen;
    *status = acpi_rs_create_resource_list(g.data, (u32)aml.size(), &out);
    // On failure there is no list to walk or free, and the returned vector stays empty. The caller
    // learns the reason from status alone.
    if (*status == AE_OK) {
        EXPECT_EQ(acpi_walk_resource_buffer(&out, collect, &seen), (acpi_status)AE_OK);
        kfree(out.pointer);
    }
    return seen;
}

TEST(AcpiResourceTemplate, DecodesAndReencodesQemuAndCraftedTemplates)
{
    // Holds pointers to the two constant arrays, whose elements outlive the test, so no case is
    // copied.
    std::vector<const template_case *> all;
    for (const template_case &c : qemu_templates)
        all.push_back(&c);
    for (const template_case &c : crafted_templates)
        all.push_back(&c);
    for (const template_case *cp : all) {
            const template_case &c = *cp;
            std::vector<u8> aml = hex_bytes(c.aml);
            acpi_status status;
            // decode sets status while the comparison is evaluated, so status may be read only
            // afterwards. A wrong line is reported and the test goes on, whereas a failed status
            // ends it, because the encoding below needs a list.
            EXPECT_EQ(decode(aml, &status), c.records) << c.what;
            ASSERT_EQ(status, (acpi_status)AE_OK) << c.what;

            // Encoding the decoded list gives the template back; the end
            // tag is written without a checksum.
            struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
            // decode has already released its own list, so the template is decoded a second time
            // to get one that can be handed to the encoder.
            ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &list),
                      (acpi_status)AE_OK);
            struct acpi_buffer back = {ACPI_ALLOCATE_BUFFER, nullptr};
            ASSERT_EQ(acpi_rs_create_aml_resources(&list, &back), (acpi_status)AE_OK) << c.what;
            // The last byte is the end tag's checksum. In 22 00 10 79 55 the bytes add up to
            // 0x100, zero modulo 256, so 55 is a valid checksum; the encoder still writes 00
            // there, and clearing it makes the comparison hold for that template as well.
            aml.back() = 0;
            // The vector is built from back.length, so a result that is too long or too short
            // fails as surely as a wrong byte.
            EXPECT_EQ(std::vector<u8>((u8 *)back.pointer, (u8 *)back.pointer + back.length), aml)
                << c.what;
            kfree(list.pointer);
            kfree(back.pointer);
        }
}

// The expected status separates two kinds of short input. 47 01 f8 0c announces seven body bytes
// but the buffer ends after three, giving AE_AML_BUFFER_LIMIT. 46 01 f8 0c f8 0c 01 lies wholly
// inside the buffer, but its six bytes are too few for an I/O descriptor, giving
// AE_AML_BAD_RESOURCE_LENGTH.
struct hostile_case {
    const char *what;
    const char *aml;
    // Compared exactly, so a stream refused for a different reason than the one its label names
    // also fails.
    acpi_status status;
};

// clang-format off
const hostile_case hostile[] = {
    {"empty", "", AE_AML_NO_RESOURCE_END_TAG},
    {"no end tag", "4701f80cf80c0108", AE_AML_NO_RESOURCE_END_TAG},
    {"small descriptor cut short", "4701f80c", AE_AML_BUFFER_LIMIT},
    {"large header cut after its name", "87", AE_AML_BUFFER_LIMIT},
    {"large header cut in its length", "8717", AE_AML_BUFFER_LIMIT},
    {"large length past the buffer", "87170000000c", AE_AML_BUFFER_LIMIT},
    {"largest length past the buffer", "86ffff0000000000", AE_AML_BUFFER_LIMIT},
    {"end tag cut off", "22001079", AE_AML_BUFFER_LIMIT},
    {"I/O one byte short", "4601f80cf80c017900", AE_AML_BAD_RESOURCE_LENGTH},
    {"IRQ of one byte", "21007900", AE_AML_BAD_RESOURCE_LENGTH},
    {"DMA of three bytes", "2b0400007900", AE_AML_BAD_RESOURCE_LENGTH},
    {"end tag of two bytes", "7a00007900", AE_AML_BAD_RESOURCE_LENGTH},
    {"memory32 one byte short", "85100000000000000000000000000000000000" "7900", AE_AML_BAD_RESOURCE_LENGTH},
    {"word address one byte short", "880c00020c0000000000ff00000000" "7900", AE_AML_BAD_RESOURCE_LENGTH},
    {"extended IRQ counting past its length", "8906000903050000007900", AE_AML_BAD_RESOURCE_LENGTH},
    {"extended IRQ without its count", "89010009" "7900", AE_AML_BAD_RESOURCE_LENGTH},
    {"reserved small type", "10" "7900", AE_AML_INVALID_RESOURCE_TYPE},
    {"reserved large type", "830000" "7900", AE_AML_INVALID_RESOURCE_TYPE},
    {"large type past the known ones", "8f0000" "7900", AE_AML_INVALID_RESOURCE_TYPE},
    {"FixedDMA one byte short", "5414000300" "7900", AE_AML_BAD_RESOURCE_LENGTH},
    {"serial bus without its common part", "8e0000" "7900", AE_AML_BAD_RESOURCE_LENGTH},
    {"serial bus common part one byte short", "8e0800" "0100020200000109" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"serial bus of a reserved kind", "8e1200" "010004020000010900" "40420f000801010100" "7900",
     AE_AML_INVALID_RESOURCE_TYPE},
    {"SPI type data shorter than its fields", "8e1100" "010002020000010800" "40420f0008010101" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"SPI type data past the descriptor", "8e1200" "010002020000014000" "40420f000801010100" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"SPI type data length past 64 KiB", "8e1200" "01000202000001ffff" "40420f000801010100" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"serial bus length past the buffer", "8e4000" "010002020000010900" "40420f000801010100" "7900",
     AE_AML_BUFFER_LIMIT},
    {"bad end-tag checksum", "2200107917", AE_BAD_CHECKSUM},
    {"GPIO fixed part one byte short", "8c130000000000000000000000000000000000000000" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO pin table inside the fixed part", "8c1800010001000100000000000014000019001b00000001004700" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO source path before the pin table", "8c1a0001000100010000000000001b000019001d000000010002004700" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO pin table of an odd length", "8c1800010001000100000000000017000018001b00000001004700" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO source path past the descriptor", "8c1800010001000100000000000017000028001b00000001004700" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO vendor data past the descriptor", "8c1a00010001000100000000000017000019001b000900010047000102" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO vendor data before the source path", "8c1a000100010001000000000000170000190018000100010047470001" "7900",
     AE_AML_BAD_RESOURCE_LENGTH},
    {"GPIO length past the buffer", "8c4000010001000100000000000017000019001b00000001004700" "7900",
     AE_AML_BUFFER_LIMIT},
};
// clang-format on

// GPIO connections decode (they are never encoded: nothing sets them).
TEST(AcpiResourceTemplate, DecodesGpioConnections)
{
    // Offsets in a GPIO descriptor count from its first byte, and the pin table ends where the
    // source path begins. In the first case the pins start at 0x17 and the path at 0x19, leaving
    // two bytes and so one pin, 0x001f or 31. In the second the path starts at 0x1b, leaving four
    // bytes and two pins. In the third the path offset equals the descriptor's end, so no source
    // is printed.
    const template_case gpio[] = {
        {"GpioInt(Edge, ActiveLow, Exclusive, PullUp) {0x1F} on \\_SB.GPI0",
         "8c200001000100030001000000001700001900230000001f005c5f53422e4750493000" "7900",
         {"gpio-int edge low cons pull1 drive0 deb0 {31} src 0:\\_SB.GPI0", "end"}},
        {"GpioIo, shared, two pins, debounce, vendor data",
         "8c1f0001010100090000200064001700001b0020000200030004004750493000aabb" "7900",
         {"gpio-io r1 shared cons pull0 drive32 deb100 {3,4} src 0:GPI0 aa bb", "end"}},
        {"GpioInt(Level, ActiveBoth, wake) without a source path",
         "8c160001000100140000000000001700001900190000002c01" "7900",
         {"gpio-int level both wake cons pull0 drive0 deb0 {300}", "end"}},
    };
    for (const template_case &c : gpio) {
        acpi_status status;
        // Goes through decode, so these descriptors are also read from a copy that ends at the
        // inaccessible page.
        EXPECT_EQ(decode(hex_bytes(c.aml), &status), c.records) << c.what;
        EXPECT_EQ(status, (acpi_status)AE_OK) << c.what;
    }
}

// Serial-bus connections decode (never encoded, like GPIO): SPI with all its
// fields, vendor data and a path that runs to the descriptor's end without
// its NUL, and a bus kind whose fields the record does not carry.
TEST(AcpiResourceTemplate, DecodesSerialBusConnections)
{
    // The type data length covers the bus-specific fields plus the vendor bytes, and the source
    // path starts after it. In the second case the length is 0x0b: nine bytes of SPI fields leave
    // two vendor bytes, aa bb. The type data starts at offset 12, so the path starts at 23 and
    // runs to the descriptor's end at 25, giving "SP".
    const template_case serial[] = {
        {"SpiSerialBus(1, PolarityLow, FourWireMode, 8, ControllerInitiated, 1000000, "
         "ClockPolarityHigh, ClockPhaseSecond, \\SPI0)",
         "8e1800" "010002020000010900" "40420f0008010101005c5350493000" "7900",
         {"serial2 r1 cons ctl-init trev1 spi 4wire low cs1 1000000 Hz 8-bit ph1 pol1 src 0:\\SPI0",
          "end"}},
        {"SPI, three-wire, active high, device initiated, vendor data, unterminated path",
         "8e1600" "010302010300020b00" "a08601001000000200aabb" "5350" "7900",
         {"serial2 r1 prod dev-init trev2 spi 3wire high cs2 100000 Hz 16-bit ph0 pol0 src 3:SP aa bb",
          "end"}},
        {"I2C connection", "8e1400" "010001020000010600" "a08601005000" "4932433000" "7900",
         {"serial1 r1 cons ctl-init trev1 src 0:I2C0", "end"}},
    };
    for (const template_case &c : serial) {
        acpi_status status;
        EXPECT_EQ(decode(hex_bytes(c.aml), &status), c.records) << c.what;
        EXPECT_EQ(status, (acpi_status)AE_OK) << c.what;
    }
}

TEST(AcpiResourceTemplate, RefusesHostileStreamsWithoutReadingPastThem)
{
    // Some cases aim at arithmetic rather than at the buffer's end. With an SPI type data length
    // of 0xffff, the end of that data is 12 + 65535 = 65547, which would wrap to 11 if kept in 16
    // bits and then look as if it fitted.
    for (const hostile_case &c : hostile) {
        acpi_status status;
        std::vector<std::string> seen = decode(hex_bytes(c.aml), &status);
        EXPECT_EQ(status, c.status) << c.what;
        // A stream is refused as a whole: even where a complete descriptor precedes the bad part,
        // as with the I/O descriptor that lacks an end tag, no record is delivered.
        EXPECT_TRUE(seen.empty()) << c.what;
    }
}

TEST(AcpiResourceTemplate, UnterminatedSourcePathStaysInsideItsDescriptor)
{
    // The path "LNK" has no NUL before the descriptor ends (and the buffer
    // ends with the end tag right after it).
    acpi_status status;
    // The descriptor is 13 bytes long and its fixed part, one interrupt and the source index use
    // 10, leaving three for the path. A copy that ran on to the next NUL would take the end tag's
    // 0x79 as a letter, stop at the 00 after it and give "LNKy". That read stays inside the
    // buffer, so only the comparison can catch it, not the inaccessible page.
    EXPECT_EQ(decode(hex_bytes("890a000b0109000000024c4e4b7900"), &status),
              (std::vector<std::string>{"ext-irq cons edge high shared {9} src 2:LNK", "end"}));
    EXPECT_EQ(status, (acpi_status)AE_OK);
}

TEST(AcpiResourceTemplate, CallerBufferTooSmallIsToldTheSize)
{
    std::vector<u8> aml = hex_bytes("890e000903050000000a0000000b0000007900");
    u8 room[256];
    // Only 8 bytes are declared although room has 256, which forces the overflow answer while
    // leaving enough storage for the second call.
    struct acpi_buffer out = {8, room};
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &out),
              (acpi_status)AE_BUFFER_OVERFLOW);
    // The refused call has replaced the declared length with the size it needs, while out.pointer
    // still refers to room.
    const acpi_size need = out.length;
    ASSERT_GT(need, 16u);
    ASSERT_LE(need, sizeof(room));
    // Passes out on unchanged, so the reported size is now the declared one and must be exactly
    // enough.
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &out), (acpi_status)AE_OK);
    EXPECT_EQ(out.length, need);
    auto *r = (struct acpi_resource *)room;
    EXPECT_EQ(r->type, (u32)ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
    // The template lists 5, 10 and 11, so index 2 shows that the interrupts after the first were
    // stored as well.
    EXPECT_EQ(r->data.extended_irq.interrupts[2], 11u);
    // The next record is found by stepping over the first one's length, so this also proves that
    // the length leads to the end tag.
    EXPECT_EQ(ACPI_NEXT_RESOURCE(r)->type, (u32)ACPI_RESOURCE_TYPE_END_TAG);
}

// Context for log_and_stop: the types seen so far, and the record type at which to return
// stop_with. Callers that want a full walk pass type 99, which none of their records has, together
// with AE_OK.
struct walk_log {
    std::vector<u32> types;
    u32 stop_at;
    acpi_status stop_with;
};

acpi_status log_and_stop(struct acpi_resource *r, void *ctx)
{
    auto *w = (walk_log *)ctx;
    // Recorded before the decision to stop, so the record that ends a walk is counted too.
    w->types.push_back(r->type);
    return r->type == w->stop_at ? w->stop_with : AE_OK;
}

TEST(AcpiResourceTemplate, WalkStopsOnTheCallbacksWord)
{
    std::vector<u8> aml = hex_bytes("47017000700001082200017900");
    struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &list), (acpi_status)AE_OK);

    walk_log all = {{}, 99, AE_OK};
    EXPECT_EQ(acpi_walk_resource_buffer(&list, log_and_stop, &all), (acpi_status)AE_OK);
    EXPECT_EQ(all.types, (std::vector<u32>{ACPI_RESOURCE_TYPE_IO, ACPI_RESOURCE_TYPE_IRQ,
                                           ACPI_RESOURCE_TYPE_END_TAG}));
    // AE_CTRL_TERMINATE ends the walk early without being an error: the caller gets AE_OK and only
    // the first record has been seen.
    walk_log term = {{}, ACPI_RESOURCE_TYPE_IO, AE_CTRL_TERMINATE};
    EXPECT_EQ(acpi_walk_resource_buffer(&list, log_and_stop, &term), (acpi_status)AE_OK);
    EXPECT_EQ(term.types.size(), 1u);
    // Any other status, here AE_NO_MEMORY, must come back unchanged. The I/O record and the IRQ
    // record that fails make two entries.
    walk_log fail = {{}, ACPI_RESOURCE_TYPE_IRQ, AE_NO_MEMORY};
    EXPECT_EQ(acpi_walk_resource_buffer(&list, log_and_stop, &fail), (acpi_status)AE_NO_MEMORY);
    EXPECT_EQ(fail.types.size(), 2u);
    kfree(list.pointer);
}

TEST(AcpiResourceTemplate, CorruptListsAreRefusedByWalkAndEncoder)
{
    std::vector<u8> aml = hex_bytes("47017000700001082200017900");
    struct acpi_buffer good = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &good), (acpi_status)AE_OK);
    // The list is copied out so that each case can damage a fresh copy and the decoder's
    // allocation can be freed at once.
    std::vector<u8> bytes((u8 *)good.pointer, (u8 *)good.pointer + good.length);
    kfree(good.pointer);
    // Records lie back to back, so the first one's length is also the offset of the second, the
    // IRQ record.
    const u32 second = ((struct acpi_resource *)bytes.data())->length;

    // Offsets 0 and 4 address the first record's type and length. The IRQ count sits in the word
    // at second + 8 + 4: past the eight header bytes and the first four data bytes. The last case
    // writes the type that is already there, so its only effect is the cut of 16 bytes, which
    // removes the end tag.
    struct corruption {
        const char *what;
        u32 offset;  // of the u32 overwritten
        u32 value;
        size_t cut;  // bytes dropped from the end
        acpi_status status;
    } cases[] = {
        {"record of length 0", 4, 0, 0, AE_AML_BAD_RESOURCE_LENGTH},
        {"record past the list", 4, 4096, 0, AE_AML_BAD_RESOURCE_LENGTH},
        {"unknown type", 0, 99, 0, AE_AML_INVALID_RESOURCE_TYPE},
        {"IRQ count past its record", second + 8 + 4, 0xff00, 0, AE_AML_BAD_RESOURCE_LENGTH},
        {"no end tag", 0, ACPI_RESOURCE_TYPE_IO, 16, AE_AML_NO_RESOURCE_END_TAG},
    };
    for (const corruption &c : cases) {
        std::vector<u8> b = bytes;
        u32 v;
        memcpy(&v, &b[c.offset], 4);
        // That word holds neighbouring fields too, so only its second byte is replaced: 0xff00
        // sets the count to 255 and leaves the rest as decoded.
        if (c.offset == second + 8 + 4)  // interrupt_count is byte 5 of the IRQ data
            v = (v & 0xffff00ff) | c.value;
        else
            v = c.value;
        memcpy(&b[c.offset], &v, 4);
        b.resize(b.size() - c.cut);
        // Built after the cut, so the shortened list ends right at the inaccessible page and a
        // walker that trusts a damaged length or count faults.
        guarded g(b);
        struct acpi_buffer list = {(acpi_size)b.size(), g.data};
        walk_log w = {{}, 99, AE_OK};
        EXPECT_EQ(acpi_walk_resource_buffer(&list, log_and_stop, &w), c.status) << c.what;
        struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        // The encoder must reach the same verdict as the walk on the same list.
        EXPECT_EQ(acpi_rs_create_aml_resources(&list, &out), c.status) << c.what;
        // A refused encoding hands out no buffer, so there is nothing to free here.
        EXPECT_EQ(out.pointer, nullptr) << c.what;
    }
}

// A walk hands out no serial-bus record whose vendor data lies outside it,
// nor one too short for its fields.
TEST(AcpiResourceTemplate, CorruptSerialBusRecordsAreRefusedByWalk)
{
    std::vector<u8> aml = hex_bytes("8e1600" "010302010300020b00" "a08601001000000200aabb" "5350" "7900");
    struct acpi_buffer good = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &good), (acpi_status)AE_OK);
    std::vector<u8> bytes((u8 *)good.pointer, (u8 *)good.pointer + good.length);
    // vendor_data points into the list itself. Its offset must be worked out while the list still
    // exists, so that the pointer can be rebuilt for each copy.
    const u32 vendor_at =
        (u32)(((struct acpi_resource *)good.pointer)->data.common_serial_bus.vendor_data -
              (u8 *)good.pointer);
    kfree(good.pointer);

    // Lambdas without captures convert to this plain function pointer, and each changes one
    // property of an otherwise good record.
    struct corruption {
        const char *what;
        void (*apply)(struct acpi_resource *r);
    } cases[] = {
        {"vendor data past the record",
         [](struct acpi_resource *r) { r->data.common_serial_bus.vendor_length = 0x100; }},
        {"vendor data before the fields",
         [](struct acpi_resource *r) { r->data.common_serial_bus.vendor_data = (u8 *)r + 8; }},
        {"record shorter than the SPI fields",
         [](struct acpi_resource *r) { 
             // Leaves room for the record header and the common serial-bus part only, so the SPI
             // fields would lie beyond the record's stated end.
             r->length = (u32)(offsetof(struct acpi_resource, data) +
                               sizeof(struct acpi_resource_common_serialbus));
         }},
    };
    for (const corruption &c : cases) {
        std::vector<u8> b = bytes;
        guarded g(b);
        auto *rec = (struct acpi_resource *)g.data;
        // The list's own pointers follow it to the guarded copy.
        rec->data.common_serial_bus.vendor_data = g.data + vendor_at;
        // The copied value would still refer to the list freed above, so the source is dropped
        // instead of being moved along.
        rec->data.common_serial_bus.resource_source.string_ptr = nullptr;
        // Must come after the pointer above is rebuilt; otherwise the case that moves vendor_data
        // would be overwritten and test a good record.
        c.apply(rec);
        struct acpi_buffer list = {(acpi_size)b.size(), g.data};
        walk_log w = {{}, 99, AE_OK};
        EXPECT_EQ(acpi_walk_resource_buffer(&list, log_and_stop, &w),
                  (acpi_status)AE_AML_BAD_RESOURCE_LENGTH) << c.what;
        // The refusal has to come before the callback runs, because a callback would go on to use
        // the damaged fields.
        EXPECT_TRUE(w.types.empty()) << c.what;
    }
}

TEST(AcpiResourceTemplate, EncoderRefusesValuesTheDescriptorCannotHold)
{
    struct acpi_resource r[2];
    // Fields not set below are zero, among them the IRQ record's descriptor_length, so no encoded
    // form is requested by the caller.
    memset(r, 0, sizeof(r));
    r[0].type = ACPI_RESOURCE_TYPE_IRQ;
    r[0].length = sizeof(r[0]);
    r[0].data.irq.interrupt_count = 1;
    // The descriptor stores interrupts as a 16-bit mask, so 15 is the highest number it can hold
    // and 16 is the first one to be refused.
    r[0].data.irq.interrupts[0] = 16;
    r[1].type = ACPI_RESOURCE_TYPE_END_TAG;
    r[1].length = sizeof(r[1]);
    struct acpi_buffer list = {sizeof(r), r};
    struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_rs_create_aml_resources(&list, &out), (acpi_status)AE_AML_BAD_RESOURCE_VALUE);

    // A record as an interrupt link's setter builds it: level, low, shared.
    r[0].data.irq.interrupts[0] = 11;
    r[0].data.irq.triggering = ACPI_LEVEL_SENSITIVE;
    r[0].data.irq.polarity = ACPI_ACTIVE_LOW;
    r[0].data.irq.sharable = ACPI_SHARED;
    // The same out is passed again as it stands, which relies on the refused call having left its
    // request for allocation in place.
    ASSERT_EQ(acpi_rs_create_aml_resources(&list, &out), (acpi_status)AE_OK);
    // 23 is an IRQ descriptor with three body bytes, 0x0800 is bit 11, and flags 0x18 combine
    // active low with shared while the edge bit stays clear. The flags byte is needed because the
    // two-byte form reads back as edge, high and exclusive.
    EXPECT_EQ(std::vector<u8>((u8 *)out.pointer, (u8 *)out.pointer + out.length),
              hex_bytes("230008187900"));
    kfree(out.pointer);
}

TEST(AcpiResourceTemplate, AddressDescriptorsWidenTo64Bits)
{
    // Holds the expected result of converting the first record of each template. The 16-bit range
    // 0 to 0xcf7 has length 0xcf8, maximum minus minimum plus one, and must come out with the same
    // values in 64 bits.
    struct {
        const char *aml;
        unsigned long long min, max, len;
        acpi_status status;
    } cases[] = {
        {"880d00010c0300000000f70c0000f80c7900", 0, 0xcf7, 0xcf8, AE_OK},
        {"871700000c0100000000000000b0ffffffbf00000000000000107900", 0xb0000000, 0xbfffffff,
         0x10000000, AE_OK},
        {"8a2b00000c0300000000000000000000000001000000ffffff7f01000000000000000000000000000080000000007900",
         0x100000000ull, 0x17fffffffull, 0x80000000, AE_OK},
        {"4701f80cf80c01087900", 0, 0, 0, AE_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        std::vector<u8> aml = hex_bytes(c.aml);
        struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
        // The I/O template has to decode without error too, so that its AE_BAD_PARAMETER comes
        // from the conversion, which accepts address records and not an I/O one.
        ASSERT_EQ(acpi_rs_create_resource_list(aml.data(), (u32)aml.size(), &list), (acpi_status)AE_OK);
        struct acpi_resource_address64 a;
        // Cleared first because the three value checks below also run for the refused record,
        // where zeros show that nothing was written to them.
        memset(&a, 0, sizeof(a));
        EXPECT_EQ(acpi_resource_to_address64((struct acpi_resource *)list.pointer, &a), c.status)
            << c.aml;
        EXPECT_EQ(a.minimum, c.min) << c.aml;
        EXPECT_EQ(a.maximum, c.max) << c.aml;
        EXPECT_EQ(a.address_length, c.len) << c.aml;
        if (c.status == AE_OK) {
            // The flags byte 0c in these templates sets both fixed bits and leaves the consumer
            // bit clear; the refused record has no such flags to compare.
            EXPECT_EQ(a.min_address_fixed, 1);
            EXPECT_EQ(a.producer_consumer, ACPI_PRODUCER);
        }
        kfree(list.pointer);
    }
}

}  // namespace
