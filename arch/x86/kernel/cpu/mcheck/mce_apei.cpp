// Machine-check records in the firmware's error-record store, so that a
// fatal one survives the restart; and memory errors the firmware reports,
// logged as machine-check records.
#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/mce.h>

namespace {

#define CPER_CREATOR_MCE                                                                          \
    CPER_UUID_LE(0x75a574e3, 0x5052, 0x4b29, 0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d)
#define CPER_SECTION_TYPE_MCE                                                                     \
    CPER_UUID_LE(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc)

struct cper_mce_record {
    struct cper_record_header hdr;
    struct cper_section_descriptor sec_hdr;
    struct mce mce;
} __attribute__((packed));
static_assert(sizeof(struct cper_mce_record) == 288);

// The generic sources' severity classes.
constexpr int GHES_SEV_RECOVERABLE = 2;

}  // namespace

extern "C" {

void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err)
{
    if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
        return;
    struct mce m;
    mce_setup(&m);
    m.bank = 1;
    m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | 0x9f;
    if (severity >= GHES_SEV_RECOVERABLE)
        m.status |= MCI_STATUS_UC;
    if (severity > GHES_SEV_RECOVERABLE)
        m.status |= MCI_STATUS_PCC;
    m.addr = mem_err->physical_addr;
    mce_log(&m);
    mce_notify_irq();
}
EXPORT_SYMBOL_GPL(apei_mce_report_mem_error);

// May run in machine-check or panic context: the store never waits there.
int apei_write_mce(struct mce *m)
{
    struct cper_mce_record rcd;
    memset(&rcd, 0, sizeof(rcd));
    memcpy(rcd.hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    rcd.hdr.revision = CPER_RECORD_REV;
    rcd.hdr.signature_end = CPER_SIG_END;
    rcd.hdr.section_count = 1;
    rcd.hdr.error_severity = CPER_SEV_FATAL;
    rcd.hdr.validation_bits = 0;
    rcd.hdr.record_length = sizeof(rcd);
    rcd.hdr.creator_id = CPER_CREATOR_MCE;
    rcd.hdr.notification_type = CPER_NOTIFY_MCE;
    rcd.hdr.record_id = cper_next_record_id();
    rcd.hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;
    rcd.sec_hdr.section_offset = offsetof(struct cper_mce_record, mce);
    rcd.sec_hdr.section_length = sizeof(rcd.mce);
    rcd.sec_hdr.revision = CPER_SEC_REV;
    rcd.sec_hdr.validation_bits = 0;
    rcd.sec_hdr.flags = CPER_SEC_PRIMARY;
    rcd.sec_hdr.section_type = CPER_SECTION_TYPE_MCE;
    rcd.sec_hdr.section_severity = CPER_SEV_FATAL;
    memcpy(&rcd.mce, m, sizeof(*m));
    return erst_write(&rcd.hdr);
}

// 88 with the next machine-check record and its ID, 0 at the end, or an
// error. Records that vanished meanwhile, and those of another size or
// creator, are skipped.
ssize_t apei_read_mce(struct mce *m, u64 *record_id)
{
    struct cper_mce_record rcd;
    int pos;
    if (int rc = erst_get_record_id_begin(&pos); rc)
        return rc;
    ssize_t len;
    for (;;) {
        int rc = erst_get_record_id_next(&pos, record_id);
        if (rc) {
            len = rc;
            break;
        }
        if (*record_id == APEI_ERST_INVALID_RECORD_ID) {
            len = 0;
            break;
        }
        len = erst_read(*record_id, &rcd.hdr, sizeof(rcd));
        if (len == -ENOENT)
            continue;
        if (len < 0)
            break;
        if (len != sizeof(rcd) || !cper_uuid_eq(rcd.hdr.creator_id.b, CPER_CREATOR_MCE))
            continue;
        memcpy(m, &rcd.mce, sizeof(*m));
        len = sizeof(*m);
        break;
    }
    erst_get_record_id_end();
    return len;
}

// An absent or failing store holds nothing to read.
ssize_t apei_check_mce(void)
{
    ssize_t count = erst_get_record_count();
    return count < 0 ? 0 : count;
}

int apei_clear_mce(u64 record_id)
{
    return erst_clear(record_id);
}

}  // extern "C"
