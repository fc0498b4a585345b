// The old lookups of cards and devices by the two 16-bit ISA ID words.
#include "isapnp.h"
#include "../base.h"
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

extern "C" {

// Writes three letters and four hexadecimal digits, the form in which card and device IDs are
// stored, so that both lookups can hand the result to compare_pnp_id.
static void pnp_convert_id(char *buf, unsigned short vendor, unsigned short device)
{
    // Both words hold the ID's bytes with the first one low, so the second letter straddles the
    // two bytes and the digits come out low byte first. Vendor 0xd041 gives the letter values 16,
    // 14, 16, which is "PNP"; device 0x0105 gives "0501".
    snprintf(buf, PNP_ID_LEN, "%c%c%c%x%x%x%x", 'A' + ((vendor >> 2) & 0x3f) - 1,
             'A' + (((vendor & 3) << 3) | ((vendor >> 13) & 7)) - 1,
             'A' + ((vendor >> 8) & 0x1f) - 1, (device >> 4) & 0x0f, device & 0x0f,
             (device >> 12) & 0x0f, (device >> 8) & 0x0f);
}

} // extern "C"

namespace {

// Both words must be 0xffff; one alone is converted and compared like any other value.
bool is_any(unsigned short vendor, unsigned short device)
{
    return vendor == 0xffff && device == 0xffff;
}

} // namespace

extern "C" struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device,
                                          struct pnp_card *from)
{
    char id[PNP_ID_LEN];
    pnp_convert_id(id, vendor, device);
    bool any = is_any(vendor, device);
    // The search starts after from, so passing the last result back in finds the next match.
    struct list_head *pos = from ? from->global_list.next : pnp_cards.next;
    for (; pos != &pnp_cards; pos = pos->next) {
        struct pnp_card *card = list_entry(pos, struct pnp_card, global_list);
        if (any || compare_pnp_id(card->id, id))
            return card;
    }
    return nullptr;
}
EXPORT_SYMBOL(pnp_find_card);

extern "C" struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor,
                                        unsigned short function, struct pnp_dev *from)
{
    char id[PNP_ID_LEN];
    pnp_convert_id(id, vendor, function);
    if (!card) {
        bool any = is_any(vendor, function);
        struct list_head *pos = from ? from->global_list.next : pnp_global.next;
        for (; pos != &pnp_global; pos = pos->next) {
            struct pnp_dev *dev = list_entry(pos, struct pnp_dev, global_list);
            if (any || compare_pnp_id(dev->id, id))
                return dev;
        }
        return nullptr;
    }
    // The link in from belongs to its own card's list. Followed from here it would never reach
    // this card's list head, and the loop would not end.
    if (from && from->card != card)
        return nullptr;
    struct list_head *pos = from ? from->card_list.next : card->devices.next;
    for (; pos != &card->devices; pos = pos->next) {
        struct pnp_dev *dev = list_entry(pos, struct pnp_dev, card_list);
        if (compare_pnp_id(dev->id, id))
            return dev;
    }
    return nullptr;
}
EXPORT_SYMBOL(pnp_find_dev);
