/* A deadlock between ranks 0 and 1: each first waits to receive from the other and only then
 * sends, so neither send is ever reached. Every other rank waits in a barrier on the world that
 * ranks 0 and 1 never enter. Each rank says on standard error where it is about to wait. */
#include <mpi.h>
#include <stdio.h>

enum { PING_TAG = 7 };

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "deadlock: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    if (rank < 2) {
        const int peer = 1 - rank;
        int value = rank;
        fprintf(stderr, "deadlock: rank %d receives from rank %d (tag %d) before sending to it\n",
                rank, peer, PING_TAG);
        fflush(stderr);
        MPI_Recv(&value, 1, MPI_INT, peer, PING_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(&value, 1, MPI_INT, peer, PING_TAG, MPI_COMM_WORLD);
    } else {
        fprintf(stderr, "deadlock: rank %d waits in MPI_Barrier for ranks 0 and 1\n", rank);
        fflush(stderr);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
