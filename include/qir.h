/*
 * qir.h - host-side driver library of the USB HID smart-card reader.
 *
 * Plain C; usable from C, C++ and foreign-function interfaces. C89-clean
 * (no inline functions, no // comments) but for <stdint.h>, which C89
 * compilers in use provide; every function is a real export, so a
 * foreign-function interface reaches all of them.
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
 * 32-bit Windows: the calling convention
 *   There the exports are __stdcall (QIR_CALL): the function removes its
 *   arguments from the stack, as the callers of a 32-bit DLL of this kind
 *   expect (Visual Basic 6 Declare, .NET DllImport on x86, Delphi stdcall).
 *   Every argument takes one 32-bit slot, uint8_t and uint16_t ones too; a
 *   qir_string passed by value takes two (bytes, then length), and the one
 *   kq_getdllver returns comes back in EAX (bytes) and EDX (length). The
 *   exports carry their plain names (kq_init, not kq_init@4) and the same
 *   ordinals as in the 64-bit DLL; the import libraries (libqir.dll.a,
 *   libqir_sim.dll.a) map the decorated names that a C compiler makes of
 *   this header's declarations onto them. On 64-bit Windows and elsewhere
 *   there is one C convention, and names are never decorated.
 *
 * Which interfaces are readers
 *   An interface is taken for a reader when its vendor and product ids are
 *   0x1212, its top-level usage page is 0xFF00, and both its input and its
 *   output report are at least 65 bytes long counting the report id byte
 *   (64 bytes of report, room for a frame of 59 payload bytes). An interface
 *   of such a device with a shorter or no input or output report (another
 *   collection, say) is passed over: it gets no port number, and the report
 *   lengths the library uses are never taken from it.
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
/* Calling convention of the exports: __stdcall on 32-bit Windows (see
 * above), elsewhere the platform's one C convention. */
#if defined(_WIN32) && !defined(_WIN64)
#  define QIR_CALL __stdcall
#else
#  define QIR_CALL
#endif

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

/* ---- What every command function shares -------------------------------
 *
 * A command function is every kq_ function but kq_init, kq_stringtohex and
 * kq_getdllver. It takes the reader handle first and runs these steps, each
 * of which can end the call with its code:
 *   1. no reader selected (before kq_init, after kq_exit)  QIR_E_NO_READER
 *   2. handle is not the selected reader's handle           QIR_E_INVALID
 *   3. its own argument checks, listed with the function    QIR_E_INVALID,
 *                                                           QIR_E_LENGTH
 *      (nothing is sent when a check fails)
 *   4. the request is written to the reader                 QIR_E_WRITE
 *      (QIR_E_RANGE when the selected port has no reader: kq_init of a
 *      port beyond the readers found still selects it)
 *   5. the answer is awaited, 2000 ms (3200 ms: kq_exit,
 *      kq_m1_changeb3)                                      QIR_E_TIMEOUT
 *      (QIR_E_OVERLONG: the answer grew past QIR_MAX_DATA data bytes and
 *      was discarded)
 *   6. the reader's two status bytes are not both zero      QIR_READER_REFUSED
 *   7. copy-out into the caller's buffers, then QIR_OK.
 * "Codes" below names only what a function adds to these. Out-parameters
 * are written only on QIR_OK (kq_m1_readval says otherwise).
 *
 * Which answer is a call's: frames carry no sequence number, so the library
 * pairs a request with its answer by order; the reader answers its requests
 * in order. While the link is in step, the first message that completes
 * after a request was sent is its answer; messages that arrived before the
 * request are dropped. A call that timed out puts the link out of step (its
 * answer may still come, at any time). The next call then first sends the
 * version request (31 11, as kq_init does) and drops every message until
 * the reader's version answer (the one kq_init got) arrives: the reader has
 * then answered everything it still owed, or lost it. Only then is the
 * call's own request sent; a resynchronisation that does not finish within
 * the call's timeout ends it with QIR_E_TIMEOUT, its request not sent. So a
 * call never succeeds with another request's answer: it times out where the
 * library cannot be sure.
 * Limits. All version answers look alike: while one version request is
 * owed (a kq_getver, kq_init or resynchronisation that timed out), the next
 * resynchronisation waits for its answer instead of sending another, until
 * 3200 ms after it was sent or after the latest late answer that came
 * before it (while requests that timed out before it have had no message
 * since, until 12800 ms after it was sent); then it is taken as lost. A
 * version answer that comes later than that can end a later
 * resynchronisation early; the library then drops one message equal to the
 * version answer from the next call of another command (a command whose
 * own answer equals the version answer byte for byte would time out), and
 * kq_getver may return that earlier, identical, version answer. A message
 * the reader sends of its own accord while a call waits in step is taken as
 * that call's answer, and one equal to the version answer ends a
 * resynchronisation. Before any kq_init succeeded, any message with both
 * status bytes zero ends a resynchronisation.
 * Recovery: once the reader answers promptly again, the first call whose
 * resynchronisation and request it answers within the call's timeout is
 * right, and every one after it; a version request still owed can hold the
 * calls up to 12800 ms (1200 ms of each call when nothing else is owed).
 *
 * What the reader does with a parameter (a baud code, a beeper or power-on
 * parameter, a card type, a stripe setting) is the reader's: the library
 * places the value in the request as stated and interprets no answer byte.
 * Notes marked "qir_sim" tell what the simulated reader of libqir_sim does.
 *
 * Data buffers: an answer carries at most QIR_MAX_DATA (1080) data bytes,
 * so a buffer of QIR_MAX_DATA bytes always suffices where a function copies
 * "every data byte". One-byte length out-parameters receive the count
 * modulo 256; int32_t ones the whole count.
 */

