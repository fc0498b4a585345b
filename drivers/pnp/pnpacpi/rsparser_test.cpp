// Resource templates of ACPI-described plug-and-play devices: QEMU's own
// devices read from its DSDTs, crafted templates with the descriptors the
// conversion treats specially, hostile ones, and the encoding for _SRS.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "../../../drivers/pnp/base.h"
#include "../../../drivers/pnp/pnpacpi/pnpacpi.h"
#include "acpi_namespace.h"
#include "aml_bytes.h"
#include "../../../drivers/pnp/dev_log_test.h"

namespace {

using namespace aml_bytes;

// The second byte is the checksum, and ACPI treats a zero there as valid, so the templates need no
// computed sum.
const bytes END_TAG = {0x79, 0x00};
const bytes HP_CCSR_UUID = {0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab,
                            0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad};

// A large vendor descriptor: subtype, UUID, data.
bytes vendor(u8 subtype, const bytes &uuid, const bytes &data)
{
    // The length field is 16 bits, low byte first, and does not count the 3 header bytes. A
    // 16-byte UUID with 16 bytes of data gives n = 33, written as 0x21 0x00.
    const size_t n = 1 + uuid.size() + data.size();
    return cat({{0x84, (u8)n, (u8)(n >> 8), subtype}, uuid, data});
}

// A minimal pnp_dev bound to one ACPI handle, released when it goes out of scope. dev points into
// its own proto member and its list heads point at themselves, so a Dev has to stay where it was
// constructed.
struct Dev {
    struct pnp_protocol proto = {};
    struct pnp_dev dev = {};
    struct acpi_device *adev;
    explicit Dev(acpi_handle h)
    {
        proto.name = "test";
        // The set hook and PNP_WRITE together make the device count as writable. Without them the
        // parser would skip both the warning about multiple interrupts and the clearing of
        // PNP_WRITE.
        proto.set = [](struct pnp_dev *) { return 0; };
        dev.protocol = &proto;
        dev.dev.init_name = "00:05";
        dev.capabilities = PNP_READ | PNP_WRITE | PNP_CONFIGURABLE;
        dev.active = 1;
        INIT_LIST_HEAD(&dev.resources);
        INIT_LIST_HEAD(&dev.options);
        pnp_add_id(&dev, "PNP0501");
        adev = (struct acpi_device *)kzalloc(sizeof(*adev), GFP_KERNEL);
        adev->handle = h;
        // pnpacpi_handle reads the handle through this pointer, so each conversion under test
        // depends on it.
        dev.data = adev;
    }
    ~Dev()
    {
        pnp_free_ids(dev.id);
        pnp_free_resources(&dev);
        pnp_free_options(&dev);
        kfree(adev);
    }
    std::string resources()
    {
        // The static page is reused by every call, which is harmless because the text is copied
        // into the returned string at once.
        static char page[4096];
        return std::string(page, pnp_format_resources(&dev, page));
    }
    std::string options()
    {
        static char page[4096];
        return std::string(page, pnp_format_options(&dev, page));
    }
};

// Stores the first match and stops the search, so a later device with the same ID cannot overwrite
// it.
acpi_status first_handle(acpi_handle h, u32, void *context, void **)
{
    *(acpi_handle *)context = h;
    return AE_CTRL_TERMINATE;
}

// The search reports AE_OK whether or not a device matched. The initial nullptr is therefore what
// tells a caller that nothing was found.
acpi_handle device_with_id(const char *id)
{
    acpi_handle h = nullptr;
    EXPECT_EQ(acpi_get_devices(id, first_handle, &h, nullptr), (acpi_status)AE_OK);
    return h;
}

}  // namespace

