// Soak: many exchanges through libqir_sim, checking that the process does
// not grow: resident memory, open descriptors and threads are compared
// after a warm-up and at the end. Usage: qir_soak [EXCHANGES] (10^6 by
// default). Exit 0 when nothing grew; it prints the figures either way.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qir.h"

namespace {

long count_entries(const char* dir_path) {
    DIR* dir = opendir(dir_path);
    if (!dir) return -1;
    long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

long resident_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

struct Sample {
    long rss_kib, fds, threads;
};
Sample sample() { return {resident_kib(), count_entries("/proc/self/fd"), count_entries("/proc/self/task")}; }

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::int32_t h = kq_init(100);
    if (h < 0) {
        std::fprintf(stderr, "qir_soak: kq_init: %s\n", qir_strerror(h));
        return 2;
    }
    std::uint8_t data[QIR_MAX_DATA];
    std::uint8_t length = 0;
    auto round = [&](long i) {
        // The version, and the identity card's answer of several segments.
        return i % 4 == 3 ? kq_id_card(h, data, &length) : kq_getver(h, data);
    };
    const long warm = total / 10 > 10000 ? 10000 : total / 10;
    for (long i = 0; i < warm; ++i)
        if (round(i) != QIR_OK) return 3;
    const Sample before = sample();
    long failures = 0;
    for (long i = 0; i < total; ++i)
        if (round(i) != QIR_OK) ++failures;
    const Sample after = sample();
    std::printf("soak: %ld exchanges, %ld failed; RSS %ld -> %ld KiB, descriptors %ld -> %ld, "
                "threads %ld -> %ld\n",
                total, failures, before.rss_kib, after.rss_kib, before.fds, after.fds,
                before.threads, after.threads);
    // A few pages of slack: the allocator may still settle after the warm-up.
    const bool grew = after.rss_kib > before.rss_kib + 256 || after.fds != before.fds ||
                      after.threads != before.threads;
    return failures == 0 && !grew ? 0 : 1;
}
