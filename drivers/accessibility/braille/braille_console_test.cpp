// The braille display's packets: framing, the escape of values that look
// like framing, the cells' mapping and the checksum.
#include <gtest/gtest.h>
#include <tovra/braille.h>
#include <vector>

namespace {

std::vector<u8> pack(const std::vector<u16> &first)
{
    u16 cells[BRAILLE_WIDTH];
    for (int i = 0; i < BRAILLE_WIDTH; i++)
        cells[i] = i < (int)first.size() ? first[i] : ' ';
    u8 out[85];
    size_t n = braille_packet(cells, out);
    return std::vector<u8>(out, out + n);
}

TEST(braille, packets_escape_map_and_check)
{
    struct {
        std::vector<u16> cells;
        size_t size;
        size_t at;              // a byte to look at
        std::vector<u8> bytes;  // from there
    } cases[] = {
        // 40 spaces: '>' ^ 40 spaces = '>' again.
        { {}, 44, 0, { 0x02, '>', ' ' } },
        { {}, 44, 42, { '>', 0x02 } },
        // A value 1-5 is escaped, and enters the checksum as itself.
        { { 0x03 }, 45, 2, { 0x01, 0x43, ' ' } },
        // Above 0xff: '?'; zero: a space.
        { { 0x100, 0, 0x41 }, 44, 2, { '?', ' ', 'A' } },
        // A checksum of 0 ('>' ^ '>' with the rest spaces in pairs) goes as 0x01 0x40.
        { { '>' ^ ' ' }, 45, 42, { 0x01, 0x40, 0x02 } },
        // Every cell escaped: the longest packet.
        { std::vector<u16>(40, 5), 84, 80, { 0x01, 0x45 } },
    };
    for (const auto &c : cases) {
        std::vector<u8> p = pack(c.cells);
        EXPECT_EQ(p.size(), c.size) << "case at " << c.at;
        ASSERT_GE(p.size(), c.at + c.bytes.size());
        for (size_t i = 0; i < c.bytes.size(); i++)
            EXPECT_EQ(p[c.at + i], c.bytes[i]) << "byte " << c.at + i;
        EXPECT_EQ(p.front(), 0x02);
        EXPECT_EQ(p.back(), 0x02);
    }
    // The checksum: '>' xor the cells after mapping.
    std::vector<u8> p = pack({ 'a', 'b' });
    EXPECT_EQ(p[42], '>' ^ 'a' ^ 'b');
}

} // namespace
