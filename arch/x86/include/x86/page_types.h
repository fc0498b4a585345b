#pragma once
#define PAGE_SHIFT      12
#define PAGE_SIZE       (1UL << PAGE_SHIFT)
#define PAGE_MASK       (~(PAGE_SIZE - 1))
#define __PAGE_OFFSET   0xC0000000
#define PAGE_OFFSET     ((unsigned long)__PAGE_OFFSET)
#define LOAD_PHYSICAL_ADDR 0x1000000
#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE     8192
#define __pa_symbol(x)  ((unsigned long)(x) - PAGE_OFFSET)
