/*
 * vnc_probe: a small RFB client on libvncclient for the end-to-end tests.
 *
 * Connects to HOST:PORT, asks for the encodings given, waits for one update
 * that covers the whole framebuffer and writes the picture as a binary PPM
 * (P6, 8-bit red, green, blue). With --frames N it then asks for incremental
 * updates and writes the picture after each of the next N - 1 updates, so a
 * test can check that incremental updates keep the picture exact.
 *
 * With --format SPEC it asks the server for that pixel format and decodes in
 * it; each channel is scaled back to 0..255 for the PPM as
 * (v * 255 + max / 2) / max. SPEC is a name:
 *   8:332      8 bits, red 7 << 5, green 7 << 2, blue 3 << 0
 *   16:565le   16 bits little-endian, red 31 << 11, green 63 << 5, blue 31 << 0
 *   16:565be   the same, big-endian
 *   32:le-rgb  32 bits depth 24 little-endian, red << 16, green << 8, blue << 0
 *   32:be-rgb  the same, big-endian
 *   32:le-bgr  32 bits depth 24 little-endian, red << 0, green << 8, blue << 16
 *   32:be-bgr  the same, big-endian
 * or the fields themselves: BPP:DEPTH:le|be:RMAX,GMAX,BMAX:RSHIFT,GSHIFT,BSHIFT.
 * Without it the probe takes libvncclient's default (32:le-rgb).
 *
 * For every frame written it prints one line per rectangle of the update that
 * completed it, then one line for the frame, on standard output:
 *   rect INDEX X Y W H
 *   frame INDEX file=PATH width=W height=H rects=R bytes=B request_ns=T0 complete_ns=T1
 * where bytes counts what was read from the socket for that update (TCP_INFO
 * less the receive queue; exact to within libvncclient's read buffer) and
 * the times are CLOCK_MONOTONIC nanoseconds of the update request and of the
 * end of the update's last rectangle.
 *
 * With --cursor the probe also announces cursor shapes and pointer positions
 * (libvncclient's remote cursor: rich cursor, X cursor, pointer position)
 * and keeps asking for incremental updates until a cursor shape has come.
 * For each shape and position it prints:
 *   cursor INDEX xhot=X yhot=Y width=W height=H bpp=B pixels=HEX mask=HEX
 *   pointer X Y
 * where pixels are the shape's bytes in the client's format as received and
 * mask has one byte (0 or 1) per pixel.
 *
 * Options for long runs and measurements:
 *   --overwrite        every frame goes to PREFIX.ppm (written beside it and
 *                      renamed over it), so a reader always finds the latest
 *                      whole picture there
 *   --no-files         writes no picture; frame lines say file=-
 *   --full-requests    asks for the whole framebuffer (non-incremental) every
 *                      time, as a full-screen throughput client does; implies
 *                      --patient
 *   --patient          after an update without pixels (a server may answer a
 *                      whole-framebuffer request with a desktop size first)
 *                      asks again only when the pixels still owed have not
 *                      come within 250 ms
 *   --digest X,Y,W,H[,STEP]
 *                      adds digest=HEX to each frame line: 64-bit FNV-1a over
 *                      the red, green and blue bytes (as the PPM holds them)
 *                      of that rectangle, row by row, clipped to the picture;
 *                      with STEP only every STEP-th pixel of every STEP-th
 *                      row from the rectangle's corner (a whole screen's
 *                      digest then costs the client little)
 *
 * Input and clipboard, sent once, in the order given, right after the first
 * frame has been written (repeat each option as often as needed):
 *   --pointer X,Y,MASK a PointerEvent at (X, Y) with button mask MASK
 *   --key KEYSYM       a KeyEvent press then release (KEYSYM decimal or 0x hex)
 *   --key-down KEYSYM  a KeyEvent press
 *   --key-up KEYSYM    a KeyEvent release
 *   --cut TEXT         a ClientCutText with TEXT (Latin-1 bytes as given)
 *   --pause MS         waits MS milliseconds before the next action (a
 *                      click at once or a while after a move)
 * After them the probe prints "sent N" (N actions). With --print-cut every
 * ServerCutText received prints "cut HEX" (the text's bytes in hex).
 * For latency measurements:
 *   --action-gap-ms MS waits MS milliseconds between one action and the next
 *   --actions-after-ms MS
 *                      sends the actions once MS milliseconds have passed
 *                      since the first frame, reading updates meanwhile (a
 *                      server may be busy with a new client at first)
 *   --stamp            prints "action I ns=T" as each action has been sent and
 *                      adds " ns=T" to each cut line (CLOCK_MONOTONIC ns)
 *
 * Exit status: 0 all frames written; 1 connection, protocol or file error;
 * 2 bad command line; 3 time-out. The whole run never exceeds --timeout-ms
 * (default 10000) by more than one read time-out: an alarm ends it hard.
 */
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PROBE_TAG "[vnc_probe]"

