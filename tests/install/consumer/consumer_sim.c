/* Uses the installed simulated-reader library: its version texts, the
 * reader listing and the simulated reader's own version data. */
#include <qir.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    qir_reader_info readers[4];
    uint8_t version[QIR_MAX_DATA];
    const qir_string text = kq_getdllver();
    const int32_t listed = qir_list_readers(readers, 4);
    const int32_t handle = kq_init(QIR_PORT_FIRST);
    if (handle < 0) {
        printf("kq_init: %s\n", qir_strerror(handle));
        return 1;
    }
    memset(version, 0, sizeof version);
    if (kq_getver(handle, version) != QIR_OK) return 1;
    printf("%.*s %s %d %s %s\n", (int)text.length, text.bytes, qir_version(), (int)listed,
           listed > 0 ? readers[0].serial : "-", (const char *)version);
    return kq_exit(handle) == QIR_OK ? 0 : 1;
}
