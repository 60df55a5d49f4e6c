/* A correct program that polls: in every round each rank passes a value to the next rank with
 * MPI_Isend and MPI_Irecv and tests the two requests until both have completed, while rank 0
 * holds its send back for a while, so the others poll for that long. Along the way it polls in
 * every other way too: MPI_Iprobe and MPI_Improbe for a message that comes, persistent requests
 * with MPI_Startall and MPI_Testsome, MPI_Ibarrier and MPI_Comm_idup with MPI_Test and
 * MPI_Testany. Rank 0 prints the sum at the end; the output is the same on every run.
 *
 * Usage: poller [rounds [delay_ms]]
 *   rounds:   rounds of passing (default 60)
 *   delay_ms: how long rank 0 holds back its send in each round (default 200): the whole run
 *             polls for about rounds * delay_ms, longer than a lock wait timeout by default */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { PASS_TAG = 1, PROBE_TAG = 2, MPROBE_TAG = 3, PERSISTENT_TAG = 4 };

static void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static void test_until_done(MPI_Request* request) {
    int done = 0;
    while (!done) {
        MPI_Test(request, &done, MPI_STATUS_IGNORE);
        if (!done) {
            pause_ms(1);
        }
    }
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const long rounds = argc > 1 && atol(argv[1]) > 0 ? atol(argv[1]) : 60;
    const long delay_ms = argc > 2 && atol(argv[2]) >= 0 ? atol(argv[2]) : 200;
    const int next = (rank + 1) % size;
    const int prev = (rank + size - 1) % size;

    /* A communicator of its own, made without blocking. */
    MPI_Comm comm;
    MPI_Request dup_request;
    MPI_Comm_idup(MPI_COMM_WORLD, &comm, &dup_request);
    test_until_done(&dup_request);

    /* Persistent requests for a second value passed around every tenth round. */
    long persistent_out = 0;
    long persistent_in = 0;
    MPI_Request persistent[2];
    MPI_Send_init(&persistent_out, 1, MPI_LONG, next, PERSISTENT_TAG, comm, &persistent[0]);
    MPI_Recv_init(&persistent_in, 1, MPI_LONG, prev, PERSISTENT_TAG, comm, &persistent[1]);

    long sum = 0;
    for (long round = 0; round < rounds; ++round) {
        long out = rank + round;
        long in = 0;
        MPI_Request requests[2];
        MPI_Irecv(&in, 1, MPI_LONG, prev, PASS_TAG, comm, &requests[0]);
        if (rank == 0) {
            pause_ms(delay_ms);
        }
        MPI_Isend(&out, 1, MPI_LONG, next, PASS_TAG, comm, &requests[1]);
        int done = 0;
        while (!done) {
            MPI_Testall(2, requests, &done, MPI_STATUSES_IGNORE);
            if (!done) {
                pause_ms(1);
            }
        }
        sum += in;

        if (round % 10 == 0) {
            /* A message found by probing before it is received. */
            MPI_Request probe_send;
            MPI_Isend(&out, 1, MPI_LONG, next, PROBE_TAG, comm, &probe_send);
            int arrived = 0;
            while (!arrived) {
                MPI_Iprobe(prev, PROBE_TAG, comm, &arrived, MPI_STATUS_IGNORE);
            }
            MPI_Recv(&in, 1, MPI_LONG, prev, PROBE_TAG, comm, MPI_STATUS_IGNORE);
            test_until_done(&probe_send);
            sum += in;

            /* The same with a matched probe and a nonblocking matched receive. */
            MPI_Isend(&out, 1, MPI_LONG, next, MPROBE_TAG, comm, &probe_send);
            MPI_Message message;
            arrived = 0;
            while (!arrived) {
                MPI_Improbe(prev, MPROBE_TAG, comm, &arrived, &message, MPI_STATUS_IGNORE);
            }
            MPI_Request matched;
            MPI_Imrecv(&in, 1, MPI_LONG, &message, &matched);
            test_until_done(&matched);
            test_until_done(&probe_send);
            sum += in;

            /* Persistent requests, tested a few at a time. */
            persistent_out = out;
            MPI_Startall(2, persistent);
            int completed = 0;
            while (completed < 2) {
                int outcount = 0;
                int indices[2];
                MPI_Testsome(2, persistent, &outcount, indices, MPI_STATUSES_IGNORE);
                if (outcount == MPI_UNDEFINED) {
                    break;
                }
                completed += outcount;
            }
            sum += persistent_in;

            /* Everyone meets without blocking. */
            MPI_Request barrier;
            MPI_Ibarrier(comm, &barrier);
            int index = MPI_UNDEFINED;
            int flag = 0;
            while (!flag) {
                MPI_Testany(1, &barrier, &index, &flag, MPI_STATUS_IGNORE);
            }
        }
    }
    MPI_Request_free(&persistent[0]);
    MPI_Request_free(&persistent[1]);

    long total = 0;
    MPI_Reduce(&sum, &total, 1, MPI_LONG, MPI_SUM, 0, comm);
    if (rank == 0) {
        printf("poller: %d ranks, %ld rounds, total %ld\n", size, rounds, total);
        printf("poller: done\n");
        fflush(stdout);
    }
    MPI_Comm_free(&comm);
    MPI_Finalize();
    return 0;
}
