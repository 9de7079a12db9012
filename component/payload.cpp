#include "payload.h"

#include "failure.h"
#include "syscalls.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace engine {

namespace {

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t stopsIgnored = 0;

void rememberStop(int signal)
{
    if (!stopsIgnored)
        stopSignal = signal;
}

std::string hexOf(const unsigned char *bytes, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xf];
    }
    return text;
}

bool readExactly(int descriptor, void *buffer, std::size_t size, std::uint64_t offset)
{
    char *bytes = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(descriptor, bytes, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

// tar, started without a shell inside `into`, reading the payload from a pipe.
struct Tar {
    pid_t pid = -1;
    int input = -1;  // the payload goes here
    int errors = -1; // tar's standard error
};

[[noreturn]] void execTar(pid_t engine, int into, int input, int errors, bool capabilities)
{
    sys::childCheckpoint();
    // tar dies with the engine: a run killed at once leaves nothing writing
    // into its staging folder while the next run clears it away.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != engine)
        ::_exit(127);
    if (::fchdir(into) != 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0)
        ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        ::_exit(127);
    ::closefrom(3);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM})
        ::signal(signal, SIG_DFL);
    // File capabilities only when the payload has some: GNU tar's options,
    // which another tar (BusyBox's) would refuse.
    // (the engine decompresses the payload itself: tar gets a plain tar)
    const char *const plain[] = {"tar", "-x", "-p", "-f", "-", "--no-same-owner", nullptr};
    const char *const withCapabilities[] = {"tar", "-x", "-p", "-f", "-", "--no-same-owner", "--xattrs",
                                            "--xattrs-include=security.capability", nullptr};
    const char *const *arguments = capabilities ? withCapabilities : plain;
    if (const char *program = sys::tarOverride())
        ::execv(program, const_cast<char *const *>(arguments));
    for (const char *program : {"/usr/bin/tar", "/bin/tar"})
        ::execv(program, const_cast<char *const *>(arguments));
    ::execvp("tar", const_cast<char *const *>(arguments));
    ::_exit(127);
}

Tar startTar(int into, bool capabilities)
{
    int input[2], errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw Unchanged(withError("cannot start tar", errno));
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        throw Unchanged(withError("cannot start tar", error));
    }
    const pid_t engine = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        execTar(engine, into, input[0], errors[1], capabilities);
    const int error = errno;
    ::close(input[0]);
    ::close(errors[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(errors[0]);
        throw Unchanged(withError("cannot start tar", error));
    }
    ::fcntl(input[1], F_SETFL, O_NONBLOCK);
    ::fcntl(input[1], F_SETPIPE_SZ, 1 << 20); // (fewer turns between the engine and tar; a smaller one works too)
    return {pid, input[1], errors[0]};
}

// tar's own reason, at most 300 bytes: its last line that is not one of the
// summaries it ends with ("Exiting with failure status due to previous
// errors"), which would hide it.
std::string reasonOf(const std::string &text)
{
    static const char *const summaries[] = {"tar: Exiting with failure status", "tar: Error is not recoverable",
                                            "tar: Child returned status"};
    std::string last, reason;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        const bool summary = std::any_of(std::begin(summaries), std::end(summaries), [&](const char *words) {
            return line.compare(0, std::strlen(words), words) == 0;
        });
        if (!line.empty())
            (summary ? last : reason) = line;
    }
    if (reason.empty())
        reason = last;
    return reason.size() > 300 ? reason.substr(0, 300) : reason;
}

// File capabilities that tar could not set (only root can), as tar said so:
// the update goes on without them, and says so on standard error.
void tellDroppedCapabilities(const std::string &said)
{
    std::size_t start = 0, told = 0;
    while (start < said.size()) {
        std::size_t end = said.find('\n', start);
        if (end == std::string::npos)
            end = said.size();
        const std::string line = said.substr(start, end - start);
        start = end + 1;
        if (line.find("security.capability") == std::string::npos || told++ >= 50)
            continue;
        const std::string text = "the update's file capabilities were dropped (only root can set them): "
            + line.substr(0, 300) + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
    }
}

