// Random histories of an installation, checked against a small model of what
// the update component's engine promises. RapidCheck generates three versions
// (files, folders and links that appear, change their kind and mode, go and
// come back, with long names and odd bytes) and a history: unpacks of any
// version, rollbacks, the user's own files made, edited and removed (some where
// a later version has an entry), unpacks and rollbacks that fail at a random
// call, are killed there, or lose the power there (where root can mount an
// ext4 of the history's own: the file system is shut down without flushing its
// log, and mounted again). After every step the installation must hold what the
// model says: the version whole, every byte of the user's where it was, and the
// exit status true (a refusal only where the user has an entry in the way).
//
// A failure prints RapidCheck's seed and the shortest history it found; run
// again with RC_PARAMS="reproduce=..." as it says. RC_PARAMS also sets the
// budget (CI: max_success=30; scripts/bench runs a long one).

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "componentrun.h"

#include <rapidcheck.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The names an entry may have: few, so that versions and the user collide.
const std::vector<std::string> &universe()
{
    static const std::vector<std::string> names = {
        "a", "b", "c", "d", "d/x", "d/y", "d/e", "d/e/z", "b/x", "c/w", std::string(200, 'l'), "odd\nname",
        "bad\xff"};
    return names;
}

struct Entry {
    char kind = 'f'; // f a file, d a folder, l a link
    std::string content; // a file's bytes, a link's target
    unsigned mode = 0644;
    bool operator==(const Entry &other) const
    {
        return kind == other.kind && content == other.content && (kind == 'l' || mode == other.mode);
    }
};
using Tree = std::map<std::string, Entry>;

std::string parentOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> ancestorsOf(const std::string &path)
{
    std::vector<std::string> ancestors;
    for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder))
        ancestors.push_back(folder);
    return ancestors;
}

// A version: each name absent, a file, a folder or a link; an entry below
// a file or a link goes, and a missing folder on the way comes.
Tree makeVersion(const std::vector<int> &kinds, const std::vector<int> &variants, int number)
{
    Tree tree;
    for (std::size_t i = 0; i < universe().size(); ++i) {
        const std::string &path = universe()[i];
        const bool blocked = [&] {
            for (const std::string &folder : ancestorsOf(path)) {
                const auto found = tree.find(folder);
                if (found != tree.end() && found->second.kind != 'd')
                    return true;
            }
            return false;
        }();
        if (blocked || kinds[i] < 2)
            continue;
        for (const std::string &folder : ancestorsOf(path))
            if (!tree.count(folder))
                tree[folder] = Entry{'d', std::string(), 0755};
        Entry entry;
        if (kinds[i] == 2) {
            entry = {'f', "version " + std::to_string(number % 2 + variants[i]) + " of " + path + "\n",
                     variants[i] == 1 ? 0755u : 0644u};
        } else if (kinds[i] == 3) {
            entry = {'d', std::string(), variants[i] == 1 ? 0555u : 0755u};
        } else {
            entry = {'l', variants[i] == 1 ? "a" : "../nowhere", 0777};
        }
        if (!tree.count(path) || entry.kind == 'd')
            tree[path] = entry;
    }
    return tree;
}

std::string describe(const Entry &entry)
{
    std::ostringstream text;
    text << (entry.kind == 'd' ? "a folder" : entry.kind == 'l' ? "a link" : "a file") << " of mode " << std::oct
         << entry.mode;
    return text.str();
}

struct Step {
    enum Kind {
        Unpack, Rollback, UserMakes, UserEdits, UserRemoves, FailedUnpack, KilledUnpack, PowerCutUnpack,
        FailedRollback, KilledRollback, PowerCutRollback
    } kind = Unpack;
    bool unpacks() const { return kind == Unpack || kind == FailedUnpack || kind == KilledUnpack || kind == PowerCutUnpack; }
    bool fails() const { return kind == FailedUnpack || kind == FailedRollback; }
    bool killed() const { return kind == KilledUnpack || kind == KilledRollback; }
    bool cutsThePower() const { return kind == PowerCutUnpack || kind == PowerCutRollback; }
    int version = 0; // of an unpack
    int name = 0;    // of a user's step: an index into universe()
    int call = 1;    // the call that fails, or before which the kill or the power cut comes
    int error = 0;   // ENOSPC, EIO, EROFS
};

