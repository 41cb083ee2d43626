// qir-virtual-reader: one or two simulated readers as real HID devices
// through uhid, or as USB HID gadgets on a USB device controller, so that
// the qir library, the qir tool or any application drives them through
// /dev/hidrawN as it would drive a reader on USB.
//
// Needs the uhid module and root: `modprobe uhid`, then for instance
//   sudo qir-virtual-reader --readers 2
// and, in another shell, `qir --port 101 version`. As gadgets on the
// software controller: `modprobe dummy_hcd num=2 && modprobe usb_f_hid`,
// configfs on /sys/kernel/config, then `qir-virtual-reader --gadget`.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/session.h"
#include "replay.h"
#include "standard_reader.h"
#include "device/virtual_device.h"
#include "units/card_slots.h"
#include "units/m1_field.h"

namespace {

using namespace qir::sim;
using Ms = std::chrono::milliseconds;

const char* const kUsage =
    "usage: qir-virtual-reader [options]\n"
    "  -h, --help          this text\n"
    "  --readers N         how many readers, 1 or 2 (default 1); the library gives\n"
    "                      them ports 100 and 101 when no other reader is attached\n"
    "  --gadget            USB HID gadgets on free USB device controllers (the\n"
    "                      software controller dummy_hcd) instead of uhid devices;\n"
    "                      the controller's port is the reader's path\n"
    "  --port-name TEXT    uhid: physical path prefix (default usb-qir-virtual);\n"
    "                      reader i gets TEXT-i/input0\n"
    "  --serial TEXT       serial number prefix: reader i gets TEXT-i (default: none\n"
    "                      through uhid, QIR-VIRTUAL as gadgets)\n"
    "  --product ID        product id (default 0x1212)\n"
    "  --usage-page PAGE   top-level usage page (default 0xFF00)\n"
    "  --cards LIST        the sample cards in each reader, comma-separated from\n"
    "                      cpu (slot 0), memory (slot 1), rf (the contactless card),\n"
    "                      id (the identity card), m1 (the M1 card); none for an\n"
    "                      empty reader (default: all)\n"
    "  --m1 SIZE           the M1 card is a 1k (default) or 4k card\n"
    "  --delay MS          answer every request MS late\n"
    "  --immediate         send answers as fast as the transport takes them, without the\n"
    "                      1 ms between input reports of a USB endpoint\n"
    "  --segment N         cut answers into frames of N bytes (1..59)\n"
    "  --silent            never answer\n"
    "  --corrupt N         send N frames with a wrong check byte before each answer\n"
    "  --foreign N         send N frames with a wrong start byte before each answer\n"
    "  --unplug-after MS   pull the readers out MS after start\n"
    "  --replug-after MS   plug them in again MS after they were pulled out\n"
    "  --replay FILE       one reader that answers from a capture (pcapng, made with\n"
    "                      QIR_CAPTURE or by usbmon) instead of the simulated one;\n"
    "                      QIR_REPLAY_TIMING=1 keeps the recorded delays,\n"
    "                      QIR_REPLAY_LENIENT=1 skips differing requests\n"
    "Commands on standard input, one a line: unplug [N], plug [N], quit.\n"
    "SIGINT or SIGTERM ends it.\n";

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "qir-virtual-reader: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

long number(const std::string& option, const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != 0 || value < low || value > high)
        usage_error(option + ": " + text + " is not a number from " + std::to_string(low) +
                    " to " + std::to_string(high));
    return value;
}

struct Settings {
    long readers = 1;
    bool gadget = false;
    std::string port_name = "usb-qir-virtual";
    std::optional<std::string> serial;
    std::uint16_t product_id = 0x1212;
    std::uint16_t usage_page = 0xFF00;
    struct Cards {
        bool cpu = true, memory = true, rf = true, id = true, m1 = true;
    } cards;
    bool m1_4k = false;
    bool immediate = false;
    std::string replay;
    Reply defaults;
    std::optional<Ms> unplug_after, replug_after;
};

