/* A stall that ends: rank 2 (the last rank of a smaller job) works alone for a while before the
 * barrier that the other ranks wait in, then the program goes on to its end. Its stall lasts 3 s
 * longer than the lock wait timeout that the agent hands the program (DEADLOCK_INTERVAL; 10 s
 * when it is not set), so the others are reported waiting for it, and then their waits end: a
 * back end shows the stall as resolved, not as a hang. Each rank says on standard error what it
 * does. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int stall_seconds(void) {
    const char* text = getenv("DEADLOCK_INTERVAL");
    int interval = text != NULL ? atoi(text) : 0;
    if (interval <= 0) {
        interval = 10;
    }
    return interval + 3;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int slow = size > 2 ? 2 : size - 1;
    if (rank == slow) {
        const int seconds = stall_seconds();
        fprintf(stderr, "stall: rank %d works alone for %d s before the barrier\n", rank, seconds);
        fflush(stderr);
        struct timespec left = {seconds, 0};
        while (nanosleep(&left, &left) != 0) {
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    fprintf(stderr, "stall: rank %d passed the barrier\n", rank);
    fflush(stderr);
    if (rank == 0) {
        printf("stall: done\n");
    }
    MPI_Finalize();
    return 0;
}
