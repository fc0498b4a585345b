// ISA plug-and-play: the initiation key, the isolation that gives each card
// a card select number, the cards' resource data turned into PnP cards and
// devices, and the protocol that reads and programs a logical device's
// configuration registers.
#include "isapnp.h"
#include "../base.h"
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>
#include <x86/io.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pnp."

extern "C" {

// Zero, or any other value outside ISAPNP_RDP_MIN to ISAPNP_RDP_MAX, makes start-up run the
// isolation, which replaces it with the port it settles on.
int isapnp_rdp;
// Chooses whether the reset before isolation also covers the logical devices' configuration; the
// card select numbers are cleared either way.
int isapnp_reset = 1;
int isapnp_verbose = 1;
int isapnp_disable;
// The isolation hands out numbers from 1 to this count without gaps, and isapnp_cfg_begin refuses
// a csn above it.
int isapnp_csn_count;
u8 isapnp_checksum_value;
// While set, port_write and port_read go through these operations and the hardware ports are not
// touched.
const struct isapnp_port_ops *isapnp_port_hook;

module_param(isapnp_disable, int, 0);
module_param(isapnp_rdp, int, 0);
module_param(isapnp_reset, int, 0);
module_param(isapnp_verbose, int, 0);

// Held from isapnp_cfg_begin to isapnp_cfg_end. The address register and the woken card are shared
// by all callers, so a second sequence in between would redirect the first one's accesses.
DEFINE_MUTEX(isapnp_cfg_mutex);
// Port the isolation holds reserved, or 0 for none; a port given by the user and reserved in
// isapnp_init is not recorded here.
int old_rdp;
// Set when a byte timed out: the woken card no longer answers.
static bool card_silent;

} // extern "C"

namespace {

enum : unsigned char {
    CFG_RDP = 0x00,
    CFG_ISOLATION = 0x01,
    CFG_CONTROL = 0x02,
    CFG_WAKE = 0x03,
    CFG_RESOURCE_DATA = 0x04,
    CFG_STATUS = 0x05,
    CFG_CSN = 0x06,
    CFG_LOGDEV = 0x07,
};

inline void port_write(u16 port, u8 value)
{
    if (unlikely(isapnp_port_hook))
        isapnp_port_hook->write(port, value);
    else
        outb(value, port);
}

inline u8 port_read(u16 port)
{
    if (unlikely(isapnp_port_hook))
        return isapnp_port_hook->read(port);
    return inb(port);
}

void write_address(unsigned char idx)
{
    port_write(ISAPNP_ADDRESS, idx);
    udelay(20);
}

unsigned char read_data()
{
    return port_read((u16)isapnp_rdp);
}

unsigned short isapnp_read_word(unsigned char idx)
{
    // Registers pair up high byte first: 0x02 at idx and 0x20 at idx + 1 give 0x220. Each read
    // selects its own index, so the order in which the two calls run does not matter.
    return (unsigned short)((isapnp_read_byte(idx) << 8) | isapnp_read_byte(idx + 1));
}

} // namespace

extern "C" {

// Takes the cards out of their wait state by writing 32 fixed bytes to the address port. The two
// zero writes first put the cards' own key matching back to its start, whatever was written
// before.
static void isapnp_key()
{
    mdelay(1);
    write_address(0x00);
    write_address(0x00);
    unsigned char code = 0x6a;
    write_address(code);
    for (int i = 1; i < 32; i++) {
        // Shift right, with the exclusive or of the two lowest bits entering at the top: 0x6a has
        // low bits 1 and 0, so the next byte is 0x35 | 0x80 = 0xb5, then 0xda.
        code = (unsigned char)((code >> 1) | (((code ^ (code >> 1)) & 1) << 7));
        write_address(code);
    }
}

static void isapnp_wait()
{
    isapnp_write_byte(CFG_CONTROL, 0x02);
}

} // extern "C"

namespace {

// The card holding this number becomes the one that answers, and the others go to sleep. Number 0
// addresses the cards that have not been given one yet and puts them into isolation.
void isapnp_wake(unsigned char csn)
{
    isapnp_write_byte(CFG_WAKE, csn);
}

void isapnp_device(unsigned char logdev)
{
    isapnp_write_byte(CFG_LOGDEV, logdev);
}

} // namespace

