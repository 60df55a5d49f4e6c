/* The cost of cheap blocking MPI calls, for comparing runs with and without the preload library.
 *
 * Usage: preload_overhead pingpong|procnull|barrier|allreduce|requests|test|ibarrier|iallreduce
 * ITERATIONS pingpong: ranks 0 and 1 exchange zero-byte messages (MPI_Send then MPI_Recv on rank 0,
 * the reverse on rank 1); needs 2 ranks. procnull: MPI_Send and MPI_Recv of zero bytes with
 * MPI_PROC_NULL on 1 rank: the whole call path of a point-to-point call without the waiting for
 * another process. barrier:  MPI_Barrier on the world; run it with 1 rank, where the call does no
 * communication. allreduce: MPI_Allreduce of one int with MPI_SUM on the world, 1 rank: a
 * collective with an operation and a size, the most the library's collective fingerprint looks at.
 *   requests: MPI_Irecv and MPI_Isend of zero bytes to itself, then MPI_Waitall on both, on 1
 *             rank: the calls that make requests and the wait that completes them.
 *   test:     MPI_Test of a receive that never completes, on 1 rank: a polling loop.
 *   ibarrier: MPI_Ibarrier on the world and MPI_Wait on its request, 1 rank: a nonblocking
 *             collective, counted at its start, and the wait that completes it.
 *   iallreduce: MPI_Iallreduce of one int with MPI_SUM and MPI_Wait, 1 rank: the same with an
 *             operation and a size.
 * Rank 0 prints "ns_per_call <value>": wall time divided by the calls one rank made. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (argc < 3) {
        if (rank == 0) {
            fprintf(
                stderr,
                "usage: %s pingpong|procnull|barrier|allreduce|requests|test|ibarrier|iallreduce "
                "ITERATIONS\n",
                argv[0]);
        }
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const int pingpong = strcmp(argv[1], "pingpong") == 0;
    const int procnull = strcmp(argv[1], "procnull") == 0;
    const int requests = strcmp(argv[1], "requests") == 0;
    const int test = strcmp(argv[1], "test") == 0;
    const int allreduce = strcmp(argv[1], "allreduce") == 0;
    const int ibarrier = strcmp(argv[1], "ibarrier") == 0;
    const int iallreduce = strcmp(argv[1], "iallreduce") == 0;
    const long iterations = strtol(argv[2], NULL, 10);
    const int calls_per_iteration = pingpong || procnull || ibarrier || iallreduce ? 2
                                    : requests                                     ? 3
                                                                                   : 1;
    char byte = 0;
    char in = 0;
    MPI_Request pending = MPI_REQUEST_NULL;
    if (test) {
        MPI_Irecv(&in, 1, MPI_CHAR, 0, 99, MPI_COMM_WORLD, &pending);
    }

    for (int pass = 0; pass < 2; ++pass) { /* the first pass only warms up */
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        for (long i = 0; i < iterations; ++i) {
            if (requests) {
                MPI_Request pair[2];
                MPI_Irecv(&in, 0, MPI_CHAR, 0, 1, MPI_COMM_WORLD, &pair[0]);
                MPI_Isend(&byte, 0, MPI_CHAR, 0, 1, MPI_COMM_WORLD, &pair[1]);
                MPI_Status statuses[2];
                MPI_Waitall(2, pair, statuses);
            } else if (test) {
                int flag = 0;
                MPI_Test(&pending, &flag, MPI_STATUS_IGNORE);
            } else if (procnull) {
                MPI_Send(&byte, 0, MPI_CHAR, MPI_PROC_NULL, 0, MPI_COMM_WORLD);
                MPI_Recv(&byte, 0, MPI_CHAR, MPI_PROC_NULL, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            } else if (allreduce) {
                int value = 1;
                int sum = 0;
                MPI_Allreduce(&value, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
            } else if (ibarrier) {
                MPI_Request request;
                MPI_Ibarrier(MPI_COMM_WORLD, &request);
                MPI_Wait(&request, MPI_STATUS_IGNORE);
            } else if (iallreduce) {
                int value = 1;
                int sum = 0;
                MPI_Request request;
                MPI_Iallreduce(&value, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &request);
                MPI_Wait(&request, MPI_STATUS_IGNORE);
            } else if (!pingpong) {
                MPI_Barrier(MPI_COMM_WORLD);
            } else if (rank == 0) {
                MPI_Send(&byte, 0, MPI_CHAR, 1, 0, MPI_COMM_WORLD);
                MPI_Recv(&byte, 0, MPI_CHAR, 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            } else if (rank == 1) {
                MPI_Recv(&byte, 0, MPI_CHAR, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                MPI_Send(&byte, 0, MPI_CHAR, 0, 0, MPI_COMM_WORLD);
            }
        }
        const double elapsed = MPI_Wtime() - start;
        if (pass == 1 && rank == 0) {
            printf("ns_per_call %.2f\n",
                   elapsed * 1e9 / ((double)iterations * (double)calls_per_iteration));
        }
    }
    if (test) {
        MPI_Cancel(&pending);
        MPI_Wait(&pending, MPI_STATUS_IGNORE);
    }
    MPI_Finalize();
    return 0;
}
