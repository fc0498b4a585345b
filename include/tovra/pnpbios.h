#pragma once
// The plug-and-play BIOS: the firmware's installation structure, its device
// nodes and the answers of its calls, as the firmware lays them out.
#include <tovra/types.h>


// Segments of the calls: 32-bit thunk, BIOS code, BIOS data and the two
// transfer segments over the caller's buffers.
#define PNP_CS32 0x90
#define PNP_CS16 0x98
#define PNP_DS 0xa0
#define PNP_TS1 0xa8
#define PNP_TS2 0xb0
#define GDT_ENTRY_PNPBIOS_BASE 18
// A fault with one of the code segments loaded came from inside the BIOS.
#define SEGMENT_IS_PNP_CODE(x) (((x) & 0xf4) == PNP_CS32)

// Statuses the firmware returns.
#define PNP_SUCCESS 0x00
#define PNP_NOT_SET_STATICALLY 0x7f
#define PNP_UNKNOWN_FUNCTION 0x81
#define PNP_FUNCTION_NOT_SUPPORTED 0x82
#define PNP_INVALID_HANDLE 0x83
#define PNP_BAD_PARAMETER 0x84
#define PNP_SET_FAILED 0x85
#define PNP_EVENTS_NOT_PENDING 0x86
#define PNP_SYSTEM_NOT_DOCKED 0x87
#define PNP_NO_ISA_PNP_CARDS 0x88
#define PNP_UNABLE_TO_DETERMINE_DOCK_CAPABILITIES 0x89
#define PNP_CONFIG_CHANGE_FAILED_NO_BATTERY 0x8a
#define PNP_CONFIG_CHANGE_FAILED_RESOURCE_CONFLICT 0x8b
#define PNP_BUFFER_TOO_SMALL 0x8c
#define PNP_USE_ESCD_SUPPORT 0x8d
#define PNP_MESSAGE_NOT_SUPPORTED 0x8e
#define PNP_HARDWARE_ERROR 0x8f

// Node attributes.
#define PNPBIOS_NO_DISABLE 0x0001
#define PNPBIOS_NO_CONFIG 0x0002
#define PNPBIOS_REMOVABLE 0x0040
#define PNPBIOS_DYNAMIC 0x0080

#define PNPMODE_STATIC 1        // the configuration used at next boot
#define PNPMODE_DYNAMIC 0       // the current configuration

#define PNP_EISA_ID_MASK 0x7fffffff

extern "C" {

union pnp_bios_install_struct {
    struct {
        u32 signature;          // "$PnP"
        u8 version;             // BCD
        u8 length;              // bytes the checksum covers
        u16 control;
        u8 checksum;
        u32 eventflag;          // physical
        u16 rmoffset;
        u16 rmcseg;
        u16 pm16offset;
        u32 pm16cseg;           // physical base of the 16-bit code
        u32 deviceID;
        u16 rmdseg;
        u32 pm16dseg;           // physical base of the data
    } __attribute__((packed)) fields;
    char chars[0x21];
};
static_assert(sizeof(union pnp_bios_install_struct) == 0x21);
static_assert(__builtin_offsetof(union pnp_bios_install_struct, fields.checksum) == 8);
static_assert(__builtin_offsetof(union pnp_bios_install_struct, fields.pm16offset) == 17);
static_assert(__builtin_offsetof(union pnp_bios_install_struct, fields.pm16cseg) == 19);
static_assert(__builtin_offsetof(union pnp_bios_install_struct, fields.pm16dseg) == 29);

struct pnp_bios_node {
    u16 size;                   // the whole node
    u8 handle;
    u32 eisa_id;
    u8 type_code[3];
    u16 flags;
    u8 data[];                  // allocated resources, options, compatible IDs
} __attribute__((packed));
static_assert(sizeof(struct pnp_bios_node) == 12);
static_assert(__builtin_offsetof(struct pnp_bios_node, flags) == 10);

struct pnp_dev_node_info {
    u16 no_nodes;               // only the low byte counts
    u16 max_node_size;
} __attribute__((packed));
static_assert(sizeof(struct pnp_dev_node_info) == 4);

struct pnp_docking_station_info {
    u32 location_id;
    u32 serial;
    u16 capabilities;
} __attribute__((packed));
static_assert(sizeof(struct pnp_docking_station_info) == 10);

struct pnp_isa_config_struc {
    u8 revision;
    u8 no_csns;
    u16 isa_rd_data_port;
    u16 reserved;
} __attribute__((packed));
static_assert(sizeof(struct pnp_isa_config_struc) == 6);

struct escd_info_struc {
    u16 min_escd_write_size;
    u16 escd_size;
    u32 nv_storage_base;
} __attribute__((packed));
static_assert(sizeof(struct escd_info_struc) == 8);

// Whether an installation structure was found.
int pnp_bios_present(void);

// Each returns the firmware's status (PNP_FUNCTION_NOT_SUPPORTED without a
// structure or after the firmware faulted). Never sleeps; interrupts are
// off inside.
int pnp_bios_dev_node_info(struct pnp_dev_node_info *data);
// *nodenum: the node to read, on return the next one (0xff after the
// last). boot: the configuration used at next boot instead of the current.
int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_dock_station_info(struct pnp_docking_station_info *data);
int pnp_bios_get_stat_res(char *info);
int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data);
int pnp_bios_escd_info(struct escd_info_struc *data);
int pnp_bios_read_escd(char *data, u32 nvram_base);

extern u32 pnp_bios_is_utter_crap;
extern u32 pnp_bios_fault_esp;
extern u32 pnp_bios_fault_eip;
}