Settings::Cards parse_cards(const std::string& option, const std::string& list) {
    Settings::Cards cards{false, false, false, false, false};
    if (list == "none") return cards;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        bool* flag = name == "cpu"      ? &cards.cpu
                     : name == "memory" ? &cards.memory
                     : name == "rf"     ? &cards.rf
                     : name == "id"     ? &cards.id
                     : name == "m1"     ? &cards.m1
                                        : nullptr;
        if (!flag) usage_error(option + ": unknown card " + name);
        *flag = true;
    }
    return cards;
}

// Takes out of the standard reader the sample cards that are not wanted.
void fit_cards(ReaderModel& model, const Settings& s) {
    if (auto* slots = model.find_unit<CardSlots>()) {
        if (!s.cards.cpu) slots->remove(0);
        if (!s.cards.memory) slots->remove(1);
        if (!s.cards.rf) slots->clear_field();
        if (!s.cards.id) slots->remove_identity_card();
    }
    if (auto* field = model.find_unit<M1Field>()) {
        if (s.m1_4k) field->insert(factory_card(MifareClassic::Size::k4K));
        if (!s.cards.m1) field->remove();
    }
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(opt + " needs a value");
            return argv[++i];
        };
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (opt == "--readers") {
            s.readers = number(opt, value(), 1, 2);
        } else if (opt == "--gadget") {
            s.gadget = true;
        } else if (opt == "--serial") {
            s.serial = value();
            if (s.serial->empty() || s.serial->size() > 48) usage_error(opt + ": 1 to 48 characters");
        } else if (opt == "--port-name") {
            s.port_name = value();
            if (s.port_name.empty() || s.port_name.size() > 48) usage_error(opt + ": 1 to 48 characters");
        } else if (opt == "--product") {
            s.product_id = static_cast<std::uint16_t>(number(opt, value(), 0, 0xFFFF));
        } else if (opt == "--usage-page") {
            s.usage_page = static_cast<std::uint16_t>(number(opt, value(), 0, 0xFFFF));
        } else if (opt == "--cards") {
            s.cards = parse_cards(opt, value());
        } else if (opt == "--m1") {
            const std::string size = value();
            if (size != "1k" && size != "4k") usage_error(opt + ": 1k or 4k");
            s.m1_4k = size == "4k";
        } else if (opt == "--delay") {
            s.defaults.delay = Ms(number(opt, value(), 0, 600000));
        } else if (opt == "--immediate") {
            s.immediate = true;
        } else if (opt == "--segment") {
            s.defaults.segment = static_cast<std::size_t>(number(opt, value(), 1, 59));
        } else if (opt == "--silent") {
            s.defaults.silent = true;
        } else if (opt == "--corrupt") {
            s.defaults.corrupt_frames_before = static_cast<int>(number(opt, value(), 0, 100));
        } else if (opt == "--foreign") {
            s.defaults.foreign_frames_before = static_cast<int>(number(opt, value(), 0, 100));
        } else if (opt == "--unplug-after") {
            s.unplug_after = Ms(number(opt, value(), 0, 86400000));
        } else if (opt == "--replug-after") {
            s.replug_after = Ms(number(opt, value(), 0, 86400000));
        } else if (opt == "--replay") {
            s.replay = value();
        } else {
            usage_error("unknown option " + opt);
        }
    }
    if (s.replug_after && !s.unplug_after) usage_error("--replug-after needs --unplug-after");
    if (!s.replay.empty() && s.readers != 1) usage_error("--replay serves one reader");
    return s;
}

// Applies `plug` to reader `which` (0-based), or to all when it is absent.
void for_readers(std::vector<std::unique_ptr<VirtualReader>>& readers, std::optional<long> which,
                 bool plug) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (which && static_cast<long>(i) != *which) continue;
        if (plug) {
            if (!readers[i]->plug()) std::fprintf(stderr, "reader %zu: plug failed\n", i + 1);
        } else {
            readers[i]->unplug();
        }
        std::printf("reader %zu (%s): %s\n", i + 1, readers[i]->path().c_str(),
                    readers[i]->plugged() ? "plugged in" : "pulled out");
    }
    std::fflush(stdout);
}

