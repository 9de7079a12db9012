// Stands in for the managed application when bex relaunches it. It records what it
// was given into the directory named by BEX_TEST_RECORD: its PID and session, its arguments and its
// environment (each entry ended by a NUL byte), its working directory, the
// descriptors it holds open, what its standard output and error are, and how it
// would take SIGPIPE and SIGHUP. With BEX_TEST_KORVA_WAIT set to a path, it then waits
// for that file to appear (the test creates it once bex has exited), prints a line
// to its standard output and records whether that worked.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

std::string recordDirectory;

void record(const std::string &name, const std::string &content)
{
    std::ofstream(recordDirectory + "/" + name, std::ios::binary) << content;
}

std::string openDescriptors()
{
    std::string list;
    DIR *directory = opendir("/proc/self/fd");
    if (!directory)
        return "unreadable\n";
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(directory))
            continue;
        list += std::string(entry->d_name) + "\n";
    }
    closedir(directory);
    return list;
}

std::string disposition(int signal)
{
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_IGN ? "ignored\n" : "default\n";
}

// "/dev/null", "pipe:[1234]", a file's path, or "closed".
std::string target(int descriptor)
{
    char link[4096] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return readlink(path.c_str(), link, sizeof link - 1) < 0 ? "closed" : link;
}

bool waitForFile(const char *path)
{
    for (int attempt = 0; attempt < 2400; ++attempt) {
        if (access(path, F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const char *directory = std::getenv("BEX_TEST_RECORD");
    if (!directory)
        return 0;
    recordDirectory = directory;

    std::string arguments;
    for (int index = 1; index < argc; ++index)
        arguments += std::string(argv[index]) + '\0';
    record("korva-args", arguments);

    std::string environment;
    for (char **entry = environ; *entry; ++entry)
        environment += std::string(*entry) + '\0';
    record("korva-env", environment);

    char workingDirectory[4096] = {};
    record("korva-cwd", getcwd(workingDirectory, sizeof workingDirectory) ? workingDirectory : "?");
    record("korva-pid", std::to_string(getpid()));
    record("korva-session", std::to_string(getsid(0)));
    record("korva-fds", openDescriptors());
    record("korva-outputs", target(STDOUT_FILENO) + "\n" + target(STDERR_FILENO) + "\n");
    record("korva-sigpipe", disposition(SIGPIPE));
    record("korva-sighup", disposition(SIGHUP));

    if (const char *marker = std::getenv("BEX_TEST_KORVA_WAIT")) {
        if (!waitForFile(marker)) {
            record("korva-printed", "gave up waiting\n");
            return 1;
        }
        const char line[] = "korva still alive\n";
        const ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
        record("korva-printed", written == ssize_t(sizeof line - 1)
                                    ? std::string("printed\n")
                                    : "failed: " + std::string(std::strerror(errno)) + "\n");
    }
    record("korva-done", "done\n");
    return 0;
}
