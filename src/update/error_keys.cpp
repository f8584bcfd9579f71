/*
 * Turns low-level failures into the text keys shown to a user and the coarser kinds put in
 * reports, keeping no state. A failed transfer is routed by its kind: local write kinds go through
 * the platform's disk error classification, the other failures through the libcurl table.
 */
#include "update/error_keys.h"

#include "platform/os.h"
#include "system/elevation.h"

namespace hv {

std::string CurlErrorKey(int curlCode) {
  switch (curlCode) {
    case 5:   // could not resolve proxy
    case 6:   // could not resolve host
      return "error_download_dns";
    case 7:   // could not connect
    case 18:  // partial file
    case 55:  // send error
    case 56:  // receive error
      return "error_download_connection";
    case 28:  // timed out
      return "error_download_timeout";
    // Result 0 lands here too, so a failure found after libcurl itself succeeded still gets a key.
    default:
      return "error_download_failed";
  }
}

std::string WriteAccessErrorKey(const std::string& path) {
  // Asked first, so a path that needs elevation returns before the test write is tried.
  if (NeedsElevation(path)) return "error_admin_required";
  if (!CanWriteToFolder(path)) return "error_folder_not_writable";
  return "";
}

std::string DiskErrorKey(int platformErrorCode) {
  switch (os::ClassifyDiskError(platformErrorCode)) {
    case os::DiskErrorKind::NotWritable: return "error_folder_not_writable";
    case os::DiskErrorKind::Locked: return "error_file_locked";
    case os::DiskErrorKind::DiskFull: return "error_disk_full";
    case os::DiskErrorKind::Other: break;
  }
  return "error_disk_write_failed";
}

std::string TransferFailureErrorKey(TransferFailure failure, int curlCode, int platformErrorCode) {
  switch (failure) {
    case TransferFailure::None: return "";
    // The platform code decides, not the kind: DiskFull with a code classified as Locked gives
    // "error_file_locked".
    case TransferFailure::LocalWrite:
    case TransferFailure::DiskFull: return DiskErrorKey(platformErrorCode);
    case TransferFailure::Network:
    case TransferFailure::HttpStatus:
    case TransferFailure::Timeout:
    case TransferFailure::NameResolution:
    case TransferFailure::Integrity:
    case TransferFailure::Extraction:
    // Unlike None, Stopped still yields a key: with result 42 it is "error_download_failed".
    case TransferFailure::Stopped: break;
  }
  return CurlErrorKey(curlCode);
}

std::string TransferFailureKind(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::Network:
    case TransferFailure::Timeout:
    // Timeouts and name lookups have keys of their own above but share one kind here.
    case TransferFailure::NameResolution: return "network";
    case TransferFailure::HttpStatus: return "http";
    case TransferFailure::LocalWrite:
    case TransferFailure::DiskFull: return "disk";
    case TransferFailure::Integrity: return "integrity";
    case TransferFailure::Extraction: return "extract";
    case TransferFailure::None:
    case TransferFailure::Stopped: break;
  }
  return "";
}

}  // namespace hv
