! The deadlock example in Fortran (mpif.h's interface through `use mpi`): ranks 0 and 1 each
! first wait to receive from the other and only then send, so neither send is ever reached.
! Every other rank waits in a barrier on the world that ranks 0 and 1 never enter.
program deadlock_f
  use mpi
  implicit none
  integer, parameter :: PING_TAG = 7
  integer :: rank, size, peer, value, ierror
  integer :: status(MPI_STATUS_SIZE)

  call MPI_Init(ierror)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierror)
  call MPI_Comm_size(MPI_COMM_WORLD, size, ierror)
  if (size < 2) then
    write (0, '(a)') 'deadlock_f: needs at least 2 ranks'
    call MPI_Abort(MPI_COMM_WORLD, 2, ierror)
  end if
  if (rank < 2) then
    peer = 1 - rank
    value = rank
    write (0, '(a,i0,a,i0,a,i0,a)') 'deadlock_f: rank ', rank, ' receives from rank ', peer, &
      ' (tag ', PING_TAG, ') before sending to it'
    flush (0)
    call MPI_Recv(value, 1, MPI_INTEGER, peer, PING_TAG, MPI_COMM_WORLD, status, ierror)
    call MPI_Send(value, 1, MPI_INTEGER, peer, PING_TAG, MPI_COMM_WORLD, ierror)
  else
    write (0, '(a,i0,a)') 'deadlock_f: rank ', rank, ' waits in MPI_Barrier for ranks 0 and 1'
    flush (0)
  end if
  call MPI_Barrier(MPI_COMM_WORLD, ierror)
  call MPI_Finalize(ierror)
end program deadlock_f
