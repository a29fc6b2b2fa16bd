#include "boxmoments.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "checks.h"

// How the tables answer
//   Every dimension is cut into blocks of kBlock coordinates (the last one
//   clipped). For each set F of "fine" dimensions there is one table: indexed
//   by the coordinate in the dimensions of F and by a block boundary X in the
//   others, it holds, for every exponent vector of the other dimensions, the
//   moment sum over the cells with those fine coordinates and a coordinate
//   below X * kBlock in every other dimension. With F empty that is a prefix
//   table over blocks; with F all dimensions it is the cells themselves.
//
//   A range [l, u) of one dimension is a difference of two block boundaries
//   plus at most two pieces of one block each, added or taken away, each
//   shorter than half a block (the boundary on the nearer side is taken). A
//   box is the signed sum of the products of those parts: a product whose
//   pieces lie in the dimensions F reads the table of F at each coordinate of
//   its pieces and at the 2^(n - |F|) corners of its boundaries, and the
//   powers of the pieces' coordinates turn what it read into moments.
//
// Why it is exact
//   For 16-bit cells every entry is an integer kept modulo 2^64 or 2^128
//   (unsigned, so wrapping is defined). Sums and products modulo 2^k are the
//   true ones modulo 2^k, and makeBoxMoments checked that every moment of the
//   cube lies below 2^(k-1) in magnitude, so the signed reading of the result
//   is the true value, whatever the entries met on the way. A table whose
//   entries all lie below 2^63 in magnitude keeps them modulo 2^64 (narrow),
//   which is exact by the same argument, in half the memory.
//
// Why degree 0 has blocks of one cell
//   Its one table is then the plain prefix-sum table (8 bytes a cell), and a
//   box is 2^n lookups, with no cells of its own to keep.
//
// Changes
//   A change is logged and added into every answer it lies in, at the cost
//   of its (degree + 1)^n moments; past kDirectMoments of those the log is
//   folded into the tables (every entry the cell enters), unless rebuilding
//   costs less; past kLoggedChanges only a rebuild is left.

