#include "cleanstart.h"

#include "descriptors.h"
#include "enginerun.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

void openNullWhereClosed()
{
    for (int stream = 0; stream <= 2; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0)
            continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != stream) {
            ::dup2(null, stream);
            ::close(null);
        }
    }
}

} // namespace

QString startCleanly()
{
    closeInheritedDescriptors();
    openNullWhereClosed();
    ::clearenv();
    ::setenv("PATH", fixedPath, 1);
    // The real user counts too: a program run by a user is that user's, even
    // one that some slip made setuid.
    if (::geteuid() != 0 || ::getuid() != 0)
        return QStringLiteral("bex-installer runs as root, started by the system bus: it is not for running by hand");
    return QString();
}
