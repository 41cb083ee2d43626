// A contact CPU card: its answer to reset and a small file system behind the
// ISO/IEC 7816-4 commands SELECT (by file id and by DF name), READ BINARY,
// UPDATE BINARY and GET RESPONSE. transmit() returns the card's response
// APDU, data then SW1 SW2; the reader passes it back as the data of a
// successful answer, whatever the status word says.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "reader_model.h"
#include "util/short_apdu.h"

namespace qir::sim {

class CpuCard {
public:
    struct File {
        std::uint16_t id = 0;
        Bytes name;            // DF name (AID); empty when the file has none
        int parent = -1;       // index of the parent DF; -1 for the MF
        bool dedicated = false;  // a DF; otherwise a transparent EF
        bool writable = false;   // UPDATE BINARY allowed (EFs)
        Bytes content;           // body of an EF
    };

    // files[0] is the MF.
    CpuCard(Bytes atr, std::vector<File> files);

    // The card the standard reader holds: MF 3F00 with EF 2F01, and the DF
    // named kSampleAid (file id 1001) with a 300-byte read-only EF 0101 and a
    // 32-byte writable EF 0102.
    static std::shared_ptr<CpuCard> sample();
    static const Bytes& sample_aid();

    // Resets the card: the MF is current, nothing is pending. The ATR.
    const Bytes& power_on();
    Bytes transmit(std::span<const std::uint8_t> command);

    const File* find(std::uint16_t id) const;  // any file with this id (tests)

private:
    using Parsed = util::ShortApdu;
    Bytes select(const Parsed& c);
    Bytes read_binary(const Parsed& c);
    Bytes update_binary(const Parsed& c);
    Bytes get_response(const Parsed& c);
    Bytes control_information(int file) const;
    int child(int df, std::uint16_t id) const;

    Bytes atr_;
    std::vector<File> files_;
    int current_df_ = 0;
    int current_ef_ = -1;
    Bytes pending_;  // response data held for GET RESPONSE
};

}  // namespace qir::sim
