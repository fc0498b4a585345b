#pragma once
// dma-buf: a buffer one driver exports to other devices and to user space,
// carried by an anonymous file. The broker validates calls, keeps the
// attachments and the kernel mapping count; the exporter does the work.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/dma-mapping.h>

struct device;
struct file;
struct sg_table;
struct vm_area_struct;
struct dma_buf;
struct dma_buf_attachment;

extern "C" {

struct dma_buf_ops {
    int (*attach)(struct dma_buf *dmabuf, struct device *dev, struct dma_buf_attachment *attach);
    void (*detach)(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
    struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *attach,
                                    enum dma_data_direction direction);
    void (*unmap_dma_buf)(struct dma_buf_attachment *attach, struct sg_table *sg_table,
                          enum dma_data_direction direction);
    void (*release)(struct dma_buf *dmabuf);
    int (*begin_cpu_access)(struct dma_buf *dmabuf, size_t start, size_t len,
                            enum dma_data_direction direction);
    void (*end_cpu_access)(struct dma_buf *dmabuf, size_t start, size_t len,
                           enum dma_data_direction direction);
    void *(*kmap_atomic)(struct dma_buf *dmabuf, unsigned long page_num);
    void (*kunmap_atomic)(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
    void *(*kmap)(struct dma_buf *dmabuf, unsigned long page_num);
    void (*kunmap)(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
    int (*mmap)(struct dma_buf *dmabuf, struct vm_area_struct *vma);
    void *(*vmap)(struct dma_buf *dmabuf);
    void (*vunmap)(struct dma_buf *dmabuf, void *vaddr);
};

struct dma_buf {
    size_t size;
    struct file *file;
    struct list_head attachments;   // guarded by lock
    const struct dma_buf_ops *ops;
    struct mutex lock;              // attachments and the kernel mapping
    unsigned int vmapping_counter;
    void *vmap_ptr;
    const char *exp_name;
    struct list_head list_node;     // in db_list, guarded by its lock
    void *priv;
};

struct dma_buf_attachment {
    struct dma_buf *dmabuf;
    struct device *dev;
    struct list_head node;
    void *priv;
};

struct dma_buf_list {
    struct list_head head;
    struct mutex lock;
};

extern const struct file_operations dma_buf_fops;

struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size,
                                     int flags, const char *exp_name);
#define dma_buf_export(priv, ops, size, flags) \
    dma_buf_export_named(priv, ops, size, flags, KBUILD_MODNAME)
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach,
                                        enum dma_data_direction direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
                              enum dma_data_direction direction);
int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
                             enum dma_data_direction direction);
void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len,
                            enum dma_data_direction direction);
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff);
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);

} // extern "C"
