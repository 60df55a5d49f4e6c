/* A reduction whose members disagree on its root: the last rank calls MPI_Reduce with itself as
 * the root, every other rank with rank 0. Both would-be roots wait for contributions that go
 * elsewhere, so the reduction never completes; the ranks that finished their part wait in the
 * MPI_Barrier that follows. Each rank says on standard error which root it names. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "root_mismatch: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const int root = rank == size - 1 ? size - 1 : 0;
    int in = rank;
    int sum = 0;
    fprintf(stderr, "root_mismatch: rank %d calls MPI_Reduce with root %d\n", rank, root);
    fflush(stderr);
    MPI_Reduce(&in, &sum, 1, MPI_INT, MPI_SUM, root, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
