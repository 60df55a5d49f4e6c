// The agent's descriptor limit. Each rank of a node holds about three connections to its local
// master's socket (its agent's and the preload library's), so the soft limit that a launcher
// commonly passes on (1024) would cap a node at about 330 ranks: the agent takes its hard limit
// at start. The programs it starts get the inherited limit back (ChildProcess::start), since
// some of them use select() or walk every descriptor number up to the limit.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "base/result.h"

struct DescriptorLimit {
    rlimit inherited{};  // as the process was started
    rlimit now{};        // after the raise
    // Whether the soft limit was raised (or was at the hard limit already); the error's text is
    // the cause alone, which the caller's line puts after the limits it names.
    Result<void> raised;
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit; nothing when the limit cannot
// even be read.
std::optional<DescriptorLimit> raise_descriptor_limit();
