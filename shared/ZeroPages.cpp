/*
 * Owns a private anonymous mapping, which the system hands out zero-filled, and unmaps it on
 * destruction; a move passes the range on and leaves the source empty.
 */
#include "shared/ZeroPages.h"

#include <sys/mman.h>
#include <utility>

namespace Tavro {

ZeroPages::ZeroPages(size_t bytes) {
    // mmap rejects a zero length, so an empty object has no mapping to release.
    if (bytes == 0) return;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mData = p;
    mBytes = bytes;
}

ZeroPages::~ZeroPages() {
    release();
}

ZeroPages::ZeroPages(ZeroPages&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)), mBytes(std::exchange(other.mBytes, 0)) {}

ZeroPages& ZeroPages::operator=(ZeroPages&& other) noexcept {
    if (this != &other) {
        // The old range must be unmapped before its pointer is overwritten, or it would leak.
        release();
        mData = std::exchange(other.mData, nullptr);
        mBytes = std::exchange(other.mBytes, 0);
    }
    return *this;
}

void ZeroPages::release() {
    if (mData) ::munmap(mData, mBytes);
    mData = nullptr;
    mBytes = 0;
}

}  // namespace Tavro