// One command line from standard input; false for quit.
bool command(std::vector<std::unique_ptr<VirtualReader>>& readers, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    long n = 0;
    in >> verb;
    std::optional<long> which;
    if (in >> n) which = n - 1;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if ((verb == "plug" || verb == "unplug") &&
        (!which || (*which >= 0 && *which < static_cast<long>(readers.size())))) {
        for_readers(readers, which, verb == "plug");
    } else {
        std::fprintf(stderr, "commands: unplug [N], plug [N], quit\n");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);

    // Signals arrive on a descriptor, in the main loop; the reader threads
    // inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("signalfd");
        return 1;
    }

    // A replayed reader: the capture's answers under the capture's ids.
    std::shared_ptr<ReplayModel> replay;
    qir::capture::Session session;
    if (!settings.replay.empty()) {
        std::string error;
        if (!qir::capture::read_session(settings.replay, session, error)) {
            std::fprintf(stderr, "qir-virtual-reader: %s\n", error.c_str());
            return 2;
        }
        replay = std::make_shared<ReplayModel>(session, replay_options_from_environment());
    }

    std::vector<std::unique_ptr<VirtualReader>> readers;
    for (long i = 1; i <= settings.readers; ++i) {
        std::shared_ptr<ReaderModel> model = replay;
        if (!model) {
            model = make_standard_reader();
            model->defaults = settings.defaults;
            fit_cards(*model, settings);
        }
        VirtualReaderOptions options;
        options.transport = settings.gadget ? Transport::gadget : Transport::uhid;
        options.phys = settings.port_name + "-" + std::to_string(i) + "/input0";
        const std::string serial = settings.serial.value_or(settings.gadget ? "QIR-VIRTUAL" : "");
        if (!serial.empty()) options.uniq = serial + "-" + std::to_string(i);
        options.product_id = settings.product_id;
        if (replay) {
            options.vendor_id = session.vendor_id;
            options.product_id = session.product_id;
        }
        options.usage_page = settings.usage_page;
        if (settings.immediate) options.report_interval = std::chrono::microseconds(0);
        std::string error;
        auto reader = VirtualReader::open(std::move(model), options, error);
        if (!reader) {
            std::fprintf(stderr, "qir-virtual-reader: %s\n", error.c_str());
            return 1;
        }
        readers.push_back(std::move(reader));
    }
    for_readers(readers, std::nullopt, true);

    std::optional<Clock::time_point> unplug_at, replug_at;
    if (settings.unplug_after) unplug_at = Clock::now() + *settings.unplug_after;

    bool stdin_open = true;
    std::string pending;
    for (;;) {
        int wait_ms = -1;
        const auto next = unplug_at ? unplug_at : replug_at;
        if (next) {
            const auto left = std::chrono::ceil<Ms>(*next - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(left, 0));
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                stdin_open = false;  // no commands: run until a signal
            } else {
                pending.append(buffer, static_cast<std::size_t>(n));
                bool quit = false;
                for (std::size_t eol; !quit && (eol = pending.find('\n')) != std::string::npos;) {
                    quit = !command(readers, pending.substr(0, eol));
                    pending.erase(0, eol + 1);
                }
                if (quit) break;
            }
        }
        const auto now = Clock::now();
        if (unplug_at && now >= *unplug_at) {
            unplug_at.reset();
            for_readers(readers, std::nullopt, false);
            if (settings.replug_after) replug_at = now + *settings.replug_after;
        } else if (replug_at && now >= *replug_at) {
            replug_at.reset();
            for_readers(readers, std::nullopt, true);
        }
    }
    // The recorded requests that never came, on stderr; a replay that
    // stopped or left requests unsent ends with status 1.
    bool replay_complete = true;
    if (replay) {
        readers.front()->with_model([&](ReaderModel&) {
            replay_complete = replay->finish().empty() && !replay->stopped();
        });
    }
    readers.clear();  // pulls them out
    close(signal_fd);
    return replay_complete ? 0 : 1;
}
