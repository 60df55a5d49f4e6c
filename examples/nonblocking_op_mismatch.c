/* A nonblocking reduction whose members disagree on its operation, and which completes all the
 * same: the last rank starts MPI_Iallreduce with MPI_MAX, every other rank with MPI_SUM, and each
 * waits for it. Nothing hangs; the ranks end with different results, which only the sequence of
 * collective calls that each rank counted tells at the end. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int in = rank + 1;
    int out = 0;
    MPI_Request request;
    MPI_Iallreduce(&in, &out, 1, MPI_INT, rank == size - 1 ? MPI_MAX : MPI_SUM, MPI_COMM_WORLD,
                   &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    printf("nonblocking_op_mismatch: rank %d got %d\n", rank, out);
    fflush(stdout);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        printf("nonblocking_op_mismatch: done\n");
    }
    MPI_Finalize();
    return 0;
}
