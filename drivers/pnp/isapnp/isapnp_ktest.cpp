// ISA plug-and-play against a model of cards behind the configuration
// ports: the key, isolation by serial identifier with the cards'
// arbitration, CSNs, resource data read into cards and devices (sysfs and
// /proc included), activation and disabling through the registers the
// model keeps, and the lookups by ISA ID words.
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pnp.h>
#include <tovra/proc_fs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "isapnp.h"
#include "../base.h"
#include "../eisa_id_test.h"

namespace {

constexpr int MAX_CARDS = 3;
constexpr int MAX_LOGDEVS = 4;

// The key moves a card from wait_for_key to sleep, and a wake moves it on to isolation or config.
// wait_for_key must stay the first value, since add_card relies on zeroed memory meaning that
// state.
enum class card_state : u8 { wait_for_key, sleep, isolation, config };

// One modelled card. data is borrowed from a stream, which has to stay unchanged for as long as
// the card is in use.
struct sim_card {
    u8 ident[9];
    const u8 *data;
    unsigned int len;
    u8 csn;
    card_state state;
    unsigned int rpos;          // into ident, then data
    u8 logdev;
    u8 regs[MAX_LOGDEVS][256];
};

// What the cards on the bus have in common: the selected address, progress through the key, the
// read-data port and the position in the isolation, beside a few records for the tests to check.
struct card_model {
    sim_card cards[MAX_CARDS];
    int n;
    // Number of key bytes matched so far; 32 wakes the cards.
    int key_pos;
    u8 addr;
    u16 rdp;
    // Reads of the isolation register since the last wake, two for each identifier bit.
    unsigned int iso_reads;
    bool any_one;               // a card drove 0x55 on the first read of this bit
    u16 answers_from;           // read-data ports below this one see no card
    u16 rdps_tried[16];
    int n_rdps;
    int keys;
};

// A single global, because the port operations are called with no pointer to their model.
card_model model;

// The initiation key the cards wait for, written out byte by byte so that
// a slip in the kernel's shift-register generator shows.
const u8 initiation_key[32] = {
    0x6a, 0xb5, 0xda, 0xed, 0xf6, 0xfb, 0x7d, 0xbe, 0xdf, 0x6f, 0x37, 0x1b, 0x0d, 0x86, 0xc3, 0x61,
    0xb0, 0x58, 0x2c, 0x16, 0x8b, 0x45, 0xa2, 0xd1, 0xe8, 0x74, 0x3a, 0x9d, 0xce, 0xe7, 0x73, 0x39,
};

u8 key_byte(int i)
{
    return initiation_key[i];
}

int ident_bit(const sim_card &c, unsigned int k)
{
    // Bits go out lowest first within each byte, so bit 9 is bit 1 of ident[1].
    return (c.ident[k / 8] >> (k % 8)) & 1;
}

void model_write(u16 port, u8 v)
{
    card_model &m = model;
    if (port == ISAPNP_ADDRESS) {
        m.addr = v;
        // Each address write also runs through the key matcher. A wrong byte restarts it, but if
        // that byte is itself the first key byte it already counts as position 1.
        if (v == key_byte(m.key_pos))
            m.key_pos++;
        else
            m.key_pos = v == key_byte(0) ? 1 : 0;
        if (m.key_pos == 32) {
            m.key_pos = 0;
            m.keys++;
            for (int i = 0; i < m.n; i++) {
                if (m.cards[i].state == card_state::wait_for_key)
                    m.cards[i].state = card_state::sleep;
            }
        }
        return;
    }
    if (port != ISAPNP_WRDATA)
        return;
    for (int i = 0; i < m.n; i++) {
        sim_card &c = m.cards[i];
        // A card waiting for the key ignores data writes, so a kernel sequence that forgets the
        // key has no effect on the model.
        if (c.state == card_state::wait_for_key)
            continue;
        switch (m.addr) {
        case 0x00:
            if (c.state == card_state::isolation || c.state == card_state::config) {
                // Undoes the shift in isapnp_set_rdp: 0x84 becomes 0x213.
                m.rdp = (u16)(v << 2 | 3);
                // The write reaches every awake card in this loop; noting it for card 0 alone
                // records each port once.
                if (i == 0 && m.n_rdps < 16)
                    m.rdps_tried[m.n_rdps++] = m.rdp;
            }
            break;
        case 0x02:
            // The two bits are tested separately: 0x04 and 0x05 both clear the number and leave
            // the state alone, while 0x02 only sends the card back to waiting.
            if (v & 0x04)
                c.csn = 0;
            if (v & 0x02)
                c.state = card_state::wait_for_key;
            break;
        case 0x03:
            m.iso_reads = 0;
            // A card whose number does not match falls asleep, which is how waking one card
            // silences the one before it. With 0 only unnumbered cards match, and they enter
            // isolation.
            if (c.csn != v)
                c.state = card_state::sleep;
            else if (v == 0)
                c.state = card_state::isolation;
            else {
                c.state = card_state::config;
                c.rpos = 0;
            }
            break;
        case 0x06:
            // Only the card still in isolation takes the number. It goes straight to config, out
            // of the competition for the next round.
            if (c.state == card_state::isolation) {
                c.csn = v;
                c.state = card_state::config;
                c.rpos = 0;
            }
            break;
        case 0x07:
            if (c.state == card_state::config)
                c.logdev = v;
            break;
        default:
            // Any other index is an ordinary register of the selected logical device, kept so that
            // tests can inspect it through regs.
            if (c.state == card_state::config && c.logdev < MAX_LOGDEVS)
                c.regs[c.logdev][m.addr] = v;
            break;
        }
    }
}

u8 model_read(u16 port)
{
    card_model &m = model;
    // Reads as an empty bus would: 0xff from a port the cards were not told about, or from one
    // below answers_from.
    if (port != m.rdp || port < m.answers_from)
        return 0xff;
    if (m.addr == 0x01) {
        // Two reads make one bit: reads 0 and 1 belong to bit 0, reads 2 and 3 to bit 1. The first
        // read settles who drives the bus, and the second repeats that result as 0xaa.
        unsigned int k = m.iso_reads / 2;
        bool first = !(m.iso_reads % 2);
        m.iso_reads++;
        // 64 identifier bits and 8 checksum bits; after them nothing drives the bus.
        if (k >= 72)
            return 0xff;
        if (first) {
            m.any_one = false;
            for (int i = 0; i < m.n; i++) {
                if (m.cards[i].state == card_state::isolation && ident_bit(m.cards[i], k))
                    m.any_one = true;
            }
            // A card with a 0 that sees another drive the bus drops out.
            for (int i = 0; i < m.n && m.any_one; i++) {
                if (m.cards[i].state == card_state::isolation && !ident_bit(m.cards[i], k))
                    m.cards[i].state = card_state::sleep;
            }
            return m.any_one ? 0x55 : 0xff;
        }
        return m.any_one ? 0xaa : 0xff;
    }
    // Select numbers are unique and a wake puts the others to sleep, so the first card found in
    // config is the one addressed.
    for (int i = 0; i < m.n; i++) {
        sim_card &c = m.cards[i];
        if (c.state != card_state::config)
            continue;
        unsigned int total = 9 + c.len;
        switch (m.addr) {
        case 0x04: {
            if (c.rpos >= total)
                return 0xff;
            // The identifier and checksum come first, then the resource data, in one continuous
            // stream. Each read moves on by one byte, and a wake rewinds it.
            unsigned int p = c.rpos++;
            return p < 9 ? c.ident[p] : c.data[p - 9];
        }
        case 0x05:
            // Not ready past the end, which makes isapnp_peek run into its timeout instead of
            // reading on.
            return c.rpos < total ? 1 : 0;
        case 0x06:
            return c.csn;
        case 0x07:
            return c.logdev;
        default:
            return c.logdev < MAX_LOGDEVS ? c.regs[c.logdev][m.addr] : 0xff;
        }
    }
    return 0xff;
}

const struct isapnp_port_ops model_ops = { model_write, model_read };


// Checksum over the first 8 bytes, taken bit by bit in the order ident_bit sends them, which is
// also the order in which isapnp_isolate receives them.
u8 lfsr_checksum(const u8 *ident)
{
    u8 sum = 0x6a;
    for (int k = 0; k < 64; k++) {
        int bit = (ident[k / 8] >> (k % 8)) & 1;
        sum = (u8)(((((sum ^ (sum >> 1)) & 1) ^ bit) << 7) | (sum >> 1));
    }
    return sum;
}

void add_card(const char *vendor, u32 serial, const u8 *data, unsigned int len)
{
    // The slot is taken without a bounds check, so a test may add at most MAX_CARDS cards after
    // reset_model.
    sim_card &c = model.cards[model.n++];
    memset(&c, 0, sizeof(c));
    pnp_test_eisa_id(c.ident, vendor);
    // Lowest byte first, as isapnp_build_device_list reads it: 0x0badcafe is stored as fe ca ad
    // 0b.
    for (int i = 0; i < 4; i++)
        c.ident[4 + i] = (u8)(serial >> (8 * i));
    // Depends on the ID and serial bytes, so both must already be in place.
    c.ident[8] = lfsr_checksum(c.ident);
    c.data = data;
    c.len = len;
    for (auto &ld : c.regs) {
        // Both DMA registers start at 4, the value isapnp_get_resources reports as a disabled
        // channel; zero would read as channel 0.
        ld[0x74] = 4;
        ld[0x75] = 4;
    }
}

// With answers_from at 0 the cards are heard on any port they are given.
void reset_model(u16 answers_from = 0)
{
    memset(&model, 0, sizeof(model));
    model.answers_from = answers_from;
}

// Resource data builder: items appended, the end tag's byte making the sum
// of all bytes zero.
struct stream {
    u8 b[256];
    unsigned int n;
    // Appends its arguments in order, each cut to a byte. Nothing checks the 256-byte limit, and n
    // has to be 0 before the first item.
    template <typename... T>
    stream &bytes(T... v)
    {
        ((b[n++] = (u8)v), ...);
        return *this;
    }
    // Appends tag and ID, and the flag byte when extra is not negative. The tag's low three bits
    // must give the length: 0x15 announces the four ID bytes and one more, 0x1c the ID alone.
    stream &id(int tag, const char *eisa, int extra = -1)
    {
        b[n++] = (u8)tag;
        pnp_test_eisa_id(b + n, eisa);
        n += 4;
        if (extra >= 0)
            b[n++] = (u8)extra;
        return *this;
    }
    stream &ansi(const char *s)
    {
        unsigned int len = (unsigned int)strlen(s);
        // A large item: the tag is followed by a 16-bit length, low byte first, and then the text
        // without its terminator.
        bytes(0x82, len & 0xff, len >> 8);
        memcpy(b + n, s, len);
        n += len;
        return *this;
    }
    stream &end()
    {
        // Starts from the end tag itself, which is summed too. If the items add up to 0x10, the
        // sum is 0x89 and the check byte 0x77, and together they make 0x100, which is 0 in a byte.
        u8 sum = 0x79;
        for (unsigned int i = 0; i < n; i++)
            sum = (u8)(sum + b[i]);
        return bytes(0x79, (u8)-sum);
    }
};

stream card_a, card_b;

void build_streams()
{
    // The streams are rebuilt from the start for each test. Card A's name carries trailing spaces
    // on purpose, as the first test expects them to be dropped.
    card_a.n = 0;
    card_a.bytes(0x0a, 0x10, 0x20)                          // version 1.0, product 0x20
        .ansi("Tovra Model Card A   ")
        .id(0x15, "TVR0001", 0x01)                              // logical device 0
        .id(0x1c, "PNPb02f")
        .bytes(0x47, 0x01, 0x20, 0x02, 0x80, 0x02, 0x20, 0x10)      // I/O 0x220-0x280/0x20, 16
        .bytes(0x23, 0xa0, 0x04, 0x01)                      // IRQ 5, 7, 10, high edge
        .bytes(0x2a, 0x02, 0x00)                            // DMA 1
        .id(0x16, "TVR0002", 0x00).bytes(0x00)              // logical device 1 (6 bytes)
        .ansi("Game port")
        .bytes(0x4b, 0x01, 0x02, 0x01)                      // fixed I/O 0x201, 1
        .end();
    card_b.n = 0;
    // Card B has no name item, so its name must stay empty.
    card_b.id(0x15, "TVR0011", 0x00)
        .bytes(0x31, 0x00)                                  // dependent set, preferred
        .bytes(0x4b, 0x00, 0x03, 0x08)                      // fixed I/O 0x300, 8
        .bytes(0x30)                                        // dependent set, acceptable
        .bytes(0x4b, 0x10, 0x03, 0x08)
        .bytes(0x38)                                        // end of the sets
        .id(0x1c, "PNP0001").id(0x1c, "PNP0002").id(0x1c, "PNP0003").id(0x1c, "PNP0004")
        .id(0x1c, "PNP0005")                                    // a fifth: skipped
        .id(0x14, "TVR00ff")                                    // length 4: skip what follows
        .bytes(0x4b, 0x20, 0x03, 0x08)
        .id(0x15, "TVR0012", 0x00)
        .bytes(0x22, 0x08, 0x00)                            // IRQ 3, no information byte
        .end();
}

// The card that wins the isolation: the first bit on which two serial
// identifiers differ goes to the card with a 1.
int winner(const sim_card &a, const sim_card &b)
{
    // Returns 0 or 1 as an index into the pair. The checksum bits are compared too, and identical
    // identifiers give 0.
    for (unsigned int k = 0; k < 72; k++) {
        if (ident_bit(a, k) != ident_bit(b, k))
            return ident_bit(a, k) ? 0 : 1;
    }
    return 0;
}

// The scan as start-up runs it, against the model.
int scan()
{
    isapnp_port_hook = &model_ops;
    int csns = isapnp_isolate();
    // A failed isolation returns -1, but the count has to be 0 so that no csn is accepted.
    isapnp_csn_count = csns < 0 ? 0 : csns;
    if (csns > 0) {
        isapnp_build_device_list();
        isapnp_proc_init();
    }
    return csns;
}

void unscan()
{
    struct pnp_card *card, *tmp;
    // The safe form of the loop is needed because pnp_remove_card takes the current card off this
    // list.
    list_for_each_entry_safe(card, tmp, &isapnp_protocol.cards, protocol_list) {
        proc_remove(card->procdir);
        card->procdir = nullptr;
        struct pnp_dev *dev;
        // The card's directory has just been removed together with the entries in it, so the
        // devices must not keep pointers to them when the card is removed.
        list_for_each_entry(dev, &card->devices, card_list)
            dev->procent = nullptr;
        pnp_remove_card(card);
    }
    isapnp_csn_count = 0;
    isapnp_release_rdp();
    // Ends the redirection, so later port access no longer reaches the model.
    isapnp_port_hook = nullptr;
}

// Looks up by select number, since the arbitration and not the order of add_card decides which
// card gets which.
struct pnp_card *card_numbered(int csn)
{
    struct pnp_card *card;
    list_for_each_entry(card, &isapnp_protocol.cards, protocol_list) {
        if (card->number == csn)
            return card;
    }
    return nullptr;
}

struct pnp_dev *device_numbered(struct pnp_card *card, unsigned int n)
{
    struct pnp_dev *dev;
    list_for_each_entry(dev, &card->devices, card_list) {
        if (dev->number == n)
            return dev;
    }
    return nullptr;
}

int count_ids(struct pnp_dev *dev)
{
    int n = 0;
    for (struct pnp_id *id = dev->id; id; id = id->next)
        n++;
    return n;
}

bool protocol_ready()
{
    // Registered at start-up unless "noisapnp" kept it off.
    struct pnp_protocol *p;
    list_for_each_entry(p, &pnp_protocols, protocol_list) {
        if (p == &isapnp_protocol)
            return true;
    }
    return false;
}

} // namespace

