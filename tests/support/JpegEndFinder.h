#pragma once
// Finds where one JPEG ends in a byte stream that carries no length (a JPEG
// rectangle outside the tablet's own mode): walks the marker segments, and in
// entropy-coded data treats 0xFF followed by a stuffed 0x00 or a restart
// marker as data, up to the end-of-image marker. Test thread only.

#include <cstddef>
#include <cstdint>

namespace Tavro {

class JpegEndFinder {
public:
    // Takes the next bytes of the stream; returns how many of them belong to
    // the JPEG (fewer than n only once the end marker has been taken or the
    // stream turned out not to be a JPEG).
    size_t feed(const uint8_t* data, size_t n);
    bool done() const { return mState == State::Done; }
    bool bad() const { return mState == State::Bad; }

private:
    enum class State { Soi0, Soi1, Marker, Code, Length0, Length1, Segment, Entropy, EntropyFF, Done, Bad };

    void step(uint8_t b);
    void code(uint8_t b);
    // After a start-of-scan header come the scan's entropy-coded bytes.
    void segmentEnd() { mState = mCode == 0xDA ? State::Entropy : State::Marker; }

    State mState = State::Soi0;
    uint8_t mCode = 0;
    size_t mLeft = 0;
};

}  // namespace Tavro