// The fixtures' machines have no serial port. Interrupts come back through
// the host's GSI double: IRQ n + 100.
TEST(PnpAcpiResources, QemuDevicesFromTheirCrs)
{
    // The interrupt numbers show the offset: IRQ 8 is expected as 108, IRQ 1 as 101 and IRQ 12 as
    // 112.
    struct Case {
        const char *id;
        const char *want;
    } cases[] = {
        {"PNP0B00", "state = active\nio 0x70-0x77\nirq 108\n"},
        {"PNP0303", "state = active\nio 0x60-0x60\nio 0x64-0x64\nirq 101\n"},
        {"PNP0F13", "state = active\nirq 112\n"},
    };
    for (const char *table : {"pc-dsdt.aml", "q35-dsdt.aml"}) {
        // Each table gets a namespace of its own for one pass of the loop. It is declared before
        // the Dev objects, so it outlives the handles they hold.
        acpi_loaded_namespace ns({acpi_testdata(table)});
        for (const Case &c : cases) {
            acpi_handle h = device_with_id(c.id);
            // A null handle would make the checks after it meaningless, hence ASSERT here and
            // EXPECT for the comparisons.
            ASSERT_NE(h, nullptr) << table << " " << c.id;
            Dev d(h);
            EXPECT_EQ(pnpacpi_parse_allocated_resource(&d.dev), 0) << table << " " << c.id;
            EXPECT_EQ(d.resources(), c.want) << table << " " << c.id;
        }
        // The host bridge answers to its compatible ID too; a missing ID
        // finds nothing.
        acpi_handle pci0 = device_with_id("PNP0A03");
        ASSERT_NE(pci0, nullptr) << table;
        // The handle found by ID is compared with the one found by path, which proves that the
        // search reached the right node and not just any node.
        EXPECT_EQ(pci0, acpi_test_handle("\\_SB.PCI0")) << table;
        EXPECT_EQ(device_with_id("XYZ0000"), nullptr);
    }
}

namespace {

// One template with the ordinary descriptors and the special ones. In the IRQ mask 0x0018, bits 3
// and 4 are set. The fixed memory length bytes 00 04 00 00 read as 0x400, low byte first. The two
// vendor descriptors differ in subtype, and only subtype 0x02 may produce a memory range.
const bytes CRS_MIXED = cat({
    {0x22, 0x18, 0x00},                                         // IRQ {3,4}
    {0x2A, 0x02, 0x25},                                         // DMA channel 1, type A, master, 8+16
    {0x47, 0x01, 0xF8, 0x02, 0xF8, 0x02, 0x01, 0x08},           // IO 0x2f8, 8 ports, 16-bit decode
    {0x4B, 0x60, 0x00, 0x01},                                   // fixed IO 0x60
    {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00},  // fixed mem 0xfed00000
    vendor(0x02, HP_CCSR_UUID, cat({le64(0xfe000000ull), le64(0x1000)})),
    vendor(0x03, HP_CCSR_UUID, cat({le64(1), le64(2)})),       // another subtype: ignored
    {0x2A, 0x00, 0x00},                                         // DMA without a channel
    END_TAG,
});

}  // namespace

// Parses the mixed template twice on one device, checking the resource list, the DMA flag bits,
// the loss of write capability and the replacement of the list on the second read.
TEST(PnpAcpiResources, CrsDescriptorsBecomeResources)
{
    acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_CRS", buffer_obj(CRS_MIXED))))});
    Dev d(acpi_test_handle("\\DEV0"));
    pnp_dev_log.clear();
    EXPECT_EQ(pnpacpi_parse_allocated_resource(&d.dev), 0);
    // Resources appear in descriptor order. IRQ {3,4} becomes 103 and 104, the length 0x400 at
    // 0xfed00000 ends at 0xfed003ff, and the DMA descriptor without a channel is kept as a
    // disabled entry. The vendor descriptor of subtype 0x03 leaves no trace.
    EXPECT_EQ(d.resources(), "state = active\nirq 103\nirq 104\ndma 1\nio 0x2f8-0x2ff\n"
                             "io 0x60-0x60\nmem 0xfed00000-0xfed003ff\nmem 0xfe000000-0xfe000fff\n"
                             "dma disabled\n");
    struct resource *dma = pnp_get_resource(&d.dev, IORESOURCE_DMA, 0);
    ASSERT_NE(dma, nullptr);
    // The low byte holds the bits specific to the resource type; the mask drops the general ones
    // such as IORESOURCE_DMA itself.
    EXPECT_EQ(dma->flags & 0xff, (unsigned long)(IORESOURCE_DMA_TYPEA | IORESOURCE_DMA_MASTER |
                                                 IORESOURCE_DMA_8AND16BIT));
    // Two interrupts in one descriptor: the encoder could not write them back.
    EXPECT_EQ(d.dev.capabilities & PNP_WRITE, 0);
    // The log was cleared before the first parse, so the message must stem from it.
    EXPECT_NE(pnp_dev_log.find("multiple interrupts in _CRS descriptor; configuration "
                                       "can't be changed"),
              std::string::npos);
    // Read again, the list is replaced, not appended to.
    EXPECT_EQ(pnpacpi_parse_allocated_resource(&d.dev), 0);
    // The first and last occurrence coincide only if the line is there exactly once.
    EXPECT_EQ(d.resources().find("irq 103"), d.resources().rfind("irq 103"));
}

