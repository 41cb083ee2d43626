// The qir tool's whole-card jobs and sessions against the simulated reader:
// m1 dump / restore / keys with key files and card images, state kept in a
// --simulate=FILE state file, session scripts and the demo.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cards/mifare_classic.h"
#include "tool_run.h"
#include "units/m1_field.h"
#include "util/m1_layout.h"

namespace qir::test {
namespace {

using Image = std::vector<std::uint8_t>;
using sim::MifareClassic;

std::string as_text(const Image& i) { return std::string(i.begin(), i.end()); }
Image as_image(const std::string& s) { return Image(s.begin(), s.end()); }

// The standard reader's sample card, as an image.
Image sample_image() { return sim::sample_card().image(); }

// The sample card with sector 2 under keys no built-in dictionary holds.
Image locked_sector_image() {
    Image i = sample_image();
    const std::uint8_t key_a[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::uint8_t key_b[] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::copy(std::begin(key_a), std::end(key_a), i.begin() + 11 * 16);
    std::copy(std::begin(key_b), std::end(key_b), i.begin() + 11 * 16 + 10);
    i[9 * 16] = 0x42;  // some data in the locked sector
    return i;
}

class ToolM1 : public ::testing::Test {
protected:
    void put(const std::string& name, const Image& i) { write_text(dir / name, as_text(i)); }
    Image get(const std::string& name) { return as_image(read_text(dir / name)); }
    bool exists(const std::string& name) { return std::filesystem::exists(dir / name); }
    ToolDir dir;
};

TEST_F(ToolM1, DumpFindsKeysFromAFileAndWritesTheCardsImage) {
    put("card.mfd", locked_sector_image());
    write_text(dir / "keys.txt", "# keys to try\nA0A1A2A3A4A5\n\n11 22 33 44 55 66   # sector 2\nFFFFFFFFFFFF\n");
    // --keys: the built-in keys first, then the file's.
    auto r = dir.run("--simulate --card card.mfd m1 dump --keys keys.txt -o out.mfd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sector 2: key A keys.txt:4, key B none found; 4 blocks read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sector 0: key A factory key, key B factory key; 4 blocks read"), std::string::npos) << r.out;
    EXPECT_EQ(get("out.mfd"), locked_sector_image());
    // --keys-only: the file's keys alone.
    r = dir.run("--simulate --card card.mfd m1 dump --keys-only keys.txt -o out.mfd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sector 0: key A keys.txt:5, key B keys.txt:5; 4 blocks read"), std::string::npos) << r.out;
    // Key A comes from the dictionary, key B of sector 2 from reading the
    // trailer (the transport access conditions let key A read it).
    EXPECT_EQ(get("out.mfd"), locked_sector_image());
    EXPECT_EQ(std::filesystem::status(dir / "out.mfd").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    // The key bytes appear nowhere but in the image.
    EXPECT_EQ(r.out.find("11 22 33"), std::string::npos);
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is no terminal
}

TEST_F(ToolM1, DumpOfASectorUnderAnUnknownKeyNeedsPartial) {
    put("card.mfd", locked_sector_image());
    auto r = dir.run("--simulate --card card.mfd m1 dump -o out.mfd");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("4 blocks could not be read (8 9 10 11): nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), "card.mfd ");  // no image, no temporary file

    r = dir.run("--simulate --card card.mfd m1 dump -o out.mfd --partial --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["unreadable"], (std::vector<int>{8, 9, 10, 11}));
    EXPECT_EQ(j["sectors"][2]["key_a"], nullptr);
    EXPECT_EQ(j["sectors"][2]["blocks_refused"], (std::vector<int>{8, 9, 10, 11}));
    EXPECT_EQ(j["sectors"][3]["key_a"], "factory key");
    EXPECT_EQ(j["written"], true);
    EXPECT_EQ(j["sectors_marked_unread"], (std::vector<int>{2}));
    Image want = locked_sector_image();
    std::fill(want.begin() + 8 * 16, want.begin() + 12 * 16, 0);  // the trailer of zeros marks the sector
    EXPECT_EQ(get("out.mfd"), want);

    // The partial image restores, its unread sector skipped: the card
    // keeps what that sector holds.
    Image edited = get("out.mfd");
    edited[4 * 16] = 0x5A;
    put("edited.mfd", edited);
    put("state.mfd", locked_sector_image());
    r = dir.run("--simulate=state.mfd m1 restore edited.mfd --trailers");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sector 2: not read by the dump, skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sectors not read by the dump skipped: 2"), std::string::npos) << r.out;
    Image card = locked_sector_image();
    card[4 * 16] = 0x5A;
    EXPECT_EQ(get("state.mfd"), card);
}

// Cards of each size and UID length: the dump takes the size from the SAK
// and the UID from the answer, whatever the UID's length.
TEST_F(ToolM1, DumpOfEachSizeAndUidLength) {
    const struct {
        MifareClassic::Size size;
        bool double_uid;
        const char *uid, *atqa, *sak, *size_name;
        int blocks;
    } cases[] = {
        {MifareClassic::Size::k1K, false, "5A 1C 3E 91", "04 00", "08", "1K", 64},
        {MifareClassic::Size::k1K, true, "04 5A 1C 3E 91 72 80", "44 00", "08", "1K", 64},
        {MifareClassic::Size::k4K, false, "5A 1C 3E 91", "02 00", "18", "4K", 256},
        {MifareClassic::Size::k4K, true, "04 5A 1C 3E 91 72 80", "42 00", "18", "4K", 256},
    };
    for (const auto& c : cases) {
        MifareClassic card = sim::factory_card(c.size, c.double_uid);
        MifareClassic::Block data{};
        data.fill(0xC4);
        card.set_block(c.blocks - 56, data);  // block 200 of a 4K card, 8 of a 1K
        put("card.mfd", card.image());
        const std::string what = std::string(c.size_name) + " " + c.uid;
        auto r = dir.run("--simulate --card card.mfd m1 dump -o out.mfd");
        ASSERT_EQ(r.status, 0) << what << r.err;
        EXPECT_NE(r.out.find(std::string("dump of the ") + c.size_name + " card " + c.uid + " written to out.mfd: " +
                             std::to_string(c.blocks) + " of " + std::to_string(c.blocks) + " blocks read"),
                  std::string::npos)
            << what << r.out;
        EXPECT_EQ(get("out.mfd"), card.image()) << what;

        r = dir.run("--simulate --card card.mfd m1 dump -o out.mfd --json");
        ASSERT_EQ(r.status, 0) << what << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["uid"], c.uid) << what;
        EXPECT_EQ(j["atqa"], c.atqa) << what;
        EXPECT_EQ(j["sak"], c.sak) << what;
        EXPECT_EQ(j["size"], c.size_name) << what;
        EXPECT_EQ(j["sectors"].size(), c.blocks == 64 ? 16u : 40u) << what;

        r = dir.run("--simulate --card card.mfd m1-active --json");
        ASSERT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["uid"], c.uid) << what;
    }
}

// -o names where the image goes; what is there already decides how.
TEST_F(ToolM1, DumpOutputToStandardOutputLinksDevicesAndFifos) {
    namespace fs = std::filesystem;
    // "-": the image on standard output, the report on standard error.
    auto r = dir.run("--simulate m1 dump -o -", "", "image.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get("image.bin"), sample_image());
    EXPECT_NE(r.err.find("dump of the 1K card 5A 1C 3E 91 written to -"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("-"));
    EXPECT_EQ(dir.run("--simulate m1 dump -o - --json").status, 2);

    // A link: its target gets the image, the link stays.
    fs::create_symlink("target.mfd", dir / "link.mfd");
    ASSERT_EQ(dir.run("--simulate m1 dump -o link.mfd").status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.mfd"));
    EXPECT_EQ(get("target.mfd"), sample_image());

    // A FIFO nobody reads is refused at once; one a program reads gets the
    // image in place.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    r = dir.run("--simulate m1 dump -o fifo");
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("writing fifo: it is a FIFO that no program reads"), std::string::npos) << r.err;
    const std::string reader = "cd '" + dir.path().string() + "' && (cat fifo >from-fifo.mfd &) && sleep 0.2 && " +
                               QIR_TOOL + " --simulate m1 dump -o fifo >/dev/null && sleep 0.2";
    EXPECT_EQ(std::system(reader.c_str()), 0);
    EXPECT_EQ(get("from-fifo.mfd"), sample_image());
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    // /dev/stderr, a link to a pipe here, is written in place.
    const std::string piped = "cd '" + dir.path().string() + "' && " + QIR_TOOL +
                              " --simulate m1 dump -o /dev/stderr 2>&1 >/dev/null | cat >from-pipe.mfd";
    EXPECT_EQ(std::system(piped.c_str()), 0);
    EXPECT_EQ(get("from-pipe.mfd"), sample_image());

    // A character device (a scratch copy of /dev/null) is written in place.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(dir.run("--simulate m1 dump -o null").status, 0);
        EXPECT_TRUE(fs::is_character_file(dir / "null"));
    }
    // A directory is refused.
    fs::create_directory(dir / "folder");
    r = dir.run("--simulate m1 dump -o folder");
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("writing "), std::string::npos) << r.err;

    // Restore of a FIFO nobody writes reads it as empty, without waiting.
    r = dir.run("--simulate m1 restore fifo");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("fifo: not a raw image: found an empty file; accepted: a raw image of 320, 1024, 2048 or 4096 bytes"), std::string::npos) << r.err;
}

// Each format written by dump reads back as the same image; sizes the
// simulated card has not (Mini, 2K) restore onto a larger card.
TEST_F(ToolM1, ImagesInEachFormatAndSize) {
    put("card.mfd", locked_sector_image());
    write_text(dir / "keys.txt", "112233445566\n");
    for (const std::string name : {"out.bin", "out.eml", "out.json", "out.txt"}) {
        const auto r = dir.run("--simulate --card card.mfd m1 dump --keys keys.txt -o " + name);
        ASSERT_EQ(r.status, 0) << name << r.err;
    }
    EXPECT_EQ(get("out.bin"), locked_sector_image());
    EXPECT_EQ(get("out.txt"), locked_sector_image());  // any other extension: raw
    const std::string eml = read_text(dir / "out.eml");
    EXPECT_EQ(eml.substr(0, 33), "5A1C3E91E90804005149522D53494D01\n");
    EXPECT_EQ(std::count(eml.begin(), eml.end(), '\n'), 64);
    EXPECT_EQ(eml.substr(11 * 33, 33), "112233445566FF0780696655443322" "11\n");
    const auto j = nlohmann::json::parse(read_text(dir / "out.json"));
    EXPECT_EQ(j["Card"]["UID"], "5A1C3E91");
    EXPECT_EQ(j["Card"]["ATQA"], "0400");
    EXPECT_EQ(j["Card"]["SAK"], "08");
    EXPECT_EQ(j["blocks"].size(), 64u);
    EXPECT_EQ(j["blocks"]["9"], "42000000000000000000000000000000");
    EXPECT_EQ(j["SectorKeys"]["2"]["KeyA"], "112233445566");
    EXPECT_EQ(j["SectorKeys"]["2"]["KeyB"], "665544332211");
    EXPECT_EQ(j["SectorKeys"]["2"]["AccessConditions"], "FF078069");
    // Read back: each restores (onto a card holding those keys) and reads
    // as the raw image does; --format overrides the extension.
    std::filesystem::copy(dir / "out.json", dir / "json-named.dat");
    for (const std::string args : {"out.eml", "out.json", "json-named.dat --format json"}) {
        put("state.mfd", locked_sector_image());
        const auto r = dir.run("--simulate=state.mfd m1 restore --trailers " + args);
        EXPECT_EQ(r.status, 0) << args << r.err;
        EXPECT_EQ(get("state.mfd"), locked_sector_image()) << args;
    }

    // Mini (5 sectors) and 2K (32 sectors) images restore onto 1K and 4K cards.
    Image mini = sample_image();
    mini.resize(320);
    mini[4 * 16] = 0x77;
    put("mini.mfd", mini);
    put("state.mfd", sample_image());
    auto r = dir.run("--simulate=state.mfd m1 restore mini.mfd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get("state.mfd")[4 * 16], 0x77);
    Image two_k = sim::factory_card(MifareClassic::Size::k4K).image();
    two_k.resize(2048);
    put("2k.mfd", two_k);
    r = dir.run("--simulate=state.mfd m1 restore 2k.mfd");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("2k.mfd is the image of a 2K card; the card in the field is a 1K card"), std::string::npos)
        << r.err;

    // A wrong format says what it found and what is accepted.
    std::string lines;
    for (int b = 0; b < 64; ++b) lines += b == 2 ? std::string("5A1C3E91\x01\n") : eml.substr(33 * b, 33);
    write_text(dir / "text.eml", lines);
    write_text(dir / "no-blocks.json", "{\"Card\": {}}");
    const struct {
        std::string file, error;
    } wrong[] = {
        {"card.mfd --format eml", "card.mfd: not an .eml image (one block of 32 hex digits a line): found 1 blocks"},
        {"text.eml", "text.eml: not an .eml image (one block of 32 hex digits a line): line 3 is '5A1C3E91\\x01'"},
        {"card.mfd --format json", "card.mfd: not a .json dump: found binary data of 1024 bytes, which is no JSON; "
                                   "accepted: a raw image of 320, 1024, 2048 or 4096 bytes"},
        {"no-blocks.json", "no-blocks.json: not a .json dump: found JSON without a \"blocks\" object"},
        {"out.eml --format raw", "out.eml: not a raw image: found text of 2112 bytes starting '5A1C3E91"},
        {"card.mfd --format xml", "--format: xml not in {raw,eml,json}"},
    };
    for (const auto& w : wrong) {
        r = dir.run("--simulate m1 restore " + w.file);
        EXPECT_EQ(r.status, 2) << w.file;
        EXPECT_NE(r.err.find(w.error), std::string::npos) << w.file << "\n" << r.err;
    }
}

// m1 show decodes an image without a reader: text, JSON and an HTML page.
TEST_F(ToolM1, ShowDecodesAnImage) {
    Image image = sim::factory_card(MifareClassic::Size::k1K, true).image();
    const auto value = MifareClassic::value_block(-5, 9);
    std::copy(value.begin(), value.end(), image.begin() + 9 * 16);
    const auto access = m1::encode_access({0b000, 0b110, 0b010, 0b011});  // key B may change them
    std::copy(access.begin(), access.end(), image.begin() + 11 * 16 + 6);
    std::fill(image.begin() + 12 * 16, image.begin() + 16 * 16, 0);  // sector 3 not read
    put("card.mfd", image);
    char access_hex[9];
    std::snprintf(access_hex, sizeof access_hex, "%02X %02X %02X", access[0], access[1], access[2]);

    auto r = dir.run("m1 show card.mfd");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{
             "card.mfd: 1K card image, 64 blocks\n",
             "manufacturer block: UID 04 5A 1C 3E 91 72 80, SAK 08, ATQA 44 00, maker data 51 49 52 2D 53 49\n",
             "  block 0 manufacturer: read key A, write never, increment never, decrement never\n",
             "sector 2: key A FF FF FF FF FF FF, key B FF FF FF FF FF FF, access bytes " + std::string(access_hex) +
                 ", GP 69\n",
             "  block 8 data: read key A or B, write key A or B, increment key A or B, decrement key A or B\n",
             "  block 9 value -5: read key A or B, write key B, increment key B, decrement key A or B\n",
             "  block 10 data: read key A or B, write never, increment never, decrement never\n",
             "  block 11 trailer: key A: write key B; access bytes: read key A or B, write key B; key B: read never, "
             "write key B\n",
             "  block 7 trailer: key A: write key A; access bytes: read key A, write key A; key B: read key A, write "
             "key A\n",
             "sector 3: not read by the dump\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    r = dir.run("m1 show card.mfd --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["manufacturer"]["uid"], "04 5A 1C 3E 91 72 80");
    EXPECT_EQ(j["sectors"][2]["blocks"][1]["kind"], "value");
    EXPECT_EQ(j["sectors"][2]["blocks"][1]["value"], -5);
    EXPECT_EQ(j["sectors"][2]["blocks"][1]["access"]["increment"], "key B");
    EXPECT_EQ(j["sectors"][3]["unread"], true);
    EXPECT_EQ(j["sectors"][3]["blocks"][0]["kind"], "unread");

    // The page renders in a browser with its text; nothing comes from
    // elsewhere.
    r = dir.run("m1 show card.mfd --html map.html");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_text(dir / "map.html");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium to render the page";
    const std::string render = "cd '" + dir.path().string() +
                               "' && HOME=. timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                               "--dump-dom file://" + (dir / "map.html").string() + " >dom.html 2>/dev/null";
    ASSERT_EQ(std::system(render.c_str()), 0);
    const std::string dom = read_text(dir / "dom.html");
    for (const std::string text :
         {"<title>Card image card.mfd</title>", "1K card, 64 blocks; UID 04 5A 1C 3E 91 72 80", "<tbody>",
          "<th>sector 2</th>", "<td class=\"value\">block 9: value -5", "<td class=\"unread\">block 12: unread",
          "<td class=\"trailer\">block 11: trailer", "read key A or B, write key B, increment key B"})
        EXPECT_NE(dom.find(text), std::string::npos) << text;
}

TEST_F(ToolM1, RestoreThenDumpGivesTheEditedImage) {
    // Dump the sample card, edit data blocks (and block 0, which restore
    // never writes), restore onto a fresh card, dump again.
    ASSERT_EQ(dir.run("--simulate m1 dump -o first.mfd").status, 0);
    Image edited = get("first.mfd");
    ASSERT_EQ(edited, sample_image());
    for (int i = 0; i < 16; ++i) edited[4 * 16 + i] = static_cast<std::uint8_t>(i);
    edited[62 * 16] = 0xEE;
    Image with_block0 = edited;
    with_block0[15] = 0x99;
    put("edited.mfd", with_block0);

    const auto r = dir.run("--simulate=state.mfd m1 restore edited.mfd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sector 0: 2 blocks written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("47 blocks of edited.mfd written"), std::string::npos) << r.out;
    ASSERT_EQ(dir.run("--simulate=state.mfd m1 dump -o second.mfd").status, 0);
    EXPECT_EQ(get("second.mfd"), edited);
}

TEST_F(ToolM1, RestoreWritesTrailersOnlyWhenAskedAndVerifiesThem) {
    Image image = sample_image();
    const std::uint8_t key_a[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::copy(std::begin(key_a), std::end(key_a), image.begin() + 15 * 16);  // sector 3's key A
    put("new-key.mfd", image);

    ASSERT_EQ(dir.run("--simulate=state.mfd m1 restore new-key.mfd").status, 0);
    EXPECT_EQ(get("state.mfd"), sample_image());  // no trailer written

    const auto r = dir.run("--simulate=state.mfd m1 restore new-key.mfd --trailers");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sector 3: 3 blocks written; trailer written, verified"), std::string::npos) << r.out;
    EXPECT_EQ(get("state.mfd"), image);
    // The card now opens sector 3 with the transport key only.
    const auto keys = dir.run("--simulate=state.mfd m1 keys");
    EXPECT_NE(keys.out.find("3       transport key A0..A5"), std::string::npos) << keys.out;
}

TEST_F(ToolM1, RestoreRefusesBadImagesAndWritesNothing) {
    Image inconsistent = sample_image();
    inconsistent[7 * 16 + 8] = 0x81;  // FF 07 81
    put("inconsistent.mfd", inconsistent);
    Image locking = sample_image();
    locking[7 * 16 + 6] = 0x00;  // 00 F0 FF: every group C1C2C3 = 111
    locking[7 * 16 + 7] = 0xF0;
    locking[7 * 16 + 8] = 0xFF;
    put("locking.mfd", locking);
    put("short.mfd", Image(1000));
    const struct {
        std::string args;
        int status;
        std::string error;
    } cases[] = {
        {"m1 restore inconsistent.mfd", 2, "inconsistent.mfd: sector 1: access bytes FF 07 81 are not self-consistent"},
        {"m1 restore locking.mfd --trailers", 2,
         "locking.mfd: sector 1: access bytes 00 F0 FF leave no key that may change them again: blocks 4 5 6 7 (the "
         "trailer's access bytes) would be unwritable with every key, for good. Nothing written (--force"},
        {"m1 restore short.mfd", 2, "short.mfd: not a raw image: found binary data of 1000 bytes; accepted: a raw image of "
                                    "320, 1024, 2048 or 4096 bytes (.mfd, .bin), an .eml image"},
        {"m1 restore missing.mfd", 5, "cannot open missing.mfd"},
    };
    for (const auto& c : cases) {
        const auto r = dir.run("--simulate=state.mfd " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists("state.mfd")) << c.args << ": the card was touched";
    }
    // --force writes the locking trailer; the card takes it.
    const auto r = dir.run("--simulate=state.mfd m1 restore locking.mfd --trailers --force");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get("state.mfd"), locking);
}

TEST_F(ToolM1, KeyFilesAndImageFilesWithErrorsAreNamed) {
    write_text(dir / "short-key.txt", "FFFFFFFFFFFF\nFFFFFFFFFFF\n");
    write_text(dir / "not-hex.txt", "# fine\nFFFFFFFFFFFZ\n");
    write_text(dir / "empty.txt", "# nothing\n\n");
    put("small.mfd", Image(64));
    const struct {
        std::string args;
        int status;
        std::string error;
    } cases[] = {
        {"m1 dump -o out.mfd --keys short-key.txt", 2, "short-key.txt:2: a key is 12 hex digits: an odd number of hex digits (11)"},
        {"m1 dump -o out.mfd --keys not-hex.txt", 2, "not-hex.txt:2: a key is 12 hex digits: 'Z' at position 12"},
        {"m1 dump -o out.mfd --keys empty.txt", 2, "empty.txt: no keys in the file"},
        {"m1 dump -o out.mfd --keys missing.txt", 5, "cannot open the key file missing.txt"},
        {"m1 keys --keys short-key.txt", 2, "short-key.txt:2:"},
        {"m1 dump", 2, "--output is required"},
        {"m1 dump -o no-such-dir/out.mfd", 5, "creating a temporary file beside no-such-dir/out.mfd"},
        {"--card small.mfd m1 dump -o out.mfd", 2, "small.mfd: a card image holds 320, 1024, 2048 or 4096 bytes, not 64"},
        {"--card missing.mfd version", 5, "cannot open missing.mfd"},
        {"m1 frob", 2, "frob"},
    };
    for (const auto& c : cases) {
        const auto r = dir.run("--simulate " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists("out.mfd")) << c.args;
    }
}

TEST_F(ToolM1, StateFileKeepsTheCardAcrossRuns) {
    const std::string key = " --key A:FFFFFFFFFFFF";
    auto r = dir.run("--simulate=state.mfd m1-write 4 00112233445566778899AABBCCDDEEFF" + key);
    ASSERT_EQ(r.status, 0) << r.err;
    r = dir.run("--simulate=state.mfd m1-read 4" + key);
    EXPECT_EQ(r.out, "block 4: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n") << r.err;
    r = dir.run("--simulate=state.mfd m1-value inc 5 7" + key);
    r = dir.run("m1-value read 5 --simulate=state.mfd" + key);
    EXPECT_EQ(r.out, "block 5: value 107\n") << r.err;
    // Without the state file every run starts from the sample card.
    r = dir.run("--simulate m1-read 4" + key);
    EXPECT_EQ(r.out, "block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
    // --card puts an image in the field; the state file then holds it.
    put("card.mfd", locked_sector_image());
    r = dir.run("--simulate=other.mfd --card card.mfd version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("other.mfd"), locked_sector_image());
    EXPECT_EQ(get("card.mfd"), locked_sector_image());
    // A state file that is no image is refused before anything runs.
    write_text(dir / "bad-state.mfd", "not an image");
    r = dir.run("--simulate=bad-state.mfd version");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad-state.mfd: a card image holds 320, 1024, 2048 or 4096 bytes, not 12"), std::string::npos) << r.err;
}

// Keys reach the tool from the command line, a file, standard input or the
// environment; the command line's copy is overwritten once parsed.
TEST_F(ToolM1, KeysFromFileStandardInputAndEnvironment) {
    put("card.mfd", locked_sector_image());
    write_text(dir / "key.txt", "# sector 2\nA:112233445566\n");
    write_text(dir / "bad-key.txt", "C:112233445566\n");
    const std::string read9 = "--simulate --card card.mfd m1-read 9";
    const struct {
        std::string args, input, environment;
        int status;
        std::string shows;
    } cases[] = {
        {read9 + " --key-file key.txt", "", "", 0, "block 9: 42 00"},
        {read9 + " --key -", "A:112233445566\n", "", 0, "block 9: 42 00"},
        {read9, "", "QIR_KEY=A:112233445566", 0, "block 9: 42 00"},
        {read9 + " --key A:FFFFFFFFFFFF", "", "QIR_KEY=A:112233445566", 1, "authenticating sector 2 with key A"},
        {read9 + " --key-file bad-key.txt", "", "", 2, "--key-file bad-key.txt: takes A:KEY or B:KEY"},
        {read9 + " --key -", "", "", 2, "--key - (standard input): takes A:KEY or B:KEY"},
        {read9 + " --key-file key.txt --key A:112233445566", "", "", 2, "excludes"},
        {read9 + " --key-file missing.txt", "", "", 5, "cannot open missing.txt"},
    };
    for (const auto& c : cases) {
        const auto r = dir.run(c.args, c.input, "", c.environment);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("112233445566"), std::string::npos) << c.args;
    }

    // While a run waits (here for the state file's lock), its command line
    // shows the key no more.
    const int held = open((dir / "state.mfd.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string state = "--simulate=" + (dir / "state.mfd").string();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QIR_STATE_WAIT", "5", 1);
        execl(QIR_TOOL, QIR_TOOL, state.c_str(), "m1-read", "4", "--key", "A:FFFFFFFFFFFF", "--json",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string cmdline;
    for (int i = 0; i < 200 && cmdline.find("xxxxxxxxxxxxxx") == std::string::npos; ++i) {
        usleep(10000);
        cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    }
    close(held);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(cmdline.find(std::string("--key\0xxxxxxxxxxxxxx\0--json", 28)), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("FFFFFFFFFFFF"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// m1 keys --show prints the keys found, not only their names.
TEST_F(ToolM1, KeysShowPrintsTheKeysFound) {
    put("card.mfd", locked_sector_image());
    write_text(dir / "keys.txt", "112233445566\n");
    auto r = dir.run("--simulate --card card.mfd m1 keys --keys keys.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("11 22 33"), std::string::npos) << r.out;
    r = dir.run("--simulate --card card.mfd m1 keys --keys keys.txt --show");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2       11 22 33 44 55 66 (keys.txt:1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0       FF FF FF FF FF FF (factory key)"), std::string::npos) << r.out;
    r = dir.run("--simulate --card card.mfd m1 keys --keys keys.txt --show --json");
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["sectors"][2]["key_a_bytes"], nlohmann::json::array({"11 22 33 44 55 66"}));
    EXPECT_EQ(j["sectors"][2]["key_a"], nlohmann::json::array({"keys.txt:1"}));
}

// The state file is written as dumps are, and runs on it take turns.
TEST_F(ToolM1, StateFileIsSavedSafelyAndRunsOnItTakeTurns) {
    namespace fs = std::filesystem;
    const std::string key = " --key A:FFFFFFFFFFFF";
    put("state.mfd", sample_image());
    fs::permissions(dir / "state.mfd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A link planted at the old temporary name leads nowhere it may write.
    fs::create_symlink(dir / "stolen.mfd", dir / "state.mfd.tmp");
    auto r = dir.run("--simulate=state.mfd m1-value inc 5 1" + key);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "stolen.mfd"));
    EXPECT_EQ(fs::status(dir / "state.mfd").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(dir / "state.mfd.tmp");

    // A state file that is a link: its target is updated, the link stays.
    fs::create_directory(dir / "cards");
    fs::rename(dir / "state.mfd", dir / "cards" / "real.mfd");
    fs::create_symlink("cards/real.mfd", dir / "state.mfd");
    r = dir.run("--simulate=state.mfd m1-value inc 5 1" + key);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "state.mfd"));
    EXPECT_EQ(dir.run("--simulate=cards/real.mfd m1-value read 5" + key).out, "block 5: value 102\n");

    // Ten runs at once: each waits for the one before, none is lost.
    std::string runs = "cd '" + dir.path().string() + "' && for i in 0 1 2 3 4 5 6 7 8 9; do (" + QIR_TOOL +
                       " --simulate=state.mfd m1-value inc 5 1" + key + " >/dev/null 2>>errors || echo fail >>errors) & "
                       "done; wait";
    ASSERT_EQ(std::system(runs.c_str()), 0);
    EXPECT_EQ(read_text(dir / "errors"), "");
    EXPECT_EQ(dir.run("--simulate=state.mfd m1-value read 5" + key).out, "block 5: value 112\n");
    EXPECT_EQ(dir.listing(), "cards errors state.mfd ");  // no temporary file, no lock file left

    // A run that finds the file locked waits, then says why it gave up.
    const int held = open((dir / "cards" / "real.mfd.lock").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    r = dir.run("--simulate=state.mfd m1-value read 5" + key, "", "", "QIR_STATE_WAIT=1");
    close(held);
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("the state file state.mfd is in use by another run ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cards/real.mfd.lock is locked; waited 1 s, QIR_STATE_WAIT sets how long)"), std::string::npos)
        << r.err;
}

// A change the state file cannot take fails the command, and the card
// stays as the file holds it.
TEST_F(ToolM1, AStateFileThatCannotBeSavedFailsTheRun) {
    // A name near the length limit: no temporary file beside it can be made.
    const std::string name = std::string(246, 's') + ".mfd";  // 250: room for ".lock", none for ".XXXXXX"
    put(name, sample_image());
    const auto r = dir.run("--simulate=" + name + " m1-value inc 5 1 --key A:FFFFFFFFFFFF");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("qir_sim: the M1 card is not saved, the command is refused: creating a temporary file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("incrementing block 5: the reader refused"), std::string::npos) << r.err;
    EXPECT_EQ(get(name), sample_image());
}

TEST_F(ToolM1, SessionScriptsRunInOneSession) {
    write_text(dir / "script.qir",
               "# authenticate once, then read and count down\n"
               "m1-auth 4 A FFFFFFFFFFFF\n"
               "\n"
               "m1-read 4      # a comment after a command\n"
               "m1-value dec 5 0x10\n"
               "m1-value read 5\n"
               "m1-read 8\n"  // another sector: refused
               "beep 1 1 1\n");
    auto r = dir.run("--simulate run script.qir");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "authenticated to sector 1 with key A\n"
              "block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "block 5: decremented by 16\n"
              "block 5: value 84\n");
    EXPECT_NE(r.err.find("script.qir:7: reading block 8: the reader refused the command (100)"), std::string::npos)
        << r.err;

    r = dir.run("--simulate --json run script.qir --keep-going");
    EXPECT_EQ(r.status, 1);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["commands"].size(), 6u) << r.out;
    EXPECT_EQ(j["commands"][3]["value"], 84);
    EXPECT_EQ(j["commands"][4]["ok"], false);
    EXPECT_EQ(j["commands"][4]["error"]["code"], 100);
    EXPECT_EQ(j["commands"][5]["done"], "beeped");

    // From standard input; a line may not change the session's reader.
    r = dir.run("--simulate run -", "version\n--port 101 version\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("QIR-SIM"), std::string::npos);
    EXPECT_NE(r.err.find("stdin:2: global options go on the qir command line"), std::string::npos) << r.err;
    r = dir.run("--simulate shell", "led 1 1 1\nfrob\nled 0 0 0\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "LEDs set\n");
    r = dir.run("--simulate run missing.qir");
    EXPECT_EQ(r.status, 5);
}

TEST_F(ToolM1, DemoRunsAgainstTheSimulatedReader) {
    const auto r = dir.run("demo");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* step : {"text:    QIR-SIM V1.0", "reply: 90 00", "block 5: value 100", "data bytes: 300", "Done: 7 steps"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qir::test