namespace {

using Coordinates = std::vector<int>;

// The block length: one cell for degree 0 (see above); otherwise long enough
// that the tables stay small (each coarse dimension divides a table by it)
// and short enough that the pieces stay short. In three dimensions and more
// there are many more products of pieces per query, and tables of pieces in
// all but one dimension fit 64 bits, so blocks are shorter there.
int blockFor(std::size_t dimensions, int degree) {
    if (degree == 0) return 1;
    return dimensions >= 3 ? 8 : 16;
}
constexpr std::size_t kDirectMoments = 4096;
// The cells read at a time while a prefix table is filled.
constexpr unsigned long long kReadCells = 1 << 16;
constexpr std::size_t kLoggedChanges = std::size_t{1} << 16;

// A cell or an entry as an entry of type A. Cells and 64-bit entries are
// sign-extended first: modulo 2^k a negative value is 2^k minus its magnitude.
template <typename A, typename Source>
A fromCell(Source cell) {
    if constexpr (std::is_same_v<Source, short> || std::is_same_v<Source, std::uint64_t>)
        return static_cast<A>(static_cast<long long>(cell));
    return static_cast<A>(cell);
}

template <typename Moment, typename A>
Moment toMoment(A value) {
    if constexpr (std::is_same_v<A, std::uint64_t>)
        return static_cast<Moment>(static_cast<long long>(value));
    else
        return static_cast<Moment>(value);
}

// Memory for the tables: a group of entries starts on a cache line, and a large
// table lies in huge pages where the system gives them, since a query reads
// entries scattered over all of it and would otherwise miss the TLB on most.
template <typename A>
struct TableAllocator {
    using value_type = A;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;
    TableAllocator() = default;
    template <typename B>
    TableAllocator(const TableAllocator<B>&) {}
    A* allocate(std::size_t count) {
        std::size_t bytes = count * sizeof(A);
        std::size_t alignment = bytes >= kHugePage ? kHugePage : 64;
        void* memory =
            std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
        if (memory == nullptr) throw std::bad_alloc();
        if (alignment == kHugePage) madvise(memory, bytes, MADV_HUGEPAGE);
        return static_cast<A*>(memory);
    }
    void deallocate(A* memory, std::size_t) { std::free(memory); }
    template <typename B>
    bool operator==(const TableAllocator<B>&) const {
        return true;
    }
    template <typename B>
    bool operator!=(const TableAllocator<B>&) const {
        return false;
    }
};

// A list of at most as many dimensions as makeBoxMoments lets in, kept on the
// stack for the reason Scratch gives.
constexpr std::size_t kMostDimensions = 32;
struct Dimensions {
    std::size_t at[kMostDimensions];
    std::size_t count = 0;
    void push_back(std::size_t d) { at[count++] = d; }
    std::size_t size() const { return count; }
    std::size_t operator[](std::size_t i) const { return at[i]; }
    const std::size_t* begin() const { return at; }
    const std::size_t* end() const { return at + count; }
};

// powers[t * k + a] = (first + t)^a for t below count.
template <typename A>
void powersInto(std::vector<A>& powers, int first, int count, int k) {
    powers.resize(static_cast<std::size_t>(count) * k);
    for (int t = 0; t < count; ++t) {
        A x = static_cast<A>(static_cast<long long>(first + t)), power = 1;
        for (int a = 0; a < k; ++a, power *= x) powers[static_cast<std::size_t>(t) * k + a] = power;
    }
}

// folded[(o k + a) inner + i] = the sum over x of powers[x k + a] times
// values[(o length + x) inner + i]: the positions x of a piece become the
// powers a of their coordinates.
template <typename A, typename Power>
void foldPiece(const A* values, const Power* powers, std::size_t outer, std::size_t length,
               std::size_t k, std::size_t inner, A* folded) {
    for (std::size_t o = 0; o < outer; ++o) {
        // The first position sets what the others add to, so that folded
        // need not be cleared first. The power 0 is 1.
        const A* first = values + o * length * inner;
        A* into = folded + o * k * inner;
        for (std::size_t i = 0; i < inner; ++i) into[i] = first[i];
        for (std::size_t a = 1; a < k; ++a) {
            A power = static_cast<A>(powers[a]);
            for (std::size_t i = 0; i < inner; ++i) into[a * inner + i] = power * first[i];
        }
        for (std::size_t x = 1; x < length; ++x) {
            const A* from = first + x * inner;
            for (std::size_t i = 0; i < inner; ++i) into[i] += from[i];
            for (std::size_t a = 1; a < k; ++a) {
                A power = static_cast<A>(powers[x * k + a]);
                for (std::size_t i = 0; i < inner; ++i) into[a * inner + i] += power * from[i];
            }
        }
    }
}

template <typename A>
std::vector<A> powersOf(int first, int count, int k) {
    std::vector<A> powers;
    powersInto(powers, first, count, k);
    return powers;
}

template <typename T, typename A>
class MomentTables final : public BoxMoments<T> {
public:
    using Moment = typename BoxMoments<T>::Moment;
    using Reader = typename BoxMoments<T>::Reader;

    MomentTables(const Coordinates& shape, int degree);

    void build(const Reader& read) override;
    void change(const Coordinates& coordinates, T old, T value) override;
    bool needsBuild() const override {
        return mNeedsBuild || (mChangeBy.size() > mDirectChanges && mFoldCost > mBuildCost);
    }
    void sums(const Coordinates& lower, const Coordinates& upper,
              std::vector<Moment>& sums) override;
    std::size_t nbytes() const override;

private:
    // One table (see above). fine has bit i set when dimension i is fine.
    struct Table {
        unsigned fine = 0;
        std::vector<A, TableAllocator<A>> entries;
        std::vector<std::uint64_t, TableAllocator<std::uint64_t>> narrow;  // or these
        std::vector<unsigned long long> strides;  // in groups of `monomials` entries
        std::size_t monomials = 1;                // the exponent vectors of the other dimensions
    };
    // One part of a range: a piece of coordinates [from, to) inside one block,
    // or the boundaries from and to (block numbers) of a difference.
    struct Part {
        bool piece;
        int from, to;
        int sign;
    };

