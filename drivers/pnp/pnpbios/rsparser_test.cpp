// The PnP BIOS's installation structure search and its device nodes, well
// formed and hostile: sums, lengths and versions of the structure; nodes
// cut short, items crossing the node's end, streams without end tags; the
// resources written back into a node.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <tovra/pnp.h>
#include <tovra/pnpbios.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "pnpbios.h"
#include "../base.h"
#include "../dev_log_test.h"
#include "host_log.h"

namespace {

struct Area {
    alignas(16) u8 b[256] = {};
    // A structure at off: signature, version, length, then the sum fixed
    // (skewed by skew).
    void put(unsigned int off, u8 version, u8 length, u8 skew = 0, const char *sig = "$PnP")
    {
        u8 *p = b + off;
        memset(p, 0, 0x21);
        memcpy(p, sig, 4);
        p[4] = version;
        p[5] = length;
        p[17] = 0x34;                               // entry offset 0x1234
        p[18] = 0x12;
        p[19] = 0x00;                               // code base 0xf0000
        p[21] = 0x0f;
        p[29] = 0x00;                               // data base 0x400
        p[30] = 0x04;
        u8 sum = 0;
        for (unsigned int i = 0; i < length && off + i < sizeof(b); i++)
            sum = (u8)(sum + p[i]);
        p[8] = (u8)(-sum + skew);
    }
    long find()
    {
        auto *s = pnpbios_find_install((unsigned long)b, (unsigned long)b + sizeof(b));
        return s ? (long)((u8 *)s - b) : -1;
    }
};

TEST(pnpbios, installation_structure_search)
{
    struct {
        const char *what;
        void (*make)(Area &a);
        long want;
        const char *message;
    } cases[] = {
        { "valid", [](Area &a) { a.put(0x20, 0x10, 0x21); }, 0x20,
          "PnPBIOS: PnP BIOS version 1.0, entry 0xf0000:0x1234, dseg 0x400" },
        { "length 0, then a good one",
          [](Area &a) {
              a.put(0x20, 0x10, 0);
              a.put(0x60, 0x10, 0x21);
          },
          0x60, "PnPBIOS: installation structure is invalid, skipping" },
        { "bad checksum", [](Area &a) { a.put(0x20, 0x10, 0x21, 1); }, -1,
          "PnPBIOS: installation structure is corrupted, skipping" },
        { "version 0.9", [](Area &a) { a.put(0x20, 0x09, 0x21); }, -1,
          "PnPBIOS: PnP BIOS version 0.9 is not supported" },
        { "version 2.1", [](Area &a) { a.put(0x20, 0x21, 0x21); }, 0x20,
          "PnPBIOS: PnP BIOS version 2.1, entry" },
        { "off the 16-byte grid", [](Area &a) { a.put(0x28, 0x10, 0x21); }, -1, nullptr },
        { "one letter off", [](Area &a) { a.put(0x20, 0x10, 0x21, 0, "$PnQ"); }, -1, nullptr },
        { "summed past the area", [](Area &a) { a.put(0xd0, 0x10, 0xff); }, -1,
          "PnPBIOS: installation structure is corrupted, skipping" },
        { "shorter than its fields", [](Area &a) { a.put(0x20, 0x10, 0x10); }, -1,
          "PnPBIOS: installation structure is corrupted, skipping" },
        { "too close to the end for its fields", [](Area &a) { a.put(0xe0, 0x10, 0x20); }, -1,
          nullptr },
    };
    for (auto &c : cases) {
        Area a;
        c.make(a);
        u64 since = log_next_seq;
        EXPECT_EQ(a.find(), c.want) << c.what;
        std::string log = host_log_since(since);
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log.find("PnPBIOS"), std::string::npos) << c.what << ": " << log;
    }
}

