#pragma once
// Rows of the PCI fix-up table. Each file declares its rows with the
// DECLARE_PCI_FIXUP_* macros; the linker gathers them into one run per
// phase, and a run is called in the order its rows were declared.
#include <tovra/types.h>
#include <tovra/compiler.h>

struct pci_dev;

// Fix-up phases, in the order of the runs.
enum pci_fixup_pass {
    pci_fixup_early,        // header type, class and revision known, BARs not read
    pci_fixup_header,       // BARs read, capabilities not yet set up
    pci_fixup_final,        // the device is made visible to drivers
    pci_fixup_enable,       // a driver enables the device
    pci_fixup_resume,
    pci_fixup_suspend,
    pci_fixup_resume_early,
    pci_fixup_nr_passes,
};

// 0xffff in vendor or device and 0xffffffff in class_ match anything.
struct pci_fixup {
    u16 vendor;
    u16 device;
    u32 class_;                 // compared with the 24-bit class >> class_shift
    unsigned int class_shift;
    void (*hook)(struct pci_dev *dev);
};
static_assert(sizeof(struct pci_fixup) == 16);

constexpr u16 PCI_FIXUP_ANY_ID = 0xffff;
constexpr u32 PCI_FIXUP_ANY_CLASS = 0xffffffff;

constexpr bool pci_fixup_matches(const struct pci_fixup &f, u16 vendor, u16 device,
                                 u32 class_)
{
    if (f.class_ != PCI_FIXUP_ANY_CLASS && f.class_ != (class_ >> (f.class_shift & 31)))
        return false;
    if (f.vendor != PCI_FIXUP_ANY_ID && f.vendor != vendor)
        return false;
    return f.device == PCI_FIXUP_ANY_ID || f.device == device;
}

// The rows are read-only and never reordered within a file: the order they
// are declared in is the order their hooks run. A file that defines
// PCI_FIXUP_RUN_LATE before its includes (the platform's) has its rows run
// after every other file's rows of the same phase.
#ifdef PCI_FIXUP_RUN_LATE
#define PCI_FIXUP_RUN_SUFFIX ".late"
#else
#define PCI_FIXUP_RUN_SUFFIX ""
#endif
#define DECLARE_PCI_FIXUP_SECTION(sec, vendor, device, class_, class_shift, hook)     \
    static const struct pci_fixup __UNIQUE_ID(pci_fixup_##hook) __used                  \
        __attribute__((no_reorder)) __section(".pci_fixup_" #sec PCI_FIXUP_RUN_SUFFIX)  \
        __aligned(4) = {                                                               \
            (u16)(vendor), (u16)(device), (u32)(class_), (unsigned int)(class_shift), hook }

#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(early, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(header, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(final, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(enable, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(resume, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(resume_early, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, class_, class_shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(suspend, vendor, device, class_, class_shift, hook)

#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, PCI_FIXUP_ANY_CLASS, 0, hook)

extern "C" {
// The runs, laid out in the order early, header, final, enable, resume,
// resume_early, suspend.
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];

// False until the start-up pass releases the final phase.
extern bool pci_apply_fixup_final_quirks;
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
}
