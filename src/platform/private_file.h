#pragma once
// Writing a file that holds a secret (a signing key): created new, readable and writable by
// its owner only from the first byte on, so no other user can open it in between.
// Linux: open(O_CREAT | O_EXCL, 0600). Windows: CREATE_NEW; the file gets its folder's
// access rules, which for a user's own folders already exclude other users.
// And a private scratch folder in the shared temporary folder, where a predictable name
// could be taken over by another user's link beforehand.

#include <string>

namespace hv::os {

// False when the file exists already (nothing is changed then) or cannot be written; `error`
// gets the platform error code. A file that could not be written completely is removed.
bool WritePrivateFile(const std::string& path, const std::string& content, int& error);

// True when `code` is the platform's "file exists" error.
bool IsFileExistsError(int code);

// Creates a new folder in the system's temporary folder whose name is `prefix` followed by
// random characters, open to its owner only (Linux: mkdtemp, mode 0700; Windows: a new
// folder under GetTempPath, which lies in the user's own profile). The folder did not exist
// before, so no link planted in advance is followed. Returns its path; empty on failure,
// with the platform error code in `error`. The caller removes it.
std::string CreatePrivateTempFolder(const std::string& prefix, int& error);

}  // namespace hv::os
