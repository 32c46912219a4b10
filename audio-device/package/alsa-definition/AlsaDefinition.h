#pragma once
// The ALSA definition of "Orvane Microphone" that the microphone package's
// installation makes on Linux: the PCM "orvane", written into the person's
// ~/.asoundrc as one block between two marker lines, so that `arecord -D
// orvane` records with no hand-editing. "orvane" is ALSA's own converter
// (a plug PCM) over the ALSA plug-in the package installs, which records
// 48 kHz mono Float32 from the audio server that hosts the microphone
// plug-in: a program may ask for any sample format, rate and channel count.
//
// The block is written once: a repair or a second installation replaces it
// where it stands (with the paths of this installation) and never adds a
// second. A definition of pcm.orvane that the person wrote, in ~/.asoundrc
// or in $XDG_CONFIG_HOME/alsa/asoundrc, is kept and ours is left out. Every
// other line of the file stays as it was. The file is edited as FileEdit.h
// says: in place, under a lock beside it, through links, with other programs
// kept out while it is rewritten, so that every line they write is kept.
//
// Threads: any; nothing here keeps state.

#include <cstddef>
#include <string>

namespace Tavro::alsa {

inline constexpr const char* KBlockBegin = "# >>> Orvane Microphone";
inline constexpr const char* KBlockEnd = "# <<< Orvane Microphone";

// The block, both marker lines included, ending with a newline: the ALSA
// plug-in library's path and the audio server's socket path.
std::string definitionBlock(const std::string& library, const std::string& server);

// text without our block (from its begin marker line through its end marker
// line); *at is where the block began, or npos when there was none.
std::string withoutBlock(const std::string& text, size_t* at);

// Whether the ALSA configuration text defines pcm.orvane, as ALSA parses it.
// False with *error when the text does not parse.
bool definesOrvane(const std::string& text, bool* defines, std::string* error);

enum class Outcome {
    Added,       // the block was added
    Replaced,    // an older block of ours was rewritten in its place
    Unchanged,   // the block was there as it should be
    PersonsOwn,  // the person defines pcm.orvane; our block left out
    Failed,      // nothing was changed; *error says why
};
const char* outcomeName(Outcome outcome);

// The new text of ~/.asoundrc for the old one (empty when there is none),
// given the person's other ALSA configuration (the XDG file's text, empty
// when none).
Outcome updatedText(const std::string& old, const std::string& other, const std::string& block,
                    std::string* out, std::string* error);

// Applies updatedText to home's .asoundrc, taking xdgConfig's
// "alsa/asoundrc" into account.
Outcome defineForUser(const std::string& home, const std::string& xdgConfig, const std::string& block,
                      std::string* error);

// The calling person's ALSA configuration and the block this installation
// writes into it: the ALSA plug-in of the simulated system and the audio
// server's socket in the world the calling program uses.
struct Target {
    std::string home;       // $HOME, else the account's home
    std::string xdgConfig;  // $XDG_CONFIG_HOME, else ~/.config
    std::string block;
};
// False with *error when there is no world to name the server's socket in.
bool thisInstallation(Target* target, std::string* error);

// Whether the person's ALSA knows "orvane" as this installation defines it:
// our block stands in ~/.asoundrc as target.block reads (not one naming
// another world's server or plug-in), or the person defines pcm.orvane
// themselves. Reads without a lock and never waits on a named pipe at either
// file's name (an error); an edit in progress is waited for. False with
// *why otherwise.
bool definedFor(const Target& target, std::string* why);

}  // namespace Tavro::alsa
