// Replay of a captured session: a reader that answers as the capture says.
//
// ReplayModel takes the requests the library sends and compares each, as a
// whole message, with the next request of the capture. On a match it
// releases the answer reports recorded after that request, up to the next
// recorded request, in their order (unsolicited and late reports too), at
// once or, with `timing`, as long after the request as they came in the
// capture. A write that failed in the capture fails again.
//
// A request that differs stops the replay (strict, the default): the error
// names the recorded and the sent bytes and the first offset where they
// differ, and every later write fails. With `lenient` the difference is
// logged: the recorded requests up to one equal to the sent request are
// skipped, or, when none follows, the sent request is skipped unanswered.
// Requests of a masked capture compare with their keys and passwords
// masked. finish() reports the recorded requests never sent.
//
// The in-process backend (make_replay_platform) and the uhid virtual reader
// both serve a ReplayModel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/session.h"
#include "reader_model.h"
#include "sim_platform.h"

namespace qir::sim {

struct ReplayOptions {
    bool timing = false;   // keep the recorded delays of answers
    bool lenient = false;  // log and skip differing requests instead of stopping
    // Where messages go; stderr when empty.
    std::function<void(const std::string&)> log;
};

class ReplayModel : public ReaderModel {
public:
    ReplayModel(const capture::Session& session, ReplayOptions options,
                Clock::time_point start = Clock::now());

    bool take_output_report(const std::uint8_t* report, std::size_t length,
                            Clock::time_point now) override;

    bool stopped() const { return stopped_; }
    std::size_t requests_matched() const { return matched_; }
    std::size_t requests_recorded() const { return requests_.size(); }
    // The recorded requests that were never sent (skipped or left at the
    // end), one line each; empty when every one was sent. Logs them too.
    std::vector<std::string> finish();

private:
    struct Item {
        bool request;
        bool failed;
        std::uint64_t time_us;
        std::uint64_t block_offset;
        Report report;  // report id first
    };
    struct Recorded {
        std::size_t begin, end;  // its output reports among the items
        Bytes message;
        std::uint64_t time_us;   // of its last report
        std::uint64_t block_offset;  // of its first report
        bool skipped = false;
    };
    void say(const std::string& text);
    void release(std::size_t from, std::size_t to, std::uint64_t since_us, Clock::time_point now);
    bool complete(const Bytes& sent, Clock::time_point now);
    std::size_t next_begin(std::size_t r) const;
    std::string describe(const Recorded& r) const;

    ReplayOptions options_;
    std::vector<Item> items_;
    std::vector<Recorded> requests_;
    std::size_t request_ = 0;  // the next recorded request
    std::size_t item_ = 0;     // its next output report
    Bytes sent_;               // the frames of the request being sent
    std::size_t matched_ = 0;
    bool stopped_ = false;
    bool finished_ = false;
};

// The replay platform: a simulated bus with one reader of the captured ids
// answered by a ReplayModel of the capture at `path`. Null, with the reason
// in `error`, when the capture cannot be read.
struct ReplayPlatform {
    std::unique_ptr<SimPlatform> platform;
    std::shared_ptr<ReplayModel> model;
};
ReplayPlatform make_replay_platform(const std::string& path, ReplayOptions options,
                                    std::string& error);

// The options the environment gives: QIR_REPLAY_TIMING=1, QIR_REPLAY_LENIENT=1.
ReplayOptions replay_options_from_environment();

}  // namespace qir::sim
