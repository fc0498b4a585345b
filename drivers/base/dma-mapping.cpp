// Managed coherent DMA (released when the driver unbinds), the user
// mapping and scatter table of a coherent buffer, and managed special-memory
// pools.
#include <tovra/dma-mapping.h>
#include <tovra/devres.h>
#include <tovra/genalloc.h>
#include <tovra/scatterlist.h>
#include <tovra/export.h>
#include <x86/irqflags.h>
#include <x86/pgtable.h>
#include <x86/pat.h>

// A managed coherent buffer.
struct dma_devres {
    size_t size;
    void *vaddr;
    dma_addr_t dma_handle;
};

extern "C" {

static void dmam_coherent_release(struct device *dev, void *res)
{
    auto *r = (struct dma_devres *)res;
    dma_free_coherent(dev, r->size, r->vaddr, r->dma_handle);
}

// Coherent and non-coherent memory are the same on this platform.
static void dmam_noncoherent_release(struct device *dev, void *res)
{
    dmam_coherent_release(dev, res);
}

static int dmam_match(struct device *dev, void *res, void *match_data)
{
    auto *r = (struct dma_devres *)res, *m = (struct dma_devres *)match_data;
    if (r->vaddr != m->vaddr)
        return 0;
    WARN_ON(r->size != m->size || r->dma_handle != m->dma_handle);
    return 1;
}

static void *dmam_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                        dr_release_t release)
{
    auto *dr = (struct dma_devres *)devres_alloc(release, sizeof(struct dma_devres), gfp);
    if (!dr)
        return nullptr;
    void *vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

static void dmam_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                      dr_release_t release)
{
    struct dma_devres match_data = { size, vaddr, dma_handle };
    dma_free_coherent(dev, size, vaddr, dma_handle);
    WARN_ON(devres_destroy(dev, release, dmam_match, &match_data));
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_alloc_coherent);

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    dmam_free(dev, size, vaddr, dma_handle, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_free_coherent);

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_alloc_noncoherent);

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    dmam_free(dev, size, vaddr, dma_handle, dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_free_noncoherent);

static void dmam_coherent_decl_release(struct device *dev, void *res)
{
    dma_release_declared_memory(dev);
}

int dmam_declare_coherent_memory(struct device *dev, phys_addr_t bus_addr,
                                 dma_addr_t device_addr, size_t size, int flags)
{
    void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    int rc = dma_declare_coherent_memory(dev, bus_addr, device_addr, size, flags);
    if (rc)
        devres_add(dev, res);
    else
        devres_free(res);
    return rc;
}
EXPORT_SYMBOL(dmam_declare_coherent_memory);

void dmam_release_declared_memory(struct device *dev)
{
    WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}
EXPORT_SYMBOL(dmam_release_declared_memory);

int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr,
                           dma_addr_t dma_addr, size_t size)
{
    if (int ret = sg_alloc_table(sgt, 1, GFP_KERNEL); ret)
        return ret;
    sg_set_page(sgt->sgl, virt_to_page(cpu_addr), (unsigned int)PAGE_ALIGN(size), 0);
    return 0;
}
EXPORT_SYMBOL(dma_common_get_sgtable);

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
                    dma_addr_t dma_addr, size_t size)
{
    int ret = -ENXIO;
    unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long pfn = page_to_pfn(virt_to_page(cpu_addr));
    unsigned long off = vma->vm_pgoff;

    vma->vm_page_prot = __pgprot((pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK) |
                                 _PAGE_CACHE_UC_MINUS);
    if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    if (off < count && user_count <= count - off)
        ret = remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT,
                              vma->vm_page_prot);
    return ret;
}
EXPORT_SYMBOL(dma_common_mmap);

// ---- managed special-memory pools ----

void devm_gen_pool_release(struct device *dev, void *res)
{
    gen_pool_destroy(*(struct gen_pool **)res);
}

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid)
{
    auto **ptr = (struct gen_pool **)devres_alloc(devm_gen_pool_release, sizeof(struct gen_pool *),
                                                  GFP_KERNEL);
    if (!ptr)
        return nullptr;
    struct gen_pool *pool = gen_pool_create(min_alloc_order, nid);
    if (!pool) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}
EXPORT_SYMBOL(devm_gen_pool_create);

struct gen_pool *dev_get_gen_pool(struct device *dev)
{
    auto **p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release, nullptr, nullptr);
    return p ? *p : nullptr;
}
EXPORT_SYMBOL(dev_get_gen_pool);

} // extern "C"
