! The deadlock example in Fortran 2008 (`use mpi_f08`): ranks 0 and 1 each first wait to receive
! from the other and only then send; every other rank waits in a barrier on the world that ranks
! 0 and 1 never enter.
program deadlock_f08
  use mpi_f08
  implicit none
  integer, parameter :: PING_TAG = 7
  integer :: rank, size, peer, value

  call MPI_Init()
  call MPI_Comm_rank(MPI_COMM_WORLD, rank)
  call MPI_Comm_size(MPI_COMM_WORLD, size)
  if (size < 2) then
    write (0, '(a)') 'deadlock_f08: needs at least 2 ranks'
    call MPI_Abort(MPI_COMM_WORLD, 2)
  end if
  if (rank < 2) then
    peer = 1 - rank
    value = rank
    write (0, '(a,i0,a,i0,a,i0,a)') 'deadlock_f08: rank ', rank, ' receives from rank ', peer, &
      ' (tag ', PING_TAG, ') before sending to it'
    flush (0)
    call MPI_Recv(value, 1, MPI_INTEGER, peer, PING_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE)
    call MPI_Send(value, 1, MPI_INTEGER, peer, PING_TAG, MPI_COMM_WORLD)
  else
    write (0, '(a,i0,a)') 'deadlock_f08: rank ', rank, ' waits in MPI_Barrier for ranks 0 and 1'
    flush (0)
  end if
  call MPI_Barrier(MPI_COMM_WORLD)
  call MPI_Finalize()
end program deadlock_f08