KTEST(isapnp, isolation_numbers_cards_and_reads_their_devices)
{
    // Without a registered protocol there is nothing to scan into, and the test ends without a
    // failure.
    if (!protocol_ready())
        return;
    // Cards found at start-up would share the list and the numbers 1 and 2 with the modelled ones.
    KASSERT(list_empty(&isapnp_protocol.cards), "cards left from start-up");
    build_streams();
    reset_model();
    add_card("TVR1234", 0x0badcafe, card_a.b, card_a.n);
    add_card("TVR5678", 0x13572468, card_b.b, card_b.n);
    int first = winner(model.cards[0], model.cards[1]);

    KEXPECT_EQ(scan(), 2);
    KEXPECT_EQ(model.cards[first].csn, 1);
    // With two cards, 1 - first is the index of the one that lost the first round.
    KEXPECT_EQ(model.cards[1 - first].csn, 2);
    KEXPECT(model.rdps_tried[0] == 0x213, "first port %#x", model.rdps_tried[0]);
    for (int i = 0; i < model.n; i++)
        KEXPECT(model.cards[i].state == card_state::wait_for_key, "card %d left awake", i);

    struct pnp_card *a = card_numbered(model.cards[0].csn);
    struct pnp_card *b = card_numbered(model.cards[1].csn);
    KASSERT(a && b);
    KEXPECT(compare_pnp_id(a->id, "TVR1234"));
    KEXPECT(compare_pnp_id(b->id, "TVR5678"));
    KEXPECT_EQ(a->serial, 0x0badcafeu);
    KEXPECT_EQ(a->pnpver, 0x10);
    KEXPECT_EQ(a->productver, 0x20);
    KEXPECT(strcmp(a->name, "Tovra Model Card A") == 0, "name \"%s\"", a->name);
    KEXPECT_EQ(a->checksum, 0);
    KEXPECT_EQ(b->checksum, 0);
    KEXPECT_EQ(b->name[0], 0);

    // Card A: two devices, IDs, names and options.
    struct pnp_dev *a0 = device_numbered(a, 0), *a1 = device_numbered(a, 1);
    KASSERT(a0 && a1);
    KEXPECT(compare_pnp_id(a0->id, "TVR0001") && compare_pnp_id(a0->id, "PNPb02f"));
    KEXPECT_EQ(count_ids(a0), 2);
    KEXPECT(compare_pnp_id(a1->id, "TVR0002"));
    KEXPECT(strcmp(a1->name, "Game port") == 0, "name \"%s\"", a1->name);
    KEXPECT_EQ(a0->capabilities & 0x0f, 0x0f);
    KEXPECT(pnp_possible_config(a0, IORESOURCE_IO, 0x220, 16));
    KEXPECT(pnp_possible_config(a0, IORESOURCE_IRQ, 10, 1));
    // The mask bytes 0xa0 and 0x04 form 0x04a0, which has bits 5, 7 and 10 set, so IRQ 9 has to be
    // refused.
    KEXPECT(!pnp_possible_config(a0, IORESOURCE_IRQ, 9, 1));
    KEXPECT(pnp_possible_config(a0, IORESOURCE_DMA, 1, 1));
    KEXPECT(pnp_possible_config(a1, IORESOURCE_IO, 0x201, 1));

    // Card B: two dependent sets, four compatible IDs of five, the device
    // item of length 4 and what follows it skipped.
    struct pnp_dev *b0 = device_numbered(b, 0), *b1 = device_numbered(b, 1);
    KASSERT(b0 && b1);
    KEXPECT(!device_numbered(b, 2));
    // The device's own ID and the four compatible IDs that are kept.
    KEXPECT_EQ(count_ids(b0), 5);
    KEXPECT(!compare_pnp_id(b0->id, "PNP0005"));
    KEXPECT_EQ(b0->num_dependent_sets, 2u);
    // The 0x320 range follows the device item of length 4, so it must end up on neither the device
    // before it nor the one after it.
    KEXPECT(!pnp_possible_config(b0, IORESOURCE_IO, 0x320, 8));
    KEXPECT(!pnp_possible_config(b1, IORESOURCE_IO, 0x320, 8));
    KEXPECT(compare_pnp_id(b1->id, "TVR0012"));
    KEXPECT(pnp_possible_config(b1, IORESOURCE_IRQ, 3, 1));

    // On the bus under the protocol's number, card and device numbers.
    {
        // The block ends the mount's lifetime before unscan removes the devices seen through it.
        ktest_fs::mounted_fs sys("/ktest_isapnp_sys", "sysfs");
        KASSERT(sys.ok());
        char path[96];
        snprintf(path, sizeof(path), "/ktest_isapnp_sys/bus/pnp/devices/%02x:%02x.%02x",
                 isapnp_protocol.number, b->number, 1);
        struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
        KEXPECT(!IS_ERR(f), "%s: %ld", path, IS_ERR(f) ? PTR_ERR(f) : 0);
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        char id[32] = {};
        snprintf(path, sizeof(path), "/ktest_isapnp_sys/bus/pnp/devices/%02x:%02x.%02x/id",
                 isapnp_protocol.number, a->number, 0);
        // One byte less than the zeroed buffer is read, so the text stays terminated for the
        // comparison and the message.
        KEXPECT(ktest_fs::path_io(path, O_RDONLY, id, sizeof(id) - 1) > 0, "%s", path);
        KEXPECT(strncmp(id, "TVR0001\nPNPb02f\n", 16) == 0, "\"%s\"", id);
    }
    unscan();
}

