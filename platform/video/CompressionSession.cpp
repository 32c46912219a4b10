/*
 * Encodes pixel buffers to H.264 with OpenH264 on one worker thread per session and hands each
 * result to the output callback. Callers put retained buffers into a fixed ring under mMutex; run
 * takes them in submission order, opens the codec when first needed, and codeFrame converts,
 * encodes and delivers. mWake tells the worker about work, while mDone tells callers about free
 * slots, finished frames and finished preparation. Once the worker runs, only that thread touches
 * the codec and its planes, so it works on them without the lock. A session ends with release,
 * which stops and joins the worker before the object is deleted.
 */
#include "platform/video/CompressionSession.h"

#include "platform/video/VideoControl.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <wels/codec_api.h>

namespace platform::video {

namespace {

// Largest picture side the session accepts, in pixels.
constexpr int32_t KMaxSide = 16384;
// Smallest side the codec takes, in pixels.
constexpr int32_t KMinCodedSide = 16;

// Rounds up to an even side, since 4:2:0 chroma has half the luma size, and then up to the codec's
// minimum: 1081 becomes 1082, 1080 stays, and 9 becomes 16.
int32_t codedSide(int32_t side) {
    return std::max(KMinCodedSide, (side + 1) & ~1);
}

// High is returned after the switch, so it also serves any value the cases don't name.
EProfileIdc profileIdc(ProfileLevel profile) {
    switch (profile) {
        case ProfileLevel::H264BaselineAutoLevel:
            return PRO_BASELINE;
        case ProfileLevel::H264MainAutoLevel:
            return PRO_MAIN;
        case ProfileLevel::H264HighAutoLevel:
            break;
    }
    return PRO_HIGH;
}

// context is the pair built in encodeFrame: the presentation time first, the key frame request
// second.
void recordFrame(control::Observed& observed, const void* context) {
    const auto* frame = static_cast<const std::pair<MediaTime, bool>*>(context);
    ++observed.framesSubmitted;
    if (frame->second) ++observed.keyFramesForced;
    observed.lastPresentationTime = frame->first;
}

}  // namespace

// Leaves *session null on every failure that has a session pointer to write to. The caller owns
// the session and must end it with release.
Status CompressionSession::create(int32_t width, int32_t height, uint32_t codecType, OutputCallback callback,
                                  void* outputContext, CompressionSession** session) {
    if (!session) return KParameterError;
    *session = nullptr;
    if (codecType != KCodecTypeH264 || !callback || width < 1 || height < 1 || width > KMaxSide ||
        height > KMaxSide)
        return KParameterError;
    Status failure = KNoError;
    // Injected failures are taken only after the arguments pass, so a bad call doesn't use one up.
    if (control::takeFailure(control::Call::SessionCreate, &failure)) return failure;

    auto* made = new CompressionSession(width, height, callback, outputContext);
    // Started only once the constructor has finished, so run never sees a half-built session.
    made->mThread = std::thread([made] { made->run(); });
    control::record([](control::Observed& observed, const void*) { ++observed.sessionsCreated; }, nullptr);
    *session = made;
    return KNoError;
}

CompressionSession::CompressionSession(int32_t width, int32_t height, OutputCallback callback,
                                       void* outputContext)
    : mWidth(width),
      mHeight(height),
      mCodedWidth(codedSide(width)),
      mCodedHeight(codedSide(height)),
      mCallback(callback),
      mOutputContext(outputContext) {
    // The format carries the requested size, not the padded coded size.
    mFormat.width = width;
    mFormat.height = height;
}

CompressionSession::~CompressionSession() {
    // The codec is closed without a lock, which relies on release having joined the worker first.
    if (mCodec) {
        mCodec->Uninitialize();
        WelsDestroySVCEncoder(mCodec);
    }
}

// Stores a setting for the worker to pick up with its next frame or prepare request; the worker
// isn't woken for it. Once the codec is open only the bit rate still reaches it, so the other
// settings have to be made before the first frame or prepare. A value of the wrong kind gives
// KPropertyNotSupported, one out of range KParameterError, and both leave the old setting in
// place.
Status CompressionSession::setProperty(PropertyKey key, const PropertyValue& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInvalid) return KInvalidSessionError;
    switch (key) {
        case PropertyKey::RealTime:
        case PropertyKey::AllowFrameReordering:
            if (value.kind != PropertyValue::Kind::Boolean) return KPropertyNotSupported;
            (key == PropertyKey::RealTime ? mSettings.realTime : mSettings.allowFrameReordering) =
                value.boolean;
            break;
        case PropertyKey::ProfileLevel:
            if (value.kind != PropertyValue::Kind::Profile) return KPropertyNotSupported;
            mSettings.profile = value.profile;
            break;
        case PropertyKey::MaxKeyFrameInterval:
            if (value.kind != PropertyValue::Kind::Number) return KPropertyNotSupported;
            // Zero is allowed for the key frame interval, while the bit rate below must be at
            // least 1.
            if (value.number < 0) return KParameterError;
            mSettings.maxKeyFrameInterval = value.number;
            break;
        case PropertyKey::AverageBitRate:
            if (value.kind != PropertyValue::Kind::Number) return KPropertyNotSupported;
            if (value.number < 1) return KParameterError;
            mSettings.averageBitRate = value.number;
            break;
        default:
            return KPropertyNotSupported;
    }
    mSettingsChanged = true;
    return KNoError;
}