    unsigned allFine() const { return (1u << mShape.size()) - 1; }
    bool isFine(unsigned fine, std::size_t d) const { return (fine >> d & 1) != 0; }
    bool fitsNarrow(unsigned fine) const;
    void layOut(Table& table, unsigned fine) const;
    int boundaryOf(std::size_t d, int coordinate) const {
        return coordinate == mShape[d] ? mBlocks[d] : coordinate / mBlock;
    }
    std::vector<Part> partsOf(std::size_t d, int lower, int upper) const;
    template <typename Source, typename Entry>
    void coarsen(const Source* source, std::size_t sourceMonomials, const Table& table,
                 Entry* entries, std::size_t size, std::size_t d);
    void prefixInPlace(Table& table);
    template <typename Source>
    void addProduct(const Source* entries, const Table& table,
                    const std::vector<const Part*>& parts, int sign, std::vector<A>& moments) const;
    std::vector<std::uint32_t> orderOf(unsigned fine) const;
    void weightsOf(const int* at, A by, unsigned dimensions, std::vector<A>& weights) const;
    void addChange(const int* at, A by, const Coordinates& lower, const Coordinates& upper,
                   std::vector<A>& moments) const;
    void fold(const int* at, A by);
    double foldCost(const Coordinates& at) const;

    Coordinates mShape;
    Coordinates mBlocks;  // the number of blocks of each dimension
    int mBlock;
    int mK;  // degree + 1: the exponents 0 to degree
    unsigned long long mVolume;
    std::vector<T, TableAllocator<T>> mCells;  // blocks of more than one cell only
    std::vector<Table> mTables;                // by fine set; the all-fine one describes mCells
    std::vector<int> mChangeAt;                // the coordinates of each logged change
    std::vector<A> mChangeBy;
    double mFoldCost = 0;            // entries that folding the log would touch
    double mBuildCost = 0;           // entries a build touches
    std::size_t mMoments = 1;        // (degree + 1)^n
    std::size_t mDirectChanges = 0;  // the changes added into answers before a fold
    bool mNeedsBuild = true;
    // orderOf every fine set, by fine set.
    std::vector<std::vector<std::uint32_t>> mOrder;
    // Every power of a coordinate fits 64 bits: a product of 128-bit integers
    // with one then takes two multiplications instead of three.
    bool mNarrowPowers = false;
    // addProduct's working memory, kept from call to call: a query makes up
    // to 3^n products, and allocating afresh for each would cost more than
    // their arithmetic.
    struct Scratch {
        std::vector<A> values, folded, powers, weights;
        std::vector<std::uint64_t> narrowPowers;
        std::vector<unsigned long long> bases, cornerAt;
        std::vector<int> cornerSign;
    };
    mutable Scratch mScratch;
};

template <typename T, typename A>
MomentTables<T, A>::MomentTables(const Coordinates& shape, int degree)
    : mShape(shape), mBlock(blockFor(shape.size(), degree)), mK(degree + 1), mVolume(1) {
    for (int extent : mShape) {
        mBlocks.push_back((extent - 1) / mBlock + 1);
        mVolume *= static_cast<unsigned long long>(extent);
    }
    mTables.resize(mBlock == 1 ? 1 : std::size_t{1} << mShape.size());
    mBuildCost = static_cast<double>(mVolume) * (mK * static_cast<double>(mShape.size()) + 2);
    for (std::size_t d = 0; d < mShape.size(); ++d) mMoments *= static_cast<std::size_t>(mK);
    mDirectChanges = std::max<std::size_t>(kDirectMoments / mMoments, 16);
    for (unsigned fine = 0; fine < mTables.size(); ++fine) mOrder.push_back(orderOf(fine));
    if constexpr (std::is_same_v<A, unsigned __int128>) {
        mNarrowPowers = true;
        for (int extent : mShape)
            mNarrowPowers = mNarrowPowers && (mK - 1) * std::log2(std::max(extent - 1, 1)) < 63;
    }
}

template <typename T, typename A>
void MomentTables<T, A>::layOut(Table& table, unsigned fine) const {
    table.fine = fine;
    table.strides.assign(mShape.size(), 0);
    table.monomials = 1;
    unsigned long long stride = 1;
    for (std::size_t d = 0; d < mShape.size(); ++d) {
        table.strides[d] = stride;
        stride *= static_cast<unsigned long long>(isFine(fine, d) ? mShape[d] : mBlocks[d]);
        if (!isFine(fine, d)) table.monomials *= static_cast<std::size_t>(mK);
    }
    if (fine == allFine()) return;
    if (fitsNarrow(fine))
        table.narrow.assign(stride * table.monomials, 0);
    else
        table.entries.assign(stride * table.monomials, A(0));
}

template <typename T, typename A>
bool MomentTables<T, A>::fitsNarrow(unsigned fine) const {
    if constexpr (!std::is_same_v<A, unsigned __int128>) {
        return false;
    } else {
        // The largest entry: every cell -2^15, every coarse weight its largest power.
        double bits = 15;
        for (std::size_t d = 0; d < mShape.size(); ++d) {
            if (!isFine(fine, d))
                bits += std::log2(mShape[d]) + (mK - 1) * std::log2(std::max(mShape[d] - 1, 1));
        }
        return bits < 63;
    }
}

// Calls visit with the table's entries, narrow or wide.
template <typename Table, typename Visit>
void withEntries(Table& table, Visit visit) {
    if (!table.narrow.empty())
        visit(table.narrow.data(), table.narrow.size());
    else
        visit(table.entries.data(), table.entries.size());
}

template <typename T, typename A>
void MomentTables<T, A>::build(const Reader& read) {
    std::size_t n = mShape.size();
    mChangeAt.clear();
    mChangeBy.clear();
    mFoldCost = 0;
    mNeedsBuild = true;  // until the tables are whole
    if (mBlock == 1) {
        // The prefix table alone, filled slabs across the last dimension at a
        // time, so that no copy of the cells is kept.
        Table& table = mTables[0];
        layOut(table, 0);
        Coordinates lower(n, 0), upper(mShape);
        unsigned long long slab = mVolume / static_cast<unsigned long long>(mShape[n - 1]);
        int step = static_cast<int>(
            std::max(1ULL, std::min<unsigned long long>(kReadCells / slab, mShape[n - 1])));
        std::vector<T> cells(slab * static_cast<unsigned long long>(step));
        for (int z = 0; z < mShape[n - 1]; z += step) {
            lower[n - 1] = z;
            upper[n - 1] = std::min(z + step, mShape[n - 1]);
            read(lower, upper, cells.data());
            A* into = table.entries.data() + static_cast<unsigned long long>(z) * slab;
            unsigned long long count = slab * static_cast<unsigned long long>(upper[n - 1] - z);
            for (unsigned long long i = 0; i < count; ++i) into[i] = fromCell<A>(cells[i]);
        }
        prefixInPlace(table);
    } else {
        mCells.resize(mVolume);
        read(Coordinates(n, 0), mShape, mCells.data());
        layOut(mTables[allFine()], allFine());
        // Each table from the one with its lowest coarse dimension fine, which
        // has one more fine dimension and so comes earlier in this order.
        for (unsigned fine = allFine(); fine-- > 0;) {
            std::size_t d = 0;
            while (isFine(fine, d)) ++d;
            unsigned from = fine | (1u << d);
            layOut(mTables[fine], fine);
            Table& table = mTables[fine];
            withEntries(table, [&](auto* entries, std::size_t size) {
                if (from == allFine())
                    coarsen(mCells.data(), 1, table, entries, size, d);
                else
                    withEntries(mTables[from], [&](const auto* source, std::size_t) {
                        coarsen(source, mTables[from].monomials, table, entries, size, d);
                    });
            });
        }
    }
    mNeedsBuild = false;
}

// The table from source, which has dimension d fine and is otherwise laid out
// as table: the powers of d's coordinate summed by block, then added up over
// the blocks. d is the table's lowest coarse dimension, so its exponent is
// the fastest of the table's and the dimensions below d are fine in both.
template <typename T, typename A>
template <typename Source, typename Entry>
void MomentTables<T, A>::coarsen(const Source* source, std::size_t sourceMonomials,
                                 const Table& table, Entry* entries, std::size_t size,
                                 std::size_t d) {
    std::size_t k = static_cast<std::size_t>(mK);
    std::size_t inner = static_cast<std::size_t>(table.strides[d]) * sourceMonomials;
    std::size_t blocks = static_cast<std::size_t>(mBlocks[d]);
    std::size_t extent = static_cast<std::size_t>(mShape[d]);
    std::size_t outer = size / (inner * k * blocks);
    std::vector<Entry> powers = powersOf<Entry>(0, mShape[d], mK);
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t t = 0; t < extent; ++t) {
            const Source* from = source + (o * extent + t) * inner;
            Entry* into = entries + (o * blocks + t / mBlock) * inner * k;
            const Entry* power = powers.data() + t * k;
            for (std::size_t i = 0; i < inner; ++i) {
                Entry value = fromCell<Entry>(from[i]);
                for (std::size_t a = 0; a < k; ++a) into[i * k + a] += power[a] * value;
            }
        }
        Entry* first = entries + o * blocks * inner * k;
        for (std::size_t b = 1; b < blocks; ++b) {
            Entry* into = first + b * inner * k;
            const Entry* before = into - inner * k;
            for (std::size_t i = 0; i < inner * k; ++i) into[i] += before[i];
        }
    }
}

