/*
 * qir.h - host-side driver library of the USB HID smart-card reader.
 *
 * Plain C; usable from C, C++ and foreign-function interfaces.
 *
 * Model
 *   kq_init(port) finds the attached readers (vendor 0x1212, product 0x1212,
 *   usage page 0xFF00), selects reader number port - 100, checks that it
 *   answers and returns its reader handle. Every command function takes that
 *   handle first, sends one request, waits for one answer (2000 ms; 3200 ms
 *   for kq_exit and kq_m1_changeb3) and returns a result code. Data the
 *   reader returns are copied into buffers that the caller owns; out-
 *   parameters are written only on success unless a function says otherwise.
 *
 * Readers on Linux
 *   libqir.so finds readers through hidraw, in the order of their
 *   /dev/hidrawN numbers, and knows each by the USB port it is plugged into
 *   (the physical path of its HID interface), not by its hidraw node: a
 *   reader pulled out and plugged into the same port again keeps its port
 *   number, and the next command reopens it. A reader that is listed but
 *   whose node the process may not open gives QIR_E_WRITE from kq_init (the
 *   udev rule 70-qir.rules grants the user at the seat access).
 *
 * Readers on Windows
 *   qir.dll finds readers through SetupAPI, in the order in which it lists
 *   the present HID interfaces, and knows each by the location of its USB
 *   port where Windows gives one, else by its device interface path. The
 *   reader handle is the value of the write handle. The DLL stays loaded
 *   once loaded (FreeLibrary leaves it in place).
 *
 * Threads
 *   Calls may come from any thread. Calls that talk to a reader (kq_init,
 *   kq_exit and every command) are serialised, one at a time per process:
 *   a call made while another is in flight waits for it to end, so two
 *   threads never get each other's answers; kq_exit from another thread
 *   waits for the exchange in flight. There is one current reader per
 *   process, so threads that use different readers still take turns.
 *   kq_stringtohex and kq_getdllver need no reader and never wait.
 *   The calling thread itself sends the request and reads and parses the
 *   answer. The library runs one thread of its own, the report reader: it
 *   starts with the first kq_init that finds a reader, runs until the process
 *   ends, and between calls wakes every 2 s to move reports that the reader
 *   sent unasked into the library's queue of 32 (a full queue drops the
 *   newest). It never runs while a call waits for its answer. The library
 *   stays loaded while it runs (unloading it is a no-op).
 *
 * fork()
 *   The child of a fork() starts with no reader selected, no channel open
 *   and no thread of the library: the parent's handles mean nothing there.
 *   Call kq_init in the child to open the readers afresh. A fork() made while
 *   another thread is inside a call waits for that call to end.
 *
 * Late answers
 *   Frames carry no sequence number, so answers are paired with requests by
 *   time and count. A call that timed out (QIR_E_TIMEOUT) leaves one answer
 *   owed until 3200 ms after its request was sent. An answer that arrives
 *   before the next request is sent is that late answer and is dropped. While
 *   the next call waits inside those 3200 ms, the first answer to arrive is
 *   held: if a second follows, the held one was the late answer and the
 *   second is the call's own; if none follows by the end of the 3200 ms, the
 *   held one is the call's answer (so a call after a timeout succeeds at the
 *   latest then, never with a chain of timeouts). An answer taken that way
 *   leaves, once, one answer owed in turn, as it may have been the late one:
 *   the next call may then wait up to its timeout for a second answer before
 *   it takes the first. Otherwise the first answer after the request is the
 *   call's answer. So a late answer is never returned as a later call's
 *   answer while the reader answers within these bounds, and an unasked
 *   message that came before a call is never taken as its answer.
 *
 * Pointers
 *   Pointers are not tested for NULL: every pointer argument must point to a
 *   buffer of the size stated for it.
 *
 * 8-bit arguments
 *   Arguments typed uint8_t occupy a full argument slot; only their low
 *   8 bits are read, so a caller that passes a wider integer through a
 *   foreign-function interface gets its low byte used.
 */
#ifndef QIR_H
#define QIR_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QIR_BUILDING_LIBRARY)
#    define QIR_API __declspec(dllexport)
#  else
#    define QIR_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QIR_API __attribute__((visibility("default")))
#else
#  define QIR_API
#endif
/* Calling convention of the exports: the platform's default C convention. */
#define QIR_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */

