/* A lost message: rank 0 posts an MPI_Irecv from rank 1 with tag 5 and waits for it, but rank 1
 * sends its message with tag 6, which nobody receives; rank 1 and every other rank go on to
 * MPI_Finalize, where they wait for rank 0. Each rank says on standard error what it does. */
#include <mpi.h>
#include <stdio.h>

enum { EXPECTED_TAG = 5, SENT_TAG = 6 };

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "irecv_lost: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    int value = rank;
    if (rank == 0) {
        MPI_Request request;
        MPI_Irecv(&value, 1, MPI_INT, 1, EXPECTED_TAG, MPI_COMM_WORLD, &request);
        fprintf(stderr, "irecv_lost: rank 0 waits for its MPI_Irecv from rank 1 (tag %d)\n",
                EXPECTED_TAG);
        fflush(stderr);
        MPI_Wait(&request, MPI_STATUS_IGNORE);
    } else if (rank == 1) {
        /* Small enough to go out eagerly: the send completes without a matching receive. */
        MPI_Send(&value, 1, MPI_INT, 0, SENT_TAG, MPI_COMM_WORLD);
        fprintf(stderr, "irecv_lost: rank 1 sent with tag %d and finishes\n", SENT_TAG);
    } else {
        fprintf(stderr, "irecv_lost: rank %d finishes\n", rank);
    }
    fflush(stderr);
    MPI_Finalize();
    return 0;
}
