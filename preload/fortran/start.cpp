// MPI_INIT and MPI_INIT_THREAD from Fortran: the MPI's own Fortran start runs first (it sets up
// what the MPI's Fortran side needs, MPICH's sentinels among them), then the library starts as
// after a C MPI_Init. Under MPICH that start has run already, through the C MPI_Init that its
// binding calls; starting twice does nothing.
#include "fortran/conversions.h"
#include "mpi_glue.h"

extern "C" {
// The MPI's Fortran start, under whichever name its Fortran compiler gave it.
__attribute__((weak)) void pmpi_init_(MPI_Fint* ierror);
__attribute__((weak)) void pmpi_init(MPI_Fint* ierror);
__attribute__((weak)) void pmpi_init__(MPI_Fint* ierror);
__attribute__((weak)) void PMPI_INIT(MPI_Fint* ierror);
__attribute__((weak)) void pmpi_init_thread_(const MPI_Fint* required, MPI_Fint* provided,
                                             MPI_Fint* ierror);
__attribute__((weak)) void pmpi_init_thread(const MPI_Fint* required, MPI_Fint* provided,
                                            MPI_Fint* ierror);
__attribute__((weak)) void pmpi_init_thread__(const MPI_Fint* required, MPI_Fint* provided,
                                              MPI_Fint* ierror);
__attribute__((weak)) void PMPI_INIT_THREAD(const MPI_Fint* required, MPI_Fint* provided,
                                            MPI_Fint* ierror);
#ifdef MPICH
__attribute__((weak)) void pmpir_init_f08_(MPI_Fint* ierror);
__attribute__((weak)) void pmpir_init_thread_f08_(const MPI_Fint* required, MPI_Fint* provided,
                                                  MPI_Fint* ierror);
#endif
}

namespace {

template <typename F>
F first_of(std::initializer_list<F> candidates) noexcept {
    for (F f : candidates) {
        if (f != nullptr) {
            return f;
        }
    }
    return nullptr;
}

// Starts the library if the MPI has started: an absent ierror of mpi_f08 does not tell.
void started() noexcept {
    int initialized = 0;
    if (PMPI_Initialized(&initialized) == MPI_SUCCESS && initialized != 0) {
        ostrel::start_runtime();
    }
}

void init(void (*fortran)(MPI_Fint*), MPI_Fint* ierror) noexcept {
    {
        const auto watch = ostrel::watch_start("MPI_Init");
        if (fortran != nullptr) {
            fortran(ierror);
        } else {
            ostrel::fortran::set_error(ierror, PMPI_Init(nullptr, nullptr));
        }
    }
    started();
}

void init_thread(void (*fortran)(const MPI_Fint*, MPI_Fint*, MPI_Fint*), const MPI_Fint* required,
                 MPI_Fint* provided, MPI_Fint* ierror) noexcept {
    {
        const auto watch = ostrel::watch_start("MPI_Init_thread");
        if (fortran != nullptr) {
            fortran(required, provided, ierror);
        } else {
            ostrel::fortran::set_error(ierror,
                                       PMPI_Init_thread(nullptr, nullptr, *required, provided));
        }
    }
    started();
}

}  // namespace

extern "C" {

OSTREL_FORTRAN_EXPORT void mpi_init_(MPI_Fint* ierror) noexcept {
    init(first_of({pmpi_init_, pmpi_init, pmpi_init__, PMPI_INIT}), ierror);
}
OSTREL_FORTRAN_EXPORT void mpi_init(MPI_Fint* ierror) noexcept __attribute__((alias("mpi_init_")));
OSTREL_FORTRAN_EXPORT void mpi_init__(MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_")));
OSTREL_FORTRAN_EXPORT void MPI_INIT(MPI_Fint* ierror) noexcept __attribute__((alias("mpi_init_")));

OSTREL_FORTRAN_EXPORT void mpi_init_thread_(const MPI_Fint* required, MPI_Fint* provided,
                                            MPI_Fint* ierror) noexcept {
    init_thread(
        first_of({pmpi_init_thread_, pmpi_init_thread, pmpi_init_thread__, PMPI_INIT_THREAD}),
        required, provided, ierror);
}
OSTREL_FORTRAN_EXPORT void mpi_init_thread(const MPI_Fint* required, MPI_Fint* provided,
                                           MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_thread_")));
OSTREL_FORTRAN_EXPORT void mpi_init_thread__(const MPI_Fint* required, MPI_Fint* provided,
                                             MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_thread_")));
OSTREL_FORTRAN_EXPORT void MPI_INIT_THREAD(const MPI_Fint* required, MPI_Fint* provided,
                                           MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_thread_")));

#ifdef OPEN_MPI
// Open MPI's mpi_f08 starts through these.
OSTREL_FORTRAN_EXPORT void ompi_init_f(MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_")));
OSTREL_FORTRAN_EXPORT void ompi_init_thread_f(const MPI_Fint* required, MPI_Fint* provided,
                                              MPI_Fint* ierror) noexcept
    __attribute__((alias("mpi_init_thread_")));
#endif

#ifdef MPICH
// MPICH's mpi_f08 starts with PMPI_Init itself.
OSTREL_FORTRAN_EXPORT void mpi_init_f08_(MPI_Fint* ierror) noexcept {
    init(pmpir_init_f08_, ierror);
}
OSTREL_FORTRAN_EXPORT void mpi_init_thread_f08_(const MPI_Fint* required, MPI_Fint* provided,
                                                MPI_Fint* ierror) noexcept {
    init_thread(pmpir_init_thread_f08_, required, provided, ierror);
}
#endif

}  // extern "C"
