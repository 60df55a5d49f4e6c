// The communicators this process belongs to, by MPI handle, with the ids that all their members
// agree on. Filled by the intercepted constructors, read by the watchdog when it reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "format.h"

namespace ostrel {

class CommRegistry {
  public:
    // A communicator just made with these members (global ranks in its rank order). Members
    // make their communicators in the same order, so counting the earlier ones with the same
    // members gives every member the same id.
    CommInfo add(std::uintptr_t handle, std::vector<int> members, int rank, int global_rank,
                 std::vector<int> remote_members = {});
    std::optional<CommInfo> find(std::uintptr_t handle) const;
    std::optional<CommInfo> remove(std::uintptr_t handle);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> made_;  // member digest -> communicators made
    std::unordered_map<std::uintptr_t, CommInfo> live_;
};

}  // namespace ostrel
