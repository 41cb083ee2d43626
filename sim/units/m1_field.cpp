#include "units/m1_field.h"

namespace qir::sim {

namespace {

// The request length of each command, by instruction byte 0x41..0x4A
// (0 for the unused 0x49).
constexpr std::size_t kLength[] = {4, 10, 3, 19, 3, 7, 6, 6, 0, 3};

Answer answer_of(MifareClassic::Result r, Bytes data = {}) {
    using R = MifareClassic::Result;
    if (r == R::ok) return Answer::ok(std::move(data));
    if (r == R::not_active) return Answer::refused(status::card, status::no_card);
    return Answer::refused(status::card, status::card_refused);
}

}  // namespace

MifareClassic factory_card(MifareClassic::Size size, bool double_uid) {
    return MifareClassic(size, double_uid ? MifareClassic::Uid{0x04, 0x5A, 0x1C, 0x3E, 0x91, 0x72, 0x80}
                                          : MifareClassic::Uid{0x5A, 0x1C, 0x3E, 0x91});
}

MifareClassic sample_card() {
    MifareClassic card = factory_card();
    card.set_block(kSampleValueBlock, MifareClassic::value_block(kSampleValue, kSampleValueBlock));
    return card;
}

std::optional<Answer> M1Field::handle(std::span<const std::uint8_t> request) {
    if (request[0] != 0x32 || request[1] < 0x41 || request[1] > 0x4A || request[1] == 0x49)
        return std::nullopt;
    const std::uint8_t instruction = request[1];
    if (request.size() != kLength[instruction - 0x41])
        return Answer::refused(status::command, status::bad_parameter);
    if (instruction == 0x4A) {
        card_type_ = request[2];
        return Answer::ok();
    }
    if (!card_) return Answer::refused(status::card, status::no_card);
    MifareClassic& card = *card_;
    const std::uint8_t block = request[2];
    const auto args = request.subspan(3);
    switch (instruction) {
        case 0x41: {
            card.activate();
            Bytes answer;
            for (auto b : card.uid()) answer.push_back(b);
            for (auto b : card.atqa()) answer.push_back(b);
            answer.push_back(card.sak());
            return Answer::ok(std::move(answer));
        }
        case 0x42:
            if (args[0] > 1) return Answer::refused(status::command, status::bad_parameter);
            return answer_of(card.authenticate(block, args[0], args.subspan(1)));
        case 0x43: {
            MifareClassic::Block data{};
            const auto r = card.read(block, data);
            return answer_of(r, Bytes(data.begin(), data.end()));
        }
        case 0x44: {
            MifareClassic::Block data{};
            std::copy(args.begin(), args.end(), data.begin());
            return answer_of(card.write(block, data));
        }
        case 0x45: {
            std::int32_t value = 0;
            const auto r = card.read_value(block, value);
            return answer_of(r, little_endian_bytes(static_cast<std::uint32_t>(value)));
        }
        case 0x46:
            return answer_of(card.write_value(block, static_cast<std::int32_t>(little_endian(args))));
        case 0x47:
            return answer_of(card.increment(block, little_endian(args)));
        default:  // 0x48
            return answer_of(card.decrement(block, little_endian(args)));
    }
}

}  // namespace qir::sim
