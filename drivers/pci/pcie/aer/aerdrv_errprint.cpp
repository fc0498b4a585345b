// AER messages: a function's error status decoded into bit names, layer,
// agent and the logged TLP header, from its own registers or from a
// snapshot firmware delivered. Portable: the host tests print through it.
#include <acpi/cper.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include "aerdrv.h"
#include <trace/events/ras.h>

extern "C" {

// The agent codes double as indexes into aer_agent_string, so both must keep the same order.
// Receiver has no mask because aer_get_agent_error falls back on it when nothing else matches.
#define AER_AGENT_RECEIVER    0
#define AER_AGENT_REQUESTER   1
#define AER_AGENT_COMPLETER   2
#define AER_AGENT_TRANSMITTER 3

// The correctable and uncorrectable registers give the same bit numbers to different errors: bit
// 12 is a replay timer timeout in one and a poisoned TLP in the other. A mask of 0 therefore keeps
// an agent or layer from being picked for the register it has no bits in.
#define AER_AGENT_REQUESTER_MASK(t) \
    (((t) == AER_CORRECTABLE) ? 0 : (PCI_ERR_UNC_COMP_TIME | PCI_ERR_UNC_UNSUP))
#define AER_AGENT_COMPLETER_MASK(t) (((t) == AER_CORRECTABLE) ? 0 : PCI_ERR_UNC_COMP_ABORT)
#define AER_AGENT_TRANSMITTER_MASK(t) \
    (((t) == AER_CORRECTABLE) ? (PCI_ERR_COR_REP_ROLL | PCI_ERR_COR_REP_TIMER) : 0)

// These codes index aer_error_layer. The transaction layer needs no mask, being the answer when
// the two lower layers do not match.
#define AER_PHYSICAL_LAYER_ERROR    0
#define AER_DATA_LINK_LAYER_ERROR   1
#define AER_TRANSACTION_LAYER_ERROR 2

#define AER_PHYSICAL_LAYER_ERROR_MASK(t) (((t) == AER_CORRECTABLE) ? PCI_ERR_COR_RCVR : 0)
#define AER_DATA_LINK_LAYER_ERROR_MASK(t) \
    (((t) == AER_CORRECTABLE) \
         ? (PCI_ERR_COR_BAD_TLP | PCI_ERR_COR_BAD_DLLP | PCI_ERR_COR_REP_ROLL | \
            PCI_ERR_COR_REP_TIMER) \
         : PCI_ERR_UNC_DLP)

// Indexed by the AER severity value, so the order is fixed by those codes; severity_name does the
// range check.
const char *const aer_error_severity_string[] = {
    "Uncorrected (Non-Fatal)",
    "Uncorrected (Fatal)",
    "Corrected",
};

const char *const aer_error_layer[] = {
    "Physical Layer",
    "Data Link Layer",
    "Transaction Layer",
};

// The index is the bit number in the status register, and a null entry marks a bit without a name.
const char *const aer_correctable_error_string[] = {
    "Receiver Error",           // bit 0
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "Bad TLP",                  // bit 6
    "Bad DLLP",                 // bit 7
    "RELAY_NUM Rollover",       // bit 8
    nullptr, nullptr, nullptr,
    "Replay Timer Timeout",     // bit 12
    "Advisory Non-Fatal",       // bit 13
};
// An entry dropped or added by mistake would shift every later name to the wrong bit; the size
// check catches that at build time.
static_assert(ARRAY_SIZE(aer_correctable_error_string) == 14);

const char *const aer_uncorrectable_error_string[] = {
    nullptr, nullptr, nullptr, nullptr,
    "Data Link Protocol",       // bit 4
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "Poisoned TLP",             // bit 12
    "Flow Control Protocol",    // bit 13
    "Completion Timeout",       // bit 14
    "Completer Abort",          // bit 15
    "Unexpected Completion",    // bit 16
    "Receiver Overflow",        // bit 17
    "Malformed TLP",            // bit 18
    "ECRC",                     // bit 19
    "Unsupported Request",      // bit 20
};
static_assert(ARRAY_SIZE(aer_uncorrectable_error_string) == 21);

const char *const aer_agent_string[] = {
    "Receiver ID",
    "Requester ID",
    "Completer ID",
    "Transmitter ID",
};

// A 2-bit severity of 3 comes from no caller; it names no table entry.
static const char *severity_name(unsigned int severity)
{
    return severity < ARRAY_SIZE(aer_error_severity_string) ? aer_error_severity_string[severity]
                                                            : "Unknown";
}

// The lowest layer wins when several bits are set: a correctable status of 0x41 (bits 0 and 6)
// gives the physical layer although Bad TLP is set too. The callers here pass the raw status, so
// masked bits take part in the choice.
int aer_get_layer_error(int severity, unsigned int status)
{
    if (status & AER_PHYSICAL_LAYER_ERROR_MASK(severity))
        return AER_PHYSICAL_LAYER_ERROR;
    if (status & AER_DATA_LINK_LAYER_ERROR_MASK(severity))
        return AER_DATA_LINK_LAYER_ERROR;
    return AER_TRANSACTION_LAYER_ERROR;
}

// The order of the tests decides mixed cases: an uncorrectable status of 0xc000 has Completion
// Timeout (bit 14) and Completer Abort (bit 15), and the completer is named. For correctable
// errors only the transmitter mask is non-zero.
int aer_get_agent_error(int severity, unsigned int status)
{
    if (status & AER_AGENT_COMPLETER_MASK(severity))
        return AER_AGENT_COMPLETER;
    if (status & AER_AGENT_REQUESTER_MASK(severity))
        return AER_AGENT_REQUESTER;
    if (status & AER_AGENT_TRANSMITTER_MASK(severity))
        return AER_AGENT_TRANSMITTER;
    return AER_AGENT_RECEIVER;
}

// Null stands both for a bit without a name and for one beyond the table, so a caller must supply
// its own text. Every severity other than AER_CORRECTABLE is looked up in the uncorrectable table.
const char *aer_error_bit_name(int severity, int bit)
{
    if (bit < 0)
        return nullptr;
    if (severity == AER_CORRECTABLE)
        return (size_t)bit < ARRAY_SIZE(aer_correctable_error_string)
                   ? aer_correctable_error_string[bit]
                   : nullptr;
    return (size_t)bit < ARRAY_SIZE(aer_uncorrectable_error_string)
               ? aer_uncorrectable_error_string[bit]
               : nullptr;
}

void aer_format_tlp_header(const struct aer_header_log_regs *t, char *buf, size_t size)
{
    const unsigned int dw[4] = {t->dw0, t->dw1, t->dw2, t->dw3};
    size_t at = 0;
    // snprintf returns the length it wanted to write, so after a truncation "at" can pass size;
    // testing it before each word keeps size - at from wrapping. A size of 0 leaves buf untouched.
    for (int i = 0; i < 4 && at < size; i++)
        at += (size_t)snprintf(buf + at, size - at, "%s%02x%02x%02x%02x", i ? " " : "",
                               dw[i] >> 24 & 0xff, dw[i] >> 16 & 0xff, dw[i] >> 8 & 0xff,
                               dw[i] & 0xff);
}

static void __print_tlp_header(struct pci_dev *dev, const struct aer_header_log_regs *t)
{
    // Four words of 8 digits, three spaces and the terminator make exactly 36 bytes.
    char buf[36];
    aer_format_tlp_header(t, buf, sizeof(buf));
    dev_err(&dev->dev, "  TLP Header: %s\n", buf);
}

// The first error pointer names a bit of the uncorrectable status only.
static void __aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
    // Masked bits are left out of this list although the status/mask line shows them: status
    // 0x00104000 with mask 0x00100000 lists bit 14 but not bit 20.
    const unsigned long status = info->status & ~info->mask;
    for (int i = 0; i < 32; i++) {
        if (!(status & (1UL << i)))
            continue;
        const char *first =
            info->severity != AER_CORRECTABLE && info->first_error == (unsigned int)i ? " (First)"
                                                                                      : "";
        if (const char *name = aer_error_bit_name(info->severity, i))
            dev_err(&dev->dev, "   [%2d] %-22s%s\n", i, name, first);
        else
            dev_err(&dev->dev, "   [%2d] Unknown Error Bit%s\n", i, first);
    }
}

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
    // Bus number in the high byte, devfn in the low one: bus 3, devfn 0x10 prints as 0310.
    const int id = ((dev->bus->number << 8) | dev->devfn);
    // With no status bit there is no layer or agent to derive, but the closing lines and the trace
    // event still follow.
    if (!info->status) {
        dev_err(&dev->dev,
                "PCIe Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
                severity_name(info->severity), id);
        goto out;
    }
    {
        // The extra block ends the scope of layer and agent before the label, since C++ does not
        // allow a goto to jump past their initialisation.
        const int layer = aer_get_layer_error(info->severity, info->status);
        const int agent = aer_get_agent_error(info->severity, info->status);
        dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=%s, id=%04x(%s)\n",
                severity_name(info->severity), aer_error_layer[layer], id,
                aer_agent_string[agent]);
        dev_err(&dev->dev, "  device [%04x:%04x] error status/mask=%08x/%08x\n", dev->vendor,
                dev->device, info->status, info->mask);
        __aer_print_error(dev, info);
        if (info->tlp_header_valid)
            __print_tlp_header(dev, &info->tlp);
    }