template <typename T, typename A>
void MomentTables<T, A>::prefixInPlace(Table& table) {
    for (std::size_t d = 0; d < mShape.size(); ++d) {
        std::size_t inner = static_cast<std::size_t>(table.strides[d]);
        std::size_t extent = static_cast<std::size_t>(mShape[d]);
        std::size_t outer = table.entries.size() / (inner * extent);
        for (std::size_t o = 0; o < outer; ++o) {
            A* first = table.entries.data() + o * extent * inner;
            for (std::size_t t = 1; t < extent; ++t) {
                A* into = first + t * inner;
                const A* before = into - inner;
                for (std::size_t i = 0; i < inner; ++i) into[i] += before[i];
            }
        }
    }
}

template <typename T, typename A>
double MomentTables<T, A>::foldCost(const Coordinates& at) const {
    double cost = 0;
    unsigned tables = mBlock == 1 ? 1 : allFine();
    for (unsigned fine = 0; fine < tables; ++fine) {
        double entries = static_cast<double>(mTables[fine].monomials);
        for (std::size_t d = 0; d < mShape.size(); ++d) {
            if (!isFine(fine, d)) entries *= mBlocks[d] - at[d] / mBlock;
        }
        cost += entries;
    }
    return cost;
}

template <typename T, typename A>
void MomentTables<T, A>::change(const Coordinates& coordinates, T old, T value) {
    if (mNeedsBuild) return;
    if (mChangeBy.size() >= kLoggedChanges) {
        mNeedsBuild = true;
        return;
    }
    mChangeAt.insert(mChangeAt.end(), coordinates.begin(), coordinates.end());
    mChangeBy.push_back(fromCell<A>(value) - fromCell<A>(old));
    mFoldCost += foldCost(coordinates);
}