/* Success. kq_init returns the reader handle (>= 0) instead. */
#define QIR_OK 0
/* No reader selected; for kq_init: no reader found, or it refused. */
#define QIR_E_NO_READER (-16)
/* No complete answer from the reader within the timeout. */
#define QIR_E_TIMEOUT (-17)
/* Port number outside 100..199, or no reader under that port. */
#define QIR_E_RANGE (-34)
/* A data length out of range. */
#define QIR_E_LENGTH (-50)
/* Writing to the reader failed, even after reopening it. */
#define QIR_E_WRITE (-65)
/* The reader answered with a non-zero status (it refused the command). */
#define QIR_READER_REFUSED 100
/* Wrong reader handle, or an argument out of range. */
#define QIR_E_INVALID 124
/* The reader's answer grew past 1082 bytes (QIR_MAX_DATA data bytes and the
 * two status bytes) and was discarded whole; out-parameters are untouched. */
#define QIR_E_OVERLONG (-90)

/* Port numbers accepted by kq_init: reader n is port 100 + n. */
#define QIR_PORT_FIRST 100
#define QIR_PORT_LAST 199

/* A buffer of this many bytes holds the data of any answer of the reader. */
#define QIR_MAX_DATA 1080

/* ---- Opening and closing ---------------------------------------------- */

/* Finds the attached readers and selects reader port - 100.
 * Returns the reader handle (>= 0) once the reader answered the version
 * request, or QIR_E_RANGE (port outside 100..199 or no reader under it),
 * QIR_E_NO_READER (none found, or the reader refused), QIR_E_TIMEOUT,
 * QIR_E_WRITE. The reader stays selected after a failure past discovery.
 * The handle changes when the library reopens the reader after a failed
 * write: a command with the old handle then returns QIR_E_INVALID; call
 * kq_init again. */
QIR_API int32_t QIR_CALL kq_init(int32_t port);

/* Deselects the reader after it answered the version request (3200 ms).
 * 0, QIR_E_NO_READER, QIR_E_INVALID, QIR_E_RANGE, QIR_E_WRITE,
 * QIR_E_TIMEOUT or QIR_READER_REFUSED. Releases nothing. */
QIR_API int32_t QIR_CALL kq_exit(int32_t handle);

/* ---- Reader control --------------------------------------------------- */

/* Copies the reader's version data (answer length - 2 bytes, no count, no
 * terminating zero) to version[0..]. version: QIR_MAX_DATA bytes suffice;
 * clear it first if you need to find the end of the data. */
QIR_API int32_t QIR_CALL kq_getver(int32_t handle, uint8_t *version);
/* Sends a baud-rate code; the reader judges it. */
QIR_API int32_t QIR_CALL kq_baud(int32_t handle, uint8_t baud_code);
QIR_API int32_t QIR_CALL kq_reset(int32_t handle);
/* Automatic card search on / off. */
QIR_API int32_t QIR_CALL kq_autofind(int32_t handle);
QIR_API int32_t QIR_CALL kq_unautofind(int32_t handle);

/* Beeper and error beep; kq_beep_err sends only the low 4 bits of third. */
QIR_API int32_t QIR_CALL kq_beep(int32_t handle, uint8_t first, uint8_t second, uint8_t third);
QIR_API int32_t QIR_CALL kq_beep_err(int32_t handle, uint8_t first, uint8_t second, uint8_t third);
/* LED selectors 0..2 (QIR_E_INVALID above 2, nothing sent); led_param is
 * passed to the reader unchanged. */
QIR_API int32_t QIR_CALL kq_led(int32_t handle, uint8_t led1, uint8_t led2, uint8_t led_param);
/* Two display values, least significant byte first; screen_byte is not
 * sent. */
QIR_API int32_t QIR_CALL kq_screen(int32_t handle, uint8_t screen_byte, uint32_t first_value,
                                   uint32_t second_value);
/* settings: 11 bytes, read only; settings[8] == 0 gives QIR_E_INVALID. */
QIR_API int32_t QIR_CALL kq_MagneticStripe_set(int32_t handle, const uint8_t *settings);

/* ---- Card slots ------------------------------------------------------- */

/* Slot numbers: 0..31 (kq_apdu also 255); others give QIR_E_INVALID.
 * answer / reply / data buffers: QIR_MAX_DATA bytes always suffice.
 * One-byte length out-parameters hold the data length modulo 256. */
QIR_API int32_t QIR_CALL kq_ic_poweron(int32_t handle, uint16_t poweron_param, uint8_t slot,
                                       uint8_t *answer_length, uint8_t *answer);
