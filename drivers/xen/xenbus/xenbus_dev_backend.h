#pragma once
// The back-end device's operations, for its test.
struct file;
struct vm_area_struct;

namespace xenbus_backend {
long backend_ioctl(struct file *f, unsigned int cmd, unsigned long data);
int backend_mmap(struct file *f, struct vm_area_struct *vma);
}