// Adds by to every entry the cell at enters: in each table, the entries at its
// fine coordinates and at every boundary past its block.
template <typename T, typename A>
void MomentTables<T, A>::fold(const int* at, A by) {
    std::size_t n = mShape.size();
    unsigned tables = mBlock == 1 ? 1 : allFine();
    std::vector<A> weights;
    for (unsigned fine = 0; fine < tables; ++fine) {
        Table& table = mTables[fine];
        weightsOf(at, by, ~fine, weights);
        Coordinates first(n), past(n);
        for (std::size_t d = 0; d < n; ++d) {
            first[d] = isFine(fine, d) ? at[d] : at[d] / mBlock;
            past[d] = isFine(fine, d) ? at[d] + 1 : mBlocks[d];
        }
        Coordinates position(first);
        for (;;) {
            unsigned long long group = 0;
            for (std::size_t d = 0; d < n; ++d) group += position[d] * table.strides[d];
            withEntries(table, [&](auto* entries, std::size_t) {
                auto* into = entries + group * table.monomials;
                for (std::size_t m = 0; m < table.monomials; ++m)
                    into[m] += static_cast<std::remove_reference_t<decltype(*into)>>(weights[m]);
            });
            std::size_t d = 0;
            while (d < n && ++position[d] == past[d]) position[d] = first[d], ++d;
            if (d == n) break;
        }
    }
    if (!mCells.empty()) {
        unsigned long long offset = 0;
        for (std::size_t d = n; d-- > 0;) offset = offset * mShape[d] + at[d];
        T& cell = mCells[offset];
        if constexpr (std::is_integral_v<T>)
            cell = static_cast<T>(static_cast<long long>(fromCell<A>(cell) + by));
        else
            cell = static_cast<T>(fromCell<A>(cell) + by);
    }
}

