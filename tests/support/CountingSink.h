#pragma once
// An output that keeps only a count of the bytes it is given, so that
// allocation checks and benchmarks see the encoder's own work alone.
// Header-only: benchmarks include it without the test support library.
// Threads: one thread at a time, like any IBuffer.

#include "engine/link/IBuffer.h"

namespace Tavro {

class CountingSink final : public IBuffer {
public:
    using IBuffer::operator<<;
    IBuffer& operator<<(unsigned char) override { return add(1); }
    IBuffer& operator<<(signed char) override { return add(1); }
    IBuffer& operator<<(unsigned short) override { return add(2); }
    IBuffer& operator<<(short) override { return add(2); }
    IBuffer& operator<<(unsigned int) override { return add(4); }
    IBuffer& operator<<(int) override { return add(4); }
    IBuffer& operator<<(unsigned long long) override { return add(8); }
    IBuffer& operator<<(long long) override { return add(8); }
    int writeRawData(const char*, int count) override {
        if (count <= 0) return 0;
        mBytes += count;
        return count;
    }
    void flush() override {}
    long long bufferedBytes() const override { return 0; }
    long long length() const override { return mBytes; }
    bool isConnected() const override { return true; }

private:
    IBuffer& add(long long bytes) {
        mBytes += bytes;
        return *this;
    }
    long long mBytes = 0;  // every byte given so far
};

}  // namespace Tavro