// Feeds `chunk` to tar while draining its standard error; false once tar has
// stopped reading (it ended, or failed).
bool feed(Tar &tar, const char *chunk, std::size_t size, std::string *errors)
{
    while (size > 0 && tar.input >= 0) {
        pollfd descriptors[2] = {{tar.input, POLLOUT, 0}, {tar.errors, POLLIN, 0}};
        const nfds_t count = tar.errors >= 0 ? 2 : 1;
        if (::poll(descriptors, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 2 && descriptors[1].revents) {
            char buffer[4096];
            const ssize_t got = ::read(tar.errors, buffer, sizeof buffer);
            if (got > 0) {
                errors->append(buffer, std::size_t(got));
                if (errors->size() > 16384)
                    errors->erase(0, errors->size() - 8192);
            } else if (got == 0) {
                ::close(tar.errors);
                tar.errors = -1;
            }
        }
        if (descriptors[0].revents & (POLLERR | POLLHUP))
            return false;
        if (descriptors[0].revents & POLLOUT) {
            const ssize_t written = ::write(tar.input, chunk, size);
            if (written < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (written < 0)
                return false;
            chunk += written;
            size -= std::size_t(written);
        }
    }
    return tar.input >= 0;
}

// Closes tar's input, reads the rest of what it says, and waits for it.
bool finishTar(Tar &tar, std::string *errors, bool kill)
{
    if (tar.input >= 0)
        ::close(tar.input);
    tar.input = -1;
    if (kill)
        ::kill(tar.pid, SIGTERM);
    while (tar.errors >= 0) {
        char buffer[4096];
        const ssize_t got = ::read(tar.errors, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(tar.errors);
            tar.errors = -1;
        } else {
            errors->append(buffer, std::size_t(got));
            if (errors->size() > 16384)
                errors->erase(0, errors->size() - 8192);
        }
    }
    int status = 0;
    while (::waitpid(tar.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool stopRequested() { return stopSignal != 0; }

void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = rememberStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void ignoreStops() { stopsIgnored = 1; }

Component openOwnComponent()
{
    Component component;
    component.descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (component.descriptor < 0 || ::fstat(component.descriptor, &status) != 0)
        throw Unchanged(withError("the update cannot read itself (/proc/self/exe)", errno));
    const std::uint64_t size = std::uint64_t(status.st_size);
    std::string why = "it is too short to hold a payload (cut short?)";
    if (size >= trailerSize()) {
        std::string bytes(trailerSize(), '\0');
        if (!readExactly(component.descriptor, &bytes[0], bytes.size(), size - bytes.size()))
            throw Unchanged(withError("the update cannot read itself (/proc/self/exe)", errno ? errno : EIO));
        if (parseTrailer(bytes, size, &component.trailer, &why))
            return component;
    }
    throw Unchanged("the update is damaged: " + why);
}

// The zstd decompressor, freed however the unpack ends.
struct Decompressor {
    Decompressor() : stream(ZSTD_createDStream())
    {
        // At most an 8 MiB window: the engine's memory stays flat whatever
        // the payload says (make-component's levels need less).
        if (stream && ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, 23)))
            stream = nullptr;
    }
    ~Decompressor() { ZSTD_freeDStream(stream); }
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;
    ZSTD_DStream *stream;
};

void unpackPayload(const Component &component, int into, const std::string &stageName)
{
    if (sodium_init() < 0)
        throw Unchanged("the update's payload cannot be checked: libsodium did not start");
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, 32);
    Decompressor decompressor;
    if (!decompressor.stream)
        throw Unchanged("cannot unpack the update: zstd did not start");
    Tar tar = startTar(into, component.trailer.capabilities);
    std::string errors, damage;
    bool tarReading = true;
    std::vector<char> chunk(1 << 20), plain(ZSTD_DStreamOutSize());
    std::uint64_t offset = component.trailer.payloadOffset;
    const std::uint64_t end = offset + component.trailer.payloadSize;
    // One call of the decompressor on `in`, what it gives fed to tar; what the
    // frame still wants (0 at a frame's end). With no input left, a call that
    // gives nothing while the frame wants more finds the payload cut short.
    const auto decompress = [&](ZSTD_inBuffer &in) {
        ZSTD_outBuffer out = {plain.data(), plain.size(), 0};
        const std::size_t wants = ZSTD_decompressStream(decompressor.stream, &out, &in);
        if (ZSTD_isError(wants))
            damage = ZSTD_getErrorName(wants);
        else if (out.pos > 0)
            tarReading = feed(tar, plain.data(), out.pos, &errors);
        else if (in.size == 0 && wants != 0)
            damage = "the payload ends inside a frame";
        return wants;
    };
    std::size_t frameLeft = 0;
    while (offset < end && !stopRequested()) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(chunk.size(), end - offset));
        if (sys::checkpoint("feed") != 0 || !readExactly(component.descriptor, chunk.data(), size, offset)) {
            finishTar(tar, &errors, true);
            throw Unchanged(withError("the update cannot read its payload", errno ? errno : EIO));
        }
        crypto_generichash_update(&hash, reinterpret_cast<const unsigned char *>(chunk.data()), size);
        ZSTD_inBuffer in = {chunk.data(), size, 0};
        while (tarReading && damage.empty() && in.pos < in.size)
            frameLeft = decompress(in);
        offset += size;
    }
    // What the decompressor still holds of the last frame.
    for (std::size_t left = frameLeft; tarReading && damage.empty() && left != 0 && !stopRequested();) {
        ZSTD_inBuffer none = {nullptr, 0, 0};
        left = decompress(none);
    }
    const bool stopped = stopRequested();
    const bool tarDone = finishTar(tar, &errors, stopped || !damage.empty());
    if (stopped)
        throw Stopped();
    unsigned char digest[32];
    crypto_generichash_final(&hash, digest, sizeof digest);
    const std::string actual = hexOf(digest, sizeof digest);
    if (actual != component.trailer.blake2b)
        throw Unchanged("the update is damaged: its payload's BLAKE2b is " + actual + ", not "
                        + component.trailer.blake2b);
    if (!damage.empty())
        throw Unchanged("the update is damaged: its payload cannot be decompressed (zstd: " + damage + ")");
    if (!tarDone) {
        const std::string said = reasonOf(errors);
        throw Unchanged("cannot unpack the update into " + stageName + (said.empty() ? "" : ": " + said));
    }
    tellDroppedCapabilities(errors);
}

} // namespace engine
