#pragma once
// The base of one client session: what the wire session, frame intake and
// the update writer share (the session's place on the frame bus, the client's
// pixel format and encodings, the encoder store, the colour converter, the
// owed update request) and the inbox through which other threads hand work to
// the session thread.
#include "engine/frame/Color.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/Format.h"
#include "engine/frame/FrameBus.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"
#include "shared/LogLimiter.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Tavro {

// Thread: one session thread runs everything here except post(), which any
// thread may call. Fields are public because the session's parts (wire
// session, frame intake, update writer, cursor preparation) share them.
class IProtocol : public QObject {
    Q_OBJECT
public:
    // What the session owes the client; the loop owes pixels when
    // frameImageHeld is set together with any of the other three.
    struct PixelDebt {
        uint8_t wholeScreenOwed = 0;       // fullRefreshPending
        uint8_t damagePending = 0;         // pendingRegion or pendingMoves hold something
        uint8_t fullRefreshRequested = 0;  // a non-incremental request is outstanding
        uint8_t frameImageHeld = 0;        // frameImage has pixels and a non-zero size
        bool owesPixels() const {
            return frameImageHeld && (wholeScreenOwed || damagePending || fullRefreshRequested);
        }
    };

    // The format frames arrive in and the session advertises by default.
    static constexpr Format KServerFormat = KCaptureFormat;
    // Merge allowance of update regions, in percent, for current and legacy clients.
    static constexpr int32_t KMergeWastePercent = 35;
    static constexpr int32_t KLegacyMergeWastePercent = 60;

    // frameBus may be null: capture activation and frame waits then do
    // nothing. With a bus the reader is attached at once.
    explicit IProtocol(FrameBus* frameBus, QObject* parent = nullptr);
    // Detaches from the bus and drops the held frame before the members go.
    ~IProtocol() override;

