#pragma once
// Flags of finit_module: load a module whose symbol versions or version
// magic do not match this kernel (the kernel is then tainted).
#define MODULE_INIT_IGNORE_MODVERSIONS  1
#define MODULE_INIT_IGNORE_VERMAGIC     2
