/*
 * Runs MPI's buffered sends in one of two ways. In the synchronous-send mode, buffered_send packs
 * each message into the user's buffer and sends it from there with PMPI_Issend, so its place stays
 * taken until reap_delivered or a detach sees the send complete. Outside that mode the MPI does
 * the work and only the peer and the call are noted. Both ways keep their entries in
 * g_runtime->bsends, guarded by bsend_mutex and touched only while g_active is true. The lock is
 * dropped before the wait for pending sends.
 */
#include "mpi_buffered.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>

#include "buffered_sends.h"
#include "guards.h"

namespace ostrel {
namespace {

// Frees the places of the messages that have been received.
void reap_delivered(BufferedSends& sends) noexcept {
    // Walks down from the last entry, so the indexes still to be visited lie below the one that
    // release takes out.
    for (std::size_t i = sends.pending(); i-- > 0;) {
        // A copy is enough: PMPI_Test changes the handle only when the send is complete, and the
        // entry is then released.
        MPI_Request request = handle_of<MPI_Request>(sends.at(i).request);
        int done = 0;
        if (PMPI_Test(&request, &done, MPI_STATUS_IGNORE) == MPI_SUCCESS && done != 0) {
            sends.release(i);
        }
    }
}

// What a detach waits for: the peers of the pending buffered sends (the first ones of a long
// list), named by the first one's call, communicator and peer. In the mode, `requests` gets the
// synchronous sends to wait for. Messages already received are left out.
CallTarget describe_detach(std::array<WaitTarget, MAX_PENDING_TARGETS>& pending,
                           std::array<MPI_Request, BufferedSends::CAPACITY>* requests,
                           std::size_t& request_count) noexcept {
    CallTarget target{"MPI_Buffer_detach", 0, PEER_UNKNOWN, TAG_NONE, nullptr, {}};
    request_count = 0;
    if (!g_active.load(std::memory_order_relaxed)) {
        return target;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    BufferedSends& sends = g_runtime->bsends;
    // Only entries made in the mode carry a request that can be tested; note_buffered_send stores
    // none.
    if (requests != nullptr) {
        reap_delivered(sends);
    }
    // If pending has room for N peers and N + 5 sends are waiting, N are named in the record, yet
    // all N + 5 requests go to the wait.
    const std::size_t count = std::min(sends.pending(), pending.size());
    for (std::size_t i = 0; i < sends.pending(); ++i) {
        const BufferedSend& e = sends.at(i);
        if (i < count) {
            pending[i] = WaitTarget{e.comm, e.peer};
        }
        if (requests != nullptr) {
            (*requests)[request_count++] = handle_of<MPI_Request>(e.request);
        }
    }
    if (count != 0) {
        target.comm = sends.at(0).comm;
        target.peer = sends.at(0).peer;
        target.request_call = sends.at(0).call;
    }
    // The span points into the caller's array, which has to outlive the target and the guard made
    // from it.
    target.pending = std::span<const WaitTarget>(pending.data(), count);
    return target;
}

// The request of a buffered send made in the mode.
int buffered_request_query(void*, MPI_Status* status) {
    PMPI_Status_set_elements(status, MPI_BYTE, 0);
    PMPI_Status_set_cancelled(status, 0);
    status->MPI_SOURCE = MPI_UNDEFINED;
    status->MPI_TAG = MPI_UNDEFINED;
    return MPI_SUCCESS;
}
int buffered_request_free(void*) {
    return MPI_SUCCESS;
}
int buffered_request_cancel(void*, int) {
    return MPI_SUCCESS;
}

// True while the library runs the attached buffer (synchronous-send mode).
bool runs_buffer() noexcept {
    if (!sync_sends() || !g_active.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    return g_runtime->bsends.attached();
}

}  // namespace

std::optional<int> buffered_send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, const char* call) noexcept {
    if (!sync_sends() || !g_active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    // Whether the buffer is attached is read under the same lock as its places are taken: a
    // detach on another thread cannot come in between.
    std::lock_guard lock(g_runtime->bsend_mutex);
    BufferedSends& sends = g_runtime->bsends;
    if (!sends.attached()) {
        return std::nullopt;
    }
    if (dest == MPI_PROC_NULL) {
        return MPI_SUCCESS;
    }
    int packed = 0;
    int rc = PMPI_Pack_size(count, type, comm, &packed);
    if (rc != MPI_SUCCESS) {
        return rc;
    }
    // Counted as MPI has programs size their buffer, the pack size plus MPI_BSEND_OVERHEAD for
    // each message: a bound of 100 bytes takes 100 + MPI_BSEND_OVERHEAD.
    const std::size_t need = static_cast<std::size_t>(packed) + MPI_BSEND_OVERHEAD;
    std::optional<std::size_t> index = sends.place(need);
    // Finished sends are looked for only when the first try finds no room; then the place is asked
    // for once more.
    if (!index) {
        reap_delivered(sends);
        index = sends.place(need);
    }
    if (!index) {
        // As the MPI would: the messages still pending fill the buffer. Held longer than an MPI
        // that sends small messages at once would hold them, as one that waits for the receive
        // (large messages) does.
        return PMPI_Comm_call_errhandler(comm, MPI_ERR_BUFFER);
    }
    BufferedSend& entry = sends.at(*index);
    char* at = static_cast<char*>(sends.base()) + entry.offset;
    int position = 0;
    MPI_Request request = MPI_REQUEST_NULL;
    // position ends as the number of bytes really packed, and only those are sent: with a bound of
    // 104 and 100 bytes packed, 100 go out. MPI_PACKED matches a receive of the message's own
    // type.
    rc = PMPI_Pack(buf, count, type, at, packed, &position, comm);
    if (rc == MPI_SUCCESS) {
        rc = PMPI_Issend(at, position, MPI_PACKED, dest, tag, comm, &request);
    }
    // No send is pending, so the place goes back; a kept entry would have no request to wait for.
    if (rc != MPI_SUCCESS) {
        sends.release(*index);
        return rc;
    }
    entry.comm = handle_key(comm);
    entry.peer = dest;
    entry.call = call;
    entry.request = handle_key(request);
    return MPI_SUCCESS;
}

void note_buffered_send(int rc, int dest, MPI_Comm comm, const char* call) noexcept {
    if (rc != MPI_SUCCESS || dest == MPI_PROC_NULL || !g_active.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    g_runtime->bsends.note(handle_key(comm), dest, call);
}

int completed_request(MPI_Request* request) noexcept {
    // Completing it right away lets a later wait or test return at once; the real send stays in
    // the table under its own request.
    const int rc = PMPI_Grequest_start(buffered_request_query, buffered_request_free,
                                       buffered_request_cancel, nullptr, request);
    return rc != MPI_SUCCESS ? rc : PMPI_Grequest_complete(*request);
}

int attach_buffer(void* buffer, int size) noexcept {
    if (sync_sends() && g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_runtime->bsend_mutex);
        BufferedSends& sends = g_runtime->bsends;
        if (sends.attached() || buffer == nullptr || size < 0) {
            return MPI_ERR_BUFFER;
        }
        // The user's buffer is now the library's to fill, so the MPI gets one of its own for the
        // buffered sends that still go to it, such as those of MPI_Bsend_init. With size 0 one
        // byte is allocated.
        std::unique_ptr<char[]> own(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
        if (!own) {
            return MPI_ERR_NO_MEM;
        }
        const int rc = PMPI_Buffer_attach(own.get(), size);
        if (rc != MPI_SUCCESS) {
            return rc;
        }
        g_runtime->mpi_buffer = std::move(own);
        sends.attach(buffer, static_cast<std::size_t>(size));
        return MPI_SUCCESS;
    }
    const int rc = PMPI_Buffer_attach(buffer, size);
    if (rc == MPI_SUCCESS && g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_runtime->bsend_mutex);
        g_runtime->bsends.clear();
    }
    return rc;
}

int detach_buffer(void* buffer_addr, int* size) noexcept {
    std::array<WaitTarget, MAX_PENDING_TARGETS> pending;
    if (runs_buffer()) {
        std::array<MPI_Request, BufferedSends::CAPACITY> requests;
        std::size_t count = 0;
        const CallTarget target = describe_detach(pending, &requests, count);
        int rc;
        {
            CallGuard guard(target);
            rc = PMPI_Waitall(static_cast<int>(count), requests.data(), MPI_STATUSES_IGNORE);
        }
        void* own = nullptr;
        int own_size = 0;
        // Must come before mpi_buffer is reset: the MPI may use its buffer until this call
        // returns.
        const int detached = PMPI_Buffer_detach(&own, &own_size);
        std::lock_guard lock(g_runtime->bsend_mutex);
        g_runtime->mpi_buffer.reset();
        BufferedSends& sends = g_runtime->bsends;
        const std::size_t attached = sends.size();
        void* base = sends.detach();
        // The user gets back the address and size given to attach_buffer, not those of the MPI's
        // own buffer.
        if (buffer_addr != nullptr) {
            *static_cast<void**>(buffer_addr) = base;
        }
        if (size != nullptr) {
            *size = static_cast<int>(attached);
        }
        return rc != MPI_SUCCESS ? rc : detached;
    }
    std::size_t none = 0;
    int rc;
    {
        CallGuard guard(describe_detach(pending, nullptr, none));
        rc = PMPI_Buffer_detach(buffer_addr, size);
    }
    if (rc == MPI_SUCCESS && g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_runtime->bsend_mutex);
        g_runtime->bsends.clear();
    }
    return rc;
}

void finish_buffered_sends() noexcept {
    if (!runs_buffer()) {
        return;
    }
    std::array<WaitTarget, MAX_PENDING_TARGETS> pending;
    std::array<MPI_Request, BufferedSends::CAPACITY> requests;
    std::size_t count = 0;
    describe_detach(pending, &requests, count);
    PMPI_Waitall(static_cast<int>(count), requests.data(), MPI_STATUSES_IGNORE);
    std::lock_guard lock(g_runtime->bsend_mutex);
    g_runtime->bsends.clear();
}

}  // namespace ostrel