std::ostream &operator<<(std::ostream &out, const Step &step)
{
    static const char *const kinds[] = {"unpack", "rollback", "user makes", "user edits", "user removes",
                                        "unpack failing", "unpack killed", "unpack losing the power",
                                        "rollback failing", "rollback killed", "rollback losing the power"};
    static const char *const errors[] = {"ENOSPC", "EIO", "EROFS"};
    out << kinds[step.kind];
    if (step.unpacks())
        out << " version " << step.version;
    if (step.fails())
        out << " at call " << step.call << " with " << errors[step.error];
    if (step.killed() || step.cutsThePower())
        out << " before call " << step.call;
    if (step.kind == Step::UserMakes || step.kind == Step::UserEdits || step.kind == Step::UserRemoves) {
        std::string shown = universe()[std::size_t(step.name)];
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                c = '?';
        out << " " << (shown.size() > 12 ? shown.substr(0, 3) + "...(" + std::to_string(shown.size()) + ")" : shown);
    }
    return out;
}

struct History {
    std::vector<int> kinds[3], variants[3];
    std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &out, const History &history)
{
    for (int v = 0; v < 3; ++v) {
        const Tree tree = makeVersion(history.kinds[v], history.variants[v], v);
        out << "version " << v << ":";
        for (const auto &entry : tree)
            out << " " << (entry.first.size() > 12 ? entry.first.substr(0, 3) + "..." : entry.first) << "("
                << entry.second.kind << ")";
        out << "\n";
    }
    for (const Step &step : history.steps)
        out << "  " << step << "\n";
    return out;
}

// The installation as it is: every entry but the engine's own.
Tree readTree(const std::string &root, const std::string &relative = std::string())
{
    Tree tree;
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR *directory = ::opendir(folder.c_str());
    if (!directory)
        return tree;
    while (const dirent *item = ::readdir(directory)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (relative.empty()
            && (name.compare(0, 8, ".update-") == 0 || name == ".bex-installed-version"))
            continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat status;
        if (::lstat(full.c_str(), &status) != 0)
            continue;
        Entry entry;
        entry.mode = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) {
            entry.kind = 'd';
            const Tree inner = readTree(root, path);
            tree.insert(inner.begin(), inner.end());
        } else if (S_ISLNK(status.st_mode)) {
            entry.kind = 'l';
            char target[4096];
            const ssize_t length = ::readlink(full.c_str(), target, sizeof target);
            entry.content.assign(target, length > 0 ? std::size_t(length) : 0);
        } else {
            entry.content = "<unreadable>";
            const int file = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (file >= 0) {
                entry.content.clear();
                char buffer[4096];
                ssize_t got;
                while ((got = ::read(file, buffer, sizeof buffer)) > 0)
                    entry.content.append(buffer, std::size_t(got));
                ::close(file);
            }
        }
        tree[path] = entry;
    }
    ::closedir(directory);
    return tree;
}

bool writeFile(const std::string &path, const std::string &content, unsigned mode)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0)
        return false;
    const bool written = ::write(file, content.data(), content.size()) == ssize_t(content.size());
    ::close(file);
    return written && ::chmod(path.c_str(), mode) == 0;
}

