// The uhid transport of the virtual reader: a uhid device (bus USB, the
// reader's ids, its report descriptor) whose output reports go to the model
// and whose answers come back as input reports.
//
// Needs /dev/uhid (the uhid module) and the right to open it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "device/virtual_device.h"

struct uhid_event;

namespace qir::sim {

// Opens /dev/uhid for a reader of `options`; null, with the reason in
// `error`, when uhid cannot be had.
std::unique_ptr<ReaderTransport> make_uhid_transport(const VirtualReaderOptions& options,
                                                     std::string& error);

// What the virtual reader does with one event of `size` bytes read from
// /dev/uhid: an output report goes to the model; a feature-report request
// is refused with EIO, its answer laid out in `reply` (true: write `reply`
// back). Other events, and events too short for their kind, change nothing.
bool handle_uhid_event(ReaderModel& model, const uhid_event& event, std::size_t size,
                       Clock::time_point now, uhid_event& reply);

}  // namespace qir::sim