extern "C" {

static void isapnp_set_rdp()
{
    // The register takes bits 9 to 2 of the port, and the cards assume the low two bits are 1:
    // 0x213 is sent as 0x84, and 0x84 << 2 | 3 is 0x213 again.
    isapnp_write_byte(CFG_RDP, (unsigned char)(isapnp_rdp >> 2));
    udelay(100);
}

} // extern "C"

namespace {

void release_old_rdp()
{
    if (old_rdp) {
        release_region(old_rdp, 1);
        old_rdp = 0;
    }
}

} // namespace

extern "C" {

// From isapnp_rdp upward: the first port that can be reserved, programmed
// into the cards, with the isolation register selected.
static int isapnp_isolate_rdp_select()
{
    isapnp_wait();
    isapnp_key();
    // Bit 2 clears every card's select number. Without it a card numbered earlier would not react
    // to the wake with 0 below and would be missed by the isolation.
    isapnp_write_byte(CFG_CONTROL, isapnp_reset ? 0x05 : 0x04);
    mdelay(2);
    isapnp_wait();
    isapnp_key();
    // The cards accept a read-data port only when awake, so this has to come before
    // isapnp_set_rdp.
    isapnp_wake(0x00);

    release_old_rdp();
    // Steps of 0x20 from 0x213 keep the low two bits set. The ports tried are 0x213, 0x233, 0x253
    // and 0x273, and after the gap 0x393 and up.
    for (; isapnp_rdp <= ISAPNP_RDP_MAX; isapnp_rdp += 0x20) {
        // The parallel and serial ports' neighbourhood is never tried.
        if (isapnp_rdp >= 0x280 && isapnp_rdp <= 0x380)
            continue;
        if (request_region(isapnp_rdp, 1, "ISAPnP")) {
            old_rdp = isapnp_rdp;
            break;
        }
    }
    if (isapnp_rdp > ISAPNP_RDP_MAX) {
        isapnp_wait();
        return -1;
    }
    isapnp_set_rdp();
    mdelay(1);
    write_address(CFG_ISOLATION);
    mdelay(1);
    return 0;
}

} // extern "C"

namespace {

// One bit of the serial identifier: the card drives 0x55 then 0xaa for a 1.
bool isolation_bit()
{
    unsigned short data = (unsigned short)(read_data() << 8);
    udelay(250);
    data |= read_data();
    udelay(250);
    // Both bytes have to match, so an undriven bus that reads 0xff twice counts as a 0 bit.
    return data == 0x55aa;
}

} // namespace

