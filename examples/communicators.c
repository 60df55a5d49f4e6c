/* A correct program that makes communicators in every way the preload library traces beyond
 * those of `ring`: an intercommunicator between the even and the odd ranks and its merge, a
 * nonblocking duplicate, a Cartesian grid and a row of it, a graph, and (where the MPI offers it)
 * a communicator from a group. It passes one value over each and disconnects or frees it. Rank 0
 * prints what it got; the output is the same on every run. Needs an even number of ranks. */
#include <mpi.h>
#include <stdio.h>

static int sum_over(MPI_Comm comm, int value) {
    int sum = 0;
    MPI_Allreduce(&value, &sum, 1, MPI_INT, MPI_SUM, comm);
    return sum;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2 || size % 2 != 0) {
        fprintf(stderr, "communicators: needs an even number of ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }

    /* Even and odd ranks, joined by an intercommunicator whose leaders are world ranks 0 and 1. */
    MPI_Comm half;
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
    MPI_Comm inter;
    MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, rank % 2 == 0 ? 1 : 0, 7, &inter);
    int half_rank = 0;
    MPI_Comm_rank(half, &half_rank);
    /* Each even rank exchanges with the odd rank of the same position in the other half. */
    int from_other = -1;
    MPI_Sendrecv(&rank, 1, MPI_INT, half_rank, 0, &from_other, 1, MPI_INT, half_rank, 0, inter,
                 MPI_STATUS_IGNORE);
    MPI_Comm merged;
    MPI_Intercomm_merge(inter, rank % 2, &merged);
    const int merged_sum = sum_over(merged, rank);

    MPI_Comm copy;
    MPI_Request request;
    MPI_Comm_idup(MPI_COMM_WORLD, &copy, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    const int copy_sum = sum_over(copy, 1);

    /* A grid of two rows; each row is a communicator of its own. */
    int dims[2] = {2, size / 2};
    int periods[2] = {0, 1};
    MPI_Comm grid;
    MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &grid);
    int keep[2] = {0, 1};
    MPI_Comm row;
    MPI_Cart_sub(grid, keep, &row);
    const int row_sum = sum_over(row, rank);

    /* A ring as a graph. */
    int index[64];
    int edges[128];
    int nodes = size <= 64 ? size : 64;
    for (int i = 0; i < nodes; ++i) {
        index[i] = 2 * (i + 1);
        edges[2 * i] = (i + 1) % nodes;
        edges[2 * i + 1] = (i + nodes - 1) % nodes;
    }
    MPI_Comm graph = MPI_COMM_NULL;
    MPI_Graph_create(MPI_COMM_WORLD, nodes, index, edges, 0, &graph);
    int graph_sum = 0;
    if (graph != MPI_COMM_NULL) {
        graph_sum = sum_over(graph, 1);
        MPI_Comm_free(&graph);
    }

    int from_group_sum = 0;
#if MPI_VERSION >= 4
    MPI_Group world_group;
    MPI_Comm_group(MPI_COMM_WORLD, &world_group);
    MPI_Comm from_group;
    MPI_Comm_create_from_group(world_group, "communicators", MPI_INFO_NULL, MPI_ERRORS_RETURN,
                               &from_group);
    MPI_Group_free(&world_group);
    from_group_sum = sum_over(from_group, 1);
    MPI_Comm_free(&from_group);
#else
    from_group_sum = size;
#endif

    int results[6] = {from_other, merged_sum, copy_sum, row_sum, graph_sum, from_group_sum};
    int all[6 * 64];
    MPI_Gather(results, 6, MPI_INT, all, 6, MPI_INT, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        printf("communicators: %d ranks\n", size);
        for (int r = 0; r < size && r < 64; ++r) {
            const int* res = all + 6 * r;
            printf("rank %d: other half %d, merged %d, copy %d, row %d, graph %d, group %d\n", r,
                   res[0], res[1], res[2], res[3], res[4], res[5]);
        }
        printf("communicators: done\n");
        fflush(stdout);
    }

    MPI_Comm_free(&row);
    MPI_Comm_free(&grid);
    MPI_Comm_disconnect(&copy);
    MPI_Comm_free(&merged);
    MPI_Comm_disconnect(&inter);
    MPI_Comm_free(&half);
    MPI_Finalize();
    return 0;
}