// Has the worker open the codec and blocks until it has, so the first frame doesn't bear that cost
// and a failure is reported here. The request is served before any frames still queued.
Status CompressionSession::prepareToEncodeFrames() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mInvalid) return KInvalidSessionError;
    mPrepareWanted = true;
    mPrepareDone = false;
    mWake.notify_one();
    // Waiting for mInvalid too keeps the caller from hanging when invalidate stops the worker
    // before it serves the request.
    mDone.wait(lock, [this] { return mPrepareDone || mInvalid; });
    return mPrepareDone ? mPrepareStatus : KInvalidSessionError;
}

// Queues the frame and returns without waiting for it to be coded, but blocks while the ring is
// full. KNoError means only that it was accepted; the coding result comes through the callback.
Status CompressionSession::encodeFrame(PixelBuffer* buffer, MediaTime presentationTime,
                                       MediaTime /*duration*/, const FrameProperties* properties,
                                       void* frameContext, uint32_t* infoFlags) {
    if (infoFlags) *infoFlags = 0;
    if (!buffer || !presentationTime.valid) return KParameterError;
    if (buffer->width() != mWidth || buffer->height() != mHeight ||
        buffer->pixelFormat() != KPixelFormat420YpCbCr8BiPlanarFullRange)
        return KParameterError;
    Status failure = KNoError;
    if (control::takeFailure(control::Call::EncodeFrame, &failure)) return failure;

    const bool forceKeyFrame = properties && properties->forceKeyFrame;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [this] { return mQueued < KQueueCapacity || mInvalid; });
        if (mInvalid) return KInvalidSessionError;
        // The queue holds its own reference, so the caller may release the buffer after this
        // returns. run drops it after coding, or invalidate does for a frame that never started.
        buffer->retain();
        // The first free slot follows the queued ones, wrapping at the end: with a capacity of 4,
        // head 3 and 2 queued, it is (3 + 2) % 4 = 1.
        Pending& slot = mQueue[(mHead + mQueued) % KQueueCapacity];
        slot = Pending{buffer, presentationTime, forceKeyFrame, frameContext, ++mSubmitted};
        ++mQueued;
        mWake.notify_one();
    }
    const std::pair<MediaTime, bool> frame{presentationTime, forceKeyFrame};
    control::record(recordFrame, &frame);
    return KNoError;
}