/* ---- Opening and closing ---------------------------------------------- */

/* One program owns a reader at a time: the first process whose kq_init
 * opens it holds it until the process ends (Linux: an exclusive flock() on
 * its hidraw node; Windows: a named mutex per device interface), since every
 * program that has the reader open sees each of its answers and would take
 * the other's for its own. Another process meanwhile gets QIR_E_NO_READER
 * from kq_init of that port (its port number stays its own), and
 * qir_list_readers shows the reader as QIR_READER_IN_USE. kq_init opens
 * every reader it finds, so a process that called it owns all the readers
 * attached then (other than those already owned elsewhere).
 *
 * kq_init: finds the attached readers, selects reader port - 100 and checks
 * that it answers the version request (31 11) within 2000 ms.
 *   port   100..199; the first reader found is 100, the next 101, ...
 *          Ports never change while the process runs (qir_list_readers
 *          shows them without selecting).
 * Returns the reader handle (>= 0), or
 *   QIR_E_RANGE      port outside 100..199 (nothing else done), or no
 *                    reader under that port (it is selected all the same:
 *                    an earlier handle then gets QIR_E_INVALID)
 *   QIR_E_NO_READER  no reader found (the selection is kept), the reader is
 *                    owned by another program (the selection is kept), or
 *                    it answered with non-zero status (it stays selected)
 *   QIR_E_TIMEOUT, QIR_E_WRITE, QIR_E_OVERLONG  the version request failed;
 *                    the reader stays selected
 * Calling it again, for the same or another port, selects again; the same
 * port gives the same handle until the library reopens the reader after a
 * failed write: a command with the old handle then returns QIR_E_INVALID;
 * call kq_init again. */
QIR_API int32_t QIR_CALL kq_init(int32_t port);

/* kq_exit: deselects the reader after it answered the version request
 * (3200 ms). Codes: QIR_READER_REFUSED when the reader answers with
 * non-zero status (it stays selected). Closes nothing: a later kq_init of
 * the same port returns the same handle. */
QIR_API int32_t QIR_CALL kq_exit(int32_t handle);

/* ---- Reader control --------------------------------------------------- */

/* kq_getver: the reader's version data (request 31 11).
 *   version  QIR_MAX_DATA bytes; receives every data byte, with no count
 *            and no terminating zero: clear it first if you need to find
 *            the end of the data. qir_sim: the text "QIR-SIM V1.0". */
QIR_API int32_t QIR_CALL kq_getver(int32_t handle, uint8_t *version);
/* kq_baud: sends a baud-rate code (request 30 01 code).
 *   baud_code  any value, sent unchanged; which rate each code stands for
 *              is the reader's (qir_sim takes 0..7, refuses others). The
 *              library keeps no record of it and talks to the reader the
 *              same way afterwards. */
QIR_API int32_t QIR_CALL kq_baud(int32_t handle, uint8_t baud_code);
/* kq_reset: asks the reader to reset itself (request 31 12). What a reset
 * restores is the reader's (qir_sim: card search off, LEDs off). The handle
 * stays valid; should the reader drop off the bus meanwhile, the next
 * command reopens it and a later one needs the new handle of kq_init. */
QIR_API int32_t QIR_CALL kq_reset(int32_t handle);
/* kq_autofind / kq_unautofind: switch the reader's automatic card search
 * on (request 31 15 01 01) and off (31 15 02 01). */
