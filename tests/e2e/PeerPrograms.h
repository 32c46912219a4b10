#pragma once
// The programs the end-to-end tests start, as the build passes their paths
// to each test executable; null where the build did not make or pass one,
// and the tests that need it skip.

namespace Tavro::E2e {

#ifdef TAVRO_SERVER_BIN
inline constexpr const char* KTavroServer = TAVRO_SERVER_BIN;
#else
inline constexpr const char* KTavroServer = nullptr;
#endif
#ifdef TAVRO_PEER_SERVER_BIN
inline constexpr const char* KPeerServer = TAVRO_PEER_SERVER_BIN;
#else
inline constexpr const char* KPeerServer = nullptr;
#endif
#ifdef TAVRO_VNC_PROBE_BIN
inline constexpr const char* KVncProbe = TAVRO_VNC_PROBE_BIN;
#else
inline constexpr const char* KVncProbe = nullptr;
#endif
#ifdef TAVRO_X_CURSOR_PROBE_BIN
inline constexpr const char* KXCursorProbe = TAVRO_X_CURSOR_PROBE_BIN;
#else
inline constexpr const char* KXCursorProbe = nullptr;
#endif

}  // namespace Tavro::E2e