enum { EXIT_PROTOCOL = 1, EXIT_USAGE = 2, EXIT_TIMEOUT = 3 };

typedef struct {
    int x, y, w, h;
} ProbeRect;

typedef struct {
    uint8_t* covered;     /* one byte per pixel, set by the current update */
    int64_t coveredCount; /* pixels covered by the current update */
    int rects;            /* rectangles in the current update */
    ProbeRect* drawn;     /* the current update's rectangles inside the framebuffer */
    int drawnCount;
    int drawnCapacity;
    int overflow;      /* a rectangle could not be recorded (out of memory) */
    int finished;      /* an update has just ended */
    int64_t requestNs; /* when the pending request went out */
} ProbeState;

static ProbeState gState;
static int gTag;            /* address used as the client-data tag */
static int gWantCursor;     /* --cursor: wait for a cursor shape too */
static int gCursors;        /* cursor shapes received */
static ProbeRect gDigest;   /* --digest rectangle; empty without it */
static int gDigestStep = 1; /* --digest's optional fifth value: every STEP-th column and row */

static void printHexText(const char* text, int length) {
    for (int i = 0; i < length; ++i)
        printf("%02x", (unsigned)(unsigned char)text[i]);
}

/* One input or clipboard action of the command line. */
typedef struct {
    enum { ACTION_POINTER, ACTION_KEY, ACTION_KEY_DOWN, ACTION_KEY_UP, ACTION_CUT, ACTION_PAUSE } kind;
    int x, y, mask, pauseMs;
    unsigned keysym;
    const char* text;
} ProbeAction;

enum { MAX_ACTIONS = 256 };
static ProbeAction gActions[MAX_ACTIONS];
static int gActionCount;
static int gActionGapMs;    /* --action-gap-ms */
static int gStamp;          /* --stamp */
static int gActionsAfterMs; /* --actions-after-ms */

static int64_t nowNs(void);

/* Sends every action in order; 0 when a send fails. */
static int sendActions(rfbClient* client) {
    for (int i = 0; i < gActionCount; ++i) {
        const ProbeAction* a = &gActions[i];
        if (i > 0 && gActionGapMs > 0) {
            const struct timespec gap = {gActionGapMs / 1000, (long)(gActionGapMs % 1000) * 1000000L};
            nanosleep(&gap, NULL);
        }
        rfbBool ok = TRUE;
        switch (a->kind) {
            case ACTION_POINTER:
                ok = SendPointerEvent(client, a->x, a->y, a->mask);
                break;
            case ACTION_KEY:
                ok = SendKeyEvent(client, a->keysym, TRUE) && SendKeyEvent(client, a->keysym, FALSE);
                break;
            case ACTION_KEY_DOWN:
                ok = SendKeyEvent(client, a->keysym, TRUE);
                break;
            case ACTION_KEY_UP:
                ok = SendKeyEvent(client, a->keysym, FALSE);
                break;
            case ACTION_CUT:
                ok = SendClientCutText(client, (char*)a->text, (int)strlen(a->text));
                break;
            case ACTION_PAUSE: {
                const struct timespec pause = {a->pauseMs / 1000, (long)(a->pauseMs % 1000) * 1000000L};
                nanosleep(&pause, NULL);
                break;
            }
        }
        if (!ok) {
            fprintf(stderr, PROBE_TAG " input: action %d could not be sent\n", i);
            return 0;
        }
        if (gStamp) {
            printf("action %d ns=%lld\n", i, (long long)nowNs());
            fflush(stdout);
        }
    }
    printf("sent %d\n", gActionCount);
    fflush(stdout);
    return 1;
}

