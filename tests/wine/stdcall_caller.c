/* The 32-bit DLL called as a 32-bit application written for a __stdcall
 * library calls it: each export found with GetProcAddress, its arguments
 * pushed as 32-bit slots, last argument first (8- and 16-bit arguments as
 * whole slots, a qir_string as its two fields), the call made, and nothing
 * popped afterwards: the callee must remove its arguments itself. ESP is
 * compared before the pushes and after the return, for every export, and
 * each result is checked against the simulated reader.
 *
 * The export table is read from the loaded module as well: exactly the
 * functions called here, none with a decorated name, each found by name and
 * by its ordinal (1..34 the kq_ functions in the byte order of their names,
 * then qir_list_readers, qir_strerror, qir_version).
 *
 *   qir_stdcall_caller DLL      (qir_sim.dll, or qir.dll with a reader)
 * Exit status 0 when every check held. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qir.h"

/* Pushes count slots (slots[0] last, so that it is the first argument),
 * calls fn, stores ESP after the return minus ESP before the pushes in
 * *esp_change (0 when the callee removed its arguments, -4 * count when it
 * left them) and returns EDX:EAX. ESP is then set back from a register the
 * callee preserves, so a callee that leaves its arguments does not upset
 * this program. */
uint64_t call_slots(FARPROC fn, const uint32_t *slots, uint32_t count,
                    int32_t *esp_change) __asm__("qir_call_slots");
__asm__(".text\n"
        ".globl qir_call_slots\n"
        "qir_call_slots:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 12(%ebp), %esi\n" /* slots */
        "    movl 16(%ebp), %ecx\n" /* count */
        "    movl %esp, %ebx\n"     /* ESP before the pushes */
        "1:  testl %ecx, %ecx\n"
        "    jz 2f\n"
        "    pushl -4(%esi,%ecx,4)\n"
        "    decl %ecx\n"
        "    jmp 1b\n"
        "2:  call *8(%ebp)\n"
        "    movl %esp, %ecx\n"
        "    subl %ebx, %ecx\n"
        "    movl %ebx, %esp\n"
        "    movl 20(%ebp), %edi\n"
        "    movl %ecx, (%edi)\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");

static HMODULE dll;
static int failures;

#define P(pointer) ((uint32_t)(uintptr_t)(pointer))
/* An 8-bit argument with its upper 24 bits set: only the low byte counts. */
#define B(value) (0xABCDEF00u | (uint32_t)(value))
#define SLOTS(...) (const uint32_t[]){__VA_ARGS__}, \
    (uint32_t)(sizeof((const uint32_t[]){__VA_ARGS__}) / sizeof(uint32_t))
#define NO_SLOTS NULL, 0

static void fail(const char *name, const char *what) {
    printf("FAIL %s: %s\n", name, what);
    ++failures;
}

/* The names called and their slot counts, for the export table's check. */
static const char *called[64];
static uint32_t called_slots[64];
static int called_count;

/* Calls name with the slots, checks ESP and returns EDX:EAX. */
static uint64_t call(const char *name, const uint32_t *slots, uint32_t count) {
    FARPROC fn = GetProcAddress(dll, name);
    int32_t esp_change = 0;
    uint64_t result;
    int i, seen = 0;
    if (!fn) {
        fail(name, "not exported under its plain name");
        return (uint64_t)-1;
    }
    for (i = 0; i < called_count; ++i) seen |= strcmp(called[i], name) == 0;
    if (!seen && called_count < (int)(sizeof called / sizeof *called)) {
        called[called_count] = name;
        called_slots[called_count++] = count;
    }
    result = call_slots(fn, slots, count, &esp_change);
    printf("%-26s %u slot%s  ESP %+d\n", name, count, count == 1 ? " " : "s", esp_change);
    if (esp_change != 0) fail(name, "ESP differs after the call: the arguments were left on the stack");
    return result;
}

/* The call's result code, checked. */
static int32_t expect(const char *name, const uint32_t *slots, uint32_t count, int32_t expected) {
    const int32_t result = (int32_t)(uint32_t)call(name, slots, count);
    if (result != expected) {
        printf("FAIL %s: returned %d, expected %d\n", name, result, expected);
        ++failures;
    }
    return result;
}

static void expect_bytes(const char *name, const uint8_t *got, const void *want, size_t n) {
    if (memcmp(got, want, n) != 0) fail(name, "wrong data");
}

