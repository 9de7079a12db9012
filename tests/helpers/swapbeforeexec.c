/* Preloaded into bex by a test: right before a checked component starts (the
 * exec of /proc/self/fd/N, in the child), another user's process changes the
 * component's file: BEX_TEST_SWAP names the file, BEX_TEST_SWAP_MODE says how
 * ("rename": a new file renamed over it; "in place": its content rewritten),
 * BEX_TEST_SWAP_CONTENT what it then holds. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void writeAll(const char *path, int flags)
{
    const char *content = getenv("BEX_TEST_SWAP_CONTENT");
    const int file = open(path, flags, 0777);
    if (file < 0 || !content)
        return;
    if (write(file, content, strlen(content)) < 0)
        perror("swap");
    close(file);
}

static void swapComponent(const char *program)
{
    const char *target = getenv("BEX_TEST_SWAP");
    const char *mode = getenv("BEX_TEST_SWAP_MODE");
    if (!target || !mode || strncmp(program, "/proc/self/fd/", 14) != 0)
        return;
    if (strcmp(mode, "in place") == 0) {
        writeAll(target, O_WRONLY | O_TRUNC);
    } else {
        char replacement[4096];
        snprintf(replacement, sizeof replacement, "%s.swap", target);
        writeAll(replacement, O_WRONLY | O_CREAT | O_TRUNC);
        rename(replacement, target);
    }
}

int execve(const char *program, char *const arguments[], char *const environment[])
{
    int (*realExecve)(const char *, char *const[], char *const[]) =
        (int (*)(const char *, char *const[], char *const[]))dlsym(RTLD_NEXT, "execve");
    swapComponent(program);
    return realExecve(program, arguments, environment);
}

int execv(const char *program, char *const arguments[])
{
    int (*realExecv)(const char *, char *const[]) = (int (*)(const char *, char *const[]))dlsym(RTLD_NEXT, "execv");
    swapComponent(program);
    return realExecv(program, arguments);
}