// Writes `tree` into the empty folder `root`; folders get their modes last.
bool writeTree(const std::string &root, const Tree &tree)
{
    for (const auto &[path, entry] : tree) {
        const std::string full = root + "/" + path;
        const bool made = entry.kind == 'd' ? ::mkdir(full.c_str(), 0755) == 0
            : entry.kind == 'l'             ? ::symlink(entry.content.c_str(), full.c_str()) == 0
                                            : writeFile(full, entry.content, entry.mode);
        if (!made)
            return false;
    }
    for (auto entry = tree.rbegin(); entry != tree.rend(); ++entry)
        if (entry->second.kind == 'd' && ::chmod((root + "/" + entry->first).c_str(), entry->second.mode) != 0)
            return false;
    return true;
}

// What must hold, and what the history did so far.
struct Model {
    std::vector<Tree> versions;
    int current = -1;        // the version installed, -1 none
    int previous = -1;       // the version a rollback brings back
    bool canRollBack = false;
    bool touched = false;    // the user changed or removed a file the last change placed
    std::map<std::string, std::string> userFiles; // the user's bytes, which must never go
    std::set<std::string> userRemoved;            // the vendor's files the user removed
    std::set<std::string> removedBefore;          // ... before the last change
    std::set<std::string> userFolders;            // folders the user made for those files
    std::set<std::string> sinceChange;            // the user's files made or changed since the last change

    bool hasRecord = false;  // an unpack has written the record of what it installed
    bool hadRecord = false;  // ... before the last one
    std::map<std::string, std::string> replacedUnknown; // the user's, replaced with no record to tell

    // An entry of the user's in the way of `tree`: at one of its paths, or
    // below one of its files or links. Without a record, nothing tells the
    // user's files from the vendor's: only a file where `tree` has a folder is
    // in the way (the documented limit; the rest is replaced and kept for a
    // rollback, as it always was).
    bool inTheWay(const Tree &tree) const
    {
        for (const auto &[path, content] : userFiles) {
            const auto same = tree.find(path);
            if (same != tree.end() && (hasRecord || same->second.kind == 'd'))
                return true;
            for (const std::string &folder : ancestorsOf(path)) {
                const auto found = tree.find(folder);
                if (found != tree.end() && found->second.kind != 'd')
                    return true;
            }
        }
        // A folder of the user's (an empty one too) where `tree` has a file or
        // a link, unless the installed version has that folder too (then it
        // is the vendor's to replace, when nothing of the user's is in it).
        for (const std::string &folder : userFolders) {
            const bool vendors = hasRecord && current >= 0 && versions[std::size_t(current)].count(folder)
                && versions[std::size_t(current)].at(folder).kind == 'd';
            if (vendors)
                continue;
            std::vector<std::string> onTheWay = ancestorsOf(folder);
            onTheWay.push_back(folder);
            for (const std::string &path : onTheWay) {
                const auto found = tree.find(path);
                if (found != tree.end() && found->second.kind != 'd')
                    return true;
            }
        }
        return false;
    }

    bool unpackRefused(int version) const { return inTheWay(versions[std::size_t(version)]); }
    // A rollback is refused for a file the last change placed that the user
    // changed or removed, and for a file the user made since where the
    // version before has an entry (or a file or link above it). A file of
    // the user's that the change left where it was stays, whatever the
    // version before had there.
    bool rollbackRefused() const
    {
        if (!canRollBack || touched)
            return true;
        if (previous < 0)
            return false;
        std::map<std::string, std::string> recent;
        for (const std::string &path : sinceChange)
            if (userFiles.count(path))
                recent[path] = userFiles.at(path);
        Model since = *this;
        since.userFiles = recent;
        since.userFolders.clear();
        for (const std::string &folder : userFolders)
            if (sinceChange.count(folder))
                since.userFolders.insert(folder);
        return since.inTheWay(versions[std::size_t(previous)]);
    }

