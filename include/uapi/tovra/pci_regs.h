#pragma once
// The PCI configuration header and its capabilities: register offsets and
// bits. User space reads the same bytes through the sysfs "config" files
// and /proc/bus/pci, so these values are part of the ABI.

// Standard header: the first 64 bytes of every function.
#define PCI_STD_HEADER_SIZEOF   64
#define PCI_CFG_SPACE_SIZE      256
#define PCI_CFG_SPACE_EXP_SIZE  4096

#define PCI_VENDOR_ID           0x00    // 16 bits
#define PCI_DEVICE_ID           0x02    // 16 bits
#define PCI_COMMAND             0x04    // 16 bits
#define  PCI_COMMAND_IO         0x0001  // I/O space decoding
#define  PCI_COMMAND_MEMORY     0x0002  // memory space decoding
#define  PCI_COMMAND_MASTER     0x0004  // bus mastering
#define  PCI_COMMAND_SPECIAL    0x0008
#define  PCI_COMMAND_INVALIDATE 0x0010  // memory write and invalidate
#define  PCI_COMMAND_VGA_PALETTE 0x0020
#define  PCI_COMMAND_PARITY     0x0040
#define  PCI_COMMAND_WAIT       0x0080
#define  PCI_COMMAND_SERR       0x0100
#define  PCI_COMMAND_FAST_BACK  0x0200
#define  PCI_COMMAND_INTX_DISABLE 0x0400

#define PCI_STATUS              0x06    // 16 bits
#define  PCI_STATUS_INTERRUPT   0x0008  // INTx asserted
#define  PCI_STATUS_CAP_LIST    0x0010  // capability list present
#define  PCI_STATUS_66MHZ       0x0020
#define  PCI_STATUS_UDF         0x0040
#define  PCI_STATUS_FAST_BACK   0x0080
#define  PCI_STATUS_PARITY      0x0100
#define  PCI_STATUS_DEVSEL_MASK 0x0600
#define  PCI_STATUS_SIG_TARGET_ABORT 0x0800
#define  PCI_STATUS_REC_TARGET_ABORT 0x1000
#define  PCI_STATUS_REC_MASTER_ABORT 0x2000
#define  PCI_STATUS_SIG_SYSTEM_ERROR 0x4000
#define  PCI_STATUS_DETECTED_PARITY  0x8000

#define PCI_CLASS_REVISION      0x08    // revision in bits 7-0, class code in 31-8
#define PCI_REVISION_ID         0x08
#define PCI_CLASS_PROG          0x09
#define PCI_CLASS_DEVICE        0x0a    // base class and sub-class, 16 bits

#define PCI_CACHE_LINE_SIZE     0x0c    // in 4-byte units
#define PCI_LATENCY_TIMER       0x0d
#define PCI_HEADER_TYPE         0x0e
#define  PCI_HEADER_TYPE_NORMAL  0
#define  PCI_HEADER_TYPE_BRIDGE  1
#define  PCI_HEADER_TYPE_CARDBUS 2
#define  PCI_HEADER_TYPE_MULTI   0x80
#define PCI_BIST                0x0f

// Base address registers.
#define PCI_BASE_ADDRESS_0      0x10
#define PCI_BASE_ADDRESS_1      0x14
#define PCI_BASE_ADDRESS_2      0x18
#define PCI_BASE_ADDRESS_3      0x1c
#define PCI_BASE_ADDRESS_4      0x20
#define PCI_BASE_ADDRESS_5      0x24
#define  PCI_BASE_ADDRESS_SPACE         0x01    // 0 memory, 1 I/O
#define  PCI_BASE_ADDRESS_SPACE_IO      0x01
#define  PCI_BASE_ADDRESS_SPACE_MEMORY  0x00
#define  PCI_BASE_ADDRESS_MEM_TYPE_MASK 0x06
#define  PCI_BASE_ADDRESS_MEM_TYPE_32   0x00
#define  PCI_BASE_ADDRESS_MEM_TYPE_1M   0x02    // below 1 MiB
#define  PCI_BASE_ADDRESS_MEM_TYPE_64   0x04
#define  PCI_BASE_ADDRESS_MEM_PREFETCH  0x08
#define  PCI_BASE_ADDRESS_MEM_MASK      (~0x0fUL)
#define  PCI_BASE_ADDRESS_IO_MASK       (~0x03UL)

