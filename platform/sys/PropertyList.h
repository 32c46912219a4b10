#pragma once
// The plain XML property lists the simulated system reads: the top-level
// <key>/<string> pairs and string arrays that launchd plists, receipts and
// bundle descriptions carry. Only regular files are read (never a device or
// a pipe, which could block).
//
// Threads: any.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sys {

// A property list's top-level string values (key to text); empty when the
// file cannot be read.
std::map<std::string, std::string> plistStrings(const std::string& path);
// The strings of a top-level array value; empty when there is none.
std::vector<std::string> plistStringArray(const std::string& path, std::string_view key);
// XML text with &, <, >, " escaped.
std::string xmlEscape(std::string_view text);

}  // namespace platform::sys
