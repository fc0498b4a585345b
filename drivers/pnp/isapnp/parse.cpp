// The resource data of an ISA plug-and-play card, read item by item after
// its serial identifier: the card's version and name, then its logical
// devices with their compatible IDs and resource options.
#include "isapnp.h"
#include "../base.h"
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {

// The limit applies per logical device and does not count the device's own ID, so a device ends up
// with at most five IDs.
constexpr int MAX_COMPAT_IDS = 4;
// Counts text bytes without the closing zero, so a buffer given to isapnp_parse_name needs room
// for 50.
constexpr unsigned int NAME_BYTES = 49;

// Bytes left of the current card's budget.
unsigned int card_bytes;

// Reads through the budget: what lies past it reads as 0xff.
void peek(unsigned char *buf, unsigned int n)
{
    // Clamping to the budget keeps the subtraction below from wrapping. With 3 bytes left and 5
    // asked for, 3 come from the card, buf[3] and buf[4] become 0xff and the budget drops to 0.
    unsigned int take = n < card_bytes ? n : card_bytes;
    if (take)
        isapnp_peek(buf, (int)take);
    card_bytes -= take;
    if (buf && take < n)
        memset(buf + take, 0xff, n - take);
}

// Skipping goes through peek with no buffer, so skipped bytes use up the budget just as stored
// ones do.
void skip_bytes(unsigned int n)
{
    if (n)
        peek(nullptr, n);
}

// One item head; -1 when the data ends (a zero byte, a card that stopped
// answering, or the budget spent).
int read_tag(unsigned char *type, unsigned short *size)
{
    if (!card_bytes)
        return -1;
    unsigned char tag;
    peek(&tag, 1);
    if (tag == 0)
        return -1;
    // Bit 7 marks a large item: the whole byte is the type and a little-endian 16-bit length
    // follows. Otherwise type and length share the byte: 0x47 gives type 8 and length 7.
    if (tag & 0x80) {
        unsigned char len[2];
        peek(len, 2);
        *type = tag;
        *size = (unsigned short)(len[0] | len[1] << 8);
    } else {
        *type = (tag >> 3) & 0x0f;
        *size = tag & 0x07;
    }
    // A silent card reads as all ones, which decodes to exactly this pair. Type 0xff with another
    // length is still returned as an ordinary item.
    if (*type == 0xff && *size == 0xffff)
        return -1;
    return 0;
}

// A logical device from its ID item (5 or 6 bytes; the flag bytes unused).
struct pnp_dev *parse_device(struct pnp_card *card, unsigned short size, int number)
{
    // Callers check that size is 5 or 6 before calling, which keeps the read inside tmp. The whole
    // body is consumed here, even if the allocation then fails.
    unsigned char tmp[6];
    peek(tmp, size);
    char id[PNP_ID_LEN];
    pnp_eisa_id_to_string(get_unaligned_le32(tmp), id);
    struct pnp_dev *dev = pnp_alloc_dev(&isapnp_protocol, number, id);
    if (!dev)
        return nullptr;
    dev->capabilities |= PNP_CONFIGURABLE | PNP_READ | PNP_WRITE | PNP_DISABLE;
    pnp_free_resources(dev);
    pnp_add_card_device(card, dev);
    return dev;
}

} // namespace

