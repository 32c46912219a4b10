#pragma once
// The engine's state lines for the tray: "DISPLAY_STATE", "PRESENCE_SNAPSHOT",
// "USB_STATE", "AUDIO_STATE", and the standard-output line "AUDIO_HEALTH".
// Each function builds one finished line from a snapshot of its sources and
// sends nothing; the tray channel sends them. Numbers are decimal, booleans
// 0/1, texts base64 (or "-" when empty) as each field states.
//
// Threads: the engine's main thread (the sources are main-thread state or
// copies taken from their owners).

#include "engine/audio/RemoteMicEngine.h"
#include "engine/core/SessionPresenceRegistry.h"
#include "engine/mac/DisplayController.h"

#include <QString>
#include <QTime>

#include <cstdint>
#include <string>

namespace Tavro {

class Server;
struct UsbStatus;

// Standard base64 of the text's UTF-8 ("=" fill), "-" when empty.
QString base64Field(const std::string& utf8);
QString base64Field(const QString& text);
// URL-safe base64 without fill, "-" when empty.
QString base64UrlField(const std::string& utf8);

// "DISPLAY_STATE" with the 24 fields, support 0, from the controller's status
// and the intent last handed to it.
QString displayStateLine(const DisplayIntent& intent, const DisplayStatus& status);
QString displayStateLine(Server& server);

// "PRESENCE_SNAPSHOT 1" and twelve fields: the aggregate at nowMs (steady
// ms), the live, not ended records, and the display's outcome and epoch.
QString presenceStateLine(const SessionPresenceRegistry& presence, int64_t nowMs,
                          const DisplayStatus& display);
QString presenceStateLine(Server& server);

// "USB_STATE" with nine fields; a default status gives the line of an
// engine without a USB listener.
QString usbStateLine(const UsbStatus& status);

// "AUDIO_STATE" with 33 fields. mic null: the fixed line of an engine without
// a remote microphone. shuttingDown: the engine's orderly stop has begun
// (field 20 is then -1).
QString audioStateLine(const RemoteMicEngine* mic, bool shuttingDown);
QString audioStateLine(Server& server, bool shuttingDown);
// The echo part (fields 21..33), beginning with a space.
QString remoteMicTail(const RemoteMicEngine::EchoDiagnostics& echo);

// "AUDIO_HEALTH hh:mm:ss.zzz mic active=..." for one diagnostics snapshot and
// the engine's counters, read directly; maxGapMs, inPeak and outPeak are
// exchanged with 0, so each line covers the time since the previous one.
// localTime is the clock shown.
// The state line from answers already taken (the engine's availability and
// its snapshot); the overloads above ask the engine.
QString audioStateLine(bool available, const std::string& reason, int32_t fault,
                       const RemoteMicEngine::Diagnostics& diagnostics, bool shuttingDown);
QString audioHealthLine(const RemoteMicEngine::Diagnostics& diagnostics, RemoteMicEngine& counters,
                        const QTime& localTime);
// A peak (millionths of full scale) in whole dB: -120 at or below one
// millionth.
int peakDb(uint32_t peakMillionths);

}  // namespace Tavro
