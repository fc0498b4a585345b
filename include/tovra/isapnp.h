#pragma once
// ISA plug-and-play: the cards' configuration registers reached through
// three fixed ports, for drivers that program a card themselves.
#include <tovra/types.h>
#include <tovra/pnp.h>

#define ISAPNP_ADDRESS 0x279            // write only: selects a register
#define ISAPNP_WRDATA 0xa79             // write only: writes the selected register
#define ISAPNP_RDP_MIN 0x203            // the relocatable read-data port's range
#define ISAPNP_RDP_MAX 0x3ff

#define ISAPNP_CFG_ACTIVATE 0x30
#define ISAPNP_CFG_MEM 0x40             // + 8 * i, i = 0..3
#define ISAPNP_CFG_PORT 0x60            // + 2 * i, i = 0..7
#define ISAPNP_CFG_IRQ 0x70             // + 2 * i, i = 0..1
#define ISAPNP_CFG_DMA 0x74             // + i, i = 0..1

extern "C" {

// Where the configuration ports' reads and writes go: the CPU's ports
// unless a test put a model of cards in their place.
struct isapnp_port_ops {
    void (*write)(u16 port, u8 value);
    u8 (*read)(u16 port);
};
extern const struct isapnp_port_ops *isapnp_port_hook;

extern int isapnp_rdp;
extern int isapnp_csn_count;
extern struct pnp_protocol isapnp_protocol;

// May sleep. A configuration sequence on card csn, its logical device
// logdev selected when logdev >= 0; -EINVAL (nothing held) for a CSN
// outside 1..isapnp_csn_count or logdev above 10. Ends with isapnp_cfg_end.
int isapnp_cfg_begin(int csn, int logdev);
int isapnp_cfg_end(void);
unsigned char isapnp_read_byte(unsigned char idx);
void isapnp_write_byte(unsigned char idx, unsigned char val);
int isapnp_present(void);

// Lookups by the 16-bit ISA vendor and device words; 0xffff, 0xffff is
// any ID. NULL when none follows `from`.
struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device,
                               struct pnp_card *from);
struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor,
                             unsigned short function, struct pnp_dev *from);
}
