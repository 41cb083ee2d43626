// The file formats of M1 card images: the raw image (.mfd, .bin), the
// hex-line image (.eml: one block of 32 hex digits a line) and the JSON
// dump (.json: the blocks as hex strings by number, the card's UID, ATQA
// and SAK, and the keys and access bytes of each sector). Chosen by
// --format, else by the file's extension (raw for any other).
#pragma once

#include <string>

#include "m1_image.h"

namespace qir::tool::mfd {

enum class Format { raw, eml, json };

// --format raw|eml|json on `cmd`.
void add_format_option(CLI::App* cmd, std::string& target);
// The format --format named (when given), else the one of the extension.
Format format_of(const std::string& path, const std::string& chosen);

// Reads and checks an image in its format; a usage failure names what the
// file holds and what is accepted.
Image load_image(const std::string& path, const std::string& chosen_format);
// The file's bytes for `image`; `card` (UID, ATQA, SAK) goes into a JSON
// dump, read from block 0 when null.
Bytes encode_image(const Image& image, Format format, const Activation* card);

}  // namespace qir::tool::mfd