// Templates the firmware got wrong: each leaves what was read before the
// fault, or nothing, and says why.
TEST(PnpAcpiResources, HostileCrs)
{
    // ret separates two kinds of fault. A template that cannot be walked gives -1, while a
    // descriptor that is merely unusable is passed over and the parse returns 0. An empty log
    // string demands that nothing was logged at all.
    struct Case {
        const char *what;
        bytes crs;
        int ret;
        const char *want;
        const char *log;
    } cases[] = {
        {"no end tag", {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08}, -1, "state = active\n",
         "can't evaluate _CRS: "},
        {"length past the buffer", {0x86, 0x40, 0x00, 0x01, 0x00, 0x00, 0xD0}, -1,
         "state = active\n", "can't evaluate _CRS: "},
        {"short vendor data", cat({vendor(0x02, HP_CCSR_UUID, le64(0xfe000000ull)), END_TAG}), 0,
         "state = active\n", "wrong vendor descriptor size; expected 16, found 8 bytes"},
        {"vendor data shorter than a UUID", cat({{0x84, 0x03, 0x00, 0x02, 0xf9, 0xad}, END_TAG}), 0,
         "state = active\n", ""},
        {"IRQ with no interrupt", cat({{0x22, 0x00, 0x00}, END_TAG}), 0,
         "state = active\nirq disabled\n", ""},
    };
    for (const Case &c : cases) {
        acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_CRS", buffer_obj(c.crs))))});
        // A new device for every case, so that no resource of an earlier template can show up in
        // the comparison.
        Dev d(acpi_test_handle("\\DEV0"));
        pnp_dev_log.clear();
        EXPECT_EQ(pnpacpi_parse_allocated_resource(&d.dev), c.ret) << c.what;
        EXPECT_EQ(d.resources(), c.want) << c.what;
        std::string log = pnp_dev_log;
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
    }
    // No _CRS at all: a failure without a word.
    acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_UID", {0x0A, 0x01})))});
    Dev d(acpi_test_handle("\\DEV0"));
    pnp_dev_log.clear();
    // The walk ends with AE_NOT_FOUND here, the one failure status that the parser returns without
    // logging.
    EXPECT_EQ(pnpacpi_parse_allocated_resource(&d.dev), -1);
    EXPECT_EQ(pnp_dev_log, "");
}

