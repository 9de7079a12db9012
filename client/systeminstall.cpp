/*
 * Decides whether an update must run as root, and names the per-user folder for its traces.
 */
#include "systeminstall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace bex {

bool updatesAsRoot(const QString &installDirectory)
{
    const QString systemDirectory = QStringLiteral(BEX_SYSTEM_INSTALL_DIR);
    // canonicalFilePath() resolves links and is empty for a missing path, so the built-in
    // directory must itself be spelled in resolved form.
    return !systemDirectory.isEmpty() && QFileInfo(installDirectory).canonicalFilePath() == systemDirectory
        && ::access(QFile::encodeName(systemDirectory).constData(), W_OK) != 0;
}

QString userTraceFolder()
{
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(stateHome))
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    return stateHome + QStringLiteral("/korva/bex");
}

} // namespace bex
