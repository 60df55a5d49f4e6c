/* A point-to-point call ordered against a collective: rank 0 broadcasts, then sends rank 1 a
 * message; rank 1 receives it before it joins the broadcast. It completes wherever the root may
 * leave the broadcast before the others arrive (small messages, with most MPIs) and hangs where
 * the broadcast synchronises its members, as an MPI may let any collective do: on another MPI,
 * at another size, or with the preload library's synchronous-send mode (OSTREL_SYNC_SENDS=1),
 * where rank 1 waits in MPI_Recv for rank 0, which waits in MPI_Bcast for rank 1. Each rank says
 * on standard error what it does. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int value = rank == 0 ? 7 : 0;
    int message = 0;
    if (rank == 0) {
        fprintf(stderr, "collective_order: rank 0 broadcasts, then sends to rank 1\n");
        fflush(stderr);
        MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (size > 1) {
            message = 11;
            MPI_Send(&message, 1, MPI_INT, 1, 4, MPI_COMM_WORLD);
        }
    } else if (rank == 1) {
        fprintf(stderr,
                "collective_order: rank 1 receives from rank 0, then joins the broadcast\n");
        fflush(stderr);
        MPI_Recv(&message, 1, MPI_INT, 0, 4, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    } else {
        MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    }
    fprintf(stderr, "collective_order: rank %d has %d\n", rank, value);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        printf("collective_order: done\n");
    }
    fflush(stderr);
    MPI_Finalize();
    return 0;
}
