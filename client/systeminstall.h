#pragma once

#include <QString>

namespace bex {

// Whether an update of `installDirectory` goes through bex-installer: in a
// build with BEX_SYSTEM_INSTALL_DIR, it is that directory and this user
// cannot write to it. Always false in other builds.
bool updatesAsRoot(const QString &installDirectory);

// The trace folder of such an update: a folder of this user's, since the
// install directory is root's. <XDG_STATE_HOME>/korva/bex, with
// ~/.local/state when XDG_STATE_HOME is unset or not absolute.
QString userTraceFolder();

} // namespace bex