KTEST(isapnp, activation_programs_the_registers)
{
    if (!protocol_ready())
        return;
    build_streams();
    reset_model();
    add_card("TVR1234", 0x0badcafe, card_a.b, card_a.n);
    KASSERT(scan() == 1);
    struct pnp_dev *dev = device_numbered(card_numbered(1), 0);
    KASSERT(dev);
    // Points straight at the model's registers for logical device 0, so the checks below see what
    // was written to the card and not what the kernel remembers.
    u8 *regs = model.cards[0].regs[0];

    KEXPECT_EQ(pnp_activate_dev(dev), 0);
    KEXPECT(dev->active);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    struct resource *dma = pnp_get_resource(dev, IORESOURCE_DMA, 0);
    KASSERT(io && irq && dma);
    KEXPECT_EQ(regs[0x30], 1);
    KEXPECT_EQ(regs[0x60] << 8 | regs[0x61], (int)io->start);
    KEXPECT_EQ(regs[0x70], irq->start == 2 ? 9 : (int)irq->start);
    KEXPECT_EQ(regs[0x74], (int)dma->start);
    // Still the 4 from add_card: isapnp_set_resources writes only the channels the device has been
    // given.
    KEXPECT_EQ(regs[0x75], 4);          // no second channel: untouched
    KEXPECT_EQ(regs[0x62] | regs[0x63], 0);

    // Read back from the card: the same ranges, the absent ones disabled.
    resource_size_t io_start = io->start, irq_nr = irq->start, dma_nr = dma->start;
    KEXPECT_EQ(dev->protocol->get(dev), 0);
    io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KASSERT(io);
    KEXPECT_EQ(io->start, io_start);
    KEXPECT(!(io->flags & IORESOURCE_DISABLED));
    struct resource *io1 = pnp_get_resource(dev, IORESOURCE_IO, 1);
    // The second port pair reads as 0, which comes back as an entry marked disabled and not as a
    // missing one.
    KEXPECT(io1 && (io1->flags & IORESOURCE_DISABLED));
    irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    KEXPECT(irq && irq->start == irq_nr);
    dma = pnp_get_resource(dev, IORESOURCE_DMA, 0);
    KEXPECT(dma && dma->start == dma_nr);
    struct resource *dma1 = pnp_get_resource(dev, IORESOURCE_DMA, 1);
    KEXPECT(dma1 && (dma1->flags & IORESOURCE_DISABLED));

    // The register file through /proc: 256 bytes, cut at the end.
    {
        ktest_fs::mounted_fs proc("/ktest_isapnp_proc", "proc");
        KASSERT(proc.ok());
        // Gives the last 16 registers distinct values, so that a read from a wrong offset shows.
        for (int i = 0xf0; i < 0x100; i++)
            regs[i] = (u8)(i ^ 0x5a);
        char path[64];
        snprintf(path, sizeof(path), "/ktest_isapnp_proc/bus/isapnp/%02x/%02x", 1, 0);
        struct file *f = filp_open(path, O_RDONLY, 0);
        KASSERT(!IS_ERR(f), "%s", path);
        u8 buf[100];
        // 100 bytes from offset 250 would run past the 256 registers; just the 6 from 250 to 255
        // may come back.
        loff_t pos = 250;
        ssize_t r;
        {
            ktest_fs::kernel_ds ds;
            r = vfs_read(f, as_user_ptr((char *)buf), sizeof(buf), &pos);
        }
        KEXPECT_EQ(r, 6);
        for (int i = 0; i < 6 && r == 6; i++)
            KEXPECT_EQ(buf[i], (u8)((250 + i) ^ 0x5a), "register %#x", 250 + i);
        pos = 0x60;
        {
            ktest_fs::kernel_ds ds;
            r = vfs_read(f, as_user_ptr((char *)buf), 2, &pos);
        }
        KEXPECT_EQ(r, 2);
        KEXPECT_EQ(buf[0] << 8 | buf[1], (int)io_start);
        pos = 256;
        {
            ktest_fs::kernel_ds ds;
            r = vfs_read(f, as_user_ptr((char *)buf), 1, &pos);
        }
        KEXPECT_EQ(r, 0);
        filp_close(f, nullptr);
        // The last release of a file can be deferred, so it is forced here, before the mount goes
        // away at the end of the block.
        flush_delayed_fput();
    }

    KEXPECT_EQ(pnp_disable_dev(dev), 0);
    KEXPECT_EQ(regs[0x30], 0);
    KEXPECT(!dev->active);
    // Called directly on the protocol, the second disable is refused because dev->active is
    // already 0.
    KEXPECT_EQ(dev->protocol->disable(dev), -EINVAL);
    for (int i = 0; i < model.n; i++)
        KEXPECT(model.cards[i].state == card_state::wait_for_key);
    unscan();
}

