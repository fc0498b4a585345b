#pragma once
// The SPI core's trace events: a master going busy and idle, and each
// message and transfer on its way through the queue.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM spi
#include <tovra/trace_events.h>
#include <tovra/spi/spi.h>

DECLARE_EVENT_CLASS(spi_master,
    TP_PROTO(struct spi_master *master),
    TP_ARGS(master),
    TP_FIELDS(__field(int, bus_num)),
    TP_ASSIGN(REC->bus_num = master->bus_num;),
    "spi%d", REC->bus_num)
DEFINE_EVENT(spi_master, spi_master_busy, TP_PROTO(struct spi_master *master), TP_ARGS(master))
DEFINE_EVENT(spi_master, spi_master_idle, TP_PROTO(struct spi_master *master), TP_ARGS(master))

DECLARE_EVENT_CLASS(spi_message,
    TP_PROTO(struct spi_message *msg),
    TP_ARGS(msg),
    TP_FIELDS(__field(int, bus_num) __field(int, chip_select) __field(struct spi_message *, msg)),
    TP_ASSIGN(REC->bus_num = msg->spi->master->bus_num; REC->chip_select = msg->spi->chip_select;
              REC->msg = msg;),
    "spi%d.%d %p", REC->bus_num, REC->chip_select, REC->msg)
DEFINE_EVENT(spi_message, spi_message_submit, TP_PROTO(struct spi_message *msg), TP_ARGS(msg))
DEFINE_EVENT(spi_message, spi_message_start, TP_PROTO(struct spi_message *msg), TP_ARGS(msg))

TRACE_EVENT(spi_message_done,
    TP_PROTO(struct spi_message *msg),
    TP_ARGS(msg),
    TP_FIELDS(__field(int, bus_num) __field(int, chip_select) __field(struct spi_message *, msg)
              __field(unsigned, frame) __field(unsigned, actual)),
    TP_ASSIGN(REC->bus_num = msg->spi->master->bus_num; REC->chip_select = msg->spi->chip_select;
              REC->msg = msg; REC->frame = msg->frame_length; REC->actual = msg->actual_length;),
    "spi%d.%d %p len=%u/%u", REC->bus_num, REC->chip_select, REC->msg, REC->actual, REC->frame)

DECLARE_EVENT_CLASS(spi_transfer,
    TP_PROTO(struct spi_message *msg, struct spi_transfer *xfer),
    TP_ARGS(msg, xfer),
    TP_FIELDS(__field(int, bus_num) __field(int, chip_select) __field(struct spi_transfer *, xfer)
              __field(int, len)),
    TP_ASSIGN(REC->bus_num = msg->spi->master->bus_num; REC->chip_select = msg->spi->chip_select;
              REC->xfer = xfer; REC->len = (int)xfer->len;),
    "spi%d.%d %p len=%d", REC->bus_num, REC->chip_select, REC->xfer, REC->len)
DEFINE_EVENT(spi_transfer, spi_transfer_start,
             TP_PROTO(struct spi_message *msg, struct spi_transfer *xfer), TP_ARGS(msg, xfer))
DEFINE_EVENT(spi_transfer, spi_transfer_stop,
             TP_PROTO(struct spi_message *msg, struct spi_transfer *xfer), TP_ARGS(msg, xfer))
