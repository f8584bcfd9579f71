#pragma once
// Writing a file that holds a secret (a signing key): created new, readable and writable by
// its owner only from the first byte on, so no other user can open it in between.
// Linux: open(O_CREAT | O_EXCL, 0600). Windows: CREATE_NEW; the file gets its folder's
// access rules, which for a user's own folders already exclude other users.

#include <string>

namespace hv::os {

// False when the file exists already (nothing is changed then) or cannot be written; `error`
// gets the platform error code. A file that could not be written completely is removed.
bool WritePrivateFile(const std::string& path, const std::string& content, int& error);

// True when `code` is the platform's "file exists" error.
bool IsFileExistsError(int code);

}  // namespace hv::os
