#pragma once
// What an update of a client would fetch, found by the engine's comparison (nothing on
// disk changes) and printed as one line: "<client> update available version=<v> files=<n>
// bytes=<n> (<human size>)", exit 2, or "<client> up to date version=<v>", exit 0.

#include <cstdint>
#include <string>

#include "client_session.h"

namespace hv::cli {

// Runs the comparison for the session's client and prints its line; the exit code.
int CompareAndReport(ClientSession& session, const std::string& clientId);

}  // namespace hv::cli
