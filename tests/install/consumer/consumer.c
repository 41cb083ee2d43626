/* Uses the installed library: prints its version text, then what kq_init
 * says about port 200 (out of range, so no reader is needed). */
#include <qir.h>
#include <stdio.h>

int main(void) {
    const qir_string version = kq_getdllver();
    printf("%.*s %d\n", (int)version.length, version.bytes, (int)kq_init(200));
    return 0;
}
