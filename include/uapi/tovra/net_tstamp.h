#pragma once
// Hardware time stamping of a device (SIOCSHWTSTAMP, SIOCGHWTSTAMP).

struct hwtstamp_config {
    int flags;          // must be 0
    int tx_type;        // HWTSTAMP_TX_*
    int rx_filter;      // HWTSTAMP_FILTER_*
};
static_assert(sizeof(struct hwtstamp_config) == 12);

enum hwtstamp_tx_types {
    HWTSTAMP_TX_OFF = 0,
    HWTSTAMP_TX_ON = 1,
    HWTSTAMP_TX_ONESTEP_SYNC = 2,
};

enum hwtstamp_rx_filters {
    HWTSTAMP_FILTER_NONE = 0,
    HWTSTAMP_FILTER_ALL = 1,
    HWTSTAMP_FILTER_SOME = 2,
    HWTSTAMP_FILTER_PTP_V1_L4_EVENT = 3,
    HWTSTAMP_FILTER_PTP_V1_L4_SYNC = 4,
    HWTSTAMP_FILTER_PTP_V1_L4_DELAY_REQ = 5,
    HWTSTAMP_FILTER_PTP_V2_L4_EVENT = 6,
    HWTSTAMP_FILTER_PTP_V2_L4_SYNC = 7,
    HWTSTAMP_FILTER_PTP_V2_L4_DELAY_REQ = 8,
    HWTSTAMP_FILTER_PTP_V2_L2_EVENT = 9,
    HWTSTAMP_FILTER_PTP_V2_L2_SYNC = 10,
    HWTSTAMP_FILTER_PTP_V2_L2_DELAY_REQ = 11,
    HWTSTAMP_FILTER_PTP_V2_EVENT = 12,
    HWTSTAMP_FILTER_PTP_V2_SYNC = 13,
    HWTSTAMP_FILTER_PTP_V2_DELAY_REQ = 14,
};