template <typename T, typename A>
std::vector<typename MomentTables<T, A>::Part> MomentTables<T, A>::partsOf(std::size_t d, int lower,
                                                                           int upper) const {
    std::vector<Part> parts;
    int extent = mShape[d];
    int from = lower, to = upper;
    if (lower % mBlock != 0) {
        int down = lower % mBlock, next = std::min(lower - down + mBlock, extent);
        if (next - lower <= down) {
            parts.push_back(Part{true, lower, next, 1});
            from = next;
        } else {
            parts.push_back(Part{true, lower - down, lower, -1});
            from = lower - down;
        }
    }
    if (upper % mBlock != 0 && upper != extent) {
        int down = upper % mBlock, next = std::min(upper - down + mBlock, extent);
        if (down <= next - upper) {
            parts.push_back(Part{true, upper - down, upper, 1});
            to = upper - down;
        } else {
            parts.push_back(Part{true, upper, next, -1});
            to = next;
        }
    }
    if (from != to) parts.push_back(Part{false, boundaryOf(d, from), boundaryOf(d, to), 1});
    return parts;
}

template <typename T, typename A>
void MomentTables<T, A>::sums(const Coordinates& lower, const Coordinates& upper,
                              std::vector<Moment>& sums) {
    std::size_t n = mShape.size();
    if (mChangeBy.size() > mDirectChanges) {
        for (std::size_t c = 0; c < mChangeBy.size(); ++c) fold(&mChangeAt[c * n], mChangeBy[c]);
        mChangeAt.clear();
        mChangeBy.clear();
        mFoldCost = 0;
    }
    std::size_t count = 1;
    for (std::size_t d = 0; d < n; ++d) count *= static_cast<std::size_t>(mK);
    std::vector<A> moments(count, A(0));
    std::vector<std::vector<Part>> parts(n);
    for (std::size_t d = 0; d < n; ++d) parts[d] = partsOf(d, lower[d], upper[d]);
    // Every product of one part per dimension.
    Coordinates choice(n, 0);
    std::vector<const Part*> chosen(n);
    for (;;) {
        unsigned fine = 0;
        int sign = 1;
        for (std::size_t d = 0; d < n; ++d) {
            chosen[d] = &parts[d][static_cast<std::size_t>(choice[d])];
            if (chosen[d]->piece) fine |= 1u << d;
            sign *= chosen[d]->sign;
        }
        const Table& table = mTables[fine];
        if (fine == allFine() && mBlock > 1)
            addProduct(mCells.data(), table, chosen, sign, moments);
        else
            withEntries(table, [&](const auto* entries, std::size_t) {
                addProduct(entries, table, chosen, sign, moments);
            });
        std::size_t d = 0;
        while (d < n && ++choice[d] == static_cast<int>(parts[d].size())) choice[d] = 0, ++d;
        if (d == n) break;
    }
    for (std::size_t c = 0; c < mChangeBy.size(); ++c)
        addChange(&mChangeAt[c * n], mChangeBy[c], lower, upper, moments);
    sums.resize(count);
    for (std::size_t i = 0; i < count; ++i) sums[i] = toMoment<Moment>(moments[i]);
}

