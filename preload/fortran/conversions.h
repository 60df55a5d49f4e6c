// What the Fortran entry points (made by generate.py from calls.txt) need to hand a Fortran call
// to the library's C wrapper: the Fortran side's sentinels (MPI_BOTTOM, MPI_IN_PLACE,
// MPI_STATUS_IGNORE, ...), which are addresses of the MPI's own variables and differ between
// MPIs, and the conversion of statuses, arrays of handles, indices and logicals. Every MPI's own
// Fortran binding does the same; the library does it itself so that a Fortran call reaches its
// C wrapper exactly once, whichever way the MPI's binding would have called the C library.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "mpi_weak.h"

#define OSTREL_FORTRAN_EXPORT __attribute__((visibility("default")))

// The MPI's Fortran sentinels and conversions, weak like every MPI symbol of the library: a
// program without Fortran never reaches the entry points that read them.
#ifdef OPEN_MPI
extern "C" {
__attribute__((weak)) extern int mpi_fortran_bottom_;
__attribute__((weak)) extern int mpi_fortran_in_place_;
__attribute__((weak)) extern int* mpi_fortran_status_ignore_;
__attribute__((weak)) extern int* mpi_fortran_statuses_ignore_;
__attribute__((weak)) extern int mpi_fortran_unweighted_;
__attribute__((weak)) extern int mpi_fortran_weights_empty_;
}
#pragma weak PMPI_Comm_f2c
#pragma weak PMPI_Comm_c2f
#pragma weak PMPI_Type_f2c
#pragma weak PMPI_Type_c2f
#pragma weak PMPI_Op_f2c
#pragma weak PMPI_Group_f2c
#pragma weak PMPI_Info_f2c
#pragma weak PMPI_Errhandler_f2c
#pragma weak PMPI_Request_f2c
#pragma weak PMPI_Request_c2f
#pragma weak PMPI_Message_f2c
#pragma weak PMPI_Message_c2f
#pragma weak ompi_message_null
#elif defined(MPICH)
// MPICH learns the addresses of its Fortran sentinels when its Fortran library first starts
// (mpirinitf_), which its own binding checks on each call that may be given one.
extern "C" {
__attribute__((weak)) extern void* MPIR_F_MPI_BOTTOM;
__attribute__((weak)) extern void* MPIR_F_MPI_IN_PLACE;
__attribute__((weak)) extern void* MPIR_F_MPI_UNWEIGHTED;
__attribute__((weak)) extern void* MPIR_F_MPI_WEIGHTS_EMPTY;
__attribute__((weak)) extern int MPIR_F_NeedInit;
__attribute__((weak)) void mpirinitf_();
}
#pragma weak MPI_F_STATUS_IGNORE
#pragma weak MPI_F_STATUSES_IGNORE
#pragma weak MPI_F08_STATUS_IGNORE
#pragma weak MPI_F08_STATUSES_IGNORE
#pragma weak MPI_UNWEIGHTED
#pragma weak MPI_WEIGHTS_EMPTY
#else
#error "the Fortran entry points know the sentinels of Open MPI and MPICH only"
#endif
#pragma weak PMPI_Status_c2f
#pragma weak PMPI_Initialized
#pragma weak PMPI_Comm_size
#pragma weak PMPI_Comm_remote_size
#pragma weak PMPI_Topo_test
#pragma weak PMPI_Cartdim_get
#pragma weak PMPI_Graph_neighbors_count
#pragma weak PMPI_Dist_graph_neighbors_count

