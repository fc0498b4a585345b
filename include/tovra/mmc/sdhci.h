#pragma once
// The SD host controller record, as far as the PCI set-up helpers use it.
#include <tovra/types.h>
#include <tovra/compiler.h>

extern "C" {

struct sdhci_host {
    unsigned int quirks;
    unsigned int quirks2;
    void __iomem *ioaddr;  // the controller's register block
};

}  // extern "C"