    void unpacked(int version)
    {
        replacedUnknown.clear(); // the next update's previous version replaces them
        if (!hasRecord)
            for (const auto &[path, entry] : versions[std::size_t(version)]) {
                const auto found = userFiles.find(path);
                if (found != userFiles.end()) { // replaced, as no record could tell, and kept for a rollback
                    replacedUnknown.insert(*found);
                    userFiles.erase(found);
                }
            }
        removedBefore = userRemoved; // a rollback brings back the installation as the user left it
        hadRecord = hasRecord;
        hasRecord = true;
        sinceChange.clear();
        canRollBack = current != -1 || !replacedUnknown.empty();
        previous = current;
        current = version;
        touched = false;
        userRemoved.clear();
    }
    Model &rolledBack()
    {
        userFiles.insert(replacedUnknown.begin(), replacedUnknown.end());
        replacedUnknown.clear();
        sinceChange.clear();
        hasRecord = hadRecord; // back to a version no record told

        current = previous;
        previous = -1;
        canRollBack = false;
        touched = false;
        userRemoved = removedBefore;
        removedBefore.clear();
        return *this;
    }

    // What is untrue of `tree`, the installation now; empty when all holds.
    std::string untruth(const Tree &tree) const
    {
        for (const auto &[path, content] : userFiles) {
            const auto found = tree.find(path);
            if (found == tree.end() || found->second.kind != 'f' || found->second.content != content)
                return "the user's " + path + " is lost";
        }
        const Tree none;
        const Tree &installed = current < 0 ? none : versions[std::size_t(current)];
        for (const auto &[path, entry] : installed) {
            if (userFiles.count(path) || userRemoved.count(path))
                continue;
            const auto found = tree.find(path);
            if (found == tree.end() || !(found->second == entry))
                return "version " + std::to_string(current) + "'s " + path + " is not whole: " + describe(entry)
                    + " expected, " + (found == tree.end() ? std::string("nothing") : describe(found->second))
                    + " found";
        }
        for (const auto &[path, entry] : tree) {
            if (installed.count(path) || userFiles.count(path))
                continue;
            // A folder of the user's, or one that stays for what the user keeps in it.
            bool holdsUsers = false;
            for (const auto &[userPath, content] : userFiles)
                holdsUsers = holdsUsers || userPath.compare(0, path.size() + 1, path + "/") == 0;
            if (entry.kind != 'd' || (!holdsUsers && !userFolders.count(path)))
                return path + " is neither version " + std::to_string(current) + "'s nor the user's";
        }
        return std::string();
    }
};

// What the histories of one check did, for the summary line.
struct Tally {
    long histories = 0, steps = 0, unpacks = 0, rollbacks = 0, refusals = 0, userSteps = 0, failedCalls = 0, kills = 0,
         powerCuts = 0;
};
Tally tally;

class Histories
{
public:
    Histories(const History &history, bool ordinaryUser) : history(history), ordinaryUser(ordinaryUser) {}
    ~Histories()
    {
        unmount();
        // Read-only folders of the versions, and names that are not UTF-8,
        // which QTemporaryDir cannot remove.
        QProcess::execute("chmod", {"-R", "u+rwX", folder.path()});
        QProcess::execute("rm", {"-rf", "--", folder.path()});
    }

    // Runs the history; the first untruth, or empty.
    std::string run()
    {
        if (!folder.isValid())
            return "no test folder";
        root = QFile::encodeName(folder.path()).toStdString();
        for (int v = 0; v < 3; ++v) {
            model.versions.push_back(makeVersion(history.kinds[v], history.variants[v], v));
            const std::string payload = root + "/payload-" + std::to_string(v);
            if (::mkdir(payload.c_str(), 0755) != 0 || !writeTree(payload, model.versions.back())
                || !ComponentRunner::make(QString::fromStdString(payload), component(v)))
                return "cannot make version " + std::to_string(v);
        }
        // An ext4 of the history's own, where root can mount one, for the power cuts.
        disk = root + "/disk";
        onOwnDisk = ::geteuid() == 0 && makeDisk();
        target = (onOwnDisk ? disk : root) + "/target";
        if (::mkdir(target.c_str(), 0755) != 0)
            return "cannot make the target";
        if (ordinaryUser && !runner.becomeOrdinaryUser(folder.path()))
            return "cannot hand the folder over";
        if (onOwnDisk)
            ::sync(); // (the install directory is on the disk before the first power cut)
        ++tally.histories;
        for (std::size_t i = 0; i < history.steps.size(); ++i) {
            ++tally.steps;
            const std::string untrue = step(history.steps[i]);
            if (!untrue.empty()) {
                std::ostringstream where;
                where << "step " << i + 1 << " (" << history.steps[i] << "): " << untrue
                      << "; the engine said: " << runner.standardError.toStdString();
                return where.str();
            }
        }
        return std::string();
    }

private:
    QString component(int version) const
    {
        return QString::fromStdString(root + "/component-" + std::to_string(version));
    }