// Type 0 header.
#define PCI_CARDBUS_CIS         0x28
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID        0x2e
#define PCI_ROM_ADDRESS         0x30
#define  PCI_ROM_ADDRESS_ENABLE 0x01
#define  PCI_ROM_ADDRESS_MASK   (~0x7ffUL)
#define PCI_CAPABILITY_LIST     0x34
#define PCI_INTERRUPT_LINE      0x3c
#define PCI_INTERRUPT_PIN       0x3d
#define PCI_MIN_GNT             0x3e
#define PCI_MAX_LAT             0x3f

// Type 1 header (PCI-to-PCI bridge).
#define PCI_PRIMARY_BUS         0x18
#define PCI_SECONDARY_BUS       0x19
#define PCI_SUBORDINATE_BUS     0x1a
#define PCI_SEC_LATENCY_TIMER   0x1b
#define PCI_IO_BASE             0x1c
#define PCI_IO_LIMIT            0x1d
#define  PCI_IO_RANGE_TYPE_MASK 0x0fUL
#define  PCI_IO_RANGE_TYPE_16   0x00
#define  PCI_IO_RANGE_TYPE_32   0x01
#define  PCI_IO_RANGE_MASK      (~0x0fUL)
#define  PCI_IO_1K_RANGE_MASK   (~0x03UL)
#define PCI_SEC_STATUS          0x1e
#define PCI_MEMORY_BASE         0x20
#define PCI_MEMORY_LIMIT        0x22
#define  PCI_MEMORY_RANGE_TYPE_MASK 0x0fUL
#define  PCI_MEMORY_RANGE_MASK  (~0x0fUL)
#define PCI_PREF_MEMORY_BASE    0x24
#define PCI_PREF_MEMORY_LIMIT   0x26
#define  PCI_PREF_RANGE_TYPE_MASK 0x0fUL
#define  PCI_PREF_RANGE_TYPE_32 0x00
#define  PCI_PREF_RANGE_TYPE_64 0x01
#define  PCI_PREF_RANGE_MASK    (~0x0fUL)
#define PCI_PREF_BASE_UPPER32   0x28
#define PCI_PREF_LIMIT_UPPER32  0x2c
#define PCI_IO_BASE_UPPER16     0x30
#define PCI_IO_LIMIT_UPPER16    0x32
#define PCI_ROM_ADDRESS1        0x38
#define PCI_BRIDGE_CONTROL      0x3e
#define  PCI_BRIDGE_CTL_PARITY      0x01
#define  PCI_BRIDGE_CTL_SERR        0x02
#define  PCI_BRIDGE_CTL_ISA         0x04
#define  PCI_BRIDGE_CTL_VGA         0x08
#define  PCI_BRIDGE_CTL_MASTER_ABORT 0x20
#define  PCI_BRIDGE_CTL_BUS_RESET   0x40
#define  PCI_BRIDGE_CTL_FAST_BACK   0x80

// Type 2 header (CardBus bridge).
#define PCI_CB_CAPABILITY_LIST  0x14
#define PCI_CB_SEC_STATUS       0x16
#define PCI_CB_PRIMARY_BUS      0x18
#define PCI_CB_CARD_BUS         0x19
#define PCI_CB_SUBORDINATE_BUS  0x1a
#define PCI_CB_LATENCY_TIMER    0x1b
#define PCI_CB_MEMORY_BASE_0    0x1c
#define PCI_CB_MEMORY_LIMIT_0   0x20
#define PCI_CB_MEMORY_BASE_1    0x24
#define PCI_CB_MEMORY_LIMIT_1   0x28
#define PCI_CB_IO_BASE_0        0x2c
#define PCI_CB_IO_LIMIT_0       0x30
#define PCI_CB_IO_BASE_1        0x34
#define PCI_CB_IO_LIMIT_1       0x38
#define PCI_CB_BRIDGE_CONTROL   0x3e
#define  PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 0x100
#define  PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 0x200
#define PCI_CB_SUBSYSTEM_VENDOR_ID 0x40
#define PCI_CB_SUBSYSTEM_ID     0x42
#define PCI_CB_LEGACY_MODE_BASE 0x44    // 16-bit PC Card legacy-mode base

