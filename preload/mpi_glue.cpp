#include "mpi_glue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "guards.h"

namespace ostrel {

// Set once by the constructor, before any thread of the program runs.
Settings* g_settings = nullptr;
bool g_sync_sends = false;
Runtime* g_runtime = nullptr;
// True between a successful MPI_Init and MPI_Finalize of an enabled library: the one flag that
// every intercepted call reads.
std::atomic<bool> g_active{false};
MPI_Group g_world_group = MPI_GROUP_NULL;

constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state = nullptr;

namespace {

struct ThreadStateOwner {
    ThreadState* state = nullptr;
    ~ThreadStateOwner() {
        if (state != nullptr) {
            t_state = nullptr;
            SlotList::release(state->slot);
            delete state;
        }
    }
};

}  // namespace

__attribute__((noinline)) ThreadState* acquire_thread_state() noexcept {
    try {
        static thread_local ThreadStateOwner owner;
        auto* state = new ThreadState;
        state->slot = g_runtime->slots.acquire();
        const char* name = nullptr;
        state->op(MPI_SUM, &name);  // the most used operation, remembered from the start
        owner.state = state;
        t_state = state;
        return state;
    } catch (...) {
        return nullptr;
    }
}

// The predefined reduction operations by the names the records give them; any other
// operation is a user's, whose handles differ from process to process.
struct NamedOp {
    MPI_Op op;
    const char* name;
};
std::uint8_t op_index(MPI_Op op, const char** name) noexcept {
    // The most used first: the lookup stops at the first match.
    // Made once, at the first reduction (after MPI_Init, when the handles are known).
    static const NamedOp ops[] = {
        {MPI_SUM, "MPI_SUM"},         {MPI_MAX, "MPI_MAX"},       {MPI_MIN, "MPI_MIN"},
        {MPI_PROD, "MPI_PROD"},       {MPI_LAND, "MPI_LAND"},     {MPI_BAND, "MPI_BAND"},
        {MPI_LOR, "MPI_LOR"},         {MPI_BOR, "MPI_BOR"},       {MPI_LXOR, "MPI_LXOR"},
        {MPI_BXOR, "MPI_BXOR"},       {MPI_MAXLOC, "MPI_MAXLOC"}, {MPI_MINLOC, "MPI_MINLOC"},
        {MPI_REPLACE, "MPI_REPLACE"}, {MPI_NO_OP, "MPI_NO_OP"}};
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        if (ops[i].op == op) {
            *name = ops[i].name;
            return static_cast<std::uint8_t>(i + 1);
        }
    }
    *name = "user";
    return USER_OP;
}

// World ranks of a group's members in group rank order.
std::vector<int> world_ranks(MPI_Group group) {
    int size = 0;
    PMPI_Group_size(group, &size);
    std::vector<int> ranks(static_cast<std::size_t>(size));
    std::iota(ranks.begin(), ranks.end(), 0);
    std::vector<int> members(ranks.size(), MPI_UNDEFINED);
    PMPI_Group_translate_ranks(group, size, ranks.data(), g_world_group, members.data());
    return members;
}

void note_comm(MPI_Comm comm, const char* call, bool traced) noexcept {
    if (!g_active.load(std::memory_order_relaxed) || comm == MPI_COMM_NULL) {
        return;
    }
    try {
        MPI_Group group = MPI_GROUP_NULL;
        if (PMPI_Comm_group(comm, &group) != MPI_SUCCESS) {
            return;
        }
        std::vector<int> members = world_ranks(group);
        PMPI_Group_free(&group);
        int rank = 0;
        PMPI_Comm_rank(comm, &rank);
        int inter = 0;
        std::vector<int> remote;
        if (PMPI_Comm_test_inter(comm, &inter) == MPI_SUCCESS && inter != 0 &&
            PMPI_Comm_remote_group(comm, &group) == MPI_SUCCESS) {
            remote = world_ranks(group);
            PMPI_Group_free(&group);
            // Both sides list the two groups in the same order: the one that holds the lower
            // global rank first.
            const bool local_first =
                remote.empty() || (!members.empty() && members.front() < remote.front());
            if (local_first) {
                members.insert(members.end(), remote.begin(), remote.end());
            } else {
                rank += static_cast<int>(remote.size());
                members.insert(members.begin(), remote.begin(), remote.end());
            }
        }
        if (inter != 0) {
            // The two groups of an intercommunicator name roots and sizes differently.
            g_runtime->collectives.mark_inter(handle_key(comm));
        }
        CommInfo info = g_runtime->registry.add(handle_key(comm), std::move(members), rank,
                                                g_runtime->global_rank, std::move(remote));
        if (traced) {
            g_runtime->enqueue(comm_create_trace(info, call));
        }
    } catch (...) {
    }
}