extern "C" {

void isapnp_write_byte(unsigned char idx, unsigned char val)
{
    write_address(idx);
    port_write(ISAPNP_WRDATA, val);
}
EXPORT_SYMBOL(isapnp_write_byte);

unsigned char isapnp_read_byte(unsigned char idx)
{
    write_address(idx);
    return read_data();
}

void isapnp_release_rdp(void)
{
    release_old_rdp();
}

int isapnp_isolate(void)
{
    isapnp_rdp = 0x213;
    if (isapnp_isolate_rdp_select() < 0)
        return -1;
    // iteration stays 1 until a card has been numbered. That separates a port on which nothing was
    // heard, where the next port is worth trying, from the normal end once all cards are numbered.
    int csn = 0, iteration = 1;
    for (;;) {
        unsigned char checksum = 0x6a, card_checksum = 0;
        for (int i = 0; i < 64; i++) {
            unsigned char bit = isolation_bit();
            // Each received bit is mixed into the feedback of the shift register used for the key.
            // From 0x6a a 0 bit leads to 0xb5 and a 1 bit to 0x35.
            checksum = (unsigned char)(((((checksum ^ (checksum >> 1)) & 1) ^ bit) << 7) |
                                       (checksum >> 1));
        }
        // The card sends its own checksum right after the 64 identifier bits, lowest bit first.
        for (int i = 0; i < 8; i++) {
            if (isolation_bit())
                card_checksum |= (unsigned char)(1 << i);
        }
        // On a silent bus all bits read as 0 and card_checksum stays 0, so a zero checksum is
        // refused even when both sides agree on it.
        if (checksum != 0 && checksum == card_checksum) {
            csn++;
            // Cards that lost the arbitration have gone to sleep, so only the winner takes this
            // number.
            isapnp_write_byte(CFG_CSN, (unsigned char)csn);
            udelay(250);
            iteration++;
            // Sends the newly numbered card to sleep and brings the unnumbered ones back to the
            // first bit of their identifiers.
            isapnp_wake(0x00);
            isapnp_set_rdp();
            mdelay(1);
            write_address(CFG_ISOLATION);
            mdelay(1);
        } else if (iteration == 1) {
            // Nothing answered on this port: try the next one.
            isapnp_rdp += 0x20;
            if (isapnp_isolate_rdp_select() < 0)
                return -1;
        } else {
            break;
        }
        // The select number is a single byte, so 255 is the last one that can be given.
        if (csn == 255)
            break;
    }
    isapnp_wait();
    return csn;
}

void isapnp_peek(unsigned char *buf, int n)
{
    for (int i = 0; i < n; i++) {
        bool ready = false;
        // Up to 20 polls, 100 microseconds apart, allow about 2 ms for a byte. Once card_silent is
        // set the loop is skipped, so the rest of a dead card's data costs no further waiting.
        for (int j = 0; j < 20 && !card_silent; j++) {
            if (isapnp_read_byte(CFG_STATUS) & 1) {
                ready = true;
                break;
            }
            udelay(100);
        }
        if (!ready) {
            card_silent = true;
            if (buf)
                *buf++ = 0xff;
            continue;
        }
        unsigned char d = isapnp_read_byte(CFG_RESOURCE_DATA);
        isapnp_checksum_value = (u8)(isapnp_checksum_value + d);
        if (buf)
            *buf++ = d;
    }
}

void isapnp_build_device_list(void)
{
    isapnp_wait();
    isapnp_key();
    for (int csn = 1; csn <= isapnp_csn_count; csn++) {
        isapnp_wake((unsigned char)csn);
        // Silence belongs to one card; left set, it would turn all data of the following cards
        // into 0xff.
        card_silent = false;
        unsigned char header[9];
        // Four bytes of ID, four of serial number and the isolation checksum. The last is not
        // used, but it has to be consumed so that the parser starts on the first resource item.
        isapnp_peek(header, 9);
        char id[PNP_ID_LEN];
        pnp_eisa_id_to_string(get_unaligned_le32(header), id);
        struct pnp_card *card = pnp_alloc_card(&isapnp_protocol, csn, id);
        if (!card)
            continue;
        card->serial = get_unaligned_le32(header + 4);
        // Cleared after the header, because the end item's check byte covers the resource data
        // alone. A sum other than 0 is reported, and the card is still added.
        isapnp_checksum_value = 0x00;
        isapnp_parse_resource_map(card);
        if (isapnp_checksum_value != 0x00)
            dev_err(&card->dev, "invalid checksum %#x\n", isapnp_checksum_value);
        card->checksum = isapnp_checksum_value;
        pnp_add_card(card);
    }
    isapnp_wait();
}

int isapnp_present(void)
{
    spin_lock(&pnp_lock);
    bool present = !list_empty(&isapnp_protocol.cards);
    spin_unlock(&pnp_lock);
    return present;
}
EXPORT_SYMBOL(isapnp_present);

// On 0 the mutex is held and the card is awake, and the caller must finish with isapnp_cfg_end; on
// -EINVAL nothing is held. A negative logdev wakes the card without selecting a logical device.
int isapnp_cfg_begin(int csn, int logdev)
{
    if (csn < 1 || csn > isapnp_csn_count || logdev > 10)
        return -EINVAL;
    mutex_lock(&isapnp_cfg_mutex);
    isapnp_wait();
    isapnp_key();
    isapnp_wake((unsigned char)csn);
    if (logdev >= 0)
        isapnp_device((unsigned char)logdev);
    return 0;
}
EXPORT_SYMBOL(isapnp_cfg_begin);

int isapnp_cfg_end(void)
{
    isapnp_wait();
    mutex_unlock(&isapnp_cfg_mutex);
    return 0;
}
EXPORT_SYMBOL(isapnp_cfg_end);

static int isapnp_get_resources(struct pnp_dev *dev)
{
    // The table is rebuilt from the registers. An inactive device therefore ends up with an empty
    // one.
    pnp_free_resources(dev);
    int ret = isapnp_cfg_begin(dev->card->number, (int)dev->number);
    if (ret)
        return ret;
    dev->active = isapnp_read_byte(ISAPNP_CFG_ACTIVATE);
    if (dev->active) {
        for (int i = 0; i < 8; i++) {
            unsigned short b = isapnp_read_word((unsigned char)(ISAPNP_CFG_PORT + 2 * i));
            // An unused range is still added, marked disabled, so that the resource's index keeps
            // matching its register pair.
            pnp_add_io_resource(dev, b, b, b ? 0 : IORESOURCE_DISABLED);
        }
        for (int i = 0; i < 4; i++) {
            // The registers hold address bits 23 to 8, and each range's set lies 8 registers after
            // the last: 0x0d00 stands for 0xd0000.
            resource_size_t b =
                (resource_size_t)isapnp_read_word((unsigned char)(ISAPNP_CFG_MEM + 8 * i)) << 8;
            pnp_add_mem_resource(dev, b, b, b ? 0 : IORESOURCE_DISABLED);
        }
        for (int i = 0; i < 2; i++) {
            unsigned short w = isapnp_read_word((unsigned char)(ISAPNP_CFG_IRQ + 2 * i));
            // The interrupt number is the high byte and its type the low one: 0x0502 is IRQ 5. A
            // word below 256 means IRQ 0, which stands for no interrupt.
            pnp_add_irq_resource(dev, w >> 8, w < 256 ? IORESOURCE_DISABLED : 0);
        }
        for (int i = 0; i < 2; i++) {
            unsigned char b = isapnp_read_byte((unsigned char)(ISAPNP_CFG_DMA + i));
            // Channel 4 is the DMA cascade, and the cards use it to say that no channel is
            // assigned.
            pnp_add_dma_resource(dev, b, b == 4 ? IORESOURCE_DISABLED : 0);
        }
    }
    isapnp_cfg_end();
    return 0;
}

static int isapnp_set_resources(struct pnp_dev *dev)
{
    int ret = isapnp_cfg_begin(dev->card->number, (int)dev->number);
    if (ret)
        return ret;
    dev->active = 1;
    struct resource *res;
    // The loop ends at the first index without a resource. A disabled entry is passed over, which
    // leaves the card's register as it was.
    for (int i = 0; i < 8 && (res = pnp_get_resource(dev, IORESOURCE_IO, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_PORT + 2 * i), (unsigned char)(res->start >> 8));
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_PORT + 2 * i + 1), (unsigned char)res->start);
    }
    for (int i = 0; i < 2 && (res = pnp_get_resource(dev, IORESOURCE_IRQ, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        // The cascade line reaches the bus as IRQ 9.
        int irq = res->start == 2 ? 9 : (int)res->start;
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_IRQ + 2 * i), (unsigned char)irq);
    }
    for (int i = 0; i < 2 && (res = pnp_get_resource(dev, IORESOURCE_DMA, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_DMA + i), (unsigned char)res->start);
    }
    for (int i = 0; i < 4 && (res = pnp_get_resource(dev, IORESOURCE_MEM, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_MEM + 8 * i), (unsigned char)(res->start >> 16));
        isapnp_write_byte((unsigned char)(ISAPNP_CFG_MEM + 8 * i + 1), (unsigned char)(res->start >> 8));
    }
    // Activation comes last, so the device starts decoding only when its ranges, interrupt and DMA
    // channel are in place.
    isapnp_device((unsigned char)dev->number);
    isapnp_write_byte(ISAPNP_CFG_ACTIVATE, 1);
    udelay(250);
    isapnp_cfg_end();
    return 0;
}