// Capability list entries: ID at +0, next pointer at +1.
#define PCI_CAP_LIST_ID         0
#define PCI_CAP_LIST_NEXT       1
#define PCI_CAP_FLAGS           2
#define PCI_CAP_SIZEOF          4
#define PCI_CAP_ID_PM           0x01
#define PCI_CAP_ID_AGP          0x02
#define PCI_CAP_ID_VPD          0x03
#define PCI_CAP_ID_SLOTID       0x04
#define PCI_CAP_ID_MSI          0x05
#define PCI_CAP_ID_CHSWP        0x06
#define PCI_CAP_ID_PCIX         0x07
#define PCI_CAP_ID_HT           0x08
#define PCI_CAP_ID_VNDR         0x09
#define PCI_CAP_ID_DBG          0x0a
#define PCI_CAP_ID_CCRC         0x0b
#define PCI_CAP_ID_SHPC         0x0c
#define PCI_CAP_ID_SSVID        0x0d    // bridge subsystem vendor and device IDs

// HyperTransport capability: the flags word at +2, the type in its top bits
// (byte +3).
#define PCI_HT_CAP_FLAGS        2
#define HT_3BIT_CAP_MASK        0xe0
#define HT_5BIT_CAP_MASK        0xf8
#define HT_CAPTYPE_SLAVE        0x00    // slave/primary interface
#define HT_CAPTYPE_HOST         0x20    // host/secondary interface
#define HT_CAPTYPE_MSI_MAPPING  0xa8
#define HT_CAPTYPE_IRQ          0x80    // interrupt discovery and configuration
#define HT_IRQ_IDX_REG          2       // byte: the register the window shows
#define HT_IRQ_DATA_REG         4       // dword window
#define HT_IRQ_IDX_LAST         1       // bits 16-23: the last source number
#define HT_IRQ_IDX_DEF          0x10    // + 2n: source n's low half, + 2n + 1 its high half
#define HT_IRQ_LOW_MASK         0x1     // the source is masked
#define HT_MSI_FLAGS            0x02
#define HT_MSI_FLAGS_ENABLE     0x1
#define PCI_HT_CAP_SLAVE_CTRL0  4       // link control of link 0
#define PCI_HT_CAP_SLAVE_CTRL1  8
#define PCI_CAP_ID_AGP3         0x0e
#define PCI_CAP_ID_SECDEV       0x0f
#define PCI_CAP_ID_EXP          0x10
#define PCI_CAP_ID_MSIX         0x11
#define PCI_CAP_ID_SATA         0x12
#define PCI_CAP_ID_AF           0x13
#define PCI_CAP_ID_MAX          PCI_CAP_ID_AF

// Advanced features: what the function offers, the control and status bytes.
#define PCI_AF_CAP              3
#define  PCI_AF_CAP_TP          0x01    // transactions-pending bit supported
#define  PCI_AF_CAP_FLR         0x02
#define PCI_AF_CTRL             4
#define  PCI_AF_CTRL_FLR        0x01
#define PCI_AF_STATUS           5
#define  PCI_AF_STATUS_TP       0x01

// Message-signalled interrupts, from the capability.
#define PCI_MSI_FLAGS           2
#define  PCI_MSI_FLAGS_ENABLE   0x0001
#define  PCI_MSI_FLAGS_QMASK    0x000e  // vectors the function can send (log2)
#define  PCI_MSI_FLAGS_QSIZE    0x0070  // vectors enabled (log2)
#define  PCI_MSI_FLAGS_64BIT    0x0080
#define  PCI_MSI_FLAGS_MASKBIT  0x0100  // per-vector masking
#define PCI_MSI_ADDRESS_LO      4
#define PCI_MSI_ADDRESS_HI      8       // 64-bit functions only
#define PCI_MSI_DATA_32         8
#define PCI_MSI_MASK_32         12
#define PCI_MSI_DATA_64         12
#define PCI_MSI_MASK_64         16

// The table form: control, then the table's BAR and offset.
#define PCI_MSIX_FLAGS          2
#define  PCI_MSIX_FLAGS_QSIZE   0x07ff  // table size minus one
#define  PCI_MSIX_FLAGS_MASKALL 0x4000
#define  PCI_MSIX_FLAGS_ENABLE  0x8000
#define PCI_MSIX_TABLE          4
#define  PCI_MSIX_TABLE_BIR     0x00000007
#define  PCI_MSIX_TABLE_OFFSET  0xfffffff8
#define PCI_MSIX_ENTRY_SIZE             16
#define  PCI_MSIX_ENTRY_LOWER_ADDR      0
#define  PCI_MSIX_ENTRY_UPPER_ADDR      4
#define  PCI_MSIX_ENTRY_DATA            8
#define  PCI_MSIX_ENTRY_VECTOR_CTRL     12
#define   PCI_MSIX_ENTRY_CTRL_MASKBIT   1

