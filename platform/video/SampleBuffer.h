#pragma once
// An encoded frame as the compression session delivers it: the coded units
// each preceded by a 4-byte big-endian length (no start codes), the frame's
// sample attachments (a non-key frame carries the NotSync key), and a format
// description holding the H.264 parameter sets.
//
// Threads: the compression session fills a sample buffer on its compression
// thread and hands it to the output callback on that thread; the sample is
// valid only until the callback returns.

#include "platform/video/VideoTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::video {

// The keys a sample attachments dictionary can hold.
enum class AttachmentKey : uint32_t {
    NotSync = 1u << 0,          // the frame depends on earlier frames (not a key frame)
    DependsOnOthers = 1u << 1,  // same meaning, kept beside NotSync as a decoder hint
};

class AttachmentDictionary {
public:
    bool contains(AttachmentKey key) const { return (mKeys & uint32_t(key)) != 0; }
    void set(AttachmentKey key) { mKeys |= uint32_t(key); }
    void clear() { mKeys = 0; }

private:
    uint32_t mKeys = 0;
};

class FormatDescription {
public:
    // Parameter set `index` of the stream (sequence sets first, then picture
    // sets), without start code. Any output may be null: `count` gets the
    // number of sets, `nalHeaderLength` the unit length size (4). Returns
    // KParameterError when index is out of range (count is still set).
    Status h264ParameterSetAtIndex(size_t index, const uint8_t** bytes, size_t* size, size_t* count,
                                   int* nalHeaderLength) const;

    // Used by the compression session.
    void assign(const std::vector<std::vector<uint8_t>>& sets, size_t count);
    int32_t width = 0;  // coded picture size
    int32_t height = 0;

private:
    std::vector<std::vector<uint8_t>> mSets;  // capacity kept between frames
    size_t mCount = 0;
};

class BlockBuffer {
public:
    // The bytes from `offset`: `lengthAtOffset` contiguous bytes there and
    // `totalLength` in the whole buffer (any output may be null).
    // KParameterError when offset is past the end.
    Status dataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength,
                       const uint8_t** data) const;

    std::vector<uint8_t> bytes;  // filled by the compression session; capacity kept
};

class SampleBuffer {
public:
    bool dataIsReady() const { return mReady; }
    // Null when the sample has no attachments array.
    const std::vector<AttachmentDictionary>* sampleAttachmentsArray() const {
        return mHasAttachments ? &mAttachments : nullptr;
    }
    const FormatDescription* formatDescription() const { return mFormat; }
    const BlockBuffer* dataBuffer() const { return mData; }
    MediaTime presentationTimeStamp() const { return mPresentationTime; }

    // Used by the compression session to fill the sample.
    void fill(const FormatDescription* format, const BlockBuffer* data, bool keyFrame, MediaTime time);

private:
    bool mReady = false;
    bool mHasAttachments = false;
    std::vector<AttachmentDictionary> mAttachments;
    const FormatDescription* mFormat = nullptr;
    const BlockBuffer* mData = nullptr;
    MediaTime mPresentationTime;
};

}  // namespace platform::video