/* Adds an action; 0 when the list is full or the argument does not parse. */
static int addAction(int kind, const char* arg) {
    if (gActionCount == MAX_ACTIONS) return 0;
    ProbeAction* a = &gActions[gActionCount];
    memset(a, 0, sizeof *a);
    a->kind = kind;
    if (kind == ACTION_POINTER) {
        char tail;
        if (sscanf(arg, "%d,%d,%d%c", &a->x, &a->y, &a->mask, &tail) != 3 || a->x < 0 || a->y < 0 ||
            a->x > 65535 || a->y > 65535 || a->mask < 0 || a->mask > 255)
            return 0;
    } else if (kind == ACTION_CUT) {
        a->text = arg;
    } else if (kind == ACTION_PAUSE) {
        char tail;
        if (sscanf(arg, "%d%c", &a->pauseMs, &tail) != 1 || a->pauseMs < 0 || a->pauseMs > 60000) return 0;
    } else {
        char* end = NULL;
        const unsigned long keysym = strtoul(arg, &end, 0);
        if (!*arg || *end || keysym > 0xFFFFFFFFul) return 0;
        a->keysym = (unsigned)keysym;
    }
    ++gActionCount;
    return 1;
}

static void gotCutText(rfbClient* client, const char* text, int length) {
    (void)client;
    const int64_t at = nowNs();
    printf("cut ");
    printHexText(text, length);
    if (gStamp) printf(" ns=%lld", (long long)at);
    printf("\n");
    fflush(stdout);
}

static int64_t nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void onAlarm(int sig) {
    (void)sig;
    static const char text[] = PROBE_TAG " run: timed out\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(EXIT_TIMEOUT);
}

static void quietLog(const char* format, ...) {
    (void)format;
}

/* What TCP has received on the socket so far; -1 when it cannot be read. */
static int64_t tcpReceived(rfbClient* client) {
    struct tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return (int64_t)info.tcpi_bytes_received;
}

/* Bytes taken off the socket so far: what TCP received less what still
 * waits in the receive queue. libvncclient's own read buffer (a few KiB) is
 * counted as taken. Bytes arriving between the two readings would count as
 * queued but not as received, so the pair is taken again until no byte
 * arrived in between. */
static int64_t bytesReceived(rfbClient* client) {
    int64_t received = tcpReceived(client);
    for (int attempt = 0; received >= 0; ++attempt) {
        int queued = 0;
        if (ioctl(client->sock, SIOCINQ, &queued) != 0) queued = 0;
        const int64_t after = tcpReceived(client);
        if (after == received || attempt >= 100) return after - queued;
        received = after;
    }
    return -1;
}

static void gotUpdate(rfbClient* client, int x, int y, int w, int h) {
    ProbeState* s = (ProbeState*)rfbClientGetClientData(client, &gTag);
    ++s->rects;
    if (x < 0 || y < 0 || w <= 0 || h <= 0) return;
    if (x + w > client->width) w = client->width - x;
    if (y + h > client->height) h = client->height - y;
    if (w <= 0 || h <= 0) return;
    if (s->drawnCount == s->drawnCapacity) {
        const int capacity = s->drawnCapacity ? 2 * s->drawnCapacity : 64;
        ProbeRect* grown = (ProbeRect*)realloc(s->drawn, (size_t)capacity * sizeof *grown);
        if (!grown) {
            s->overflow = 1;
        } else {
            s->drawn = grown;
            s->drawnCapacity = capacity;
        }
    }
    if (s->drawnCount < s->drawnCapacity) {
        ProbeRect r = {x, y, w, h};
        s->drawn[s->drawnCount++] = r;
    }
    for (int row = y; row < y + h; ++row) {
        uint8_t* mark = s->covered + (size_t)row * (size_t)client->width + (size_t)x;
        for (int col = 0; col < w; ++col) {
            if (!mark[col]) {
                mark[col] = 1;
                ++s->coveredCount;
            }
        }
    }
}