struct Dev {
    struct pnp_protocol proto = {};
    struct pnp_dev dev = {};
    Dev()
    {
        proto.name = "test";
        dev.protocol = &proto;
        dev.dev.init_name = "00:05";
        INIT_LIST_HEAD(&dev.resources);
        INIT_LIST_HEAD(&dev.options);
        pnp_add_id(&dev, "PNP0501");
        pnp_dev_log.clear();
    }
    ~Dev()
    {
        pnp_free_ids(dev.id);
        pnp_free_resources(&dev);
        pnp_free_options(&dev);
    }
    std::string resources()
    {
        std::string s;
        struct pnp_resource *r;
        char buf[96];
        list_for_each_entry(r, &dev.resources, list) {
            const char *kind = (r->res.flags & IORESOURCE_IO)    ? "io"
                               : (r->res.flags & IORESOURCE_MEM) ? "mem"
                               : (r->res.flags & IORESOURCE_IRQ) ? "irq"
                                                                  : "dma";
            snprintf(buf, sizeof(buf), "%s%s %llx-%llx", s.empty() ? "" : "; ", kind,
                     (unsigned long long)r->res.start, (unsigned long long)r->res.end);
            s += buf;
            if (r->res.flags & IORESOURCE_DISABLED)
                s += " off";
        }
        return s;
    }
    std::string ids()
    {
        std::string s;
        for (struct pnp_id *id = dev.id; id; id = id->next)
            s += std::string(s.empty() ? "" : " ") + id->id;
        return s;
    }
};

