/* A collective that never completes: all ranks meet in a first barrier, then the last rank skips
 * the second barrier and goes on to MPI_Finalize, so every other rank waits in that barrier for
 * ever. Each rank says on standard error what it does. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == size - 1) {
        fprintf(stderr, "collective_hang: rank %d skips the second MPI_Barrier\n", rank);
    } else {
        fprintf(stderr, "collective_hang: rank %d enters the second MPI_Barrier\n", rank);
        fflush(stderr);
        MPI_Barrier(MPI_COMM_WORLD);
    }
    fflush(stderr);
    MPI_Finalize();
    return 0;
}
