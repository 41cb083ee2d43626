#include "standard_reader.h"

#include <cstdio>

#include "units/card_slots.h"
#include "units/m1_field.h"

namespace qir::sim {

namespace {

// The M1 field whose card goes to an image file whenever it changed. A
// command whose change cannot be saved is refused, and the card is put back
// as the file holds it: what the file says is what happened.
class SavedM1Field : public M1Field {
public:
    SavedM1Field(MifareClassic card, std::string path)
        : M1Field(std::move(card)), path_(std::move(path)), saved_(this->card()->image()) {
        save(true);
    }

    std::optional<Answer> handle(std::span<const std::uint8_t> request) override {
        auto answer = M1Field::handle(request);
        if (answer && !save(false)) {
            std::string error;
            if (auto before = MifareClassic::from_image(saved_, error)) insert(std::move(*before));
            return Answer::refused(status::card, status::card_refused);
        }
        return answer;
    }

private:
    // False when the card changed and the file could not follow.
    bool save(bool always) {
        const MifareClassic* c = card();
        if (!c) return true;
        std::vector<std::uint8_t> now = c->image();
        if (now == saved_ && !always) return true;
        std::string error;
        if (!c->save(path_, error)) {
            // A simulator's diagnostic, for the command it refuses.
            std::fprintf(stderr, "qir_sim: the M1 card is not saved, the command is refused: %s\n", error.c_str());
            return false;
        }
        saved_ = std::move(now);
        return true;
    }

    std::string path_;
    std::vector<std::uint8_t> saved_;
};

}  // namespace

std::shared_ptr<ReaderModel> make_standard_reader() { return make_standard_reader(std::nullopt, ""); }

std::shared_ptr<ReaderModel> make_standard_reader(std::optional<MifareClassic> m1_card,
                                                  const std::string& save_to) {
    auto reader = std::make_shared<ReaderModel>();  // housekeeping is built in
    // Card slots (contact CPU and memory cards, identity card, RF field):
    reader->add_unit(CardSlots::with_sample_cards());
    // Contactless M1 cards: the sample 1K card (or the one given) in the field.
    MifareClassic card = m1_card ? std::move(*m1_card) : sample_card();
    if (save_to.empty())
        reader->add_unit(std::make_shared<M1Field>(std::move(card)));
    else
        reader->add_unit(std::make_shared<SavedM1Field>(std::move(card), save_to));
    return reader;
}

}  // namespace qir::sim