// A node: header, then the given stream bytes.
std::vector<u8> node(std::vector<u8> streams, u16 flags = PNPBIOS_DYNAMIC)
{
    std::vector<u8> n(12, 0);
    size_t size = 12 + streams.size();
    n[0] = (u8)size;
    n[1] = (u8)(size >> 8);
    n[2] = 0x05;
    n[10] = (u8)flags;
    n.insert(n.end(), streams.begin(), streams.end());
    return n;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<u8> END = { 0x79, 0x00 };
const std::vector<u8> IO_3F8 = { 0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x08, 0x08 };
const std::vector<u8> IRQ_4 = { 0x22, 0x10, 0x00 };

int parse(Dev &d, std::vector<u8> &n)
{
    return pnpbios_parse_data_stream(&d.dev, (struct pnp_bios_node *)n.data());
}

TEST(pnpbios, node_streams_become_resources_options_and_ids)
{
    Dev d;
    std::string name(60, 'x');
    std::vector<u8> ansi = { 0x82, (u8)name.size(), 0x00 };
    ansi.insert(ansi.end(), name.begin(), name.end());
    auto n = node(cat({
        // Allocated: I/O, IRQ 4, no DMA channel, 24-bit memory at 0xd0000.
        IO_3F8, IRQ_4, { 0x2a, 0x00, 0x00 },
        { 0x81, 0x09, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x10, 0x10, 0x00 },
        { 0x4b, 0xff, 0xff, 0x08 },                 // fixed I/O past 0x10002: disabled
        { 0x47, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00 },     // length 0: disabled
        { 0x71, 0x00 },                             // vendor: ignored
        END,
        // Options: a dependent set with a priority above 2, then an IRQ.
        { 0x31, 0x07 }, IO_3F8, { 0x38 }, { 0x23, 0x18, 0x00, 0x08 }, END,
        // Compatible IDs: a long name, an ID with bit 31 set.
        ansi, { 0x1c, 0x41, 0xd0, 0x05, 0x80 }, END }));
    ASSERT_EQ(parse(d, n), 0) << pnp_dev_log;
    EXPECT_EQ(d.resources(), "io 3f8-3ff; irq 4-4; dma ffffffffffffffff-ffffffffffffffff off; mem d0000-d0fff; "
                             "io ffff-10006 off; io 100-ff off");
    EXPECT_EQ(std::string(d.dev.name), std::string(48, 'x'));
    EXPECT_EQ(d.ids(), "PNP0501 PNP0500");
    EXPECT_EQ(d.dev.num_dependent_sets, 1u);
    EXPECT_TRUE(pnp_possible_config(&d.dev, IORESOURCE_IO, 0x3f8, 8));
    EXPECT_TRUE(pnp_possible_config(&d.dev, IORESOURCE_IRQ, 3, 1));
    struct pnp_option *first = list_first_entry(&d.dev.options, struct pnp_option, list);
    EXPECT_EQ(pnp_option_priority(first), (unsigned int)PNP_RES_PRIORITY_INVALID);
    EXPECT_NE(pnp_dev_log.find("invalid dependent option priority 7 clipped to 4095"),
              std::string::npos) << pnp_dev_log;
}

TEST(pnpbios, hostile_nodes_fail_without_reading_past_them)
{
    const std::vector<u8> good = cat({ IO_3F8, END, END, END });
    struct {
        const char *what;
        std::vector<u8> n;
        const char *message;
    } cases[] = {
        { "no end tag anywhere", node({ 0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x08, 0x08 }),
          "no end tag in resource structure\n" },
        { "item crossing the end", node({ 0x47, 0x01, 0xf8, 0x03 }),
          "no end tag in resource structure\n" },
        { "large item head cut", node({ 0x85, 0x11 }), "no end tag in resource structure\n" },
        { "large item longer than the node", node({ 0x85, 0xff, 0xff, 0x00 }),
          "no end tag in resource structure\n" },
        { "options without end", node(cat({ END, IO_3F8 })),
          "no end tag in resource structure\n" },
        { "no compatible-ID stream", node(cat({ END, END })),
          "no end tag in resource structure\n" },
        { "size below the header", [&] {
              auto n = node(good);
              n[0] = 4;
              return n;
          }(), "no end tag in resource structure\n" },
        { "size cutting the last stream", [&] {
              auto n = node(good);
              n[0] = (u8)(n.size() - 2);
              return n;
          }(), "no end tag in resource structure\n" },
    };
    for (auto &c : cases) {
        Dev d;
        // The node's bytes end exactly where its size says (a guard after).
        std::vector<u8> n = c.n;
        size_t size = n[0] | n[1] << 8;
        n.resize(size > 12 ? size : 12);
        n.push_back(0x79);
        n.push_back(0x00);
        EXPECT_EQ(parse(d, n), -EIO) << c.what;
        EXPECT_NE(pnp_dev_log.find(c.message), std::string::npos) << c.what << ": " << pnp_dev_log;
    }
    // Wrong lengths for known items are reported and passed over.
    Dev d;
    auto n = node(cat({ { 0x21, 0x10 }, { 0x46, 1, 2, 3, 4, 5, 6 }, IRQ_4, END,
                        { 0x2b, 0x02, 0x00, 0x00 }, END, { 0x1b, 1, 2, 3 }, END }));
    EXPECT_EQ(parse(d, n), 0);
    EXPECT_EQ(d.resources(), "irq 4-4");
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x4 length 1\n"), std::string::npos) << pnp_dev_log;
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x8 length 6\n"), std::string::npos) << pnp_dev_log;
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x5 length 3\n"), std::string::npos) << pnp_dev_log;
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x3 length 3\n"), std::string::npos) << pnp_dev_log;
    EXPECT_EQ(d.ids(), "PNP0501");
}

TEST(pnpbios, resources_written_over_the_allocated_items)
{
    Dev d;
    pnp_add_irq_resource(&d.dev, 5, 0);
    pnp_add_dma_resource(&d.dev, 3, IORESOURCE_DISABLED);
    pnp_add_io_resource(&d.dev, 0x300, 0x307, 0);
    pnp_add_io_resource(&d.dev, 0x2f8, 0x2ff, 0);
    pnp_add_mem_resource(&d.dev, 0xd0000, 0xd0fff, 0);
    pnp_add_mem_resource(&d.dev, 0xfee00000, 0xfee0ffff, 0);
    auto n = node(cat({ { 0x22, 0xff, 0xff }, { 0x2a, 0xff, 0x05 },
                        { 0x47, 0x01, 0, 0, 0, 0, 0x10, 0 }, { 0x4b, 0, 0, 0 },
                        { 0x81, 0x09, 0x00, 0x01, 0, 0, 0, 0, 0x40, 0, 0, 0 },
                        { 0x86, 0x09, 0x00, 0x01, 1, 1, 1, 1, 2, 2, 2, 2 },
                        { 0x85, 0x11, 0x00, 0x01, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 2, 2, 2, 2 },
                        { 0x71, 0xee }, END }));
    ASSERT_EQ(pnpbios_write_resources_to_node(&d.dev, (struct pnp_bios_node *)n.data()), 0);
    auto want = node(cat({ { 0x22, 0x20, 0x00 }, { 0x2a, 0x00, 0x05 },
                           { 0x47, 0x01, 0x00, 0x03, 0x00, 0x03, 0x10, 0x08 },
                           { 0x4b, 0xf8, 0x02, 0x08 },
                           { 0x81, 0x09, 0x00, 0x01, 0x00, 0x0d, 0x00, 0x0d, 0x40, 0, 0x10, 0 },
                           { 0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xe0, 0xfe, 0, 0, 1, 0 },
                           // No third memory range: zeros.
                           { 0x85, 0x11, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0 },
                           { 0x71, 0xee }, END }));
    EXPECT_EQ(n, want);

    auto cut = node({ 0x22, 0xff, 0xff });
    EXPECT_EQ(pnpbios_write_resources_to_node(&d.dev, (struct pnp_bios_node *)cut.data()),
              -EINVAL);
    EXPECT_NE(pnp_dev_log.find("no end tag in resource structure\n"), std::string::npos);
}

} // namespace