out:
    // Worth saying only when more than one device recorded an error; the id in info then tells
    // which of them this message belongs to.
    if (info->id && info->error_dev_num > 1 && info->id == (unsigned int)id)
        dev_err(&dev->dev, "  Error of this Agent(%04x) is reported first\n", id);
    trace_aer_event(dev_name(&dev->dev), info->status & ~info->mask, (u8)info->severity);
}

void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info)
{
    // The id is the one held in info, not one computed from dev as in aer_print_error.
    dev_info(&dev->dev, "AER: %s%s error received: id=%04x\n",
             info->multi_error_valid ? "Multiple " : "", severity_name(info->severity),
             info->id);
}

int cper_severity_to_aer(int cper_severity)
{
    switch (cper_severity) {
    case CPER_SEV_RECOVERABLE:
        return AER_NONFATAL;
    case CPER_SEV_FATAL:
        return AER_FATAL;
    // Anything that is neither recoverable nor fatal, informational records included, counts as
    // corrected.
    default:
        return AER_CORRECTABLE;
    }
}
EXPORT_SYMBOL_GPL(cper_severity_to_aer);

void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer)
{
    const int aer_severity = cper_severity_to_aer(cper_severity);
    u32 status, mask;
    const char *const *status_strs;
    unsigned int status_strs_size;
    // The severity selects one register pair and its name table together; from here on the status
    // must not be read against the other table.
    if (aer_severity == AER_CORRECTABLE) {
        status = aer->cor_status;
        mask = aer->cor_mask;
        status_strs = aer_correctable_error_string;
        status_strs_size = ARRAY_SIZE(aer_correctable_error_string);
    } else {
        status = aer->uncor_status;
        mask = aer->uncor_mask;
        status_strs = aer_uncorrectable_error_string;
        status_strs_size = ARRAY_SIZE(aer_uncorrectable_error_string);
    }
    // A logged header is printed only if an uncorrectable error from AER_LOG_TLP_MASKS is set;
    // otherwise the log words are not taken to belong to this error.
    const bool tlp_header_valid = aer_severity != AER_CORRECTABLE && (status & AER_LOG_TLP_MASKS);
    const int layer = aer_get_layer_error(aer_severity, status);
    const int agent = aer_get_agent_error(aer_severity, status);
    dev_err(&dev->dev, "aer_status: 0x%08x, aer_mask: 0x%08x\n", status, mask);
    cper_print_bits("", status, status_strs, status_strs_size);
    dev_err(&dev->dev, "aer_layer=%s, aer_agent=%s\n", aer_error_layer[layer],
            aer_agent_string[agent]);
    if (aer_severity != AER_CORRECTABLE)
        dev_err(&dev->dev, "aer_uncor_severity: 0x%08x\n", aer->uncor_severity);
    if (tlp_header_valid)
        __print_tlp_header(dev, &aer->header_log);
    // The text above shows the raw status, while the trace event gets only the unmasked bits, as
    // in aer_print_error.
    trace_aer_event(dev_name(&dev->dev), status & ~mask, (u8)aer_severity);
}

}  // extern "C"