QIR_API int32_t QIR_CALL kq_ic_poweroff(int32_t handle, uint8_t slot);
QIR_API int32_t QIR_CALL kq_rf_active(int32_t handle, uint16_t active_param, uint8_t *answer_length,
                                      uint8_t *answer);
/* halt_param goes to the reader most significant byte first (the other
 * 16-bit parameters least significant first). */
QIR_API int32_t QIR_CALL kq_rf_halt(int32_t handle, uint16_t halt_param);
/* command_length 0..261, else QIR_E_LENGTH; reply_length receives the whole
 * count (no wrap). */
QIR_API int32_t QIR_CALL kq_apdu(int32_t handle, uint8_t slot, int32_t command_length,
                                 const uint8_t *command, int32_t *reply_length, uint8_t *reply);

/* Contact memory cards: card_type 0..9; password_length 0..6. The password
 * is never kept or logged; kq_ic_authentication_pass clears its request
 * buffer before it returns. */
QIR_API int32_t QIR_CALL kq_ic_type(int32_t handle, uint8_t slot, uint8_t card_type);
QIR_API int32_t QIR_CALL kq_ic_authentication_pass(int32_t handle, uint8_t slot,
                                                   uint8_t password_length,
                                                   const uint8_t *password);
/* Reads exactly length bytes (0..QIR_MAX_DATA, else QIR_E_LENGTH) into
 * data; an answer with fewer data bytes gives QIR_READER_REFUSED and leaves
 * data untouched. */
QIR_API int32_t QIR_CALL kq_ic_read(int32_t handle, uint8_t slot, uint16_t address,
                                    uint32_t length, uint8_t *data);
/* Writes length bytes (0..65529, else QIR_E_LENGTH) from data. */
QIR_API int32_t QIR_CALL kq_ic_write(int32_t handle, uint8_t slot, uint16_t address,
                                     uint32_t length, const uint8_t *data);

/* Identity card: data receives every data byte (QIR_MAX_DATA bytes
 * suffice), data_length their count modulo 256. */
QIR_API int32_t QIR_CALL kq_id_card(int32_t handle, uint8_t *data, uint8_t *data_length);

/* ---- M1 cards (MIFARE Classic 1K / 4K layout) ------------------------- */

/* Blocks 0..255; sectors 0..31 of 4 blocks, 32..39 of 16 blocks. Keys are
 * 6 bytes, key_type 0 or 1 (above 1: QIR_E_INVALID). Keys are never kept
 * or logged, and are wiped from the request buffer before return. Block
 * numbers are passed on unchecked: the reader and card refuse (100). */
QIR_API int32_t QIR_CALL kq_m1_active(int32_t handle, uint16_t active_param,
                                      uint8_t *answer_length, uint8_t *answer);
QIR_API int32_t QIR_CALL kq_m1_type(int32_t handle, uint8_t card_type);
QIR_API int32_t QIR_CALL kq_m1_authentication_pass(int32_t handle, uint8_t block,
                                                   uint8_t key_type, const uint8_t *key);
QIR_API int32_t QIR_CALL kq_m1_read(int32_t handle, uint8_t block, uint8_t *data_length,
                                    uint8_t *data);
/* Refuses the 40 sector trailers with QIR_E_INVALID (use kq_m1_changeb3);
 * length 0..57, else QIR_E_LENGTH. */
QIR_API int32_t QIR_CALL kq_m1_write(int32_t handle, uint8_t block, int32_t length,
                                     const uint8_t *data);
/* value: set to 0 when the reader refuses or answers with fewer than four
 * data bytes (QIR_READER_REFUSED); kept on every other failure. */
QIR_API int32_t QIR_CALL kq_m1_readval(int32_t handle, uint8_t block, int32_t *value);
QIR_API int32_t QIR_CALL kq_m1_writeval(int32_t handle, uint8_t block, int32_t value);
/* Only the low 24 bits of value are sent as the operand. */
QIR_API int32_t QIR_CALL kq_m1_increment(int32_t handle, uint8_t block, int32_t value);
QIR_API int32_t QIR_CALL kq_m1_decrement(int32_t handle, uint8_t block, int32_t value);
/* Writes the trailer of sector 0..39 (else QIR_E_INVALID): key A, access
 * bytes, general-purpose byte, key B, exactly as given (the library does
 * not check the access bytes: inconsistent ones can make the sector
 * unusable). Waits 3200 ms for the answer. */
QIR_API int32_t QIR_CALL kq_m1_changeb3(int32_t handle, uint8_t sector, const uint8_t *key_a,
                                        uint8_t access0, uint8_t access1, uint8_t access2,
                                        uint8_t gp_byte, const uint8_t *key_b);

