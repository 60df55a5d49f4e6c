// libostrel.so: loaded into MPI programs through LD_PRELOAD, it watches MPI calls through the
// profiling interface (each MPI_X here calls PMPI_X) and tells the node's collection socket which
// communicators this process joins and frees, and which blocking calls stay stuck. It keeps what
// made each outstanding request, so that a wait on requests names whom it waits for, and it
// watches runs of unsuccessful polls (MPI_Test, MPI_Iprobe, ...) like blocking calls.
//
// The library also ends up in processes that are not MPI programs at all (lldb-server is started
// with the same preload list), so it refers to the MPI library only through weak symbols, does
// nothing in its constructor beyond reading the environment, and starts working at MPI_Init.
//
// This file holds the wrappers, by family. What they share: guards.h (each call's hot path: the
// thread's state, the guards of its watch slot, the request bookkeeping, the polls), mpi_glue.h
// (the start and the end, the communicators' notes) and runtime.h (the library's thread).
#include <cstdint>
#include <optional>

#include "guards.h"
#include "mpi_buffered.h"
#include "mpi_weak.h"

// Gives a wrapper its plain C name and makes it visible outside the library, so that the dynamic
// linker can bind the program's MPI_X calls to it. Without either, the program's calls would go
// straight to the MPI.
#define OSTREL_EXPORT extern "C" __attribute__((visibility("default")))

using ostrel::bytes_of;
using ostrel::CallGuard;
using ostrel::Collective;
using ostrel::CollectiveGuard;
using ostrel::CollectiveStart;
using ostrel::completed;
using ostrel::completed_all;
using ostrel::completed_some;
using ostrel::Handles;
using ostrel::in_place_or;
using ostrel::made_request;
using ostrel::NO_BYTES;
using ostrel::NO_ROOT;
using ostrel::PEER_ANY;
using ostrel::PEER_UNKNOWN;
using ostrel::root_peer;
using ostrel::source_peer;
using ostrel::TAG_NONE;
using ostrel::tag_of;
using ostrel::WaitGuard;

// ---- start and end ----

// A start that outlasts the lock wait timeout is reported (the launcher's start-up exchange may
// never end), and so is its end.
OSTREL_EXPORT int MPI_Init(int* argc, char*** argv) {
    int rc;
    {
        // The watch lives only in this block, so it ends as soon as PMPI_Init returns and before
        // the runtime starts. It is null when the library is off or when an outer start call is
        // being watched already.
        const auto watch = ostrel::watch_start("MPI_Init");
        rc = PMPI_Init(argc, argv);
    }
    if (rc == MPI_SUCCESS) {
        // Only a successful start gets a runtime, because start_runtime asks the MPI for ranks and
        // groups at once. It does nothing when a runtime exists, so a start nested in another one
        // does not make a second.
        ostrel::start_runtime();
    }
    return rc;
}

OSTREL_EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
    int rc;
    {
        // Same order as in MPI_Init. The thread level goes through unchanged in both directions:
        // the library asks for no higher level than the program did.
        const auto watch = ostrel::watch_start("MPI_Init_thread");
        rc = PMPI_Init_thread(argc, argv, required, provided);
    }
    if (rc == MPI_SUCCESS) {
        ostrel::start_runtime();
    }
    return rc;
}

OSTREL_EXPORT int MPI_Finalize() {
    // Has to run while g_active is still set, since it returns at once without it. Only
    // communicators with at least one collective call and more than one member yield a record.
    ostrel::trace_collective_totals();
    int rc;
    {
        // Covers both the buffered sends and the MPI's own end, so that a hang in either is
        // recorded as one in MPI_Finalize.
        CallGuard guard("MPI_Finalize", MPI_COMM_WORLD, PEER_ANY, TAG_NONE);
        // Comes before PMPI_Finalize because the sends are waited for with PMPI_Waitall, which may
        // not be called once the MPI has ended.
        ostrel::finish_buffered_sends();
        rc = PMPI_Finalize();
    }
    // Runs after the guard's block, so the runtime is still there for the whole time that
    // MPI_Finalize can hang. It also clears g_active, which turns later library work off.
    ostrel::stop_runtime();
    return rc;
}

// A program that ends itself early: what its collectives were is sent first, so that a
// mismatch that made it give up can still be told.
OSTREL_EXPORT int MPI_Abort(MPI_Comm comm, int errorcode) {
    // The order matters: the totals are queued on the runtime, so it must not be stopped yet, and
    // both steps come before PMPI_Abort, which normally does not return.
    ostrel::trace_collective_totals();
    ostrel::stop_runtime();
    return PMPI_Abort(comm, errorcode);
}

// ---- point to point ----

// In the synchronous-send mode a standard send is a synchronous one (which the standard allows
// an MPI to make it): it completes only once the receive has been matched.
OSTREL_EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                           MPI_Comm comm) {
    // The guard is destroyed after the returned call has finished, so the send is watched for its
    // whole duration. The wrappers below that return a PMPI call directly rely on the same order.
    CallGuard guard("MPI_Send", comm, dest, tag);
    if (ostrel::sync_sends()) {
        // The record keeps the name MPI_Send, the call that the program made, even though
        // PMPI_Ssend is the one that runs.
        return PMPI_Ssend(buf, count, type, dest, tag, comm);
    }
    return PMPI_Send(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    // The synchronous-send mode changes nothing here, as this send already completes only when its
    // receive has been matched.
    CallGuard guard("MPI_Ssend", comm, dest, tag);
    return PMPI_Ssend(buf, count, type, dest, tag, comm);
}

// A buffered send stays a buffered one in the synchronous-send mode: it returns at once. But the
// library then runs the buffer and sends the message synchronously, so that it stays pending
// until received and a detach of the buffer waits for it, as with larger messages or another MPI.
OSTREL_EXPORT int MPI_Bsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Bsend", comm, dest, tag);
    // The test asks whether there is a result, not whether it is zero. MPI_SUCCESS, which is 0,
    // still enters the branch, and so does an error such as a full buffer: the message must not be
    // sent a second time by the MPI.
    if (const auto rc = ostrel::buffered_send(buf, count, type, dest, tag, comm, "MPI_Bsend")) {
        return *rc;
    }
    // Reached when the mode is off, when the library is not active or when no buffer is attached
    // through it; the MPI then judges the call itself.
    const int rc = PMPI_Bsend(buf, count, type, dest, tag, comm);
    // Comes after the send because it needs the result: a failed send leaves nothing pending and
    // is not noted.
    ostrel::note_buffered_send(rc, dest, comm, "MPI_Bsend");
    return rc;
}

