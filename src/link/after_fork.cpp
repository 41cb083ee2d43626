// fork() support: the child of a process that used the library gets a
// library with no worker, no channel and no reader selected, so that its
// first kq_init starts afresh instead of waiting on a thread that the child
// does not have.
#include "link/instance.h"

#if defined(_WIN32)

namespace qir::link {
void install_fork_handlers(Instance&) {}  // no fork() on this system
}  // namespace qir::link

#else

#include <pthread.h>

namespace qir::link {

namespace {
Instance* forked_instance = nullptr;
void prepare() { forked_instance->before_fork(); }
void parent() { forked_instance->after_fork_in_parent(); }
void child() { forked_instance->after_fork_in_child(); }
}  // namespace

void install_fork_handlers(Instance& instance) {
    forked_instance = &instance;
    pthread_atfork(prepare, parent, child);
}

}  // namespace qir::link

#endif