// An invalid time waits for everything submitted before the call. It must not be called from the
// output callback to wait for that same frame, because mCompleted rises only after the callback
// returns.
Status CompressionSession::completeFrames(MediaTime completeUntil) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mInvalid) return KInvalidSessionError;
    uint64_t target = mSubmitted;
    if (completeUntil.valid) {
        // Frames are coded in submission order: wait for the last queued one
        // that is due.
        target = mCompleted;
        for (size_t i = 0; i < mQueued; ++i) {
            const Pending& pending = mQueue[(mHead + i) % KQueueCapacity];
            // Keeps the last match, not the highest time. With sequences 5, 6 and 7 at times 100,
            // 200 and 300 and a limit of 200, the target is 6, and reaching it means 5 is done as
            // well.
            if (pending.time.lessOrEqual(completeUntil)) target = pending.sequence;
        }
    }
    mDone.wait(lock, [this, target] { return mCompleted >= target || mInvalid; });
    return mInvalid ? KInvalidSessionError : KNoError;
}

// Stops the session for good: later calls get KInvalidSessionError and blocked ones are woken to
// return it. Frames not yet started are dropped without a callback. It must not run on the output
// callback's thread, since the worker can't join itself.
void CompressionSession::invalidate() {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mInvalid) return;
        mInvalid = true;
        // Drop what has not started; the frame being coded finishes.
        const size_t first = mBusy ? 1 : 0;
        for (size_t i = first; i < mQueued; ++i)
            mQueue[(mHead + i) % KQueueCapacity].buffer->release();
        mQueued = first;
        mStopping = true;
        mWake.notify_one();
        mDone.notify_all();
    }
    // Joined outside the lock, because the worker needs mMutex to finish its frame and see
    // mStopping.
    if (mThread.joinable()) mThread.join();
}

void CompressionSession::release() {
    invalidate();
    delete this;
}

// The worker's loop. It holds mMutex while it reads or changes the queue and the flags, and lets
// go of it for codec work and the callback, so callers can go on queueing meanwhile.
void CompressionSession::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || mPrepareWanted || mQueued > 0; });
        // Checked before other work, so stopping wins over a pending prepare or queued frames.
        if (mStopping) return;
        // A copy taken under the lock, so a setProperty call during coding can't change values
        // halfway; it raises mSettingsChanged again for the next round.
        const Settings settings = mSettings;
        const bool changed = std::exchange(mSettingsChanged, false);
        if (mPrepareWanted) {
            mPrepareWanted = false;
            lock.unlock();
            const Status status = startCodec(settings);
            // Does nothing if the codec was just opened with these settings; for one already open
            // it passes on a new bit rate.
            if (changed) applyLiveSettings(settings);
            lock.lock();
            mPrepareStatus = status;
            mPrepareDone = true;
            mDone.notify_all();
            continue;
        }
        // The slot stays counted in mQueued until the frame is done, so encodeFrame can't reuse it
        // and invalidate can tell it apart by mBusy.
        const Pending frame = mQueue[mHead];
        mBusy = true;
        lock.unlock();
        if (changed) applyLiveSettings(settings);
        // The status isn't needed here: if opening fails, mCodec stays null and codeFrame reports
        // an error for this frame. The next frame tries again.
        if (!mCodec) startCodec(settings);
        codeFrame(frame);
        frame.buffer->release();
        lock.lock();
        mBusy = false;
        mHead = (mHead + 1) % KQueueCapacity;
        --mQueued;
        ++mCompleted;
        // Wakes all waiters, since encodeFrame may be waiting for a slot and completeFrames for
        // this count.
        mDone.notify_all();
    }
}

