// The environment that the workload (and lldb-server) is started with: the agent's own, plus
// the preload library and the settings it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/root_layout.h"

// root is where the libraries lie; environment holds "NAME=value" entries in
// the agent's order; runtime_loads tells whether the system's C++ runtime could be loaded (when
// not, the one in the root directory is preloaded). Reads the rank identity and the lock wait
// timeout from the process. ROOT_DIR is the directory of the node's local master: master_rank
// as the agent found it, else the global rank minus the local rank.
std::vector<std::string> workload_environment(const RootLayout& root,
                                              const std::vector<std::string>& environment,
                                              bool runtime_loads,
                                              std::optional<std::int64_t> master_rank = {});

// Whether the dynamic loader can load the system's libstdc++.so.6.0.30 into this process; the
// library stays loaded when it can.
bool probe_runtime_library();

// LD_LIBRARY_PATH for the workload: entries trimmed, empty ones dropped, then the first dropped.
std::string workload_library_path(const std::string& value);
