#pragma once
// Class codes and the vendor and device IDs that the kernel itself names.

// Base classes and sub-classes (class code >> 8).
#define PCI_CLASS_NOT_DEFINED           0x0000
#define PCI_CLASS_NOT_DEFINED_VGA       0x0001

#define PCI_BASE_CLASS_STORAGE          0x01
#define PCI_CLASS_STORAGE_SCSI          0x0100
#define PCI_CLASS_STORAGE_IDE           0x0101
#define PCI_CLASS_STORAGE_FLOPPY        0x0102
#define PCI_CLASS_STORAGE_RAID          0x0104
#define PCI_CLASS_STORAGE_SATA          0x0106
#define PCI_CLASS_STORAGE_SATA_AHCI     0x010601
#define PCI_CLASS_STORAGE_OTHER         0x0180

#define PCI_BASE_CLASS_NETWORK          0x02
#define PCI_CLASS_NETWORK_ETHERNET      0x0200
#define PCI_CLASS_NETWORK_OTHER         0x0280

#define PCI_BASE_CLASS_DISPLAY          0x03
#define PCI_CLASS_DISPLAY_VGA           0x0300
#define PCI_CLASS_DISPLAY_OTHER         0x0380

#define PCI_BASE_CLASS_MULTIMEDIA       0x04
#define PCI_CLASS_MULTIMEDIA_VIDEO      0x0400
#define PCI_BASE_CLASS_MEMORY           0x05

#define PCI_BASE_CLASS_BRIDGE           0x06
#define PCI_CLASS_BRIDGE_HOST           0x0600
#define PCI_CLASS_BRIDGE_ISA            0x0601
#define PCI_CLASS_BRIDGE_EISA           0x0602
#define PCI_CLASS_BRIDGE_MC             0x0603
#define PCI_CLASS_BRIDGE_PCI            0x0604
#define PCI_CLASS_BRIDGE_PCMCIA         0x0605
#define PCI_CLASS_BRIDGE_NUBUS          0x0606
#define PCI_CLASS_BRIDGE_CARDBUS        0x0607
#define PCI_CLASS_BRIDGE_OTHER          0x0680

#define PCI_BASE_CLASS_COMMUNICATION    0x07
#define PCI_CLASS_COMMUNICATION_SERIAL  0x0700
#define PCI_CLASS_COMMUNICATION_MULTISERIAL 0x0702
#define PCI_CLASS_COMMUNICATION_MODEM   0x0703
#define PCI_CLASS_COMMUNICATION_OTHER   0x0780

#define PCI_BASE_CLASS_SYSTEM           0x08
#define PCI_CLASS_SYSTEM_PIC            0x0800
#define PCI_CLASS_SYSTEM_OTHER          0x0880

#define PCI_BASE_CLASS_SERIAL           0x0c
#define PCI_CLASS_SERIAL_USB            0x0c03
#define PCI_CLASS_SERIAL_USB_UHCI       0x0c0300
#define PCI_CLASS_SERIAL_USB_OHCI       0x0c0310
#define PCI_CLASS_SERIAL_USB_EHCI       0x0c0320
#define PCI_CLASS_SERIAL_USB_XHCI       0x0c0330
#define PCI_CLASS_SERIAL_SMBUS          0x0c05

#define PCI_CLASS_OTHERS                0xff

// Vendors.
#define PCI_ANY_ID                      (~0U)
#define PCI_VENDOR_ID_COMPAQ            0x0e11
#define PCI_VENDOR_ID_AMD               0x1022
#define PCI_VENDOR_ID_NVIDIA            0x10de
#define PCI_VENDOR_ID_REALTEK           0x10ec
#define PCI_VENDOR_ID_VIA               0x1106
#define PCI_VENDOR_ID_SI                0x1039
#define PCI_VENDOR_ID_NCR               0x1000
#define PCI_VENDOR_ID_UMC               0x1060
#define PCI_VENDOR_ID_SIEMENS           0x110a
#define PCI_VENDOR_ID_CYRIX             0x1078
#define PCI_VENDOR_ID_INTEL             0x8086
#define PCI_VENDOR_ID_O2                0x1217
#define PCI_VENDOR_ID_ATI               0x1002
#define PCI_VENDOR_ID_SERVERWORKS       0x1166
#define PCI_VENDOR_ID_AL                0x10b9
#define PCI_VENDOR_ID_ITE               0x1283
#define PCI_VENDOR_ID_OPTI              0x1045
#define PCI_VENDOR_ID_VLSI              0x1004
#define PCI_VENDOR_ID_PICOPOWER         0x1066

// Devices.
#define PCI_DEVICE_ID_AMD_10H_NB_HT     0x1200
// Northbridge misc (function 3) and link (function 4) devices.
#define PCI_DEVICE_ID_AMD_K8_NB_MISC    0x1103
#define PCI_DEVICE_ID_AMD_10H_NB_MISC   0x1203
#define PCI_DEVICE_ID_AMD_15H_M10H_F3   0x1403
#define PCI_DEVICE_ID_AMD_15H_M30H_NB_F3 0x141d
#define PCI_DEVICE_ID_AMD_15H_M30H_NB_F4 0x141e
#define PCI_DEVICE_ID_AMD_16H_NB_F3     0x1533
#define PCI_DEVICE_ID_AMD_16H_NB_F4     0x1534
#define PCI_DEVICE_ID_AMD_15H_NB_F3     0x1603
#define PCI_DEVICE_ID_AMD_15H_NB_F4     0x1604

#define PCI_VENDOR_ID_DEC               0x1011
#define PCI_DEVICE_ID_DEC_BRIDGE        0x0001  // 21050: no prefetchable window
#define PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4 0x0369
#define PCI_DEVICE_ID_REALTEK_8029      0x8029
#define PCI_DEVICE_ID_INTEL_82441       0x1237  // i440FX host bridge
#define PCI_DEVICE_ID_INTEL_82371SB_0   0x7000  // PIIX3 ISA bridge
#define PCI_DEVICE_ID_INTEL_82371SB_1   0x7010  // PIIX3 IDE
#define PCI_DEVICE_ID_INTEL_82371AB_3   0x7113  // PIIX4 power management
#define PCI_DEVICE_ID_INTEL_82540EM     0x100e  // e1000
#define PCI_DEVICE_ID_INTEL_MCH_PA      0x3590  // E7520 memory controller hub
#define PCI_DEVICE_ID_INTEL_82945G_HB   0x2770  // 945G memory controller hub
#define PCI_DEVICE_ID_INTEL_Q35_MCH     0x29c0  // Q35 host bridge
#define PCI_DEVICE_ID_INTEL_ICH9_0      0x2918  // ICH9 LPC bridge