QIR_API int32_t QIR_CALL kq_autofind(int32_t handle);
QIR_API int32_t QIR_CALL kq_unautofind(int32_t handle);

/* kq_beep (request 31 13 first second third) and kq_beep_err (the error
 * beep, 31 16 first second third&0x0F): the three beeper parameters, in
 * the reader's own units, sent unchanged except that kq_beep_err sends only
 * the low 4 bits of third. */
QIR_API int32_t QIR_CALL kq_beep(int32_t handle, uint8_t first, uint8_t second, uint8_t third);
QIR_API int32_t QIR_CALL kq_beep_err(int32_t handle, uint8_t first, uint8_t second, uint8_t third);
/* kq_led: the two LEDs (request 31 14 bits led_param).
 *   led1, led2  0..2: 1 sets the LED's bit (0x40 first LED, 0x80 second);
 *               0 and 2 leave it clear, so the reader cannot tell them
 *               apart. Codes: QIR_E_INVALID when led1, then led2, is above 2.
 *   led_param   sent unchanged; its meaning is the reader's. */
QIR_API int32_t QIR_CALL kq_led(int32_t handle, uint8_t led1, uint8_t led2, uint8_t led_param);
/* kq_screen: two values for the display (request 31 15, then first_value
 * and second_value, 4 bytes each, least significant byte first).
 *   screen_byte  not sent: it has no effect. */
QIR_API int32_t QIR_CALL kq_screen(int32_t handle, uint8_t screen_byte, uint32_t first_value,
                                   uint32_t second_value);
/* kq_MagneticStripe_set: the magnetic-stripe unit's settings (request 31 20,
 * the 11 bytes, then their XOR as a check byte).
 *   settings  11 bytes, read only, sent in order; what each byte sets is the
 *             reader's. There is no call to read them back.
 * Codes: QIR_E_INVALID when settings[8] is 0 (no other byte is tested). */
QIR_API int32_t QIR_CALL kq_MagneticStripe_set(int32_t handle, const uint8_t *settings);

/* ---- Card slots ------------------------------------------------------- */

/* Slot numbers: one byte the reader interprets, 0..31 for the contact
 * slots; kq_apdu also takes 255 (qir_sim: the card in the contactless
 * field). Other values give QIR_E_INVALID, nothing sent. */

/* kq_ic_poweron: powers the card in a contact slot and returns its answer
 * (request 32 22 param-low param-high slot).
 *   poweron_param  16 bits, least significant byte first; its meaning is
 *                  the reader's
 *   slot           0..31
 *   answer_length  one byte: the data count modulo 256
 *   answer         QIR_MAX_DATA bytes: every data byte; for a CPU card the
 *                  answer to reset (ATR) as the reader passes it on */
QIR_API int32_t QIR_CALL kq_ic_poweron(int32_t handle, uint16_t poweron_param, uint8_t slot,
                                       uint8_t *answer_length, uint8_t *answer);
/* kq_ic_poweroff: powers the card in a contact slot down (32 23 slot).
 *   slot  0..31 */
QIR_API int32_t QIR_CALL kq_ic_poweroff(int32_t handle, uint8_t slot);
/* kq_rf_active: activates a card in the contactless field (request 32 24
 * param-low param-high).
 *   active_param   16 bits, least significant byte first; reader's meaning
 *   answer_length  one byte: the data count modulo 256
 *   answer         QIR_MAX_DATA bytes: every data byte (the card's
 *                  identification as the reader reports it) */
QIR_API int32_t QIR_CALL kq_rf_active(int32_t handle, uint16_t active_param, uint8_t *answer_length,
                                      uint8_t *answer);
/* kq_rf_halt: halts the card in the field (request 32 25 param-high
 * param-low: this one parameter goes most significant byte first).
 *   halt_param  16 bits; its meaning is the reader's */
QIR_API int32_t QIR_CALL kq_rf_halt(int32_t handle, uint16_t halt_param);
/* kq_apdu: one command APDU to a CPU card (ISO/IEC 7816-4), one reply back
 * (request 32 26 slot command...).
 *   slot            0..31, or 255
 *   command_length  0..261 (4 header bytes, Lc, 255 data bytes, Le: the
 *                   longest short APDU); else QIR_E_LENGTH
 *   command         command_length bytes, read only
 *   reply_length    int32_t: the whole data count
 *   reply           QIR_MAX_DATA bytes: every data byte, the response APDU
 *                   as the reader passes it on (for a CPU card: response
 *                   data, then SW1 SW2; the library reads neither)
 * Codes: QIR_E_INVALID (slot) is checked before QIR_E_LENGTH. */