// Adds sign times the moments of one product of parts, read from the table of
// its fine dimensions (entries: its entries, or the cells).
template <typename T, typename A>
template <typename Source>
void MomentTables<T, A>::addProduct(const Source* entries, const Table& table,
                                    const std::vector<const Part*>& parts, int sign,
                                    std::vector<A>& moments) const {
    std::size_t n = parts.size();
    std::size_t k = static_cast<std::size_t>(mK);
    std::size_t group = table.monomials;
    Dimensions pieces, coarse;  // the dimensions of each kind
    for (std::size_t d = 0; d < n; ++d) (parts[d]->piece ? pieces : coarse).push_back(d);
    // The corners of the boundaries: offsets and signs, corners on boundary 0
    // left out (nothing lies below it).
    std::vector<unsigned long long>& cornerAt = mScratch.cornerAt;
    std::vector<int>& cornerSign = mScratch.cornerSign;
    cornerAt.clear();
    cornerSign.clear();
    for (unsigned corner = 0; corner < (1u << coarse.size()); ++corner) {
        unsigned long long offset = 0;
        int cornerSigned = 1;
        bool empty = false;
        for (std::size_t c = 0; c < coarse.size(); ++c) {
            const Part& part = *parts[coarse[c]];
            bool upperSide = (corner >> c & 1) != 0;
            int boundary = upperSide ? part.to : part.from;
            if (!upperSide) cornerSigned = -cornerSigned;
            if (boundary == 0) empty = true;
            offset += static_cast<unsigned long long>(boundary - 1) * table.strides[coarse[c]];
        }
        if (empty) continue;
        cornerAt.push_back(offset);
        cornerSign.push_back(cornerSigned);
    }
    if (cornerAt.empty()) return;
    // values[(piece positions, first fastest) * group + m]: the corners' sum
    // at each position of the pieces.
    std::size_t positions = 1;
    for (std::size_t p : pieces)
        positions *= static_cast<std::size_t>(parts[p]->to - parts[p]->from);
    std::vector<A>& values = mScratch.values;
    values.assign(positions * group, A(0));
    // The groups' offsets first, each asked of the memory at once: they lie
    // scattered over the table, and their misses then overlap.
    std::vector<unsigned long long>& bases = mScratch.bases;
    bases.resize(positions);
    int position[kMostDimensions];
    for (std::size_t c = 0; c < pieces.size(); ++c) position[c] = parts[pieces[c]]->from;
    for (std::size_t at = 0; at < positions; ++at) {
        unsigned long long base = 0;
        for (std::size_t c = 0; c < pieces.size(); ++c)
            base += static_cast<unsigned long long>(position[c]) * table.strides[pieces[c]];
        bases[at] = base;
        for (unsigned long long corner : cornerAt) {
            const Source* from = entries + (base + corner) * group;
            for (std::size_t m = 0; m < group * sizeof(Source); m += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(from) + m);
        }
        for (std::size_t c = 0; c < pieces.size(); ++c) {
            if (++position[c] < parts[pieces[c]]->to) break;
            position[c] = parts[pieces[c]]->from;
        }
    }
    for (std::size_t at = 0; at < positions; ++at) {
        unsigned long long base = bases[at];
        A* into = values.data() + at * group;
        for (std::size_t c = 0; c < cornerAt.size(); ++c) {
            const Source* from = entries + (base + cornerAt[c]) * group;
            for (std::size_t m = 0; m < group; ++m) {
                A value = fromCell<A>(from[m]);
                if (cornerSign[c] > 0)
                    into[m] += value;
                else
                    into[m] -= value;
            }
        }
    }
    // Each piece's positions become the powers of its coordinates.
    std::size_t inner = group;
    for (std::size_t c = 0; c < pieces.size(); ++c) {
        const Part& part = *parts[pieces[c]];
        std::size_t length = static_cast<std::size_t>(part.to - part.from);
        std::size_t outer = values.size() / (inner * length);
        std::vector<A>& folded = mScratch.folded;
        folded.resize(outer * k * inner);
        if (mNarrowPowers) {
            powersInto(mScratch.narrowPowers, part.from, part.to - part.from, mK);
            foldPiece(values.data(), mScratch.narrowPowers.data(), outer, length, k, inner,
                      folded.data());
        } else {
            powersInto(mScratch.powers, part.from, part.to - part.from, mK);
            foldPiece(values.data(), mScratch.powers.data(), outer, length, k, inner,
                      folded.data());
        }
        values.swap(folded);
        inner *= k;
    }
    const std::vector<std::uint32_t>& order = mOrder[table.fine];
    if (sign > 0) {
        for (std::size_t i = 0; i < values.size(); ++i) moments[order[i]] += values[i];
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) moments[order[i]] -= values[i];
    }
}