// Checks that options are sorted into the right dependent set, and that those outside the start
// and end descriptors stay independent.
TEST(PnpAcpiResources, PrsBecomesDependentOptionSets)
{
    // The byte after 0x31 carries the compatibility priority: 0 is preferred, 2 functional, and 3
    // has no meaning. The extended IRQ entries are 32 bits each, low byte first, so 2C 01 00 00 is
    // 0x12c, or 300.
    const bytes prs = cat({
        {0x22, 0x20, 0x00},                                     // independent: IRQ {5}
        {0x31, 0x00},                                           // set 0, good
        {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08},
        {0x31, 0x02},                                           // set 1, sub-optimal
        {0x47, 0x00, 0xE8, 0x02, 0xE8, 0x03, 0x08, 0x08},
        {0x2A, 0x0A, 0x04},                                     // DMA {1,3}, master, 8-bit
        {0x31, 0x03},                                           // set 2, a priority that does not exist
        {0x4B, 0x78, 0x02, 0x08},
        {0x38},                                                 // end of the dependent sets
        // Extended IRQ {7, 300}: the second is past the bitmap.
        {0x89, 0x0A, 0x00, 0x01, 0x02, 0x07, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00},
        {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x40, 0x00, 0x00},
        END_TAG,
    });
    acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_PRS", buffer_obj(prs))))});
    Dev d(acpi_test_handle("\\DEV0"));
    pnp_dev_log.clear();
    EXPECT_EQ(pnpacpi_parse_resource_option_data(&d.dev), 0);
    // Three start descriptors make three sets, including the one with the invalid priority.
    EXPECT_EQ(d.dev.num_dependent_sets, 3u);
    std::string log = pnp_dev_log;
    EXPECT_NE(log.find("invalid dependent option priority 4095 clipped to 4095"), std::string::npos) << log;
    EXPECT_NE(log.find("ignoring IRQ 300 option (too large for 256 entry bitmap)"), std::string::npos)
        << log;

    std::vector<unsigned int> sets, independent;
    struct pnp_option *o;
    list_for_each_entry(o, &d.dev.options, list) {
        // Set number and priority are packed into one value, set in the upper half, so a single
        // vector comparison checks both along with the order.
        if (pnp_option_is_dependent(o))
            sets.push_back(pnp_option_set(o) << 16 | pnp_option_priority(o));
        else
            independent.push_back((unsigned int)o->type);
    }
    // Set 1 appears twice because it holds two options, a port range and a DMA channel choice;
    // sets 0 and 2 hold one port option each.
    EXPECT_EQ(sets, (std::vector<unsigned int>{0u << 16 | PNP_RES_PRIORITY_PREFERRED,
                                               1u << 16 | PNP_RES_PRIORITY_FUNCTIONAL,
                                               1u << 16 | PNP_RES_PRIORITY_FUNCTIONAL,
                                               2u << 16 | PNP_RES_PRIORITY_INVALID}));
    // The first IRQ comes before any set. The extended IRQ and the memory range come after the end
    // descriptor, and their being listed here shows that the flags went back to 0.
    EXPECT_EQ(independent, (std::vector<unsigned int>{IORESOURCE_IRQ, IORESOURCE_IRQ, IORESOURCE_MEM}));
    std::string text = d.options();
    EXPECT_NE(text.find("irq 5"), std::string::npos) << text;
    // The mask byte 0x0A has bits 1 and 3 set.
    EXPECT_NE(text.find("dma 1,3"), std::string::npos) << text;
    EXPECT_NE(text.find("irq 7"), std::string::npos) << text;
    // The interrupt that does not fit the bitmap must not appear in the registered option either.
    EXPECT_EQ(text.find("300"), std::string::npos) << text;
}

