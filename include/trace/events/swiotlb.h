#pragma once
// A DMA mapping that the software translation buffer serves through a
// bounce buffer.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM swiotlb
#include <tovra/trace_events.h>
#include <tovra/device.h>

TRACE_EVENT(swiotlb_bounced,
    TP_PROTO(struct device *dev, dma_addr_t dev_addr, size_t size, int swiotlb_force),
    TP_ARGS(dev, dev_addr, size, swiotlb_force),
    TP_FIELDS(__string(dev_name, dev_name(dev)) __field(u64, dma_mask)
              __field(dma_addr_t, dev_addr) __field(size_t, size) __field(int, swiotlb_force)),
    TP_ASSIGN(REC->dma_mask = dev->dma_mask ? *dev->dma_mask : 0; REC->dev_addr = dev_addr;
              REC->size = size; REC->swiotlb_force = swiotlb_force;),
    "dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s", __get_str(dev_name),
    (unsigned long long)REC->dma_mask, (unsigned long long)REC->dev_addr, REC->size,
    REC->swiotlb_force ? "swiotlb_force" : "")