// A communicator that this process leaves (freed or disconnected), with the totals of its
// collective calls.
void left_comm(const std::optional<CommInfo>& info,
               const std::optional<CollectiveTotals>& totals) noexcept {
    if (info && g_active.load(std::memory_order_relaxed)) {
        try {
            g_runtime->enqueue(comm_free_trace(*info, totals));
        } catch (...) {
        }
    }
}

std::optional<CollectiveTotals> collective_totals_of(std::uintptr_t handle) noexcept {
    if (handle == 0 || !g_active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return g_runtime->collectives.reset(handle);
}

// At MPI_Finalize: the totals of every communicator still in use that saw a collective call,
// for the comparison across its members.
void trace_collective_totals() noexcept {
    if (!g_active.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        std::vector<std::pair<std::uintptr_t, CollectiveTotals>> all;
        g_runtime->collectives.for_each([&](std::uintptr_t handle, const CollectiveTotals& t) {
            if (t.count != 0) {
                all.emplace_back(handle, t);
            }
        });
        for (const auto& [handle, totals] : all) {
            const std::optional<CommInfo> comm = g_runtime->registry.find(handle);
            if (comm && comm->members.size() > 1) {
                g_runtime->enqueue(collective_totals_trace(*comm, totals));
            }
        }
    } catch (...) {
    }
}

std::optional<CommInfo> forget_comm(std::uintptr_t handle) noexcept {
    if (handle == 0 || !g_active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return g_runtime->registry.remove(handle);
}

namespace {
// Set by the first watch of the start: MPICH's Fortran start calls the C MPI_Init inside it.
std::atomic<bool> g_start_watched{false};
}  // namespace

std::unique_ptr<StartWatch> watch_start(const char* call) noexcept {
    if (g_settings == nullptr || !g_settings->enabled || g_runtime != nullptr ||
        g_start_watched.exchange(true)) {
        return nullptr;
    }
    try {
        const std::optional<int> rank =
            launcher_rank([](const char* name) -> const char* { return std::getenv(name); });
        if (!rank) {
            return nullptr;
        }
        return std::make_unique<StartWatch>(
            call, *rank,
            std::max(static_cast<std::uint64_t>(g_settings->deadlock_interval), START_WAIT_LEAST),
            g_settings->socket_path, [] { return std::chrono::steady_clock::now(); });
    } catch (...) {
        return nullptr;
    }
}

void start_runtime() noexcept {
    if (g_settings == nullptr || !g_settings->enabled || g_runtime != nullptr) {
        return;
    }
    try {
        g_runtime = new Runtime(*g_settings, [] { return std::chrono::steady_clock::now(); });
        PMPI_Comm_rank(MPI_COMM_WORLD, &g_runtime->global_rank);
        PMPI_Comm_group(MPI_COMM_WORLD, &g_world_group);
        g_active.store(true, std::memory_order_release);
        note_comm(MPI_COMM_WORLD, "MPI_Init", true);
        note_comm(MPI_COMM_SELF, "MPI_Init", false);
        g_runtime->start();
    } catch (...) {
        g_active.store(false, std::memory_order_release);
    }
}

void stop_runtime() noexcept {
    if (g_runtime == nullptr || !g_active.exchange(false)) {
        return;
    }
    g_runtime->stop();
}

__attribute__((constructor)) void read_environment() {
    const char* root = std::getenv("ROOT_DIR");
    if (root == nullptr || *root == '\0') {
        return;
    }
    try {
        auto* settings = new Settings;
        settings->enabled = true;
        settings->socket_path = std::string(root) + "/server.sock";
        settings->deadlock_interval = parse_deadlock_interval(std::getenv("DEADLOCK_INTERVAL"));
        settings->sync_sends = parse_switch(std::getenv("OSTREL_SYNC_SENDS"));
        g_settings = settings;
        g_sync_sends = settings->sync_sends;
    } catch (...) {
    }
}

}  // namespace ostrel
