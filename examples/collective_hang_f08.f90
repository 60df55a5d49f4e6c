! The skipped barrier in Fortran 2008 (`use mpi_f08`): all ranks meet in a first barrier and a
! reduction, then the last rank skips the second barrier and goes on to MPI_Finalize, so every
! other rank waits in that barrier for ever.
program collective_hang_f08
  use mpi_f08
  implicit none
  integer :: rank, size, total

  call MPI_Init()
  call MPI_Comm_rank(MPI_COMM_WORLD, rank)
  call MPI_Comm_size(MPI_COMM_WORLD, size)
  call MPI_Barrier(MPI_COMM_WORLD)
  total = rank
  call MPI_Allreduce(MPI_IN_PLACE, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD)
  if (rank == size - 1) then
    write (0, '(a,i0,a)') 'collective_hang_f08: rank ', rank, ' skips the second MPI_Barrier'
  else
    write (0, '(a,i0,a)') 'collective_hang_f08: rank ', rank, ' enters the second MPI_Barrier'
    flush (0)
    call MPI_Barrier(MPI_COMM_WORLD)
  end if
  flush (0)
  call MPI_Finalize()
end program collective_hang_f08
