/*
 * Drives the capability list walks over configuration spaces built in memory. Each test lays out
 * list entries in a Space, which hands the walks reader callbacks and counts every read. The
 * results show which entry a walk settles on, and the counts show that looping lists stop on their
 * budget and that conventional spaces are not read for extended lists. The count grows over the
 * life of a Space, so tests that check it start with a fresh one.
 */
#include <gtest/gtest.h>
#include <vector>
#include "cap_walk.h"

namespace {

// A configuration space that counts its reads; reads past its end fail.
struct Space {
    std::vector<u8> b;
    int reads = 0;
    explicit Space(int size) : b((size_t)size, 0) {}
    void cap(int pos, u8 id, u8 next)
    {
        b[(size_t)pos] = id;
        b[(size_t)pos + 1] = next;
    }
    void ext(int pos, u16 id, int next)
    {
        // Packs the ID in the low 16 bits, version 1 above it and the next pointer from bit 20. ID
        // 1 with next 0x140 gives 0x14010001, stored low byte first as 01 00 01 14.
        u32 h = id | 1u << 16 | (u32)next << 20;
        for (int i = 0; i < 4; i++)
            b[(size_t)pos + (size_t)i] = (u8)(h >> (8 * i));
    }
    int find(u8 first, int id)
    {
        b[PCI_CAPABILITY_LIST] = first;
        // Each search gets a full budget of its own.
        int ttl = PCI_FIND_CAP_TTL;
        auto read8 = [this](int where, u8 *v) {
            reads++;
            *v = where < (int)b.size() ? b[(size_t)where] : 0xff;
        };
        return pci_cap_list_walk(read8, PCI_CAPABILITY_LIST, id, &ttl);
    }
    int find_ext(int start, int id)
    {
        auto read32 = [this](int where, u32 *v) {
            reads++;
            // The failed read has already been counted, and all four bytes must fit: in a
            // 4096-byte space, 0xffc is the last offset that works.
            if (where < 0 || where + 4 > (int)b.size())
                return false;
            *v = 0;
            // Goes from the highest byte down, so that the lowest address ends up in the low bits.
            for (int i = 3; i >= 0; i--)
                *v = *v << 8 | b[(size_t)where + (size_t)i];
            return true;
        };
        return pci_ext_cap_list_walk(read32, (int)b.size(), start, id);
    }
};

TEST(pci_cap_walk, standard_list)
{
    struct Case {
        const char *what;
        void (*build)(Space &);
        u8 first;
        int id;
        int want;
    } cases[] = {
        { "found second in the list", [](Space &s) { s.cap(0x40, 0x01, 0x50); s.cap(0x50, 0x05, 0); },
          0x40, 0x05, 0x50 },
        { "low pointer bits are masked", [](Space &s) { s.cap(0x40, 0x01, 0x53); s.cap(0x50, 0x10, 0); },
          0x40, 0x10, 0x50 },
        { "absent: the list ends with 0", [](Space &s) { s.cap(0x40, 0x01, 0); }, 0x40, 0x05, 0 },
        { "pointer below 0x40 ends the walk", [](Space &s) { s.cap(0x40, 0x01, 0x3c); s.b[0x3c] = 0x05; },
          0x40, 0x05, 0 },
        { "first pointer into the header", [](Space &s) { s.b[0x10] = 0x05; }, 0x10, 0x05, 0 },
        { "ID 0xff ends the walk", [](Space &s) { s.cap(0x40, 0xff, 0x50); s.cap(0x50, 0x05, 0); },
          0x40, 0x05, 0 },
    };
    for (auto &c : cases) {
        Space s(256);
        c.build(s);
        EXPECT_EQ(s.find(c.first, c.id), c.want) << c.what;
    }
}

TEST(pci_cap_walk, looping_lists_end)
{
    // Self loop, and a longer loop back to an earlier entry.
    for (u8 back : { (u8)0x40, (u8)0x60 }) {
        // Rebuilt for each loop shape so that reads starts from 0 and the exact count below holds.
        Space s(256);
        s.cap(0x40, 0x01, 0x60);
        s.cap(0x60, 0x09, 0x80);
        s.cap(0x80, 0x11, back);
        EXPECT_EQ(s.find(0x40, 0x05), 0) << "loop back to " << int(back);
        // Two reads per entry: the budget, not the loop, ends the walk.
        EXPECT_EQ(s.reads, 2 * PCI_FIND_CAP_TTL) << "loop back to " << int(back);
    }
}

TEST(pci_cap_walk, extended_list)
{
    Space s(4096);
    s.ext(0x100, PCI_EXT_CAP_ID_ERR, 0x140);
    s.ext(0x140, PCI_EXT_CAP_ID_ACS, 0x180);
    s.ext(0x180, PCI_EXT_CAP_ID_ARI, 0);
    EXPECT_EQ(s.find_ext(0, PCI_EXT_CAP_ID_ACS), 0x140);
    EXPECT_EQ(s.find_ext(0, PCI_EXT_CAP_ID_ARI), 0x180);
    EXPECT_EQ(s.find_ext(0, PCI_EXT_CAP_ID_SRIOV), 0);
    // Continuing from an entry skips the entry itself.
    s.ext(0x180, PCI_EXT_CAP_ID_ACS, 0);
    // The entry at 0x140 has the wanted ID too, but as the starting point it is passed over.
    EXPECT_EQ(s.find_ext(0x140, PCI_EXT_CAP_ID_ACS), 0x180);

    Space conv(256);
    EXPECT_EQ(conv.find_ext(0, PCI_EXT_CAP_ID_ERR), 0);
    EXPECT_EQ(conv.reads, 0) << "a 256-byte space is not read";

    Space empty(4096);
    // Without the check for a zero header, ID 0 would match the blank word at 0x100.
    EXPECT_EQ(empty.find_ext(0, 0), 0) << "a zero header means no list, even for ID 0";
}

TEST(pci_cap_walk, extended_list_loops_and_bounds)
{
    struct Case {
        const char *what;
        void (*build)(Space &);
    } cases[] = {
        { "self loop", [](Space &s) { s.ext(0x100, PCI_EXT_CAP_ID_ERR, 0x100); } },
        { "loop back", [](Space &s) {
              s.ext(0x100, PCI_EXT_CAP_ID_ERR, 0x200);
              s.ext(0x200, PCI_EXT_CAP_ID_VC, 0x100);
          } },
        { "next below 0x100", [](Space &s) {
              s.ext(0x100, PCI_EXT_CAP_ID_ERR, 0x40);
              // Plants the wanted ID at the target, so a walk that followed the pointer below
              // 0x100 would find it and fail the test.
              s.b[0x40] = PCI_EXT_CAP_ID_ARI;
          } },
        { "last word of the 4 KiB space points nowhere", [](Space &s) {
              s.ext(0x100, PCI_EXT_CAP_ID_ERR, 0xffc);
              s.ext(0xffc, PCI_EXT_CAP_ID_VC, 0xffc);
          } },
    };
    for (auto &c : cases) {
        Space s(4096);
        c.build(s);
        EXPECT_EQ(s.find_ext(0, PCI_EXT_CAP_ID_ARI), 0) << c.what;
        // One read for the first header and at most one for each of the 480 steps of the budget:
        // 481 in all.
        EXPECT_LE(s.reads, 1 + (4096 - 256) / 8) << c.what;
    }
    // A list that runs past a space shorter than its pointers: the failed read ends it.
    Space short_space(0x200);
    short_space.ext(0x100, PCI_EXT_CAP_ID_ERR, 0x800);
    EXPECT_EQ(short_space.find_ext(0, PCI_EXT_CAP_ID_ARI), 0);
    // The header at 0x100 and the refused read at 0x800, which counts as well.
    EXPECT_EQ(short_space.reads, 2);
}

} // namespace
