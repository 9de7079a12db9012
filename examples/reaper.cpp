// Runs a command as a child subreaper and writes one line for every process of
// its tree that ends: "<name> <pid> exited <code>" or "<name> <pid> killed <signal>".
// bex is started detached, so nobody would otherwise learn its exit status; the
// demo uses this to show it. Returns when the whole tree has ended.
//
//   reaper <log file> <command> [arguments...]

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string processName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "?" : name;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: reaper <log file> <command> [arguments...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("reaper: prctl");
        return 1;
    }
    std::FILE *log = std::fopen(argv[1], "w");
    if (!log) {
        std::perror("reaper: log");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror("reaper: exec");
        _exit(127);
    }
    for (;;) {
        siginfo_t info{};
        // Look before reaping: the name is gone once the process is.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: the whole tree has ended
        }
        const std::string name = processName(info.si_pid);
        int status = 0;
        waitpid(info.si_pid, &status, 0);
        if (WIFEXITED(status))
            std::fprintf(log, "%s %d exited %d\n", name.c_str(), info.si_pid, WEXITSTATUS(status));
        else
            std::fprintf(log, "%s %d killed %d\n", name.c_str(), info.si_pid, WTERMSIG(status));
        std::fflush(log);
    }
    std::fclose(log);
    return 0;
}