OSTREL_EXPORT int MPI_Buffer_attach(void* buffer, int size) {
    // No guard here, unlike the detach: attaching is a local step that waits for no other process.
    return ostrel::attach_buffer(buffer, size);
}

// Waits until every buffered message has been received: watched like a blocking call, its record
// naming the peers of the buffered sends still pending.
OSTREL_EXPORT int MPI_Buffer_detach(void* buffer_addr, int* size) {
    // No guard is made at this level, because detach_buffer builds its own from the list of
    // pending sends.
    return ostrel::detach_buffer(buffer_addr, size);
}

OSTREL_EXPORT int MPI_Rsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Rsend", comm, dest, tag);
    // A ready send goes to the MPI as it is, in the synchronous-send mode too: the program
    // promises that the receive is already posted.
    return PMPI_Rsend(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag,
                           MPI_Comm comm, MPI_Status* status) {
    // A receive may name wildcards for source and tag where a send may not, so both pass through
    // source_peer and tag_of before they reach the guard. The MPI itself gets the values as the
    // program gave them.
    CallGuard guard("MPI_Recv", comm, source_peer(source), tag_of(tag));
    return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

OSTREL_EXPORT int MPI_Mrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message,
                            MPI_Status* status) {
    // The message handle stands for a message that was matched earlier and does not tell its
    // communicator or source. The zero key and PEER_UNKNOWN say so in the record.
    CallGuard guard("MPI_Mrecv", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Mrecv(buf, count, type, message, status);
}

// A send-receive waits for its source; the destination is not reported.
OSTREL_EXPORT int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest,
                               int sendtag, void* recvbuf, int recvcount, MPI_Datatype recvtype,
                               int source, int recvtag, MPI_Comm comm, MPI_Status* status) {
    CallGuard guard("MPI_Sendrecv", comm, source_peer(source), tag_of(recvtag));
    if (ostrel::sync_sends()) {
        // The send synchronous, the receive beside it as in MPI_Sendrecv itself.
        MPI_Request send;
        // Must not block: if ranks 0 and 1 exchange messages and both started with a blocking
        // synchronous send, neither would reach its receive. With PMPI_Issend both go on to
        // PMPI_Recv, and each receive releases the other side's send.
        int rc = PMPI_Issend(sendbuf, sendcount, sendtype, dest, sendtag, comm, &send);
        // The send did not start, so there is no request to wait for and the receive is not tried.
        if (rc != MPI_SUCCESS) {
            return rc;
        }
        rc = PMPI_Recv(recvbuf, recvcount, recvtype, source, recvtag, comm, status);
        // Waited for even when the receive failed, as sendbuf belongs to the MPI until the send is
        // complete and the request would otherwise be left over.
        const int sent = PMPI_Wait(&send, MPI_STATUS_IGNORE);
        // The receive's error comes first. If the receive succeeds and the send fails, the send's
        // error is returned, so neither is lost behind a success.
        return rc != MPI_SUCCESS ? rc : sent;
    }
    return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                         source, recvtag, comm, status);
}

OSTREL_EXPORT int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype type, int dest,
                                       int sendtag, int source, int recvtag, MPI_Comm comm,
                                       MPI_Status* status) {
    // Described by its receive side, as MPI_Sendrecv is. The call goes to the MPI unchanged in
    // both modes, so its send half is not made synchronous here.
    CallGuard guard("MPI_Sendrecv_replace", comm, source_peer(source), tag_of(recvtag));
    return PMPI_Sendrecv_replace(buf, count, type, dest, sendtag, source, recvtag, comm, status);
}

OSTREL_EXPORT int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
    // A probe receives nothing but still blocks until a matching message is there, so it is
    // watched with the same source and tag as a receive.
    CallGuard guard("MPI_Probe", comm, source_peer(source), tag_of(tag));
    return PMPI_Probe(source, tag, comm, status);
}

OSTREL_EXPORT int MPI_Mprobe(int source, int tag, MPI_Comm comm, MPI_Message* message,
                             MPI_Status* status) {
    // Unlike MPI_Probe this takes the message out of matching and hands it over in message. The
    // later MPI_Mrecv or MPI_Imrecv no longer knows the source that is recorded here.
    CallGuard guard("MPI_Mprobe", comm, source_peer(source), tag_of(tag));
    return PMPI_Mprobe(source, tag, comm, message, status);
}

// ---- requests: what made each is kept until it completes ----

