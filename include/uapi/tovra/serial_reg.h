#pragma once
// Registers of the 8250/16450/16550 family of UARTs. Offsets are register
// numbers: register n lies at n << regshift from the port's base.

#define UART_RX         0       // receive buffer (read)
#define UART_TX         0       // transmit holding (write)
#define UART_DLL        0       // divisor latch low (LCR bit 7 set)
#define UART_DLM        1       // divisor latch high (LCR bit 7 set)

#define UART_IER        1       // interrupt enable
#define UART_IER_RDI    0x01    // received data
#define UART_IER_THRI   0x02    // transmit holding empty
#define UART_IER_RLSI   0x04    // line status
#define UART_IER_MSI    0x08    // modem status
#define UART_IER_SLEEP  0x10    // sleep mode (chips with the sleep capability)
#define UART_IER_RTOIE  0x10    // receive time-out (chips with that capability)
#define UART_IER_UUE    0x40    // unit enable (chips that need it kept set)

#define UART_IIR        2       // interrupt identification (read)
#define UART_IIR_NO_INT 0x01    // no interrupt pending
#define UART_IIR_ID     0x0e
#define UART_IIR_MSI    0x00
#define UART_IIR_THRI   0x02
#define UART_IIR_RDI    0x04
#define UART_IIR_RLSI   0x06
#define UART_IIR_FIFO_MASK 0xc0 // FIFO state, bits 7-6

#define UART_FCR        2       // FIFO control (write)
#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR  0x02
#define UART_FCR_CLEAR_XMIT  0x04
#define UART_FCR_TRIGGER_MASK 0xc0
#define UART_FCR7_64BYTE     0x20   // 64-byte FIFO mode of the 16750

#define UART_EFR        2       // enhanced features (LCR 0xbf)
#define UART_EFR_ECB    0x10    // enhanced mode
#define UART_EFR_CTS    0x80    // automatic CTS flow
#define UART_XR_EFR     9       // EFR of Exar chips

#define UART_LCR        3       // line control
#define UART_LCR_WLEN5  0x00
#define UART_LCR_WLEN6  0x01
#define UART_LCR_WLEN7  0x02
#define UART_LCR_WLEN8  0x03
#define UART_LCR_STOP   0x04    // two stop bits
#define UART_LCR_PARITY 0x08
#define UART_LCR_EPAR   0x10    // even parity
#define UART_LCR_SPAR   0x20    // stick parity
#define UART_LCR_SBC    0x40    // send break
#define UART_LCR_DLAB   0x80    // divisor latch access
#define UART_LCR_CONF_MODE_A 0x80
#define UART_LCR_CONF_MODE_B 0xbf

#define UART_MCR        4       // modem control
#define UART_MCR_DTR    0x01
#define UART_MCR_RTS    0x02
#define UART_MCR_OUT1   0x04
#define UART_MCR_OUT2   0x08
#define UART_MCR_LOOP   0x10
#define UART_MCR_AFE    0x20    // automatic flow control

#define UART_LSR        5       // line status
#define UART_LSR_DR     0x01    // data ready
#define UART_LSR_OE     0x02    // overrun
#define UART_LSR_PE     0x04    // parity error
#define UART_LSR_FE     0x08    // framing error
#define UART_LSR_BI     0x10    // break
#define UART_LSR_THRE   0x20    // transmit holding empty
#define UART_LSR_TEMT   0x40    // transmitter empty
#define UART_LSR_FIFOE  0x80    // error in the receive FIFO
#define UART_LSR_BRK_ERROR_BITS 0x1e

#define UART_MSR        6       // modem status
#define UART_MSR_DCTS   0x01
#define UART_MSR_DDSR   0x02
#define UART_MSR_TERI   0x04    // trailing edge of ring
#define UART_MSR_DDCD   0x08
#define UART_MSR_ANY_DELTA 0x0f
#define UART_MSR_CTS    0x10
#define UART_MSR_DSR    0x20
#define UART_MSR_RI     0x40
#define UART_MSR_DCD    0x80

#define UART_SCR        7       // scratch; index of the 16C950 indexed registers

// 16C950 indexed registers (index in SCR, value at UART_ICR).
#define UART_ICR        5
#define UART_ACR        0x00
#define UART_ACR_TXDIS  0x02    // transmitter disabled
#define UART_ACR_ICRRD  0x40    // indexed registers readable
#define UART_CPR        0x01
#define UART_TCR        0x02
#define UART_CKS        0x03
#define UART_TTL        0x04
#define UART_RTL        0x05
#define UART_FCL        0x06
#define UART_FCH        0x07
#define UART_ID1        0x08
#define UART_ID2        0x09
#define UART_ID3        0x0a
#define UART_REV        0x0b
#define UART_CSR        0x0c
#define UART_NMR        0x0d
#define UART_CTR        0xff

// XR16850 (LCR 0xbf).
#define UART_FCTR       1
#define UART_FCTR_TRGD  0x30    // trigger table D
#define UART_FCTR_TX    0x80    // TRG programs the transmitter
#define UART_TRG        0
#define UART_TRG_96     0x60

// NatSemi SuperIO, bank 2 (LCR 0xe0).
#define UART_LCR_NS_BANK2 0xe0
#define UART_EXCR1      0x02
#define UART_EXCR2      0x04
#define UART_EXCR2_PRESL0 0x10
#define UART_EXCR2_PRESL1 0x20

// Exar chips.
#define UART_EXAR_INT0      0x80    // interrupt summary, read to clear (0x80-0x83)
#define UART_EXAR_SLEEP     0x8b
#define UART_EXAR_DVID      0x8d
#define UART_EXAR_DLD       0x02    // fractional divisor (XR17V35X)

// RSA boards: registers below the port base.
#define UART_RSA_BASE       (-8)
#define UART_RSA_MSR        ((UART_RSA_BASE) + 0)  // mode
#define UART_RSA_MSR_FIFO   0x04
#define UART_RSA_FRR        ((UART_RSA_BASE) + 2)  // FIFO reset