namespace ostrel::fortran {

static_assert(sizeof(MPI_Fint) == sizeof(int), "INTEGER arguments are passed on as int");

// A Fortran status is MPI_STATUS_SIZE integers, as many as the C status holds in both MPIs.
inline constexpr std::size_t STATUS_INTS = sizeof(MPI_Status) / sizeof(MPI_Fint);
static_assert(sizeof(MPI_Status) % sizeof(MPI_Fint) == 0);

// gfortran's .TRUE., the compiler that Debian's MPIs are built for.
inline constexpr MPI_Fint FORTRAN_TRUE = 1;
inline constexpr MPI_Fint FORTRAN_FALSE = 0;

inline void set_error(MPI_Fint* ierror, int rc) noexcept {
    if (ierror != nullptr) {  // an absent OPTIONAL ierror of mpi_f08
        *ierror = rc;
    }
}

inline MPI_Fint logical(int flag) noexcept {
    return flag != 0 ? FORTRAN_TRUE : FORTRAN_FALSE;
}

inline int one_based(int index) noexcept {
    return index == MPI_UNDEFINED ? index : index + 1;
}
inline void one_based(MPI_Fint* indices, int count) noexcept {
    if (indices == nullptr || count == MPI_UNDEFINED) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        ++indices[i];
    }
}

#ifdef OPEN_MPI
inline bool is(const void* p, const void* sentinel) noexcept {
    return p == sentinel && sentinel != nullptr;
}
inline void* buffer_arg(void* p) noexcept {
    if (is(p, &mpi_fortran_bottom_)) {
        return MPI_BOTTOM;
    }
    return is(p, &mpi_fortran_in_place_) ? MPI_IN_PLACE : p;
}
inline const int* weights_arg(const MPI_Fint* w) noexcept {
    if (is(w, &mpi_fortran_unweighted_)) {
        return MPI_UNWEIGHTED;
    }
    return is(w, &mpi_fortran_weights_empty_) ? MPI_WEIGHTS_EMPTY : w;
}
#else
// MPICH's sentinel addresses, once its Fortran library has learnt them (mpirinitf_, which its own
// binding also calls where it may be given one and has not yet).
inline void learn_sentinels() noexcept {
    if (&MPIR_F_NeedInit != nullptr && MPIR_F_NeedInit != 0 && mpirinitf_ != nullptr) [[unlikely]] {
        mpirinitf_();
        MPIR_F_NeedInit = 0;
    }
}
inline bool is(const void* p, void* const* address) noexcept {
    return address != nullptr && p == *address && p != nullptr;
}
inline void* buffer_arg(void* p) noexcept {
    learn_sentinels();
    if (is(p, &MPIR_F_MPI_BOTTOM)) {
        return MPI_BOTTOM;
    }
    return is(p, &MPIR_F_MPI_IN_PLACE) ? MPI_IN_PLACE : p;
}
inline const int* weights_arg(const MPI_Fint* w) noexcept {
    learn_sentinels();
    if (is(w, &MPIR_F_MPI_UNWEIGHTED)) {
        return MPI_UNWEIGHTED;
    }
    return is(w, &MPIR_F_MPI_WEIGHTS_EMPTY) ? MPI_WEIGHTS_EMPTY : w;
}
#endif

// The sentinels of the mpif.h and `use mpi` interfaces (and of Open MPI's mpi_f08, which hands
// its calls to the same functions).
struct Mpif {
    static bool status_ignored(const MPI_Fint* s) noexcept {
#ifdef OPEN_MPI
        return is(s, &mpi_fortran_status_ignore_);
#else
        learn_sentinels();
        return is(s, reinterpret_cast<void* const*>(&MPI_F_STATUS_IGNORE));
#endif
    }
    static bool statuses_ignored(const MPI_Fint* s) noexcept {
#ifdef OPEN_MPI
        return is(s, &mpi_fortran_statuses_ignore_);
#else
        learn_sentinels();
        return is(s, reinterpret_cast<void* const*>(&MPI_F_STATUSES_IGNORE));
#endif
    }
    // MPI_BUFFER_DETACH's first argument is a buffer whose address Fortran cannot use.
    static void detached(void*, void*) noexcept {}
};

#ifdef MPICH
// MPICH's mpi_f08 entry points: a TYPE(MPI_Status) is laid out as the C status, with sentinels
// of its own, and MPI_Buffer_detach gives back a TYPE(C_PTR).
struct F08 {
    static bool status_ignored(const MPI_Fint* s) noexcept {
        return &MPI_F08_STATUS_IGNORE != nullptr &&
               static_cast<const void*>(s) == MPI_F08_STATUS_IGNORE;
    }
    static bool statuses_ignored(const MPI_Fint* s) noexcept {
        return &MPI_F08_STATUSES_IGNORE != nullptr &&
               static_cast<const void*>(s) == MPI_F08_STATUSES_IGNORE;
    }
    static void detached(void* fortran, void* address) noexcept {
        if (fortran != nullptr) {
            std::memcpy(fortran, &address, sizeof address);
        }
    }
};
#endif

