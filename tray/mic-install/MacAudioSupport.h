#pragma once
// The virtual microphone's package as installed on this computer: what is
// there and in which state, the privileged installation and its status file,
// and the diagnostic report. A namespace of free functions that keep no state
// of their own; every call looks at the system afresh.

namespace Tavro::MacAudioSupport {

// ---------------------------------------------------------------------------
// Inspection

// ---------------------------------------------------------------------------
// Privileged installation and the install status file

// ---------------------------------------------------------------------------
// Diagnostic report

}  // namespace Tavro::MacAudioSupport
