#pragma once
// Pieces of the ACPI DMA lookup that the engine's suite drives directly,
// without firmware that describes a DMA controller.
#include <tovra/dmaengine.h>
#include <tovra/ioport.h>

extern "C" {
// Asks each ACPI DMA controller in turn about `dma_spec` (its request line
// made relative to a matching range); the first channel, or none once a
// controller's range matched.
struct dma_chan *acpi_dma_lookup_spec(struct acpi_dma_spec *dma_spec);
// Sets adma's request-line range from the CSRT group (table of table_len
// bytes) whose MMIO base and interrupt are mem and irq.
void acpi_dma_parse_csrt_groups(struct acpi_dma *adma, const u8 *table, u32 table_len,
                                resource_size_t mem, int irq);
}