static int isapnp_disable_resources(struct pnp_dev *dev)
{
    // Refused before isapnp_cfg_begin, so this return leaves no mutex held.
    if (!dev->active)
        return -EINVAL;
    int ret = isapnp_cfg_begin(dev->card->number, (int)dev->number);
    if (ret)
        return ret;
    isapnp_device((unsigned char)dev->number);
    isapnp_write_byte(ISAPNP_CFG_ACTIVATE, 0);
    udelay(500);
    dev->active = 0;
    isapnp_cfg_end();
    return 0;
}

struct pnp_protocol isapnp_protocol = {
    .name = "ISA Plug and Play",
    .get = isapnp_get_resources,
    .set = isapnp_set_resources,
    .disable = isapnp_disable_resources,
};
EXPORT_SYMBOL(isapnp_protocol);

static void isapnp_report_cards(void)
{
    int cards = 0;
    struct pnp_card *card;
    list_for_each_entry(card, &isapnp_protocol.cards, protocol_list) {
        cards++;
        if (isapnp_verbose)
            dev_info(&card->dev, "card '%s'\n", card->name[0] ? card->name : "unknown");
        if (isapnp_verbose < 2)
            continue;
        struct pnp_dev *dev;
        list_for_each_entry(dev, &card->devices, card_list)
            dev_info(&card->dev, "device '%s'\n", dev->name[0] ? dev->name : "unknown");
    }
    if (cards)
        printk(KERN_INFO "isapnp: %i Plug & Play card%s detected total\n", cards,
               cards > 1 ? "s" : "");
    else
        printk(KERN_INFO "isapnp: No Plug & Play card found\n");
}

