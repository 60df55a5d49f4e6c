/* Mismatched collectives: the program makes two duplicates of the world, `a` and `b`. Rank 0
 * calls MPI_Allreduce on `b` while every other rank calls it on `a`, so neither collective ever
 * completes. Each rank says on standard error which communicator it uses. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "collective_mismatch: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    MPI_Comm a;
    MPI_Comm b;
    MPI_Comm_dup(MPI_COMM_WORLD, &a);
    MPI_Comm_dup(MPI_COMM_WORLD, &b);
    int in = rank;
    int sum = 0;
    fprintf(stderr, "collective_mismatch: rank %d calls MPI_Allreduce on communicator %s\n", rank,
            rank == 0 ? "b" : "a");
    fflush(stderr);
    MPI_Allreduce(&in, &sum, 1, MPI_INT, MPI_SUM, rank == 0 ? b : a);
    MPI_Comm_free(&b);
    MPI_Comm_free(&a);
    MPI_Finalize();
    return 0;
}
