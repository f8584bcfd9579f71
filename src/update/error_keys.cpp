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
    default:
      return "error_download_failed";
  }
}

std::string WriteAccessErrorKey(const std::string& path) {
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

}  // namespace hv