// values[m + group * (piece exponents)] of a product over the table of fine
// is moments[sum of a_d k^d]: the exponents of the coarse dimensions, then
// the pieces', stepped as an odometer whose index follows.
template <typename T, typename A>
std::vector<std::uint32_t> MomentTables<T, A>::orderOf(unsigned fine) const {
    std::size_t n = mShape.size(), k = static_cast<std::size_t>(mK);
    Dimensions digitOf;  // the dimension of each digit
    for (std::size_t d = 0; d < n; ++d)
        if (!isFine(fine, d)) digitOf.push_back(d);
    for (std::size_t d = 0; d < n; ++d)
        if (isFine(fine, d)) digitOf.push_back(d);
    std::size_t placeOf[kMostDimensions];  // k^d
    for (std::size_t d = 0, place = 1; d < n; ++d, place *= k) placeOf[d] = place;
    std::vector<std::uint32_t> order(mMoments);
    std::size_t digits[kMostDimensions] = {};
    std::size_t index = 0;
    for (std::size_t i = 0; i < mMoments; ++i) {
        order[i] = static_cast<std::uint32_t>(index);
        for (std::size_t c = 0; c < n; ++c) {
            std::size_t place = placeOf[digitOf[c]];
            if (++digits[c] < k) {
                index += place;
                break;
            }
            digits[c] = 0;
            index -= (k - 1) * place;
        }
    }
    return order;
}

template <typename T, typename A>
void MomentTables<T, A>::addChange(const int* at, A by, const Coordinates& lower,
                                   const Coordinates& upper, std::vector<A>& moments) const {
    std::size_t n = mShape.size();
    for (std::size_t d = 0; d < n; ++d)
        if (at[d] < lower[d] || at[d] >= upper[d]) return;
    std::vector<A>& weights = mScratch.weights;
    weightsOf(at, by, ~0u, weights);
    for (std::size_t i = 0; i < weights.size(); ++i) moments[i] += weights[i];
}

// weights[a_d0 + k a_d1 + ...] = by times at[d]^a_d over the dimensions d of
// the set, in increasing order.
template <typename T, typename A>
void MomentTables<T, A>::weightsOf(const int* at, A by, unsigned dimensions,
                                   std::vector<A>& weights) const {
    std::size_t k = static_cast<std::size_t>(mK), size = 1;
    weights.assign(1, by);
    for (std::size_t d = 0; d < mShape.size(); ++d) {
        if (!isFine(dimensions, d)) continue;
        weights.resize(size * k);
        A x = static_cast<A>(static_cast<long long>(at[d])), power = 1;
        for (std::size_t a = 1; a < k; ++a) {
            power *= x;
            for (std::size_t i = 0; i < size; ++i) weights[a * size + i] = weights[i] * power;
        }
        size *= k;
    }
}

template <typename T, typename A>
std::size_t MomentTables<T, A>::nbytes() const {
    std::size_t bytes = mCells.capacity() * sizeof(T) + mChangeAt.capacity() * sizeof(int) +
                        mChangeBy.capacity() * sizeof(A);
    for (const Table& table : mTables) {
        bytes +=
            table.entries.capacity() * sizeof(A) + table.narrow.capacity() * sizeof(std::uint64_t);
    }
    return bytes;
}

}  // namespace

namespace {

// A table for every set of fine dimensions, 3^n products of parts a query and
// (degree + 1)^n moments: bounded so that none of them explodes.
void checkDimensions(const std::vector<int>& shape, int degree) {
    check(shape.size() <= (degree == 0 ? 31u : 8u), checks::kIndexDimensions);
}

}  // namespace

template <>
std::unique_ptr<BoxMoments<short>> makeBoxMoments<short>(const std::vector<int>& shape,
                                                         int degree) {
    checkDimensions(shape, degree);
    // The largest moment: every cell -2^15 and every weight the largest power.
    double bits = 15;
    for (int extent : shape)
        bits += std::log2(extent) + degree * std::log2(std::max(extent - 1, 1));
    if (degree == 0) {
        check(bits < 63, checks::kIndexMomentsFit);
        return std::make_unique<MomentTables<short, std::uint64_t>>(shape, degree);
    }
    check(bits < 127, checks::kIndexMomentsFit);
    return std::make_unique<MomentTables<short, unsigned __int128>>(shape, degree);
}

template <>
std::unique_ptr<BoxMoments<float>> makeBoxMoments<float>(const std::vector<int>& shape,
                                                         int degree) {
    checkDimensions(shape, degree);
    return std::make_unique<MomentTables<float, long double>>(shape, degree);
}