// Runs the whole way back: a template built from _CRS, filled from the device's resources and
// converted to AML. The resources differ from the values in _CRS, so bytes copied from the
// firmware's template would be noticed.
TEST(PnpAcpiResources, ResourcesEncodeIntoTheCrsTemplate)
{
    const bytes crs = cat({
        {0x22, 0x18, 0x00},
        {0x2A, 0x02, 0x25},
        {0x47, 0x01, 0xF8, 0x02, 0xF8, 0x02, 0x01, 0x08},
        {0x4B, 0x60, 0x00, 0x01},
        {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00},
        vendor(0x03, HP_CCSR_UUID, {}),                         // not encodable: no record
        {0x47, 0x01, 0x00, 0x05, 0x00, 0x05, 0x01, 0x04},       // a second port the device lacks
        END_TAG,
    });
    acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_CRS", buffer_obj(crs))))});
    Dev d(acpi_test_handle("\\DEV0"));
    // The order within a kind decides which record a resource lands in: the first I/O range goes
    // to the ordinary port descriptor, the second to the fixed one, and the third port descriptor
    // finds none left.
    pnp_add_irq_resource(&d.dev, 0, IORESOURCE_DISABLED);
    pnp_add_dma_resource(&d.dev, 3, IORESOURCE_DMA_TYPEB | IORESOURCE_DMA_16BIT);
    pnp_add_io_resource(&d.dev, 0x3e8, 0x3ef, IORESOURCE_IO_16BIT_ADDR);
    pnp_add_io_resource(&d.dev, 0x61, 0x61, 0);
    pnp_add_mem_resource(&d.dev, 0xfed10000, 0xfed103ff, IORESOURCE_MEM_WRITEABLE);

    struct acpi_buffer buf = {0, nullptr};
    ASSERT_EQ(pnpacpi_build_resource_template(&d.dev, &buf), 0);
    // Six encodable descriptors and the end tag make 7 records, plus the extra byte. The vendor
    // descriptor is not counted.
    EXPECT_EQ(buf.length, sizeof(struct acpi_resource) * 7 + 1);
    ASSERT_EQ(pnpacpi_encode_resources(&d.dev, &buf), 0);
    // With ACPI_ALLOCATE_BUFFER the conversion allocates the output itself, and the test has to
    // free it.
    struct acpi_buffer aml = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_aml_resources(&buf, &aml), (acpi_status)AE_OK);
    const u8 *p = (const u8 *)aml.pointer;
    // The template had the two-byte IRQ form, 0x22, but the result is 0x23 with a flags byte: the
    // disabled interrupt leaves the mode fields at zero, which means level triggered, and the
    // short form can only stand for edge triggered, active high. Channel 3 becomes the mask 1 << 3
    // = 0x08. Memory 0xfed10000-0xfed103ff becomes base 00 00 D1 FE and length 0x400.
    EXPECT_EQ(bytes(p, p + aml.length), cat({
        {0x23, 0x00, 0x00, 0x00},                               // the disabled interrupt: none
        {0x2A, 0x08, 0x42},                                     // channel 3, type B, 16-bit
        {0x47, 0x01, 0xE8, 0x03, 0xEF, 0x03, 0x00, 0x08},
        {0x4B, 0x61, 0x00, 0x01},
        {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD1, 0xFE, 0x00, 0x04, 0x00, 0x00},
        {0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},       // no such port: empty
        END_TAG,
    }));
    kfree(aml.pointer);
    kfree(buf.pointer);
}

// Covers the two stages at which encoding can be refused: while the template is built, and when a
// record turns out to have no encoder.
TEST(PnpAcpiResources, TemplatesThatCannotBeEncoded)
{
    struct Case {
        const char *what;
        bytes crs;
        // encode is compared only when build is 0; in the other rows it is just a filler.
        int build, encode;
        const char *log;
    } cases[] = {
        {"an address window", cat({{0x88, 0x0D, 0x00, 0x01, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x0D,
                                    0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF3}, END_TAG}),
         0, -EINVAL, "can't encode unknown resource type 11"},
        {"nothing encodable", cat({vendor(0x03, HP_CCSR_UUID, {}), END_TAG}), -EINVAL, 0, ""},
        {"a broken template", {0x47, 0x01}, -EINVAL, 0, "can't evaluate _CRS: "},
    };
    for (const Case &c : cases) {
        acpi_loaded_namespace ns({acpi_ssdt(aml_device("DEV0", name_obj("_CRS", buffer_obj(c.crs))))});
        Dev d(acpi_test_handle("\\DEV0"));
        pnp_dev_log.clear();
        // The null pointer matters for the cases in which building fails before it allocates: the
        // buffer is then left as it is, and the kfree below receives null, which it accepts.
        struct acpi_buffer buf = {0, nullptr};
        EXPECT_EQ(pnpacpi_build_resource_template(&d.dev, &buf), c.build) << c.what;
        // After a failed build there is no template, so encoding must not be attempted.
        if (!c.build) {
            EXPECT_EQ(pnpacpi_encode_resources(&d.dev, &buf), c.encode) << c.what;
        }
        kfree(buf.pointer);
        if (*c.log) {
            EXPECT_NE(pnp_dev_log.find(c.log), std::string::npos) << c.what;
        }
    }
}
