/* A correct MPI program. It passes a token around all ranks (on a duplicate of the world, as a
 * library would), then around the even and the odd ranks separately (a split communicator), and
 * rank 0 prints what every rank ended with. The output is the same on every run.
 *
 * Usage: ring [rounds [communicators]]
 *   rounds:        times the token goes around (default 10)
 *   communicators: duplicates of the split communicator made and freed one after the other
 *                  afterwards (default 0), for runs that need many communicators */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

enum { TOKEN_TAG = 1 };

/* Each round rank 0 adds 1 and every other rank adds its rank plus 1; returns the final token on
 * every rank. */
static long pass_token(MPI_Comm comm, long rounds) {
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    const int next = (rank + 1) % size;
    const int prev = (rank + size - 1) % size;
    long token = 0;
    for (long round = 0; round < rounds; ++round) {
        if (size == 1) {
            token += 1;
        } else if (rank == 0) {
            token += 1;
            MPI_Send(&token, 1, MPI_LONG, next, TOKEN_TAG, comm);
            MPI_Recv(&token, 1, MPI_LONG, prev, TOKEN_TAG, comm, MPI_STATUS_IGNORE);
        } else {
            MPI_Recv(&token, 1, MPI_LONG, prev, TOKEN_TAG, comm, MPI_STATUS_IGNORE);
            token += rank + 1;
            MPI_Send(&token, 1, MPI_LONG, next, TOKEN_TAG, comm);
        }
    }
    MPI_Bcast(&token, 1, MPI_LONG, 0, comm);
    return token;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 10;
    if (rounds < 1) {
        rounds = 1;
    }

    MPI_Comm all;
    MPI_Comm_dup(MPI_COMM_WORLD, &all);
    const long world_token = pass_token(all, rounds);

    MPI_Comm half;
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
    int half_rank = 0;
    int half_size = 0;
    MPI_Comm_rank(half, &half_rank);
    MPI_Comm_size(half, &half_size);
    const long half_token = pass_token(half, rounds);

    long mine[4] = {world_token, rank % 2, half_rank, half_token};
    long* all_results = NULL;
    if (rank == 0) {
        all_results = malloc(sizeof(long) * 4 * (size_t)size);
    }
    MPI_Gather(mine, 4, MPI_LONG, all_results, 4, MPI_LONG, 0, all);
    if (rank == 0) {
        printf("ring: %d ranks, %ld rounds\n", size, rounds);
        for (int r = 0; r < size; ++r) {
            const long* res = all_results + 4 * r;
            printf("rank %d: world token %ld, %s rank %ld token %ld\n", r, res[0],
                   res[1] == 0 ? "even" : "odd", res[2], res[3]);
        }
        printf("ring: done\n");
        fflush(stdout);
        free(all_results);
    }
    const long communicators = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    for (long i = 0; i < communicators; ++i) {
        MPI_Comm copy;
        MPI_Comm_dup(half, &copy);
        MPI_Comm_free(&copy);
    }
    MPI_Comm_free(&half);
    MPI_Comm_free(&all);
    MPI_Finalize();
    return 0;
}
