// The resource data of ISA plug-and-play cards, well formed and hostile:
// wrong item lengths, a missing end tag, a card that streams without end,
// names too long, too many IDs.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <tovra/pnp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "isapnp.h"
#include "../base.h"
#include "../dev_log_test.h"
#include "../eisa_id_test.h"

namespace {

// The card: its bytes, then 0xff (not answering), or `endless` repeated.
struct card_bytes {
    // Served once, in order, from pos.
    std::vector<u8> data;
    // Starts at index data.size() % endless.size(), not always at 0. Six bytes of data before a
    // two-byte pattern give 6 % 2 = 0, so the pattern begins with its tag.
    std::vector<u8> endless;
    // Stops at data.size() when there is no endless pattern, so comparing it with the size tells
    // whether all the data was reached.
    size_t pos = 0;
    // Counts every byte requested from the card, skipped ones and 0xff answers included, which is
    // how the tests measure the budget.
    size_t taken = 0;
} card;

} // namespace

extern "C" {
struct pnp_protocol isapnp_protocol = {};

// Plays the card for the parser. A null buf still advances the stream, as skip_bytes relies on.
void isapnp_peek(unsigned char *buf, int n)
{
    for (int i = 0; i < n; i++) {
        u8 b = 0xff;
        if (card.pos < card.data.size())
            b = card.data[card.pos++];
        else if (!card.endless.empty())
            b = card.endless[card.pos++ % card.endless.size()];
        card.taken++;
        if (buf)
            buf[i] = b;
    }
}

// Builds just enough of a device for the parser: zeroed memory gives an empty name and no IDs, and
// the list heads must be set up before resources or options are walked or added.
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
    auto *dev = (struct pnp_dev *)kzalloc(sizeof(struct pnp_dev), GFP_KERNEL);
    INIT_LIST_HEAD(&dev->resources);
    INIT_LIST_HEAD(&dev->options);
    INIT_LIST_HEAD(&dev->card_list);
    dev->protocol = protocol;
    dev->number = id;
    dev->dev.init_name = "isa";
    pnp_add_id(dev, pnpid);
    return dev;
}

// Appends at the tail, so the tests see devices in the order the card listed them.
int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
    dev->card = card;
    list_add_tail(&dev->card_list, &card->devices);
    return 0;
}
}

