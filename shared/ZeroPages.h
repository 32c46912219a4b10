#pragma once
// Zero-filled memory that becomes resident only page by page, as it is first
// written: a private anonymous mapping of its own. For buffers that are
// allocated once, so that the code using them never allocates, but that an
// idle program may never fill (the microphone's rings, which fill only while
// a stream runs): a zero-filled vector of the same size writes every byte at
// once and keeps all of it resident for the life of the program. Pages that
// are only read stay free too.
//
// ZeroArray<T> holds count such T, all bytes zero. T must be a plain
// aggregate of numbers and arrays whose all-zero bytes are its initial value
// (it is never constructed or destroyed).
//
// Threads: owning objects, like a vector; the memory is the caller's to guard.

#include <cstddef>
#include <new>
#include <type_traits>

namespace Tavro {

class ZeroPages {
public:
    ZeroPages() = default;
    // bytes of zeros (none for 0); throws std::bad_alloc when the system
    // gives no mapping, as a vector of that size would.
    explicit ZeroPages(size_t bytes);
    ~ZeroPages();
    ZeroPages(ZeroPages&& other) noexcept;
    ZeroPages& operator=(ZeroPages&& other) noexcept;
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;

    void* data() const { return mData; }
    size_t size() const { return mBytes; }

private:
    void release();

    void* mData = nullptr;
    size_t mBytes = 0;
};

template <typename T>
class ZeroArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "ZeroArray holds plain values only");

public:
    explicit ZeroArray(size_t count) : mPages(count * sizeof(T)), mCount(count) {}

    size_t size() const { return mCount; }
    T* data() { return std::launder(static_cast<T*>(mPages.data())); }
    const T* data() const { return std::launder(static_cast<const T*>(mPages.data())); }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

private:
    ZeroPages mPages;
    size_t mCount;
};

}  // namespace Tavro