// Power management.
#define PCI_PM_PMC              2
#define PCI_PM_CTRL             4
#define  PCI_PM_CTRL_STATE_MASK 0x0003
#define  PCI_PM_CAP_VER_MASK    0x0007
#define  PCI_PM_CAP_D1          0x0200
#define  PCI_PM_CAP_D2          0x0400
#define  PCI_PM_CAP_PME_MASK    0xf800  // PME# from D0, D1, D2, D3hot, D3cold
#define  PCI_PM_CTRL_NO_SOFT_RESET 0x0008
#define  PCI_PM_CTRL_PME_ENABLE 0x0100
#define  PCI_PM_CTRL_PME_STATUS 0x8000  // write 1 to clear

// AGP.
#define PCI_AGP_STATUS          4
#define PCI_AGP_COMMAND         8

// Vital product data.
#define PCI_VPD_ADDR            2
#define  PCI_VPD_ADDR_MASK      0x7fff
#define  PCI_VPD_ADDR_F         0x8000  // transfer complete
#define PCI_VPD_DATA            4

// Bridge subsystem IDs.
#define PCI_SSVID_VENDOR_ID     4
#define PCI_SSVID_DEVICE_ID     6

// PCI-X.
#define PCI_X_CMD               2
#define  PCI_X_CMD_MAX_READ     0x000c  // maximum memory read byte count
#define PCI_X_STATUS            4
#define  PCI_X_STATUS_MAX_READ  0x00600000  // designed maximum of the count
#define  PCI_X_STATUS_133MHZ    0x00020000
#define  PCI_X_STATUS_266MHZ    0x40000000
#define  PCI_X_STATUS_533MHZ    0x80000000
#define PCI_X_BRIDGE_SSTATUS    2       // secondary status of a PCI-X bridge
#define  PCI_X_SSTATUS_64BIT    0x0001
#define  PCI_X_SSTATUS_133MHZ   0x0002
#define  PCI_X_SSTATUS_FREQ     0x03c0
#define  PCI_X_SSTATUS_VERS     0x3000
#define  PCI_X_SSTATUS_V1       0x1000
#define  PCI_X_SSTATUS_V2       0x2000
#define  PCI_X_SSTATUS_266MHZ   0x4000
#define  PCI_X_SSTATUS_533MHZ   0x8000

