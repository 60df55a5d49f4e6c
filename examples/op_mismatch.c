/* A reduction whose members disagree on its operation, and which completes all the same: the
 * last rank calls MPI_Allreduce with MPI_MAX, every other rank with MPI_SUM. Each rank applies
 * its own operation, so the ranks end with different results and nothing hangs (on a larger job
 * or another MPI the same program may). Each rank prints what it got. */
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
    MPI_Allreduce(&in, &out, 1, MPI_INT, rank == size - 1 ? MPI_MAX : MPI_SUM, MPI_COMM_WORLD);
    printf("op_mismatch: rank %d got %d\n", rank, out);
    fflush(stdout);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        printf("op_mismatch: done\n");
    }
    MPI_Finalize();
    return 0;
}
