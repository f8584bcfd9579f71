#pragma once
// The one vocabulary for how a transfer failed, shared by the downloader (which reports it)
// and the code that turns it into an error key or a report.

namespace hv {

// How a transfer failed, for the callers' error keys and reports. The Downloader reports
// Extraction only when a caller's TransferTap refused the body (callers that unpack what
// they fetched report it too); a caller whose check of a finished file fails reports
// Integrity too.
enum class TransferFailure {
  None,
  Network,         // connection refused, reset or cut, TLS, redirects refused or too many
  HttpStatus,      // the server answered 400 or more
  Timeout,         // connect, low-speed or overall limit
  NameResolution,  // host or proxy name not found
  LocalWrite,      // a local file could not be created, written or moved into place
  DiskFull,        // the same, because the volume is full
  Integrity,       // the body was larger than allowed (or did not verify)
  Extraction,
  Stopped,         // RequestStop
};

}  // namespace hv