// Opens the codec once; later calls return at once, whatever the settings. mCodec is set only
// after initialization succeeds, so a non-null mCodec is ready to encode.
Status CompressionSession::startCodec(const Settings& settings) {
    if (mCodec) return KNoError;
    ISVCEncoder* codec = nullptr;
    if (WelsCreateSVCEncoder(&codec) != 0 || !codec) return KAllocationError;
    int traceLevel = WELS_LOG_QUIET;
    codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);

    // The Baseline profile has no CABAC entropy coding, so it uses CAVLC; Main and High use CABAC.
    const bool cabac = settings.profile != ProfileLevel::H264BaselineAutoLevel;
    SEncParamExt param;
    codec->GetDefaultParams(&param);
    param.iUsageType = settings.realTime ? CAMERA_VIDEO_REAL_TIME : CAMERA_VIDEO_NON_REAL_TIME;
    param.iPicWidth = mCodedWidth;
    param.iPicHeight = mCodedHeight;
    param.iTargetBitrate = settings.averageBitRate;
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = mFrameRate;
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    // Every submitted frame comes out; key frames only where asked for.
    param.bEnableFrameSkip = false;
    param.bEnableSceneChangeDetect = false;
    param.uiIntraPeriod = uint32_t(settings.maxKeyFrameInterval);
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.iNumRefFrame = 1;
    param.iEntropyCodingModeFlag = cabac ? 1 : 0;
    param.iMultipleThreadIdc = 1;
    // The single spatial layer repeats the picture's size, frame rate and bit rate, and alone
    // carries the profile and slice mode.
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = mCodedWidth;
    layer.iVideoHeight = mCodedHeight;
    layer.fFrameRate = mFrameRate;
    layer.iSpatialBitrate = settings.averageBitRate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = profileIdc(settings.profile);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (codec->InitializeExt(&param) != 0) {
        // A codec that failed to initialize is destroyed here, as the destructor frees only what
        // mCodec holds.
        WelsDestroySVCEncoder(codec);
        return KEncoderError;
    }
    int format = videoFormatI420;
    codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    mCodec = codec;
    mCodecSettings = settings;
    control::record(
        [](control::Observed& observed, const void* context) {
            const auto* s = static_cast<const Settings*>(context);
            observed.realTime = s->realTime;
            observed.allowFrameReordering = s->allowFrameReordering;
            observed.profileLevel = int32_t(s->profile);
            observed.maxKeyFrameInterval = s->maxKeyFrameInterval;
            observed.averageBitRate = s->averageBitRate;
        },
        &settings);
    return KNoError;
}

// Passes a changed bit rate to an open codec. Before the codec exists there is nothing to do,
// because startCodec takes the full settings.
void CompressionSession::applyLiveSettings(const Settings& settings) {
    if (!mCodec || settings.averageBitRate == mCodecSettings.averageBitRate) return;
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = settings.averageBitRate;
    mCodec->SetOption(ENCODER_OPTION_BITRATE, &rate);
    // Remembered so the same rate isn't sent again when another property changes.
    mCodecSettings.averageBitRate = settings.averageBitRate;
    const int32_t bitRate = settings.averageBitRate;
    control::record(
        [](control::Observed& observed, const void* context) {
            observed.averageBitRate = *static_cast<const int32_t*>(context);
        },
        &bitRate);
}

// Needs an open codec, which codeFrame has checked. Times 0/600 and 20/600 are 1/30 s apart and
// give 30 frames a second; each time is divided by its own timescale, so the two may differ. Equal
// or backward times leave the rate as it was.
void CompressionSession::adjustFrameRate(MediaTime time) {
    // The rate control spends its budget per frame: follow the spacing of the
    // presentation times.
    if (mLastTime.valid && time.valid) {
        const double seconds =
            double(time.value) / time.timescale - double(mLastTime.value) / mLastTime.timescale;
        if (seconds > 0) {
            // The clamp keeps long pauses and tiny gaps from giving the rate control extreme
            // values, and the half-frame margin below ignores small jitter.
            const float rate = float(std::clamp(1.0 / seconds, 1.0, 240.0));
            if (rate > mFrameRate + 0.5f || rate < mFrameRate - 0.5f) {
                mFrameRate = rate;
                mCodec->SetOption(ENCODER_OPTION_FRAME_RATE, &mFrameRate);
            }
        }
    }
    mLastTime = time;
}

