! A correct MPI program in Fortran (`use mpi`). It passes a token around all ranks on a duplicate
! of the world, blocking and then nonblocking (MPI_Isend, MPI_Irecv, MPI_Waitall with statuses),
! sums the ranks in place (MPI_Allreduce with MPI_IN_PLACE), gathers them in place on rank 0
! (MPI_Gather with MPI_IN_PLACE) and prints on rank 0 what every rank ended with. The output is
! the same on every run. The exchange with the neighbours runs three times, completed by
! MPI_Waitall, MPI_Waitany and MPI_Waitsome, and the program stops with an error should a status,
! an index or a request come back other than the MPI's own Fortran interface gives it.
program ring_f
  use mpi
  implicit none
  integer, parameter :: TOKEN_TAG = 1, ROUNDS = 10
  integer :: rank, size, next, prev, round, token, incoming, total, comm, ierror, i
  logical :: flag
  integer :: requests(2), statuses(MPI_STATUS_SIZE, 2), status(MPI_STATUS_SIZE)
  integer :: index, outcount, done, indices(2)
  integer, allocatable :: ranks(:)

  call MPI_Init(ierror)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierror)
  call MPI_Comm_size(MPI_COMM_WORLD, size, ierror)
  call MPI_Comm_dup(MPI_COMM_WORLD, comm, ierror)
  next = mod(rank + 1, size)
  prev = mod(rank + size - 1, size)

  token = 0
  do round = 1, ROUNDS
    if (size == 1) then
      token = token + 1
    else if (rank == 0) then
      token = token + 1
      call MPI_Send(token, 1, MPI_INTEGER, next, TOKEN_TAG, comm, ierror)
      call MPI_Recv(token, 1, MPI_INTEGER, prev, TOKEN_TAG, comm, status, ierror)
    else
      call MPI_Recv(token, 1, MPI_INTEGER, prev, TOKEN_TAG, comm, MPI_STATUS_IGNORE, ierror)
      token = token + rank + 1
      call MPI_Send(token, 1, MPI_INTEGER, next, TOKEN_TAG, comm, ierror)
    end if
  end do
  call MPI_Bcast(token, 1, MPI_INTEGER, 0, comm, ierror)

  ! Each rank sends its rank to the next and receives the previous one's.
  call MPI_Irecv(incoming, 1, MPI_INTEGER, prev, TOKEN_TAG, comm, requests(1), ierror)
  call MPI_Isend(rank, 1, MPI_INTEGER, next, TOKEN_TAG, comm, requests(2), ierror)
  call MPI_Waitall(2, requests, statuses, ierror)
  if (incoming /= prev .or. statuses(MPI_SOURCE, 1) /= prev) then
    write (0, '(a,i0)') 'ring_f: wrong message on rank ', rank
    call MPI_Abort(MPI_COMM_WORLD, 1, ierror)
  end if
  ! Both requests are done: a test of one says so at once.
  call MPI_Test(requests(1), flag, status, ierror)
  if (.not. flag) then
    write (0, '(a,i0)') 'ring_f: MPI_Test of a completed request said no on rank ', rank
    call MPI_Abort(MPI_COMM_WORLD, 1, ierror)
  end if

  ! Again, completed one at a time: Waitany's index is one of the Fortran array's.
  call MPI_Irecv(incoming, 1, MPI_INTEGER, prev, TOKEN_TAG, comm, requests(1), ierror)
  call MPI_Isend(rank, 1, MPI_INTEGER, next, TOKEN_TAG, comm, requests(2), ierror)
  do done = 1, 2
    call MPI_Waitany(2, requests, index, status, ierror)
    if (index < 1 .or. index > 2) call fail('MPI_Waitany gave an index out of the array')
    if (requests(index) /= MPI_REQUEST_NULL) call fail('MPI_Waitany left its request')
  end do

  ! And as they come, with the statuses ignored.
  call MPI_Irecv(incoming, 1, MPI_INTEGER, prev, TOKEN_TAG, comm, requests(1), ierror)
  call MPI_Isend(rank, 1, MPI_INTEGER, next, TOKEN_TAG, comm, requests(2), ierror)
  done = 0
  do while (done < 2)
    call MPI_Waitsome(2, requests, outcount, indices, MPI_STATUSES_IGNORE, ierror)
    do i = 1, outcount
      if (indices(i) < 1 .or. indices(i) > 2) call fail('MPI_Waitsome gave an index out of the array')
      if (requests(indices(i)) /= MPI_REQUEST_NULL) call fail('MPI_Waitsome left a request')
    end do
    done = done + outcount
  end do
  if (incoming /= prev) call fail('wrong message')

  total = rank
  call MPI_Allreduce(MPI_IN_PLACE, total, 1, MPI_INTEGER, MPI_SUM, comm, ierror)

  allocate (ranks(size))
  ranks = -1
  if (rank == 0) then
    ranks(1) = 0
    call MPI_Gather(MPI_IN_PLACE, 1, MPI_INTEGER, ranks, 1, MPI_INTEGER, 0, comm, ierror)
    write (6, '(a,i0,a,i0,a,i0)') 'ring_f: token ', token, ', sum of ranks ', total, &
      ', last gathered rank ', ranks(size)
    do i = 1, size
      if (ranks(i) /= i - 1) then
        write (0, '(a)') 'ring_f: gathered ranks out of order'
        call MPI_Abort(MPI_COMM_WORLD, 1, ierror)
      end if
    end do
  else
    call MPI_Gather(rank, 1, MPI_INTEGER, ranks, 1, MPI_INTEGER, 0, comm, ierror)
  end if
  call MPI_Comm_free(comm, ierror)
  if (comm /= MPI_COMM_NULL) call fail('MPI_Comm_free left the communicator')
  call MPI_Finalize(ierror)

contains

  subroutine fail(what)
    character(len=*), intent(in) :: what
    write (0, '(a,i0,a,a)') 'ring_f: rank ', rank, ': ', what
    call MPI_Abort(MPI_COMM_WORLD, 1, ierror)
  end subroutine fail
end program ring_f