extern "C" {

// On return *size holds the bytes of the string not yet read, for the caller to skip: a string of
// 60 gives 49 read and 11 left.
void isapnp_parse_name(char *name, unsigned short *size)
{
    unsigned int n = *size < NAME_BYTES ? *size : NAME_BYTES;
    peek((unsigned char *)name, n);
    name[n] = 0;
    *size = (unsigned short)(*size - n);
    // A name made up of spaces ends up empty, so callers that test name[0] will take the next
    // string instead.
    while (n && name[n - 1] == ' ')
        name[--n] = 0;
}

// Called with the head of the first device item already read. It then reads the rest of the card,
// later devices included, and returns 1 on every path.
int isapnp_create_device(struct pnp_card *card, unsigned short size)
{
    int number = 0, compat = 0;
    bool skip = false;
    // Carries the current dependent set from one option item to the next, so it is cleared for
    // each new device.
    unsigned int option_flags = 0;
    struct pnp_dev *dev = parse_device(card, size, number++);
    if (!dev)
        return 1;
    for (;;) {
        unsigned char type;
        if (read_tag(&type, &size) < 0)
            return 1;
        // After a device item of bad length, dev still points to the previous device. Passing over
        // everything up to the next device item keeps the rejected device's IDs and options off
        // it.
        if (skip && type != PNP_ITEM_LOGDEVID && type != PNP_ITEM_END) {
            skip_bytes(size);
            continue;
        }
        switch (type) {
        case PNP_ITEM_LOGDEVID:
            compat = 0;
            if (size < 5 || size > 6) {
                skip = true;
                break;
            }
            dev = parse_device(card, size, number++);
            if (!dev)
                return 1;
            // From here to the bottom of the loop, size means body bytes still unread. Branches
            // that consumed the body set it to 0, and the others leave it for skip_bytes.
            size = 0;
            skip = false;
            option_flags = 0;
            break;
        case PNP_ITEM_COMPATID:
            if (size == 4 && compat < MAX_COMPAT_IDS) {
                unsigned char tmp[4];
                peek(tmp, 4);
                char id[PNP_ID_LEN];
                pnp_eisa_id_to_string(get_unaligned_le32(tmp), id);
                pnp_add_id(dev, id);
                compat++;
                size = 0;
            }
            break;
        case PNP_ITEM_ANSISTR:
            if (!dev->name[0])
                isapnp_parse_name(dev->name, &size);
            break;
        case PNP_ITEM_VENDOR:
        case PNP_ITEM_VENDOR_LARGE:
        case PNP_ITEM_UNICODESTR:
            break;
        case PNP_ITEM_END:
            // This return bypasses the skip at the bottom of the loop, so the end tag's body is
            // consumed here.
            skip_bytes(size);
            return 1;
        case PNP_ITEM_IRQ:
        case PNP_ITEM_DMA:
        case PNP_ITEM_STARTDEP:
        case PNP_ITEM_ENDDEP:
        case PNP_ITEM_IOPORT:
        case PNP_ITEM_FIXEDIO:
        case PNP_ITEM_MEM24:
        case PNP_ITEM_MEM32:
        case PNP_ITEM_FIXEDMEM32: {
            // The longest option item is 17 bytes: longer ones are wrong.
            if (size > 17)
                break;
            unsigned char tmp[17];
            peek(tmp, size);
            pnp_parse_option_item(dev, &option_flags, type, tmp, size, 0xff);
            // The body has been read whether or not the option parser accepted it, so the next
            // head is found either way.
            size = 0;
            break;
        }
        default:
            dev_err(&dev->dev, "unknown tag %#x (card %i), ignored\n", type, card->number);
            break;
        }
        skip_bytes(size);
    }
}

void isapnp_parse_resource_map(struct pnp_card *card)
{
    // Refilled once per card, before the first read. isapnp_create_device goes on with what is
    // left of it.
    card_bytes = ISAPNP_CARD_BYTES;
    for (;;) {
        unsigned char type;
        unsigned short size;
        if (read_tag(&type, &size) < 0)
            return;
        switch (type) {
        case PNP_ITEM_PNPVER:
            if (size == 2) {
                unsigned char tmp[2];
                peek(tmp, 2);
                card->pnpver = tmp[0];
                card->productver = tmp[1];
                size = 0;
            }
            break;
        case PNP_ITEM_LOGDEVID:
            // A device item of another length is just skipped, and the loop stays at card level,
            // where the option items that follow it are logged as unknown.
            if (size >= 5 && size <= 6) {
                isapnp_create_device(card, size);
                return;
            }
            break;
        case PNP_ITEM_ANSISTR:
            if (!card->name[0])
                isapnp_parse_name(card->name, &size);
            break;
        case PNP_ITEM_VENDOR:
        case PNP_ITEM_VENDOR_LARGE:
        case PNP_ITEM_UNICODESTR:
            break;
        case PNP_ITEM_END:
            skip_bytes(size);
            return;
        default:
            dev_err(&card->dev, "unknown tag %#x, ignored\n", type);
            break;
        }
        skip_bytes(size);
    }
}

} // extern "C"
