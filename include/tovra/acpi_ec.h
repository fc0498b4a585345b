#pragma once
// The embedded controller: a microcontroller behind a data port and a
// command/status port with a 256-byte address space, which AML reads and
// writes through operation regions of the EC space, and which raises a GPE
// when it has an event for the host to query.
#include <acpi/acpi_bus.h>
#include <acpi/actbl.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>

// Status register bits (read from the command port).
#define ACPI_EC_FLAG_OBF 0x01    // output buffer full
#define ACPI_EC_FLAG_IBF 0x02    // input buffer full
#define ACPI_EC_FLAG_CMD 0x08    // the last write was a command
#define ACPI_EC_FLAG_BURST 0x10  // burst mode
#define ACPI_EC_FLAG_SCI 0x20    // an event is pending

// Commands (written to the command port).
#define ACPI_EC_COMMAND_READ 0x80
#define ACPI_EC_COMMAND_WRITE 0x81
#define ACPI_EC_BURST_ENABLE 0x82
#define ACPI_EC_BURST_DISABLE 0x83
#define ACPI_EC_COMMAND_QUERY 0x84

// Bit numbers of acpi_ec.flags.
#define EC_FLAGS_QUERY_PENDING 0
#define EC_FLAGS_GPE_STORM 1
#define EC_FLAGS_HANDLERS_INSTALLED 2
#define EC_FLAGS_BLOCKED 3

// Bits of transaction.flags.
#define ACPI_EC_COMMAND_POLL 0x01      // the command was sent
#define ACPI_EC_COMMAND_COMPLETE 0x02

// The ECDT: the EC's ports and GPE before the namespace is there.
#define ACPI_SIG_ECDT "ECDT"
struct acpi_table_ecdt {
    struct acpi_table_header header;
    struct acpi_generic_address control;
    struct acpi_generic_address data;
    u32 uid;
    u8 gpe;
    char id[1];  // the EC's namespace path, NUL-terminated
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_ecdt) == 66, "ECDT layout");

extern "C" {

struct transaction {
    const u8 *wdata;
    u8 *rdata;
    unsigned short irq_count;  // GPEs that found nothing to do and no event
    u8 command;
    u8 wi;
    u8 ri;
    u8 wlen;
    u8 rlen;
    u8 flags;
};

struct acpi_ec {
    acpi_handle handle;
    unsigned long gpe;
    unsigned long command_addr;
    unsigned long data_addr;
    unsigned long global_lock;
    unsigned long flags;
    struct mutex mutex;  // serialises transactions and guards `list`
    wait_queue_head_t wait;
    struct list_head list;
    struct transaction *curr;
    raw_spinlock_t lock;  // guards `curr` and the ports during a step
    bool data_region;     // the ports' regions were granted to the driver
    bool command_region;
};

typedef int (*acpi_ec_query_func)(void *data);

struct acpi_ec_query_handler {
    struct list_head node;
    acpi_ec_query_func func;
    acpi_handle handle;
    void *data;
    u8 query_bit;
};

extern struct acpi_ec *first_ec;
extern struct acpi_ec *boot_ec;
extern int EC_FLAGS_MSI;
extern int EC_FLAGS_VALIDATE_ECDT;
extern int EC_FLAGS_SKIP_DSDT_SCAN;
extern int EC_FLAGS_CLEAR_ON_RESUME;
extern unsigned int ec_delay;
extern unsigned int ec_storm_threshold;

int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len);
acpi_handle ec_get_handle(void);
int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
                              acpi_ec_query_func func, void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);

void acpi_ec_block_transactions(void);
void acpi_ec_unblock_transactions(void);
void acpi_ec_unblock_transactions_early(void);

int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);

acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                  u64 *value, void *handler_context, void *region_context);
u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data);

// The EC's port accesses, replaceable by a simulated controller; NULL (the
// default) reaches the ports themselves.
struct acpi_ec_io_ops {
    u8 (*read)(unsigned long port);
    void (*write)(unsigned long port, u8 value);
};
extern const struct acpi_ec_io_ops *acpi_ec_io;

// The boot EC as an ECDT describes it (the ECDT probe's work on a table
// found or handed in): 0, or -ENODEV when it cannot be used.
int acpi_ec_probe_ecdt_table(const struct acpi_table_ecdt *ecdt);

}  // extern "C"