// Turns the buffer's two planes into the three I420 planes the codec reads, padding them if the
// coded size is larger. On success an unpadded buffer is still locked and codeFrame must unlock it
// after encoding; a padded one has been copied and is already unlocked.
bool CompressionSession::fillPlanes(PixelBuffer* buffer) {
    if (buffer->lockBaseAddress() != KNoError) return false;
    const uint8_t* luma = buffer->baseAddressOfPlane(0);
    const uint8_t* chroma = buffer->baseAddressOfPlane(1);
    const size_t lumaRow = buffer->bytesPerRowOfPlane(0);
    const size_t chromaRow = buffer->bytesPerRowOfPlane(1);
    const size_t chromaWidth = buffer->widthOfPlane(1);
    const size_t chromaHeight = buffer->heightOfPlane(1);
    const size_t codedChromaWidth = size_t(mCodedWidth) / 2;
    const size_t codedChromaHeight = size_t(mCodedHeight) / 2;

    if (mCodedWidth != mWidth || mCodedHeight != mHeight) {
        // Pad: repeat the last column and row up to the coded size.
        mPlanes[0].resize(size_t(mCodedWidth) * size_t(mCodedHeight));
        for (int32_t y = 0; y < mCodedHeight; ++y) {
            // Rows past the picture read its last row: at height 1081, coded as 1082, row 1081
            // repeats row 1080.
            const uint8_t* src = luma + size_t(std::min(y, mHeight - 1)) * lumaRow;
            uint8_t* dst = mPlanes[0].data() + size_t(y) * size_t(mCodedWidth);
            std::memcpy(dst, src, size_t(mWidth));
            std::memset(dst + mWidth, src[mWidth - 1], size_t(mCodedWidth - mWidth));
        }
    }
    mPlanes[1].resize(codedChromaWidth * codedChromaHeight);
    mPlanes[2].resize(codedChromaWidth * codedChromaHeight);
    for (size_t y = 0; y < codedChromaHeight; ++y) {
        const uint8_t* src = chroma + std::min(y, chromaHeight - 1) * chromaRow;
        uint8_t* u = mPlanes[1].data() + y * codedChromaWidth;
        uint8_t* v = mPlanes[2].data() + y * codedChromaWidth;
        for (size_t x = 0; x < codedChromaWidth; ++x) {
            // Chroma is stored as interleaved pairs, so column x starts at byte 2x, first byte to
            // U and second to V. Columns past the plane's width repeat its last pair.
            const size_t sx = std::min(x, chromaWidth - 1) * 2;
            u[x] = src[sx];
            v[x] = src[sx + 1];
        }
    }
    if (mCodedWidth == mWidth && mCodedHeight == mHeight) {
        // The luma plane is read in place while the buffer stays locked.
        return true;
    }
    buffer->unlockBaseAddress();
    return true;
}

