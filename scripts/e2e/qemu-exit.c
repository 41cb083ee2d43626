/* Ends the guest: writes the status to QEMU's isa-debug-exit port, which
 * makes QEMU exit with (status << 1) | 1. Static, so it runs in a bare
 * initramfs. Usage: qemu-exit STATUS */
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>

int main(int argc, char** argv) {
    const int status = argc > 1 ? atoi(argv[1]) : 1;
    if (ioperm(0xf4, 4, 1) != 0) {
        perror("ioperm");
        return 1;
    }
    outb((unsigned char)(status & 0x7f), 0xf4);
    /* Without the exit device the guest runs on: say so. */
    fprintf(stderr, "qemu-exit: no isa-debug-exit device\n");
    return 1;
}
