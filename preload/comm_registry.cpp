/*
 * Keeps live communicators by handle under one mutex; the per-digest counts that number them
 * outlast removal, so freeing a communicator does not make its ordinal available again.
 */
#include "comm_registry.h"

namespace ostrel {

CommInfo CommRegistry::add(std::uintptr_t handle, std::vector<int> members, int rank,
                           int global_rank, std::vector<int> remote_members) {
    CommInfo info;
    info.remote_members = std::move(remote_members);
    info.rank = rank;
    info.global_rank = global_rank;
    // Taken before the move below gives the list away; the hashing also stays outside the lock.
    const std::string digest = members_digest(members);
    info.members = std::move(members);
    std::lock_guard lock(mutex_);
    // The first communicator with a given digest gets ordinal 0, the next 1.
    info.id = make_comm_id(digest, made_[digest]++);
    live_[handle] = info;
    return info;
}

std::optional<CommInfo> CommRegistry::find(std::uintptr_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(handle);
    if (it == live_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<CommInfo> CommRegistry::remove(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(handle);
    if (it == live_.end()) {
        return std::nullopt;
    }
    CommInfo info = std::move(it->second);
    live_.erase(it);
    return info;
}

}  // namespace ostrel
