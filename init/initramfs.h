#pragma once
// Filling rootfs from cpio archives at start-up.

extern "C" {
// Unpacks a sequence of cpio archives, each raw or compressed, separated by
// zero padding, into the file system of the calling process. Returns null,
// or the first error's text.
const char *unpack_to_rootfs(char *buf, unsigned long len);

// Once a root with modules may exist: the default I/O scheduler, when it
// is not built in.
void load_default_modules(void);
}
