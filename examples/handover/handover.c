/* korva's hand-over to bex in C, for an application without Qt.
 *
 *   korva --self-update=<component> [arguments...]
 *
 * Starts bex, beside this program, with posix_spawn in a session of its own
 * (POSIX_SPAWN_SETSID), its standard input on /dev/null and its output on a
 * file, and exits at once; bex relaunches <install directory>/korva with the
 * arguments once this program has left the process list. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

/* Appends one argument as KORVA_CMDLINE wants it: in double quotes when it holds
 * a blank, tab or double quote, with each double quote written as three. */
static void append_quoted(char *cmdline, size_t size, const char *argument)
{
    const int quoted = strpbrk(argument, " \t\"") != NULL;
    size_t length = strlen(cmdline);
    if (length > 0 && length + 1 < size)
        cmdline[length++] = ' ';
    if (quoted && length + 1 < size)
        cmdline[length++] = '"';
    for (const char *c = argument; *c && length + 3 < size; ++c) {
        cmdline[length++] = *c;
        if (*c == '"') {
            cmdline[length++] = '"';
            cmdline[length++] = '"';
        }
    }
    if (quoted && length + 1 < size)
        cmdline[length++] = '"';
    cmdline[length] = '\0';
}

static int hand_over_to_bex(const char *install_dir, const char *component, int argc, char **argv)
{
    char bex[PATH_MAX], logs[PATH_MAX], output[PATH_MAX + sizeof "/bex.out"], cmdline[8192] = "";
    snprintf(bex, sizeof bex, "%s/bex", install_dir);
    snprintf(logs, sizeof logs, "%s/logs", install_dir);
    snprintf(output, sizeof output, "%s/bex.out", logs);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--self-update=", 14) != 0)
            append_quoted(cmdline, sizeof cmdline, argv[i]);
    }
    if (setenv("KORVA_CMDLINE", cmdline, 1) != 0 || (mkdir(logs, 0755) != 0 && errno != EEXIST))
        return -1;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    char *arguments[] = {bex, (char *)BEX_ACCESS_WORD, (char *)"-c", (char *)component,
                         (char *)"-t", (char *)install_dir, (char *)"-o", logs, NULL};
    pid_t pid;
    const int result = posix_spawn(&pid, bex, &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    char self[PATH_MAX], component[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0)
        return 1;
    self[length] = '\0';
    const char *install_dir = dirname(self);

    const char *update = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--self-update=", 14) == 0)
            update = argv[i] + 14;
    }
    if (!update || !realpath(update, component)) {
        fprintf(stderr, "korva: nothing to do\n");
        return 2;
    }
    if (hand_over_to_bex(install_dir, component, argc, argv) != 0) {
        perror("korva: cannot start bex");
        return 1;
    }
    return 0;
}
