#include "transfer/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>

#include "transfer/fast/wire.h"
#include "transfer/names.h"
#include "transfer/texts.h"

namespace transfer {

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// `name`, or the first of "name (2).ext", "name (3).ext"... that no sibling
// holds yet; taken into `siblings`. A leading dot is part of the name.
std::string uniqueName(const std::string& name, std::set<std::string>& siblings) {
    if (siblings.insert(name).second) return name;
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (std::size_t k = 2;; ++k) {
        std::string candidate = stem + " (" + std::to_string(k) + ")" + extension;
        if (siblings.insert(candidate).second) return candidate;
    }
}

// The name a chosen path is offered under: its last component, also for a
// folder given with a trailing "/" or as "."; empty for the root.
fs::path chosenComponent(const fs::path& chosen) {
    std::error_code ignored;
    fs::path whole = fs::absolute(chosen, ignored).lexically_normal();
    if (!whole.has_filename()) whole = whole.parent_path();
    return whole.filename();
}

// What kind of item, other than a regular file or a folder, `mode` is.
SkipReason notAFile(mode_t mode) {
    if (S_ISLNK(mode)) return SkipReason::Link;
    if (S_ISFIFO(mode)) return SkipReason::Pipe;
    if (S_ISSOCK(mode)) return SkipReason::Socket;
    return SkipReason::Device;
}

// Why lstat() failed: the name is not there, or it cannot be looked at.
SkipReason notFound(int error) {
    return error == ENOENT || error == ENOTDIR ? SkipReason::Missing : SkipReason::Unreadable;
}

class Collector {
public:
    explicit Collector(FileSet& set) : set_(set) {}

    void addChosen(const fs::path& chosen) {
        const fs::path component = chosenComponent(chosen);
        if (component.empty()) return skip(chosen, SkipReason::NoName);
        visit(chosen, component, {}, topNames_);
    }

private:
    // One item, found or chosen, to be offered under `parent` + its name.
    void visit(const fs::path& source, const fs::path& component, const std::string& parent,
               std::set<std::string>& siblings) {
        countVisit();
        struct stat info {};
        if (::lstat(source.c_str(), &info) != 0) return skip(source, notFound(errno));
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return skip(source, notAFile(info.st_mode));
        const std::string path = parent + uniqueName(names::fastNameForPath(component), siblings);
        if (path.size() > fast::kMaxPathBytes) return skip(source, SkipReason::PathTooLong);
        if (S_ISDIR(info.st_mode)) return walk(source, path);
        // Told now, beside the other skipped items, rather than as a failure
        // that would stop the set at this file.
        if (::faccessat(AT_FDCWD, source.c_str(), R_OK, AT_EACCESS) != 0) return skip(source, SkipReason::Unreadable);
        addFile({source, path, static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)});
    }

    // The folder's items in the byte order of their names, each folder's
    // items before the next item of its own folder.
    void walk(const fs::path& folder, const std::string& path) {
        std::error_code error;
        std::vector<fs::path> names;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (visited_ + names.size() >= kMaxVisits) tooMany();
            names.push_back(it->path().filename());
        }
        if (error) return skip(folder, SkipReason::Unreadable);
        std::sort(names.begin(), names.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        std::set<std::string> siblings;
        for (const fs::path& name : names) visit(folder / name, name, path + "/", siblings);
    }

    // Files, folders and skipped items alike: a tree of empty folders costs
    // the walk as much as one of files, and stays as bounded.
    void countVisit() {
        if (++visited_ > kMaxVisits) tooMany();
    }
    [[noreturn]] static void tooMany() { throw SetTooLarge(texts::tooManyItems(kMaxVisits)); }

    void addFile(SetEntry entry) {
        if (set_.files.size() == kMaxSetEntries) throw SetTooLarge(texts::tooManyFiles(kMaxSetEntries));
        offerBytes_ += kOfferBytesPerEntry + entry.relativePath.size();
        if (offerBytes_ > fast::kMaxOfferBody) throw SetTooLarge(texts::kPathsTooLong);
        set_.files.push_back(std::move(entry));
    }

    void skip(const fs::path& item, SkipReason why) {
        if (set_.skipped.size() == kMaxSetEntries) throw SetTooLarge(texts::tooManySkipped(kMaxSetEntries));
        set_.skipped.push_back({item, why});
    }

    // The offer's fixed part, and each entry's beside its path: length(2),
    // size(8), time(8).
    static constexpr std::size_t kOfferFixedBytes = 24;
    static constexpr std::size_t kOfferBytesPerEntry = 18;

    static constexpr std::size_t kMaxVisits = 4 * kMaxSetEntries;

    FileSet& set_;
    std::size_t visited_ = 0;
    std::set<std::string> topNames_;
    std::size_t offerBytes_ = kOfferFixedBytes;
};

}  // namespace

std::int64_t FileSet::totalSize() const {
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t total, const SetEntry& entry) { return total + entry.size; });
}

std::vector<std::filesystem::path> FileSet::skippedPaths() const {
    std::vector<std::filesystem::path> paths;
    paths.reserve(skipped.size());
    for (const SkippedItem& item : skipped) paths.push_back(item.path);
    return paths;
}

std::string FileSet::shownName() const {
    if (!chosenName.empty()) return chosenName;
    if (files.empty()) return {};
    const std::string& first = files.front().relativePath;
    const std::string firstName = first.substr(first.rfind('/') + 1);
    // What was chosen beside it was skipped: the one file goes by its name.
    if (files.size() == 1) return firstName;
    return texts::andOtherFiles(firstName, files.size());
}

FileSet singleFile(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) info = {};
    FileSet set;
    set.chosenName = names::fastNameForPath(file);
    set.files.push_back({file, set.chosenName, static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)});
    return set;
}

FileSet collectFiles(std::span<const std::filesystem::path> chosen) {
    FileSet set;
    Collector collector(set);
    for (const fs::path& item : chosen) collector.addChosen(item);
    if (chosen.size() == 1) set.chosenName = names::fastNameForPath(chosenComponent(chosen.front()));
    return set;
}

}  // namespace transfer
