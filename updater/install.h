// Installing a downloaded, verified release on Linux, by the kind of package the program was
// shipped in: a Debian or RPM package through the system's package tool, asking for the
// administrator's permission; anything else as an AppImage replaced in place.
#pragma once

#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/update.h"

namespace mv::updater {

// Blocks while files are written and child processes run.
UpdaterResult<void> install_update(const Update& update, std::string_view bytes);

// The new image is written beside the executable under a name of ours (kAppImageTempPrefix and
// six random characters), given the old permission bits, flushed and renamed over the
// executable path, so the path always holds the whole old or the whole new image. A crash
// before the rename leaves that one temporary file.
constexpr std::string_view kAppImageTempPrefix = ".morvast-update-";
UpdaterResult<void> install_appimage(const Update& update, std::string_view bytes);

// `program` and `option` as "dpkg" and "-i", `kind` as "deb".
UpdaterResult<void> install_package(const Update& update, std::string_view bytes,
                                    std::string_view program, std::string_view option,
                                    std::string_view kind);

// The folder of the privileged programs: /usr/bin, never a search of PATH. Test builds take
// MV_TEST_PROGRAM_DIR in its place and abort unless it lies inside MV_TEST_SANDBOX, so that no
// test can run a real installer.
std::string program_dir();

}  // namespace mv::updater
