/* An exchange that relies on buffering: ranks pair up (0 with 1, 2 with 3, ...) and each first
 * sends its partner a small message with MPI_Send, then receives the partner's. It completes
 * wherever the MPI buffers the message (small messages, with most MPIs) and hangs where it does
 * not: with larger messages, under another MPI, or with the preload library's synchronous-send
 * mode (OSTREL_SYNC_SENDS=1), where both partners wait in MPI_Send for each other. An odd last
 * rank has no partner. Each rank says on standard error what it does. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int partner = rank % 2 == 0 ? rank + 1 : rank - 1;
    if (partner < size) {
        int out = rank;
        int in = -1;
        fprintf(stderr, "buffered_exchange: rank %d sends to rank %d, then receives\n", rank,
                partner);
        fflush(stderr);
        MPI_Send(&out, 1, MPI_INT, partner, 0, MPI_COMM_WORLD);
        MPI_Recv(&in, 1, MPI_INT, partner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        fprintf(stderr, "buffered_exchange: rank %d received %d\n", rank, in);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        printf("buffered_exchange: done\n");
    }
    MPI_Finalize();
    return 0;
}
