/*
 * Runs a byte-at-a-time state machine over a JPEG to find its last byte. feed drives step, which
 * hands marker codes to code and skips segments by their length. State lives in the object, so the
 * stream may be split anywhere between calls.
 */
#include "tests/support/JpegEndFinder.h"

namespace Tavro {

size_t JpegEndFinder::feed(const uint8_t* data, size_t n) {
    size_t used = 0;
    // The byte that ends the JPEG or proves it bad is counted as used; later calls take nothing.
    while (used < n && mState != State::Done && mState != State::Bad)
        step(data[used++]);
    return used;
}

void JpegEndFinder::step(uint8_t b) {
    switch (mState) {
        case State::Soi0:
            mState = b == 0xFF ? State::Soi1 : State::Bad;
            break;
        case State::Soi1:
            mState = b == 0xD8 ? State::Marker : State::Bad;
            break;
        case State::Marker:
            mState = b == 0xFF ? State::Code : State::Bad;
            break;
        case State::Code:
            code(b);
            break;
        case State::Length0:
            mLeft = size_t(b) << 8;
            mState = State::Length1;
            break;
        case State::Length1:
            mLeft |= b;
            // The length counts its own two bytes: 00 10 leaves 14 to skip. With 00 02 nothing is
            // left, so the segment ends at once.
            if (mLeft < 2) {
                mState = State::Bad;
                break;
            }
            mLeft -= 2;
            mState = State::Segment;
            if (mLeft == 0) segmentEnd();
            break;
        case State::Segment:
            if (--mLeft == 0) segmentEnd();
            break;
        case State::Entropy:
            if (b == 0xFF) mState = State::EntropyFF;
            break;
        case State::EntropyFF:
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
                mState = State::Entropy;
            } else if (b != 0xFF) {
                code(b);
            }
            break;
        case State::Done:
        case State::Bad:
            break;
    }
}

void JpegEndFinder::code(uint8_t b) {
    // Kept for segmentEnd, which must know whether the segment opened a scan.
    mCode = b;
    if (b == 0xFF) return;  // fill byte before a marker
    if (b == 0xD9) {
        mState = State::Done;
    } else if (b == 0x00 || b == 0xD8) {
        mState = State::Bad;
    } else if (b == 0x01 || (b >= 0xD0 && b <= 0xD7)) {
        mState = State::Marker;  // markers without a segment
    } else {
        mState = State::Length0;
    }
}

}  // namespace Tavro