// Whether a Fortran status is the C one, integer for integer (MPICH's, whose own binding passes
// it on as it is); Open MPI's C status holds a size_t, which a Fortran array need not align.
#ifdef MPICH
inline constexpr bool STATUS_AS_IS = sizeof(MPI_Status) == STATUS_INTS * sizeof(MPI_Fint) &&
                                     alignof(MPI_Status) <= alignof(MPI_Fint);
#else
inline constexpr bool STATUS_AS_IS = false;
#endif

// One status: the C call's, copied to the Fortran one unless that is MPI_STATUS_IGNORE.
template <class Flavour>
class Status {
  public:
    explicit Status(MPI_Fint* f) noexcept
        : f_(f == nullptr || Flavour::status_ignored(f) ? nullptr : f) {}
    MPI_Status* get() noexcept {
        if (f_ == nullptr) {
            return MPI_STATUS_IGNORE;
        }
        if constexpr (STATUS_AS_IS) {
            return reinterpret_cast<MPI_Status*>(f_);
        } else {
            return &c_;
        }
    }
    // `set`: whether the call filled the status (a test or probe that found nothing did not).
    void store(int rc, bool set = true) noexcept {
        if constexpr (!STATUS_AS_IS) {
            if (f_ != nullptr && rc == MPI_SUCCESS && set) {
                PMPI_Status_c2f(&c_, f_);
            }
        }
    }

  private:
    MPI_Fint* f_;
    MPI_Status c_;
};

// Small arrays on the stack, larger ones on the heap. ok() is false where that failed.
template <typename T, std::size_t Inline>
class Scratch {
  public:
    explicit Scratch(int count) noexcept {
        const auto n = static_cast<std::size_t>(std::max(count, 0));
        if (n > Inline) {
            heap_.reset(new (std::nothrow) T[n]);
            data_ = heap_.get();
        }
    }
    bool ok() const noexcept { return data_ != nullptr; }
    T* data() noexcept { return data_; }

  private:
    std::array<T, Inline> inline_;
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_.data();
};

// An array of statuses (room for `capacity`), copied to the Fortran one unless that is
// MPI_STATUSES_IGNORE; a status that failed in MPI_ERR_IN_STATUS says so in its own.
template <class Flavour>
class Statuses {
  public:
    Statuses(MPI_Fint* f, int capacity) noexcept
        : f_(f == nullptr || Flavour::statuses_ignored(f) ? nullptr : f),
          c_(f_ != nullptr ? capacity : 0) {}
    bool ok() const noexcept { return f_ == nullptr || c_.ok(); }
    MPI_Status* get() noexcept { return f_ != nullptr ? c_.data() : MPI_STATUSES_IGNORE; }
    void store(int rc, int count) noexcept { store(rc, true, count); }
    void store(int rc, bool set, int count) noexcept {
        if (f_ == nullptr || !set || (rc != MPI_SUCCESS && rc != MPI_ERR_IN_STATUS)) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            PMPI_Status_c2f(&c_.data()[i], f_ + static_cast<std::size_t>(i) * STATUS_INTS);
        }
    }

  private:
    MPI_Fint* f_;
    Scratch<MPI_Status, 8> c_;
};