namespace {

// Item builders.
std::vector<u8> eisa(const char *id)
{
    std::vector<u8> v(4);
    pnp_test_eisa_id(v.data(), id);
    return v;
}

// The tag must already carry the body length in its low three bits, because nothing here checks
// it. This lets a test write any raw bytes, large items included.
std::vector<u8> item(u8 tag, std::vector<u8> body = {})
{
    std::vector<u8> out{ tag };
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Takes the length from the body, low byte first, so the head always agrees with what follows.
std::vector<u8> large(u8 tag, std::vector<u8> body)
{
    std::vector<u8> out{ tag, (u8)body.size(), (u8)(body.size() >> 8) };
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds type 2 with len in the low bits, so 5 gives tag 0x15. The ID fills four bytes and zeros
// pad the rest; len must stay within 7 to fit the tag.
std::vector<u8> logdev(const char *id, int len = 5)
{
    std::vector<u8> body = eisa(id);
    body.resize(len, 0);
    return item((u8)(0x10 | len), body);
}

std::vector<u8> ansi(const std::string &s)
{
    std::vector<u8> out{ 0x82, (u8)s.size(), (u8)(s.size() >> 8) };
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Tag 0x79 is type 15 with length 1, so one more byte belongs to it.
const std::vector<u8> END = { 0x79, 0x00 };

std::vector<u8> join(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Owns one card and the devices parsed onto it. The list head must be ready before parsing, and
// the shared log is cleared so that each test sees just its own messages.
struct Card {
    struct pnp_card c = {};
    Card()
    {
        INIT_LIST_HEAD(&c.devices);
        c.number = 3;
        c.dev.init_name = "card";
        pnp_dev_log.clear();
    }
    ~Card()
    {
        struct pnp_dev *dev, *tmp;
        // The safe form of the loop fetches the next device beforehand, since the body frees the
        // current one.
        list_for_each_entry_safe(dev, tmp, &c.devices, card_list) {
            pnp_free_ids(dev->id);
            pnp_free_resources(dev);
            pnp_free_options(dev);
            kfree(dev);
        }
    }
    void parse(std::vector<u8> data, std::vector<u8> endless = {})
    {
        // Resets pos and taken as well, so the counters describe this parse alone.
        card = {};
        card.data = std::move(data);
        card.endless = std::move(endless);
        isapnp_parse_resource_map(&c);
    }
    std::vector<struct pnp_dev *> devices()
    {
        std::vector<struct pnp_dev *> out;
        struct pnp_dev *dev;
        list_for_each_entry(dev, &c.devices, card_list)
            out.push_back(dev);
        return out;
    }
};

std::string ids(struct pnp_dev *dev)
{
    std::string s;
    for (struct pnp_id *id = dev->id; id; id = id->next)
        s += std::string(s.empty() ? "" : " ") + id->id;
    return s;
}

// Counts options of all kinds, those inside dependent sets and those outside.
int options(struct pnp_dev *dev)
{
    int n = 0;
    struct pnp_option *o;
    list_for_each_entry(o, &dev->options, list)
        n++;
    return n;
}

TEST(isapnp_parse, card_and_devices)
{
    Card k;
    // The 60-character name exceeds the 49 kept, so its 11 leftover bytes must be skipped for the
    // first device to be found. The second string in that device must not replace "Serial port",
    // whose trailing spaces are trimmed.
    k.parse(join({ item(0x0a, { 0x10, 0x23 }), ansi(std::string(60, 'N')),
                   logdev("TVR0001"), item(0x1c, eisa("PNP0500")),
                   item(0x47, { 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x08, 0x08 }),
                   item(0x23, { 0x10, 0x00, 0x02 }), ansi("Serial port  "),
                   ansi("second name ignored"),
                   logdev("TVR0002", 6), item(0x2a, { 0x0a, 0x01 }),
                   large(0x85, std::vector<u8>(17, 0)), large(0x86, std::vector<u8>(9, 0)),
                   large(0x81, { 0x00, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x10, 0x10, 0x00 }), END }));
    EXPECT_EQ(k.c.pnpver, 0x10);
    EXPECT_EQ(k.c.productver, 0x23);
    EXPECT_EQ(std::string(k.c.name), std::string(49, 'N'));
    auto devs = k.devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0]->number, 0u);
    EXPECT_EQ(devs[1]->number, 1u);
    EXPECT_EQ(ids(devs[0]), "TVR0001 PNP0500");
    EXPECT_STREQ(devs[0]->name, "Serial port");
    EXPECT_EQ(devs[0]->capabilities & 0x0f, 0x0f);
    // The port item holds 0x03f8 as both lowest and highest base with length 8, and the IRQ mask
    // 0x0010 has bit 4 set.
    EXPECT_TRUE(pnp_possible_config(devs[0], IORESOURCE_IO, 0x3f8, 8));
    EXPECT_TRUE(pnp_possible_config(devs[0], IORESOURCE_IRQ, 4, 1));
    // The DMA mask 0x0a has bits 1 and 3 set, so channel 3 is possible.
    EXPECT_TRUE(pnp_possible_config(devs[1], IORESOURCE_DMA, 3, 1));
    // The 24-bit item stores base and length in units of 256 bytes: 0x0d00 becomes 0xd0000 and
    // 0x0010 becomes 0x1000.
    EXPECT_TRUE(pnp_possible_config(devs[1], IORESOURCE_MEM, 0xd0000, 0x1000));
    // One DMA option and three memory options. The 17-byte item is the longest the parser accepts.
    EXPECT_EQ(options(devs[1]), 4);
    EXPECT_EQ(pnp_dev_log, "");
    // The end tag and its byte are the last bytes read.
    EXPECT_EQ(card.pos, card.data.size());
}

// Items whose length is wrong for their type are passed over whole; what
// follows them is read as usual.
TEST(isapnp_parse, wrong_lengths_are_skipped_whole)
{
    // Large items are written out raw, so their first two body bytes are the length. The 20-byte
    // case hides a valid port item, 0x47 with base 0x220, in its body: a parser that lost its
    // place there would add a second option.
    struct {
        const char *what;
        std::vector<u8> bad;
    } cases[] = {
        { "IRQ of 1 byte", item(0x21, { 0x20 }) },
        { "DMA of 3 bytes", item(0x2b, { 0x02, 0x00, 0x00 }) },
        { "I/O of 6 bytes", item(0x46, { 0x01, 0x20, 0x02, 0x20, 0x02, 0x08 }) },
        { "fixed I/O of 2 bytes", item(0x4a, { 0x20, 0x02 }) },
        { "start of set with 2 bytes", item(0x32, { 0x00, 0x00 }) },
        { "end of sets with 1 byte", item(0x39, { 0x00 }) },
        { "24-bit memory of 8 bytes", item(0x81, { 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        { "32-bit memory of 20 bytes", item(0x85, { 20, 0, 0x47, 1, 0x20, 2, 0x20, 2, 8, 8,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        { "compatible ID of 3 bytes", item(0x1b, { 0x41, 0xd0, 0x05 }) },
    };
    for (auto &c : cases) {
        Card k;
        // The good item after the bad one is a fixed port at 0x378, length 8. It is found just if
        // the bad item was passed over by its exact length.
        k.parse(join({ logdev("TVR0001"), c.bad, item(0x4b, { 0x78, 0x03, 0x08 }), END }));
        auto devs = k.devices();
        ASSERT_EQ(devs.size(), 1u) << c.what;
        EXPECT_EQ(options(devs[0]), 1) << c.what;
        EXPECT_TRUE(pnp_possible_config(devs[0], IORESOURCE_IO, 0x378, 8)) << c.what;
        EXPECT_EQ(ids(devs[0]), "TVR0001") << c.what;
        // Shows that a start-of-set item of wrong length opens no set.
        EXPECT_EQ(devs[0]->num_dependent_sets, 0u) << c.what;
        EXPECT_EQ(card.pos, card.data.size()) << c.what;
    }
}

// Data that ends without an end tag, or never ends: the parse stops, the
// devices read so far stay, and what is read is bounded.
TEST(isapnp_parse, unterminated_and_endless_data_end_the_card)
{
    {
        Card k;
        k.parse(join({ logdev("TVR0001"), item(0x4b, { 0x78, 0x03, 0x08 }) }));
        auto devs = k.devices();
        ASSERT_EQ(devs.size(), 1u);
        EXPECT_EQ(options(devs[0]), 1);
        // The 0xff tag, then the 0xffff length that says the card is gone.
        EXPECT_EQ(card.taken, card.data.size() + 3);
    }
    // Each case keeps supplying bytes that are neither a zero tag nor the silent-card pattern, so
    // the budget has to stop the parse.
    struct {
        const char *what;
        std::vector<u8> data, endless;
    } endless[] = {
        { "vendor items without end", logdev("TVR0001"), item(0x71, { 0x00 }) },
        { "in the card's header", {}, item(0x71, { 0x00 }) },
        { "unknown items without end", logdev("TVR0001"), { 0x08 } },
        { "a huge vendor item", join({ logdev("TVR0001"), { 0x84, 0xfe, 0xff } }), { 0x01 } },
        { "devices without end", {}, logdev("TVR0001") },
    };
    for (auto &c : endless) {
        Card k;
        k.parse(c.data, c.endless);
        EXPECT_LE(card.taken, (size_t)ISAPNP_CARD_BYTES) << c.what;
        // The lower bound shows that the budget ended the parse, not an early stop on some item.
        EXPECT_GE(card.taken, (size_t)ISAPNP_CARD_BYTES - 8) << c.what;
    }
}

TEST(isapnp_parse, device_items_ids_and_priorities)
{
    Card k;
    // The items from TVR00ff up to TVR0002 must leave no trace: its length of 7 starts skipping,
    // and the length of 4 on TVR0003 does not end it.
    k.parse(join({ item(0x29, { 0x00 }),                                 // unknown in the header
                   logdev("TVR0001"),
                   item(0x1c, eisa("PNP0001")), item(0x1c, eisa("PNP0002")),
                   item(0x1c, eisa("PNP0003")), item(0x1c, eisa("PNP0004")),
                   item(0x1c, eisa("PNP0005")),                          // a fifth: skipped
                   item(0x31, { 0x05 }),                                  // priority 5
                   item(0x4b, { 0x00, 0x03, 0x08 }),
                   item(0x30),                                            // acceptable
                   item(0x4b, { 0x10, 0x03, 0x08 }),
                   item(0x38),
                   item(0x0a, { 0x10, 0x00 }),                            // unknown in a device
                   logdev("TVR00ff", 7),                                  // length 7: skip on
                   item(0x4b, { 0x20, 0x03, 0x08 }),
                   item(0x1c, eisa("PNP0009")),
                   logdev("TVR0003", 4),
                   logdev("TVR0002"),
                   item(0x1c, eisa("PNP0006")),
                   END }));
    auto devs = k.devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(ids(devs[0]), "TVR0001 PNP0001 PNP0002 PNP0003 PNP0004");
    EXPECT_EQ(ids(devs[1]), "TVR0002 PNP0006");
    // Rejected device items use up no number, so TVR0002 directly follows device 0.
    EXPECT_EQ(devs[1]->number, 1u);
    EXPECT_EQ(options(devs[1]), 0);
    EXPECT_EQ(devs[0]->num_dependent_sets, 2u);
    std::vector<unsigned int> flags;
    struct pnp_option *o;
    list_for_each_entry(o, &devs[0]->options, list)
        flags.push_back(o->flags);
    ASSERT_EQ(flags.size(), 2u);
    // Priority 5 is out of range and is stored as the invalid priority. The set index is 0 and so
    // adds no bits.
    EXPECT_EQ(flags[0], PNP_OPTION_DEPENDENT | PNP_RES_PRIORITY_INVALID);
    // A start item without a body means acceptable, priority 1, and this is the second set, so its
    // index is 1.
    EXPECT_EQ(flags[1], PNP_OPTION_DEPENDENT | 1u << PNP_OPTION_SET_SHIFT | 1u);
    // Type 5 is a DMA item, known inside a device but not in the card's header. In the other
    // direction, the version item, type 1, is unknown inside a device and is logged with card
    // number 3.
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x5, ignored\n"), std::string::npos) << pnp_dev_log;
    EXPECT_NE(pnp_dev_log.find("invalid dependent option priority 5 clipped to 4095"),
              std::string::npos) << pnp_dev_log;
    EXPECT_NE(pnp_dev_log.find("unknown tag 0x1 (card 3), ignored\n"), std::string::npos)
        << pnp_dev_log;
}

} // namespace
