/*
 * Lifts the soft descriptor limit to the hard one and returns the limits before and after, with
 * the cause when the system refuses.
 */
#include "core/descriptor_limit.h"

#include <cerrno>
#include <cstring>

std::optional<DescriptorLimit> raise_descriptor_limit() {
    DescriptorLimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit.inherited) != 0) {
        return std::nullopt;
    }
    // Stays true if no raise is needed or setrlimit fails.
    limit.now = limit.inherited;
    if (limit.inherited.rlim_cur == limit.inherited.rlim_max) {
        return limit;
    }
    rlimit raised = limit.inherited;
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        limit.raised = Error{errno, std::strerror(errno)};
        return limit;
    }
    limit.now = raised;
    return limit;
}
