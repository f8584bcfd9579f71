#pragma once
// The vocabulary of user-visible failure keys (language-catalog keys) and the three rules
// that reduce a failure to one of them. Kept apart from ClientUpdater so that low-level
// code (decompression, option archives) can classify without the updater's headers.

#include <string>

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

}  // namespace hv