    int engine(int version, const char *action, const QString &fault = QString())
    {
        return runner.run(component(version), action, QString::fromStdString(target), fault);
    }

    bool makeDisk()
    {
        const QString image = QString::fromStdString(root + "/disk.img");
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(64 << 20) || ::mkdir(disk.c_str(), 0755) != 0)
            return false;
        file.close();
        QProcess mkfs;
        mkfs.start("mkfs.ext4", {"-q", image});
        return mkfs.waitForFinished() && mkfs.exitCode() == 0 && mount();
    }

    bool mount()
    {
        mounted = QProcess::execute("mount", {"-o", "loop", QString::fromStdString(root + "/disk.img"),
                                              QString::fromStdString(disk)})
            == 0;
        return mounted;
    }

    // (a killed engine's tar may hold the file system for a moment)
    bool unmount()
    {
        for (int tries = 0; mounted && tries < 100; ++tries)
            if (::umount(disk.c_str()) == 0)
                mounted = false;
            else
                ::usleep(50000);
        return !mounted;
    }

    // The power goes: ext4 is shut down without flushing its log, as a disk
    // keeps what the file system had written, and is mounted again.
    bool cutThePower() const
    {
        const unsigned long shutDown = _IOR('X', 125, unsigned int);
        unsigned int noLogFlush = 2;
        const int folder = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool cut = folder >= 0 && ::ioctl(folder, shutDown, &noLogFlush) == 0;
        if (!cut)
            std::perror("shutting the history's disk down");
        if (folder >= 0)
            ::close(folder);
        return cut;
    }

    // The user's file at `path` made as the user the engine runs as.
    bool makeUsersFile(const std::string &path, const std::string &content)
    {
        const std::vector<std::string> ancestors = ancestorsOf(path);
        for (auto folder = ancestors.rbegin(); folder != ancestors.rend(); ++folder) {
            struct stat status;
            const std::string full = target + "/" + *folder;
            if (::lstat(full.c_str(), &status) == 0) {
                if (!S_ISDIR(status.st_mode) || (status.st_mode & 0200) == 0)
                    return false; // a file, a link or a read-only folder on the way
                continue;
            }
            if (::mkdir(full.c_str(), 0755) != 0 || !handOver(full))
                return false;
            model.userFolders.insert(*folder);
            model.sinceChange.insert(*folder);
        }
        const std::string parent = parentOf(path);
        if (!userMayWriteIn(target + (parent.empty() ? "" : "/" + parent)))
            return false;
        return writeFile(target + "/" + path, content, 0644) && handOver(target + "/" + path);
    }

    // Whether the user may make or remove entries in the folder `full` (a
    // folder of the user's that is not read-only).
    static bool userMayWriteIn(const std::string &full)
    {
        struct stat status;
        return ::lstat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & 0200) != 0;
    }

    bool handOver(const std::string &full) const
    {
        return !ordinaryUser || ::geteuid() != 0 || ::lchown(full.c_str(), 65534, 65534) == 0;
    }

    std::string checkStatus(int status, bool refused, const Tree &before, const char *what)
    {
        tally.refusals += status == 1 ? 1 : 0;
        if (refused) {
            if (status != 1)
                return std::string(what) + " exited " + std::to_string(status) + ", not 1: the user's entry is in the way";
            if (!(readTree(target) == before))
                return std::string(what) + " was refused, but the installation changed";
            return std::string();
        }
        if (status != 0)
            return std::string(what) + " exited " + std::to_string(status) + " with nothing in its way";
        return std::string();
    }

    std::string rollback(const Tree &before)
    {
        const int status = engine(0, "rollback");
        const bool refused = model.rollbackRefused();
        const std::string untrue = checkStatus(status, refused, before, "the rollback");
        if (untrue.empty() && status == 0)
            model.rolledBack();
        return untrue;
    }

    std::string unpack(int version, const Tree &before)
    {
        const int status = engine(version, "unpack");
        const bool refused = model.unpackRefused(version);
        const std::string untrue = checkStatus(status, refused, before, "the unpack");
        if (untrue.empty() && status == 0)
            model.unpacked(version);
        return untrue;
    }

    // Whether the run that was cut off (killed, failed with its undo left, or
    // cut by a power cut) had finished: no journal of a change that is not
    // done is left, and the record of the previous version is another. (A
    // power cut may bring back the staging folder of an earlier run that had
    // ended, its journal done: the next run removes it.)
    bool finished(const QByteArray &recordBefore) const
    {
        const QStringList stages = engineLeftovers(QString::fromStdString(target));
        for (const QString &stage : stages) {
            QFile journal(QString::fromStdString(target) + "/" + stage + "/journal");
            if (journal.open(QIODevice::ReadOnly) && !journal.readAll().endsWith("done\n"))
                return false;
        }
        return record() != recordBefore;
    }

    QByteArray record() const
    {
        QFile file(QString::fromStdString(target) + "/.update-previous/record");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    struct Sync {
        explicit Sync(bool wanted) : wanted(wanted) {}
        ~Sync()
        {
            if (wanted)
                ::sync();
        }
        bool wanted;
    };

    // An unpack or a rollback that fails at a call, is killed there, or loses
    // the power there; then the next run, which finishes the job or puts the
    // old version back before it does its own.
    std::string cutOff(const Step &step, const Tree &before)
    {
        static const char *const errors[] = {"ENOSPC", "EIO", "EROFS"};
        const bool unpacking = step.unpacks();
        const int version = unpacking ? step.version : 0;
        const char *const action = unpacking ? "unpack" : "rollback";
        const std::string what = unpacking ? "the unpack" : "the rollback";
        const QByteArray recordBefore = record();
        int status = 0;
        if (step.cutsThePower()) {
            bool cut = false, held = false;
            status = runner.runHeld(component(version), action, QString::fromStdString(target), step.call, [&] {
                held = true;
                cut = cutThePower();
            });
            if (held && !cut)
                return "cannot cut the power";
            if (cut) {
                ++tally.powerCuts;
                if (!unmount() || !mount())
                    return "cannot mount the disk again after the power cut";
            }
        } else {
            const QString fault = step.killed() ? QStringLiteral("kill:any:%1").arg(step.call)
                                                : QStringLiteral("fail:any:%1:%2").arg(step.call).arg(errors[step.error]);
            status = engine(version, action, fault);
            ++(step.killed() ? tally.kills : tally.failedCalls);
        }
        const auto changed = [&] {
            if (unpacking)
                model.unpacked(version);
            else
                model.rolledBack();
        };
        if (status == 0 || status == 1) {
            // It ran to its end: the call came later, or its failure was undone.
            const bool refused = unpacking ? model.unpackRefused(version) : model.rollbackRefused();
            if (status == 1 && !refused) {
                if (!(readTree(target) == before))
                    return "a failed run said nothing was changed, but the installation changed";
                return std::string();
            }
            const std::string untrue = checkStatus(status, refused, before, what.c_str());
            if (untrue.empty() && status == 0)
                changed();
            return untrue;
        }
        if (status != -2 && status != 3)
            return what + " exited " + std::to_string(status);
        const bool done = finished(recordBefore);
        if (done)
            changed();
        const Tree now = readTree(target);
        if (done && !model.untruth(now).empty())
            return "a cut-off run that had finished: " + model.untruth(now);
        const std::string untrue = unpacking ? unpack(version, done ? now : before) : rollback(done ? now : before);
        return untrue.empty() ? untrue : "the run after it: " + untrue;
    }

    std::string step(const Step &step)
    {
        const Tree before = readTree(target);
        std::string untrue;
        switch (step.kind) {
        case Step::Unpack:
            ++tally.unpacks;
            untrue = unpack(step.version, before);
            break;
        case Step::Rollback:
            ++tally.rollbacks;
            untrue = rollback(before);
            break;
        case Step::UserMakes: {
            // (what the user saved is on the disk before the next power cut)
            const Sync sync(onOwnDisk);
            ++tally.userSteps;
            const std::string &path = universe()[std::size_t(step.name)];
            struct stat status;
            if (::lstat((target + "/" + path).c_str(), &status) == 0)
                return std::string(); // something is there already
            const std::string content = "the user's own " + path + "\n";
            if (makeUsersFile(path, content)) {
                model.userFiles[path] = content;
                model.sinceChange.insert(path);
            }
            break;
        }
        case Step::UserEdits: {
            const Sync sync(onOwnDisk);
            ++tally.userSteps;
            const std::string &path = universe()[std::size_t(step.name)];
            const Tree none;
            const Tree &installed = model.current < 0 ? none : model.versions[std::size_t(model.current)];
            const auto found = installed.find(path);
            if (found == installed.end() || found->second.kind != 'f' || model.userFiles.count(path)
                || model.userRemoved.count(path) || !userMayWriteIn(parentOf(target + "/" + path)))
                return std::string();
            const std::string content = "the user changed " + path + "\n";
            const std::string full = target + "/" + path;
            const int file = ::open(full.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (file < 0)
                return std::string(); // not writable for the user: left as it is
            const bool written = ::write(file, content.data(), content.size()) == ssize_t(content.size());
            ::close(file);
            if (!written)
                return "cannot write " + path;
            model.userFiles[path] = found->second.content + content;
            model.sinceChange.insert(path);
            model.touched = true;
            break;
        }
        case Step::UserRemoves: {
            const Sync sync(onOwnDisk);
            ++tally.userSteps;
            const std::string &path = universe()[std::size_t(step.name)];
            const Tree none;
            const Tree &installed = model.current < 0 ? none : model.versions[std::size_t(model.current)];
            const bool users = model.userFiles.count(path) != 0;
            const auto found = installed.find(path);
            const bool vendors = !users && found != installed.end() && found->second.kind == 'f'
                && !model.userRemoved.count(path);
            if ((!users && !vendors) || !userMayWriteIn(parentOf(target + "/" + path))
                || ::unlink((target + "/" + path).c_str()) != 0)
                return std::string();
            if (users) {
                model.userFiles.erase(path);
                if (found != installed.end())
                    model.userRemoved.insert(path); // the vendor's file, which the user had changed
            } else {
                model.userRemoved.insert(path);
                model.touched = true;
            }
            break;
        }
        case Step::FailedUnpack:
        case Step::KilledUnpack:
        case Step::PowerCutUnpack:
        case Step::FailedRollback:
        case Step::KilledRollback:
        case Step::PowerCutRollback:
            if (step.cutsThePower() && !onOwnDisk)
                return std::string(); // no disk of its own to cut
            ++(step.unpacks() ? tally.unpacks : tally.rollbacks);
            untrue = cutOff(step, before);
            break;
        }
        if (!untrue.empty())
            return untrue;
        if (!engineLeftovers(QString::fromStdString(target)).isEmpty())
            return "the engine left " + engineLeftovers(QString::fromStdString(target)).join(' ').toStdString();
        const Tree now = readTree(target);
        // A folder of the user's that a version shipped too and a later one
        // removed, empty, is gone: no longer the user's to keep.
        for (auto folder = model.userFolders.begin(); folder != model.userFolders.end();) {
            const auto found = now.find(*folder);
            folder = found != now.end() && found->second.kind == 'd' ? std::next(folder) : model.userFolders.erase(folder);
        }
        return model.untruth(now);
    }

    const History &history;
    const bool ordinaryUser;
    QTemporaryDir folder;
    std::string root, target, disk;
    bool onOwnDisk = false, mounted = false;
    ComponentRunner runner;
    Model model;
};

rc::Gen<History> histories()
{
    return rc::gen::exec([] {
        History history;
        const std::size_t names = universe().size();
        for (int v = 0; v < 3; ++v) {
            history.kinds[v] = *rc::gen::container<std::vector<int>>(names, rc::gen::inRange(0, 5));
            history.variants[v] = *rc::gen::container<std::vector<int>>(names, rc::gen::inRange(0, 2));
        }
        const int count = *rc::gen::inRange(1, 16);
        for (int i = 0; i < count; ++i) {
            Step step;
            // Unpacks and the user's steps most, failures, kills and power cuts now and then.
            static const Step::Kind kinds[] = {
                Step::Unpack,         Step::Unpack,       Step::Unpack,         Step::Rollback,
                Step::Rollback,       Step::UserMakes,    Step::UserMakes,      Step::UserEdits,
                Step::UserRemoves,    Step::FailedUnpack, Step::KilledUnpack,   Step::PowerCutUnpack,
                Step::FailedRollback, Step::KilledRollback, Step::PowerCutRollback};
            const int kind = *rc::gen::inRange(0, int(sizeof kinds / sizeof kinds[0]));
            step.kind = kinds[kind];
            step.version = *rc::gen::inRange(0, 3);
            step.name = *rc::gen::inRange(0, int(names));
            step.call = *rc::gen::inRange(1, 160);
            step.error = *rc::gen::inRange(0, 3);
            history.steps.push_back(step);
        }
        return history;
    });
}

} // namespace

class ComponentHistoriesEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void randomHistoriesHoldTheModel_data();
    void randomHistoriesHoldTheModel();
};

void ComponentHistoriesEndToEndTest::initTestCase()
{
    // CI's short budget, unless told otherwise.
    if (qEnvironmentVariableIsEmpty("RC_PARAMS"))
        qputenv("RC_PARAMS", "max_success=30 max_size=100");
}

void ComponentHistoriesEndToEndTest::randomHistoriesHoldTheModel_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as root") << false;
    QTest::newRow("as an ordinary user") << true;
}

void ComponentHistoriesEndToEndTest::randomHistoriesHoldTheModel()
{
    QFETCH(bool, ordinaryUser);
    if (ordinaryUser && ::geteuid() != 0)
        QSKIP("the test runs as an ordinary user already: see the other row");
    const bool held = rc::check("every history holds the model", [ordinaryUser] {
        const History history = *histories();
        RC_TAG(history.steps.size() / 4 * 4); // (how long the histories were)
        Histories run(history, ordinaryUser);
        const std::string untrue = run.run();
        RC_LOG() << history;
        if (!untrue.empty())
            RC_FAIL(untrue);
    });
    qInfo("histories %ld, steps %ld, power cuts %ld, divergences %d (unpacks %ld, rollbacks %ld, refusals %ld, "
          "the user's %ld, failed calls %ld, kills %ld)",
          tally.histories, tally.steps, tally.powerCuts, held ? 0 : 1, tally.unpacks, tally.rollbacks, tally.refusals,
          tally.userSteps, tally.failedCalls, tally.kills);
    tally = Tally();
    QVERIFY2(held, "a history broke the model: its seed and shortest form are printed above");
}

QTEST_GUILESS_MAIN(ComponentHistoriesEndToEndTest)
#include "tst_componenthistories_e2e.moc"
