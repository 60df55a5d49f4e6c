/* A buffered message that nobody receives: rank 0 attaches a buffer, sends rank 1 a small
 * message with MPI_Bsend that rank 1 never receives, and detaches the buffer, which waits until
 * every buffered message has been received; the others go on to MPI_Finalize. It completes
 * wherever the MPI delivers small buffered messages eagerly (most do) and hangs where it does
 * not: with larger messages, under another MPI, or with the preload library's synchronous-send
 * mode (OSTREL_SYNC_SENDS=1), where rank 0 waits in MPI_Buffer_detach for rank 1. Each rank says
 * on standard error what it does. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (rank == 0 && size > 1) {
        int bytes = 0;
        MPI_Pack_size(1, MPI_INT, MPI_COMM_WORLD, &bytes);
        bytes += MPI_BSEND_OVERHEAD;
        void* buffer = malloc((size_t)bytes);
        MPI_Buffer_attach(buffer, bytes);
        int out = 42;
        fprintf(stderr, "buffered_detach: rank 0 sends rank 1 a buffered message, then detaches\n");
        fflush(stderr);
        MPI_Bsend(&out, 1, MPI_INT, 1, 9, MPI_COMM_WORLD);
        MPI_Buffer_detach(&buffer, &bytes);
        free(buffer);
        fprintf(stderr, "buffered_detach: rank 0 detached its buffer\n");
        printf("buffered_detach: done\n");
    } else {
        fprintf(stderr, "buffered_detach: rank %d receives nothing\n", rank);
    }
    fflush(stderr);
    MPI_Finalize();
    return 0;
}
