// What the preload library keeps between MPI_Init and MPI_Finalize and does outside the calls'
// hot paths: the settings read at load, the runtime, each thread's state, the communicators'
// notes and totals, the start and the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "mpi_weak.h"
#include "runtime.h"
#include "start_watch.h"

namespace ostrel {

// Declared hidden so that the wrappers reach them without the global offset table.
#pragma GCC visibility push(hidden)

extern Settings* g_settings;
// The mode, set with g_settings and never changed: read on every standard send, one load and a
// branch.
extern bool g_sync_sends;

inline bool sync_sends() noexcept {
    return g_sync_sends;
}

extern Runtime* g_runtime;
// True between a successful MPI_Init and MPI_Finalize of an enabled library: the one flag that
// every intercepted call reads.
extern std::atomic<bool> g_active;
// MPI_COMM_WORLD's group, for the translation of other groups' members to world ranks.
extern MPI_Group g_world_group;

struct ThreadState;
// initial-exec keeps the access a single register-relative load.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state;
// Makes the calling thread's state at its first watched call; null where that fails.
ThreadState* acquire_thread_state() noexcept;

std::uint8_t op_index(MPI_Op op, const char** name) noexcept;

void note_comm(MPI_Comm comm, const char* call, bool traced) noexcept;
void left_comm(const std::optional<CommInfo>& info,
               const std::optional<CollectiveTotals>& totals) noexcept;
std::optional<CollectiveTotals> collective_totals_of(std::uintptr_t handle) noexcept;
void trace_collective_totals() noexcept;
std::optional<CommInfo> forget_comm(std::uintptr_t handle) noexcept;
// Watches the MPI's start (`call`: MPI_Init or MPI_Init_thread) until the pointer goes; null where
// the library is off, already started, or the launcher gave no rank.
std::unique_ptr<StartWatch> watch_start(const char* call) noexcept;
void start_runtime() noexcept;
void stop_runtime() noexcept;

#pragma GCC visibility pop

}  // namespace ostrel