KTEST(isapnp, isolation_moves_the_read_port_and_refuses_a_zero_checksum)
{
    if (!protocol_ready())
        return;
    build_streams();
    // No card is heard below 0x390: the port moves up in steps of 0x20,
    // passing over 0x280-0x380.
    reset_model(0x390);
    add_card("TVR1234", 0x0badcafe, card_a.b, card_a.n);
    KEXPECT_EQ(scan(), 1);
    // 0x213 to 0x273 are silent and 0x293 to 0x373 are passed over, so 0x393 is the first port on
    // which the card is heard.
    KEXPECT_EQ(isapnp_rdp, 0x393);
    for (int i = 0; i < model.n_rdps; i++)
        KEXPECT(model.rdps_tried[i] < 0x280 || model.rdps_tried[i] > 0x383, "port %#x tried",
                model.rdps_tried[i]);
    // No exact count is expected, because ports already reserved by others are skipped and never
    // reach the model.
    KEXPECT(model.n_rdps >= 2);
    unscan();

    // A serial identifier whose isolation checksum is 0 is never taken.
    u32 serial = 0;
    // Ends within 256 rounds: each value of the serial's lowest byte leads to a different
    // checksum, so exactly one of them gives 0.
    for (;; serial++) {
        reset_model();
        add_card("TVR1234", serial, card_a.b, card_a.n);
        if (model.cards[0].ident[8] == 0)
            break;
    }
    // The card answers on each port but is refused, so the isolation moves on until no port is
    // left.
    KEXPECT_EQ(scan(), -1);
    KEXPECT_EQ(model.cards[0].csn, 0);
    KEXPECT(list_empty(&isapnp_protocol.cards));
    unscan();

    // Configuration sequences refuse numbers out of range and hold nothing.
    reset_model();
    add_card("TVR1234", 0x0badcafe, card_a.b, card_a.n);
    KASSERT(scan() == 1);
    // With one card numbered, these are a csn below the range, one above the count, a logical
    // device above 10 and a negative csn.
    const int bad[][2] = { { 0, 0 }, { 2, 0 }, { 1, 11 }, { -1, 0 } };
    for (auto &c : bad)
        KEXPECT_EQ(isapnp_cfg_begin(c[0], c[1]), -EINVAL, "csn %d logdev %d", c[0], c[1]);
    // Had a refused call kept the mutex, this one would block. A logdev of -1 is accepted and
    // leaves the device unselected.
    KEXPECT_EQ(isapnp_cfg_begin(1, -1), 0);
    KEXPECT_EQ(isapnp_read_byte(0x06), 1);
    KEXPECT_EQ(isapnp_cfg_end(), 0);
    unscan();
}

