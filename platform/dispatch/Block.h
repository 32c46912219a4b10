#pragma once
// A unit of work for a dispatch queue: a move-only callable taking nothing
// and returning nothing. Callables of up to KInlineBytes are kept inside the
// block, so queuing a lambda that captures a few pointers (a weak core, a
// frame number) allocates nothing; larger ones go to the heap.
//
// Threads: a block is owned by one thread at a time (the one that queues it,
// then the one that runs it).

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::dispatch {

class Block {
public:
    static constexpr size_t KInlineBytes = 64;

    Block() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Block>>>
    Block(F&& f) {  // NOLINT: implicit, as std::function
        using Fn = std::decay_t<F>;
        if constexpr (sizeof(Fn) <= KInlineBytes && alignof(Fn) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Fn>) {
            new (mStorage) Fn(std::forward<F>(f));
            mOps = &inlineOps<Fn>;
        } else {
            *reinterpret_cast<Fn**>(mStorage) = new Fn(std::forward<F>(f));
            mOps = &heapOps<Fn>;
        }
    }
    Block(Block&& other) noexcept { takeFrom(other); }
    Block& operator=(Block&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { reset(); }

    explicit operator bool() const { return mOps != nullptr; }
    void operator()() { mOps->invoke(mStorage); }
    void reset() {
        if (mOps) {
            mOps->destroy(mStorage);
            mOps = nullptr;
        }
    }

private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*move)(void* to, void* from);  // leaves `from` destroyed
        void (*destroy)(void* storage);
    };

    template <class Fn>
    static constexpr Ops inlineOps = {
        [](void* s) { (*static_cast<Fn*>(s))(); },
        [](void* to, void* from) {
            new (to) Fn(std::move(*static_cast<Fn*>(from)));
            static_cast<Fn*>(from)->~Fn();
        },
        [](void* s) { static_cast<Fn*>(s)->~Fn(); },
    };
    template <class Fn>
    static constexpr Ops heapOps = {
        [](void* s) { (**static_cast<Fn**>(s))(); },
        [](void* to, void* from) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
        [](void* s) { delete *static_cast<Fn**>(s); },
    };

    void takeFrom(Block& other) {
        if (other.mOps) {
            other.mOps->move(mStorage, other.mStorage);
            mOps = std::exchange(other.mOps, nullptr);
        }
    }

    alignas(std::max_align_t) unsigned char mStorage[KInlineBytes];
    const Ops* mOps = nullptr;
};

}  // namespace platform::dispatch
