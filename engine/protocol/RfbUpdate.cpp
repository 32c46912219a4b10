// Frame intake, update regions, send budget and the update writer. Each body
// here is a placeholder that sends nothing until the update path is built.
#include "engine/protocol/RfbProtocol.h"

namespace Tavro {

bool IProtocol::takeFrame() { return false; }

void IProtocol::buildUpdateRegions(std::vector<Rect>& out, bool) { out.clear(); }

std::vector<Rect>& IProtocol::cleanupVector() { thread_local std::vector<Rect> list; list.clear(); return list; }

bool IProtocol::supportsPointerPos() const { return clientEncodingSet.count(-232) != 0; }

void RfbProtocol::sendVideo(std::vector<Rect>&) { updateInProgress = 0; }

bool RfbProtocol::sendBudgetAllows() { return true; }

bool RfbProtocol::auditWhileQuiet(IBuffer&) { return false; }

}  // namespace Tavro