static int __init isapnp_init(void)
{
    // Returning before the protocol is registered keeps isapnp_protocol out of pnp_protocols.
    if (isapnp_disable) {
        printk(KERN_INFO "isapnp: ISA Plug & Play support disabled\n");
        return 0;
    }
    if (!request_region(ISAPNP_WRDATA, 1, "isapnp write")) {
        printk(KERN_ERR "isapnp: Write Data Register 0x%x already used\n", ISAPNP_WRDATA);
        return -EBUSY;
    }
    if (int err = pnp_register_protocol(&isapnp_protocol); err < 0) {
        release_region(ISAPNP_WRDATA, 1);
        return err;
    }
    printk(KERN_INFO "isapnp: Scanning for PnP cards...\n");
    if (isapnp_rdp >= ISAPNP_RDP_MIN && isapnp_rdp <= ISAPNP_RDP_MAX) {
        // The cards take the low two port bits as 1, so a given 0x270 has to be reserved and read
        // as 0x273.
        isapnp_rdp |= 3;
        if (!request_region(isapnp_rdp, 1, "isapnp read")) {
            printk(KERN_ERR "isapnp: Read Data Register 0x%x already used\n", isapnp_rdp);
            release_region(ISAPNP_WRDATA, 1);
            return -EBUSY;
        }
        isapnp_set_rdp();
    } else {
        isapnp_csn_count = isapnp_isolate();
        // A failed isolation leaves the count at 0, which makes isapnp_cfg_begin refuse every csn.
        // The protocol itself stays registered on this path.
        if (isapnp_csn_count < 0 || isapnp_rdp < ISAPNP_RDP_MIN || isapnp_rdp > ISAPNP_RDP_MAX) {
            if (isapnp_csn_count < 0)
                isapnp_csn_count = 0;
            // A port reserved for an isolation that found nothing is given back.
            release_old_rdp();
            release_region(ISAPNP_WRDATA, 1);
            printk(KERN_INFO "isapnp: No Plug & Play device found\n");
            return 0;
        }
    }
    isapnp_build_device_list();
    isapnp_report_cards();
    isapnp_proc_init();
    return 0;
}
device_initcall(isapnp_init);

static int __init isapnp_setup_disable(char *str)
{
    isapnp_disable = 1;
    return 1;
}
__setup("noisapnp", isapnp_setup_disable);

static int __init isapnp_setup_isapnp(char *str)
{
    int *const vars[] = { &isapnp_rdp, &isapnp_reset, &isapnp_verbose };
    for (int *var : vars) {
        // get_option returns 2 only when a comma follows the number, so the list may stop early:
        // "isapnp=0x273,0" sets the port and the reset flag and leaves isapnp_verbose alone.
        if (get_option(&str, var) != 2)
            break;
    }
    return 1;
}
__setup("isapnp=", isapnp_setup_isapnp);

} // extern "C"