QIR_API int32_t QIR_CALL kq_apdu(int32_t handle, uint8_t slot, int32_t command_length,
                                 const uint8_t *command, int32_t *reply_length, uint8_t *reply);

/* Contact memory cards, addressed by byte offset. Passwords are never kept
 * or logged; kq_ic_authentication_pass clears its request buffer before it
 * returns. */

/* kq_ic_type: tells the reader which kind of memory card is in a slot
 * (request 32 31 slot card_type).
 *   slot       0..31
 *   card_type  0..9 (else QIR_E_INVALID); which card each code stands for
 *              is the reader's (qir_sim: 1 plain 256 bytes, 2 1 KiB with a
 *              3-byte password, 3 8 KiB with a 6-byte password) */
QIR_API int32_t QIR_CALL kq_ic_type(int32_t handle, uint8_t slot, uint8_t card_type);
/* kq_ic_authentication_pass: presents the card's password (request 32 34
 * slot length password...).
 *   slot             0..31
 *   password_length  0..6, else QIR_E_LENGTH
 *   password         password_length bytes, read only
 * Codes: QIR_READER_REFUSED also for a wrong password. */
QIR_API int32_t QIR_CALL kq_ic_authentication_pass(int32_t handle, uint8_t slot,
                                                   uint8_t password_length,
                                                   const uint8_t *password);
/* kq_ic_read: reads length bytes from card address address (request 32 35
 * slot address-low address-high length-low length-high).
 *   slot     0..31
 *   address  first byte's offset on the card
 *   length   0..QIR_MAX_DATA, else QIR_E_LENGTH
 *   data     length bytes; receives exactly length bytes
 * Codes: QIR_READER_REFUSED also when the answer holds fewer than length
 * data bytes (data untouched). */
QIR_API int32_t QIR_CALL kq_ic_read(int32_t handle, uint8_t slot, uint16_t address,
                                    uint32_t length, uint8_t *data);
/* kq_ic_write: writes length bytes at card address address (request 32 36
 * slot address-low address-high length-low length-high data...).
 *   slot     0..31
 *   address  first byte's offset on the card
 *   length   0..65529, else QIR_E_LENGTH
 *   data     length bytes, read only */
QIR_API int32_t QIR_CALL kq_ic_write(int32_t handle, uint8_t slot, uint16_t address,
                                     uint32_t length, const uint8_t *data);

/* kq_id_card: reads the identity card (request 34 B0 00).
 *   data         QIR_MAX_DATA bytes: every data byte (can be more than 255)
 *   data_length  one byte: the data count modulo 256 (the buffer comes
 *                before its length here) */
QIR_API int32_t QIR_CALL kq_id_card(int32_t handle, uint8_t *data, uint8_t *data_length);

/* ---- M1 cards (MIFARE Classic 1K / 4K layout) ------------------------- */

/* Blocks 0..255 of 16 bytes; sectors 0..31 of 4 blocks (sector s: blocks
 * 4s..4s+3), 32..39 of 16 blocks (128+16(s-32)..+15); the last block of
 * each sector is its trailer: key A (6 bytes), access bits (3), general-
 * purpose byte, key B (6). 1K cards have sectors 0..15, 4K cards all 40.
 * Block numbers are passed on unchecked: the reader or the card refuses
 * one it does not have (QIR_READER_REFUSED), also a block of a sector not
 * authenticated, or not allowed by its access bits. Keys are 6 bytes, read
 * only, never kept or logged, and wiped from the request buffer before
 * return. The usual order: kq_m1_active, kq_m1_authentication_pass for the
 * sector, then reads and writes in that sector. */

/* kq_m1_active: activates the M1 card in the field (request 32 41
 * param-low param-high).
 *   active_param   16 bits, least significant byte first; reader's meaning
 *   answer_length  one byte: the data count modulo 256
 *   answer         QIR_MAX_DATA bytes (7 suffice for qir_sim: UID 4 bytes,
 *                  ATQA 2, SAK 1): every data byte */
QIR_API int32_t QIR_CALL kq_m1_active(int32_t handle, uint16_t active_param,
                                      uint8_t *answer_length, uint8_t *answer);
/* kq_m1_type: sends an M1 card type byte (32 4A card_type); any value, sent
 * unchanged, meaning the reader's. */