void CompressionSession::splitUnit(const uint8_t* bytes, size_t length, bool* foundSets) {
    // One Annex B unit in: its start code dropped, a parameter set goes to
    // the format description, any other unit to the block buffer behind its
    // 4-byte big-endian length.
    size_t code = 0;
    if (length >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1)
        code = 4;
    else if (length >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1)
        code = 3;
    // A unit with nothing after its start code is skipped, which also makes reading unit[0] below
    // valid.
    if (length <= code) return;
    const uint8_t* unit = bytes + code;
    const size_t size = length - code;
    // The low five bits of the first byte are the H.264 unit type, 7 for a sequence and 8 for a
    // picture parameter set: 0x67 gives 7, 0x65 gives 5.
    const uint8_t type = unit[0] & 0x1F;
    if (type == 7 || type == 8) {
        // mSets grows when needed but isn't cleared between frames, so its storage is reused;
        // mSetCount says how many entries belong to this frame.
        if (mSets.size() <= mSetCount) mSets.resize(mSetCount + 1);
        mSets[mSetCount++].assign(unit, unit + size);
        *foundSets = true;
        return;
    }
    // A unit of 300 bytes gets the prefix 00 00 01 2C.
    const uint8_t prefix[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    mBlock.bytes.insert(mBlock.bytes.end(), prefix, prefix + 4);
    mBlock.bytes.insert(mBlock.bytes.end(), unit, unit + size);
}

// Ends in one callback for each frame run takes, whether it was coded, dropped or failed. The
// sample is non-null only for a coded frame.
void CompressionSession::codeFrame(const Pending& frame) {
    Status status = KNoError;
    uint32_t flags = 0;
    const SampleBuffer* sample = nullptr;

    Status injected = KNoError;
    if (control::takeFailure(control::Call::Output, &injected)) {
        // The frame never reaches the codec: dropped (status 0) or failed.
        status = injected;
        if (status == KNoError) flags |= KEncodeInfoFrameDropped;
    } else if (!mCodec) {
        status = KEncoderError;
    } else if (!fillPlanes(frame.buffer)) {
        status = KParameterError;
    } else {
        adjustFrameRate(frame.time);
        const bool padded = mCodedWidth != mWidth || mCodedHeight != mHeight;
        SSourcePicture picture{};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = mCodedWidth;
        picture.iPicHeight = mCodedHeight;
        // An unpadded luma plane is read straight from the buffer, so its own row size applies,
        // which may exceed the width. The chroma planes are tightly packed copies in both cases.
        picture.iStride[0] = padded ? mCodedWidth : int(frame.buffer->bytesPerRowOfPlane(0));
        picture.iStride[1] = picture.iStride[2] = mCodedWidth / 2;
        picture.pData[0] = padded ? mPlanes[0].data() : frame.buffer->baseAddressOfPlane(0);
        picture.pData[1] = mPlanes[1].data();
        picture.pData[2] = mPlanes[2].data();
        picture.uiTimeStamp = frame.time.milliseconds();
        if (frame.forceKeyFrame) mCodec->ForceIntraFrame(true);

        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        const int result = mCodec->EncodeFrame(&picture, &info);
        // Luma is read in place during EncodeFrame, so the lock fillPlanes left on an unpadded
        // buffer can end only now, and must end whatever the result.
        if (!padded) frame.buffer->unlockBaseAddress();

        if (result != cmResultSuccess) {
            status = KEncoderError;
        } else if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
            flags |= KEncodeInfoFrameDropped;
        } else {
            mBlock.bytes.clear();
            mSetCount = 0;
            bool foundSets = false;
            for (int l = 0; l < info.iLayerNum; ++l) {
                const SLayerBSInfo& layerInfo = info.sLayerInfo[l];
                const uint8_t* unit = layerInfo.pBsBuf;
                for (int n = 0; n < layerInfo.iNalCount; ++n) {
                    // The units of a layer lie back to back in its buffer, and each length
                    // includes the start code, so adding it leads to the next unit.
                    const size_t length = size_t(layerInfo.pNalLengthInByte[n]);
                    splitUnit(unit, length, &foundSets);
                    unit += length;
                }
            }
            // Frames without parameter sets keep the format from the last frame that had them.
            if (foundSets) mFormat.assign(mSets, mSetCount);
            // mSample is one member refilled for each coded frame, so what the callback receives
            // holds only until the next one is coded.
            mSample.fill(&mFormat, &mBlock, info.eFrameType == videoFrameTypeIDR, frame.time);
            sample = &mSample;
        }
    }
    // Called on the worker thread without mMutex held, so the callback may call setProperty;
    // coding of later frames waits until it returns.
    mCallback(mOutputContext, frame.frameContext, status, flags, sample);
}

}  // namespace platform::video
