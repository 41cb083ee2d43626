// Opening (kq_init, kq_exit) and the exchange that every command export runs.
#include <atomic>
#include <mutex>
#include <new>

#include "link/instance.h"
#include "link/version_request.h"

#include "qir.h"

namespace qir::link {

namespace {
std::atomic<Instance*> installed{nullptr};
}  // namespace

Instance::Instance(Platform& platform, Timeouts timeouts)
    : platform_(platform),
      timeouts_(timeouts),
      table_(platform),
      link_(platform, table_, serial_, timeouts.long_wait) {}

int Instance::open(std::int32_t handle) const {
    if (current_device_ < 0) return QIR_E_NO_READER;
    if (handle != table_.write_channel(current_device_)) return QIR_E_INVALID;
    return QIR_OK;
}

int Instance::run(const std::uint8_t* request, std::size_t length, Wait wait, CopyOut copy_out) {
    std::lock_guard serial(serial_);
    return run_locked(request, length, wait, copy_out);
}

int Instance::run_locked(const std::uint8_t* request, std::size_t length, Wait wait,
                         CopyOut copy_out) {
    const int sent = link_.transact(request, static_cast<int>(length), current_device_,
                                    timeout(wait));
    if (sent != 0) return sent;
    return link_.with_response([&](const std::uint8_t* message, int message_length) {
        // A message without both status bytes is never a success.
        if (message_length < 2) return QIR_READER_REFUSED;
        if (message[0] != 0 || message[1] != 0) return QIR_READER_REFUSED;
        return copy_out(ResponseView{message, message_length});
    });
}

int Instance::run(const std::uint8_t* request, std::size_t length, Wait wait) {
    return run(request, length, wait, [](const ResponseView&) { return QIR_OK; });
}

int Instance::version_exchange(Wait wait, int status_refused) {
    const int result = run_locked(kVersionRequest, sizeof kVersionRequest, wait,
                                  [](const ResponseView&) { return QIR_OK; });
    return result == QIR_READER_REFUSED ? status_refused : result;
}

std::int32_t Instance::init(std::int32_t port) {
    std::lock_guard serial(serial_);
    if (port > QIR_PORT_LAST || port < QIR_PORT_FIRST) return QIR_E_RANGE;
    if (table_.discover_readers() < 1) return QIR_E_NO_READER;
    const int index = port - QIR_PORT_FIRST;
    // Another process owned the reader when its channels were opened: try
    // again, it may have let go. While it holds on, the reader is skipped,
    // the selection kept as it was.
    if (index < table_.count() && table_.owned_elsewhere(index)) {
        table_.reopen(index);
        if (table_.owned_elsewhere(index)) return QIR_E_NO_READER;
    }
    link_.start_workers();
    current_device_ = index;
    const int result = version_exchange(Wait::standard, QIR_E_NO_READER);
    if (result != QIR_OK) return result;
    // Its answer is what tells a resynchronisation's end (link/pairing.h).
    link_.learn_version(current_device_);
    return table_.write_channel(current_device_);
}

std::int32_t Instance::exit(std::int32_t handle) {
    std::lock_guard serial(serial_);  // an exchange in flight ends first
    const int opened = open(handle);
    if (opened != QIR_OK) return opened;
    const int result = version_exchange(Wait::long_wait, QIR_READER_REFUSED);
    if (result != QIR_OK) return result;
    current_device_ = -1;
    return QIR_OK;
}

void Instance::before_fork() { serial_.lock(); }

void Instance::after_fork_in_parent() { serial_.unlock(); }

void Instance::after_fork_in_child() {
    // The parent's channels stay the parent's: the child closes its copies
    // and finds its readers afresh at its first kq_init.
    link_.forget_after_fork();
    table_.forget_after_fork();
    current_device_ = -1;
    // The lock taken before the fork was taken by the parent's thread; it
    // starts anew rather than be unlocked by another.
    new (&serial_) std::mutex();
}

Instance& process_instance() {
    // Never destroyed: the worker may still run while the process exits.
    static Instance* const process_wide = [] {
        Instance* instance = new Instance(default_platform());
        install_fork_handlers(*instance);
        return instance;
    }();
    return *process_wide;
}

Instance& current() {
    if (Instance* test = installed.load(std::memory_order_acquire)) return *test;
    return process_instance();
}

ScopedInstance::ScopedInstance(Instance& instance)
    : previous_(installed.exchange(&instance, std::memory_order_acq_rel)) {}

ScopedInstance::~ScopedInstance() { installed.store(previous_, std::memory_order_release); }

}  // namespace qir::link

// ---- the two opening exports ----

extern "C" QIR_API std::int32_t QIR_CALL kq_init(std::int32_t port) {
    return qir::link::current().init(port);
}

extern "C" QIR_API std::int32_t QIR_CALL kq_exit(std::int32_t handle) {
    return qir::link::current().exit(handle);
}
