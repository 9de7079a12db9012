#include "spawndetached.h"

#include "descriptors.h"

#include <QByteArrayList>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bex {

namespace {

// What the children tell the application through a pipe: the daemon's PID from
// the first child, or why a fork or the exec failed.
struct Report {
    pid_t pid;
    int error;
};

// NUL-ended strings for exec, built before forking: a child of a threaded
// program may only make async-signal-safe calls.
class CStrings
{
public:
    explicit CStrings(const QByteArrayList &strings)
        : storage(strings)
    {
        for (QByteArray &string : storage)
            pointers.push_back(string.data());
        pointers.push_back(nullptr);
    }
    char *const *data() { return pointers.data(); }

private:
    QByteArrayList storage;
    std::vector<char *> pointers;
};

void tell(int reporter, Report report)
{
    while (::write(reporter, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void runDaemon(const char *program, char *const *arguments, char *const *environment, int input,
                            int output, int reporter)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // The report pipe too: it closes on a successful exec, which the
    // application reads as success.
    markDescriptorsCloseOnExec();
    ::execve(program, arguments, environment);
    tell(reporter, {0, errno});
    ::_exit(127);
}

[[noreturn]] void runIntermediate(const char *program, char *const *arguments, char *const *environment,
                                  int input, int output, int reporter)
{
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0)
        runDaemon(program, arguments, environment, input, output, reporter);
    tell(reporter, {daemon, daemon < 0 ? errno : 0});
    ::_exit(0);
}

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The PID the children reported, or -1 with `error` set. The first child
// reports the daemon's PID (or a failed fork); the daemon writes only when its
// exec fails. Either may come first.
qint64 readReports(int reader, QString *error)
{
    Report reports[2] = {};
    size_t received = 0;
    while (received < sizeof reports) {
        const ssize_t size = ::read(reader, reinterpret_cast<char *>(reports) + received, sizeof reports - received);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            break;
        received += size_t(size);
    }
    pid_t daemon = 0;
    int failure = ECHILD;
    for (size_t index = 0; index < received / sizeof(Report); ++index) {
        if (reports[index].pid != 0)
            daemon = reports[index].pid;
        if (reports[index].pid <= 0)
            failure = reports[index].error;
    }
    const bool execFailed = received / sizeof(Report) == 2;
    if (daemon <= 0 || execFailed) {
        *error = describe(failure);
        return -1;
    }
    return daemon;
}

// Opens `path` for this user's writing without following a link or blocking,
// as a regular file of this user's; -1 otherwise.
int openOwnRegularFile(const QByteArray &path, int flags)
{
    const int file = ::open(path.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
    struct stat status {};
    if (file >= 0 && ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid())
        return file;
    if (file >= 0)
        ::close(file);
    return -1;
}

} // namespace

int openCaptureFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    int file = openOwnRegularFile(name, O_CREAT);
    // Anything else there (a FIFO, a link, another user's file) is replaced by
    // a fresh file, where this user may remove it.
    if (file < 0 && ::unlink(name.constData()) == 0)
        file = openOwnRegularFile(name, O_CREAT | O_EXCL);
    if (file < 0)
        return -1;
    // Begun afresh, and never a block for bex's writes.
    if (::ftruncate(file, 0) != 0 || ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(file);
        return -1;
    }
    return file;
}

qint64 spawnDetached(const QString &program, const QStringList &arguments, const QStringList &environment,
                     const QString &outputFile, QString *error)
{
    const QByteArray programPath = QFile::encodeName(program);
    QByteArrayList argumentBytes{programPath};
    for (const QString &argument : arguments)
        argumentBytes << argument.toLocal8Bit();
    QByteArrayList environmentBytes;
    for (const QString &entry : environment)
        environmentBytes << entry.toLocal8Bit();
    CStrings argumentList(argumentBytes);
    CStrings environmentList(environmentBytes);

    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    errno = 0;
    const int output = openCaptureFile(outputFile);
    int report[2] = {-1, -1};
    qint64 pid = -1;
    if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        *error = output < 0 ? QStringLiteral("%1: %2").arg(outputFile, errno != 0 ? describe(errno)
                                                                             : QStringLiteral("not a file of this user's"))
                            : describe(errno);
    } else if (const pid_t intermediate = ::fork(); intermediate == 0) {
        runIntermediate(programPath.constData(), argumentList.data(), environmentList.data(), input, output,
                        report[1]);
    } else if (intermediate < 0) {
        *error = describe(errno);
    } else {
        ::close(report[1]);
        report[1] = -1;
        while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = readReports(report[0], error);
    }
    for (int descriptor : {input, output, report[0], report[1]}) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    return pid;
}

} // namespace bex
