// The back end's routes for the agents' posts: one root, and below it a route per kind of post.
// The agent's client posts to them; the development back end serves them.
#pragma once

#include <string>

namespace routes {

inline const std::string AGENT_ROOT = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
inline const std::string RANK_INFO = AGENT_ROOT + "/rank_info/";
inline const std::string GROUP_INFO = AGENT_ROOT + "/group_info/";
inline const std::string DEADLOCK_INFO = AGENT_ROOT + "/deadlock/";

}  // namespace routes
