#pragma once
// Where halvorn-cli works: the current folder, as the launcher does; but a halvorn-cli
// started through a link (the one `make install` puts on PATH) from a folder that is no
// launcher folder works on the folder its executable lives in.

namespace hv::cli {

// Changes into the folder of the resolved executable when `argv0` names a symbolic link
// (directly, or as found on PATH) and the current folder holds no settings.bin. Must run
// before anything reads or writes the working folder.
void ChooseWorkingFolder(const char* argv0);

}  // namespace hv::cli