    // Queues work for the session thread; it runs at the next drain, which
    // the post brings forward by ending the session's idle wait. An empty
    // function is dropped. Any thread.
    void post(std::function<void()> work);
    // Ends the session thread's idle wait now (or its next one at once).
    // Any thread.
    void wake();
    // Runs every queued function, oldest first, without holding the lock;
    // work posted meanwhile waits for the next drain.
    void drainInbox();
    // Turns frame intake on (attach, owe a whole update, encoders forget the
    // client) or off (detach, drop the frame and every pending change).
    void setCaptureActive(bool active);
    // Chooses the rectangle encoding from clientEncodings and notes what the
    // client supports; applies the JPEG quality; writes the encoding lines.
    void setEncoder();
    // Records a FramebufferUpdateRequest.
    void noteRequest(uint8_t incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
    PixelDebt pixelDebt() const;
    // Brings rect of source into target in the client's format, with the
    // colour effects. Sizes target to the source in clientFormat when needed.
    void setupColorConversion(const Image* source, Image* target, const Rect& rect);
    // Whether the client's pixels need colourConverter from source format:
    // the formats differ, or the forced colour depth reduces the client's
    // format (the client then gets the reduced colours in its own format).
    bool needsConversion(const Format& source) const;
    // colourConverter set up from source format into clientFormat, with the
    // forced colour depth; false when it refuses the pair.
    bool prepareConverter(const Format& source);
    // Writes one FramebufferUpdate of the given regions.
    virtual void sendVideo(std::vector<Rect>& regions) = 0;

    // ---- Frame intake and update regions (the update path) --------------
    // Takes the newest frame from the bus into heldFrame/frameImage and folds
    // its damage and moves into pendingRegion/pendingMoves. True when a
    // newer frame was taken.
    bool takeFrame();
    // Fills out with the rectangles of the next update.
    void buildUpdateRegions(std::vector<Rect>& out, bool incremental);
    // A per-thread rectangle list, emptied, for one update's regions.
    static std::vector<Rect>& cleanupVector();
    // Empties list; storage grown beyond KKeepRects x 2 rectangles is given
    // back and room for KKeepRects is kept.
    static void cleanupVector(std::vector<Rect>& list);
    static constexpr size_t KKeepRects = 256;
    // Rectangles an incremental update's region list is capped to.
    static constexpr size_t KMaxUpdateRects = 100;
    // The client accepts pointer position rectangles.
    bool supportsPointerPos() const;
    ScreenMoves pendingMoves;      // screen moves not yet sent
    int64_t pendingSinceNs = 0;    // when the pending damage first appeared; 0 none
    FrameBus::Update takenUpdate;  // the update last taken from the bus (its frame is heldFrame)
    // ---- end of the update path's frame-intake state --------------------

    // ---- Cursor preparation state (shared with the engine's cursor pass) --
    struct PreparedCursor {
        int32_t width = -1, height = -1;  // last cursor prepared; -1 none
        int32_t hotX = -1, hotY = -1;
        uint64_t identity = 0;
        int32_t alphaSize = 0;  // prepared alpha cursor bytes
        bool valid = false;
    };
    PreparedCursor preparedCursor;
    bool cursorPending = false;   // a cursor shape waits to be sent
    bool pointerPending = false;  // a pointer position waits to be sent
    bool maskCopyValid = false;
    Size maskCopySize;
    std::vector<uint8_t> pendingCursorPixels;
    std::vector<uint8_t> pendingCursorMask;
    // Forgets the prepared cursor and drops a pending one.
    void forgetCursor();
    // ---- end of cursor state ---------------------------------------------

    FrameBus* frameBus = nullptr;                // not owned; may be null
    Format clientFormat = KServerFormat;         // what updates are converted to
    std::vector<int32_t> clientEncodings;        // last SetEncodings, client's order
    std::set<int32_t> clientEncodingSet;         // the same, for membership tests
    std::unique_ptr<EncoderStore> encoderStore;  // may be null
    int32_t preferredEncoding = 0;               // chosen by setEncoder
    uint8_t clientHasCoRRE = 0, clientHasHextile = 0, clientHasZRLE = 0, clientHasJPEG = 0;
    uint8_t cursorShapeSupported = 0;  // -239 or -314 listed
    int32_t jpegQualityLevel = -1;     // 0..9; -1 none sent
    uint8_t updateRequested = 0;       // an update is owed
    uint8_t updateInProgress = 0;      // the update writer is inside an update
    uint8_t updateIncremental = 0;     // the owed update may be incremental
    Rect requestedArea;                // area of the last request
    Size frameSize;                    // size of the current frame
    Size announcedSize;                // size last announced to the client
    Format converterTargetFormat = KServerFormat;
    Format converterSourceFormat = KServerFormat;
    Color colourConverter;  // frames and cursors
    uint8_t converterReady = 0;
    int64_t lastUpdateTime = 0;      // steady ns of the last update or audit
    uint8_t fullRefreshPending = 0;  // the next update covers the whole screen
    Image frameImage;                // the held frame, borrowed pixels
    FrameBus::Reader busReader;      // the session's place on the bus
    uint8_t readerAttached = 0;
    Frame* heldFrame = nullptr;      // one reference held; frameImage points into it
    Region pendingRegion;            // damage not yet sent
    uint8_t disconnectReported = 0;  // disconnected was emitted
    int32_t mergeWastePercent = KMergeWastePercent;

    // Session log: progress lines to standard output, failures to standard
    // error, one line each, flushed at once. A client that makes the session
    // repeat itself cannot flood the log: lines that differ only in digits
    // print a few times a second and are then counted (LogLimiter). When
    // logTap is set (before the session starts) every printed line is also
    // handed to it. Any thread.
    void logOut(const std::string& line);
    void logErr(const std::string& line);
    // Prints the counts of lines still held back; at the end of the session.
    void flushLog();
    // Prints the counts of held-back lines whose window is over; the session
    // loop calls it on every pass (cheap while nothing is held back).
    void reportHeldLog();
    std::function<void(bool isError, const std::string& line)> logTap;
    // Encodings the "client encodings" line names; the rest are counted.
    static constexpr size_t KLoggedEncodings = 64;

signals:
    void disconnected();
    void error(QString message);

protected slots:
    // Reports the end of the session once: the line and the signal.
    void onDisconnected();

protected:
    // Drops heldFrame (back to its pool when it was the last reference) and
    // empties frameImage.
    void releaseHeldFrame();

    void writeLog(bool isError, const std::string& line);
    void printLogLine(bool isError, const std::string& line);

    LogLimiter outLimiter;                     // standard output lines
    LogLimiter errLimiter;                     // standard error lines
    std::mutex inboxMutex;                     // guards inbox only
    std::vector<std::function<void()>> inbox;  // work for the session thread
};

}  // namespace Tavro