/* ---- Utilities -------------------------------------------------------- */

/* A byte string passed by value: length bytes at bytes (no terminating
 * zero needed). */
typedef struct qir_string {
    const char *bytes;
    int32_t length;
} qir_string;

/* Turns hex text into bytes, two digits a byte, and returns the count
 * (length + 1) / 2. out: 1024 bytes, all of which are written (zero past the
 * bytes produced). The caller's text is never changed. Text of 1024 bytes or
 * more, or a negative length, gives QIR_E_LENGTH with out all zero. */
QIR_API int32_t QIR_CALL kq_stringtohex(qir_string text, uint8_t *out);

/* The library's version text "dll_V2.0.0.1" (length 12). bytes points at
 * static storage: the caller has nothing to release. */
QIR_API qir_string QIR_CALL kq_getdllver(void);

/* ---- Extensions: listing, result texts, library version --------------- */

/* Functions beyond the 34 kq_ functions, named qir_. On Windows they take
 * the ordinals after those of the kq_ functions: 35 qir_list_readers,
 * 36 qir_strerror, 37 qir_version. */

/* Sizes of the text fields of qir_reader_info, terminating zero included. */
#define QIR_READER_PATH_SIZE 256
#define QIR_READER_NODE_SIZE 64
#define QIR_READER_SERIAL_SIZE 128

/* qir_reader_info.flags */
/* An earlier kq_init found the reader: it holds its port for the life of
 * the process. Without this flag, port is the one the next kq_init would
 * give it. */
#define QIR_READER_KNOWN 0x1u
/* The reader is the one selected by the last kq_init (not yet kq_exit). */
#define QIR_READER_CURRENT 0x2u
/* path, node or serial was longer than its field and is cut (see below). */
#define QIR_READER_TRUNCATED 0x4u

/* One attached reader, 460 bytes, no padding: the layout is fixed. Every
 * text field is a zero-terminated byte string, empty when the system gives
 * no such text; a longer text is cut to its first SIZE - 1 bytes (a cut may
 * fall inside a multi-byte UTF-8 character) and QIR_READER_TRUNCATED is set.
 * Bytes after the terminating zero are zero. */
typedef struct qir_reader_info {
    int32_t port;        /* 100..199 it has or would get; 0: it would get none
                            (100 readers known, or listed past the 100th
                            HID interface of the system) */
    uint32_t flags;      /* QIR_READER_... bits */
    uint16_t vendor_id;  /* always 0x1212 */
    uint16_t product_id; /* always 0x1212 */
    char path[QIR_READER_PATH_SIZE];     /* interface path the library knows it by
                                            (Linux: physical USB path of its HID
                                            interface, '#' and serial appended
                                            when it has one) */
    char node[QIR_READER_NODE_SIZE];     /* device node, e.g. "/dev/hidraw3" */
    char serial[QIR_READER_SERIAL_SIZE]; /* the device's serial number */
} qir_reader_info;

/* Lists the attached readers: the HID interfaces with vendor and product id
 * 0x1212 and usage page 0xFF00 that kq_init would take, in the system's
 * order, each once. Opens nothing that is not open yet and changes nothing: not the
 * selected reader, not any reader handle, not a port already given, so it
 * may run between the commands of an open session. Readers the library
 * knows but that are no longer attached are not listed (their ports stay
 * taken).
 * out: capacity entries; the first min(count, capacity) are written, the
 * rest of out is untouched. capacity 0 (out may then be NULL) only counts.
 * Returns the number of attached readers, which can exceed capacity: call
 * again with a larger out to see them all. QIR_E_LENGTH: capacity < 0,
 * nothing written. QIR_E_NO_READER: the system gave no list of HID
 * interfaces, nothing written. Follows the one-call-at-a-time rule. */
QIR_API int32_t QIR_CALL qir_list_readers(qir_reader_info *out, int32_t capacity);

/* A short English text for a result code, from static storage; never NULL.
 * Non-negative codes other than those named here read "reader handle";
 * unknown negative codes "unknown result code". Any thread, any time. */
QIR_API const char *QIR_CALL qir_strerror(int32_t code);

/* The library's own version, "MAJOR.MINOR.PATCH.TWEAK" (e.g. "2.0.0.1"),
 * from static storage. kq_getdllver keeps its fixed text. Any thread, any
 * time. */
QIR_API const char *QIR_CALL qir_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QIR_H */
