#pragma once
// Shared by the kexec loader and the crash side.
#include <tovra/kexec.h>
#include <tovra/mutex.h>
#include <tovra/gfp.h>

// A destination no page has.
#define KIMAGE_NO_DEST (-1UL)

extern "C" {
extern struct mutex kexec_mutex;

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp, unsigned long destination);
void kimage_free(struct kimage *image);
}
