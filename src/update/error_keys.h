#pragma once
// The vocabulary of user-visible failure keys (language-catalog keys) and the three rules
// that reduce a failure to one of them. Kept apart from ClientUpdater so that low-level
// code (decompression, option archives) can classify without the updater's headers.

#include <string>

#include "net/transfer_failure.h"

namespace hv {

// libcurl result code -> "error_download_dns", "error_download_connection",
// "error_download_timeout" or "error_download_failed" (also for 0 and 42).
std::string CurlErrorKey(int curlCode);

// "error_admin_required" when the path needs an elevated launcher, else
// "error_folder_not_writable" when its nearest existing folder cannot be written, else "".
// Makes a test write, so it touches the disk.
std::string WriteAccessErrorKey(const std::string& path);

// Platform error code of a failed write, flush, close or replace (errno on Linux, the
// Windows error code on Windows) -> "error_folder_not_writable", "error_file_locked",
// "error_disk_full" or "error_disk_write_failed".
std::string DiskErrorKey(int platformErrorCode);

// The key for a failed transfer: local write failures through DiskErrorKey (with the
// platform error code of the failed operation), every other kind through CurlErrorKey
// (with the transfer's libcurl result). "" for None.
std::string TransferFailureErrorKey(TransferFailure failure, int curlCode, int platformErrorCode);

// The "failure_kind" of a download report: "network", "http", "disk", "integrity" or
// "extract"; "" for None and Stopped, which are not reported.
std::string TransferFailureKind(TransferFailure failure);

}  // namespace hv