OSTREL_EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm, MPI_Request* request) {
    // The mode changes when the request completes, not how the call returns: both variants come
    // back at once. The wait that follows is then the place where a missing receive shows.
    const int rc = ostrel::sync_sends() ? PMPI_Issend(buf, count, type, dest, tag, comm, request)
                                        : PMPI_Isend(buf, count, type, dest, tag, comm, request);
    return made_request(rc, request, "MPI_Isend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Issend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    // made_request gets the pointer, not the handle. The PMPI call is evaluated as an argument, so
    // it has finished before the body of made_request can read the new handle through that
    // pointer.
    return made_request(PMPI_Issend(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Issend", comm, dest, tag);
}

// In the synchronous-send mode as MPI_Bsend, with a request that is complete at once.
OSTREL_EXPORT int MPI_Ibsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    int rc;
    // As in MPI_Bsend, a present result means that the library has dealt with the message, whether
    // it went well or not.
    if (const auto sent = ostrel::buffered_send(buf, count, type, dest, tag, comm, "MPI_Ibsend")) {
        // The program needs a request that it can wait on, but not the one of the pending
        // synchronous send: waiting on that would block until the receive. After an error no
        // request is made.
        rc = *sent == MPI_SUCCESS ? ostrel::completed_request(request) : *sent;
    } else {
        // The MPI's own request is used here, and the send is noted with the name MPI_Ibsend so
        // that a hanging detach can tell which call left it pending.
        rc = PMPI_Ibsend(buf, count, type, dest, tag, comm, request);
        ostrel::note_buffered_send(rc, dest, comm, "MPI_Ibsend");
    }
    // Both branches meet here, so the program's request is recorded alike whether it came from
    // completed_request or from the MPI.
    return made_request(rc, request, "MPI_Ibsend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Irsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    // Sent as a ready send in either mode, for the same reason as MPI_Rsend; only the request is
    // recorded.
    return made_request(PMPI_Irsend(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Irsend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag,
                            MPI_Comm comm, MPI_Request* request) {
    // The source and tag are kept with the request because the wait on it no longer has them:
    // MPI_Wait gets nothing but a handle.
    return made_request(PMPI_Irecv(buf, count, type, source, tag, comm, request), request,
                        "MPI_Irecv", comm, source_peer(source), tag_of(tag));
}

// The message was matched already; its communicator and source are not known here.
OSTREL_EXPORT int MPI_Imrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message,
                             MPI_Request* request) {
    // MPI_COMM_NULL stands for the communicator that this call cannot name, in the place where
    // MPI_Mrecv passes a zero key to its guard.
    return made_request(PMPI_Imrecv(buf, count, type, message, request), request, "MPI_Imrecv",
                        MPI_COMM_NULL, PEER_UNKNOWN, TAG_NONE);
}

OSTREL_EXPORT int MPI_Send_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                MPI_Comm comm, MPI_Request* request) {
    // The choice is made once, when the request is created. Each later MPI_Start then repeats a
    // synchronous or a standard send without asking for the mode again.
    const int rc = ostrel::sync_sends()
                       ? PMPI_Ssend_init(buf, count, type, dest, tag, comm, request)
                       : PMPI_Send_init(buf, count, type, dest, tag, comm, request);
    // The last argument is true for the persistent requests in this group. Such a request sends
    // nothing until MPI_Start and keeps its handle after it completes, so it can be started again.
    return made_request(rc, request, "MPI_Send_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Ssend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ssend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Ssend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Bsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    // Stays with the MPI in the synchronous-send mode too. Its messages then go through the buffer
    // that attach_buffer gives to the MPI, not through the user's buffer, which the library fills
    // itself.
    return made_request(PMPI_Bsend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Bsend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Rsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    // The promise of a posted receive applies at each MPI_Start, not at this call, so nothing is
    // sent or waited for yet.
    return made_request(PMPI_Rsend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Rsend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Recv_init(void* buf, int count, MPI_Datatype type, int source, int tag,
                                MPI_Comm comm, MPI_Request* request) {
    // The source and tag are fixed for all rounds of the request, so they are recorded once here
    // and not again at MPI_Start.
    return made_request(PMPI_Recv_init(buf, count, type, source, tag, comm, request), request,
                        "MPI_Recv_init", comm, source_peer(source), tag_of(tag), true);
}

OSTREL_EXPORT int MPI_Start(MPI_Request* request) {
    const int rc = PMPI_Start(request);
    // Uses the state that the thread already has and does not make one. It is null on a thread
    // that has made no watched call, and the start then goes unrecorded.
    ostrel::ThreadState* state = ostrel::t_state;
    if (rc == MPI_SUCCESS && state != nullptr && request != nullptr) {
        // A persistent request keeps the same handle when it is started, so its key can be read
        // after the call. Only a start that succeeded is recorded.
        state->requests.start(ostrel::handle_key(*request));
    }
    return rc;
}

OSTREL_EXPORT int MPI_Startall(int count, MPI_Request requests[]) {
    const int rc = PMPI_Startall(count, requests);
    ostrel::ThreadState* state = ostrel::t_state;
    // MPI reports a single result for the whole list, so either every request in it is marked as
    // started or none is.
    if (rc == MPI_SUCCESS && state != nullptr && requests != nullptr) {
        for (int i = 0; i < count; ++i) {
            state->requests.start(ostrel::handle_key(requests[i]));
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Request_free(MPI_Request* request) {
    ostrel::ThreadState* state = ostrel::t_state;
    if (state != nullptr && request != nullptr) {
        // Must come before PMPI_Request_free, which sets the program's handle to MPI_REQUEST_NULL.
        // After it there would be no key left to look the entry up with.
        state->requests.remove(ostrel::handle_key(*request));
    }
    return PMPI_Request_free(request);
}

// ---- waits: on the pending request(s), named from what made them ----

OSTREL_EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
    // Taken before the wait, because PMPI_Wait sets the handle of a completed nonpersistent
    // request to MPI_REQUEST_NULL, while completed_all needs the handle as it was.
    const Handles handles(1, request);
    int rc;
    {
        // The flag is false for a single request; the calls that take a list pass true. The guard
        // ends with its block, so the watch is over before the bookkeeping below starts.
        WaitGuard guard("MPI_Wait", handles, false);
        rc = PMPI_Wait(request, status);
    }
    if (rc == MPI_SUCCESS) {
        // After an error the entries are kept, as the request cannot be taken to be complete.
        completed_all(handles);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
    // The whole list is taken beforehand. With three requests, all three handles in the program's
    // array may be MPI_REQUEST_NULL by the time the call returns.
    const Handles handles(count, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitall", handles, true);
        rc = PMPI_Waitall(count, requests, statuses);
    }
    if (rc == MPI_SUCCESS) {
        // Success here means that every request in the list is complete, so no statuses or indices
        // need to be looked at.
        completed_all(handles);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
    // All the handles are needed in advance, as it is not known which request will finish. The
    // wait depends on any one of them.
    const Handles handles(count, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitany", handles, true);
        rc = PMPI_Waitany(count, requests, index, status);
    }
    // Only one request is complete, the one at *index; the others stay on record for the next
    // wait. With no active request in the list, MPI gives MPI_UNDEFINED as the index, and that
    // value reaches handles.at too.
    if (rc == MPI_SUCCESS && index != nullptr) {
        completed(handles.at(*index));
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                               MPI_Status statuses[]) {
    // The indices that come back refer to positions in this list, so it has to be the list as it
    // was before the MPI overwrote the finished handles.
    const Handles handles(incount, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitsome", handles, true);
        rc = PMPI_Waitsome(incount, requests, outcount, indices, statuses);
    }
    if (rc == MPI_SUCCESS && outcount != nullptr) {
        // With four requests and an outcount of 2 with indices 0 and 3, those two are dropped and
        // the requests at 1 and 2 remain. An outcount of MPI_UNDEFINED, for a list without active
        // requests, is passed on as well.
        completed_some(handles, *outcount, indices);
    }
    return rc;
}

// ---- polls: a run of unsuccessful ones on the same thing is watched like a blocking call ----

OSTREL_EXPORT int MPI_Test(MPI_Request* request, int* flag, MPI_Status* status) {
    // Made at every poll, successful or not: whether the request is done is known only after
    // PMPI_Test, which by then may have cleared the handle.
    const Handles handles(1, request);
    const int rc = PMPI_Test(request, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        // No guard, as a test never blocks; the result of each poll is reported instead. This
        // comes before completed_all, while what made the request is still on record.
        ostrel::polled_requests("MPI_Test", handles, false, *flag != 0);
        if (*flag != 0) {
            completed_all(handles);
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testall(int count, MPI_Request requests[], int* flag, MPI_Status statuses[]) {
    const Handles handles(count, requests);
    const int rc = PMPI_Testall(count, requests, flag, statuses);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        // The flag is set only when the whole list is done. With three of four requests finished
        // it is 0: the poll counts as unsuccessful and no entry is dropped, as MPI leaves the
        // handles alone in that case.
        ostrel::polled_requests("MPI_Testall", handles, true, *flag != 0);
        if (*flag != 0) {
            completed_all(handles);
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testany(int count, MPI_Request requests[], int* index, int* flag,
                              MPI_Status* status) {
    const Handles handles(count, requests);
    const int rc = PMPI_Testany(count, requests, index, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        // One finished request is enough for a successful poll. The flag is also set when the list
        // has no active request, with MPI_UNDEFINED as the index, so such a call ends the run of
        // polls too.
        ostrel::polled_requests("MPI_Testany", handles, true, *flag != 0);
        if (*flag != 0 && index != nullptr) {
            // Drops only the request that was found complete; the rest of the list can be polled
            // again under its recorded calls.
            completed(handles.at(*index));
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                               MPI_Status statuses[]) {
    const Handles handles(incount, requests);
    const int rc = PMPI_Testsome(incount, requests, outcount, indices, statuses);
    // There is no flag here, so the count takes its place: 0 is an unsuccessful poll, while 2
    // means that two requests are done and the run is over.
    if (rc == MPI_SUCCESS && outcount != nullptr) {
        // MPI_UNDEFINED: nothing left to complete, which ends a polling run as well.
        ostrel::polled_requests("MPI_Testsome", handles, true, *outcount != 0);
        completed_some(handles, *outcount, indices);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
    const int rc = PMPI_Iprobe(source, tag, comm, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        // There is no request to name, so the run of polls is told apart by communicator, source
        // and tag. The values go on as the program gave them, wildcards included.
        ostrel::polled_messages("MPI_Iprobe", comm, source, tag, *flag != 0);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message,
                              MPI_Status* status) {
    const int rc = PMPI_Improbe(source, tag, comm, flag, message, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        // A successful poll hands the message over for MPI_Mrecv or MPI_Imrecv. What is reported
        // is the same as for MPI_Iprobe; the message itself is not tracked.
        ostrel::polled_messages("MPI_Improbe", comm, source, tag, *flag != 0);
    }
    return rc;
}

// ---- collectives: the peer is the root where there is one ----

OSTREL_EXPORT int MPI_Barrier(MPI_Comm comm) {
    // A barrier has no root, operation or data, and a constant says so for each. PEER_ANY fits
    // because any member that has not arrived can hold the others up.
    CollectiveGuard guard("MPI_Barrier", comm, PEER_ANY, Collective::barrier, NO_ROOT, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Barrier(comm);
}

OSTREL_EXPORT int MPI_Bcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
    // The root appears twice: first as the peer that the call waits for, then as one of the values
    // that describe the collective for comparison between members.
    CollectiveGuard guard("MPI_Bcast", comm, root, Collective::bcast, root, MPI_OP_NULL,
                          bytes_of(count, type));
    return PMPI_Bcast(buf, count, type, root, comm);
}

OSTREL_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, int root, MPI_Comm comm) {
    // The operation is handed on along with the root and the size, as all members have to name the
    // same one.
    CollectiveGuard guard("MPI_Reduce", comm, root, Collective::reduce, root, op,
                          bytes_of(count, type));
    return PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
}

OSTREL_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                                MPI_Op op, MPI_Comm comm) {
    // Every member needs the data of all the others, so there is no single peer to name, and the
    // root is NO_ROOT.
    CollectiveGuard guard("MPI_Allreduce", comm, PEER_ANY, Collective::allreduce, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Allreduce(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                             void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                             MPI_Comm comm) {
    // The size is one member's share. A root that passes MPI_IN_PLACE has no valid send count, so
    // the receive side is used: with 8-byte elements, its recvcount of 100 gives 800 bytes, like a
    // sendcount of 100 on the other ranks.
    CollectiveGuard guard(
        "MPI_Gather", comm, root, Collective::gather, root, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, const int recvcounts[], const int displs[],
                              MPI_Datatype recvtype, int root, MPI_Comm comm) {
    // Each rank may send a different amount, and only the root knows all the counts. Sizes that
    // differ are therefore no mismatch, and none is given.
    CollectiveGuard guard("MPI_Gatherv", comm, root, Collective::gatherv, root, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                        comm);
}

OSTREL_EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                              MPI_Comm comm) {
    // The mirror image of MPI_Gather: the receive side describes the share, and the send side is
    // used when the root keeps its part in place through recvbuf.
    CollectiveGuard guard(
        "MPI_Scatter", comm, root, Collective::scatter, root, MPI_OP_NULL,
        in_place_or(recvbuf, bytes_of(recvcount, recvtype), bytes_of(sendcount, sendtype)));
    return PMPI_Scatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                               MPI_Datatype sendtype, void* recvbuf, int recvcount,
                               MPI_Datatype recvtype, int root, MPI_Comm comm) {
    // The shares may differ from rank to rank, as in MPI_Gatherv, so recvcount says nothing that
    // other members could be compared with.
    CollectiveGuard guard("MPI_Scatterv", comm, root, Collective::scatterv, root, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                         comm);
}

OSTREL_EXPORT int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                MPI_Comm comm) {
    // With MPI_IN_PLACE every member's own part already lies in recvbuf and the send arguments are
    // ignored, so the size comes from recvcount, which is the share of one member and not the
    // total.
    CollectiveGuard guard(
        "MPI_Allgather", comm, PEER_ANY, Collective::allgather, NO_ROOT, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                 void* recvbuf, const int recvcounts[], const int displs[],
                                 MPI_Datatype recvtype, MPI_Comm comm) {
    // The contributions may have different lengths. Only the call itself, and that it has no root,
    // can be compared between members.
    CollectiveGuard guard("MPI_Allgatherv", comm, PEER_ANY, Collective::allgatherv, NO_ROOT,
                          MPI_OP_NULL, NO_BYTES);
    return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                           comm);
}

OSTREL_EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
    // The counts are those of one block between two members. On four ranks a sendcount of 10 means
    // ten elements for each of the four, and the size covers ten, not forty.
    CollectiveGuard guard(
        "MPI_Alltoall", comm, PEER_ANY, Collective::alltoall, NO_ROOT, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return PMPI_Alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                                const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm) {
    // Each pair of ranks can agree on its own count, so there is no size that holds for the
    // communicator as a whole.
    CollectiveGuard guard("MPI_Alltoallv", comm, PEER_ANY, Collective::alltoallv, NO_ROOT,
                          MPI_OP_NULL, NO_BYTES);
    return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                          recvtype, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                                     MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    // The operation can be compared, but the size is left out: the counts come as an array, and no
    // single one of them describes the call.
    CollectiveGuard guard("MPI_Reduce_scatter", comm, PEER_ANY, Collective::reduce_scatter, NO_ROOT,
                          op, NO_BYTES);
    return PMPI_Reduce_scatter(sendbuf, recvbuf, recvcounts, type, op, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                                           MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    // Here one recvcount holds for every member, unlike in MPI_Reduce_scatter, so the size of a
    // block can be given.
    CollectiveGuard guard("MPI_Reduce_scatter_block", comm, PEER_ANY,
                          Collective::reduce_scatter_block, NO_ROOT, op, bytes_of(recvcount, type));
    return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm);
}

OSTREL_EXPORT int MPI_Scan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                           MPI_Op op, MPI_Comm comm) {
    // A rank's result depends on the ranks up to its own. The peer is still PEER_ANY, as that
    // range cannot be named by a single rank.
    CollectiveGuard guard("MPI_Scan", comm, PEER_ANY, Collective::scan, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Scan(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Exscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, MPI_Comm comm) {
    // Differs from MPI_Scan in leaving the rank's own data out of its result; the count and the
    // operation have to agree in the same way.
    CollectiveGuard guard("MPI_Exscan", comm, PEER_ANY, Collective::exscan, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Exscan(sendbuf, recvbuf, count, type, op, comm);
}

// ---- nonblocking collectives: counted at their start in the communicator's sequence, as the
// blocking ones; requests whose peer is the root where there is one ----

OSTREL_EXPORT int MPI_Ibarrier(MPI_Comm comm, MPI_Request* request) {
    // Created before the PMPI call and given the communicator, which is why made() below does not
    // take it again. The same two steps make up each of the wrappers that follow.
    CollectiveStart start(comm, Collective::ibarrier, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ibarrier(comm, request), request, "MPI_Ibarrier", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ibcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm,
                             MPI_Request* request) {
    // There is no guard, as the call returns without waiting. The root describes the collective
    // here, and through root_peer it becomes the peer of the request on the next line.
    CollectiveStart start(comm, Collective::ibcast, root, MPI_OP_NULL, bytes_of(count, type));
    return start.made(PMPI_Ibcast(buf, count, type, root, comm, request), request, "MPI_Ibcast",
                      root_peer(root));
}

OSTREL_EXPORT int MPI_Ireduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                              MPI_Op op, int root, MPI_Comm comm, MPI_Request* request) {
    // The operation is recorded at the start only. The request needs no more than its call and its
    // peer, since a wait is named by those.
    CollectiveStart start(comm, Collective::ireduce, root, op, bytes_of(count, type));
    return start.made(PMPI_Ireduce(sendbuf, recvbuf, count, type, op, root, comm, request), request,
                      "MPI_Ireduce", root_peer(root));
}

OSTREL_EXPORT int MPI_Iallreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                                 MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    // No member can finish before all have contributed, so the request waits for PEER_ANY even
    // though the call itself returns at once.
    CollectiveStart start(comm, Collective::iallreduce, NO_ROOT, op, bytes_of(count, type));
    return start.made(PMPI_Iallreduce(sendbuf, recvbuf, count, type, op, comm, request), request,
                      "MPI_Iallreduce", PEER_ANY);
}

OSTREL_EXPORT int MPI_Igather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                              MPI_Comm comm, MPI_Request* request) {
    // The size follows the rule of MPI_Gather, with the receive side standing in for a root that
    // works in place. It is worked out now, while the arguments are at hand; the wait will not
    // have them.
    CollectiveStart start(
        comm, Collective::igather, root, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return start.made(PMPI_Igather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root,
                                   comm, request),
                      request, "MPI_Igather", root_peer(root));
}

OSTREL_EXPORT int MPI_Igatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, const int recvcounts[], const int displs[],
                               MPI_Datatype recvtype, int root, MPI_Comm comm,
                               MPI_Request* request) {
    // The amounts may differ between ranks here too, so the root is the only value besides the
    // kind of call that can be compared.
    CollectiveStart start(comm, Collective::igatherv, root, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Igatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                    recvtype, root, comm, request),
                      request, "MPI_Igatherv", root_peer(root));
}

OSTREL_EXPORT int MPI_Iscatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                               MPI_Comm comm, MPI_Request* request) {
    // The buffers swap roles against MPI_Igather: recvbuf is the one that can be MPI_IN_PLACE, and
    // then the send count describes the share.
    CollectiveStart start(
        comm, Collective::iscatter, root, MPI_OP_NULL,
        in_place_or(recvbuf, bytes_of(recvcount, recvtype), bytes_of(sendcount, sendtype)));
    return start.made(PMPI_Iscatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                    root, comm, request),
                      request, "MPI_Iscatter", root_peer(root));
}

OSTREL_EXPORT int MPI_Iscatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                                MPI_Datatype sendtype, void* recvbuf, int recvcount,
                                MPI_Datatype recvtype, int root, MPI_Comm comm,
                                MPI_Request* request) {
    // A member knows its own recvcount only, and others may rightly have another one, so it is not
    // passed on.
    CollectiveStart start(comm, Collective::iscatterv, root, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Iscatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount,
                                     recvtype, root, comm, request),
                      request, "MPI_Iscatterv", root_peer(root));
}

OSTREL_EXPORT int MPI_Iallgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                 void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm,
                                 MPI_Request* request) {
    // The size is one member's contribution. A call in place on one rank and a plain one on
    // another come to the same number of bytes if their shares are equal.
    CollectiveStart start(
        comm, Collective::iallgather, NO_ROOT, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return start.made(
        PMPI_Iallgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request),
        request, "MPI_Iallgather", PEER_ANY);
}

OSTREL_EXPORT int MPI_Iallgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                  void* recvbuf, const int recvcounts[], const int displs[],
                                  MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
    // The array recvcounts is not read here: the library passes it on to the MPI, which needs it
    // until the request completes.
    CollectiveStart start(comm, Collective::iallgatherv, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Iallgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                       recvtype, comm, request),
                      request, "MPI_Iallgatherv", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ialltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm,
                                MPI_Request* request) {
    // Counts one block for one partner, as MPI_Alltoall does, so the number does not grow with the
    // size of the communicator.
    CollectiveStart start(
        comm, Collective::ialltoall, NO_ROOT, MPI_OP_NULL,
        in_place_or(sendbuf, bytes_of(sendcount, sendtype), bytes_of(recvcount, recvtype)));
    return start.made(
        PMPI_Ialltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request),
        request, "MPI_Ialltoall", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ialltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                 MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                                 const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm,
                                 MPI_Request* request) {
    // The counts, displacements and buffers stay the program's to keep alive until the request is
    // complete; the start takes none of them.
    CollectiveStart start(comm, Collective::ialltoallv, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ialltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                                      rdispls, recvtype, comm, request),
                      request, "MPI_Ialltoallv", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ialltoallw(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                 const MPI_Datatype sendtypes[], void* recvbuf,
                                 const int recvcounts[], const int rdispls[],
                                 const MPI_Datatype recvtypes[], MPI_Comm comm,
                                 MPI_Request* request) {
    // In this form even the datatypes are given for each partner, so neither a count nor a type is
    // left that could describe the whole call.
    CollectiveStart start(comm, Collective::ialltoallw, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ialltoallw(sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts,
                                      rdispls, recvtypes, comm, request),
                      request, "MPI_Ialltoallw", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ireduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                                      MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                                      MPI_Request* request) {
    // Passes the operation but no size, since the lengths of the result may vary from rank to
    // rank.
    CollectiveStart start(comm, Collective::ireduce_scatter, NO_ROOT, op, NO_BYTES);
    return start.made(PMPI_Ireduce_scatter(sendbuf, recvbuf, recvcounts, type, op, comm, request),
                      request, "MPI_Ireduce_scatter", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ireduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                                            MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                                            MPI_Request* request) {
    // The single block length is the same for all members, which makes it comparable where
    // MPI_Ireduce_scatter has nothing to offer.
    CollectiveStart start(comm, Collective::ireduce_scatter_block, NO_ROOT, op,
                          bytes_of(recvcount, type));
    return start.made(
        PMPI_Ireduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm, request), request,
        "MPI_Ireduce_scatter_block", PEER_ANY);
}

OSTREL_EXPORT int MPI_Iscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                            MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    // The request names PEER_ANY, as the blocking scan does: a wait on it can be held up by any of
    // the lower ranks.
    CollectiveStart start(comm, Collective::iscan, NO_ROOT, op, bytes_of(count, type));
    return start.made(PMPI_Iscan(sendbuf, recvbuf, count, type, op, comm, request), request,
                      "MPI_Iscan", PEER_ANY);
}

OSTREL_EXPORT int MPI_Iexscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                              MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    // The kind of call is part of what is compared, so a member that calls MPI_Iscan while another
    // calls this one differs even with equal sizes.
    CollectiveStart start(comm, Collective::iexscan, NO_ROOT, op, bytes_of(count, type));
    return start.made(PMPI_Iexscan(sendbuf, recvbuf, count, type, op, comm, request), request,
                      "MPI_Iexscan", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ineighbor_allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                          void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                          MPI_Comm comm, MPI_Request* request) {
    // No size is given although there is a single count: data passes only between neighbours in
    // the topology. The request still names PEER_ANY, as the neighbours are not looked up.
    CollectiveStart start(comm, Collective::ineighbor_allgather, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ineighbor_allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount,
                                               recvtype, comm, request),
                      request, "MPI_Ineighbor_allgather", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ineighbor_allgatherv(const void* sendbuf, int sendcount,
                                           MPI_Datatype sendtype, void* recvbuf,
                                           const int recvcounts[], const int displs[],
                                           MPI_Datatype recvtype, MPI_Comm comm,
                                           MPI_Request* request) {
    // Has NO_BYTES for two reasons: the receive counts differ by neighbour, and the exchange does
    // not cover the whole communicator.
    CollectiveStart start(comm, Collective::ineighbor_allgatherv, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ineighbor_allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts,
                                                displs, recvtype, comm, request),
                      request, "MPI_Ineighbor_allgatherv", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                         void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                         MPI_Comm comm, MPI_Request* request) {
    // Every member takes part in the call, even one without neighbours, so it is counted in the
    // communicator's sequence like the other collectives.
    CollectiveStart start(comm, Collective::ineighbor_alltoall, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ineighbor_alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount,
                                              recvtype, comm, request),
                      request, "MPI_Ineighbor_alltoall", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoallv(const void* sendbuf, const int sendcounts[],
                                          const int sdispls[], MPI_Datatype sendtype, void* recvbuf,
                                          const int recvcounts[], const int rdispls[],
                                          MPI_Datatype recvtype, MPI_Comm comm,
                                          MPI_Request* request) {
    // The arrays have one entry for each neighbour, not for each rank. Their length depends on the
    // topology, which is another reason to hand them on unread.
    CollectiveStart start(comm, Collective::ineighbor_alltoallv, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ineighbor_alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                               recvcounts, rdispls, recvtype, comm, request),
                      request, "MPI_Ineighbor_alltoallv", PEER_ANY);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoallw(const void* sendbuf, const int sendcounts[],
                                          const MPI_Aint sdispls[], const MPI_Datatype sendtypes[],
                                          void* recvbuf, const int recvcounts[],
                                          const MPI_Aint rdispls[], const MPI_Datatype recvtypes[],
                                          MPI_Comm comm, MPI_Request* request) {
    // The displacements are MPI_Aint byte offsets here, where MPI_Ialltoallw has int. The
    // signature has to match the MPI's own declaration exactly.
    CollectiveStart start(comm, Collective::ineighbor_alltoallw, NO_ROOT, MPI_OP_NULL, NO_BYTES);
    return start.made(PMPI_Ineighbor_alltoallw(sendbuf, sendcounts, sdispls, sendtypes, recvbuf,
                                               recvcounts, rdispls, recvtypes, comm, request),
                      request, "MPI_Ineighbor_alltoallw", PEER_ANY);
}

// ---- communicators: made collectively, so watched like collectives, then traced ----

#define OSTREL_COMM_CONSTRUCTOR(name, parent, newcomm, call) \
    int rc;                                                  \
    {                                                        \
        CallGuard guard(#name, parent, PEER_ANY, TAG_NONE);  \
        rc = call;                                           \
    }                                                        \
    if (rc == MPI_SUCCESS && (newcomm) != nullptr) {         \
        ostrel::note_comm(*(newcomm), #name, true);          \
    }                                                        \
    return rc

OSTREL_EXPORT int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm) {
    // The macro is the whole body: it evaluates the PMPI call inside the guard's block and reads
    // the new handle only after success. A process that gives MPI_UNDEFINED as its color gets
    // MPI_COMM_NULL, which note_comm passes over.
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_split, comm, newcomm,
                            PMPI_Comm_split(comm, color, key, newcomm));
}

OSTREL_EXPORT int MPI_Comm_split_type(MPI_Comm comm, int split_type, int key, MPI_Info info,
                                      MPI_Comm* newcomm) {
    // A split_type of MPI_UNDEFINED yields MPI_COMM_NULL, as an undefined color does, and leaves
    // nothing to trace.
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_split_type, comm, newcomm,
                            PMPI_Comm_split_type(comm, split_type, key, info, newcomm));
}

OSTREL_EXPORT int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
    // The guard names the parent, as the new communicator does not exist while the call can hang.
    // The duplicate has the same members but its own handle, so it is traced as a communicator of
    // its own.
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_dup, comm, newcomm, PMPI_Comm_dup(comm, newcomm));
}

OSTREL_EXPORT int MPI_Comm_dup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_dup_with_info, comm, newcomm,
                            PMPI_Comm_dup_with_info(comm, info, newcomm));
}

OSTREL_EXPORT int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* newcomm) {
    // All members of the parent take part, but those outside group get MPI_COMM_NULL. With a group
    // of 3 on a parent of 8, five processes have nothing to trace.
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_create, comm, newcomm, PMPI_Comm_create(comm, group, newcomm));
}

OSTREL_EXPORT int MPI_Comm_create_group(MPI_Comm comm, MPI_Group group, int tag,
                                        MPI_Comm* newcomm) {
    // Only the members of group have to call this, yet the guard names the parent with PEER_ANY.
    // The tag separates calls made at the same time and does not go into the record.
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_create_group, comm, newcomm,
                            PMPI_Comm_create_group(comm, group, tag, newcomm));
}

OSTREL_EXPORT int MPI_Cart_create(MPI_Comm comm, int ndims, const int dims[], const int periods[],
                                  int reorder, MPI_Comm* newcomm) {
    // A grid may be smaller than its parent: 2 by 3 on 8 processes leaves two with MPI_COMM_NULL.
    // With reorder the ranks may change, so note_comm asks the new communicator for its rank and
    // members.
    OSTREL_COMM_CONSTRUCTOR(MPI_Cart_create, comm, newcomm,
                            PMPI_Cart_create(comm, ndims, dims, periods, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Cart_sub(MPI_Comm comm, const int remain_dims[], MPI_Comm* newcomm) {
    // Each process gets the slice that it lies in. A 2 by 3 grid with remain_dims {0, 1} falls
    // into two communicators of three, and each process traces only its own.
    OSTREL_COMM_CONSTRUCTOR(MPI_Cart_sub, comm, newcomm, PMPI_Cart_sub(comm, remain_dims, newcomm));
}

OSTREL_EXPORT int MPI_Graph_create(MPI_Comm comm, int nnodes, const int index[], const int edges[],
                                   int reorder, MPI_Comm* newcomm) {
    // Processes beyond nnodes get MPI_COMM_NULL, which is not traced. The edges themselves are not
    // recorded, only the members.
    OSTREL_COMM_CONSTRUCTOR(MPI_Graph_create, comm, newcomm,
                            PMPI_Graph_create(comm, nnodes, index, edges, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Dist_graph_create(MPI_Comm comm, int n, const int sources[],
                                        const int degrees[], const int destinations[],
                                        const int weights[], MPI_Info info, int reorder,
                                        MPI_Comm* newcomm) {
    // A process may describe edges that start at other ranks, so no single peer can be told from
    // the arguments and PEER_ANY is used.
    OSTREL_COMM_CONSTRUCTOR(MPI_Dist_graph_create, comm, newcomm,
                            PMPI_Dist_graph_create(comm, n, sources, degrees, destinations, weights,
                                                   info, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Dist_graph_create_adjacent(MPI_Comm comm, int indegree, const int sources[],
                                                 const int sourceweights[], int outdegree,
                                                 const int destinations[], const int destweights[],
                                                 MPI_Info info, int reorder, MPI_Comm* newcomm) {
    // Here each process lists its own neighbours, but the call is still collective over comm, so
    // the guard does not narrow the wait to them.
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Dist_graph_create_adjacent, comm, newcomm,
        PMPI_Dist_graph_create_adjacent(comm, indegree, sources, sourceweights, outdegree,
                                        destinations, destweights, info, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm* newcomm) {
    // The parent is the intercommunicator, and both of its groups have to call. The result is an
    // ordinary communicator, so note_comm takes the members from its one group.
    OSTREL_COMM_CONSTRUCTOR(MPI_Intercomm_merge, intercomm, newcomm,
                            PMPI_Intercomm_merge(intercomm, high, newcomm));
}

OSTREL_EXPORT int MPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm,
                                       int remote_leader, int tag, MPI_Comm* newintercomm) {
    // The guard names local_comm because peer_comm has a meaning only at the two leaders. The
    // result has two groups, which note_comm joins into one list of members.
    OSTREL_COMM_CONSTRUCTOR(MPI_Intercomm_create, local_comm, newintercomm,
                            PMPI_Intercomm_create(local_comm, local_leader, peer_comm,
                                                  remote_leader, tag, newintercomm));
}

// The new communicator is traced when the request completes: before, it may not be used.
OSTREL_EXPORT int MPI_Comm_idup(MPI_Comm comm, MPI_Comm* newcomm, MPI_Request* request) {
    const int rc = PMPI_Comm_idup(comm, newcomm, request);
    // The new handle is stored with the request, so that it is at hand when a wait or test
    // completes it. It is read only after success; MPI_COMM_NULL stands for nothing to trace.
    return made_request(rc, request, "MPI_Comm_idup", comm, PEER_ANY, TAG_NONE, false,
                        rc == MPI_SUCCESS && newcomm != nullptr ? *newcomm : MPI_COMM_NULL);
}

#if MPI_VERSION >= 4
OSTREL_EXPORT int MPI_Comm_idup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm,
                                          MPI_Request* request) {
    // Kept apart from MPI_Comm_idup only by the info argument. The parent is the communicator of
    // the request, as the duplicate cannot be named before it is usable.
    const int rc = PMPI_Comm_idup_with_info(comm, info, newcomm, request);
    return made_request(rc, request, "MPI_Comm_idup_with_info", comm, PEER_ANY, TAG_NONE, false,
                        rc == MPI_SUCCESS && newcomm != nullptr ? *newcomm : MPI_COMM_NULL);
}

// Made from a group without a parent communicator: watched with no communicator named.
OSTREL_EXPORT int MPI_Comm_create_from_group(MPI_Group group, const char* stringtag, MPI_Info info,
                                             MPI_Errhandler errhandler, MPI_Comm* newcomm) {
    // The zero key takes the parent's place in the macro. Once the call has succeeded, the members
    // come from the new communicator, so the trace is as complete as with a parent.
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Comm_create_from_group, std::uintptr_t{0}, newcomm,
        PMPI_Comm_create_from_group(group, stringtag, info, errhandler, newcomm));
}

OSTREL_EXPORT int MPI_Intercomm_create_from_groups(MPI_Group local_group, int local_leader,
                                                   MPI_Group remote_group, int remote_leader,
                                                   const char* stringtag, MPI_Info info,
                                                   MPI_Errhandler errhandler,
                                                   MPI_Comm* newintercomm) {
    // Two groups and no parent: the guard has nothing to name but the call, while note_comm later
    // finds both groups through the intercommunicator itself.
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Intercomm_create_from_groups, std::uintptr_t{0}, newintercomm,
        PMPI_Intercomm_create_from_groups(local_group, local_leader, remote_group, remote_leader,
                                          stringtag, info, errhandler, newintercomm));
}
#endif

OSTREL_EXPORT int MPI_Comm_free(MPI_Comm* comm) {
    // Read first, because PMPI_Comm_free sets the program's handle to MPI_COMM_NULL. A null
    // pointer becomes 0, for which both lookups below return nothing.
    const std::uintptr_t handle = comm != nullptr ? ostrel::handle_key(*comm) : 0;
    // Removed before the free: once the handle is released, the MPI may give the same value to a
    // new communicator made by another thread, and a late removal would take out that one.
    const std::optional<ostrel::CommInfo> info = ostrel::forget_comm(handle);
    // Also resets the counts, so that a later communicator with the same handle value does not
    // carry on from these.
    const std::optional<ostrel::CollectiveTotals> totals = ostrel::collective_totals_of(handle);
    const int rc = PMPI_Comm_free(comm);
    // Uses the copies taken above, since the registry no longer knows the handle. Nothing is sent
    // if the communicator was not registered.
    ostrel::left_comm(info, totals);
    return rc;
}

// Waits for the communicator's pending communication, so it is watched like a collective.
OSTREL_EXPORT int MPI_Comm_disconnect(MPI_Comm* comm) {
    // Kept as a key, which is used twice after this: by the guard during the wait, and after the
    // call, when *comm has become MPI_COMM_NULL.
    const std::uintptr_t handle = comm != nullptr ? ostrel::handle_key(*comm) : 0;
    int rc;
    {
        CallGuard guard("MPI_Comm_disconnect", handle, PEER_ANY, TAG_NONE);
        rc = PMPI_Comm_disconnect(comm);
    }
    // Forgotten only now, so that a record of a disconnect that hangs names the communicator.
    ostrel::left_comm(ostrel::forget_comm(handle), ostrel::collective_totals_of(handle));
    return rc;
}

// ---- datatypes ----

// A freed datatype's handle may come back with another size: the threads' remembered sizes are
// dropped, before (a size asked while it is being freed) and after (a handle made anew already).
OSTREL_EXPORT int MPI_Type_free(MPI_Datatype* type) {
    // Read once, so that both increments below go to the same runtime or neither happens. It is
    // null before MPI_Init has succeeded and when the library is off.
    ostrel::Runtime* runtime = ostrel::g_runtime;
    if (runtime != nullptr) {
        // An atomic addition, so that frees on several threads are all counted. From 6 the counter
        // goes to 7 here and to 8 after the free, which makes a size remembered in between out of
        // date as well.
        runtime->type_frees.fetch_add(1, std::memory_order_acq_rel);
    }
    const int rc = PMPI_Type_free(type);
    if (runtime != nullptr) {
        runtime->type_frees.fetch_add(1, std::memory_order_acq_rel);
    }
    return rc;
}
