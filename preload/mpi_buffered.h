// Buffered sends as the wrappers run them. Outside the synchronous-send mode the MPI runs the
// attached buffer and the library only notes each buffered send, for the record of a detach that
// hangs. In the mode the library runs the buffer itself: each message is packed into it and sent
// as a synchronous send, which stays pending until a receive matches it, so that a detach waits
// for it as it would with larger messages or another MPI (buffered_sends.h keeps the table).
#pragma once

#include <optional>

#include "mpi_weak.h"

namespace ostrel {

#pragma GCC visibility push(hidden)

// A buffered send in the mode: returns at once, as a buffered send does; MPI_ERR_BUFFER through
// the communicator's error handler when the buffer has no room, as the MPI would. Absent when the
// library does not run the buffer (mode off, or no buffer attached): the MPI's send is the one.
std::optional<int> buffered_send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, const char* call) noexcept;
// A buffered send outside the mode: kept for the record of a detach that hangs.
void note_buffered_send(int rc, int dest, MPI_Comm comm, const char* call) noexcept;
// A request that is complete as soon as it is made, as a buffered send made in the mode is.
int completed_request(MPI_Request* request) noexcept;
// MPI_Buffer_attach and MPI_Buffer_detach, the detach watched like a blocking call whose record
// names the peers of the buffered sends still pending.
int attach_buffer(void* buffer, int size) noexcept;
int detach_buffer(void* buffer_addr, int* size) noexcept;
// At MPI_Finalize in the mode: the buffered sends still pending are completed first.
void finish_buffered_sends() noexcept;

#pragma GCC visibility pop

}  // namespace ostrel