static void printHex(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        printf("%02x", bytes[i]);
}

static void gotCursorShape(rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel) {
    const size_t pixels = (size_t)(width > 0 ? width : 0) * (size_t)(height > 0 ? height : 0);
    printf("cursor %d xhot=%d yhot=%d width=%d height=%d bpp=%d pixels=", gCursors, xhot, yhot, width, height,
           bytesPerPixel);
    if (client->rcSource) printHex(client->rcSource, pixels * (size_t)bytesPerPixel);
    printf(" mask=");
    if (client->rcMask) printHex(client->rcMask, pixels);
    printf("\n");
    fflush(stdout);
    ++gCursors;
}

static rfbBool handleCursorPos(rfbClient* client, int x, int y) {
    (void)client;
    printf("pointer %d %d\n", x, y);
    fflush(stdout);
    return TRUE;
}

static void finishedUpdate(rfbClient* client) {
    ProbeState* s = (ProbeState*)rfbClientGetClientData(client, &gTag);
    s->finished = 1;
}

static rfbBool resizeFramebuffer(rfbClient* client) {
    free(client->frameBuffer);
    free(gState.covered);
    size_t pixels = (size_t)client->width * (size_t)client->height;
    client->frameBuffer = (uint8_t*)calloc(pixels ? pixels : 1, (size_t)client->format.bitsPerPixel / 8);
    gState.covered = (uint8_t*)calloc(pixels ? pixels : 1, 1);
    gState.coveredCount = 0;
    return client->frameBuffer && gState.covered ? TRUE : FALSE;
}

/* One colour channel of a client pixel scaled to 0..255. */
static uint8_t channel(uint32_t pixel, int shift, int max) {
    uint32_t v = (pixel >> shift) & (uint32_t)max;
    return max == 255 ? (uint8_t)v : (uint8_t)((v * 255 + (uint32_t)max / 2) / (uint32_t)max);
}

static int writePpm(rfbClient* client, const char* path) {
    const rfbPixelFormat* f = &client->format;
    const int bytes = f->bitsPerPixel / 8;
    FILE* out = fopen(path, "wb");
    if (!out) {
        fprintf(stderr, PROBE_TAG " write frame: cannot open %s\n", path);
        return 0;
    }
    fprintf(out, "P6\n%d %d\n255\n", client->width, client->height);
    uint8_t* row = (uint8_t*)malloc((size_t)client->width * 3);
    for (int y = 0; row && y < client->height; ++y) {
        const uint8_t* src = client->frameBuffer + (size_t)y * (size_t)client->width * (size_t)bytes;
        for (int x = 0; x < client->width; ++x) {
            uint32_t p = 0;
            for (int i = 0; i < bytes; ++i) {
                const int shift = f->bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
                p |= (uint32_t)src[x * bytes + i] << shift;
            }
            row[x * 3 + 0] = channel(p, f->redShift, f->redMax);
            row[x * 3 + 1] = channel(p, f->greenShift, f->greenMax);
            row[x * 3 + 2] = channel(p, f->blueShift, f->blueMax);
        }
        fwrite(row, 3, (size_t)client->width, out);
    }
    free(row);
    const int ok = row && fclose(out) == 0;
    if (!ok) fprintf(stderr, PROBE_TAG " write frame: cannot write %s\n", path);
    return ok;
}