static int by_name(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* The loaded module's export table: the names called and nothing else,
 * undecorated, each name's address also under its ordinal. */
static void check_export_table(void) {
    const uint8_t *base = (const uint8_t *)dll;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *exports =
        (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
    const char *expected[64];
    int kq = 0, i;
    char decorated[64];

    for (i = 0; i < called_count; ++i) kq += strncmp(called[i], "kq_", 3) == 0;
    memcpy(expected, called, sizeof(*called) * (size_t)called_count);
    /* The kq_ functions in byte order, then the library's own in the order above. */
    qsort(expected, (size_t)called_count, sizeof *expected, by_name);
    if (called_count != 37 || kq != 34 || strcmp(expected[kq], "qir_list_readers") != 0 ||
        strcmp(expected[kq + 1], "qir_strerror") != 0 || strcmp(expected[kq + 2], "qir_version") != 0)
        fail("export table", "this program did not call the 34 kq_ and the 3 qir_ functions");
    if (exports->Base != 1 || exports->NumberOfFunctions != (DWORD)called_count ||
        exports->NumberOfNames != (DWORD)called_count) {
        printf("FAIL export table: base %lu, %lu entries, %lu names; expected 1, %d, %d\n",
               (unsigned long)exports->Base, (unsigned long)exports->NumberOfFunctions,
               (unsigned long)exports->NumberOfNames, called_count, called_count);
        ++failures;
    }
    for (i = 0; i < (int)exports->NumberOfNames; ++i) {
        const char *name = (const char *)(base + names[i]);
        if (strchr(name, '@')) fail(name, "a decorated name is exported");
    }
    for (i = 0; i < called_count; ++i) {
        const WORD ordinal = (WORD)(i + 1);
        FARPROC named = GetProcAddress(dll, expected[i]);
        FARPROC numbered = GetProcAddress(dll, (LPCSTR)(uintptr_t)ordinal);
        if (!named || named != numbered) {
            printf("FAIL %s: not the export of ordinal %u\n", expected[i], ordinal);
            ++failures;
        }
    }
    /* Nor is any name found with the decoration a __stdcall function has. */
    for (i = 0; i < called_count; ++i) {
        snprintf(decorated, sizeof decorated, "%s@%u", called[i], 4 * called_slots[i]);
        if (GetProcAddress(dll, decorated)) fail(decorated, "found by its decorated name");
    }
    printf("export table: %d names, ordinals 1..%d, none decorated\n", called_count, called_count);
}

int main(int argc, char **argv) {
    static uint8_t data[QIR_MAX_DATA], out[1024];
    static qir_reader_info readers[4];
    const uint8_t stripe[11] = {1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0};
    const uint8_t atr[12] = {0x3B, 0x68, 0x00, 0x00, 'Q', 'I', 'R', '-', 'C', 'P', 'U', '1'};
    const uint8_t select_app[13] = {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xF0, 'q', 'i', 'r', '.', 'A', 'P', 'P'};
    const uint8_t password[6] = {'1', '2', '3', '4', '5', '6'};
    const uint8_t written[3] = {0xC1, 0xC2, 0xC3};
    const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t uid[7] = {0x5A, 0x1C, 0x3E, 0x91, 0x04, 0x00, 0x08};
    const char hex[] = "1A2bC";
    const uint8_t hex_bytes[3] = {0x1A, 0x2B, 0xC0};
    uint8_t block[16], length = 0;
    int32_t count = 0, value = 0, handle;
    uint32_t h;
    uint64_t pair;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DLL\n", argv[0]);
        return 2;
    }
    dll = LoadLibraryA(argv[1]);
    if (!dll) {
        fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 2;
    }
    for (i = 0; i < 16; ++i) block[i] = (uint8_t)(0xA0 + i);

    handle = (int32_t)(uint32_t)call("kq_init", SLOTS(100));
    if (handle < 0) {
        printf("FAIL kq_init: returned %d\n", handle);
        return 1;
    }
    h = (uint32_t)handle;

    /* Reader control. */
    expect("kq_getver", SLOTS(h, P(data)), QIR_OK);
    expect_bytes("kq_getver", data, "QIR-SIM V1.0", 12);
    expect("kq_baud", SLOTS(h, B(5)), QIR_OK);
    expect("kq_reset", SLOTS(h), QIR_OK);
    expect("kq_autofind", SLOTS(h), QIR_OK);
    expect("kq_unautofind", SLOTS(h), QIR_OK);
    expect("kq_beep", SLOTS(h, B(1), B(2), B(0xFF)), QIR_OK);
    expect("kq_beep_err", SLOTS(h, B(1), B(2), B(0xFF)), QIR_OK);
    expect("kq_led", SLOTS(h, B(1), B(1), B(5)), QIR_OK);
    expect("kq_screen", SLOTS(h, B(0), 0x12345678, 1), QIR_OK);
    expect("kq_MagneticStripe_set", SLOTS(h, P(stripe)), QIR_OK);

    /* Card slots. */
    expect("kq_ic_poweron", SLOTS(h, 0, B(0), P(&length), P(data)), QIR_OK);
    if (length != sizeof atr) fail("kq_ic_poweron", "wrong answer length");
    expect_bytes("kq_ic_poweron", data, atr, sizeof atr);
    expect("kq_apdu", SLOTS(h, B(0), sizeof select_app, P(select_app), P(&count), P(data)), QIR_OK);
    if (count != 2 || data[0] != 0x90 || data[1] != 0x00) fail("kq_apdu", "no 90 00");
    expect("kq_ic_poweroff", SLOTS(h, B(0)), QIR_OK);
    expect("kq_rf_active", SLOTS(h, 0, P(&length), P(data)), QIR_OK);
    expect("kq_rf_halt", SLOTS(h, 0), QIR_OK);
    expect("kq_ic_type", SLOTS(h, B(1), B(3)), QIR_OK);
    expect("kq_ic_authentication_pass", SLOTS(h, B(1), B(6), P(password)), QIR_OK);
    expect("kq_ic_write", SLOTS(h, B(1), 0x10, 3, P(written)), QIR_OK);
    memset(data, 0, sizeof data);
    expect("kq_ic_read", SLOTS(h, B(1), 0x10, 3, P(data)), QIR_OK);
    expect_bytes("kq_ic_read", data, written, sizeof written);
    expect("kq_id_card", SLOTS(h, P(data), P(&length)), QIR_OK);
    if (length != 44) fail("kq_id_card", "wrong length (300 modulo 256 expected)");

    /* M1 card. */
    expect("kq_m1_active", SLOTS(h, 0x0052, P(&length), P(data)), QIR_OK);
    if (length != sizeof uid) fail("kq_m1_active", "wrong answer length");
    expect_bytes("kq_m1_active", data, uid, sizeof uid);
    expect("kq_m1_type", SLOTS(h, B(0x0A)), QIR_OK);
    expect("kq_m1_authentication_pass", SLOTS(h, B(4), B(0), P(key)), QIR_OK);
    expect("kq_m1_write", SLOTS(h, B(5), 16, P(block)), QIR_OK);
    memset(data, 0, sizeof data);
    expect("kq_m1_read", SLOTS(h, B(5), P(&length), P(data)), QIR_OK);
    if (length != 16) fail("kq_m1_read", "wrong length");
    expect_bytes("kq_m1_read", data, block, sizeof block);
    expect("kq_m1_writeval", SLOTS(h, B(4), (uint32_t)-100), QIR_OK);
    expect("kq_m1_increment", SLOTS(h, B(4), 250), QIR_OK);
    expect("kq_m1_decrement", SLOTS(h, B(4), 30), QIR_OK);
    expect("kq_m1_readval", SLOTS(h, B(4), P(&value)), QIR_OK);
    if (value != 120) fail("kq_m1_readval", "not -100 + 250 - 30");
    /* The trailer written back as it is, so the card stays as it was. */
    expect("kq_m1_changeb3", SLOTS(h, B(1), P(key), B(0xFF), B(0x07), B(0x80), B(0x69), P(key)), QIR_OK);

    /* Utilities: a qir_string by value is two slots; one returned comes
     * back in EAX (bytes) and EDX (length). */
    expect("kq_stringtohex", SLOTS(P(hex), 5, P(out)), 3);
    expect_bytes("kq_stringtohex", out, hex_bytes, sizeof hex_bytes);
    pair = call("kq_getdllver", NO_SLOTS);
    if ((uint32_t)(pair >> 32) != 12 ||
        memcmp((const char *)(uintptr_t)(uint32_t)pair, "dll_V2.0.0.1", 12) != 0)
        fail("kq_getdllver", "not the text dll_V2.0.0.1 of length 12");
    expect("qir_list_readers", SLOTS(P(readers), 4), 1);
    if (readers[0].port != 100 || readers[0].vendor_id != 0x1212) fail("qir_list_readers", "wrong entry");
    pair = call("qir_strerror", SLOTS((uint32_t)QIR_E_TIMEOUT));
    if (strcmp((const char *)(uintptr_t)(uint32_t)pair, "no answer from the reader in time") != 0)
        fail("qir_strerror", "wrong text");
    pair = call("qir_version", NO_SLOTS);
    if (strcmp((const char *)(uintptr_t)(uint32_t)pair, "2.0.0.1") != 0) fail("qir_version", "wrong text");

    expect("kq_exit", SLOTS(h), QIR_OK);
    expect("kq_getver", SLOTS(h, P(data)), QIR_E_NO_READER);

    check_export_table();
    printf("%s: %d export%s called, %d failure%s\n", failures ? "FAILED" : "passed", called_count,
           called_count == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
    return failures ? 1 : 0;
}