// An array of requests, read before the call and written back after it (completed ones are
// MPI_REQUEST_NULL then). Where a request handle is an integer (MPICH), the Fortran array is the
// C one.
class Requests {
  public:
    Requests(MPI_Fint* f, int count) noexcept : f_(f), count_(count), c_(direct ? 0 : count) {
        if constexpr (!direct) {
            if (c_.ok()) {
                for (int i = 0; i < count_; ++i) {
                    c_.data()[i] = PMPI_Request_f2c(f_[i]);
                }
            }
        }
    }
    bool ok() const noexcept { return direct || c_.ok(); }
    MPI_Request* get() noexcept {
        if constexpr (direct) {
            return reinterpret_cast<MPI_Request*>(f_);
        } else {
            return c_.data();
        }
    }
    void store(int rc) noexcept {
        if constexpr (!direct) {
            if (rc == MPI_SUCCESS || rc == MPI_ERR_IN_STATUS) {
                for (int i = 0; i < count_; ++i) {
                    f_[i] = PMPI_Request_c2f(c_.data()[i]);
                }
            }
        }
    }

  private:
    static constexpr bool direct = std::is_same_v<MPI_Request, MPI_Fint>;
    MPI_Fint* f_;
    int count_;
    Scratch<MPI_Request, direct ? 1 : 32> c_;
};

// An array of datatypes whose length only the communicator tells (MPI_Ialltoallw's and
// MPI_Ineighbor_alltoallw's): asked only where the handles need converting.
class Datatypes {
  public:
    template <typename Count>
    Datatypes(const MPI_Fint* f, Count&& count) noexcept
        : Datatypes(f, direct || f == nullptr ? 0 : count()) {}
    bool ok() const noexcept { return direct || c_.ok(); }
    const MPI_Datatype* get() noexcept {
        if constexpr (direct) {
            return reinterpret_cast<const MPI_Datatype*>(f_);
        } else {
            return f_ != nullptr ? c_.data() : nullptr;
        }
    }

  private:
    static constexpr bool direct = std::is_same_v<MPI_Datatype, MPI_Fint>;
    Datatypes(const MPI_Fint* f, int count) noexcept : f_(f), c_(count) {
        if constexpr (!direct) {
            if (f_ != nullptr && c_.ok()) {
                for (int i = 0; i < count; ++i) {
                    c_.data()[i] = PMPI_Type_f2c(f_[i]);
                }
            }
        }
    }
    const MPI_Fint* f_;
    Scratch<MPI_Datatype, direct ? 1 : 32> c_;
};

inline int alltoallw_count(MPI_Comm comm) noexcept {
    int inter = 0;
    int size = 0;
    if (PMPI_Comm_test_inter(comm, &inter) == MPI_SUCCESS && inter != 0) {
        PMPI_Comm_remote_size(comm, &size);
    } else {
        PMPI_Comm_size(comm, &size);
    }
    return size;
}

struct NeighborCounts {
    int in = 0;
    int out = 0;
};
inline NeighborCounts neighbor_counts(MPI_Comm comm) noexcept {
    NeighborCounts counts;
    int topology = MPI_UNDEFINED;
    if (PMPI_Topo_test(comm, &topology) != MPI_SUCCESS) {
        return counts;
    }
    if (topology == MPI_CART) {
        int dims = 0;
        PMPI_Cartdim_get(comm, &dims);
        counts.in = counts.out = 2 * dims;
    } else if (topology == MPI_GRAPH) {
        int rank = 0;
        PMPI_Comm_rank(comm, &rank);
        PMPI_Graph_neighbors_count(comm, rank, &counts.in);
        counts.out = counts.in;
    } else if (topology == MPI_DIST_GRAPH) {
        int weighted = 0;
        PMPI_Dist_graph_neighbors_count(comm, &counts.in, &counts.out, &weighted);
    }
    return counts;
}

#if MPI_VERSION >= 4
// A CHARACTER argument: its hidden length, blanks at the end not part of it.
class FortranString {
  public:
    FortranString(const char* f, std::size_t length) noexcept {
        std::size_t n = f != nullptr ? std::min(length, buffer_.size() - 1) : 0;
        while (n > 0 && f[n - 1] == ' ') {
            --n;
        }
        if (n > 0) {
            std::memcpy(buffer_.data(), f, n);
        }
        buffer_[n] = '\0';
    }
    const char* c_str() const noexcept { return buffer_.data(); }

  private:
    std::array<char, MPI_MAX_STRINGTAG_LEN + 1> buffer_{};
};
#endif

}  // namespace ostrel::fortran
