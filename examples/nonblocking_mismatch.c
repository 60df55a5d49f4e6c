/* Members of one communicator that start different collectives at the same place of its
 * sequence, one side nonblocking: every rank but the last starts an MPI_Ibarrier and waits for
 * it, the last calls MPI_Allreduce. A nonblocking collective never matches a blocking one, so
 * every rank waits for ever: the first in MPI_Wait for its barrier, the last in the reduction. */
#include <mpi.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (rank < size - 1) {
        MPI_Request request;
        MPI_Ibarrier(MPI_COMM_WORLD, &request);
        MPI_Wait(&request, MPI_STATUS_IGNORE);
    } else {
        int in = rank;
        int out = 0;
        MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    }
    MPI_Finalize();
    return 0;
}
