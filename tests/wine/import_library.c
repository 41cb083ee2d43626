/* A C program built with qir.h and linked against a DLL's import library,
 * as an application links it: the names the header makes the compiler use
 * (on 32-bit Windows the decorated kq_init@4) must resolve to the DLL's
 * exports, and the calls must work. Built once against qir_sim.dll
 * (QIR_LINKED_SIM: a reader answers) and once against qir.dll (no reader:
 * only what needs none). */
#include <stdio.h>
#include <string.h>

#include "qir.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

int main(void) {
    static uint8_t out[1024];
    qir_string text, version;
    qir_reader_info readers[2];
    text.bytes = "1A2bC";
    text.length = 5;

    check(kq_stringtohex(text, out) == 3 && out[0] == 0x1A && out[1] == 0x2B && out[2] == 0xC0,
          "kq_stringtohex");
    version = kq_getdllver();
    check(version.length == 12 && memcmp(version.bytes, "dll_V2.0.0.1", 12) == 0, "kq_getdllver");
    check(strcmp(qir_version(), "2.0.0.1") == 0, "qir_version");
    check(strcmp(qir_strerror(QIR_E_RANGE), "port number or reader index out of range") == 0,
          "qir_strerror");
    check(kq_init(99) == QIR_E_RANGE, "kq_init(99)");
#ifdef QIR_LINKED_SIM
    {
        uint8_t data[QIR_MAX_DATA] = {0};
        const int32_t handle = kq_init(100);
        check(handle >= 0, "kq_init(100)");
        check(kq_getver(handle, data) == QIR_OK && memcmp(data, "QIR-SIM V1.0", 12) == 0, "kq_getver");
        check(qir_list_readers(readers, 2) == 1 && readers[0].port == 100, "qir_list_readers");
        check(kq_exit(handle) == QIR_OK, "kq_exit");
    }
#else
    check(qir_list_readers(readers, 2) == 0, "qir_list_readers: no reader");
    check(kq_init(100) == QIR_E_NO_READER, "kq_init(100): no reader");
#endif
    printf("%s through the import library: %d failure%s\n", failures ? "FAILED" : "passed", failures,
           failures == 1 ? "" : "s");
    return failures ? 1 : 0;
}