QIR_API int32_t QIR_CALL kq_m1_type(int32_t handle, uint8_t card_type);
/* kq_m1_authentication_pass: authenticates to the sector holding block
 * (request 32 42 block key_type key[0..5]).
 *   block     any block of the sector
 *   key_type  0 key A, 1 key B (as qir_sim reads it); above 1: QIR_E_INVALID
 *   key       6 bytes
 * Codes: QIR_READER_REFUSED also for a wrong key. */
QIR_API int32_t QIR_CALL kq_m1_authentication_pass(int32_t handle, uint8_t block,
                                                   uint8_t key_type, const uint8_t *key);
/* kq_m1_read: reads one block (request 32 43 block).
 *   data_length  one byte: the data count (16 for a block)
 *   data         QIR_MAX_DATA bytes: every data byte (16 from a card that
 *                answers as it should) */
QIR_API int32_t QIR_CALL kq_m1_read(int32_t handle, uint8_t block, uint8_t *data_length,
                                    uint8_t *data);
/* kq_m1_write: writes one block (request 32 44 block data...).
 *   block   any block but the 40 sector trailers (3, 7, ..., 127, 143,
 *           159, ..., 255: QIR_E_INVALID; use kq_m1_changeb3)
 *   length  0..57 (else QIR_E_LENGTH); 16 for a block
 *   data    length bytes, read only */
QIR_API int32_t QIR_CALL kq_m1_write(int32_t handle, uint8_t block, int32_t length,
                                     const uint8_t *data);
/* Value blocks: a block the card keeps as a signed 32-bit value. The value
 * travels least significant byte first. */
/* kq_m1_readval (request 32 45 block). value: set to 0 when the reader
 * refuses or answers with fewer than four data bytes (QIR_READER_REFUSED);
 * kept on every other failure. */
QIR_API int32_t QIR_CALL kq_m1_readval(int32_t handle, uint8_t block, int32_t *value);
/* kq_m1_writeval: has the reader write value into the value block (32 46
 * block and the 4 bytes of value). */
QIR_API int32_t QIR_CALL kq_m1_writeval(int32_t handle, uint8_t block, int32_t value);
/* kq_m1_increment / kq_m1_decrement: add / subtract value (32 47 / 32 48
 * block and the low 3 bytes of value: only 0..16777215 reach the card). */
QIR_API int32_t QIR_CALL kq_m1_increment(int32_t handle, uint8_t block, int32_t value);
QIR_API int32_t QIR_CALL kq_m1_decrement(int32_t handle, uint8_t block, int32_t value);
/* kq_m1_changeb3: writes the trailer of a sector (request 32 44, the
 * trailer block, key_a, access0..2, gp_byte, key_b), waiting 3200 ms.
 *   sector   0..39 (else QIR_E_INVALID); the library picks its trailer
 *   key_a, key_b  6 bytes each, stored as given
 *   access0..2    trailer bytes 6..8, the access bits, stored as given: the
 *                 library does not check them, and inconsistent ones can
 *                 make the sector unusable for good
 *   gp_byte       trailer byte 9, the general-purpose byte */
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

/* kq_stringtohex: hex text to bytes, two digits a byte, no reader needed.
 *   text  0..1023 bytes of hex digits, either case, no prefix or
 *         separators; read only. Any byte is taken: after upper-casing, a
 *         byte below 'A' counts as its decimal digit (0 for anything but
 *         '0'..'9'), 'A'..0x7F as c - 55, bytes from 0x80 as 0. An odd
 *         count pairs the last digit with 0 ("abc" gives AB C0).
 *   out   1024 bytes, all of which are written (zero past the bytes
 *         produced).
 * Returns the count (length + 1) / 2, or QIR_E_LENGTH (text of 1024 bytes
 * or more, or a negative length) with out all zero. Any thread, any time. */
QIR_API int32_t QIR_CALL kq_stringtohex(qir_string text, uint8_t *out);

/* kq_getdllver: the fixed version text "dll_V2.0.0.1" (length 12);
 * qir_version gives the library's own version.
 * bytes points at static storage: the caller has nothing to release. Any
 * thread, any time. */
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
/* Another program owns the reader (owner_pid, where the system tells
 * which): kq_init of its port returns QIR_E_NO_READER until it lets go. */
#define QIR_READER_IN_USE 0x8u

/* One attached reader, 464 bytes, no padding: the layout is fixed. Every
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
    int32_t owner_pid;   /* QIR_READER_IN_USE: the process id of the program
                            that owns it; 0 when the system does not say */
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
 * interfaces, nothing written. Serialised like the calls that talk to a
 * reader: it waits for one in flight on another thread. */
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
