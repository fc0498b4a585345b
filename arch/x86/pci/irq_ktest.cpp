// The routing's machine table against made-up firmware identities: the HP
// laptop matches only with all four of its strings, the Acer one with two.
#include <tovra/ktest.h>
#include <tovra/dmi.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>

extern "C" const struct dmi_system_id pciirq_dmi_table[];

KTEST(pci_irq, machine_table_sets_the_routing_fixes)
{
    const char *saved[DMI_STRING_MAX];
    memcpy(saved, dmi_ident, sizeof(saved));
    int hp = broken_hp_bios_irq9, acer = acer_tm360_irqrouting;
    struct {
        const char *vendor, *bios, *product, *version, *board;
        int want_hp, want_acer;
    } cases[] = {
        { "Hewlett-Packard", "GE.M1.03", nullptr, "HP Pavilion Notebook Model GE",
          "OmniBook N32N-736", 1, 0 },
        { "Hewlett-Packard", "GE.M1.04", nullptr, "HP Pavilion Notebook Model GE",
          "OmniBook N32N-736", 0, 0 },
        { "Acer", nullptr, "TravelMate 360", nullptr, nullptr, 0, 1 },
        { "Acer", nullptr, "TravelMate 370", nullptr, nullptr, 0, 0 },
    };
    for (auto &c : cases) {
        memset(dmi_ident, 0, sizeof(saved));
        dmi_ident[DMI_SYS_VENDOR] = c.vendor;
        dmi_ident[DMI_BIOS_VERSION] = c.bios;
        dmi_ident[DMI_PRODUCT_NAME] = c.product;
        dmi_ident[DMI_PRODUCT_VERSION] = c.version;
        dmi_ident[DMI_BOARD_NAME] = c.board;
        broken_hp_bios_irq9 = 0;
        acer_tm360_irqrouting = 0;
        KEXPECT_EQ(dmi_check_system(pciirq_dmi_table), c.want_hp + c.want_acer, "%s %s",
                   c.vendor, c.bios ? c.bios : c.product);
        KEXPECT_EQ(broken_hp_bios_irq9, c.want_hp);
        KEXPECT_EQ(acer_tm360_irqrouting, c.want_acer);
    }
    memcpy(dmi_ident, saved, sizeof(saved));
    broken_hp_bios_irq9 = hp;
    acer_tm360_irqrouting = acer;
}
