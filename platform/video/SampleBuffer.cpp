/*
 * Stores and exposes the parts of an encoded frame. The accessors return addresses into vectors
 * owned here, and fill keeps the format and data pointers without copying, so both objects must
 * outlive the sample's use.
 */
#include "platform/video/SampleBuffer.h"

namespace platform::video {

Status FormatDescription::h264ParameterSetAtIndex(size_t index, const uint8_t** bytes, size_t* size,
                                                  size_t* count, int* nalHeaderLength) const {
    if (count) *count = mCount;
    if (nalHeaderLength) *nalHeaderLength = 4;
    if (index >= mCount) return KParameterError;
    if (bytes) *bytes = mSets[index].data();
    if (size) *size = mSets[index].size();
    return KNoError;
}

void FormatDescription::assign(const std::vector<std::vector<uint8_t>>& sets, size_t count) {
    // Storage never shrinks here: after three sets and then two, mSets still holds three and
    // mCount makes index 2 out of range.
    if (mSets.size() < count) mSets.resize(count);
    for (size_t i = 0; i < count; ++i)
        mSets[i].assign(sets[i].begin(), sets[i].end());
    mCount = count;
}

Status BlockBuffer::dataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength,
                                const uint8_t** data) const {
    if (totalLength) *totalLength = bytes.size();
    // An offset equal to the size passes and gives length 0 with an end pointer that must not be
    // read.
    if (offset > bytes.size()) return KParameterError;
    if (lengthAtOffset) *lengthAtOffset = bytes.size() - offset;
    if (data) *data = bytes.data() + offset;
    return KNoError;
}

void SampleBuffer::fill(const FormatDescription* format, const BlockBuffer* data, bool keyFrame,
                        MediaTime time) {
    mReady = true;
    mFormat = format;
    mData = data;
    mPresentationTime = time;
    // One dictionary per sample; a key frame's is empty.
    mHasAttachments = true;
    mAttachments.resize(1);
    mAttachments[0].clear();
    if (!keyFrame) {
        mAttachments[0].set(AttachmentKey::NotSync);
        mAttachments[0].set(AttachmentKey::DependsOnOthers);
    }
}

}  // namespace platform::video