// PCI Express capability (offsets inside it).
#define PCI_EXP_FLAGS           2
#define  PCI_EXP_FLAGS_VERS     0x000f
#define  PCI_EXP_FLAGS_TYPE     0x00f0
#define  PCI_EXP_TYPE_ENDPOINT  0x0
#define  PCI_EXP_TYPE_LEG_END   0x1
#define  PCI_EXP_TYPE_ROOT_PORT 0x4
#define  PCI_EXP_TYPE_UPSTREAM  0x5
#define  PCI_EXP_TYPE_DOWNSTREAM 0x6
#define  PCI_EXP_TYPE_PCI_BRIDGE 0x7    // PCI Express to PCI bridge
#define  PCI_EXP_TYPE_PCIE_BRIDGE 0x8   // PCI to PCI Express bridge
#define  PCI_EXP_TYPE_RC_END    0x9     // root-complex integrated endpoint
#define  PCI_EXP_TYPE_RC_EC     0xa     // root-complex event collector
#define  PCI_EXP_FLAGS_SLOT     0x0100
#define  PCI_EXP_FLAGS_IRQ      0x3e00
#define PCI_EXP_DEVCAP          4
#define  PCI_EXP_DEVCAP_PAYLOAD 0x00000007
#define  PCI_EXP_DEVCAP_L0S     0x000001c0  // L0s acceptable latency
#define  PCI_EXP_DEVCAP_L1      0x00000e00  // L1 acceptable latency
#define  PCI_EXP_DEVCAP_RBER    0x00008000  // role-based error reporting
#define  PCI_EXP_DEVCAP_FLR     0x10000000
#define PCI_EXP_DEVCTL          8
#define  PCI_EXP_DEVCTL_CERE    0x0001  // correctable error reporting
#define  PCI_EXP_DEVCTL_NFERE   0x0002  // non-fatal error reporting
#define  PCI_EXP_DEVCTL_FERE    0x0004  // fatal error reporting
#define  PCI_EXP_DEVCTL_URRE    0x0008  // unsupported request reporting
#define  PCI_EXP_DEVCTL_PAYLOAD 0x00e0
#define  PCI_EXP_DEVCTL_READRQ  0x7000
#define  PCI_EXP_DEVCTL_BCR_FLR 0x8000
#define PCI_EXP_DEVSTA          10
#define  PCI_EXP_DEVSTA_TRPND   0x0020
#define PCI_EXP_LNKCAP          12
#define  PCI_EXP_LNKCAP_SLS     0x0000000f
#define  PCI_EXP_LNKCAP_MLW     0x000003f0
#define  PCI_EXP_LNKCAP_ASPMS   0x00000c00  // ASPM support
#define  PCI_EXP_LNKCAP_L0SEL   0x00007000  // L0s exit latency
#define  PCI_EXP_LNKCAP_L1EL    0x00038000  // L1 exit latency
#define  PCI_EXP_LNKCAP_CLKPM   0x00040000  // clock power management
#define  PCI_EXP_LNKCAP_DLLLARC 0x00100000  // data link layer link active reporting
#define PCI_EXP_LNKCTL          16
#define  PCI_EXP_LNKCTL_ASPMC   0x0003  // ASPM control
#define  PCI_EXP_LNKCTL_LD      0x0010  // link disable
#define  PCI_EXP_LNKCTL_RL      0x0020  // retrain link
#define  PCI_EXP_LNKCTL_CCC     0x0040  // common clock configuration
#define  PCI_EXP_LNKCTL_CLKREQ_EN 0x0100  // clock request enable
#define PCI_EXP_LNKSTA          18
#define  PCI_EXP_LNKSTA_CLS     0x000f
#define  PCI_EXP_LNKSTA_NLW     0x03f0
#define  PCI_EXP_LNKSTA_LT      0x0800  // link training
#define  PCI_EXP_LNKSTA_SLC     0x1000  // slot clock configuration
#define  PCI_EXP_LNKSTA_DLLLA   0x2000  // data link layer link active
#define PCI_EXP_SLTCAP          20
#define  PCI_EXP_SLTCAP_ABP     0x00000001  // attention button
#define  PCI_EXP_SLTCAP_PCP     0x00000002  // power controller
#define  PCI_EXP_SLTCAP_MRLSP   0x00000004  // MRL sensor
#define  PCI_EXP_SLTCAP_AIP     0x00000008  // attention indicator
#define  PCI_EXP_SLTCAP_PIP     0x00000010  // power indicator
#define  PCI_EXP_SLTCAP_HPS     0x00000020  // hot-plug surprise
#define  PCI_EXP_SLTCAP_HPC     0x00000040  // hot-plug capable
#define  PCI_EXP_SLTCAP_EIP     0x00020000  // electromechanical interlock
#define  PCI_EXP_SLTCAP_NCCS    0x00040000  // no command completed support
#define  PCI_EXP_SLTCAP_PSN     0xfff80000  // physical slot number
#define PCI_EXP_SLTCTL          24
#define  PCI_EXP_SLTCTL_ABPE    0x0001  // attention-button-pressed enable
#define  PCI_EXP_SLTCTL_PFDE    0x0002  // power-fault-detected enable
#define  PCI_EXP_SLTCTL_MRLSCE  0x0004  // MRL-sensor-changed enable
#define  PCI_EXP_SLTCTL_PDCE    0x0008  // presence-detect-changed enable
#define  PCI_EXP_SLTCTL_CCIE    0x0010  // command-completed interrupt enable
#define  PCI_EXP_SLTCTL_HPIE    0x0020  // hot-plug interrupt enable
#define  PCI_EXP_SLTCTL_AIC     0x00c0  // attention indicator
#define  PCI_EXP_SLTCTL_ATTN_IND_ON    0x0040
#define  PCI_EXP_SLTCTL_ATTN_IND_BLINK 0x0080
#define  PCI_EXP_SLTCTL_ATTN_IND_OFF   0x00c0
#define  PCI_EXP_SLTCTL_PIC     0x0300  // power indicator
#define  PCI_EXP_SLTCTL_PWR_IND_ON     0x0100
#define  PCI_EXP_SLTCTL_PWR_IND_BLINK  0x0200
#define  PCI_EXP_SLTCTL_PWR_IND_OFF    0x0300
#define  PCI_EXP_SLTCTL_PCC     0x0400  // power controller: set is off
#define  PCI_EXP_SLTCTL_PWR_ON  0x0000
#define  PCI_EXP_SLTCTL_PWR_OFF 0x0400
#define  PCI_EXP_SLTCTL_DLLSCE  0x1000  // data-link-layer-state-changed enable
#define PCI_EXP_SLTSTA          26
#define  PCI_EXP_SLTSTA_ABP     0x0001  // attention button pressed
#define  PCI_EXP_SLTSTA_PFD     0x0002  // power fault detected
#define  PCI_EXP_SLTSTA_MRLSC   0x0004  // MRL sensor changed
#define  PCI_EXP_SLTSTA_PDC     0x0008  // presence detect changed
#define  PCI_EXP_SLTSTA_CC      0x0010  // command completed
#define  PCI_EXP_SLTSTA_MRLSS   0x0020  // MRL sensor state: set is open
#define  PCI_EXP_SLTSTA_PDS     0x0040  // presence detect state
#define PCI_EXP_RTCTL           28
#define  PCI_EXP_RTCTL_SECEE    0x0001  // system error on correctable error
#define  PCI_EXP_RTCTL_SENFEE   0x0002  // system error on non-fatal error
#define  PCI_EXP_RTCTL_SEFEE    0x0004  // system error on fatal error
#define  PCI_EXP_RTCTL_PMEIE    0x0008  // PME interrupt enable
#define PCI_EXP_RTCAP           30
#define PCI_EXP_RTSTA           32
#define  PCI_EXP_RTSTA_PME      0x00010000  // PME status, write one to clear
#define  PCI_EXP_RTSTA_PENDING  0x00020000  // another PME queued behind
#define PCI_EXP_DEVCAP2         36
#define  PCI_EXP_DEVCAP2_ARI    0x00000020  // ARI forwarding supported
#define PCI_EXP_DEVCTL2         40
#define  PCI_EXP_DEVCTL2_ARI    0x0020
#define PCI_EXP_LNKCAP2         44
#define PCI_EXP_LNKCTL2         48
#define PCI_EXP_LNKSTA2         50
#define PCI_EXP_SLTCTL2         56