/* The picture written through a temporary file beside path, renamed over it. */
static int replacePpm(rfbClient* client, const char* path) {
    char temporary[4200];
    snprintf(temporary, sizeof temporary, "%s.part", path);
    if (!writePpm(client, temporary)) return 0;
    if (rename(temporary, path) == 0) return 1;
    fprintf(stderr, PROBE_TAG " write frame: cannot rename %s\n", temporary);
    return 0;
}

/* FNV-1a over the red, green and blue bytes of the --digest rectangle. */
static uint64_t regionDigest(rfbClient* client) {
    const rfbPixelFormat* f = &client->format;
    const int bytes = f->bitsPerPixel / 8;
    const int x0 = gDigest.x < 0 ? 0 : gDigest.x, y0 = gDigest.y < 0 ? 0 : gDigest.y;
    int x1 = gDigest.x + gDigest.w, y1 = gDigest.y + gDigest.h;
    if (x1 > client->width) x1 = client->width;
    if (y1 > client->height) y1 = client->height;
    uint64_t h = 14695981039346656037ull;
    for (int y = y0; y < y1; y += gDigestStep) {
        const uint8_t* src = client->frameBuffer + ((size_t)y * (size_t)client->width) * (size_t)bytes;
        for (int x = x0; x < x1; x += gDigestStep) {
            uint32_t p = 0;
            for (int i = 0; i < bytes; ++i) {
                const int shift = f->bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
                p |= (uint32_t)src[x * bytes + i] << shift;
            }
            const uint8_t rgb[3] = {channel(p, f->redShift, f->redMax),
                                    channel(p, f->greenShift, f->greenMax),
                                    channel(p, f->blueShift, f->blueMax)};
            for (int c = 0; c < 3; ++c) {
                h ^= rgb[c];
                h *= 1099511628211ull;
            }
        }
    }
    return h;
}

static int usage(void) {
    fprintf(stderr,
            "usage: vnc_probe [--encodings LIST] [--format SPEC] [--quality 0-9] [--compress 0-9]\n"
            "                 [--frames N] [--out PREFIX] [--timeout-ms N] [--cursor] [--overwrite]\n"
            "                 [--no-files] [--full-requests] [--patient] [--digest X,Y,W,H[,STEP]]\n"
            "                 [--pointer X,Y,MASK] [--key KEYSYM] [--key-down KEYSYM] [--key-up KEYSYM]\n"
            "                 [--cut TEXT] [--pause MS] [--print-cut] [--stamp] [--action-gap-ms MS]\n"
            "                 [--actions-after-ms MS] HOST:PORT\n");
    return EXIT_USAGE;
}

