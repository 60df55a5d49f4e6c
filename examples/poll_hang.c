/* A hang without a blocking call: rank 0 posts an MPI_Irecv from rank 1 (tag 3) and spins on
 * MPI_Test until it completes; rank 1 spins on MPI_Iprobe for a message from rank 0 (tag 4).
 * Each waits for the other to send first, so both poll for ever. Every other rank waits in
 * MPI_Barrier on the world, which ranks 0 and 1 never reach. Each rank says on standard error
 * what it does. */
#include <mpi.h>
#include <stdio.h>
#include <time.h>

enum { TO_RANK_0_TAG = 3, TO_RANK_1_TAG = 4 };

static void pause_briefly(void) {
    const struct timespec pause = {0, 1000000}; /* 1 ms */
    nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        fprintf(stderr, "poll_hang: needs at least 2 ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    int value = rank;
    if (rank == 0) {
        MPI_Request request;
        MPI_Irecv(&value, 1, MPI_INT, 1, TO_RANK_0_TAG, MPI_COMM_WORLD, &request);
        fprintf(stderr, "poll_hang: rank 0 tests its MPI_Irecv from rank 1 until it completes\n");
        fflush(stderr);
        int done = 0;
        while (!done) {
            MPI_Test(&request, &done, MPI_STATUS_IGNORE);
            pause_briefly();
        }
        MPI_Send(&value, 1, MPI_INT, 1, TO_RANK_1_TAG, MPI_COMM_WORLD);
    } else if (rank == 1) {
        fprintf(stderr, "poll_hang: rank 1 probes for a message from rank 0 until one comes\n");
        fflush(stderr);
        int arrived = 0;
        while (!arrived) {
            MPI_Iprobe(0, TO_RANK_1_TAG, MPI_COMM_WORLD, &arrived, MPI_STATUS_IGNORE);
            pause_briefly();
        }
        MPI_Recv(&value, 1, MPI_INT, 0, TO_RANK_1_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(&value, 1, MPI_INT, 0, TO_RANK_0_TAG, MPI_COMM_WORLD);
    } else {
        fprintf(stderr, "poll_hang: rank %d waits in MPI_Barrier for ranks 0 and 1\n", rank);
        fflush(stderr);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
