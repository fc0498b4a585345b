#pragma once
// bsg: a character node /dev/bsg/<name> per request-based queue that takes
// version 4 SCSI generic records (SG_IO, or asynchronously by write and
// read), and the job library that makes such a queue a job queue for a
// transport driver.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <uapi/tovra/bsg.h>

struct device;
struct request;
struct request_queue;
struct scatterlist;

// The queue's bsg node (request_queue.bsg_dev).
struct bsg_class_device {
    struct device *class_dev;           // the node's device; null while there is none
    struct device *parent;              // the driver's device, referenced while ref > 0
    int minor;
    struct request_queue *queue;
    struct kref ref;                    // 1 for the registration, 1 per open file
    void (*release)(struct device *);   // called with parent when ref reaches 0; may be null
};

// A job's payload: the scatter list of one request's data.
struct bsg_buffer {
    unsigned int payload_len;           // bytes
    int sg_cnt;                         // entries used
    struct scatterlist *sg_list;        // one entry per physical segment
};

// One request of a job queue as the transport driver sees it.
struct bsg_job {
    struct device *dev;                 // the queue's device; referenced per job
    struct request *req;
    void *request;                      // the request's command bytes (the message)
    void *reply;                        // its sense buffer: the driver's reply goes here
    unsigned int request_len;
    unsigned int reply_len;             // in: room (96); the driver sets the reply's length
    struct bsg_buffer request_payload;  // data to the device
    struct bsg_buffer reply_payload;    // data from the device (the companion request)
    void *dd_data;                      // bsg_job_size bytes behind the job, or null
};

extern "C" {
// Gives the queue a node named name (the parent's name when null); a queue
// without a request_fn gets none and 0. May sleep.
int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
                       void (*release)(struct device *));
void bsg_unregister_queue(struct request_queue *q);

// Makes an initialised request queue whose request_fn is bsg_request_fn a
// job queue of dev; dd_job_size bytes of driver data follow each job.
int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
                    int (*job_fn)(struct bsg_job *job), int dd_job_size);
// Called with the queue lock held; returns with it held.
void bsg_request_fn(struct request_queue *q);
// The driver's completion of a job; any context.
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
}
