#pragma once
// Reference counting of the compute objects: every object starts with one
// reference, held by the Ref that the creating call returns; copying a Ref
// adds one, destroying it drops one, and the last drop frees the object (or
// returns it to its pool, for the objects made once per frame).
//
// Threads: references may be taken and dropped on any thread.

#include <atomic>
#include <cstddef>
#include <utility>

namespace platform::metal {

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void retain() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) lastReleased();
    }
    // Drops one reference unless it is the last; true when it was dropped.
    bool releaseUnlessLast() {
        int refs = mRefs.load(std::memory_order_relaxed);
        while (refs > 1) {
            if (mRefs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

protected:
    virtual ~Object() = default;
    // Called once the count reaches zero; frees the object unless a pool
    // takes it back (which then sets the count to 1 again on reuse).
    virtual void lastReleased() { delete this; }
    void resetReferences() { mRefs.store(1, std::memory_order_relaxed); }

private:
    std::atomic<int> mRefs{1};
};

// One reference to T (or none). Empty Refs stand for the system's nil.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes over the reference the caller holds (a new object's first one).
    static Ref adopt(T* object) {
        Ref ref;
        ref.mObject = object;
        return ref;
    }
    // Takes a new reference to object.
    static Ref retain(T* object) {
        if (object) object->retain();
        return adopt(object);
    }
    Ref(const Ref& other) : mObject(other.mObject) {
        if (mObject) mObject->retain();
    }
    template <class U>
    Ref(const Ref<U>& other) : mObject(other.get()) {
        if (mObject) mObject->retain();
    }
    Ref(Ref&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(mObject, other.mObject);
        return *this;
    }
    ~Ref() {
        if (mObject) mObject->release();
    }

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.mObject == b.mObject; }

private:
    T* mObject = nullptr;
};

}  // namespace platform::metal