KTEST(isapnp, lookups_by_isa_id_words)
{
    if (!protocol_ready())
        return;
    build_streams();
    reset_model();
    add_card("TVR1234", 0x0badcafe, card_a.b, card_a.n);
    add_card("TVR5678", 0x13572468, card_b.b, card_b.n);
    KASSERT(scan() == 2);
    KEXPECT(isapnp_present());
    // Splits an ID into the two words the lookups take, each with its first byte low;
    // pnp_convert_id turns them back into the string.
    auto words = [](const char *id, unsigned short *vendor, unsigned short *device) {
        u8 p[4];
        pnp_test_eisa_id(p, id);
        *vendor = (unsigned short)(p[0] | p[1] << 8);
        *device = (unsigned short)(p[2] | p[3] << 8);
    };
    unsigned short v, d;
    words("TVR5678", &v, &d);
    struct pnp_card *b = pnp_find_card(v, d, nullptr);
    KASSERT(b);
    KEXPECT(compare_pnp_id(b->id, "TVR5678"));
    // The search goes on after b, and no other card carries this ID.
    KEXPECT(pnp_find_card(v, d, b) == nullptr);
    words("TVR1234", &v, &d);
    struct pnp_card *a = pnp_find_card(v, d, nullptr);
    KASSERT(a && a != b);

    words("TVR0002", &v, &d);
    struct pnp_dev *a1 = pnp_find_dev(a, v, d, nullptr);
    KEXPECT(a1 && a1->number == 1);
    KEXPECT(pnp_find_dev(b, v, d, nullptr) == nullptr);
    KEXPECT(pnp_find_dev(nullptr, v, d, nullptr) == a1);
    // A `from` of another card ends the search.
    KEXPECT(pnp_find_dev(b, v, d, a1) == nullptr);
    // A compatible ID of card B's first device, so the lookup has to go through the whole ID list
    // and not just the device's own ID.
    words("PNP0003", &v, &d);
    struct pnp_dev *b0 = pnp_find_dev(b, v, d, nullptr);
    KEXPECT(b0 && b0->number == 0);
    // The "any" words match the first card after `from`.
    KEXPECT(pnp_find_card(0xffff, 0xffff, nullptr) != nullptr);
    unscan();
    KEXPECT(!isapnp_present());
}
