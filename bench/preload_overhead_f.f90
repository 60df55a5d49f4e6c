! The Fortran twin of preload_overhead.c, for the cost of the library's Fortran entry points
! beside that of its C wrappers: the same loops through `use mpi`.
!
! Usage: preload_overhead_f procnull|barrier|allreduce ITERATIONS
! Rank 0 prints "ns_per_call <value>": wall time divided by the calls one rank made.
program preload_overhead_f
  use mpi
  implicit none
  character(len=32) :: mode, text
  integer(kind=8) :: iterations, i
  integer :: rank, ierror, pass, per_iteration, byte, value, total
  integer :: status(MPI_STATUS_SIZE)
  double precision :: start, elapsed

  call MPI_Init(ierror)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierror)
  if (command_argument_count() < 2) then
    if (rank == 0) write (0, '(a)') 'usage: preload_overhead_f procnull|barrier|allreduce ITERATIONS'
    call MPI_Abort(MPI_COMM_WORLD, 2, ierror)
  end if
  call get_command_argument(1, mode)
  call get_command_argument(2, text)
  read (text, *) iterations
  per_iteration = 1
  if (mode == 'procnull') per_iteration = 2
  byte = 0
  value = 1

  do pass = 1, 2  ! the first pass only warms up
    call MPI_Barrier(MPI_COMM_WORLD, ierror)
    start = MPI_Wtime()
    do i = 1, iterations
      if (mode == 'procnull') then
        call MPI_Send(byte, 0, MPI_INTEGER, MPI_PROC_NULL, 0, MPI_COMM_WORLD, ierror)
        call MPI_Recv(byte, 0, MPI_INTEGER, MPI_PROC_NULL, 0, MPI_COMM_WORLD, status, ierror)
      else if (mode == 'allreduce') then
        call MPI_Allreduce(value, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD, ierror)
      else
        call MPI_Barrier(MPI_COMM_WORLD, ierror)
      end if
    end do
    elapsed = MPI_Wtime() - start
    if (pass == 2 .and. rank == 0) then
      write (6, '(a,f0.2)') 'ns_per_call ', elapsed * 1d9 / (dble(iterations) * per_iteration)
    end if
  end do
  call MPI_Finalize(ierror)
end program preload_overhead_f
