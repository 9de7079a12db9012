/* Preloaded into bex by a test: while bex records that the unpack begins (the
 * status file's rename with the state "unpacking"), SIGTERM reaches it, as from
 * somebody who stops bex at that very moment. The signal comes before the new
 * state is in place, as when the write is slow. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static int announcesTheUnpack(const char *from, const char *to)
{
    static const char statusFile[] = "/BEX.status.json";
    const size_t length = strlen(to);
    if (length < sizeof statusFile - 1 || strcmp(to + length - (sizeof statusFile - 1), statusFile) != 0)
        return 0;
    char content[8192] = {0};
    const int file = open(from, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    const ssize_t size = read(file, content, sizeof content - 1);
    close(file);
    return size > 0 && strstr(content, "\"state\": \"unpacking\"") != NULL;
}

int rename(const char *from, const char *to)
{
    int (*realRename)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (announcesTheUnpack(from, to))
        kill(getpid(), SIGTERM);
    return realRename(from, to);
}
