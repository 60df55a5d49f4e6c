/* A cycle of waits through MPI_Waitall: every rank posts two receives, one from the next rank
 * (tag 1) and one from the previous rank (tag 2), and waits for both before it sends anything,
 * so rank r waits on rank r + 1, and the last rank on rank 0. Each rank says on standard error
 * where it waits. */
#include <mpi.h>
#include <stdio.h>

enum { FROM_NEXT_TAG = 1, FROM_PREV_TAG = 2 };

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "waitall_cycle: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const int next = (rank + 1) % size;
    const int prev = (rank + size - 1) % size;
    int from_next = 0;
    int from_prev = 0;
    MPI_Request requests[2];
    MPI_Irecv(&from_next, 1, MPI_INT, next, FROM_NEXT_TAG, MPI_COMM_WORLD, &requests[0]);
    MPI_Irecv(&from_prev, 1, MPI_INT, prev, FROM_PREV_TAG, MPI_COMM_WORLD, &requests[1]);
    fprintf(stderr, "waitall_cycle: rank %d waits for ranks %d and %d before it sends\n", rank, next,
            prev);
    fflush(stderr);
    MPI_Waitall(2, requests, MPI_STATUSES_IGNORE);
    /* Never reached: the sends that would have matched the receives above. */
    MPI_Send(&rank, 1, MPI_INT, prev, FROM_NEXT_TAG, MPI_COMM_WORLD);
    MPI_Send(&rank, 1, MPI_INT, next, FROM_PREV_TAG, MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