// Extended capabilities (offset 0x100 on): ID in bits 15-0, version in
// bits 19-16, next pointer in bits 31-20.
#define PCI_EXT_CAP_ID(header)   ((header) & 0x0000ffff)
#define PCI_EXT_CAP_VER(header)  (((header) >> 16) & 0xf)
#define PCI_EXT_CAP_NEXT(header) (((header) >> 20) & 0xffc)
#define PCI_EXT_CAP_ID_ERR      0x01
#define PCI_EXT_CAP_ID_VC       0x02
#define PCI_EXT_CAP_ID_DSN      0x03
#define PCI_EXT_CAP_ID_PWR      0x04
#define PCI_EXT_CAP_ID_MFVC     0x08
#define PCI_EXT_CAP_ID_VC9      0x09
#define PCI_EXT_CAP_ID_ACS      0x0d
#define PCI_EXT_CAP_ID_ARI      0x0e
#define PCI_EXT_CAP_ID_ATS      0x0f
#define PCI_EXT_CAP_ID_SRIOV    0x10
#define PCI_EXT_CAP_ID_PRI      0x13
#define PCI_EXT_CAP_ID_PASID    0x1b
// Address Translation Services.
#define PCI_ATS_CAP             4       // word
#define  PCI_ATS_CAP_QDEP(x)    ((x) & 0x1f)    // invalidate queue depth, 0 for 32
#define  PCI_ATS_MAX_QDEP       32
#define PCI_ATS_CTRL            6       // word
#define  PCI_ATS_CTRL_ENABLE    0x8000
#define  PCI_ATS_CTRL_STU(x)    ((x) & 0x1f)    // smallest translation unit, log2 - 12
#define  PCI_ATS_MIN_STU        12
// Page Request Interface.
#define PCI_PRI_CTRL            4       // word
#define  PCI_PRI_CTRL_ENABLE    0x0001
#define  PCI_PRI_CTRL_RESET     0x0002
#define PCI_PRI_STATUS          6       // word
#define  PCI_PRI_STATUS_STOPPED 0x0100
#define PCI_PRI_MAX_REQ         8       // dword: outstanding request capacity
#define PCI_PRI_ALLOC_REQ       12      // dword: outstanding request allocation
// Process Address Space ID.
#define PCI_PASID_CAP           4       // word
#define  PCI_PASID_CAP_EXEC     0x0002
#define  PCI_PASID_CAP_PRIV     0x0004
#define PCI_PASID_CTRL          6       // word
#define  PCI_PASID_CTRL_ENABLE  0x0001
#define  PCI_PASID_CTRL_EXEC    0x0002
#define  PCI_PASID_CTRL_PRIV    0x0004
// Advanced error reporting.
#define PCI_ERR_UNCOR_STATUS    4       // write one to clear
#define  PCI_ERR_UNC_DLP        0x00000010  // data link protocol
#define  PCI_ERR_UNC_POISON_TLP 0x00001000
#define  PCI_ERR_UNC_COMP_TIME  0x00004000  // completion timeout
#define  PCI_ERR_UNC_COMP_ABORT 0x00008000
#define  PCI_ERR_UNC_UNX_COMP   0x00010000  // unexpected completion
#define  PCI_ERR_UNC_MALF_TLP   0x00040000
#define  PCI_ERR_UNC_ECRC       0x00080000
#define  PCI_ERR_UNC_UNSUP      0x00100000  // unsupported request
#define PCI_ERR_UNCOR_MASK      8
#define PCI_ERR_UNCOR_SEVER     12      // a set bit: fatal
#define PCI_ERR_COR_STATUS      16      // write one to clear
#define  PCI_ERR_COR_RCVR       0x00000001  // receiver error
#define  PCI_ERR_COR_BAD_TLP    0x00000040
#define  PCI_ERR_COR_BAD_DLLP   0x00000080
#define  PCI_ERR_COR_REP_ROLL   0x00000100  // replay number rollover
#define  PCI_ERR_COR_REP_TIMER  0x00001000  // replay timer timeout
#define PCI_ERR_COR_MASK        20
#define PCI_ERR_CAP             24
#define  PCI_ERR_CAP_FEP(x)     ((x) & 31)  // first error pointer
#define PCI_ERR_HEADER_LOG      28      // four dwords
#define PCI_ERR_ROOT_COMMAND    44
#define  PCI_ERR_ROOT_CMD_COR_EN      0x00000001
#define  PCI_ERR_ROOT_CMD_NONFATAL_EN 0x00000002
#define  PCI_ERR_ROOT_CMD_FATAL_EN    0x00000004
#define PCI_ERR_ROOT_STATUS     48      // write one to clear
#define  PCI_ERR_ROOT_COR_RCV         0x00000001
#define  PCI_ERR_ROOT_MULTI_COR_RCV   0x00000002
#define  PCI_ERR_ROOT_UNCOR_RCV       0x00000004
#define  PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x00000008
#define  PCI_ERR_ROOT_FIRST_FATAL     0x00000010
#define  PCI_ERR_ROOT_NONFATAL_RCV    0x00000020
#define  PCI_ERR_ROOT_FATAL_RCV       0x00000040
#define  PCI_ERR_ROOT_AER_IRQ   0xf8000000  // advanced error interrupt message number
#define PCI_ERR_ROOT_ERR_SRC    52      // correctable source ID, uncorrectable in bits 31:16
// Virtual Channels (MFVC, VC and VC9 share the layout).
#define PCI_VC_PORT_CAP1        4
#define  PCI_VC_CAP1_EVCC       0x00000007
#define  PCI_VC_CAP1_LPEVCC     0x00000070
#define  PCI_VC_CAP1_ARB_SIZE   0x00000c00
#define PCI_VC_PORT_CAP2        8
#define  PCI_VC_CAP2_32_PHASE   0x00000002
#define  PCI_VC_CAP2_64_PHASE   0x00000004
#define  PCI_VC_CAP2_128_PHASE  0x00000008
#define  PCI_VC_CAP2_ARB_OFF    0xff000000
#define PCI_VC_PORT_CTRL        12
#define  PCI_VC_PORT_CTRL_LOAD_TABLE 0x00000001
#define PCI_VC_PORT_STATUS      14
#define  PCI_VC_PORT_STATUS_TABLE 0x00000001
#define PCI_VC_RES_CAP          16
#define PCI_CAP_VC_PER_VC_SIZEOF 12     // each VC's resource registers
#define  PCI_VC_RES_CAP_32_PHASE  0x00000002
#define  PCI_VC_RES_CAP_64_PHASE  0x00000004
#define  PCI_VC_RES_CAP_128_PHASE 0x00000008
#define  PCI_VC_RES_CAP_128_PHASE_TB 0x00000010
#define  PCI_VC_RES_CAP_256_PHASE 0x00000020
#define  PCI_VC_RES_CAP_ARB_OFF 0xff000000
#define PCI_VC_RES_CTRL         20
#define  PCI_VC_RES_CTRL_LOAD_TABLE 0x00010000
#define  PCI_VC_RES_CTRL_ARB_SELECT 0x000e0000
#define  PCI_VC_RES_CTRL_ID     0x07000000
#define  PCI_VC_RES_CTRL_ENABLE 0x80000000
#define PCI_VC_RES_STATUS       26
#define  PCI_VC_RES_STATUS_TABLE 0x00000001
#define  PCI_VC_RES_STATUS_NEGO 0x00000002
#define PCI_ARI_CAP             0x04
#define  PCI_ARI_CAP_NFN(x)     (((x) >> 8) & 0xff)    // next function number
#define PCI_ARI_CTRL            0x06
#define PCI_SRIOV_CAP           0x04    // dword
#define  PCI_SRIOV_CAP_VFM      0x01    // VF migration capable
#define PCI_SRIOV_CTRL          0x08    // word
#define  PCI_SRIOV_CTRL_VFE     0x01    // VF enable
#define  PCI_SRIOV_CTRL_VFM     0x02    // VF migration enable
#define  PCI_SRIOV_CTRL_INTR    0x04    // migration interrupt enable
#define  PCI_SRIOV_CTRL_MSE     0x08    // VF memory space enable
#define  PCI_SRIOV_CTRL_ARI     0x10    // ARI capable hierarchy
#define PCI_SRIOV_STATUS        0x0a    // word
#define  PCI_SRIOV_STATUS_VFM   0x01    // migration request, write one to clear
#define PCI_SRIOV_INITIAL_VF    0x0c
#define PCI_SRIOV_TOTAL_VF      0x0e
#define PCI_SRIOV_NUM_VF        0x10
#define PCI_SRIOV_FUNC_LINK     0x12    // byte
#define PCI_SRIOV_VF_OFFSET     0x14
#define PCI_SRIOV_VF_STRIDE     0x16
#define PCI_SRIOV_VF_DID        0x1a
#define PCI_SRIOV_SUP_PGSIZE    0x1c    // dword: bit n = 4 KiB << n
#define PCI_SRIOV_SYS_PGSIZE    0x20
#define PCI_SRIOV_BAR           0x24    // six dwords
#define PCI_SRIOV_VFM           0x3c    // migration state array locator
#define  PCI_SRIOV_VFM_BIR(x)   ((x) & 7)
#define  PCI_SRIOV_VFM_OFFSET(x) ((x) & ~7u)
#define  PCI_SRIOV_VFM_UA       0x0     // one byte per VF: unavailable
#define  PCI_SRIOV_VFM_MI       0x1     // migrate in
#define  PCI_SRIOV_VFM_MO       0x2     // migrate out
#define  PCI_SRIOV_VFM_AV       0x3     // available
#define PCI_ACS_CAP             0x04
#define PCI_ACS_CTRL            0x06
#define  PCI_ACS_SV             0x01    // source validation
#define  PCI_ACS_TB             0x02    // translation blocking
#define  PCI_ACS_RR             0x04    // P2P request redirect
#define  PCI_ACS_CR             0x08    // P2P completion redirect
#define  PCI_ACS_UF             0x10    // upstream forwarding
#define  PCI_ACS_EC             0x20    // egress control
#define  PCI_ACS_DT             0x40    // direct translated P2P

// Device and function numbers.
#define PCI_DEVFN(slot, func)   ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn)         (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn)         ((devfn) & 0x07)