/* Bit length of a channel maximum. */
static int bitLength(unsigned v) {
    int n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

/* Fills *f from SPEC (see the top of the file). 0 when SPEC names no
 * format, a size other than 8, 16 or 32 bits, or a channel that does not lie
 * inside the pixel. */
static int parseFormat(const char* spec, rfbPixelFormat* f) {
    static const struct {
        const char* name;
        const char* fields;
    } KNamed[] = {
        {"8:332", "8:8:le:7,7,3:5,2,0"},
        {"16:565le", "16:16:le:31,63,31:11,5,0"},
        {"16:565be", "16:16:be:31,63,31:11,5,0"},
        {"32:le-rgb", "32:24:le:255,255,255:16,8,0"},
        {"32:be-rgb", "32:24:be:255,255,255:16,8,0"},
        {"32:le-bgr", "32:24:le:255,255,255:0,8,16"},
        {"32:be-bgr", "32:24:be:255,255,255:0,8,16"},
    };
    for (size_t i = 0; i < sizeof KNamed / sizeof KNamed[0]; ++i) {
        if (!strcmp(spec, KNamed[i].name)) spec = KNamed[i].fields;
    }
    unsigned bpp, depth, max[3], shift[3];
    char order[3];
    char tail;
    if (sscanf(spec, "%u:%u:%2[lbe]:%u,%u,%u:%u,%u,%u%c", &bpp, &depth, order, &max[0], &max[1], &max[2],
               &shift[0], &shift[1], &shift[2], &tail) != 9) {
        return 0;
    }
    if ((bpp != 8 && bpp != 16 && bpp != 32) || depth < 1 || depth > bpp) return 0;
    if (strcmp(order, "le") != 0 && strcmp(order, "be") != 0) return 0;
    for (int c = 0; c < 3; ++c) {
        if (max[c] < 1 || max[c] > 65535 || shift[c] >= bpp || shift[c] + (unsigned)bitLength(max[c]) > bpp)
            return 0;
    }
    f->bitsPerPixel = (uint8_t)bpp;
    f->depth = (uint8_t)depth;
    f->bigEndian = order[0] == 'b';
    f->trueColour = 1;
    f->redMax = (uint16_t)max[0];
    f->greenMax = (uint16_t)max[1];
    f->blueMax = (uint16_t)max[2];
    f->redShift = (uint8_t)shift[0];
    f->greenShift = (uint8_t)shift[1];
    f->blueShift = (uint8_t)shift[2];
    return 1;
}

int main(int argc, char** argv) {
    const char* encodings = "raw";
    const char* format = NULL;
    const char* prefix = "frame";
    const char* target = NULL;
    int quality = -1;
    int compress = -1;
    int frames = 1;
    int timeoutMs = 10000;
    int overwrite = 0, noFiles = 0, fullRequests = 0, patient = 0, digest = 0, printCut = 0;
    int64_t owedSinceNs = 0; /* --patient: when an update without pixels came */
    for (int i = 1; i < argc; ++i) {
        const int more = i + 1 < argc;
        if (!strcmp(argv[i], "--encodings") && more)
            encodings = argv[++i];
        else if (!strcmp(argv[i], "--format") && more)
            format = argv[++i];
        else if (!strcmp(argv[i], "--quality") && more)
            quality = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--compress") && more)
            compress = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--frames") && more)
            frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--out") && more)
            prefix = argv[++i];
        else if (!strcmp(argv[i], "--timeout-ms") && more)
            timeoutMs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--cursor"))
            gWantCursor = 1;
        else if (!strcmp(argv[i], "--overwrite"))
            overwrite = 1;
        else if (!strcmp(argv[i], "--no-files"))
            noFiles = 1;
        else if (!strcmp(argv[i], "--full-requests"))
            fullRequests = patient = 1;
        else if (!strcmp(argv[i], "--patient"))
            patient = 1;
        else if (!strcmp(argv[i], "--digest") && more) {
            const int n = sscanf(argv[++i], "%d,%d,%d,%d,%d", &gDigest.x, &gDigest.y, &gDigest.w, &gDigest.h,
                                 &gDigestStep);
            if (n < 4 || gDigest.w < 1 || gDigest.h < 1 || gDigestStep < 1) return usage();
            digest = 1;
        } else if (!strcmp(argv[i], "--pointer") && more) {
            if (!addAction(ACTION_POINTER, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--key") && more) {
            if (!addAction(ACTION_KEY, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--key-down") && more) {
            if (!addAction(ACTION_KEY_DOWN, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--key-up") && more) {
            if (!addAction(ACTION_KEY_UP, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--cut") && more) {
            if (!addAction(ACTION_CUT, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--pause") && more) {
            if (!addAction(ACTION_PAUSE, argv[++i])) return usage();
        } else if (!strcmp(argv[i], "--print-cut")) {
            printCut = 1;
        } else if (!strcmp(argv[i], "--stamp")) {
            gStamp = 1;
        } else if (!strcmp(argv[i], "--action-gap-ms") && more) {
            gActionGapMs = atoi(argv[++i]);
            if (gActionGapMs < 0 || gActionGapMs > 60000) return usage();
        } else if (!strcmp(argv[i], "--actions-after-ms") && more) {
            gActionsAfterMs = atoi(argv[++i]);
            if (gActionsAfterMs < 0 || gActionsAfterMs > 600000) return usage();
        } else if (argv[i][0] != '-' && !target)
            target = argv[i];
        else
            return usage();
    }
    const char* colon = target ? strrchr(target, ':') : NULL;
    if (!colon || frames < 1 || timeoutMs < 1) return usage();
    char host[256];
    const size_t hostLen = (size_t)(colon - target);
    if (hostLen == 0 || hostLen >= sizeof host) return usage();
    memcpy(host, target, hostLen);
    host[hostLen] = 0;
    const int port = atoi(colon + 1);
    if (port < 1 || port > 65535) return usage();

    signal(SIGALRM, onAlarm);
    signal(SIGPIPE, SIG_IGN);
    alarm((unsigned)(timeoutMs / 1000 + 2));
    const int64_t deadline = nowNs() + (int64_t)timeoutMs * 1000000;
    rfbClientLog = quietLog;

    rfbPixelFormat wanted;
    memset(&wanted, 0, sizeof wanted);
    if (format && !parseFormat(format, &wanted)) {
        fprintf(stderr, PROBE_TAG " format: cannot use \"%s\"\n", format);
        return usage();
    }

    rfbClient* client = rfbGetClient(8, 3, 4);
    if (!client) return EXIT_PROTOCOL;
    /* rfbInitClient sends this format to the server and decodes in it. */
    if (format) client->format = wanted;
    free(client->serverHost); /* the library's empty default */
    client->serverHost = strdup(host);
    client->serverPort = port;
    client->appData.encodingsString = encodings;
    client->appData.shareDesktop = TRUE;
    if (quality >= 0) {
        client->appData.qualityLevel = quality;
        client->appData.enableJPEG = TRUE;
    } else {
        client->appData.enableJPEG = FALSE;
    }
    if (compress >= 0) client->appData.compressLevel = compress;
    client->connectTimeout = (unsigned)(timeoutMs / 1000 + 1);
    client->readTimeout = (unsigned)(timeoutMs / 1000 + 1);
    client->MallocFrameBuffer = resizeFramebuffer;
    client->GotFrameBufferUpdate = gotUpdate;
    client->FinishedFrameBufferUpdate = finishedUpdate;
    client->canHandleNewFBSize = FALSE;
    if (gWantCursor) {
        client->appData.useRemoteCursor = TRUE;
        client->GotCursorShape = gotCursorShape;
        client->HandleCursorPos = handleCursorPos;
    }
    if (printCut) client->GotXCutText = gotCutText;
    rfbClientSetClientData(client, &gTag, &gState);

    gState.requestNs = nowNs();
    int64_t requestBytes = 0;
    /* rfbInitClient connects, shakes hands and asks for the whole framebuffer. */
    if (!rfbInitClient(client, NULL, NULL)) {
        fprintf(stderr, PROBE_TAG " connect: handshake with %s:%d failed\n", host, port);
        return EXIT_PROTOCOL;
    }
    requestBytes = bytesReceived(client);

    const int64_t fullArea = (int64_t)client->width * client->height;
    int written = 0;
    int status = 0;
    int64_t firstFrameNs = 0; /* when the first frame was written */
    int actionsSent = gActionCount == 0;
    while (written < frames || (gWantCursor && gCursors == 0)) {
        if (!actionsSent && written > 0 && nowNs() - firstFrameNs >= (int64_t)gActionsAfterMs * 1000000) {
            actionsSent = 1;
            if (!sendActions(client)) {
                status = EXIT_PROTOCOL;
                break;
            }
        }
        if (nowNs() > deadline) {
            if (written < frames)
                fprintf(stderr, PROBE_TAG " run: no frame %d within %d ms\n", written, timeoutMs);
            else
                fprintf(stderr, PROBE_TAG " run: no cursor shape within %d ms\n", timeoutMs);
            status = EXIT_TIMEOUT;
            break;
        }
        /* libvncclient reads ahead: a whole message may already sit in its
         * buffer while the socket has nothing more to read, and select()
         * would then wait for a message that has already arrived. */
        const int ready = client->buffered > 0 ? 1 : WaitForMessage(client, 100000);
        if (ready < 0) {
            fprintf(stderr, PROBE_TAG " run: connection lost\n");
            status = EXIT_PROTOCOL;
            break;
        }
        if (ready == 0) {
            if (owedSinceNs && nowNs() - owedSinceNs > 250000000) {
                owedSinceNs = 0;
                gState.requestNs = nowNs();
                const rfbBool incremental = written > 0 && !fullRequests ? TRUE : FALSE;
                if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, incremental)) {
                    status = EXIT_PROTOCOL;
                    break;
                }
            }
            continue;
        }
        if (!HandleRFBServerMessage(client)) {
            fprintf(stderr, PROBE_TAG " run: server message failed\n");
            status = EXIT_PROTOCOL;
            break;
        }
        if (!gState.finished) continue;
        const int64_t completeNs = nowNs();
        const int64_t bytesNow = bytesReceived(client);
        /* The first frame must come whole from one update; later ones show
         * the picture after each incremental update. */
        int counts = written > 0 ? gState.coveredCount > 0 : gState.coveredCount == fullArea;
        if (written >= frames) counts = 0; /* only waiting for a cursor shape */
        if (counts && gState.overflow) {
            fprintf(stderr, PROBE_TAG " run: out of memory recording rectangles\n");
            status = EXIT_PROTOCOL;
            break;
        }
        if (counts) {
            char path[4096];
            if (noFiles)
                snprintf(path, sizeof path, "-");
            else if (frames == 1 || overwrite)
                snprintf(path, sizeof path, "%s.ppm", prefix);
            else
                snprintf(path, sizeof path, "%s-%d.ppm", prefix, written);
            if (!noFiles && !(overwrite ? replacePpm(client, path) : writePpm(client, path))) {
                status = EXIT_PROTOCOL;
                break;
            }
            for (int i = 0; i < gState.drawnCount; ++i) {
                const ProbeRect* r = &gState.drawn[i];
                printf("rect %d %d %d %d %d\n", written, r->x, r->y, r->w, r->h);
            }
            printf("frame %d file=%s width=%d height=%d rects=%d bytes=%lld request_ns=%lld complete_ns=%lld",
                   written, path, client->width, client->height, gState.rects,
                   (long long)(bytesNow - requestBytes), (long long)gState.requestNs, (long long)completeNs);
            if (digest) printf(" digest=%016llx", (unsigned long long)regionDigest(client));
            printf("\n");
            fflush(stdout);
            ++written;
            if (written == 1) firstFrameNs = completeNs;
            if (written == 1 && !actionsSent && gActionsAfterMs == 0) {
                actionsSent = 1;
                if (!sendActions(client)) {
                    status = EXIT_PROTOCOL;
                    break;
                }
            }
        }
        const int noPixels = gState.coveredCount == 0;
        gState.finished = 0;
        gState.rects = 0;
        gState.coveredCount = 0;
        gState.drawnCount = 0;
        memset(gState.covered, 0, (size_t)fullArea);
        if (patient && noPixels) {
            owedSinceNs = nowNs();
        } else if (written < frames || (gWantCursor && gCursors == 0)) {
            owedSinceNs = 0;
            gState.requestNs = nowNs();
            requestBytes = bytesNow;
            /* Until the first whole frame has come, ask for the whole picture. */
            const rfbBool incremental = written > 0 && !fullRequests ? TRUE : FALSE;
            if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, incremental)) {
                status = EXIT_PROTOCOL;
                break;
            }
        }
    }
    /* The framebuffer is ours (resizeFramebuffer), the rest the library's. */
    free(client->frameBuffer);
    client->frameBuffer = NULL;
    /* The library allocates the last cursor shape but its clean-up leaves it. */
    free(client->rcSource);
    client->rcSource = NULL;
    free(client->rcMask);
    client->rcMask = NULL;
    rfbClientCleanup(client);
    free(gState.covered);
    free(gState.drawn);
    return status;
}
