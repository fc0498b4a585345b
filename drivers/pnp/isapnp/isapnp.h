#pragma once
// Inside ISA plug-and-play: the byte reader the resource-data parser uses,
// and the scan a test repeats against a model of cards.
#include <tovra/isapnp.h>

extern "C" {

// Sum of every resource-data byte read since it was last cleared.
extern u8 isapnp_checksum_value;

// The card's next n resource-data bytes into buf (skipped when buf is
// null); a byte the card does not make ready in time reads as 0xff and is
// not summed, and the card counts as silent until the next is woken.
void isapnp_peek(unsigned char *buf, int n);
// Bytes the parser still takes from the current card: a card that streams
// data without end is cut off there.
#define ISAPNP_CARD_BYTES 16384

// Reads the card's items after its serial identifier: version, name,
// logical devices with their IDs and options.
void isapnp_parse_resource_map(struct pnp_card *card);
// An identifier string of *size bytes into name (at most 49 kept, trailing
// spaces dropped); *size is left with the bytes still to skip.
void isapnp_parse_name(char *name, unsigned short *size);
// The card's logical devices, from the first device's ID item of size
// bytes to the end item; always 1: the card's data is done.
int isapnp_create_device(struct pnp_card *card, unsigned short size);

// The isolation: the number of cards given a CSN, or -1 when no read-data
// port could be had. Leaves the cards waiting for the key.
int isapnp_isolate(void);
// Gives back the read-data port the isolation reserved.
void isapnp_release_rdp(void);
// Reads every card 1..isapnp_csn_count and adds it with its devices.
void isapnp_build_device_list(void);
void isapnp_proc_init(void);
}
