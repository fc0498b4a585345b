#pragma once
// The walks of a function's capability lists over any configuration
// reader, so that crafted spaces can drive them on the host. Lists come
// from the device: a loop, a pointer into the header or an extended list
// longer than the space ends the walk with 0.
#include <tovra/types.h>
#include <uapi/tovra/pci_regs.h>

// A standard list that loops ends after this many entries.
constexpr int PCI_FIND_CAP_TTL = 48;

// read8(where, u8 *) follows the list from the next-pointer byte at pos;
// *ttl is the budget left, shared by the walks of one search.
template <typename Read8>
int pci_cap_list_walk(Read8 read8, u8 pos, int cap, int *ttl)
{
    u8 id;
    while ((*ttl)--) {
        read8(pos, &pos);
        // Pointers into the header end the walk; the low bits are reserved.
        if (pos < 0x40)
            break;
        pos &= ~3;
        read8(pos + PCI_CAP_LIST_ID, &id);
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        pos += PCI_CAP_LIST_NEXT;
    }
    return 0;
}

// read32(where, u32 *) returns true on success. Starts at start (0: the
// first entry) and skips an entry at start itself.
template <typename Read32>
int pci_ext_cap_list_walk(Read32 read32, int cfg_size, int start, int cap)
{
    u32 header;
    int pos = PCI_CFG_SPACE_SIZE;
    // Each entry is at least 8 bytes: more than this many means a loop.
    int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;

    if (cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    if (start)
        pos = start;
    if (!read32(pos, &header) || header == 0)
        return 0;
    while (ttl-- > 0) {
        if ((int)PCI_EXT_CAP_ID(header) == cap && pos != start)
            return pos;
        pos = (int)PCI_EXT_CAP_NEXT(header);
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (!read32(pos, &header))
            break;
    }
    return 0;
}
