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

// `kind` "deb" (dpkg -i) or "rpm" (rpm -U). The package file sits in the user's temporary
// folder, where any process of the user could replace it after the prompt, so what runs as
// root is the running executable in its install mode (below), told the size and SHA-256 of the
// verified bytes; it installs only a copy of its own that matches.
UpdaterResult<void> install_package(const Update& update, std::string_view bytes,
                                    std::string_view kind);

// The install mode: `<executable> --lw-install-package <deb|rpm> <sha256 hex> <size> <package
// file>` refuses a file of any other size, copies that many bytes into a new folder only its
// user (root) can write, checks the copy's SHA-256 and runs dpkg -i or rpm -U on the copy with
// its input closed when it was a pipe. It is entered before main(), so as root nothing else of
// the program ever starts. Exit status: 0 when the installer succeeded; kInstallModeFailed for
// an installer that failed or was ended by a signal and for a refused or failed copy; 2 for
// arguments it does not understand. Neither is 1, which sudo -S gives for a wrong password
// (after which plain sudo may ask again), nor 126 or 127, which pkexec keeps for a refused
// authorisation: the caller asks again only on those, never after root's install has run.
// Every signal that would end it (all but the faults of its own code and SIGKILL) ends it as it
// would have, but only once its copy is gone: while it copies, at once; while the installer
// runs, after the installer's end, so the copy never goes from under it. Signals it was started
// ignoring stay ignored, in it and in the installer.
constexpr std::string_view kInstallModeFlag = "--lw-install-package";
constexpr int kInstallModeFailed = 3;
int run_install_mode(int argc, char** argv);

// The folder of the privileged programs: /usr/bin, never a search of PATH. Test builds take
// MV_TEST_PROGRAM_DIR in its place and abort unless it lies inside MV_TEST_SANDBOX, so that no
// test can run a real installer.
std::string program_dir();

}  // namespace mv::updater
