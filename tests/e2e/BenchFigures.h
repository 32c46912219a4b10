#pragma once
// Small helpers the comparison benchmarks share: option lists, percentiles
// and printed figures.
//
// Threads: any; nothing is shared.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro::E2e {

// "a,b,c" as its non-empty items.
inline std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The value at fraction p (0..1) of the sorted values, nearest rank; 0 for
// none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// v with that many decimals, or "-" when it was not measured.
inline std::string figure(bool ok, double v, int decimals) {
    if (!ok) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

}  // namespace Tavro::E2e
